#!/usr/bin/env bash
# Installs the Debian packages Sonarel needs to build, test and run, when
# any is missing. Quick and silent when everything is there.
set -euo pipefail

packages=(
  g++ cmake ninja-build make
  qt6-base-dev qt6-multimedia-dev libcli11-dev nlohmann-json3-dev libeigen3-dev libflac-dev pkgconf flac nettle-dev
  libgtest-dev libbenchmark-dev
  python3 sox ffmpeg time python3-numpy python3-matplotlib
  xvfb xauth openbox fonts-dejavu-core fonts-liberation2
  clang libclang-rt-dev clang-format
  parallel slurm-wlm munge openssh-server
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
