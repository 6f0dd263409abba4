#!/usr/bin/env bash
# BoardPei runs in place from flash and carries no separate hardware
# primitives: its port, memory and interrupt-flag accesses are written out
# inline. Checks that no object of the image defines or calls a primitive,
# and that the image's code holds the instructions themselves.
# usage: check_inline_access.sh NM OBJDUMP IMAGE OBJECT_DIR
set -euo pipefail

nm=$1 objdump=$2 image=$3 objects=$4
fail() { echo "FAIL $(basename "$image"): $*"; exit 1; }
[ -f "$image" ] || fail "image not built"
shopt -s nullglob
objs=("$objects"/*.obj)
[ ${#objs[@]} -gt 0 ] || fail "no objects in $objects"

symbols=$("$nm" "${objs[@]}")
grep -Eq ' T _BoardPeiEntry$' <<<"$symbols" || fail "the objects do not define BoardPeiEntry: wrong object directory?"

# The out-of-line operations of the other modules, and the primitives of both
# I/O policies and of the hardware backend (namespace hw) as separate functions.
primitives='PortRead8|PortWrite8|PortWrite16|Mmio(Load|Store|AndMask|AndOrMask)|AccessBarrier|Sideband(Read|Write|AndOr32)'
primitives+='|ReadCpuFlags|Interrupts(Off|On|Enabled)|ReadTimestamp|SpinPause|@(InlineIo|CalledIo|hw)@@'
if found=$(grep -E "$primitives" <<<"$symbols"); then
  fail "separate access primitives: $(tr -s ' ' <<<"$found" | tr '\n' ';')"
fi

code=$("$objdump" -d --no-show-raw-insn "$image")
for instruction in inb outb cli sti sidtl; do
  grep -Eq "[[:space:]]$instruction([[:space:]]|$)" <<<"$code" || fail "no inline '$instruction' in the image's code"
done
echo "ok $(basename "$image"): no separate access primitives; in, out, cli, sti and sidt are inline"
