#!/usr/bin/env bash
# Installs what is missing, builds the release build and starts the engine.
set -euo pipefail
cd "$(dirname "$0")"
tools/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVL_TESTS=OFF -DVL_BENCH=OFF
cmake --build build/release -j "$(nproc)"
if [[ -x build/release/VLEngine/VLEngine ]]; then
  exec build/release/VLEngine/VLEngine "$@"
fi
echo "VLEngine is not built yet: nothing to start" >&2
