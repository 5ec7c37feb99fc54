#!/usr/bin/env bash
# Builds the gateway and passes every test, twice: a normal build and one with AddressSanitizer
# and UndefinedBehaviorSanitizer. Installs the Debian packages it needs when they are missing.
# Compiler warnings are errors. Extra arguments go to ctest (for example -R tst_httpresponse).
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh

jobs=$(nproc)

build_and_test() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGATEWAY_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    (cd "$dir" && ctest --output-on-failure --timeout 600 "${ctest_args[@]}")
}

ctest_args=("${@}")

echo "== normal build"
build_and_test build

echo "== sanitizer build (address, undefined)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
build_and_test build-asan -DGATEWAY_SANITIZE=ON

echo "All tests passed in both builds."
