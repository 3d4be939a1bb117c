#!/usr/bin/env bash
# Builds fwagent and runs every test against a throwaway MariaDB server.
#
#   scripts/test.sh                 debug build in build-test/
#   FWAGENT_SANITIZE=address scripts/test.sh   ASan+UBSan build in build-test-address/
#   FWAGENT_SANITIZE=thread  scripts/test.sh   TSan build in build-test-thread/
#
# Extra arguments go to ctest (for example -R qlog).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

"$ROOT/scripts/setup.sh"

SANITIZE="${FWAGENT_SANITIZE:-}"
BUILD="$ROOT/build-test${SANITIZE:+-$SANITIZE}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DFWAGENT_WERROR=ON -DFWAGENT_SANITIZE="$SANITIZE" >/dev/null
cmake --build "$BUILD"

# --- the throwaway database ------------------------------------------------
DBDIR="$BUILD/testdb"
# shellcheck source=scripts/testdb.sh
source "$ROOT/scripts/testdb.sh"
testdb_start "$DBDIR"
trap 'testdb_stop' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- the tests --------------------------------------------------------------
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" "$@"
