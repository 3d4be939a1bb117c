# A throwaway MariaDB server for tests and demos; source this file.
#
#   testdb_start DIR   initialise a fresh data directory under DIR, start
#                      the server on port 3306 of a loopback address of its
#                      own (127.0.0.2 or the next free one: the agent always
#                      connects to port 3306 of the host it is given) and a
#                      socket of its own, load the test schema and export
#                      FWAGENT_TEST_DB_*
#   testdb_stop        stop it (safe to call more than once)

TESTDB_PID=""
TESTDB_DIR=""

testdb_stop() {
  if [ -n "$TESTDB_PID" ] && kill -0 "$TESTDB_PID" 2>/dev/null; then
    kill "$TESTDB_PID" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$TESTDB_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$TESTDB_PID" 2>/dev/null || true
  fi
  TESTDB_PID=""
}

testdb_start() {
  TESTDB_DIR="$1"
  local data="$TESTDB_DIR/data" sock="$TESTDB_DIR/mysqld.sock" log="$TESTDB_DIR/mysqld.log"
  # A previous run's server, if one survived a kill -9 of its script.
  if [ -f "$TESTDB_DIR/mysqld.pid" ]; then
    kill "$(cat "$TESTDB_DIR/mysqld.pid")" 2>/dev/null || true
    sleep 1
  fi
  rm -rf "$TESTDB_DIR"
  mkdir -p "$data"
  if ! mariadb-install-db --no-defaults --datadir="$data" --user="$(id -un)" \
      --auth-root-authentication-method=normal --skip-test-db >"$TESTDB_DIR/install.log" 2>&1; then
    cat "$TESTDB_DIR/install.log" >&2
    echo "testdb: mariadb-install-db failed" >&2
    return 1
  fi

  local port=3306 host="" last=""
  for last in $(seq 2 30); do
    host="127.0.0.$last"
    mariadbd --no-defaults --datadir="$data" --socket="$sock" --port="$port" \
      --bind-address="$host" --user="$(id -un)" --pid-file="$TESTDB_DIR/mysqld.pid" \
      --skip-name-resolve --skip-log-bin --innodb-buffer-pool-size=32M \
      --innodb-log-file-size=16M --max-connections=500 --log-error="$log" &
    TESTDB_PID=$!
    for _ in $(seq 1 300); do
      if mariadb-admin --no-defaults --socket="$sock" -uroot ping >/dev/null 2>&1; then
        break
      fi
      kill -0 "$TESTDB_PID" 2>/dev/null || break
      sleep 0.1
    done
    if mariadb-admin --no-defaults --socket="$sock" -uroot ping >/dev/null 2>&1; then
      break
    fi
    testdb_stop
    if [ "$last" -eq 30 ]; then
      cat "$log" >&2 || true
      echo "testdb: the server did not start on port 3306 of any of 127.0.0.2-30" >&2
      return 1
    fi
  done

  local pass="kesa-test"
  mariadb --no-defaults --socket="$sock" -uroot <<SQL
CREATE DATABASE kesa CHARACTER SET utf8mb4;
CREATE USER 'kesa'@'%' IDENTIFIED BY '$pass';
GRANT ALL PRIVILEGES ON kesa.* TO 'kesa'@'%';
FLUSH PRIVILEGES;
SQL
  mariadb --no-defaults --socket="$sock" -uroot kesa <"$(dirname "${BASH_SOURCE[0]}")/../tests/support/schema.sql"

  export FWAGENT_TEST_DB_HOST="$host"
  export FWAGENT_TEST_DB_PORT="$port"
  export FWAGENT_TEST_DB_USER=kesa
  export FWAGENT_TEST_DB_PASS="$pass"
  export FWAGENT_TEST_DB_NAME=kesa
  export FWAGENT_TEST_DB_SOCKET="$sock"
}
