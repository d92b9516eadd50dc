#!/bin/sh
# make_test_certs.sh DIR NAME: the certificates the TLS tests need, made anew in DIR (which must
# exist) with openssl, EC P-256 keys, so that no key is ever committed:
#   ca.pem ca.key                 the test CA
#   server.pem server.key         NAME (subject and DNS name), signed by the CA
#   wrong-name.pem .key           signed by the CA for another name
#   expired.pem .key              NAME, signed by the CA, valid only in January 2020
#   stranger-ca.pem, stranger.pem .key   NAME, signed by a CA the agent does not know
#   client.pem client.key         a client certificate signed by the CA (subject CN=agent)
# All but the expired one are valid from a day ago to two days ahead: a certificate valid from
# this second is not yet valid to a peer whose clock lags ours (an emulated board's, a second
# machine's), and openssl x509 or req cannot back-date one; openssl ca can.
set -eu
dir=$1 name=$2
cd "$dir"
from=$(date -u -d '1 day ago' +%Y%m%d%H%M%SZ)
until=$(date -u -d '2 days' +%Y%m%d%H%M%SZ)
mkdir -p ca.db
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
# issue SUBJECT EXTENSIONS KEY CERT START END [CA_CERT CA_KEY]: without a CA, self-signed.
issue() {
  key "$3"
  : > ca.db/index
  openssl rand -hex 8 > ca.db/serial
  printf '%s\n' "$2" > ca.db/ext
  openssl req -new -key "$3" -subj "/CN=$1" -out ca.db/csr 2>/dev/null
  if [ $# -gt 6 ]; then signer="-cert $7 -keyfile $8"; else signer="-selfsign -keyfile $3"; fi
  # shellcheck disable=SC2086
  openssl ca -batch -config ca.db/conf $signer -in ca.db/csr -startdate "$5" -enddate "$6" \
    -extfile ca.db/ext -notext -out "$4" > /dev/null 2>&1
}
cat > ca.db/conf <<CONF
[ca]
default_ca = test
[test]
database = ca.db/index
new_certs_dir = ca.db
serial = ca.db/serial
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
CONF
ca_ext='basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash'
issue "test CA" "$ca_ext" ca.key ca.pem "$from" "$until"
issue "$name" "subjectAltName=DNS:$name" server.key server.pem "$from" "$until" ca.pem ca.key
issue "wrong.$name" "subjectAltName=DNS:wrong.$name" wrong-name.key wrong-name.pem "$from" "$until" \
  ca.pem ca.key
issue agent "subjectAltName=DNS:agent" client.key client.pem "$from" "$until" ca.pem ca.key
issue "stranger CA" "$ca_ext" stranger-ca.key stranger-ca.pem "$from" "$until"
issue "$name" "subjectAltName=DNS:$name" stranger.key stranger.pem "$from" "$until" \
  stranger-ca.pem stranger-ca.key
issue "$name" "subjectAltName=DNS:$name" expired.key expired.pem 20200101000000Z 20200201000000Z \
  ca.pem ca.key
rm -rf ca.db
