#!/usr/bin/env bash
# Makes sure the Debian packages the build needs are installed. As root it
# installs what is missing (idempotent); otherwise it prints the apt-get line.
set -euo pipefail

packages=(cmake ninja-build pkg-config g++ clang lld llvm libgtest-dev libgmock-dev libbenchmark-dev libfmt-dev
          libtomlplusplus-dev nlohmann-json3-dev libcli11-dev zlib1g-dev libelf-dev libunicorn-dev libcapstone-dev uefitool-cli
          qemu-system-x86 ovmf slurmctld slurmd slurm-client munge)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The sanitizer runtimes of the clang the build finds (its major version).
clang_major=$(clang --version 2>/dev/null | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n1 || true)
clang_runtime=libclang-rt-${clang_major:-14}-dev
dpkg-query -W -f='${Status}' "$clang_runtime" 2>/dev/null | grep -q "install ok installed" || missing+=("$clang_runtime")
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "missing packages; run as root:" >&2
  echo "  apt-get install -y ${missing[*]}" >&2
  exit 1
fi
