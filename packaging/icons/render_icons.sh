#!/usr/bin/env bash
# Renders the application icon's PNG sizes from korventaquillar.svg (rsvg-convert, librsvg2-bin).
# The PNGs are checked in beside the SVG: run this after a change to it and look at them.
set -euo pipefail
cd "$(dirname "$0")"
for size in 48 256; do
  rsvg-convert --width "$size" --height "$size" korventaquillar.svg --output "korventaquillar-$size.png"
done
echo "icons: packaging/icons/korventaquillar-{48,256}.png"
