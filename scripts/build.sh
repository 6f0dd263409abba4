#!/usr/bin/env bash
# Configures and builds one build folder.
# usage: build.sh <folder> [extra cmake arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
folder=$1
shift
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
# Configured on every run, so that a folder made with other settings (another
# compiler, say) follows the ones given now.
if [ -f "$folder/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$folder" "$@" >/dev/null
else
  cmake -S "$root" -B "$folder" "${generator[@]}" "$@" >/dev/null
fi
cmake --build "$folder" -j "$(nproc)"
