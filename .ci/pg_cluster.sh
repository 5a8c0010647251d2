# A throwaway PostgreSQL cluster for the ledger's tests, never the packaged
# one: sourced by .ci/run, and by hand in a developer's shell.
#   pg_cluster_start   initdb and start as postgres on 127.0.0.1, a free port
#                      and a random password; exports RECORDVPD_TEST_PG_URL, a
#                      URL without the password, and PGPASSFILE, the file that
#                      holds it (for any port of 127.0.0.1, so that a relay in
#                      the tests finds it too)
#   pg_cluster_stop    stops the cluster and removes its directory
# initdb and pg_ctl are not on Debian's PATH: the newest installed major
# version's directory is used.

pg_cluster_start() {
  local bin
  bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  if [ -z "$bin" ] || [ ! -x "$bin/initdb" ]; then
    echo "pg_cluster_start: no PostgreSQL server under /usr/lib/postgresql" >&2
    return 1
  fi
  PG_CLUSTER_BIN=$bin
  PG_CLUSTER_DIR=$(mktemp -d)
  chown postgres: "$PG_CLUSTER_DIR"
  local password
  password=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
  printf '%s\n' "$password" >"$PG_CLUSTER_DIR/pwfile"
  chown postgres: "$PG_CLUSTER_DIR/pwfile"
  runuser -u postgres -- "$bin/initdb" -D "$PG_CLUSTER_DIR/data" -U postgres --pwfile="$PG_CLUSTER_DIR/pwfile" \
    --auth=scram-sha-256 -E UTF8 --no-instructions >"$PG_CLUSTER_DIR/initdb.log" 2>&1 || {
    cat "$PG_CLUSTER_DIR/initdb.log" >&2
    return 1
  }
  rm -f "$PG_CLUSTER_DIR/pwfile"
  local port tries
  for tries in 1 2 3 4 5 6 7 8 9 10; do
    port=$((20000 + RANDOM % 40000))
    # Something answers there: not free.
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      continue
    fi
    if runuser -u postgres -- "$bin/pg_ctl" -D "$PG_CLUSTER_DIR/data" -l "$PG_CLUSTER_DIR/server.log" -w -t 60 \
      -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$PG_CLUSTER_DIR -c max_connections=300" \
      start >/dev/null; then
      PG_CLUSTER_PORT=$port
      (umask 077 && printf '127.0.0.1:*:*:postgres:%s\n' "$password" >"$PG_CLUSTER_DIR/pgpass")
      export PGPASSFILE=$PG_CLUSTER_DIR/pgpass
      export RECORDVPD_TEST_PG_URL="postgresql://postgres@127.0.0.1:$port/postgres"
      return 0
    fi
  done
  cat "$PG_CLUSTER_DIR/server.log" >&2
  return 1
}

pg_cluster_stop() {
  if [ -n "${PG_CLUSTER_DIR:-}" ] && [ -d "$PG_CLUSTER_DIR/data" ]; then
    runuser -u postgres -- "$PG_CLUSTER_BIN/pg_ctl" -D "$PG_CLUSTER_DIR/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  [ -n "${PG_CLUSTER_DIR:-}" ] && rm -rf "$PG_CLUSTER_DIR"
  unset PG_CLUSTER_DIR RECORDVPD_TEST_PG_URL PGPASSFILE
}
