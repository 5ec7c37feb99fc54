#!/usr/bin/env bash
# Many clients at once: what one client's long statement costs the others, what more database
# connections (-pool) give, and how fast a statement whose client went away is stopped. Builds the
# release binary, starts a throwaway PostgreSQL server and gateways on 127.0.0.1, and prints one
# table. Every command is bounded in time and everything started is stopped.
#
#   bench/concurrency.sh
#   BENCH_LIMIT=SECONDS bounds the whole run (900, or 2400 with BENCH_BASE).
#   BENCH_BASE=/path/to/older/dbgateway bench/concurrency.sh
#       also compares the default pool with the older binary, SQLite and PostgreSQL: select 1 with
#       1 and 16 clients, 10,000 rows and 200,000 rows. Each round (BENCH_RUNS, 6 by default) runs
#       the older binary, the older binary again and this one, interleaved, in turns: the older
#       binary against itself is the run-to-run noise the comparison is read against.
set -euo pipefail

if [ -z "${BENCH_INNER:-}" ]; then
    # 15 minutes, 40 with the comparison.
    limit=900
    [ -n "${BENCH_BASE:-}" ] && limit=2400
    exec timeout --signal=TERM --kill-after=30 "${BENCH_LIMIT:-$limit}" \
        env BENCH_INNER=1 bash "$0" "$@"
fi

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${BENCH_RUNS:-6}
requests=${BENCH_REQUESTS:-5000}
base=${BENCH_BASE:-}
build=$root/build-bench
client=$root/bench/concurrency.py
pg_password=bench-secret
pg_user=gateway_test

"$root/scripts/install-deps.sh" apache2-utils postgresql-client python3 sqlite3 curl
[ "$(id -u)" -eq 0 ] || { echo "bench: run as root (the PostgreSQL server runs as its user)" >&2; exit 2; }

bench_name=gwconc
# shellcheck source=bench/common.sh
source "$root/bench/common.sh"
build_gateway

# The tables "small" (10,000 rows) and "big" (200,000) in SQLite and a throwaway PostgreSQL server.
create_tables
export PGPASSWORD=$pg_password
sqlite_login="{\"dbType\":0,\"dbName\":\"$sqlite_db\"}"

printf '{"MessageType":"Query","queryString":"select 1"}' >"$tmp/select1.json"
printf '{"MessageType":"Query","queryString":"select * from small"}' >"$tmp/small.json"
printf '{"MessageType":"Query","queryString":"select * from big"}' >"$tmp/big.json"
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
# The machine's processor time so far, all and idle, in clock ticks.
cpu_ticks() { awk '$1 == "cpu" { print $2 + $3 + $4 + $5 + $6 + $7 + $8, $5 }' /proc/stat; }
declare -A rate idle
for pool in 1 4; do
    start_logged_in "$gateway_bin" "$pg_login" -pool "$pool"
    ab_rate 16 1000 "http://127.0.0.1:$port/runquery" "$tmp/select1.json" >/dev/null # warm-up
    values=()
    read -r all_before idle_before <<<"$(cpu_ticks)"
    for _ in $(seq 1 3); do
        values+=("$(ab_rate 16 "$requests" "http://127.0.0.1:$port/runquery" "$tmp/select1.json")")
    done
    read -r all_after idle_after <<<"$(cpu_ticks)"
    rate[$pool]=$(stats "${values[@]}" | cut -d' ' -f1)
    # How much of the machine's processor time nobody used while the clients ran: what more
    # connections could add at most.
    idle[$pool]=$(awk -v i=$((idle_after - idle_before)) -v a=$((all_after - all_before)) \
        'BEGIN { printf "%.0f%%", 100 * i / a }')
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

# The figures of the comparison, each as "higher is faster": requests per second, and for the
# 200,000 rows the answers per second of one client asking one after the other.
big_rate() {
    local times=()
    for _ in 1 2 3; do
        times+=("$(time_ms timeout 120 curl -s -f -X POST --data-binary @"$tmp/big.json" \
            -o /dev/null "http://127.0.0.1:$port/runquery")")
    done
    awk -v ms="$(stats "${times[@]}" | cut -d' ' -f1)" 'BEGIN { printf "%.2f\n", 1000 / ms }'
}
compared=(select1-1 select1-16 small big)
if [ -n "$base" ]; then
    echo "The default pool against $base, interleaved ($runs rounds) ..."
    declare -A cmp
    order=(base again new)
    for round in $(seq 1 "$runs"); do
        # Each round starts with the next of the three, so that no binary always runs in the same
        # place of a round (whatever comes first in a round tends to be faster here).
        for k in 0 1 2; do
            which=${order[$(((round + k) % 3))]}
            binary=$gateway_bin
            [ "$which" = new ] || binary=$base
            for db in sqlite pg; do
                login=$sqlite_login
                [ "$db" = pg ] && login=$pg_login
                start_logged_in "$binary" "$login"
                url=http://127.0.0.1:$port/runquery
                ab_rate 1 500 "$url" "$tmp/select1.json" >/dev/null
                cmp[$which-$db-select1-1]+=" $(ab_rate 1 "$requests" "$url" "$tmp/select1.json")"
                cmp[$which-$db-select1-16]+=" $(ab_rate 16 "$requests" "$url" "$tmp/select1.json")"
                cmp[$which-$db-small]+=" $(ab_rate 1 50 "$url" "$tmp/small.json")"
                cmp[$which-$db-big]+=" $(big_rate)"
                stop_gateway
            done
        done
        echo "  round $round done"
    done
fi

# "median low high" of the per-round ratios of the second list of figures to the first.
ratios() {
    local -a first second
    read -r -a first <<<"$1"
    read -r -a second <<<"$2"
    local each=()
    for i in "${!first[@]}"; do
        each+=("$(awk -v a="${second[$i]}" -v b="${first[$i]}" 'BEGIN { printf "%.2f", a / b }')")
    done
    stats "${each[@]}"
}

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
printf '| processor time of the machine left idle meanwhile | %s | %s | | |\n' "${idle[1]}" "${idle[4]}"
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
    echo "| default pool (medians of $runs interleaved rounds) | before | after | after / before, median (range) | before again / before: the noise | within the noise |"
    echo "| --- | --- | --- | --- | --- | --- |"
    for db in sqlite pg; do
        for figure in "${compared[@]}"; do
            key=$db-$figure
            case $figure in
            select1-1) what="select 1, 1 client" unit=/s ;;
            select1-16) what="select 1, 16 clients" unit=/s ;;
            small) what="10,000 rows, 1 client" unit=/s ;;
            big) what="200,000 rows, answers one after the other" unit=/s ;;
            esac
            [ "$db" = pg ] && what="$what, PostgreSQL" || what="$what, SQLite"
            # shellcheck disable=SC2086
            read -r ratio ratio_low ratio_high <<<"$(ratios "${cmp[base-$key]}" "${cmp[new-$key]}")"
            # shellcheck disable=SC2086
            read -r noise noise_low noise_high <<<"$(ratios "${cmp[base-$key]}" "${cmp[again-$key]}")"
            # shellcheck disable=SC2086
            printf '| %s | %s%s | %s%s | %s (%s-%s) | %s (%s-%s) | %s |\n' "$what" \
                "$(stats ${cmp[base-$key]} | cut -d' ' -f1)" "$unit" \
                "$(stats ${cmp[new-$key]} | cut -d' ' -f1)" "$unit" \
                "$ratio" "$ratio_low" "$ratio_high" "$noise" "$noise_low" "$noise_high" \
                "$(verdict awk -v r="$ratio" -v l="$noise_low" 'BEGIN { exit !(r >= l) }')"
        done
    done
fi
