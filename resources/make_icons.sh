#!/bin/sh
# Draws the desktop icons, icons/tarnwick-<size>.png for 16 to 256 pixels:
# the window icon's chip on a board, drawn afresh at each size rather than
# scaled from the 32-pixel one, so large icons stay sharp. Kept in the tree
# like the rest of the art; run this again only after changing the drawing.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
cd "$here"

font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
[ -r "$font" ] || { echo "make_icons.sh: $font is missing (install fonts-dejavu-core)" >&2; exit 1; }

board='#0f7047'
copper='#d6a94c'
pad='#f0d080'
silk='#f4f4ec'
chip='#1c1c1e'
pin='#c9ccd1'

mkdir -p icons
for size in 16 24 32 48 64 128 256; do
  # The drawing is laid out on a 32-unit grid; each size scales the grid.
  scale=$(awk "BEGIN { print $size / 32 }")
  pins=''
  for y in 7 12 17 22; do
    pins="$pins rectangle 6,$y 10,$((y + 3)) rectangle 22,$y 26,$((y + 3))"
  done
  convert -size "${size}x${size}" xc:none \
    -fill "$board" -draw "scale $scale,$scale roundrectangle 0,0 32,32 3,3" \
    -fill "$copper" -draw "scale $scale,$scale rectangle 0,14 4,18 rectangle 28,14 32,18" \
    -fill "$pin" -draw "scale $scale,$scale $pins" \
    -fill "$chip" -draw "scale $scale,$scale rectangle 10,4 22,28" \
    -fill "$pad" -draw "scale $scale,$scale rectangle 12,6 14,8" \
    -fill "$silk" -font "$font" -pointsize "$(awk "BEGIN { print 10 * $size / 32 }")" -gravity center \
    -annotate "+0+$(awk "BEGIN { print $size / 32 }")" 'T' \
    -depth 8 -strip -define png:exclude-chunks=date,time "icons/tarnwick-$size.png"
done
