#!/usr/bin/env bash
# The suites' build that tests the Microsoft-ABI (clang-cl) DLLs, the release's: the default build
# (scripts/build.sh) builds them with their PDBs in <build>/msvc-abi/bin (target msvc_abi_dlls,
# first brought up to date here); the mingw-w64 build of the suites in <build>/msvc-abi-tests
# then tests those DLLs in place of its own (QM_MICROSOFT_ABI_DLLS). <build> is build/ or
# QM_BUILD_DIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QM_BUILD_DIR:-$root/build}
source "$root/scripts/lib/configure.sh"
QM_BUILD_DIR=$build "$root/scripts/build.sh" msvc_abi_dlls
qm_configure_mingw "$root" "$build/msvc-abi-tests" -DQM_MICROSOFT_ABI_DLLS="$build/msvc-abi/bin"
cmake --build "$build/msvc-abi-tests" -j "$(nproc)"
