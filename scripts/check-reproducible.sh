#!/usr/bin/env bash
# The same commit gives the same DLLs, .debug files and release archive in any folder, and the same
# clang-cl DLLs and PDBs (msvc-abi/bin): builds them from two clones of HEAD in folders of different
# path lengths and compares them byte for byte.
# (A signed file carries its own signing time; this compares the unsigned build.)
#   check-reproducible.sh        non-zero when a file differs
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/qm-repro.XXXXXX)
trap 'rm -rf "$work"' EXIT
version=$(sed -n 's/^project(QuillmereSetup VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
files=(bin/snapkeeper.dll bin/snapkeeper.dll.debug bin/setupactions.dll bin/setupactions.dll.debug
  "quillmere-setup-$version-win64.zip"
  msvc-abi/bin/snapkeeper.dll msvc-abi/bin/snapkeeper.pdb msvc-abi/bin/setupactions.dll msvc-abi/bin/setupactions.pdb)
builds=("$work/a" "$work/a-checkout-in-a-folder-with-a-much-longer-path")
for tree in "${builds[@]}"; do
  git clone -q "$root" "$tree/src"
  cmake -S "$tree/src" -B "$tree/build" -DCMAKE_TOOLCHAIN_FILE="$tree/src/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF >/dev/null
  cmake --build "$tree/build" -j "$(nproc)" --target snapkeeper setupactions release msvc_abi_dlls >/dev/null
done
status=0
for file in "${files[@]}"; do
  if cmp -s "${builds[0]}/build/$file" "${builds[1]}/build/$file"; then
    echo "reproducible: $file ($(stat -c %s "${builds[0]}/build/$file") bytes, sha256 $(sha256sum <"${builds[0]}/build/$file" | cut -c1-16)...)"
  else
    echo "NOT reproducible: $file differs between two builds of $(git -C "$root" rev-parse --short HEAD)" >&2
    cmp -l "${builds[0]}/build/$file" "${builds[1]}/build/$file" | head -5 >&2 || true
    status=1
  fi
done
exit $status
