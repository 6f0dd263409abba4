#!/usr/bin/env bash
# Checks that an image can execute in place: its file is its memory image.
# Every section's file offset equals its address, sections and file are
# aligned alike (to ALIGN bytes), the headers end where the first section
# starts, and base relocations are there, so the image can be rebased to the
# flash address it is placed at.
# usage: check_xip_layout.sh READOBJ IMAGE ALIGN
set -euo pipefail

readobj=$1 image=$2 align=$3
fail() { echo "FAIL $(basename "$image"): $*"; exit 1; }
[ -f "$image" ] || fail "image not built"
out=$("$readobj" --file-headers --sections --coff-basereloc "$image")

field() { grep -m1 -E "^ *$1: " <<<"$out" | awk '{print $2}'; }
[ "$(field SectionAlignment)" = "$align" ] || fail "section alignment $(field SectionAlignment), not $align"
[ "$(field FileAlignment)" = "$align" ] || fail "file alignment $(field FileAlignment), not $align"
headers=$(field SizeOfHeaders)
(( headers % align == 0 )) || fail "headers of $headers bytes are not a multiple of $align"

sections=0 next_free=$headers
while read -r name address size offset; do
  (( address == offset )) || fail "section $name at address $address but file offset $offset"
  (( sections > 0 || offset == headers )) || fail "first section $name at $offset, not right after the $headers bytes of headers"
  (( offset >= next_free )) || fail "section $name overlaps the one before it"
  next_free=$((offset + size)) sections=$((sections + 1))
done < <(awk '/Name: /{name=$2} /VirtualAddress: /{va=$2} /RawDataSize: /{size=$2} /PointerToRawData: /{print name, va, size, $2}' <<<"$out")
(( sections > 0 )) || fail "no sections"

grep -q "Name: .reloc " <<<"$out" || fail "no .reloc section"
relocs=$(grep -c "Type: HIGHLOW" <<<"$out" || true)
(( relocs > 0 )) || fail "no base relocations"
echo "ok $(basename "$image"): $sections sections at file offset = address, alignment $align, $relocs relocations"
