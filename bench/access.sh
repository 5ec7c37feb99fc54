#!/usr/bin/env bash
# What tokens and TLS cost: select 1 on SQLite with 1 and 16 clients, tokens on against off and
# HTTPS against plain HTTP (a new connection per request, as every answer closes its connection),
# and the 200,000-row answer over HTTPS against plain. The variants run interleaved, the order
# swapped every round, so that a machine that speeds up or slows down during the run favours
# neither. Listens on 127.0.0.1 only, bounds every command in time and stops everything it
# started. On a machine shared with other work the figures are rough.
#
# Settings (environment): GATEWAY_BIN (a built dbgateway, otherwise the release binary is built;
# BENCH_GATEWAY, its older name, works too), BENCH_RUNS (rounds, 5), BENCH_REQUESTS (requests
# per ab run, 5000), BENCH_BIG_RUNS (downloads of the big answer per variant and round, 3),
# BENCH_LIMIT (seconds for the whole run, 1200).
set -euo pipefail

if [ -z "${BENCH_INNER:-}" ]; then
    exec timeout --signal=TERM --kill-after=30 "${BENCH_LIMIT:-1200}" \
        env BENCH_INNER=1 bash "$0" "$@"
fi

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${BENCH_RUNS:-5}
requests=${BENCH_REQUESTS:-5000}
big_runs=${BENCH_BIG_RUNS:-3}
build=$root/build-bench

"$root/scripts/install-deps.sh" apache2-utils curl sqlite3 openssl

bench_name=gwaccess
# shellcheck source=bench/common.sh
source "$root/bench/common.sh"
given_or_built_gateway

create_sqlite_tables
login="{\"dbType\":0,\"dbName\":\"$sqlite_db\"}"
printf '{"MessageType":"Query","queryString":"select 1"}' >"$tmp/select1.json"
printf '{"MessageType":"Query","queryString":"SELECT * FROM big"}' >"$tmp/big.json"

token=$(openssl rand -hex 32)
echo "bench query,login $(printf %s "$token" | sha256sum | cut -d' ' -f1)" >"$tmp/tokens"
timeout 60 openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj /CN=bench -addext subjectAltName=IP:127.0.0.1 -keyout "$tmp/key.pem" \
    -out "$tmp/cert.pem" 2>/dev/null

# $1: variant (plain, tokens, tls); sets $pid, $port, $url and the header of its requests,
# $header (empty for none).
start() {
    local options=() scheme=http auth=()
    header=
    case "$1" in
    tokens)
        options=(-tokens "$tmp/tokens")
        header="Authorization: Bearer $token"
        auth=(-H "$header")
        ;;
    tls) options=(-tls-cert "$tmp/cert.pem" -tls-key "$tmp/key.pem"); scheme=https ;;
    esac
    port=$(free_port)
    "$gateway_bin" -bind 127.0.0.1 -port "$port" "${options[@]}" >>"$tmp/gateway.log" 2>&1 &
    pid=$!
    pids+=("$pid")
    wait_for_port "$port"
    url=$scheme://127.0.0.1:$port
    log_in "$login" "$url" --cacert "$tmp/cert.pem" "${auth[@]}"
}
declare -A rate big
echo "select 1 and the big answer, interleaved ($runs rounds) ..."
for round in $(seq 1 "$runs"); do
    order="plain tokens tls"
    [ $((round % 2)) -eq 0 ] && order="tls tokens plain"
    for which in $order; do
        start "$which"
        ab_rate 1 300 "$url/runquery" "$tmp/select1.json" "$header" >/dev/null
        for clients in 1 16; do
            rate[$which-$clients]+=" $(ab_rate "$clients" "$requests" "$url/runquery" "$tmp/select1.json" "$header")"
        done
        if [ "$which" != tokens ]; then
            for _ in $(seq 1 "$big_runs"); do
                read -r code bytes seconds <<<"$(timeout 120 curl -s -o /dev/null \
                    -w '%{http_code} %{size_download} %{time_total}' --cacert "$tmp/cert.pem" \
                    --data @"$tmp/big.json" "$url/runquery")"
                if [ "$code" != 200 ] || [ "$bytes" -lt 20000000 ]; then
                    echo "bench: the big answer over $which: status $code, $bytes bytes" >&2
                    exit 1
                fi
                big[$which]+=" $seconds"
            done
        fi
        stop_gateway
    done
    echo "  round $round done"
done

row() {
    # $1: label, $2: base key, $3: other key, $4: array name
    local -n values=$4
    # shellcheck disable=SC2086
    read -r b bmin bmax <<<"$(stats ${values[$2]})"
    # shellcheck disable=SC2086
    read -r a amin amax <<<"$(stats ${values[$3]})"
    printf '| %s | %s (%s-%s) | %s (%s-%s) | %s |\n' "$1" "$b" "$bmin" "$bmax" "$a" "$amin" \
        "$amax" "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }')"
}
echo
echo "| select 1, SQLite, requests/s (median of $runs rounds; min-max) | without | with | with / without |"
echo "| --- | --- | --- | --- |"
for clients in 1 16; do
    row "tokens, $clients clients" "plain-$clients" "tokens-$clients" rate
done
for clients in 1 16; do
    row "TLS, $clients clients" "plain-$clients" "tls-$clients" rate
done
echo
echo "| the 200,000-row answer, seconds (median of $((runs * big_runs)); min-max) | plain | TLS | TLS / plain |"
echo "| --- | --- | --- | --- |"
row "SELECT * FROM big" plain tls big
