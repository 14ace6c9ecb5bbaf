#!/usr/bin/env bash
# Draws the program's icon (the logo of app/screens/assets/logo.svg: four tesserae around a sound
# wave) at the sizes Windows asks for and packs them into app_icon.ico. Run it after changing the
# logo; the .ico is kept in the repository so that builds need no ImageMagick.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# On a 36-unit grid, as in the SVG; s scales it to 256 pixels.
s=7.1111
u() { awk -v v="$1" -v s="$s" 'BEGIN { printf "%.1f", v * s }'; }
convert -size 256x256 xc:none \
  -fill '#41E6B0' -draw "roundrectangle 0,0 255,255 $(u 11),$(u 11)" \
  -fill '#0B3B33' \
  -fill 'rgba(11,59,51,0.85)' -draw "roundrectangle $(u 7),$(u 7) $(u 17),$(u 17) $(u 2.5),$(u 2.5)" \
  -fill 'rgba(11,59,51,0.50)' -draw "roundrectangle $(u 19),$(u 7) $(u 29),$(u 17) $(u 2.5),$(u 2.5)" \
  -fill 'rgba(11,59,51,0.50)' -draw "roundrectangle $(u 7),$(u 19) $(u 17),$(u 29) $(u 2.5),$(u 2.5)" \
  -fill 'rgba(11,59,51,0.85)' -draw "roundrectangle $(u 19),$(u 19) $(u 29),$(u 29) $(u 2.5),$(u 2.5)" \
  -stroke '#E6FFF8' -strokewidth "$(u 2.2)" -fill none -draw "stroke-linecap round \
     line $(u 10),$(u 18) $(u 12),$(u 18) line $(u 14),$(u 14) $(u 14),$(u 22) \
     line $(u 18),$(u 11) $(u 18),$(u 25) line $(u 22),$(u 14) $(u 22),$(u 22) \
     line $(u 26),$(u 18) $(u 26.5),$(u 18)" \
  "$work/icon-256.png"
for size in 16 24 32 48 64; do
  convert "$work/icon-256.png" -resize "${size}x${size}" "$work/icon-$size.png"
done
convert "$work"/icon-16.png "$work"/icon-24.png "$work"/icon-32.png "$work"/icon-48.png "$work"/icon-64.png \
  "$work"/icon-256.png -depth 8 app_icon.ico
