#!/usr/bin/env bash
# A throwaway self-signed code-signing certificate for the test command's signed build: writes
# <dir>/cert.pem and <dir>/key.pem (RSA 2048, valid for a week). Never for a release.
#   make-test-certificate.sh <dir>
set -euo pipefail
dir=$1
mkdir -p "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 7 -subj "/CN=Quillmere test signing (throwaway)" \
  -addext "basicConstraints=critical,CA:FALSE" -addext "keyUsage=critical,digitalSignature" \
  -addext "extendedKeyUsage=codeSigning" -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
echo "$dir/cert.pem"
