#!/usr/bin/env bash
# Builds fwagent and runs every test against a throwaway MariaDB server.
#
#   scripts/test.sh                            debug build in build-test/
#   FWAGENT_SANITIZE=address scripts/test.sh   ASan+UBSan build in build-test-address/
#   FWAGENT_SANITIZE=thread  scripts/test.sh   TSan build in build-test-thread/
#
# In CI (CI=true, or FWAGENT_SANITIZERS=1) the plain run is followed by the
# whole suite under ASan+UBSan, the threaded components under TSan and
# FWAGENT_FUZZ_SECONDS (15) of fuzzing per target; any report fails the run.
#
# Extra arguments go to ctest (for example -R qlog).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

"$ROOT/scripts/setup.sh"

# The threaded components: the agent's logging and its compression, cache,
# token codec, database pool and sweep beside the loop; the watchdog's view
# of the threads, the rollout state and the files that follow it; the
# simulated site's HTTP server.
THREADED='Rotate|Logger|Catch|Cache|Token|DbTest|DeviceRecord|Sweep|HubAccess|HttpServer|Progress|PacedFile|ServiceNotify|Rollout|Metrics'

build() {  # build DIR SANITIZER
  cmake -S "$ROOT" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DFWAGENT_WERROR=ON -DFWAGENT_SANITIZE="$2" >/dev/null
  cmake --build "$1"
}

SANITIZE="${FWAGENT_SANITIZE:-}"
BUILD="$ROOT/build-test${SANITIZE:+-$SANITIZE}"
build "$BUILD" "$SANITIZE"
EXTRA=""
if [ -z "$SANITIZE" ] && { [ "${CI:-}" = "true" ] || [ "${FWAGENT_SANITIZERS:-}" = "1" ]; }; then
  EXTRA=yes
  build "$ROOT/build-test-address" address
  build "$ROOT/build-test-thread" thread
fi

# --- the throwaway database ------------------------------------------------
DBDIR="$BUILD/testdb"
# shellcheck source=scripts/testdb.sh
source "$ROOT/scripts/testdb.sh"
testdb_start "$DBDIR"
trap 'testdb_stop' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- the tests --------------------------------------------------------------
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1"
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" "$@"
if [ -n "$EXTRA" ]; then
  echo "== the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer"
  ctest --test-dir "$ROOT/build-test-address" --output-on-failure -j "$(nproc)" "$@"
  echo "== the threaded components under ThreadSanitizer"
  ctest --test-dir "$ROOT/build-test-thread" --output-on-failure -j "$(nproc)" -R "$THREADED" "$@"
  echo "== a short fuzzing pass over every input of the agent"
  "$ROOT/scripts/fuzz.sh" "${FWAGENT_FUZZ_SECONDS:-15}"
fi
