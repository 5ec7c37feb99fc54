#!/usr/bin/env bash
# Stalled clients against the release binary: 1,000 connections that send part of a request body
# and stop, and 100 that ask for a 30 MB answer and never read it, all at once. 65 seconds later
# every one of them must be closed, the gateway's resident memory within 16 MiB of idle and its
# descriptors as many as when idle, no spill file left, and a fresh `select 1` answered at once.
# Everything listens on 127.0.0.1, every command is bounded in time, everything started is
# stopped and the temp folder removed. Exits 1 when a target is missed.
#
#   bench/stall.sh
#
# Settings (environment): STALL_BODIES (1000), STALL_UNREAD (100), STALL_ROWS (rows of the
# unread answer, 133,000: 30 MB), STALL_LIMIT (seconds for the whole run, 600).
set -euo pipefail

if [ -z "${BENCH_INNER:-}" ]; then
    exec timeout --signal=TERM --kill-after=30 "${STALL_LIMIT:-600}" \
        env BENCH_INNER=1 bash "$0" "$@"
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
bodies=${STALL_BODIES:-1000}
unread=${STALL_UNREAD:-100}
rows=${STALL_ROWS:-133000}
client=$root/bench/isolation.py

"$root/scripts/install-deps.sh" curl python3

bench_name=gwstall
# shellcheck source=bench/common.sh
source "$root/bench/common.sh"
build_gateway

start_spilling_gateway

post_ok /login "{\"dbType\":0,\"dbName\":\"$tmp/stall.sqlite\"}"
post_ok /runquery "{\"MessageType\":\"Query\",\"queryString\":\"CREATE TABLE big AS WITH RECURSIVE \
n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows) SELECT printf('%010d', i) AS a, \
printf('%0200d', i) AS b FROM n\"}"
sql="SELECT a, b FROM big"
# Warm up with one whole answer, so that idle memory counts what every answer needs.
size=$(timeout 60 curl -s -o /dev/null -w '%{size_download}' --data \
    "{\"MessageType\":\"Query\",\"queryString\":\"$sql\"}" "http://127.0.0.1:$port/runquery")
echo "The unread answer: $size bytes."
# What that answer freed stays for the next answer until the gateway gives freed memory back,
# every 10 s: idle is read after that.
sleep 11

ulimit -n "$(ulimit -Hn)"
echo "$bodies stalled bodies and $unread unread answers, then 65 s ..."
line=$(timeout 400 python3 "$client" stall "$port" "$pid" "$bodies" "$unread" "$sql" 65)
declare -A f
for field in $line; do
    f[${field%%=*}]=${field#*=}
done
left=$(find "$tmp/spill" -mindepth 1 | wc -l)

mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
missed=0
verdict() {
    # $1: the variable to set, $2: 0 when the target is reached
    if [ "$2" = 0 ]; then printf -v "$1" yes; else printf -v "$1" NO; missed=1; fi
}
over=$((f[after_rss] - f[idle_rss]))
closed=$((f[stalled_closed] + f[unread_closed]))
all=$((bodies + unread))
verdict ok_closed $((closed != all || f[answered_408] != bodies))
verdict ok_rss $((over > 16 * 1024))
verdict ok_fds $((f[after_fds] != f[idle_fds]))
verdict ok_left "$left"
verdict ok_fresh "$(awk -v m="${f[fresh_ms]}" 'BEGIN { print (m < 50) ? 0 : 1 }')"
echo
echo "| | idle | at peak (all $all open, set up in ${f[setup_s]} s) | 65 s later | target | reached |"
echo "| --- | --- | --- | --- | --- | --- |"
printf '| connections closed by the gateway | | | %s of %s (%s stalled bodies answered 408; the unread answers ended after at most %s bytes) | all | %s |\n' \
    "$closed" "$all" "${f[answered_408]}" "${f[unread_most]}" "$ok_closed"
printf '| resident memory | %s | %s (peak %s) | %s (%s over idle) | ≤ idle + 16 MiB | %s |\n' \
    "$(mib "${f[idle_rss]}")" "$(mib "${f[peak_rss]}")" "$(mib "${f[peak_hwm]}")" \
    "$(mib "${f[after_rss]}")" "$(mib "$over")" "$ok_rss"
printf '| open descriptors | %s | %s | %s | as idle | %s |\n' "${f[idle_fds]}" "${f[peak_fds]}" \
    "${f[after_fds]}" "$ok_fds"
printf '| spill files in TMPDIR | | | %s | 0 | %s |\n' "$left" "$ok_left"
printf '| a fresh select 1 | | %s ms | %s ms | < 50 ms | %s |\n' "${f[busy_ms]}" "${f[fresh_ms]}" \
    "$ok_fresh"
exit "$missed"
