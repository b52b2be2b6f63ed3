#!/usr/bin/env bash
# Builds the libFuzzer targets of the decoders of outside input with clang (installed when missing) and
# seeds their corpora from the committed fixtures and generated models. Not part of ./test.sh: fuzzing
# runs by hand.
#
#   tools/fuzz/build.sh [out-dir]          (default build/fuzz)
#   nice -n 19 build/fuzz/json_whole_fuzz build/fuzz/corpus/json_whole -max_total_time=1800
#
# Targets: json_whole_fuzz, json_chunked_fuzz, amf3_whole_fuzz, amf3_chunked_fuzz, amf3_front_fuzz,
# base64_stream_fuzz (the value library); http_message_fuzz, server_connection_fuzz (the connection
# library); detection_model_fuzz, legacy_detection_model_fuzz, recognition_model_fuzz, data_dictionary_fuzz,
# flat_data_fuzz (the face library; flat_data_fuzz loads the models written to out-dir/models).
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

flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -I"$root/InternalLibs/json/include" -I"$root/InternalLibs/json/src"
       -I"$root/InternalLibs/stdext/include" -I"$root/InternalLibs/applog/include")
comm_flags=(-I"$root/InternalLibs/comm/include" -I"$root/InternalLibs/comm/src")
face_flags=(-I"$root/production" -I"$root/production/interface/include" -I"$root/production/interface/src"
            -I"$root/platform/visimark_raw_image/include" -fopenmp "-fmacro-prefix-map=$root/=")

# Compiles the sources of one group into an archive of its own ($out/lib<group>.a), so that a target
# links only the objects it uses. Each object is named after its path below the root.
group() {
  local name=$1 headers=$2
  shift 2
  local -a extra=()
  while [[ $1 != -- ]]; do extra+=("$1"); shift; done
  shift
  mkdir -p "$out/obj/$name"
  # An object is current when it is newer than its source and than every header below the group's
  # header folders (a space-separated list), the tests' own headers aside.
  local newest
  # shellcheck disable=SC2086
  newest=$(find $headers \( -name '*.hpp' -o -name '*.h' \) -not -path '*/tests/*' -printf '%T@ %p\n' |
           sort -n | tail -n 1 | cut -d' ' -f2-)
  touch -r "$newest" "$out/obj/$name.headers"
  printf '%s\n' "$@" | xargs -P "$jobs" -I{} sh -c '
    src={}; out=$0; root=$1; name=$2; shift 2
    rel=${src#"$root"/}; obj="$out/obj/$name/$(printf %s "$rel" | tr / _).o"
    [ "$obj" -nt "$src" ] && [ "$obj" -nt "$out/obj/$name.headers" ] && exit 0
    case $src in
      # clang refuses the vector arguments of the search kernels outside their avx2 functions unless
      # the whole unit may use AVX2; no fuzz target runs the search.
      */stage_evaluation.cpp) clang++ "$@" -mavx2 -fsanitize=fuzzer-no-link -c "$src" -o "$obj" ;;
      *.c) clang -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fsanitize=fuzzer-no-link \
             -I"$root/platform/visimark_raw_image/include" -c "$src" -o "$obj" ;;
      *) clang++ "$@" -fsanitize=fuzzer-no-link -c "$src" -o "$obj" ;;
    esac' "$out" "$root" "$name" "${flags[@]}" "${extra[@]}"
  rm -f "$out/lib$name.a"
  ar rcs "$out/lib$name.a" "$out/obj/$name"/*.o
}

value_headers="$root/InternalLibs/json $root/InternalLibs/applog $root/InternalLibs/stdext"
group value "$value_headers" -- "$root"/InternalLibs/json/src/*.cpp "$root"/InternalLibs/applog/src/*.cpp
group comm "$value_headers $root/InternalLibs/comm" "${comm_flags[@]}" -- "$root"/InternalLibs/comm/src/*.cpp
mapfile -t face_sources < <(find "$root/production" -name '*.cpp' -not -path '*/tests/*' | sort)
group face "$root/production $root/platform" "${face_flags[@]}" -- "${face_sources[@]}" \
  "$root/platform/visimark_raw_image/vmk_raw_image.c"

for target in json_whole json_chunked amf3_whole amf3_chunked amf3_front base64_stream; do
  clang++ "${flags[@]}" -fsanitize=fuzzer "$root/tools/fuzz/${target}_fuzz.cpp" "$out/libvalue.a" \
    -lpthread -o "$out/${target}_fuzz"
done
for target in http_message server_connection; do
  clang++ "${flags[@]}" "${comm_flags[@]}" -fsanitize=fuzzer "$root/tools/fuzz/${target}_fuzz.cpp" \
    "$out/libcomm.a" "$out/libvalue.a" -lboost_thread -lboost_system -lssl -lcrypto -lz -lexpat -lpthread \
    -o "$out/${target}_fuzz"
done
for target in detection_model legacy_detection_model recognition_model data_dictionary flat_data; do
  clang++ "${flags[@]}" "${face_flags[@]}" -fsanitize=fuzzer "$root/tools/fuzz/${target}_fuzz.cpp" \
    "$out/libface.a" -fopenmp -ljpeg -lboost_thread -lpthread -o "$out/${target}_fuzz"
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

# The face library's seeds: generated model folders (a current and an older detection preset, nine
# constant recognition models, which flat_data_fuzz loads with the detection preset "never" for its
# tracking context), each file behind the selector bytes of its
# target; the "DATA" reading fixtures and the legacy result files behind every reader's selector; the
# HTTP and server targets get a few messages of each protocol.
for t in detection_model legacy_detection_model recognition_model data_dictionary flat_data http_message \
         server_connection; do seed "$t"; done
rm -rf "$out/models" "$out/seed_files"
mkdir -p "$out/models" "$out/seed_files/data" "$out/seed_files/legacy"
python3 - "$out/models/nine.json" <<'PY'
import json, sys
names = ["face.face.y0-y0-22-b-N", "face.face.y0-yp18-25-N", "face.face.y0-yp30-25-N",
         "face.face.yp18-yp30-25-N", "face.face.yp18-yp18-25-N", "face.face.yn18-yp30-25-N",
         "face.face.yn18-yp18-25-N", "face.face.yp30-yp30-25-N", "face.face.yn30-yp30-25-N"]
json.dump({"models": [{"name": n, "family": "constant"} for n in names]}, open(sys.argv[1], "w"))
PY
/usr/bin/python3 "$root/tools/facegen/recognition.py" describe "$out/models/nine.json" "$out/models"
/usr/bin/python3 "$root/tools/facegen/facegen.py" preset never --out "$out/models" >/dev/null
/usr/bin/python3 "$root/tools/facegen/facegen.py" preset pattern --out "$out/seed_files/pattern" >/dev/null
/usr/bin/python3 "$root/tools/facegen/facegen.py" preset legacy --out "$out/seed_files/legacy_models" >/dev/null
python3 "$root/tools/visimark/data_form.py" fixtures "$out/seed_files/data"
python3 "$root/tools/visimark/legacy_files.py" fixtures "$out/seed_files/legacy"
python3 - "$root" "$out" <<'PY'
import glob, os, sys
root, out = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(root, "tools/facegen"))
import catalogue, recognition_catalogue
corpus = os.path.join(out, "corpus")
index = {e.object_name: i for i, e in enumerate(catalogue.ENTRIES)}
def put(target, name, data):
    open(os.path.join(corpus, target, name), "wb").write(data)
def seeds_of(folder, limit):
    found = sorted(glob.glob(os.path.join(folder, "detection", "*", "*")))
    return [f for f in found if os.path.basename(f) in index][:limit]
for f in seeds_of(os.path.join(out, "seed_files/pattern"), 6):
    full = os.path.join(f, "full_model.bin")
    if os.path.exists(full):
        put("detection_model", os.path.basename(f), bytes([index[os.path.basename(f)]]) + open(full, "rb").read())
for f in seeds_of(os.path.join(out, "seed_files/legacy_models"), 6):
    features, tables = os.path.join(f, "features.bin"), os.path.join(f, "log_likelihood.bin")
    if os.path.exists(features) and os.path.exists(tables):
        a, b = open(features, "rb").read(), open(tables, "rb").read()
        put("legacy_detection_model", os.path.basename(f),
            bytes([index[os.path.basename(f)]]) + len(a).to_bytes(3, "little") + a + b)
for i, name in enumerate(recognition_catalogue.NAMES):
    for flag, file in ((0, "full_model.bin"), (0x80, "feature_log_likelihood.bin")):
        path = os.path.join(out, "models", "recognition", name, file)
        if os.path.exists(path):
            put("recognition_model", "%d_%s" % (i, file), bytes([flag | i]) + open(path, "rb").read())
for path in sorted(glob.glob(os.path.join(out, "seed_files/data", "*"))):
    data = open(path, "rb").read()
    put("data_dictionary", os.path.basename(path), b"\x00" + data)
    for k in range(6):
        put("flat_data", "%d_%s" % (k, os.path.basename(path)), bytes([k]) + data)
for path in sorted(glob.glob(os.path.join(out, "seed_files/legacy", "*"))):
    data = open(path, "rb").read()
    for k in range(1, 10):
        put("data_dictionary", "%d_%s" % (k, os.path.basename(path)), bytes([k]) + data)
requests = [b"GET /a?b=1 HTTP/1.1\r\nHost: localhost\r\n\r\n",
            b"POST /m HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}",
            b"PUT /p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"]
replies = [b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
           b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
           b"HTTP/1.0 200 OK\r\n\r\nto the end"]
for i, r in enumerate(requests):
    put("http_message", "request%d" % i, b"\x00\x07" + r)
    put("server_connection", "http%d" % i, r)
for i, r in enumerate(replies):
    put("http_message", "reply%d" % i, b"\x01\x05" + r)
put("server_connection", "json", b'{"method": "x", "id": 1, "args": {}}')
put("server_connection", "amf3", bytes.fromhex("0a0b0106036964040106116d6574686f6406037801"))
PY
echo "built in $out"
