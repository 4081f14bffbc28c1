#!/usr/bin/env bash
# Throwaway certificates for the TLS tests, made in folder $1:
#   ca.pem, ca.key              a test CA
#   server.pem, server.key      signed by it for 127.0.0.1 and localhost, valid two days
#   expired.pem, expired.key    signed by it for the same names, ended in 2020
#   wronghost.pem, wronghost.key signed by it for another host only
#   selfsigned.pem, selfsigned.key  for 127.0.0.1, signed by nobody but itself
#   encrypted.key               server.key under the pass phrase "secret"
# Elliptic-curve keys keep this quick.
set -euo pipefail
cd "$1"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }
san_loopback="subjectAltName=IP:127.0.0.1,DNS:localhost"

key ca.key
openssl req -x509 -new -key ca.key -out ca.pem -days 2 -subj /CN=KoruTestCA 2>/dev/null

# Signs $1.csr with the CA into $1.pem with the extension line $2; the rest
# of the arguments choose the dates.
sign() {
  local name=$1 extension=$2
  shift 2
  cat >"$name.cnf" <<CONF
[ca]
default_ca = test
[test]
database = index.txt
new_certs_dir = .
certificate = ca.pem
private_key = ca.key
serial = serial.txt
default_md = sha256
policy = anything
copy_extensions = none
x509_extensions = extensions
[anything]
commonName = supplied
[extensions]
basicConstraints = CA:FALSE
$extension
CONF
  : >index.txt
  [ -f serial.txt ] || echo 1000 >serial.txt
  openssl ca -batch -notext -config "$name.cnf" -in "$name.csr" -out "$name.pem" "$@" 2>/dev/null
  rm -f "$name.cnf" "$name.csr" index.txt* ./*.pem.old [0-9A-F][0-9A-F][0-9A-F][0-9A-F].pem
}

request() { key "$1.key" && openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null; }

request server 127.0.0.1
sign server "$san_loopback" -days 2
request expired 127.0.0.1
sign expired "$san_loopback" -startdate 20200101000000Z -enddate 20200102000000Z
request wronghost other.invalid
sign wronghost "subjectAltName=DNS:other.invalid" -days 2

key selfsigned.key
openssl req -x509 -new -key selfsigned.key -out selfsigned.pem -days 2 -subj /CN=127.0.0.1 \
  -addext "$san_loopback" 2>/dev/null
openssl pkey -in server.key -aes256 -passout pass:secret -out encrypted.key 2>/dev/null
rm -f serial.txt*
