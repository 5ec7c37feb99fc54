#!/usr/bin/env bash
# A throwaway PostgreSQL server for the tests: loopback only, on a free port, in a folder of its
# own, run as the postgres user.
#   pgserver.sh start DIR     initdb into DIR, start, create the test role and database; the
#                             port goes to DIR/port
#   pgserver.sh stop DIR      stop the server and remove DIR
#   pgserver.sh restart DIR   stop and start the same server on the same port
# The test role and database: user gateway_test, password from GATEWAY_TEST_PGPASSWORD (default
# below), database gateway_test.
set -euo pipefail

command=${1:?usage: pgserver.sh start|stop|restart DIR}
dir=${2:?usage: pgserver.sh start|stop|restart DIR}
password=${GATEWAY_TEST_PGPASSWORD:-gw-test-secret}

bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -x "$bindir/pg_ctl" ] || { echo "pgserver.sh: no PostgreSQL server installed" >&2; exit 1; }

as_postgres() { runuser -u postgres -- "$@"; }

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

server_start() {
    as_postgres "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
        -o "-c listen_addresses=127.0.0.1 -c port=$1 -c unix_socket_directories='$dir'" \
        start >/dev/null </dev/null
}

case "$command" in
start)
    rm -rf "$dir"
    mkdir -p "$dir"
    chown postgres "$dir"
    chmod 700 "$dir"
    (umask 077 && echo "$password" >"$dir/pwfile")
    chown postgres "$dir/pwfile"
    as_postgres "$bindir/initdb" -D "$dir/data" -A scram-sha-256 -U postgres \
        --pwfile="$dir/pwfile" >"$dir/initdb.log" 2>&1 </dev/null
    rm -f "$dir/pwfile"
    for attempt in $(seq 1 20); do
        port=$((20000 + RANDOM % 10000))
        port_in_use "$port" && continue
        if server_start "$port"; then
            echo "$port" >"$dir/port"
            break
        fi
    done
    [ -f "$dir/port" ] || { echo "pgserver.sh: could not start the server" >&2; exit 1; }
    PGPASSWORD=$password "$bindir/psql" -q -h 127.0.0.1 -p "$port" -U postgres -d postgres \
        -v ON_ERROR_STOP=1 >/dev/null <<SQL
CREATE ROLE gateway_test LOGIN PASSWORD '$password';
CREATE DATABASE gateway_test OWNER gateway_test;
SQL
    echo "PostgreSQL test server on 127.0.0.1:$port"
    ;;
stop)
    if [ -d "$dir/data" ]; then
        as_postgres "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    rm -rf "$dir"
    ;;
restart)
    port=$(cat "$dir/port")
    as_postgres "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
    server_start "$port"
    ;;
*)
    echo "usage: pgserver.sh start|stop|restart DIR" >&2
    exit 2
    ;;
esac
