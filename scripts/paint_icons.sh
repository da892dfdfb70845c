#!/usr/bin/env bash
# Builds monitor/icons/painter and repaints the tray icons (monitor/icons/*.png) and a review sheet.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/paint_icons
review=/tmp/quillar-icons-review.png
nice -n 19 cmake -S monitor/icons/painter -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
nice -n 19 cmake --build "$build" -j1
"$build/paint_icons" monitor/icons "$review"
echo "icons: monitor/icons/{initial,started,stopped}-{16,22,24,32,48,64}.png; review sheet: $review"
