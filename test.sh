#!/usr/bin/env bash
# Checks the format of every C++ file, then builds the gateway and passes every test, twice: a
# normal build and one with AddressSanitizer and UndefinedBehaviorSanitizer; then the tests of the
# database connections' threads once more with ThreadSanitizer. Installs the Debian
# packages it needs when they are missing. Compiler warnings are errors. Extra arguments go to
# ctest (for example -R tst_httpresponse).
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh clang libclang-rt-14-dev clang-format prometheus chromium chromium-driver \
    python3-selenium

echo "== format (.clang-format)"
# Before the builds, so that a misformatted tree fails at once. `clang-format -i FILE` fixes one.
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror

jobs=$(nproc)

build_and_test() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGATEWAY_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    # A filter that matches no test fails the run instead of passing it.
    (cd "$dir" && ctest --output-on-failure --no-tests=error --timeout 600 "${ctest_args[@]}")
}

ctest_args=("${@}")

echo "== normal build"
build_and_test build

echo "== sanitizer build (address, undefined)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
build_and_test build-asan -DGATEWAY_SANITIZE=ON

echo "== thread sanitizer build (the database connections' threads)"
# The tests that drive statements on the connections' threads from the event loop: hand-overs,
# cancels, logins that replace connections, pools, sessions. Any report fails the run.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGATEWAY_WERROR=ON -DGATEWAY_TSAN=ON \
    >/dev/null
cmake --build build-tsan -j "$jobs" --target tst_concurrency tst_dblistener tst_gatewaymetrics \
    tst_transactions
tsan_options=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp
(cd build-tsan && TSAN_OPTIONS=$tsan_options ctest --output-on-failure \
    --no-tests=error --timeout 600 -R '^(tst_concurrency|tst_dblistener|tst_gatewaymetrics|tst_transactions)$')

echo "== fuzzing (libFuzzer, ${GATEWAY_FUZZ_SECONDS:-60} s)"
# The fuzz target with clang, libraries instrumented; it runs on a copy of the seed corpus and of
# the earlier findings, so the repository is not written. Any crash or hang fails the run; its
# input is kept in build-fuzz/findings/ (add it to fuzz/regressions/ and fix the fault).
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DGATEWAY_FUZZ=ON -DGATEWAY_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target gateway_fuzz
fuzz_corpus=$(mktemp -d)
trap 'rm -rf "$fuzz_corpus"' EXIT
cp fuzz/corpus/* "$fuzz_corpus/"
find fuzz/regressions -type f ! -name '.*' -exec cp {} "$fuzz_corpus/" \;
mkdir -p build-fuzz/findings
build-fuzz/fuzz/gateway_fuzz -max_total_time="${GATEWAY_FUZZ_SECONDS:-60}" -timeout=10 \
    -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix=build-fuzz/findings/ "$fuzz_corpus" \
    2>build-fuzz/fuzz.log || { tail -60 build-fuzz/fuzz.log; exit 1; }
grep -E "^(Done|stat::number_of_executed_units|stat::peak_rss_mb)" build-fuzz/fuzz.log

echo "All tests passed in every build; the fuzz target found nothing."
