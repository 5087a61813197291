#!/usr/bin/env bash
# Installs what building and running the project needs on Debian (run as root).
set -euo pipefail
# ninja-build: the test command builds the tree with the Ninja generator too; clang, clang-tools
# (clang-cl), lld and llvm: the Microsoft-ABI build; osslsigncode and openssl: signing and the
# test certificate; zip: the release archive; git: the reproducibility check clones the checkout.
packages=(cmake make ninja-build binutils mingw-w64 wine wine64 xvfb xauth wixl msitools googletest clang-format
  clang clang-tools lld llvm osslsigncode openssl zip git)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q "${missing[@]}"
fi
