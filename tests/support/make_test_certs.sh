#!/bin/sh
# Makes the certificates of the TLS tests in DIR (EC P-256, quick to make):
#   ca.pem                root the master trusts for slaves, and slaves for masters
#   slave.pem/.key        slave, IP 127.0.0.1 and localhost
#   master.pem/.key       master with the role "operator", signed by an
#                         intermediate; master.pem holds the chain, the key is
#                         encrypted with the password in master.password
#   expired.pem/.key      slave certificate that expired in 2020
#   future.pem/.key       slave certificate valid from 2099
#   wrongname.pem/.key    slave certificate for another name only
#   other-slave.pem/.key  slave certificate of another CA
#   other-master.pem/.key master certificate of another CA (no password)
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
mkdir -p db
: >db/index.txt
echo 1000 >db/serial
cat >ca.cnf <<'EOF'
[ca]
default_ca = signing
[signing]
database = db/index.txt
new_certs_dir = db
serial = db/serial
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[slave_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
[wrongname_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:elsewhere.example
[master_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
1.3.6.1.4.1.50316.802.1 = ASN1:UTF8String:operator
EOF
q() { "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; "$@"; exit 1; }; }
key() { q openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"; }
# sign NAME CN ISSUER EXTENSIONS [STARTDATE ENDDATE]
sign() {
  q openssl req -new -config ca.cnf -key "$1.key" -subj "/CN=$2" -out "$1.csr"
  if [ $# -gt 4 ]; then dates="-startdate $5 -enddate $6"; else dates="-days 30"; fi
  # shellcheck disable=SC2086
  q openssl ca -batch -config ca.cnf -notext -cert "$3.pem" -keyfile "$3.key" -extensions "$4" $dates \
    -in "$1.csr" -out "$1.pem"
}
root() {
  key "$1"
  q openssl req -new -x509 -config ca.cnf -key "$1.key" -subj "/CN=$2" -extensions ca_ext -days 30 -out "$1.pem"
}
root ca "Test Modbus CA"
root other-ca "Other CA"
key masters-ca
sign masters-ca "Test Masters CA" ca ca_ext
key slave && sign slave 127.0.0.1 ca slave_ext
key expired && sign expired 127.0.0.1 ca slave_ext 20200101000000Z 20200201000000Z
key future && sign future 127.0.0.1 ca slave_ext 20990101000000Z 20991231000000Z
key wrongname && sign wrongname elsewhere.example ca wrongname_ext
key other-slave && sign other-slave 127.0.0.1 other-ca slave_ext
key other-master && sign other-master master other-ca master_ext
key master-plain && sign master-plain master masters-ca master_ext
# The master's file carries its intermediate; the slaves know only the root.
cat master-plain.pem masters-ca.pem >master.pem
echo "s3cr3t-Pa55word-7781" >master.password
q openssl pkcs8 -topk8 -v2 aes-256-cbc -in master-plain.key -out master.key -passout file:master.password
rm -f master-plain.key ./*.csr
