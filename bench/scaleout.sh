#!/usr/bin/env bash
# Several processes on one port: `select 1` with 16 clients (ab, one connection per request)
# against one gateway process and against two that share the port with -reuseport, each logged
# in at start with -login, on SQLite and on PostgreSQL (a throwaway server, as root only).
# Prints one table of medians, spreads and the ratio two / one. Everything listens on
# 127.0.0.1, every command is bounded in time, and everything started is stopped.
#
#   bench/scaleout.sh
#
# Settings (environment): BENCH_RUNS (runs of each, interleaved, 3), BENCH_REQUESTS (requests
# per ab run, 20000), BENCH_CLIENTS (16), BENCH_LIMIT (seconds for the whole run, 600).
set -euo pipefail

if [ -z "${BENCH_INNER:-}" ]; then
    exec timeout --signal=TERM --kill-after=30 "${BENCH_LIMIT:-600}" \
        env BENCH_INNER=1 bash "$0" "$@"
fi

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${BENCH_RUNS:-3}
requests=${BENCH_REQUESTS:-20000}
clients=${BENCH_CLIENTS:-16}
build=$root/build-bench
pg_password=bench-secret
pg_user=gateway_test

"$root/scripts/install-deps.sh" apache2-utils

bench_name=gwscaleout
# shellcheck source=bench/common.sh
source "$root/bench/common.sh"
build_gateway

# The login files; the PostgreSQL password comes from the environment.
echo "{\"dbType\":0,\"dbName\":\"$tmp/bench.sqlite\"}" >"$tmp/login-sqlite.json"
databases=(sqlite)
if [ "$(id -u)" -eq 0 ]; then
    start_postgres
    echo "{\"dbType\":1,\"serverAdr\":\"127.0.0.1\",\"serverPort\":$pg_port,\"dbName\":\"gateway_test\",\"dbUserName\":\"gateway_test\"}" \
        >"$tmp/login-pg.json"
    databases+=(pg)
else
    echo "Not root: the PostgreSQL rows are left out (the throwaway server runs as its user)."
fi
printf '{"MessageType":"Query","queryString":"select 1"}' >"$tmp/select1.json"

# Starts $2 gateway processes on a free port for database $1, measures one ab run, stops them
# with SIGTERM and leaves the rate in $rate. (Not run in a subshell, so that the clean-up trap
# knows every process started.)
measure() {
    local db=$1 count=$2 port
    port=$(free_port)
    local started=()
    for i in $(seq 1 "$count"); do
        DBGATEWAY_DB_PASSWORD=$pg_password "$gateway_bin" -port "$port" -bind 127.0.0.1 \
            -reuseport -login "$tmp/login-$db.json" >"$tmp/gateway-$db-$count-$i.log" 2>&1 &
        started+=("$!")
        pids+=("$!")
        # Each one is logged in and listening before the next starts and before the run (the
        # port alone cannot tell: the first one already holds it).
        for _ in $(seq 1 100); do
            grep -qs "^Db Server API" "$tmp/gateway-$db-$count-$i.log" && break
            sleep 0.1
        done
        wait_for_port "$port"
    done
    rate=$(ab_rate "$clients" "$requests" "http://127.0.0.1:$port/runquery" "$tmp/select1.json")
    for pid in "${started[@]}"; do
        kill -TERM "$pid"
        wait "$pid" || { echo "bench: a gateway did not stop cleanly" >&2; exit 1; }
    done
}

echo "select 1, $clients clients: $runs runs of $requests requests, one process and two, interleaved ..."
echo
echo "| database | one process | two processes (-reuseport) | ratio |"
echo "| --- | --- | --- | --- |"
for db in "${databases[@]}"; do
    one=() two=()
    for _ in $(seq 1 "$runs"); do
        measure "$db" 1
        one+=("$rate")
        measure "$db" 2
        two+=("$rate")
    done
    read -r m1 lo1 hi1 <<<"$(printf '%.0f ' $(stats "${one[@]}"))"
    read -r m2 lo2 hi2 <<<"$(printf '%.0f ' $(stats "${two[@]}"))"
    name=SQLite
    [ "$db" = pg ] && name=PostgreSQL
    printf '| %s | %s/s (%s-%s) | %s/s (%s-%s) | %s |\n' "$name" "$m1" "$lo1" "$hi1" "$m2" "$lo2" \
        "$hi2" "$(awk -v a="$m2" -v b="$m1" 'BEGIN { printf "%.2f", a / b }')"
done
echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, medians of $runs runs (min-max)"
