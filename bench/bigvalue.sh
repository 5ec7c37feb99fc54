#!/usr/bin/env bash
# One large value against the release binary: a client asks for a single 300 MB value on SQLite
# (`SELECT printf('%.*c', 300000000, 'x')`) and never reads the answer. Once the statement has
# ended (the answer counted as spilled in /metrics), the gateway's resident memory must be within
# 64 MiB of idle; then a second and a third such client, each while the ones before still hold
# their answers, with the same target. Prints idle, each figure and the peak (VmHWM). Everything
# listens on 127.0.0.1, every command is bounded in time, everything started is stopped and the
# temp folder removed. Exits 1 when a target is missed.
#
#   bench/bigvalue.sh
#
# Settings (environment): BIGVALUE_BYTES (the value's length, 300000000), BIGVALUE_CLIENTS (3),
# BIGVALUE_LIMIT (seconds for the whole run, 600), GATEWAY_BIN (a gateway binary to use instead
# of building the release binary).
set -euo pipefail

if [ -z "${BENCH_INNER:-}" ]; then
    exec timeout --signal=TERM --kill-after=30 "${BIGVALUE_LIMIT:-600}" \
        env BENCH_INNER=1 bash "$0" "$@"
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
bytes=${BIGVALUE_BYTES:-300000000}
clients=${BIGVALUE_CLIENTS:-3}
slack_kib=$((64 * 1024))

"$root/scripts/install-deps.sh" curl

bench_name=gwbigvalue
# shellcheck source=bench/common.sh
source "$root/bench/common.sh"
given_or_built_gateway

start_spilling_gateway

spilled() {
    timeout 10 curl -s "http://127.0.0.1:$port/metrics" |
        awk '/^dbgateway_answers_spilled_total / {print $2}'
}

post_ok /login "{\"dbType\":0,\"dbName\":\"$tmp/bigvalue.sqlite\"}"
post_ok /runquery '{"MessageType":"Query","queryString":"SELECT 1"}'
# What the first answers freed is given back every 10 s: idle is read after that.
sleep 11
idle=$(kib "$pid" VmRSS)
echo "Idle: $((idle / 1024)) MiB resident."

query="{\"MessageType\":\"Query\",\"queryString\":\"SELECT printf('%.*c', $bytes, 'x')\"}"
request="POST /runquery HTTP/1.1\r\nHost: 127.0.0.1:$port\r\nContent-Type: application/json\r\n"
request+="Content-Length: ${#query}\r\n\r\n$query"
missed=0
for client in $(seq 1 "$clients"); do
    # A client that sends its request and reads nothing: its descriptor stays open to the end.
    exec {fd}<>"/dev/tcp/127.0.0.1/$port"
    printf '%b' "$request" >&"$fd"
    started=$(now_ns)
    for _ in $(seq 1 1200); do
        [ "$(spilled)" -ge "$client" ] && break
        sleep 0.1
    done
    if [ "$(spilled)" -lt "$client" ]; then
        echo "bigvalue: the statement of client $client did not end in 120 s" >&2
        exit 1
    fi
    seconds=$(awk -v from="$started" -v to="$(now_ns)" 'BEGIN { print (to - from) / 1e9 }')
    now=$(kib "$pid" VmRSS)
    verdict=yes
    if [ "$now" -gt $((idle + slack_kib)) ]; then
        verdict=no
        missed=1
    fi
    printf 'Client %d: statement ended after %.1f s; resident %d MiB (idle + %d MiB, target +64 MiB: %s).\n' \
        "$client" "$seconds" $((now / 1024)) $(((now - idle) / 1024)) "$verdict"
done
echo "Peak resident (VmHWM): $(($(kib "$pid" VmHWM) / 1024)) MiB."
health=$(timeout 10 curl -s -o /dev/null -w '%{http_code} %{time_total}' "http://127.0.0.1:$port/health")
echo "GET /health meanwhile: $health s."
exit "$missed"
