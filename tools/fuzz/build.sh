#!/usr/bin/env bash
# Builds the libFuzzer targets of the value library's decoders with clang (installed when missing) and
# seeds their corpora from the committed fixtures. Not part of ./test.sh: fuzzing runs by hand.
#
#   tools/fuzz/build.sh [out-dir]          (default build/fuzz)
#   nice -n 19 build/fuzz/json_whole_fuzz build/fuzz/corpus/json_whole -max_total_time=1800
#
# Targets: json_whole_fuzz, json_chunked_fuzz, amf3_whole_fuzz, amf3_chunked_fuzz, amf3_front_fuzz,
# base64_stream_fuzz.
# Each library source is compiled once with AddressSanitizer, UndefinedBehaviorSanitizer and the
# fuzzer's coverage; JOBS (default 3) compiles run at a time.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build/fuzz}
jobs=${JOBS:-3}

if ! command -v clang++ >/dev/null; then
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends clang
fi

mkdir -p "$out/obj"
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -I"$root/InternalLibs/json/include" -I"$root/InternalLibs/json/src"
       -I"$root/InternalLibs/stdext/include" -I"$root/InternalLibs/applog/include")

sources=("$root"/InternalLibs/json/src/*.cpp "$root"/InternalLibs/applog/src/*.cpp)
printf '%s\n' "${sources[@]}" | xargs -P "$jobs" -I{} sh -c '
  src={}; obj="$0/obj/$(basename "$(dirname "$(dirname "$src")")")_$(basename "$src" .cpp).o"
  [ "$obj" -nt "$src" ] && exit 0
  clang++ "$@" -fsanitize=fuzzer-no-link -c "$src" -o "$obj"' "$out" "${flags[@]}"

for target in json_whole json_chunked amf3_whole amf3_chunked amf3_front base64_stream; do
  clang++ "${flags[@]}" -fsanitize=fuzzer "$root/tools/fuzz/${target}_fuzz.cpp" "$out"/obj/*.o \
    -lpthread -o "$out/${target}_fuzz"
done

# Seeds: the JSON test suite and the engine's text fixture for the JSON targets (with a chunking byte
# in front for the chunked one), the AMF3 vectors for the AMF3 targets, a few texts for Base64.
seed() { mkdir -p "$out/corpus/$1"; }
for t in json_whole json_chunked amf3_whole amf3_chunked amf3_front base64_stream; do seed "$t"; done
fixtures=$root/InternalLibs/json/tests/fixtures
for f in "$fixtures"/json_test_suite/*.json; do
  name=$(basename "$f" .json)
  cp "$f" "$out/corpus/json_whole/$name"
  { printf '\x07'; cat "$f"; } >"$out/corpus/json_chunked/$name"
done
python3 - "$fixtures/amf3/vectors.json" "$out/corpus" <<'PY'
import json, sys
vectors, corpus = sys.argv[1], sys.argv[2]
for i, v in enumerate(json.load(open(vectors))):
    if "hex" not in v:
        continue  # the large cases live in files of their own
    b = bytes.fromhex(v["hex"])
    open(f"{corpus}/amf3_whole/v{i}", "wb").write(b)
    open(f"{corpus}/amf3_chunked/v{i}", "wb").write(b"\x02" + b)
    open(f"{corpus}/amf3_front/v{i}", "wb").write(b"\x01" + b)
    open(f"{corpus}/amf3_front/n{i}", "wb").write(b"\x00" + b)
for i, t in enumerate([b"", b"Zg==", b"Zm8=", b"Zm9v", b"Zm9vYmFy", b"Zm9vYg", b"A+/=", b"////"]):
    open(f"{corpus}/base64_stream/s{i}", "wb").write(b"\x02" + t)
PY
echo "built in $out"
