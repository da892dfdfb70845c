#!/usr/bin/env bash
# Makes the signing tests' SoftHSM2 tokens in a folder of their own, new each time (no key is
# ever checked in). Like an identity card, each token holds keys to sign with and keys to log in
# with:
#   "Quillar EC"  an EC P-256 key (id 01) made on the token, its certificate, and the test CA's
#                 certificate (id ca, no key); a second key (id 02) that asks for the PIN at each
#                 use (CKA_ALWAYS_AUTHENTICATE), with its certificate; the login keys EC P-256
#                 (id 03) and EC P-384 (id 04) with their certificates
#   "Quillar RSA" an RSA-2048 key (id 11) made on the token, its certificate, the CA certificate;
#                 the login key RSA-2048 (id 12) with its certificate
# Signing certificates (01, 02, 11): key usage digitalSignature and nonRepudiation, extended key
# usage emailProtection only. Authentication certificates (03, 04, 12): key usage
# digitalSignature alone, extended key usage clientAuth alone.
# The test CA (EC P-256, its key only in the folder) issues every certificate.
# Usage: make_tokens.sh FOLDER USER_PIN
# Prints the SOFTHSM2_CONF line to use. Needs softhsm2, opensc (pkcs11-tool), gnutls-bin
# (certtool) and openssl.
set -euo pipefail
folder=$1
pin=$2
so_pin=87654321
module=/usr/lib/softhsm/libsofthsm2.so

mkdir -p "$folder/tokens" "$folder/work"
work=$folder/work
export SOFTHSM2_CONF=$folder/softhsm2.conf
cat > "$SOFTHSM2_CONF" <<CONF
directories.tokendir = $folder/tokens
objectstore.backend = file
log.level = ERROR
slots.removable = true
CONF

p11() { pkcs11-tool --module "$module" "$@" >/dev/null 2>&1; }

# The test CA.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
  -keyout "$work/ca.key" -out "$work/ca.pem" -subj "/CN=Quillar Test CA/O=KORVENTAQuillar Tests" \
  -addext "basicConstraints=critical,CA:true" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  2>/dev/null
openssl x509 -in "$work/ca.pem" -outform DER -out "$work/ca.der"

# certify LABEL ID SUBJECT SERIAL [login]: the token key's certificate, issued by the test CA, on
# the token; a signing certificate, or with "login" an authentication certificate.
certify() {
  local label=$1 id=$2 subject=$3 serial=$4 kind=${5:-signing}
  if [[ ! -e $work/$id.pub.pem ]]; then
    pkcs11-tool --module "$module" --token-label "$label" --read-object --type pubkey --id "$id" \
      -o "$work/$id.pub.der" >/dev/null 2>&1
    openssl pkey -pubin -inform DER -in "$work/$id.pub.der" -out "$work/$id.pub.pem"
  fi
  cat > "$work/$id.cfg" <<CFG
dn = "$subject"
serial = $serial
expiration_days = 30
signing_key
honor_crq_extensions
CFG
  if [[ $kind == login ]]; then
    echo "tls_www_client" >> "$work/$id.cfg"
  else
    printf 'key_purpose_oid = 1.3.6.1.5.5.7.3.4\nnon_repudiation\n' >> "$work/$id.cfg"
  fi
  certtool --generate-certificate --load-pubkey "$work/$id.pub.pem" \
    --load-ca-certificate "$work/ca.pem" --load-ca-privkey "$work/ca.key" \
    --template "$work/$id.cfg" --outfile "$work/$id.pem" >/dev/null 2>&1
  openssl x509 -in "$work/$id.pem" -outform DER -out "$work/$id.der"
  p11 --token-label "$label" --login --pin "$pin" --write-object "$work/$id.der" --type cert \
    --id "$id" --label "signer $id"
}

# token LABEL: a new token with the user PIN and the CA certificate.
token() {
  local label=$1
  softhsm2-util --init-token --free --label "$label" --so-pin "$so_pin" --pin "$pin" >/dev/null
  p11 --token-label "$label" --login --pin "$pin" --write-object "$work/ca.der" --type cert \
    --id ca --label "Quillar Test CA"
}

token "Quillar EC"
p11 --token-label "Quillar EC" --login --pin "$pin" --keypairgen --key-type EC:prime256v1 \
  --id 01 --label "signer 01" --usage-sign
certify "Quillar EC" 01 "CN=Quillar EC Signer,O=KORVENTAQuillar Tests,C=TW" 4097
p11 --token-label "Quillar EC" --login --pin "$pin" --keypairgen --key-type EC:prime256v1 \
  --id 02 --label "signer 02" --usage-sign --always-auth
certify "Quillar EC" 02 "CN=Quillar Each Use Signer,O=KORVENTAQuillar Tests,C=TW" 4098
p11 --token-label "Quillar EC" --login --pin "$pin" --keypairgen --key-type EC:prime256v1 \
  --id 03 --label "login 03" --usage-sign
certify "Quillar EC" 03 "CN=Quillar EC Login,O=KORVENTAQuillar Tests,C=TW" 4099 login
# pkcs11-tool cannot read a P-384 public key back: this key is made in the folder (beside the
# CA's) and put on the token.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out "$work/04.key" 2>/dev/null
openssl pkey -in "$work/04.key" -pubout -out "$work/04.pub.pem"
softhsm2-util --import "$work/04.key" --token "Quillar EC" --label "login 04" --id 04 \
  --pin "$pin" >/dev/null
certify "Quillar EC" 04 "CN=Quillar P-384 Login,O=KORVENTAQuillar Tests,C=TW" 4100 login

token "Quillar RSA"
p11 --token-label "Quillar RSA" --login --pin "$pin" --keypairgen --key-type rsa:2048 \
  --id 11 --label "signer 11" --usage-sign
certify "Quillar RSA" 11 "CN=Quillar RSA Signer,O=KORVENTAQuillar Tests,C=TW" 4113
p11 --token-label "Quillar RSA" --login --pin "$pin" --keypairgen --key-type rsa:2048 \
  --id 12 --label "login 12" --usage-sign
certify "Quillar RSA" 12 "CN=Quillar RSA Login,O=KORVENTAQuillar Tests,C=TW" 4114 login

echo "SOFTHSM2_CONF=$SOFTHSM2_CONF"
