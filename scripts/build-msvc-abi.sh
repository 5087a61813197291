#!/usr/bin/env bash
# The Microsoft-ABI build and its test build: clang-cl and lld-link build both DLLs (with their
# PDBs) in <build>/msvc-abi (cmake/clang-cl-x86_64.cmake); the mingw-w64 build of the suites in
# <build>/msvc-abi-tests then tests those DLLs in place of its own (QM_MICROSOFT_ABI_DLLS).
# <build> is build/ or QM_BUILD_DIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QM_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build/msvc-abi" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/clang-cl-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF >/dev/null
cmake --build "$build/msvc-abi" -j "$(nproc)"
cmake -S "$root" -B "$build/msvc-abi-tests" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DQM_MICROSOFT_ABI_DLLS="$build/msvc-abi/bin" >/dev/null
cmake --build "$build/msvc-abi-tests" -j "$(nproc)"
