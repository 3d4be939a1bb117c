#!/usr/bin/env bash
# The demo: fwagent rolls firmware out over a simulated site.
#
# Installs what is missing, builds, starts a throwaway MariaDB server and
# sitesim with examples/demo-site.yaml, then runs the real fwagent against
# it a hundred times faster than real time, until every device of the
# site's tasks is reported 4 (upgraded) or 5 (failed). Ends with a summary.
#
#   scripts/demo.sh [SITE_FILE]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SITE="${1:-$ROOT/examples/demo-site.yaml}"
SPEED="${FWAGENT_DEMO_SPEED:-100}"
"$ROOT/scripts/setup.sh"
cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFWAGENT_TESTS=OFF -DFWAGENT_WERROR=OFF >/dev/null
cmake --build "$ROOT/build" --target fwagent sitesim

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
YAML
setsid env "LD_PRELOAD=$FAKETIME_LIB" "FAKETIME=+0 x$SPEED" "$ROOT/build/fwagent" -conf "$RUN/fwagent.yaml" &
AGENT_PID=$!

status=0
wait "$SIM_PID" || status=$?
SIM_PID=""
echo
echo "agent log:   $RUN/logs/log (and $RUN/logs/query_version)"
echo "journal:     $RUN/journal.jsonl"
exit "$status"
