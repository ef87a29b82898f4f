#!/usr/bin/env bash
# Makes the window's art: the 440x90 banner, the 96x96 window icon and the
# multi-size .ico the Windows executable carries. Needs ImageMagick and
# fonts-wqy-microhei. Run from anywhere; writes beside this script.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here"
font=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc
[ -f "$font" ] || { echo "missing $font (apt-get install fonts-wqy-microhei)" >&2; exit 1; }
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# Clock face drawn at 256 px; every icon size is scaled from it.
face() { # $1 = output file
  convert -size 256x256 xc:none \
    -fill '#1d4f91' -stroke none -draw 'circle 128,128 128,6' \
    -fill '#f4f8fd' -draw 'circle 128,128 128,26' \
    -stroke '#1d4f91' -strokewidth 10 -draw 'line 128,40 128,62' \
      -draw 'line 216,128 194,128' -draw 'line 128,216 128,194' -draw 'line 40,128 62,128' \
    -strokewidth 5 \
      -draw 'line 172,51.8 167,60.5' -draw 'line 204.2,84 195.5,89' \
      -draw 'line 204.2,172 195.5,167' -draw 'line 172,204.2 167,195.5' \
      -draw 'line 84,204.2 89,195.5' -draw 'line 51.8,172 60.5,167' \
      -draw 'line 51.8,84 60.5,89' -draw 'line 84,51.8 89,60.5' \
    -stroke '#0f2f5c' -strokewidth 14 -draw 'line 128,128 88,92' \
    -strokewidth 9 -draw 'line 128,128 172,70' \
    -stroke '#e0472f' -strokewidth 4 -draw 'line 128,128 128,196' \
    -stroke none -fill '#0f2f5c' -draw 'circle 128,128 128,115' \
    -fill '#e0472f' -draw 'circle 128,128 128,122' \
    "PNG32:$1"
}
face "$tmp/face256.png"

# Icon: 96x96, 32 bits per pixel (RGBA).
convert "$tmp/face256.png" -filter Lanczos -resize 96x96 -strip "PNG32:icon-96.png"

# .ico with every size the taskbar and Explorer ask for, all 32-bit.
sizes=(16 24 32 48 64 96 256)
parts=()
for s in "${sizes[@]}"; do
  convert "$tmp/face256.png" -filter Lanczos -resize "${s}x${s}" -strip "PNG32:$tmp/i$s.png"
  parts+=("$tmp/i$s.png")
done
# Sizes up to 96 become 32-bit BMP entries, 256 a PNG entry (as Windows expects).
convert "${parts[@]}" icon.ico

# Banner: 440x90, blue gradient, the clock at the left, the product name.
convert -size 90x440 gradient:'#0b3a78-#3d86d6' -rotate 90 \
  \( -size 440x90 xc:none -fill '#ffffff14' -stroke none \
     -draw 'circle 400,10 400,-60' -draw 'circle 330,110 330,60' \) -composite \
  \( "$tmp/face256.png" -resize 70x70 \) -geometry +14+10 -composite \
  -font "$font" -fill '#ffffff' -pointsize 30 -annotate +98+46 '岚舟时间较准器' \
  -fill '#d7e7fb' -pointsize 13 -annotate +100+72 '网络标准时间  ·  一键校准本机时钟' \
  -strip -interlace none -quality 92 -sampling-factor 2x2 -type TrueColor banner.jpg

identify banner.jpg icon-96.png icon.ico
