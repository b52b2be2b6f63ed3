#!/usr/bin/env bash
# Installs what is missing, builds the release build and starts the engine.
set -euo pipefail
cd "$(dirname "$0")"
# Installer and build output go to standard error: standard output carries only what the engine
# prints ("port <N>").
tools/deps.sh >&2
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVL_TESTS=OFF -DVL_BENCH=OFF >&2
cmake --build build/release -j "$(nproc)" >&2
exec build/release/VLEngine/VLEngine "$@"
