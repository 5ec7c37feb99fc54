#!/usr/bin/env bash
# A throwaway PostgreSQL server for the tests: loopback only, on a free port, run as the postgres
# user.
#   pgserver.sh start DIR     initdb, start, create the test role and database; the port goes to
#                             DIR/port
#   pgserver.sh stop DIR      stop the server and remove DIR and the server's folder
#   pgserver.sh restart DIR   stop and start the same server on the same port
# DIR may lie where the postgres user cannot go (a checkout under /root, mode 700): the server's
# data, log and socket live in a private folder made for it under /tmp (TMPDIR), owned by
# postgres, whose path DIR/home keeps. Nothing the server runs reads DIR.
# The test role and database: user gateway_test, password from GATEWAY_TEST_PGPASSWORD (default
# below), database gateway_test.
set -euo pipefail

command=${1:?usage: pgserver.sh start|stop|restart DIR}
dir=${2:?usage: pgserver.sh start|stop|restart DIR}
password=${GATEWAY_TEST_PGPASSWORD:-gw-test-secret}

bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -x "$bindir/pg_ctl" ] || { echo "pgserver.sh: no PostgreSQL server installed" >&2; exit 1; }

# From the server's own folder: the postgres tools look up the working directory, which the
# postgres user may not be allowed to enter.
as_postgres() { (cd "$home" && runuser -u postgres -- "$@"); }

# Stops a server an earlier start left and removes its folder and DIR.
remove_all() {
    if [ -f "$dir/home" ]; then
        home=$(cat "$dir/home")
        case "$home" in
        */gateway-pgserver.*)
            if [ -d "$home/data" ]; then
                as_postgres "$bindir/pg_ctl" -D "$home/data" -m immediate -w stop >/dev/null 2>&1 ||
                    true
            fi
            rm -rf "$home"
            ;;
        esac
    fi
    rm -rf "$dir"
}

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

server_start() {
    as_postgres "$bindir/pg_ctl" -D "$home/data" -l "$home/server.log" -w -t 30 \
        -o "-c listen_addresses=127.0.0.1 -c port=$1 -c unix_socket_directories='$home'" \
        start >/dev/null </dev/null
}

case "$command" in
start)
    remove_all
    mkdir -p "$dir"
    home=$(mktemp -d "${TMPDIR:-/tmp}/gateway-pgserver.XXXXXX")
    echo "$home" >"$dir/home"
    chown postgres "$home"
    chmod 700 "$home"
    (umask 077 && echo "$password" >"$home/pwfile")
    chown postgres "$home/pwfile"
    as_postgres "$bindir/initdb" -D "$home/data" -A scram-sha-256 -U postgres \
        --pwfile="$home/pwfile" >"$home/initdb.log" 2>&1 </dev/null ||
        { cat "$home/initdb.log" >&2; exit 1; }
    rm -f "$home/pwfile"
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
    remove_all
    ;;
restart)
    port=$(cat "$dir/port")
    home=$(cat "$dir/home")
    as_postgres "$bindir/pg_ctl" -D "$home/data" -m fast -w stop >/dev/null
    server_start "$port"
    ;;
*)
    echo "usage: pgserver.sh start|stop|restart DIR" >&2
    exit 2
    ;;
esac
