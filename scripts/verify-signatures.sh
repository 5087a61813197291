#!/usr/bin/env bash
# Every signed file of a build verifies against the given certificate: both DLLs of each build
# (the mingw-w64 build's and the clang-cl build's in msvc-abi/bin) and the sample packages
# (osslsigncode verify, which checks the signature, the file's digest and the chain).
#   verify-signatures.sh <build dir> <certificate.pem>
set -euo pipefail
build=$1
cert=$2
status=0
for file in "$build"/bin/snapkeeper.dll "$build"/bin/setupactions.dll "$build"/msvc-abi/bin/snapkeeper.dll \
  "$build"/msvc-abi/bin/setupactions.dll "$build"/package/QuillmereSample-*.msi; do
  if out=$(osslsigncode verify -CAfile "$cert" -in "$file" 2>&1); then
    echo "signed and verified: ${file#"$build"/}"
  else
    echo "signature does not verify: $file" >&2
    echo "$out" | tail -5 >&2
    status=1
  fi
done
exit $status
