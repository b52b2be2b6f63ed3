#!/bin/sh
# Test certificate authorities and the engine and relay certificates of the relay and peer tests, made
# with the openssl command-line tool only (never with the engine's own code).
#
#   testca.sh authorities DIR
#       ca.pem/.key        "Relay Test CA" (2048-bit, SHA-256): the authority the stand-ins trust
#       foreign.pem/.key   "Foreign Test CA": another authority that issues the same kinds of
#                          certificates, which nothing trusts
#   testca.sh relay DIR NAME [HOST...]
#       NAME.pem/.key      a server certificate from ca with DNS names localhost and each HOST
#   testca.sh engine DIR NAME ACCOUNT_ID EMAIL REMOTE_USER [AUTHORITY]
#       NAME.key           the engine key: 1024 bits, exponent 17
#       NAME.rsakey        the same key as the user configuration keeps it: Base64 of its PKCS#1 DER
#       NAME.pem, NAME.der the engine certificate from AUTHORITY (ca unless given): subject CN = the
#                          engine id (SHA-1 hex of the key's PKCS#1 public DER); subjectAltName dirName
#                          entries with CN = the account hash (SHA-1 hex of "@" ACCOUNT_ID "@"), the
#                          e-mail hash (SHA-1 hex of EMAIL) and SHA-1 hex of REMOTE_USER
#       NAME.id            the engine id
#   testca.sh server DIR NAME CN AUTHORITY
#       NAME.pem/.key/.der a certificate with subject CN and no alternative names (an engine
#                          certificate that names another engine, or one from the foreign authority)
#
# Every file is written under DIR; an existing authority is kept, so later calls issue from it.
set -eu

sha1() { # text -> 40 lower-case hex digits
  printf '%s' "$1" | openssl dgst -sha1 -r | cut -c1-40
}

key() { # file
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -pkeyopt rsa_keygen_pubexp:17 \
    -out "$1" 2>/dev/null
  chmod 600 "$1"
}

authority() { # dir name cn
  [ -f "$1/$2.pem" ] && return 0
  openssl req -x509 -newkey rsa:2048 -sha256 -nodes -keyout "$1/$2.key" -out "$1/$2.pem" \
    -subj "/O=Vellumo Test/CN=$3" -days 30 -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  chmod 600 "$1/$2.key"
}

issue() { # dir name authority subject extfile
  openssl req -new -key "$1/$2.key" -subj "$4" -out "$1/$2.csr" 2>/dev/null
  openssl x509 -req -sha256 -in "$1/$2.csr" -CA "$1/$3.pem" -CAkey "$1/$3.key" \
    -CAcreateserial -days 30 -extfile "$5" -out "$1/$2.pem" 2>/dev/null
  openssl x509 -in "$1/$2.pem" -outform DER -out "$1/$2.der"
  rm -f "$1/$2.csr" "$5"
}

need() { # count args...
  n=$1
  shift
  if [ $# -lt "$n" ]; then
    echo "testca.sh: missing arguments (see the header of $0)" >&2
    exit 2
  fi
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
authorities)
  need 1 "$@"
  mkdir -p "$1"
  authority "$1" ca "Relay Test CA"
  authority "$1" foreign "Foreign Test CA"
  ;;
relay)
  need 2 "$@"
  dir=$1 name=$2
  shift 2
  [ -f "$dir/ca.pem" ] || { echo "testca.sh: no authority in $dir (run: testca.sh authorities)" >&2; exit 2; }
  names="DNS:localhost"
  for h in "$@"; do names="$names,DNS:$h"; done
  key "$dir/$name.key"
  printf '%s\n' "subjectAltName=$names" "extendedKeyUsage=serverAuth" >"$dir/$name.ext"
  issue "$dir" "$name" ca "/CN=localhost" "$dir/$name.ext"
  ;;
engine)
  need 5 "$@"
  dir=$1 name=$2 account=$3 email=$4 user=$5 auth=${6:-ca}
  [ -f "$dir/$auth.pem" ] || { echo "testca.sh: no authority $auth in $dir" >&2; exit 2; }
  key "$dir/$name.key"
  openssl rsa -in "$dir/$name.key" -RSAPublicKey_out -outform DER -out "$dir/$name.pub.der" 2>/dev/null
  id=$(openssl dgst -sha1 -r "$dir/$name.pub.der" | cut -c1-40)
  rm -f "$dir/$name.pub.der"
  openssl rsa -in "$dir/$name.key" -traditional -outform DER 2>/dev/null | openssl base64 -A >"$dir/$name.rsakey"
  chmod 600 "$dir/$name.rsakey"
  printf '%s\n' "$id" >"$dir/$name.id"
  printf '%s\n' "basicConstraints=CA:FALSE" "subjectAltName=dirName:acct,dirName:mail,dirName:user" \
    "[acct]" "CN=$(sha1 "@$account@")" "[mail]" "CN=$(sha1 "$email")" "[user]" "CN=$(sha1 "$user")" \
    >"$dir/$name.ext"
  issue "$dir" "$name" "$auth" "/CN=$id" "$dir/$name.ext"
  ;;
server)
  need 4 "$@"
  dir=$1 name=$2 cn=$3 auth=$4
  key "$dir/$name.key"
  printf '%s\n' "basicConstraints=CA:FALSE" >"$dir/$name.ext"
  issue "$dir" "$name" "$auth" "/CN=$cn" "$dir/$name.ext"
  ;;
*)
  echo "usage: testca.sh authorities|relay|engine|server DIR ... (see the header of $0)" >&2
  exit 2
  ;;
esac
