#!/usr/bin/env bash
# Transactions: 1,000 INSERTs with params on SQLite as one batch against 1,000 single requests,
# and PostgreSQL select 1 in a session against without one (-pool 2, one client). Builds the
# release binary, starts a throwaway PostgreSQL server and gateways on 127.0.0.1, and prints one
# table. Every command is bounded in time and everything started is stopped.
#
#   bench/transactions.sh
#   BENCH_RUNS=5 bench/transactions.sh    rounds of each measurement (3 by default)
set -euo pipefail

if [ -z "${BENCH_INNER:-}" ]; then
    exec timeout --signal=TERM --kill-after=30 "${BENCH_LIMIT:-900}" \
        env BENCH_INNER=1 bash "$0" "$@"
fi

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${BENCH_RUNS:-3}
inserts=1000
requests=${BENCH_REQUESTS:-5000}
build=$root/build-bench
pg_password=bench-secret
pg_user=gateway_test

"$root/scripts/install-deps.sh" apache2-utils postgresql-client python3
[ "$(id -u)" -eq 0 ] || { echo "bench: run as root (the PostgreSQL server runs as its user)" >&2; exit 2; }

bench_name=gwtrans
# shellcheck source=bench/common.sh
source "$root/bench/common.sh"
build_gateway

start_postgres
sqlite_db=$tmp/bench.sqlite
sqlite_login="{\"dbType\":0,\"dbName\":\"$sqlite_db\"}"

# Runs one query message; fails unless it answers 200.
run() {
    local status
    status=$(timeout 120 curl -s -o "$tmp/answer" -w '%{http_code}' --data-binary "@$1" \
        "http://127.0.0.1:$port/runquery")
    [ "$status" = 200 ] || { echo "bench: $1 answered $status: $(head -c 300 "$tmp/answer")" >&2; exit 1; }
}
query_file() {
    # $1: file, $2: SQL
    printf '{"MessageType":"Query","queryString":"%s"}' "$2" >"$1"
}

# The messages: one INSERT with params, and a batch of $inserts of them.
printf '{"MessageType":"Query","queryString":"INSERT INTO t VALUES (?, ?)","params":[7,"seven"]}' \
    >"$tmp/insert.json"
{
    printf '{"MessageType":"Query","batch":['
    for i in $(seq 1 "$inserts"); do
        [ "$i" -gt 1 ] && printf ','
        printf '{"queryString":"INSERT INTO t VALUES (?, ?)","params":[%d,"row %d"]}' "$i" "$i"
    done
    printf ']}'
} >"$tmp/batch.json"
query_file "$tmp/create.json" "CREATE TABLE t (n INTEGER, s TEXT)"
query_file "$tmp/count.json" "SELECT count(*) FROM t"
query_file "$tmp/empty.json" "DELETE FROM t"
printf '{"MessageType":"Query","queryString":"select 1"}' >"$tmp/select1.json"

echo "SQLite: $inserts INSERTs as single requests and as one batch ($runs rounds) ..."
start_logged_in "$gateway_bin" "$sqlite_login"
run "$tmp/create.json"
singles=()
batches=()
for _ in $(seq 1 "$runs"); do
    run "$tmp/empty.json"
    rate=$(ab_rate 1 "$inserts" "http://127.0.0.1:$port/runquery" "$tmp/insert.json")
    singles+=("$(awk -v r="$rate" -v n="$inserts" 'BEGIN { printf "%.1f", n / r * 1000 }')")
    run "$tmp/empty.json"
    batches+=("$(time_ms run "$tmp/batch.json")")
    run "$tmp/count.json"
    grep -q "\"0\":\"$inserts\"" "$tmp/answer" || { echo "bench: the batch left $(cat "$tmp/answer")" >&2; exit 1; }
done
stop_gateway
read -r single_ms single_min single_max <<<"$(stats "${singles[@]}")"
read -r batch_ms batch_min batch_max <<<"$(stats "${batches[@]}")"

echo "PostgreSQL select 1, one client, -pool 2, in a session and without ($runs rounds, interleaved) ..."
start_logged_in "$gateway_bin" "$pg_login" -pool 2
session=$(timeout 30 curl -s -X POST "http://127.0.0.1:$port/session" | sed -n 's/.*"Session":"\([0-9a-f]\{32\}\)".*/\1/p')
[ -n "$session" ] || { echo "bench: no session opened" >&2; exit 1; }
url=http://127.0.0.1:$port/runquery
ab_rate 1 500 "$url" "$tmp/select1.json" >/dev/null # warm-up
plain=()
inside=()
for _ in $(seq 1 "$runs"); do
    plain+=("$(ab_rate 1 "$requests" "$url" "$tmp/select1.json")")
    inside+=("$(ab_rate 1 "$requests" "$url" "$tmp/select1.json" "X-Db-Session: $session")")
done
timeout 30 curl -s -o /dev/null -X DELETE -H "X-Db-Session: $session" "http://127.0.0.1:$port/session"
stop_gateway
read -r plain_rate plain_min plain_max <<<"$(stats "${plain[@]}")"
read -r inside_rate inside_min inside_max <<<"$(stats "${inside[@]}")"

echo
echo "| $inserts INSERTs with params, SQLite (median of $runs, min–max) | time | |"
echo "| --- | --- | --- |"
printf '| one request each | %s ms (%s–%s) | |\n' "$single_ms" "$single_min" "$single_max"
printf '| one batch | %s ms (%s–%s) | %s × faster |\n' "$batch_ms" "$batch_min" "$batch_max" \
    "$(awk -v a="$single_ms" -v b="$batch_ms" 'BEGIN { printf "%.1f", a / b }')"
echo
echo "| PostgreSQL select 1, one client, -pool 2 (median of $runs, min–max) | requests/s | |"
echo "| --- | --- | --- |"
printf '| without a session | %s (%s–%s) | |\n' "$plain_rate" "$plain_min" "$plain_max"
printf '| in a session | %s (%s–%s) | %s of without |\n' "$inside_rate" "$inside_min" "$inside_max" \
    "$(awk -v a="$inside_rate" -v b="$plain_rate" 'BEGIN { printf "%.2f", a / b }')"
