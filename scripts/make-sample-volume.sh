#!/usr/bin/env bash
# Makes a small sample image volume for trying the daemon: two bilevel
# 300-dpi Group 4 TIFF pages, a colour JPEG, a GIF and a grey PNM.
# Usage: make-sample-volume.sh DIR   (DIR is created when missing)
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
dir=$1
mkdir -p "$dir/docs"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

page() {  # page TEXT OUT: a letter-size 300-dpi bilevel page with the text on it
  pbmtext "$1" | pnmenlarge 6 > "$tmp/text.pbm"
  pbmmake -white 2550 3300 > "$tmp/blank.pbm"
  pnmpaste "$tmp/text.pbm" 300 300 "$tmp/blank.pbm" > "$tmp/page.pbm"
  pnmtotiff -none -miniswhite -xresolution 300 -yresolution 300 "$tmp/page.pbm" > "$tmp/page.tif" 2>/dev/null
  tiffcp -c g4 "$tmp/page.tif" "$2"
}
page "pixeld sample page 1" "$dir/docs/page001.tif"
page "pixeld sample page 2" "$dir/docs/page002.tif"
# Both pages again as one two-page TIFF: its pages are asked for by number.
tiffcp "$dir/docs/page001.tif" "$dir/docs/page002.tif" "$dir/book.tif"

ppmpat -camo 800 600 | cjpeg -quality 85 > "$dir/photo.jpg"
ppmpat -gingham2 320 200 | pnmquant 16 2>/dev/null | pamtogif > "$dir/logo.gif" 2>/dev/null
pgmramp -lr 256 64 > "$dir/ramp.pgm"
echo "sample volume in $dir"
