#!/usr/bin/env bash
# Draws the main window after a run under Xvfb (a virtual X server) with a
# window manager (openbox) and saves it as the README's picture,
# docs/sonarel-window.png unless another path is given, and the repair view
# of a recording with clicks that sonarel-gen writes,
# docs/sonarel-repair-view.png unless a second path is given. The window gets a home directory and settings file of its own,
# so the pictures show the windows as the code draws them now and nothing
# of the machine they were made on. Expects a build (make screenshot
# builds first).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
out=${1:-docs/sonarel-window.png}
view_out=${2:-docs/sonarel-repair-view.png}
shot="$build/bin/sonarel-screenshot"
for p in "$shot" "$build/bin/sonarel-gen"; do
  [ -x "$p" ] || { echo "screenshot.sh: $p is missing; run make screenshot" >&2; exit 1; }
done
mkdir -p "$(dirname "$out")" "$(dirname "$view_out")"
# Twenty seconds of tones with clicks, the same each time.
take=$(mktemp -d)
trap 'rm -rf "$take"' EXIT
"$build/bin/sonarel-gen" --seconds 20 --clicks 1.5 --seed 3 "$take/side-a.wav"
command -v openbox >/dev/null || { echo "screenshot.sh: openbox is missing; run scripts/setup.sh" >&2; exit 1; }
# Plain X with Qt's own style and the fonts the set-up installs (Liberation
# Sans in the window, DejaVu elsewhere): the same picture on any machine.
env -u WAYLAND_DISPLAY -u XDG_CURRENT_DESKTOP -u QT_QPA_PLATFORMTHEME -u QT_STYLE_OVERRIDE \
  QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" \
  bash -c 'openbox & sleep 1; "$0" "$@"; status=$?; kill %1; exit $status' \
  "$shot" "$out" "$view_out" "$take/side-a.wav"
echo "screenshot.sh: wrote $out and $view_out"
