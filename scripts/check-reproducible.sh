#!/usr/bin/env bash
# The same commit gives the same release in any folder, with either generator: builds it from two
# clones of HEAD in folders of different path lengths, the first with the Makefile generator (as
# scripts/build.sh does) and only what the release needs, the second with Ninja and the whole
# default tree (so the tree is known to build with Ninja too), and compares byte for byte the
# archive, its published sum, and the clang-cl DLLs, PDBs and import libraries in it. (A signed
# file carries its own signing time; this compares the unsigned build. The mingw-w64 DLLs, which
# do not ship, take their image base from the link line, which the generators write differently.)
#   check-reproducible.sh        non-zero when a file differs
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib/configure.sh"
work=$(mktemp -d /tmp/qm-repro.XXXXXX)
trap 'rm -rf "$work"' EXIT
version=$(sed -n 's/^project(QuillmereSetup VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
archive=quillmere-setup-$version-win64.zip
files=("$archive" "$archive.sha256"
  msvc-abi/bin/snapkeeper.dll msvc-abi/bin/snapkeeper.pdb msvc-abi/bin/setupactions.dll msvc-abi/bin/setupactions.pdb
  msvc-abi/lib/snapkeeper.lib msvc-abi/lib/setupactions.lib)
builds=("$work/a" "$work/a-checkout-in-a-folder-with-a-much-longer-path")
for tree in "${builds[@]}"; do
  git clone -q "$root" "$tree/src"
done
qm_configure_mingw "${builds[0]}/src" "${builds[0]}/build" -G "Unix Makefiles" -DQM_BUILD_TESTS=OFF
cmake --build "${builds[0]}/build" -j "$(nproc)" --target release >/dev/null
qm_configure_mingw "${builds[1]}/src" "${builds[1]}/build" -G Ninja
if ! cmake --build "${builds[1]}/build" -j "$(nproc)" >"$work/ninja.log" 2>&1; then
  echo "the whole default tree does not build with Ninja:" >&2
  tail -20 "$work/ninja.log" >&2
  exit 1
fi
echo "Ninja: the whole default tree built ($(grep -c '^\[' "$work/ninja.log") steps)"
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
