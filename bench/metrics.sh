#!/usr/bin/env bash
# What counting the metrics costs: select 1 on SQLite with 1 and 16 clients, this tree's binary
# against an older one, the two interleaved (the order swapped every round, so that a machine
# that speeds up or slows down during the run favours neither). After each round the newer
# gateway's GET /metrics must have counted every request. Builds the release binaries, listens on
# 127.0.0.1 only, bounds every command in time and stops everything it started.
#
#   BENCH_BASE=/path/to/older/dbgateway bench/metrics.sh
#   BENCH_BASE_REF=main bench/metrics.sh
#       builds the older binary from that commit (git archive into the run's temp folder)
#
# Settings (environment): BENCH_RUNS (rounds, 5), BENCH_REQUESTS (requests per ab run, 5000),
# BENCH_LIMIT (seconds for the whole run, 900).
set -euo pipefail

if [ -z "${BENCH_INNER:-}" ]; then
    exec timeout --signal=TERM --kill-after=30 "${BENCH_LIMIT:-900}" \
        env BENCH_INNER=1 bash "$0" "$@"
fi

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${BENCH_RUNS:-5}
requests=${BENCH_REQUESTS:-5000}
base=${BENCH_BASE:-}
base_ref=${BENCH_BASE_REF:-}
build=$root/build-bench
if [ -z "$base" ] && [ -z "$base_ref" ]; then
    echo "bench: set BENCH_BASE (an older binary) or BENCH_BASE_REF (a commit to build)" >&2
    exit 2
fi

"$root/scripts/install-deps.sh" apache2-utils curl

bench_name=gwmetrics
# shellcheck source=bench/common.sh
source "$root/bench/common.sh"
build_gateway

if [ -z "$base" ]; then
    echo "Building the release binary of $base_ref ..."
    mkdir -p "$tmp/base-src"
    git -C "$root" archive "$base_ref" | tar -x -C "$tmp/base-src"
    cmake -S "$tmp/base-src" -B "$tmp/base-build" -DCMAKE_BUILD_TYPE=Release \
        -DGATEWAY_TESTS=OFF >/dev/null
    cmake --build "$tmp/base-build" -j "$(nproc)" --target dbgateway >/dev/null
    base=$tmp/base-build/app/dbgateway
fi

sqlite_db=$tmp/bench.sqlite
login="{\"dbType\":0,\"dbName\":\"$sqlite_db\"}"
printf '{"MessageType":"Query","queryString":"select 1"}' >"$tmp/select1.json"

declare -A rate last ratio cpu
# User and system CPU time of a process, in clock ticks (/proc/PID/stat, fields 14 and 15).
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
echo "select 1 against $base, interleaved ($runs rounds) ..."
for round in $(seq 1 "$runs"); do
    order="base new"
    [ $((round % 2)) -eq 0 ] && order="new base"
    for which in $order; do
        binary=$gateway_bin
        [ "$which" = base ] && binary=$base
        start_logged_in "$binary" "$login"
        ab_rate 1 500 "http://127.0.0.1:$port/runquery" "$tmp/select1.json" >/dev/null
        ticks_before=$(cpu_ticks "$pid")
        for clients in 1 16; do
            last[$which-$clients]=$(ab_rate "$clients" "$requests" "http://127.0.0.1:$port/runquery" "$tmp/select1.json")
            rate[$which-$clients]+=" ${last[$which-$clients]}"
        done
        # The gateway's own CPU time per request: much less swayed by other load than the rate.
        cpu[$which]+=" $(awk -v t="$(($(cpu_ticks "$pid") - ticks_before))" -v hz="$(getconf CLK_TCK)" \
            -v n="$((2 * requests))" 'BEGIN { printf "%.1f", t / hz / n * 1e6 }')"
        if [ "$which" = new ]; then
            counted=$(timeout 10 curl -s "http://127.0.0.1:$port/metrics" |
                awk '/^dbgateway_requests_total\{path="\/runquery",status="200"\}/ { print $2 }')
            expected=$((500 + 2 * requests))
            if [ "${counted:-0}" != "$expected" ]; then
                echo "bench: /metrics counted ${counted:-nothing} select 1, not $expected" >&2
                exit 1
            fi
        fi
        stop_gateway
    done
    # The round's own ratio: both binaries ran back to back, under much the same load.
    for clients in 1 16; do
        ratio[$clients]+=" $(awk -v a="${last[new-$clients]}" -v b="${last[base-$clients]}" 'BEGIN { printf "%.3f", a / b }')"
    done
    echo "  round $round done"
done

echo
echo "| select 1, SQLite (requests/s, median of $runs interleaved rounds; min-max) | before | with metrics | after / before | the rounds' own ratios: median (min-max) |"
echo "| --- | --- | --- | --- | --- |"
for clients in 1 16; do
    # shellcheck disable=SC2086
    read -r b bmin bmax <<<"$(stats ${rate[base-$clients]})"
    # shellcheck disable=SC2086
    read -r a amin amax <<<"$(stats ${rate[new-$clients]})"
    # shellcheck disable=SC2086
    read -r r rmin rmax <<<"$(stats ${ratio[$clients]})"
    printf '| %s clients | %s (%s-%s) | %s (%s-%s) | %s | %s (%s-%s) |\n' "$clients" "$b" "$bmin" \
        "$bmax" "$a" "$amin" "$amax" "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }')" \
        "$r" "$rmin" "$rmax"
done
# shellcheck disable=SC2086
read -r cb cbmin cbmax <<<"$(stats ${cpu[base]})"
# shellcheck disable=SC2086
read -r ca camin camax <<<"$(stats ${cpu[new]})"
printf '| the gateway'"'"'s CPU time per select 1, µs (median; min-max) | %s (%s-%s) | %s (%s-%s) | %s | |\n' \
    "$cb" "$cbmin" "$cbmax" "$ca" "$camin" "$camax" "$(awk -v a="$ca" -v b="$cb" 'BEGIN { printf "%.2f", a / b }')"
