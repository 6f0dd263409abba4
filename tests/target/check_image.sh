#!/usr/bin/env bash
# Checks the properties of a target image with llvm-readobj.
# usage: check_image.sh READOBJ IMAGE --machine AMD64|I386 --magic 0x20B|0x10B
#                       --subsystem NAME [--no-writable-section]
set -euo pipefail

readobj=$1 image=$2
shift 2
machine="" magic="" subsystem="" no_writable=0
while [ $# -gt 0 ]; do
  case $1 in
    --machine) machine=$2; shift 2 ;;
    --magic) magic=$2; shift 2 ;;
    --subsystem) subsystem=$2; shift 2 ;;
    --no-writable-section) no_writable=1; shift ;;
    *) echo "check_image.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

fail() { echo "FAIL $(basename "$image"): $*"; exit 1; }
[ -f "$image" ] || fail "image not built"
out=$("$readobj" --file-headers --sections --coff-imports "$image")

grep -q "Machine: IMAGE_FILE_MACHINE_${machine} " <<<"$out" || fail "machine is not $machine"
grep -q "Magic: ${magic}\$" <<<"$out" || fail "optional-header magic is not $magic"
grep -q "Subsystem: IMAGE_SUBSYSTEM_${subsystem} " <<<"$out" || fail "subsystem is not $subsystem"
grep -q "Name: .reloc " <<<"$out" || fail "no .reloc section: the image cannot be relocated"
if grep -q "Import {" <<<"$out"; then fail "the image imports: $(grep -A1 'Import {' <<<"$out" | grep Name | tr -s ' ')"; fi
if [ $no_writable = 1 ] && grep -q "IMAGE_SCN_MEM_WRITE" <<<"$out"; then
  fail "a section is writable: $(grep -B30 IMAGE_SCN_MEM_WRITE <<<"$out" | grep 'Name:' | tail -1 | tr -s ' ')"
fi
echo "ok $(basename "$image"): machine $machine, magic $magic, subsystem $subsystem, .reloc present, no imports"
