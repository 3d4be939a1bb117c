#!/usr/bin/env bash
# The demo: fwagent rolls firmware out over a simulated site.
#
# Installs what is missing, builds, starts a throwaway MariaDB server and
# sitesim with examples/demo-site.yaml, then runs the real fwagent against
# it a hundred times faster than real time, until every device of the
# site's tasks is reported 4 (upgraded) or 5 (failed). The agent works
# FWAGENT_DEMO_PARALLEL (8) devices side by side (0: one at a time). Ends
# with a summary: the rollout's time beside what the one-at-a-time road
# needs at the least, and what the protocol checker found in the journal.
#
#   scripts/demo.sh [SITE_FILE]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SITE="${1:-$ROOT/examples/demo-site.yaml}"
SPEED="${FWAGENT_DEMO_SPEED:-100}"
PARALLEL="${FWAGENT_DEMO_PARALLEL:-8}"
"$ROOT/scripts/setup.sh"
cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFWAGENT_TESTS=OFF -DFWAGENT_WERROR=OFF \
  -DFWAGENT_BENCH=OFF -DCMAKE_UNITY_BUILD=ON -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$ROOT/build" --target fwagent sitesim fwagent_rollout_floor

RUN="$ROOT/build/demo"
# shellcheck source=scripts/site.sh
source "$ROOT/scripts/site.sh"
site_start "$RUN"

setsid env "LD_PRELOAD=$FAKETIME_LIB" "FAKETIME=+0 x$SPEED" "$ROOT/build/sitesim" --site "$SITE" --data-dir "$RUN/xfer" \
  --journal "$RUN/journal.jsonl" --ports-file "$RUN/ports.yaml" --exit-when-done \
  --db-host "$FWAGENT_TEST_DB_HOST" --db-port "$FWAGENT_TEST_DB_PORT" --db-user "$FWAGENT_TEST_DB_USER" \
  --db-pass "$FWAGENT_TEST_DB_PASS" --db-name "$FWAGENT_TEST_DB_NAME" &
SIM_PID=$!
KESA_PORT=$(site_wait_ports "$RUN")
cat >"$RUN/fwagent.yaml" <<YAML
kesa_port: $KESA_PORT
logging:
  path: logs
  debug: true
ver_query_time: [0, 23]
parallel:
  devices: $PARALLEL
YAML
setsid env "LD_PRELOAD=$FAKETIME_LIB" "FAKETIME=+0 x$SPEED" "$ROOT/build/fwagent" -conf "$RUN/fwagent.yaml" &
AGENT_PID=$!

# sitesim ends once every device is final; an agent that dies first would
# leave it waiting for ever, so the demo ends with whichever ends first.
status=0
ended=""
wait -n -p ended "$SIM_PID" "$AGENT_PID" || status=$?
if [ "$ended" = "$AGENT_PID" ]; then
  AGENT_PID=""
  echo
  echo "demo: fwagent ended (exit status $status) before the rollout did; the end of its log:" >&2
  tail -n 20 "$RUN/logs/log" >&2 2>/dev/null || echo "(no log at $RUN/logs/log)" >&2
  exit 1
fi
SIM_PID=""
echo
# From the first task list to the last final status, in simulated seconds.
took=$(awk '
  start == "" && /"peer":"hub"/ && /"path":"\/api\/pub\/fw"/ { match($0, /"at":[0-9.e+-]+/); start = substr($0, RSTART + 5, RLENGTH - 5) }
  /"event":"status"/ && /"status":[45]/ { match($0, /"at":[0-9.e+-]+/); last = substr($0, RSTART + 5, RLENGTH - 5) }
  END { if (start != "" && last != "") printf "%.0f", last - start }' "$RUN/journal.jsonl")
if [ "$PARALLEL" -gt 0 ]; then mode="$PARALLEL devices side by side"; else mode="one device at a time"; fi
echo "rollout:     ${took:-?} s ($mode); the one-at-a-time road needs at least" \
  "$("$ROOT/build/fwagent_rollout_floor" "$SITE" 2>/dev/null || echo '?') s, one device alone at most" \
  "$("$ROOT/build/fwagent_rollout_floor" --critical-path "$SITE" 2>/dev/null || echo '?') s"
if broken=$("$ROOT/build/sitesim" --site "$SITE" --check "$RUN/journal.jsonl"); then
  echo "protocol:    the journal keeps to it"
else
  echo "protocol:    broken:"
  echo "$broken"
  status=1
fi
echo "agent log:   $RUN/logs/log (and $RUN/logs/query_version)"
echo "journal:     $RUN/journal.jsonl"
exit "$status"
