# A simulated site beside a throwaway database, for the demo and the
# benchmarks; source this file.
#
#   site_start RUN            fresh RUN/ with RUN/xfer, the database started,
#                             everything stopped again when the script exits
#   site_wait_ports RUN       waits for sitesim's RUN/ports.yaml; prints the
#                             station server's port
#   SIM_PID, AGENT_PID        set them to the processes to stop at the end;
#                             start those with setsid, so that stopping the
#                             group also stops what a wrapper (faketime) ran

# shellcheck source=scripts/testdb.sh
source "$(dirname "${BASH_SOURCE[0]}")/testdb.sh"
SIM_PID="" AGENT_PID=""

site_stop() {
  local pid
  for pid in $AGENT_PID $SIM_PID; do
    kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  testdb_stop
}

site_start() {
  rm -rf "$1"
  mkdir -p "$1/xfer"
  trap site_stop EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  testdb_start "$1/db"
}

site_wait_ports() {
  for _ in $(seq 1 100); do [ -f "$1/ports.yaml" ] && break; sleep 0.1; done
  [ -f "$1/ports.yaml" ] || { echo "sitesim did not start" >&2; return 1; }
  sed -n 's/^kesa_port: //p' "$1/ports.yaml"
}
