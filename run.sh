#!/usr/bin/env bash
# Builds the gateway (release) and starts it; arguments go to the gateway, so -port works:
#   ./run.sh              listens on port 58081
#   ./run.sh -port 9000   listens on port 9000
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh

cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DGATEWAY_TESTS=OFF >/dev/null
cmake --build build-release -j "$(nproc)" >/dev/null
exec build-release/app/dbgateway "$@"
