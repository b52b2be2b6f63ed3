#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, when missing.
# The one list of packages lives here; run.sh and test.sh both call this script.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config python3
  # libraries
  libboost-dev libboost-system-dev libboost-thread-dev libboost-filesystem-dev
  libboost-date-time-dev libboost-program-options-dev
  libopencv-core-dev libopencv-imgproc-dev libexiv2-dev libjpeg62-turbo-dev libpng-dev libtiff-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev faketime util-linux mount procps
  coreutils findutils
  nlohmann-json3-dev rapidjson-dev
  # test fixture generators in tools/ (Debian's /usr/bin/python3 with numpy, PIL and scipy)
  python3-numpy python3-pil python3-scipy python3-skimage
  # benchmarks and tools only, never the product: the reference face cascades and their detector
  opencv-data libopencv-objdetect-dev
  # image tests: independent decoders and metadata tools; the image benchmark's reference
  libimage-exiftool-perl exiv2 libjpeg-turbo-progs imagemagick python3-pil python3-numpy python3-opencv
  libvips-tools
  # face library: numpy references for its matrices and search regions
  python3-numpy
  # database layer, and the sqlite3 CLI that its tests check files with
  libsqlite3-dev sqlite3
  libssl-dev zlib1g-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev faketime util-linux mount procps
  nlohmann-json3-dev rapidjson-dev openssl
  # face library: JPEG thumbnails; independent references for pictures, assignment and poses
  libjpeg62-turbo-dev
  python3-scipy python3-opencv python3-pil imagemagick libimage-exiftool-perl
  # face library: numpy references for its matrices and search regions; scipy resampling and OpenCV
  # filter references for its image transforms
  python3-numpy python3-scipy libopencv-core-dev libopencv-imgproc-dev
  # geometry columns of the database layer (OpenCV's C point, size and rectangle records)
  libopencv-core-dev
  nlohmann-json3-dev rapidjson-dev openssl python3-cryptography
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "installing: ${missing[*]}" >&2
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
