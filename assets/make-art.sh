#!/usr/bin/env bash
# Makes the window's art from icon.svg: the 440x90 banner, the 96x96 window
# icon, the multi-size .ico the Windows executable carries and the Linux icon
# theme's sizes. Needs ImageMagick, librsvg2-bin (rsvg-convert) and
# fonts-wqy-microhei. Run from anywhere; writes beside this script.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here"
font=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc
[ -f "$font" ] || { echo "missing $font (apt-get install fonts-wqy-microhei)" >&2; exit 1; }
command -v rsvg-convert >/dev/null || { echo "missing rsvg-convert (apt-get install librsvg2-bin)" >&2; exit 1; }
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# The clock face is icon.svg; every size is rendered from it (not scaled from
# another bitmap), so large sizes stay sharp.
render() { # $1 = size, $2 = output file
  rsvg-convert -w "$1" -h "$1" icon.svg -o "$tmp/r.png"
  convert "$tmp/r.png" -strip "PNG32:$2"
}
render 256 "$tmp/face256.png"

# Icon of the window: 96x96, 32 bits per pixel (RGBA).
render 96 icon-96.png

# The desktop's icon theme (hicolor) on Linux: 48, 128 and 256 px beside the SVG.
for s in 48 128 256; do render "$s" "icon-$s.png"; done

# .ico with every size the taskbar and Explorer ask for, all 32-bit.
sizes=(16 24 32 48 64 96 256)
parts=()
for s in "${sizes[@]}"; do
  render "$s" "$tmp/i$s.png"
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
  -fill '#d7e7fb' -pointsize 13 -annotate +100+72 '网络标准时间  ·  一键较准本机时钟' \
  -strip -interlace none -quality 92 -sampling-factor 2x2 -type TrueColor banner.jpg

identify banner.jpg icon-96.png icon-48.png icon-128.png icon-256.png icon.ico
