#!/usr/bin/env bash
# Builds the program and runs its main job.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DKORVALUNE_TESTS=OFF -DKORVALUNE_BENCH=OFF >/dev/null
cmake --build build --target korvalune
exec build/korvalune "${@:---version}"
