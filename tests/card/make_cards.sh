#!/usr/bin/env bash
# Makes the card tests' two cards, new each time (no key is ever checked in): each an NSS
# database (FOLDER/card1, FOLDER/card2) whose password is the card's PIN, with an RSA-2048 key
# made in the database and its certificate (nickname "signer"), issued by a test CA whose key
# stays in FOLDER/work:
#   card1  "CN=Quillar Card Signer,O=KORVENTAQuillar Tests,C=TW"
#   card2  "CN=Quillar Second Card Signer,O=KORVENTAQuillar Tests,C=TW"
# FOLDER/work holds ca.pem and each card's certificate (card1.pem, card2.pem and .der).
# Usage: make_cards.sh FOLDER PIN. Needs libnss3-tools (certutil) and openssl.
set -euo pipefail
folder=$1
pin=$2
work=$folder/work
mkdir -p "$work"
umask 077
printf '%s\n' "$pin" > "$work/pin.txt"
head -c 2048 /dev/urandom > "$work/noise.bin"

openssl req -x509 -newkey rsa:2048 -nodes -days 30 -keyout "$work/ca.key" -out "$work/ca.pem" \
  -subj "/CN=Quillar Card Test CA/O=KORVENTAQuillar Tests" \
  -addext "basicConstraints=critical,CA:true" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  2>/dev/null

# card NAME SUBJECT SERIAL
card() {
  local name=$1 subject=$2 serial=$3 db=$folder/$1
  mkdir -p "$db"
  certutil -N -d "sql:$db" -f "$work/pin.txt"
  certutil -R -d "sql:$db" -f "$work/pin.txt" -z "$work/noise.bin" -k rsa -g 2048 \
    -s "$subject" -o "$work/$name.csr" -a >/dev/null 2>&1 </dev/null
  cat > "$work/$name.ext" <<EXT
basicConstraints=critical,CA:false
keyUsage=critical,digitalSignature,nonRepudiation
extendedKeyUsage=clientAuth,emailProtection
EXT
  openssl x509 -req -in "$work/$name.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -set_serial "$serial" -days 30 -extfile "$work/$name.ext" -out "$work/$name.pem" 2>/dev/null
  openssl x509 -in "$work/$name.pem" -outform DER -out "$work/$name.der"
  certutil -A -d "sql:$db" -f "$work/pin.txt" -n signer -t ",," -i "$work/$name.der"
}

card card1 "CN=Quillar Card Signer,O=KORVENTAQuillar Tests,C=TW" 8193
card card2 "CN=Quillar Second Card Signer,O=KORVENTAQuillar Tests,C=TW" 8194
rm -f "$work/pin.txt" "$work/noise.bin" "$work/ca.key"
echo "cards made in $folder"
