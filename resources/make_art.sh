#!/bin/sh
# Draws the program's art with ImageMagick: the picture beside the controls,
# the icon and the PNG copies the Qt window embeds. The outputs are kept in the
# tree so that building never needs ImageMagick; run this again only after
# changing the drawing. Every input is fixed (sizes, colours, a font file from
# fonts-dejavu-core, no metadata), so the same ImageMagick gives the same bytes.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
cd "$here"

font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
[ -r "$font" ] || { echo "make_art.sh: $font is missing (install fonts-dejavu-core)" >&2; exit 1; }

board_top='#0f7047'
board_bottom='#06371f'
copper='#d6a94c'
pad='#f0d080'
silk='#f4f4ec'
chip='#1c1c1e'
chip_edge='#4a4a50'
pin='#c9ccd1'

# Each pin's trace runs out sideways, turns at 45 degrees and heads for the
# board's edge; the turns step outwards so that no two traces cross.
traces=''
pads=''
pin_marks=''
i=0
while [ $i -lt 8 ]; do
  y=$((128 + i * 16))
  pin_marks="$pin_marks rectangle 42,$((y - 3)) 52,$((y + 3)) rectangle 109,$((y - 3)) 119,$((y + 3))"
  if [ $i -lt 4 ]; then
    step=$i; turn=-6; end=$((100 - i * 4))
  else
    step=$((7 - i)); turn=6; end=$((262 + (7 - i) * 4))
  fi
  lx=$((36 - step * 7))
  rx=$((125 + step * 7))
  traces="$traces polyline 42,$y $((lx + 6)),$y $lx,$((y + turn)) $lx,$end"
  traces="$traces polyline 119,$y $((rx - 6)),$y $rx,$((y + turn)) $rx,$end"
  pads="$pads circle $lx,$end $((lx + 3)),$end circle $rx,$end $((rx + 3)),$end"
  i=$((i + 1))
done

fingers=''
x=14
while [ $x -lt 146 ]; do
  fingers="$fingers rectangle $x,290 $((x + 7)),312"
  x=$((x + 12))
done

convert -size 161x313 "gradient:$board_top-$board_bottom" \
  -fill none -stroke '#0c5a39' -strokewidth 1 \
  -draw "line 0,72 161,72 line 0,276 161,276" \
  -stroke "$copper" -strokewidth 2 -draw "$traces" \
  -stroke none -fill "$pad" -draw "$pads" \
  -stroke "$copper" -strokewidth 2 -draw "line 80,252 80,290 line 68,270 68,290 line 92,270 92,290" \
  -stroke none -fill "$pad" -draw "circle 68,270 71,270 circle 92,270 95,270" \
  -stroke none -fill "$copper" -draw "$fingers" \
  -fill "$pin" -draw "$pin_marks" \
  -fill "$chip" -stroke "$chip_edge" -strokewidth 1 -draw "roundrectangle 52,112 109,252 4,4" \
  -stroke none -fill "$chip_edge" -draw "circle 62,124 65,124" \
  -fill '#8a8a90' -font "$font" -pointsize 9 -gravity center -annotate 270x270+0+64 'BOOT' \
  -fill "$silk" -pointsize 24 -gravity north -annotate +0+22 'Tarnwick' \
  -fill '#bfe3cf' -pointsize 9 -annotate +0+56 'serial firmware loader' \
  -strip -sampling-factor 1x1 -quality 92 picture.jpg

# The icon: the same chip on a board, 32 x 32, reduced to a 16-colour palette
# without alpha so the ICO holds a 4-bit image, as Windows expects of MAINICON.
convert -size 32x32 "xc:$board_top" \
  -fill "$copper" -draw "rectangle 0,14 3,17 rectangle 28,14 31,17" \
  -fill "$pin" -draw "rectangle 6,7 9,9 rectangle 6,12 9,14 rectangle 6,17 9,19 rectangle 6,22 9,24" \
  -draw "rectangle 22,7 25,9 rectangle 22,12 25,14 rectangle 22,17 25,19 rectangle 22,22 25,24" \
  -fill "$chip" -draw "rectangle 10,4 21,27" \
  -fill "$pad" -draw "rectangle 12,6 13,7" \
  -fill "$silk" -font "$font" -pointsize 10 -gravity center -annotate +0+1 'T' \
  -alpha off +dither -colors 16 -strip tarnwick_icon.png
# MAINICON: the 32 x 32 image above with a 16-colour palette and no alpha,
# for shells that take nothing else, beside 32-bit images with alpha at 16,
# 24, 32, 48 and 256 pixels, so the caption, the taskbar and Explorer find a
# sharp one at any DPI. Those are drawn once at 256 x 256 (the small drawing's
# coordinates times eight) and reduced.
convert -size 256x256 "xc:$board_top" \
  -fill "$copper" -draw "rectangle 0,112 31,143 rectangle 224,112 255,143" \
  -fill "$pin" -draw "rectangle 48,56 79,79 rectangle 48,96 79,119 rectangle 48,136 79,159 rectangle 48,176 79,199" \
  -draw "rectangle 176,56 207,79 rectangle 176,96 207,119 rectangle 176,136 207,159 rectangle 176,176 207,199" \
  -fill "$chip" -draw "rectangle 80,32 175,223" \
  -fill "$pad" -draw "rectangle 96,48 111,63" \
  -fill "$silk" -font "$font" -pointsize 80 -gravity center -annotate +0+8 'T' \
  -alpha set -strip tarnwick_icon_256.png
convert tarnwick_icon.png -alpha off +dither -colors 16 -type Palette -compress None tarnwick_icon_4bit.bmp
convert tarnwick_icon_4bit.bmp \
  \( tarnwick_icon_256.png -filter Lanczos -resize 16x16 -type TrueColorAlpha \) \
  \( tarnwick_icon_256.png -filter Lanczos -resize 24x24 -type TrueColorAlpha \) \
  \( tarnwick_icon_256.png -filter Lanczos -resize 32x32 -type TrueColorAlpha \) \
  \( tarnwick_icon_256.png -filter Lanczos -resize 48x48 -type TrueColorAlpha \) \
  \( tarnwick_icon_256.png -type TrueColorAlpha \) \
  -depth 8 -define png:color-type=6 -define png:bit-depth=8 -define png:exclude-chunks=date,time tarnwick.ico
rm tarnwick_icon_256.png tarnwick_icon_4bit.bmp

# The Qt window takes the icon as PNG: decoding it needs no image plugin.
convert tarnwick_icon.png -alpha off -strip -define png:exclude-chunks=date,time PNG8:tarnwick.png
rm tarnwick_icon.png
