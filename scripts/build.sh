#!/usr/bin/env bash
# Configures and builds one build folder.
# usage: build.sh <folder> [extra cmake arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
folder=$1
shift
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
[ -f "$folder/CMakeCache.txt" ] || cmake -S "$root" -B "$folder" "${generator[@]}" "$@" >/dev/null
cmake --build "$folder" -j "$(nproc)"
