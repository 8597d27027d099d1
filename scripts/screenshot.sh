#!/usr/bin/env bash
# Draws the main window under Xvfb (a virtual X server) and saves it as the
# README's picture, docs/sonarel-window.png unless another path is given.
# The window gets a home directory and settings file of its own, so the
# picture shows the window as the code draws it now and nothing of the
# machine it was made on. Expects a build (make screenshot builds first).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
out=${1:-docs/sonarel-window.png}
shot="$build/bin/sonarel-screenshot"
[ -x "$shot" ] || { echo "screenshot.sh: $shot is missing; run make screenshot" >&2; exit 1; }
mkdir -p "$(dirname "$out")"
# Plain X with Qt's own style and the fonts the set-up installs (Liberation
# Sans in the window, DejaVu elsewhere): the same picture on any machine.
env -u WAYLAND_DISPLAY -u XDG_CURRENT_DESKTOP -u QT_QPA_PLATFORMTHEME -u QT_STYLE_OVERRIDE \
  QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" "$shot" "$out"
echo "screenshot.sh: wrote $out"
