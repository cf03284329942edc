#!/usr/bin/env bash
# Makes the bench corpus in DIR (created if missing) from fixed patterns and
# seeds, so the same tools give the same files byte for byte. Used by the
# benchmarks and by the reply-hash test. Needs netpbm, libtiff-tools and
# libjpeg-turbo-progs. Usage: make_corpus.sh DIR
#
#   page300.tif page600.tif page1200.tif  a text page, 2550x3300 at 300 dpi,
#                                         the same enlarged 2x and 4x, G4
#   colour.jpg                            2560x3200 colour JPEG, 300 dpi
#   grey.jpg                              the same in grey
#   lowres.jpg                            640x800 colour JPEG without a resolution
#   small.gif                             640x800, 256 colours
#   palette8.tif palette4.tif             640x800 palette TIFFs of 8 and 4 bits
#   grey4.tif                             640x800 4-bit grey TIFF
#   ramp.pgm colour.ppm                   grey ramp and colour PNM
#   linked.tif map/linked.txt             page300.tif again, with a link map
#   mark.pbm                              watermark
set -euo pipefail
dir=${1:?usage: make_corpus.sh DIR}
mkdir -p "$dir/map"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

text=""
for i in 0 1 2 3 4 5; do text="$text The quick brown fox jumps over the lazy dog $i."; done
pbmtext -width 1200 "${text# }" | pnmenlarge 2 > "$work/para.pbm"
pnmtile 2550 3300 "$work/para.pbm" > "$work/page.pbm"
page() {  # enlargement, resolution, name
    if [ "$1" = 1 ]; then cat "$work/page.pbm"; else pnmenlarge "$1" "$work/page.pbm"; fi \
        | pnmtotiff -none -miniswhite -xresolution "$2" -yresolution "$2" > "$work/raw.tif"
    tiffcp -c g4 "$work/raw.tif" "$dir/$3"
}
page 1 300 page300.tif
page 2 600 page600.tif
page 4 1200 page1200.tif

# cjpeg writes a JFIF header without a resolution: its units byte and
# densities (offsets 13 to 17) become 300 dots per inch.
jpeg300() {
    printf '\001\001\054\001\054' | dd of="$1" bs=1 seek=13 conv=notrunc status=none
}
ppmpat -camo -randomseed=7 2560 3200 > "$work/colour.ppm"
cjpeg -quality 85 "$work/colour.ppm" > "$dir/colour.jpg"
jpeg300 "$dir/colour.jpg"
ppmtopgm "$work/colour.ppm" | cjpeg -grayscale -quality 85 > "$dir/grey.jpg"
jpeg300 "$dir/grey.jpg"

ppmpat -camo -randomseed=11 640 800 > "$work/small.ppm"
pnmquant 256 "$work/small.ppm" 2>/dev/null > "$work/q256.ppm"
pnmquant 16 "$work/small.ppm" 2>/dev/null > "$work/q16.ppm"
ppmtogif "$work/q256.ppm" 2>/dev/null > "$dir/small.gif"
pnmtotiff -lzw -indexbits=8 < "$work/q256.ppm" 2>/dev/null > "$dir/palette8.tif"
pnmtotiff -lzw -indexbits=4 < "$work/q16.ppm" 2>/dev/null > "$dir/palette4.tif"
ppmtopgm "$work/small.ppm" | pnmdepth 15 | pnmtotiff 2>/dev/null > "$dir/grey4.tif"
pgmramp -lr 999 700 > "$dir/ramp.pgm"
cp "$work/small.ppm" "$dir/colour.ppm"
cjpeg -quality 85 "$work/small.ppm" > "$dir/lowres.jpg"

cp "$dir/page300.tif" "$dir/linked.tif"
cat > "$dir/map/linked.txt" <<'EOF'
rect link 100,120 900,400
rect note 1500,200 2400,260
rect wide 0,3000 2549,3299
EOF
pbmmake -white 400 300 | pnmpad -black -left 40 -right 40 -top 30 -bottom 30 > "$dir/mark.pbm"
