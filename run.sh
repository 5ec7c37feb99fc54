#!/usr/bin/env bash
# Builds the gateway (release) and starts it; arguments go to the gateway, so -port works:
#   ./run.sh              listens on port 58081
#   ./run.sh -port 9000   listens on port 9000
# The first run installs what is missing and builds everything (a minute or two), saying so as it
# goes; later runs rebuild what changed and start at once.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh

build=build-release
log=$(mktemp)
trap 'rm -f "$log"' EXIT

[ -f "$build/CMakeCache.txt" ] || echo "run.sh: configuring the release build in $build/"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DGATEWAY_TESTS=OFF >"$log" 2>&1 ||
    { cat "$log" >&2; exit 1; }

# The build's own progress lines for the steps that do work; its whole output when it fails.
set +e +o pipefail
cmake --build "$build" -j "$(nproc)" 2>&1 | tee "$log" |
    { grep --line-buffered -E '^\[ *[0-9]+%\] (Building|Linking)' | sed -u 's/^/run.sh: /'; }
status=${PIPESTATUS[0]}
set -e -o pipefail
[ "$status" -eq 0 ] || { cat "$log" >&2; exit 1; }

rm -f "$log"
trap - EXIT
exec "$build/app/dbgateway" "$@"
