#!/usr/bin/env bash
# Reads the board's firmware volume with UEFIExtract, a parser written
# independently of fwpack, and checks what it finds: the three modules with
# their GUIDs, types, names and sections, BoardPei fixed at its flash address,
# and no complaint. UEFIExtract exits 0 whatever it finds, so its messages and
# report are read instead.
# usage: check_volume_uefiextract.sh UEFIEXTRACT VOLUME PEI_BASE
set -euo pipefail

uefiextract=$1 volume=$2 pei_base=$3
fail() { echo "FAIL $(basename "$volume"): $*"; exit 1; }
command -v "$uefiextract" >/dev/null || fail "$uefiextract is not installed (scripts/ensure-deps.sh installs it)"
[ -f "$volume" ] || fail "volume not built"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$volume" "$work/Board.fv"
cd "$work"

# Every message is a finding, but one: the volume holds no reset-vector file,
# which belongs to the processor's first code and not to the board modules.
messages=$("$uefiextract" Board.fv report 2>&1 | grep -v '^parse: not a single Volume Top File is found' || true)
[ -z "$messages" ] || fail "UEFIExtract complains: $messages"
[ -f Board.fv.report.txt ] || fail "UEFIExtract wrote no report"
report=$(tr -s ' ' <Board.fv.report.txt)

grep -q '^ Volume | FFSv2 | 00000000 |' <<<"$report" || fail "no firmware-file-system volume at offset 0"
if grep -Eq 'Non-empty|Non-UEFI|Invalid|Unknown' <<<"$report"; then
  fail "unexpected items: $(grep -E 'Non-empty|Non-UEFI|Invalid|Unknown' <<<"$report" | tr '\n' ';')"
fi

# name | file type as UEFIExtract names it | file GUID | dependency section
modules=(
  "BoardPei|PEI module|91A9CF68-87A3-4525-95C8-05646C1B84CB|PEI dependency"
  "BoardSmm|SMM module|F4561876-EEC5-4E73-BB8B-AE52EBC970A4|MM dependency"
  "BoardDxe|DXE driver|1E119BB8-F844-41F9-A436-992FF9B354C5|DXE dependency"
)
files=$(grep -c '^ File |' <<<"$report" || true)
pads=$(grep -c '^ File | Pad |' <<<"$report" || true)
[ $((files - pads)) -eq ${#modules[@]} ] || fail "$((files - pads)) files besides pad files, not ${#modules[@]}"

for module in "${modules[@]}"; do
  IFS='|' read -r name type guid depex <<<"$module"
  grep -Eq "^ File \| $type \| [0-9A-F]{8} \| [0-9A-F]{8} \| [0-9A-F]{8} \| -- $guid \| $name\$" <<<"$report" ||
    fail "no $type file $guid named $name"
  # The file's sections follow its line, up to the next file or the free space.
  sections=$(awk -v guid="$guid" '/^ File /{inside = index($0, guid) > 0; next} /^ Free space/{inside = 0} inside' <<<"$report")
  for section in "$depex" "PE32 image" "UI"; do
    grep -q "^ Section | $section |" <<<"$sections" || fail "$name has no $section section"
  done
done

# BoardPei as UEFIExtract reads it: pinned, image based where it executes.
"$uefiextract" Board.fv 91A9CF68-87A3-4525-95C8-05646C1B84CB -o pei -m info -t FF >/dev/null 2>&1 || true
info=$(cat pei/info*.txt 2>/dev/null || true)
grep -q '^Fixed: Yes' <<<"$info" || fail "BoardPei's file is not marked fixed"
grep -q '^Header checksum: .*, valid' <<<"$info" || fail "BoardPei's header checksum is not valid"
grep -q '^Data checksum: AAh, valid' <<<"$info" || fail "BoardPei's data checksum is not the fixed value"
expected_base=$(printf 'Image base: %Xh' "$pei_base")
grep -q "^$expected_base\$" <<<"$info" || fail "BoardPei's image base is not $pei_base: $(grep 'Image base' <<<"$info")"

echo "ok $(basename "$volume"): UEFIExtract finds BoardPei, BoardSmm and BoardDxe with their sections, BoardPei fixed at $pei_base, no complaint"
