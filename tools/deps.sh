#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, when missing.
# The one list of packages lives here; run.sh and test.sh both call this script.
set -euo pipefail

packages=(
  # toolchain
  g++ lld cmake ninja-build ccache pkg-config python3
  # libraries: boost, and what the engine and the face library link
  libboost-dev libboost-system-dev libboost-thread-dev libboost-filesystem-dev
  libboost-date-time-dev libboost-program-options-dev
  libopencv-core-dev libopencv-imgproc-dev libexiv2-dev libjpeg62-turbo-dev libpng-dev libtiff-dev
  libsqlite3-dev libssl-dev zlib1g-dev
  # the UPnP descriptions and SOAP replies of the home router
  libexpat1-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev faketime util-linux mount procps coreutils findutils
  nlohmann-json3-dev rapidjson-dev
  # independent references: the sqlite3 and openssl tools, Debian's /usr/bin/python3 with numpy, scipy,
  # PIL, OpenCV's binding and cryptography; image decoders and metadata tools
  sqlite3 openssl
  python3-numpy python3-scipy python3-pil python3-opencv python3-cryptography python3-skimage
  libimage-exiftool-perl exiv2 libjpeg-turbo-progs imagemagick
  # libgcrypt's Tiger, reached from python3's ctypes by the Tiger tests
  libgcrypt20-dev
  # HTTP: curl and Debian's h11 (run with /usr/bin/python3) check the HTTP server; wrk loads its benchmark
  curl python3-h11 wrk
  # the UPnP client that checks the tests' fake gateway, and the namespaces it runs in
  miniupnpc iproute2
  # benchmarks and tools only, never the product: the image benchmark's reference, the reference
  # face cascades with their detector, and the import benchmark's Tiger hasher
  libvips-tools opencv-data libopencv-objdetect-dev rhash
)

# The independent AMF3 codec that the RPC client tests check against comes from the npm registry, at the
# versions its lock file pins; without Node.js those tests say they were skipped.
npm_fixtures() {
  local dir
  dir="$(cd "$(dirname "$0")" && pwd)/amf3"
  command -v npm >/dev/null || return 0
  [[ -d "$dir/node_modules/amf3-ts" ]] && return 0
  (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error) ||
    echo "warning: npm could not install tools/amf3's codec; its checks will be skipped" >&2
}

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if [[ ${#missing[@]} -eq 0 ]]; then
  npm_fixtures
  exit 0
fi

echo "installing: ${missing[*]}" >&2
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
npm_fixtures
