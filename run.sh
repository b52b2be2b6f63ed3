#!/usr/bin/env bash
# Installs what is missing, builds the release build and starts the engine.
set -euo pipefail
cd "$(dirname "$0")"
# Installer and build output go to standard error: standard output carries only what the engine
# prints ("port <N>").
tools/deps.sh >&2
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVL_TESTS=OFF -DVL_BENCH=OFF >&2
cmake --build build/release -j "$(nproc)" >&2
# No run of the project's own reaches the product's account server or web site: unless the arguments
# name them, both point at a closed loopback port. The engine refuses a repeated option, so a given
# one is left alone.
args=("$@")
for option in --reg --dlnotify; do
  given=no
  for a in "$@"; do
    if [[ $a == "$option" || $a == "$option="* ]]; then given=yes; fi
  done
  if [[ $given == no ]]; then args+=("$option" 127.0.0.1:9); fi
done
# The face library's models: the generator's engine preset, written once into build/release/models (no
# trained models exist for this engine), unless the arguments name a folder of their own.
given=no
for a in "$@"; do
  if [[ $a == --models-path || $a == --models-path=* ]]; then given=yes; fi
done
if [[ $given == no ]]; then
  models=build/release/models
  if [[ ! -f $models/manifest.json ]]; then
    rm -rf "$models.partial"
    /usr/bin/python3 tools/facegen/facegen.py engine --out "$models.partial" >&2
    rm -rf "$models"
    mv "$models.partial" "$models"
  fi
  args+=(--models-path "$PWD/$models")
fi
exec build/release/VLEngine/VLEngine "${args[@]}"
