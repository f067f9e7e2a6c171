#!/usr/bin/env bash
# Draws the logo and the wordmark into src/assets. The PNGs are committed, so a build
# never needs ImageMagick; run this only to change the artwork (after `npm ci`, which
# brings the display font the wordmark is set in).
set -euo pipefail
cd "$(dirname "$0")/.."

convert_bin=/usr/bin/convert
if ! "$convert_bin" -version 2>/dev/null | grep -q ImageMagick; then
  echo "draw-artwork: needs ImageMagick (apt-get install imagemagick)" >&2
  exit 1
fi

readonly green='#4ade80'
readonly deep='#14532d'
readonly card='#11161d'
readonly ink='#f4f6f8'
readonly font=node_modules/@fontsource/share-tech-mono/files/share-tech-mono-latin-400-normal.woff
readonly out=src/assets

# Same bytes on every run: no time chunks, no comments, always 8-bit RGBA.
png_flags=(-strip -define png:exclude-chunks=date,time,tIME -define png:color-type=6 -define png:bit-depth=8)

# The mark: a disc with a green rim and five level bars, the loudest in the middle, as a
# meter shows a voice. Drawn at 1024 px; the wordmark reuses it scaled down.
draw_mark() {
  local target=$1
  "$convert_bin" -size 1024x1024 xc:none \
    -fill "$card" -stroke "$green" -strokewidth 44 -draw "circle 512,512 512,58" \
    -stroke none -fill "$deep" -draw "circle 512,512 512,150" \
    -fill "$green" \
    -draw "roundrectangle 262,432 322,592 30,30" \
    -draw "roundrectangle 372,342 432,682 30,30" \
    -fill "$ink" \
    -draw "roundrectangle 482,252 542,772 30,30" \
    -fill "$green" \
    -draw "roundrectangle 592,342 652,682 30,30" \
    -draw "roundrectangle 702,432 762,592 30,30" \
    "${png_flags[@]}" "PNG32:$target"
}

draw_mark "$out/logo-on-dark.png"

# The wordmark: the mark on the left, the name set in the display font beside it.
"$convert_bin" -size 1006x328 xc:none \
  \( "$out/logo-on-dark.png" -resize 264x264 \) -geometry +24+32 -composite \
  -font "$font" -pointsize 150 -fill "$ink" -gravity West \
  -annotate +316+4 'Pallorin' \
  "${png_flags[@]}" "PNG32:$out/wordmark-on-dark.png"

echo "draw-artwork: wrote $out/logo-on-dark.png and $out/wordmark-on-dark.png"
