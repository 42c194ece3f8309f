#!/bin/sh
# Generates a throw-away test CA and server certificates for the wss tests into $1:
#   ca.pem                          the test CA (trusted only where a test adds it)
#   server.pem, server.key          signed by the CA for localhost, 127.0.0.1 and ::1
#   wrong-name.pem, wrong-name.key  signed by the CA for another name only
# Nothing here is committed; every build makes its own keys.
set -eu
out=$1
mkdir -p "$out"
cd "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
  -subj "/CN=Remote Desktop Test CA" -keyout "$tmp/ca.key" -out ca.pem \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  2>/dev/null

issue() {
  name=$1 san=$2 serial=$3
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -subj "/CN=$name" -keyout "$name.key" -out "$tmp/$name.csr" 2>/dev/null
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' \
    "$san" >"$tmp/$name.ext"
  openssl x509 -req -in "$tmp/$name.csr" -CA ca.pem -CAkey "$tmp/ca.key" -set_serial "$serial" \
    -days 3650 -extfile "$tmp/$name.ext" -out "$name.pem" 2>/dev/null
}
issue server "DNS:localhost,IP:127.0.0.1,IP:::1" 2
issue wrong-name "DNS:wrong-name.invalid" 3
