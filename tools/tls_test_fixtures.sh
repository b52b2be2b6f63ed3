#!/bin/sh
# Makes the test certificate authorities, keys and certificates of the TLS tests in the given folder,
# with the openssl command-line tool only (never with the engine's own code):
#   ca.pem/.key        "Test CA" (C=DE, ST=Bayern, O=Vellumo Test, CN=Test CA), 2048-bit key
#   ca_nost.pem/.key   a second authority without ST (C=DE, O=No State Org, CN=No State CA)
#   server.pem/.key    CN=localhost, DNS:localhost, from ca; 1024-bit key with exponent 17
#   server2048.pem/.key the same with a 2048-bit key
#   wronghost.pem/.key CN=other.test, DNS:other.test, from ca
#   other.pem/.key     CN=localhost, DNS:localhost, from ca_nost (a chain the engine does not trust)
#   client.pem/.key    CN=engine-client, from ca; client_other.pem/.key from ca_nost
#   altnames.pem       DNS:example.test and dirName CN=abc, from ca
#   encrypted.key      a PKCS#8 key encrypted with the pass phrase "secret"
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
[ -f done ] && exit 0

key() { # file bits
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:"$2" -pkeyopt rsa_keygen_pubexp:17 -out "$1" 2>/dev/null
}
ca() { # name subject
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -subj "$2" -days 30 2>/dev/null
}
cert() { # name keybits ca subject extensions
  key "$1.key" "$2"
  printf '%s\n' "$5" > "$1.ext"
  openssl req -new -key "$1.key" -subj "$4" -out "$1.csr" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days 30 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}

ca ca "/C=DE/ST=Bayern/O=Vellumo Test/CN=Test CA"
ca ca_nost "/C=DE/O=No State Org/CN=No State CA"
cert server 1024 ca "/CN=localhost" "subjectAltName=DNS:localhost"
cert server2048 2048 ca "/CN=localhost" "subjectAltName=DNS:localhost"
cert wronghost 1024 ca "/CN=other.test" "subjectAltName=DNS:other.test"
cert other 1024 ca_nost "/CN=localhost" "subjectAltName=DNS:localhost"
cert client 1024 ca "/CN=engine-client" "basicConstraints=CA:FALSE"
cert client_other 1024 ca_nost "/CN=engine-client" "basicConstraints=CA:FALSE"
printf '%s\n' "subjectAltName=DNS:example.test,dirName:dir_sect" "[dir_sect]" "CN=abc" > altnames.ext
key altnames.key 1024
openssl req -new -key altnames.key -subj "/CN=alt" -out altnames.csr 2>/dev/null
openssl x509 -req -in altnames.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
  -extfile altnames.ext -out altnames.pem 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -aes128 -pass pass:secret \
  -out encrypted.key 2>/dev/null
touch done
