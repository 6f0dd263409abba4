#!/usr/bin/env bash
# Every MMIO store of an x64 module is one access of exactly its width: in the
# target object of the hardware operations, each MmioStoreN holds exactly one
# store to memory, of N bits (a 64-bit store is never two 32-bit ones).
# usage: check_store_widths.sh OBJDUMP OBJECT
set -euo pipefail

objdump=$1 object=$2
fail() { echo "FAIL $(basename "$object"): $*"; exit 1; }
[ -f "$object" ] || fail "object not built"
code=$("$objdump" -d --no-show-raw-insn "$object")

for pair in 8:movb 16:movw 32:movl 64:movq; do
  bits=${pair%%:*} mnemonic=${pair##*:}
  body=$(awk -v name="MmioStore${bits}@" 'index($0, name) && /^[0-9a-f]+ </ {on=1; next} on && /^$/ {exit} on' <<<"$code")
  [ -n "$body" ] || fail "no MmioStore$bits"
  stores=$(grep -E '^[[:space:]]*[0-9a-f]+:[[:space:]]+mov[bwlq][[:space:]]+[^,]+, -?[0-9x]*\(%r' <<<"$body" || true)
  count=$(grep -c . <<<"$stores" || true)
  [ "$count" -eq 1 ] || fail "MmioStore$bits makes $count stores to memory"
  grep -Eq "[[:space:]]$mnemonic[[:space:]]" <<<"$stores" || fail "MmioStore$bits stores with: $stores"
done
echo "ok $(basename "$object"): MmioStore8/16/32/64 each make one store of their width"
