#!/usr/bin/env bash
# Large answers and a slow client against the release binary: a 3 GB answer from SQLite arrives
# whole, with the bytes Python's JSON writer gives for the same rows, in bounded memory; and
# `select 1` stays fast for other clients while one client pulls a large answer slowly.
# Everything listens on 127.0.0.1, every command is bounded in time, everything started is
# stopped and the temp folder removed.
#
#   bench/isolation.sh
#
# Settings (environment): ISOLATION_BIG_ROWS (rows of the large answer, 13,300,000: 3.0 GB),
# ISOLATION_LIMIT (seconds for the whole run, 900).
set -euo pipefail

if [ -z "${BENCH_INNER:-}" ]; then
    exec timeout --signal=TERM --kill-after=30 "${ISOLATION_LIMIT:-900}" \
        env BENCH_INNER=1 bash "$0" "$@"
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
big_rows=${ISOLATION_BIG_ROWS:-13300000}
client=$root/bench/isolation.py

"$root/scripts/install-deps.sh" curl python3

bench_name=gwisolation
# shellcheck source=bench/common.sh
source "$root/bench/common.sh"
build_gateway

# The 3 GB answer's spill file passes the default limit of all spill files.
start_spilling_gateway -spill-limit 4000000000
log_in "{\"dbType\":0,\"dbName\":\"$tmp/iso.sqlite\"}"
# Warm up, so that idle memory counts what every answer needs.
timeout 60 python3 "$client" answer "$port" 1000 >/dev/null
idle=$(kib "$pid" VmRSS)
echo "Gateway idle: $idle kB resident."

check_answer() {
    # $1: rows; prints the line and fails unless the answer is 200, whole and identical
    local line status size md5 ref_size ref_md5 elapsed
    line=$(timeout 600 python3 "$client" answer "$port" "$1")
    read -r _ status _ size md5 ref_size ref_md5 elapsed <<<"$line"
    if [ "$status" != 200 ] || [ "$size" != "$ref_size" ] || [ "$md5" != "$ref_md5" ]; then
        echo "isolation: $1 rows: $line" >&2
        exit 1
    fi
    printf '%s %s %s %s\n' "$size" "$md5" "$ref_md5" "$elapsed"
}

declare -A size md5 ref peak ms
for rows in 10000 100000 "$big_rows"; do
    echo "Answer of $rows rows ..."
    echo 5 >"/proc/$pid/clear_refs"
    read -r "size[$rows]" "md5[$rows]" "ref[$rows]" "ms[$rows]" <<<"$(check_answer "$rows")"
    peak[$rows]=$(kib "$pid" VmHWM)
done

echo "select 1 while another client pulls 200,000 rows at 64 KiB/s ..."
echo 5 >"/proc/$pid/clear_refs"
read -r median p90 worst taken seconds state <<<"$(timeout 300 python3 "$client" share "$port" 200000 1000)"
share_peak=$(kib "$pid" VmHWM)
left=$(find "$tmp/spill" -mindepth 1 | wc -l)

mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
echo
echo "| answer | bytes | in memory / spilled | md5 (gateway) | md5 (Python's JSON writer) | identical | time to the last byte | peak RSS | peak − idle | target ≤ idle + 64 MiB |"
echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"
for rows in 10000 100000 "$big_rows"; do
    where=spilled
    [ "${size[$rows]}" -le $((4 * 1024 * 1024)) ] && where="in memory"
    over=$((peak[$rows] - idle))
    ok=yes
    [ "$over" -gt $((64 * 1024)) ] && ok=NO
    printf '| %s rows | %s | %s | %s | %s | yes | %s ms | %s | %s | %s |\n' "$rows" "${size[$rows]}" \
        "$where" "${md5[$rows]}" "${ref[$rows]}" "${ms[$rows]}" "$(mib "${peak[$rows]}")" \
        "$(mib "$over")" "$ok"
done
echo
ok=yes
awk -v m="$median" 'BEGIN { exit !(m < 5) }' || ok=NO
echo "| 1,000 select 1 while 200,000 rows are pulled at 64 KiB/s | median | 90% | max | slow client took | slow answer afterwards | peak − idle | median < 5 ms |"
echo "| --- | --- | --- | --- | --- | --- | --- | --- |"
printf '| | %s ms | %s ms | %s ms | %s bytes in %s s | still %s | %s | %s |\n' "$median" "$p90" \
    "$worst" "$taken" "$seconds" "$state" "$(mib $((share_peak - idle)))" "$ok"
echo
echo "Spill files left in TMPDIR after the runs: $left"
