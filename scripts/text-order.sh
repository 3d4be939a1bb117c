#!/usr/bin/env bash
# Writes src/agent/fwagent.order: the functions of fwagent (built in unity
# batches, as the package is) that its start
# and an idle minute run, in the order callgrind first saw them, which the
# linker lays side by side at the front of the program's text.
#
# The kernel maps a program's pages around each page it touches (64 KiB
# at a time), so a start-up whose code lies scattered over the whole text
# keeps all of it resident for the life of the process, although an idle
# agent runs a few pages of it. Run this after changes that move much of
# what the start runs (new start-up steps, a library's templates used
# differently); a function missing from the list is only laid out with
# the rest, and a name that no longer exists is ignored.
#
#   scripts/text-order.sh [SECONDS]     (70 by default; needs valgrind)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SECONDS_RUN="${1:-70}"
command -v valgrind >/dev/null || { echo "text-order: needs valgrind (apt-get install valgrind)" >&2; exit 1; }
"$ROOT/scripts/setup.sh"
cmake -S "$ROOT" -B "$ROOT/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON -DFWAGENT_TESTS=OFF \
  -DFWAGENT_BENCH=ON -DFWAGENT_WERROR=OFF >/dev/null
cmake --build "$ROOT/build-bench" --target fwagent sitesim

RUNS="$ROOT/build-bench/runs-order"
# shellcheck source=scripts/site.sh
source "$ROOT/scripts/site.sh"
site_start "$RUNS"
RUN="$RUNS/idle"
mkdir -p "$RUN/xfer"
setsid "$ROOT/build-bench/sitesim" --site "$ROOT/examples/idle-site.yaml" --data-dir "$RUN/xfer" --no-view \
  --journal "$RUN/journal.jsonl" --ports-file "$RUN/ports.yaml" \
  --db-host "$FWAGENT_TEST_DB_HOST" --db-port "$FWAGENT_TEST_DB_PORT" --db-user "$FWAGENT_TEST_DB_USER" \
  --db-pass "$FWAGENT_TEST_DB_PASS" --db-name "$FWAGENT_TEST_DB_NAME" >"$RUN/sitesim.out" 2>&1 &
SIM_PID=$!
KESA_PORT=$(site_wait_ports "$RUN")
# The benchmark's idle agent: a site without tasks, the sweep allowed all day.
printf 'kesa_port: %s\nlogging:\n  path: logs\nver_query_time: [0, 23]\n' "$KESA_PORT" >"$RUN/fwagent.yaml"
# Mangled names, as the linker knows them.
setsid valgrind --tool=callgrind --demangle=no --callgrind-out-file="$RUN/callgrind.out" \
  "$ROOT/build-bench/fwagent" -conf "$RUN/fwagent.yaml" >"$RUN/agent.out" 2>&1 &
AGENT_PID=$!
sleep "$SECONDS_RUN"
# The profile of the run so far, before the stop: what only a stop runs
# would sit among the idle agent's pages.
callgrind_control -d "$AGENT_PID" >/dev/null
for _ in $(seq 1 100); do compgen -G "$RUN/callgrind.out.*" >/dev/null && break; sleep 0.1; done
kill -KILL "$AGENT_PID"
wait "$AGENT_PID" 2>/dev/null || true
AGENT_PID=""
PROFILES=("$RUN"/callgrind.out.*)
PROFILE=${PROFILES[0]}
# Each function's name is given once, with its number, at its first
# mention; the functions of interest are those listed under fwagent's own
# object ("ob="), not those it calls in the libraries.
awk '
  match($0, /^c?ob=\([0-9]+\)/) {
    id = substr($0, RSTART, RLENGTH); sub(/^c?ob=/, "", id)
    name = substr($0, RLENGTH + 2)
    if (name != "") obj[id] = name
    if ($0 ~ /^ob=/) own = (obj[id] ~ /\/fwagent$/)
    next
  }
  match($0, /^c?fn=\([0-9]+\)/) {
    id = substr($0, RSTART, RLENGTH); sub(/^c?fn=/, "", id)
    name = substr($0, RLENGTH + 2)
    if (name != "") { sub(/\047[0-9]+$/, "", name); fn[id] = name }
    if ($0 ~ /^fn=/ && own && !(fn[id] in seen) && fn[id] !~ /^0x|^\(/) { seen[fn[id]] = 1; print fn[id] }
  }' "$PROFILE" >"$ROOT/src/agent/fwagent.order"
echo "text-order: $(wc -l <"$ROOT/src/agent/fwagent.order") functions in src/agent/fwagent.order"
