#!/bin/sh
# make_test_certs.sh DIR NAME: the certificates the TLS tests need, made anew in DIR (which must
# exist) with openssl, EC P-256 keys, so that no key is ever committed:
#   ca.pem ca.key                 the test CA
#   server.pem server.key         NAME (subject and DNS name), signed by the CA, valid for 2 days
#   wrong-name.pem .key           signed by the CA for another name
#   expired.pem .key              NAME, signed by the CA, valid only in January 2020
#   stranger-ca.pem, stranger.pem .key   NAME, signed by a CA the agent does not know
#   client.pem client.key         a client certificate signed by the CA (subject CN=agent)
set -eu
dir=$1 name=$2
cd "$dir"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
ca() {  # NAME KEY CERT
  key "$2"
  openssl req -x509 -new -key "$2" -subj "/CN=$1" -days 2 -out "$3" 2>/dev/null
}
# sign CSR_SUBJECT DNS KEY CERT CA_CERT CA_KEY
sign() {
  key "$3"
  openssl req -new -key "$3" -subj "/CN=$1" -out "$4.csr" 2>/dev/null
  printf 'subjectAltName=DNS:%s\n' "$2" > "$4.ext"
  openssl x509 -req -in "$4.csr" -CA "$5" -CAkey "$6" -CAcreateserial -days 2 -extfile "$4.ext" \
    -out "$4" 2>/dev/null
  rm -f "$4.csr" "$4.ext"
}
ca "test CA" ca.key ca.pem
sign "$name" "$name" server.key server.pem ca.pem ca.key
sign "wrong.$name" "wrong.$name" wrong-name.key wrong-name.pem ca.pem ca.key
sign agent agent client.key client.pem ca.pem ca.key
ca "stranger CA" stranger-ca.key stranger-ca.pem
sign "$name" "$name" stranger.key stranger.pem stranger-ca.pem stranger-ca.key
# openssl x509 cannot back-date a certificate; openssl ca can, with a database of its own.
mkdir -p ca.db
: > ca.db/index
printf 'subjectAltName=DNS:%s\n' "$name" > ca.db/ext
cat > ca.db/conf <<CONF
[ca]
default_ca = test
[test]
database = ca.db/index
new_certs_dir = ca.db
serial = ca.db/serial
default_md = sha256
policy = any
[any]
commonName = supplied
CONF
openssl rand -hex 8 > ca.db/serial
key expired.key
openssl req -new -key expired.key -subj "/CN=$name" -out ca.db/expired.csr 2>/dev/null
openssl ca -batch -config ca.db/conf -cert ca.pem -keyfile ca.key -in ca.db/expired.csr \
  -startdate 20200101000000Z -enddate 20200201000000Z -extfile ca.db/ext -out expired.pem \
  > /dev/null 2>&1
rm -rf ca.db ./*.srl
