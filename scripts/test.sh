#!/usr/bin/env bash
# Builds fwagent and runs every test against a throwaway MariaDB server.
#
#   scripts/test.sh                            debug build in build-test/
#   FWAGENT_SANITIZE=address scripts/test.sh   ASan+UBSan build in build-test-address/
#   FWAGENT_SANITIZE=thread  scripts/test.sh   TSan build in build-test-thread/
#
# In CI (CI=true, which .ci/run sets, or FWAGENT_SANITIZERS=1) the plain run
# is followed by the README's first commands on a fresh Debian 12 container
# (scripts/fresh-box.sh), the whole suite under ASan+UBSan, the tests
# labelled "threaded" under TSan and FWAGENT_FUZZ_SECONDS (15) of fuzzing
# per target; any report fails the run. A pass that runs no test fails;
# in CI a skipped test fails the run too.
#
# The tests mostly wait (on peers, on a compressed clock), so CTest runs
# FWAGENT_TEST_JOBS of them at once (four per core by default); as root the
# tests of the real binary each run in a network namespace of their own
# (cmake/testing.cmake). At its end the script prints where the time went:
# each pass's build and test run, and the ten slowest tests.
#
# Extra arguments go to ctest (for example -R qlog).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

BEGAN=$SECONDS
TIMES=()      # "what|seconds" of each finished step
STEP=""       # the step under way
STEP_BEGAN=0
step() {  # step NAME: the previous step ends, NAME begins
  [ -n "$STEP" ] && TIMES+=("$STEP|$((SECONDS - STEP_BEGAN))")
  STEP="$1"
  STEP_BEGAN=$SECONDS
}
CTEST_LOGS=()  # "pass|log" of each test run

summary() {  # summary STATUS
  local status=$1
  [ -n "$STEP" ] && TIMES+=("$STEP$([ "$status" -ne 0 ] && echo ' (failed)')|$((SECONDS - STEP_BEGAN))")
  STEP=""
  echo
  echo "== where the time went ($((SECONDS - BEGAN)) s in all)"
  local t
  for t in "${TIMES[@]}"; do printf '  %-34s %6s s\n' "${t%%|*}" "${t##*|}"; done
  if [ ${#CTEST_LOGS[@]} -gt 0 ]; then
    echo "  the ten slowest tests:"
    local entry
    for entry in "${CTEST_LOGS[@]}"; do
      [ -f "${entry#*|}" ] || continue
      # "  3/590 Test #567: Suite.Name ......   Passed   26.54 sec"
      sed -nE "s/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: ([^ ]+) .* ([0-9]+\.[0-9]+) sec\$/\2 ${entry%%|*} \1/p" "${entry#*|}"
    done | sort -rn | awk 'NR <= 10 { printf "  %8s s  %-6s %s\n", $1, $2, $3 }'
    # (awk reads to the end: with head, sort would die of SIGPIPE once its
    # output outgrew the pipe, and pipefail would make that the run's status)
  fi
}

"$ROOT/scripts/setup.sh"

SANITIZE="${FWAGENT_SANITIZE:-}"
BUILD="$ROOT/build-test${SANITIZE:+-$SANITIZE}"
EXTRA=""
if [ -z "$SANITIZE" ] && { [ "${CI:-}" = "true" ] || [ "${FWAGENT_SANITIZERS:-}" = "1" ]; }; then
  EXTRA=yes
fi

# The container tree for the test of the package under a real systemd is
# made once per machine, a few minutes of downloading that need no build:
# as root it starts now, beside the build (the test waits for it).
NSPAWN_JOB=""
if [ -z "$SANITIZE" ] && [ "$(id -u)" -eq 0 ] && [ ! -e "$BUILD/nspawn-root/etc/os-release" ]; then
  mkdir -p "$BUILD"
  # A group of its own, stopped whole if the run ends first.
  setsid "$ROOT/scripts/nspawn-root.sh" "$BUILD/nspawn-root" >"$BUILD/nspawn-root.out" 2>&1 &
  NSPAWN_JOB=$!
fi

cleanup() {
  local status=$?
  set +e  # the report and the tidying never change the run's own status
  summary "$status"
  if [ -n "$NSPAWN_JOB" ] && kill -0 "$NSPAWN_JOB" 2>/dev/null; then kill -- "-$NSPAWN_JOB" 2>/dev/null || true; fi
  if declare -F testdb_stop >/dev/null; then testdb_stop; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM


# Unity builds: the sources of a target compiled a batch at a time, which
# instantiates the JSON and test libraries' templates once per batch
# instead of once per source (the fuzzers' build, in CI, compiles the
# libraries source by source, so one that compiles only inside its batch
# still fails). The mold linker links the test programs in a third of the
# time.
build() {  # build DIR SANITIZER
  cmake -S "$ROOT" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DCMAKE_UNITY_BUILD=ON -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=mold \
    -DFWAGENT_WERROR=ON -DFWAGENT_SANITIZE="$2" >/dev/null
  cmake --build "$1"
}

PASS_NAME="${SANITIZE:-plain}"
step "build: $PASS_NAME"
build "$BUILD" "$SANITIZE"

# --- the throwaway database ------------------------------------------------
# shellcheck source=scripts/testdb.sh
source "$ROOT/scripts/testdb.sh"
testdb_start "$BUILD/testdb"

# --- the tests --------------------------------------------------------------
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# (libfaketime races with itself between threads: tests/support/tsan.supp)
export TSAN_OPTIONS="halt_on_error=1 suppressions=$ROOT/tests/support/tsan.supp"
JOBS="${FWAGENT_TEST_JOBS:-$(( $(nproc) * 4 ))}"
# A pass that runs no test fails (a selection that matches nothing, a
# build that registered none); in CI so does a skipped test, since CI
# gives every test what it needs (root, a container, a small file system).
run_ctest() {  # run_ctest PASS BUILD_DIR ARGS...
  local pass="$1" dir="$2"
  shift 2
  CTEST_LOGS+=("$pass|$dir/ctest.log")
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$JOBS" "$@" | tee "$dir/ctest.log"
  if [ "${CI:-}" = "true" ] && grep -qE '^ *[0-9]+/[0-9]+ +Test +#[0-9]+: .*\*\*\*Skipped' "$dir/ctest.log"; then
    echo "test: in CI no test may be skipped; skipped in the $pass pass:" >&2
    grep -E '^ *[0-9]+/[0-9]+ +Test +#[0-9]+: .*\*\*\*Skipped' "$dir/ctest.log" >&2
    exit 1
  fi
}
step "tests: $PASS_NAME"
run_ctest "$PASS_NAME" "$BUILD" "$@"
if [ -n "$EXTRA" ]; then
  echo "== the README's set-up and demo on a fresh Debian 12 machine"
  step "fresh box: setup and demo"
  fresh=0
  "$ROOT/scripts/fresh-box.sh" "$BUILD/nspawn-root" || fresh=$?
  if [ "$fresh" -eq 77 ] && [ "${CI:-}" = "true" ]; then
    echo "test: the fresh-box check was skipped, which CI must not do" >&2
    exit 1
  elif [ "$fresh" -ne 0 ] && [ "$fresh" -ne 77 ]; then
    exit "$fresh"
  fi
  echo "== the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer"
  step "build: address"
  build "$ROOT/build-test-address" address
  step "tests: address"
  run_ctest address "$ROOT/build-test-address" "$@"
  # The tests of code that starts threads or is called from several carry
  # the CTest label "threaded" (cmake/testing.cmake).
  echo "== the threaded components under ThreadSanitizer"
  step "build: thread"
  build "$ROOT/build-test-thread" thread
  step "tests: thread"
  run_ctest thread "$ROOT/build-test-thread" -L threaded "$@"
  echo "== a short fuzzing pass over every input of the agent"
  step "fuzz: build and run"
  "$ROOT/scripts/fuzz.sh" "${FWAGENT_FUZZ_SECONDS:-15}"
fi
step ""
