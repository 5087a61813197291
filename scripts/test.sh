#!/usr/bin/env bash
# Builds everything and runs every test under Wine, in a throwaway prefix, under Xvfb:
#  - the release build (with the Microsoft-ABI, clang-cl, build of both DLLs in msvc-abi/) signed
#    with a throwaway self-signed certificate, every signature verified;
#  - the release from two clones of HEAD in folders of different path lengths, one with the
#    Makefile generator and one with Ninja (the whole tree), compared byte for byte;
#  - the suites' build that tests the Microsoft-ABI DLLs;
# then the whole suite on the signed mingw-w64 build and again on the Microsoft-ABI DLLs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QM_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"

# One certificate for the build folder's life (a new one would sign everything again).
signing=$build/test-signing
if ! openssl x509 -checkend 86400 -noout -in "$signing/cert.pem" >/dev/null 2>&1; then
  "$root/scripts/make-test-certificate.sh" "$signing" >/dev/null
fi
QM_SIGN_CERT=$signing/cert.pem QM_SIGN_KEY=$signing/key.pem "$root/scripts/build.sh"
"$root/scripts/verify-signatures.sh" "$build" "$signing/cert.pem"
"$root/scripts/check-reproducible.sh"
"$root/scripts/build-msvc-abi.sh"

source "$root/scripts/lib/wine.sh"
qm_throwaway_prefix
# One prefix and X display for both runs of the suite and the shell stand-ins.
qm_in_prefix "$build/bin" bash -c '
  status=0
  echo "== The suite on the signed mingw-w64 build ($1)"
  (cd "$1" && ctest --output-on-failure) || status=1
  echo "== The suite on the Microsoft-ABI DLLs ($1/msvc-abi/bin)"
  (cd "$1/msvc-abi-tests" && ctest --output-on-failure) || status=1
  exit $status' _ "$build"
