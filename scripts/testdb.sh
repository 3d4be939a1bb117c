# A throwaway MariaDB server for tests and demos; source this file.
#
#   testdb_start DIR   initialise a fresh data directory under DIR, start
#                      the server on port 3306 of a loopback address of its
#                      own (127.0.0.2 or the next free one: the agent always
#                      connects to port 3306 of the host it is given) and a
#                      socket of its own, load the test schema and export
#                      FWAGENT_TEST_DB_*
#   testdb_stop        stop it (safe to call more than once)
#
# Beside the running server it leaves what a test needs to start a server
# of its own with the same users and schema (a test that runs in a network
# namespace of its own, where this server's address is not reachable):
# FWAGENT_TEST_DB_TEMPLATE, a copy of the data directory made while the
# server was stopped, and FWAGENT_TEST_DB_OPTIONS, the server's options
# file.
#
# The server never waits for its disk (no flush at commit, no doublewrite,
# no sync): a throwaway server loses nothing that matters when the machine
# dies, and many tests side by side make tables and commit at once.

TESTDB_PID=""
TESTDB_DIR=""
TESTDB_SERVER="" TESTDB_INSTALL="" TESTDB_ADMIN="" TESTDB_CLIENT=""

# _testdb_find NAME: the program's path, wherever Debian puts it: the
# server lies in /usr/sbin, which a normal user's PATH (and some sudo
# set-ups') lacks.
_testdb_find() {
  local d
  if command -v "$1" 2>/dev/null; then return 0; fi
  for d in /usr/sbin /usr/bin /sbin /usr/local/sbin /usr/local/bin; do
    [ -x "$d/$1" ] && { echo "$d/$1"; return 0; }
  done
  return 1
}

_testdb_programs() {
  local missing=()
  TESTDB_SERVER=$(_testdb_find mariadbd) || missing+=("mariadbd (package mariadb-server)")
  TESTDB_INSTALL=$(_testdb_find mariadb-install-db) || missing+=("mariadb-install-db (package mariadb-server)")
  TESTDB_ADMIN=$(_testdb_find mariadb-admin) || missing+=("mariadb-admin (package mariadb-client)")
  TESTDB_CLIENT=$(_testdb_find mariadb) || missing+=("mariadb (package mariadb-client)")
  if [ ${#missing[@]} -gt 0 ]; then
    echo "testdb: missing: ${missing[*]}; scripts/setup.sh installs them" >&2
    return 1
  fi
}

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

# _testdb_sock: the server's socket, in its directory unless that path is
# too long for a socket (108 bytes with its NUL; a checkout deep in the
# file system), then in a short directory of /tmp named after it, so that
# the next start on the same directory finds and replaces it. That
# directory must be this user's own and no link (another user could have
# made it first); otherwise a fresh one is made.
_testdb_sock() {
  local sock="$TESTDB_DIR/mysqld.sock"
  if [ ${#sock} -gt 100 ]; then
    local short
    short="/tmp/fwagent-db-$(printf '%s' "$TESTDB_DIR" | cksum | cut -d' ' -f1)"
    if ! mkdir -m 700 "$short" 2>/dev/null && { [ -L "$short" ] || [ ! -d "$short" ] || [ ! -O "$short" ]; }; then
      short=$(mktemp -d /tmp/fwagent-db.XXXXXX) || return 1
    fi
    sock="$short/mysqld.sock"
  fi
  echo "$sock"
}

# _testdb_serve HOST: starts the server of TESTDB_DIR on port 3306 of HOST
# and waits until it answers; fails (with no server left) when it does not.
_testdb_serve() {
  local sock
  sock=$(_testdb_sock)
  : >"$TESTDB_DIR/mysqld.log"
  "$TESTDB_SERVER" --defaults-file="$TESTDB_DIR/my.cnf" --datadir="$TESTDB_DIR/data" --socket="$sock" --port=3306 \
    --bind-address="$1" --user="$(id -un)" --pid-file="$TESTDB_DIR/mysqld.pid" \
    --log-error="$TESTDB_DIR/mysqld.log" &
  TESTDB_PID=$!
  for _ in $(seq 1 300); do
    "$TESTDB_ADMIN" --no-defaults --socket="$sock" -uroot ping >/dev/null 2>&1 && return 0
    kill -0 "$TESTDB_PID" 2>/dev/null || break
    sleep 0.1
  done
  testdb_stop
  return 1
}

testdb_start() {
  TESTDB_DIR="$1"
  local data="$TESTDB_DIR/data" sock
  _testdb_programs || return 1
  # A previous run's server, if one survived a kill -9 of its script.
  if [ -f "$TESTDB_DIR/mysqld.pid" ]; then
    kill "$(cat "$TESTDB_DIR/mysqld.pid")" 2>/dev/null || true
    sleep 1
  fi
  rm -rf "$TESTDB_DIR"
  mkdir -p "$data"
  sock=$(_testdb_sock)
  cat >"$TESTDB_DIR/my.cnf" <<'CNF'
[mysqld]
skip-name-resolve
skip-log-bin
innodb-buffer-pool-size=32M
innodb-log-file-size=16M
max-connections=500
innodb-flush-log-at-trx-commit=0
innodb-doublewrite=0
innodb-flush-method=nosync
CNF
  if ! "$TESTDB_INSTALL" --no-defaults --datadir="$data" --user="$(id -un)" \
      --auth-root-authentication-method=normal --skip-test-db >"$TESTDB_DIR/install.log" 2>&1; then
    cat "$TESTDB_DIR/install.log" >&2
    echo "testdb: mariadb-install-db failed" >&2
    return 1
  fi

  local host="" last=""
  for last in $(seq 2 30); do
    host="127.0.0.$last"
    _testdb_serve "$host" && break
    # Only an address in use is a reason to try the next one.
    if ! grep -qiE 'address already in use|bind on tcp/ip port|cannot assign requested address' "$TESTDB_DIR/mysqld.log"; then
      tail -n 30 "$TESTDB_DIR/mysqld.log" >&2 || true
      echo "testdb: $TESTDB_SERVER did not start on $host (its log: $TESTDB_DIR/mysqld.log, above)" >&2
      return 1
    fi
    if [ "$last" -eq 30 ]; then
      cat "$TESTDB_DIR/mysqld.log" >&2 || true
      echo "testdb: the server did not start on port 3306 of any of 127.0.0.2-30" >&2
      return 1
    fi
  done

  local pass="kesa-test"
  "$TESTDB_CLIENT" --no-defaults --socket="$sock" -uroot <<SQL
CREATE DATABASE kesa CHARACTER SET utf8mb4;
CREATE USER 'kesa'@'%' IDENTIFIED BY '$pass';
GRANT ALL PRIVILEGES ON kesa.* TO 'kesa'@'%';
FLUSH PRIVILEGES;
SQL
  "$TESTDB_CLIENT" --no-defaults --socket="$sock" -uroot kesa <"$(dirname "${BASH_SOURCE[0]}")/../tests/support/schema.sql"

  # The template is copied from a stopped server, then the server serves.
  "$TESTDB_ADMIN" --no-defaults --socket="$sock" -uroot shutdown >/dev/null 2>&1 || true
  for _ in $(seq 1 100); do
    kill -0 "$TESTDB_PID" 2>/dev/null || break
    sleep 0.1
  done
  testdb_stop
  cp -a "$data" "$TESTDB_DIR/template"
  if ! _testdb_serve "$host"; then
    cat "$TESTDB_DIR/mysqld.log" >&2 || true
    echo "testdb: the server did not start again on $host" >&2
    return 1
  fi

  export FWAGENT_TEST_DB_HOST="$host"
  export FWAGENT_TEST_DB_PORT=3306
  export FWAGENT_TEST_DB_USER=kesa
  export FWAGENT_TEST_DB_PASS="$pass"
  export FWAGENT_TEST_DB_NAME=kesa
  export FWAGENT_TEST_DB_SOCKET="$sock"
  export FWAGENT_TEST_DB_TEMPLATE="$TESTDB_DIR/template"
  export FWAGENT_TEST_DB_OPTIONS="$TESTDB_DIR/my.cnf"
  export FWAGENT_TEST_DB_SERVER="$TESTDB_SERVER"
}
