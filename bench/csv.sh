#!/usr/bin/env bash
# The 200,000-row answer (the benchmark's "big" table, ten columns) as CSV against JSON, on
# SQLite and, as root, on a throwaway PostgreSQL server: for each, the time until the whole
# answer has arrived, its size and the gateway's peak resident memory during it. The two forms
# are asked for in turn within each run, and the last answers of each database are compared value
# by value (Python's csv and json readers). Everything listens on 127.0.0.1, every command is
# bounded in time, everything started is stopped and the temp folder removed.
#
#   bench/csv.sh
#
# Settings (environment): BENCH_RUNS (runs of each, 5), BENCH_LIMIT (seconds for the whole run,
# 600).
set -euo pipefail

if [ -z "${BENCH_INNER:-}" ]; then
    exec timeout --signal=TERM --kill-after=30 "${BENCH_LIMIT:-600}" \
        env BENCH_INNER=1 bash "$0" "$@"
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
runs=${BENCH_RUNS:-5}
pg_password=bench-secret
pg_user=gateway_test

"$root/scripts/install-deps.sh" sqlite3 curl python3

bench_name=gwcsv
# shellcheck source=bench/common.sh
source "$root/bench/common.sh"
build_gateway

echo "Creating the data ..."
create_tables
gw_port_sqlite=$(free_port)
start_gateway sqlite "$gw_port_sqlite" "{\"dbType\":0,\"dbName\":\"$sqlite_db\"}"
databases=(sqlite)
if [ -n "$have_pg" ]; then
    gw_port_pg=$(free_port)
    start_gateway pg "$gw_port_pg" "$pg_login"
    databases+=(pg)
fi

printf '{"MessageType":"Query","queryString":"select * from big"}' >"$tmp/json.json"
printf '{"MessageType":"Query","queryString":"select * from big","format":"csv"}' \
    >"$tmp/csv.json"

fetch() {
    # $1: port, $2: format; the answer goes to $tmp/answer.$2
    timeout 120 curl -s -f -X POST --data-binary @"$tmp/$2.json" -o "$tmp/answer.$2" \
        "http://127.0.0.1:$1/runquery"
}

# Whether the CSV answer holds the JSON answer's values, row by row, with a header row.
same_values() {
    python3 - "$tmp/answer.json" "$tmp/answer.csv" <<'PY'
import csv, json, sys
rows = json.load(open(sys.argv[1], encoding="utf-8"))["Response"]
with open(sys.argv[2], encoding="utf-8", newline="") as f:
    records = list(csv.reader(f))
width = len(records[0])
ok = len(records) == len(rows) + 1 and all(
    record == [row[str(i)] for i in range(width)] for row, record in zip(rows, records[1:]))
print("yes" if ok else "NO")
PY
}

declare -A times peaks bytes same
echo "200,000 rows: $runs runs of each form ..."
for _ in $(seq 1 "$runs"); do
    for db in "${databases[@]}"; do
        port_var=gw_port_$db pid_var=gw_pid_$db
        for format in json csv; do
            reset_peak "${!pid_var}"
            times[$db.$format]+=" $(time_ms fetch "${!port_var}" "$format")"
            peaks[$db.$format]+=" $(kib "${!pid_var}" VmHWM)"
            bytes[$db.$format]=$(stat -c %s "$tmp/answer.$format")
        done
        same[$db]=$(same_values)
    done
done

printf '\n%-10s %-6s %20s %14s %16s %12s\n' database form "ms median (min-max)" bytes \
    "peak RSS MiB" "same values"
for db in "${databases[@]}"; do
    for format in json csv; do
        # shellcheck disable=SC2086 # the lists are words on purpose
        read -r m lo hi <<<"$(stats ${times[$db.$format]})"
        # shellcheck disable=SC2086
        peak=$(max_of ${peaks[$db.$format]})
        printf '%-10s %-6s %20s %14s %16.1f %12s\n' \
            "$([ "$db" = pg ] && echo PostgreSQL || echo SQLite)" "$format" \
            "$(printf '%.0f (%.0f-%.0f)' "$m" "$lo" "$hi")" "${bytes[$db.$format]}" \
            "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')" "${same[$db]}"
    done
done
