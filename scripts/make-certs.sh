#!/usr/bin/env bash
# Makes a throwaway CA and a server certificate for localhost / 127.0.0.1 in OUTDIR:
#   ca.pem ca.key server.pem server.key
# With --other, also makes a second, unrelated CA with its own localhost certificate
# (other-ca.pem other-server.pem other-server.key) and a certificate from the first CA
# for a different host name (wronghost.pem wronghost.key), for refusal tests.
set -euo pipefail
out=${1:?usage: make-certs.sh OUTDIR [--other]}
mkdir -p "$out"
cd "$out"
umask 077

mkca() { # name
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "/CN=Vesparo $1 CA" -keyout "$1.key" -out "$1.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
mkcert() { # ca-name out-name san
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$3" \
    -keyout "$2.key" -out "$2.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$4" > "$2.ext"
  openssl x509 -req -in "$2.csr" -CA "$1.pem" -CAkey "$1.key" -CAcreateserial -days 3650 \
    -extfile "$2.ext" -out "$2.pem" 2>/dev/null
  rm -f "$2.csr" "$2.ext"
}

if [[ ! -f ca.pem ]]; then
  mkca ca
  mkcert ca server localhost "DNS:localhost,IP:127.0.0.1"
fi
if [[ ${2:-} == --other && ! -f other-ca.pem ]]; then
  mkca other-ca
  mkcert other-ca other-server localhost "DNS:localhost,IP:127.0.0.1"
  mkcert ca wronghost elsewhere.invalid "DNS:elsewhere.invalid"
fi
chmod 644 ./*.pem
