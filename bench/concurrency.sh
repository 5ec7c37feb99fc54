#!/usr/bin/env bash
# Many clients at once: what one client's long statement costs the others, what more database
# connections (-pool) give, and how fast a statement whose client went away is stopped. Builds the
# release binary, starts a throwaway PostgreSQL server and gateways on 127.0.0.1, and prints one
# table. Every command is bounded in time and everything started is stopped.
#
#   bench/concurrency.sh
#   BENCH_BASE=/path/to/older/dbgateway bench/concurrency.sh
#       also compares select 1 (1 and 16 clients, SQLite and PostgreSQL, default pool) with the
#       older binary, the two interleaved (BENCH_RUNS rounds, 5 by default)
set -euo pipefail

if [ -z "${BENCH_INNER:-}" ]; then
    exec timeout --signal=TERM --kill-after=30 "${BENCH_LIMIT:-900}" \
        env BENCH_INNER=1 bash "$0" "$@"
fi

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${BENCH_RUNS:-5}
requests=${BENCH_REQUESTS:-5000}
base=${BENCH_BASE:-}
build=$root/build-bench
client=$root/bench/concurrency.py
pg_password=bench-secret
pg_user=gateway_test

"$root/scripts/install-deps.sh" apache2-utils postgresql-client python3
[ "$(id -u)" -eq 0 ] || { echo "bench: run as root (the PostgreSQL server runs as its user)" >&2; exit 2; }

bench_name=gwconc
# shellcheck source=bench/common.sh
source "$root/bench/common.sh"
build_gateway

GATEWAY_TEST_PGPASSWORD=$pg_password timeout 120 "$root/tests/pgserver.sh" start "$tmp/pg" >/dev/null
pg_started=1
pg_port=$(cat "$tmp/pg/port")
export PGPASSWORD=$pg_password
sqlite_db=$tmp/bench.sqlite

sqlite_login="{\"dbType\":0,\"dbName\":\"$sqlite_db\"}"
pg_login="{\"dbType\":1,\"serverAdr\":\"127.0.0.1\",\"serverPort\":$pg_port,\"dbName\":\"gateway_test\",\"dbUserName\":\"$pg_user\",\"dbPassword\":\"$pg_password\"}"

printf '{"MessageType":"Query","queryString":"select 1"}' >"$tmp/select1.json"
sqlite_long="WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10000000) SELECT count(*) FROM c"
pg_long="SELECT pg_sleep(2)"

declare -A row
measure_during() {
    # $1: key, $2: login, $3: pool, $4: long statement, $5: other request
    start_logged_in "$gateway_bin" "$2" -pool "$3"
    row[$1]=$(timeout 120 python3 "$client" during "$port" "$4" "$5" 50)
    stop_gateway
}

echo "A client's request while another client's statement runs ..."
measure_during sqlite-health "$sqlite_login" 1 "$sqlite_long" "GET /health"
measure_during sqlite-404 "$sqlite_login" 1 "$sqlite_long" "GET /nowhere"
measure_during sqlite-pool2 "$sqlite_login" 2 "$sqlite_long" "select 1"
measure_during pg-health "$pg_login" 1 "$pg_long" "GET /health"
measure_during pg-404 "$pg_login" 1 "$pg_long" "GET /nowhere"
measure_during pg-pool2 "$pg_login" 2 "$pg_long" "select 1"

echo "PostgreSQL select 1, 16 clients, -pool 1 and -pool 4 ..."
declare -A rate
for pool in 1 4; do
    start_logged_in "$gateway_bin" "$pg_login" -pool "$pool"
    ab_rate 16 1000 "http://127.0.0.1:$port/runquery" "$tmp/select1.json" >/dev/null # warm-up
    values=()
    for _ in $(seq 1 3); do
        values+=("$(ab_rate 16 "$requests" "http://127.0.0.1:$port/runquery" "$tmp/select1.json")")
    done
    rate[$pool]=$(stats "${values[@]}" | cut -d' ' -f1)
    stop_gateway
done

echo "8 clients at once running pg_sleep(1), -pool 4 ..."
start_logged_in "$gateway_bin" "$pg_login" -pool 4
read -r sleep_seconds sleep_statuses <<<"$(timeout 60 python3 "$client" parallel "$port" 8 "SELECT pg_sleep(1)")"
stop_gateway

echo "A client that goes away during a 60 s statement ..."
start_logged_in "$gateway_bin" "$pg_login"
pg_cancel_ms=$(timeout 60 python3 "$client" cancel "$port" "SELECT pg_sleep(60)" "$pg_port")
stop_gateway
start_logged_in "$gateway_bin" "$sqlite_login"
read -r sqlite_cancel_ms sqlite_cancel_status <<<"$(timeout 60 python3 "$client" cancel-sqlite "$port" \
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c")"
stop_gateway

if [ -n "$base" ]; then
    echo "select 1 against $base, interleaved ($runs rounds) ..."
    declare -A cmp
    for round in $(seq 1 "$runs"); do
        for which in base new; do
            binary=$gateway_bin
            [ "$which" = base ] && binary=$base
            for db in sqlite pg; do
                login=$sqlite_login
                [ "$db" = pg ] && login=$pg_login
                start_logged_in "$binary" "$login"
                ab_rate 1 500 "http://127.0.0.1:$port/runquery" "$tmp/select1.json" >/dev/null
                cmp[$which-$db-1]+=" $(ab_rate 1 "$requests" "http://127.0.0.1:$port/runquery" "$tmp/select1.json")"
                cmp[$which-$db-16]+=" $(ab_rate 16 "$requests" "http://127.0.0.1:$port/runquery" "$tmp/select1.json")"
                stop_gateway
            done
        done
        echo "  round $round done"
    done
fi

below() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }
verdict() { if "$@"; then echo yes; else echo NO; fi; }

echo
echo "| a request of another client while a statement runs (50 one after the other) | median | 90% | max | statuses | the statement still ran | target: median < 5 ms |"
echo "| --- | --- | --- | --- | --- | --- | --- |"
for key in sqlite-health sqlite-404 sqlite-pool2 pg-health pg-404 pg-pool2; do
    read -r median p90 worst statuses overlap <<<"${row[$key]}"
    case $key in
    sqlite-health) what="GET /health during a 3 s SQLite count, default pool" ;;
    sqlite-404) what="GET /nowhere (404) during a 3 s SQLite count, default pool" ;;
    sqlite-pool2) what="select 1 during a 3 s SQLite count, -pool 2" ;;
    pg-health) what="GET /health during pg_sleep(2), default pool" ;;
    pg-404) what="GET /nowhere (404) during pg_sleep(2), default pool" ;;
    pg-pool2) what="select 1 during pg_sleep(2), -pool 2" ;;
    esac
    printf '| %s | %s ms | %s ms | %s ms | %s | %s | %s |\n' "$what" "$median" "$p90" "$worst" \
        "$statuses" "${overlap#overlap=}" "$(verdict below "$median" 5)"
done
echo
ratio=$(awk -v a="${rate[4]}" -v b="${rate[1]}" 'BEGIN { printf "%.2f", a / b }')
echo "| PostgreSQL select 1, 16 clients | -pool 1 | -pool 4 | ratio | target ≥ 1.4 |"
echo "| --- | --- | --- | --- | --- |"
printf '| requests/s (median of 3) | %s | %s | %s | %s |\n' "${rate[1]}" "${rate[4]}" "$ratio" \
    "$(verdict awk -v r="$ratio" 'BEGIN { exit !(r >= 1.4) }')"
echo
echo "| other figures | value | target |"
echo "| --- | --- | --- |"
printf '| 8 clients at once, pg_sleep(1) each, -pool 4: the last answer after | %s s (%s) | ≤ 2.5 s: %s |\n' \
    "$sleep_seconds" "$sleep_statuses" "$(verdict below "$sleep_seconds" 2.5)"
printf '| a client gone during pg_sleep(60): stopped in the server after | %s ms | ≤ 1000 ms: %s |\n' \
    "$pg_cancel_ms" "$(verdict below "$pg_cancel_ms" 1000)"
printf '| a client gone during an endless SQLite statement: the next select 1 answered after | %s ms (%s) | |\n' \
    "$sqlite_cancel_ms" "$sqlite_cancel_status"
if [ -n "$base" ]; then
    echo
    echo "| select 1, default pool (medians of $runs interleaved rounds) | before | after | after / before |"
    echo "| --- | --- | --- | --- |"
    for key in sqlite-1 sqlite-16 pg-1 pg-16; do
        # shellcheck disable=SC2086
        b=$(stats ${cmp[base-$key]} | cut -d' ' -f1)
        # shellcheck disable=SC2086
        a=$(stats ${cmp[new-$key]} | cut -d' ' -f1)
        printf '| %s clients, %s | %s/s | %s/s | %s |\n' "${key#*-}" "${key%-*}" "$b" "$a" \
            "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }')"
    done
fi
