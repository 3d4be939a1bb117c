# A simulated site beside a throwaway database, for the demo and the
# benchmarks; source this file.
#
#   site_start RUN            fresh RUN/ with RUN/xfer, the database started,
#                             everything stopped again when the script exits
#   site_wait_ports RUN       waits for sitesim's RUN/ports.yaml; prints the
#                             station server's port
#   SIM_PID, AGENT_PID        set them to the processes to stop at the end;
#                             start those with setsid, so that stopping the
#                             group also stops whatever they started
#   FAKETIME_LIB              libfaketime, to preload directly (the program
#                             keeps its PID):
#                               env "LD_PRELOAD=$FAKETIME_LIB" "FAKETIME=+0 x100" PROGRAM
#   site_sweep_faketime       removes the semaphores and shared memory that
#                             libfaketime names after the PIDs of processes
#                             that are gone (a killed process leaves them, and
#                             a later one that gets the same PID cannot start
#                             under libfaketime); site_start and site_stop call it

# shellcheck source=scripts/testdb.sh
source "$(dirname "${BASH_SOURCE[0]}")/testdb.sh"
SIM_PID="" AGENT_PID=""
FAKETIME_LIB=$(dpkg -L libfaketime 2>/dev/null | grep '/libfaketime.so.1$' | head -n 1)

site_sweep_faketime() {
  local f pid
  for f in /dev/shm/faketime_shm_* /dev/shm/sem.faketime_sem_*; do
    [ -e "$f" ] || continue
    pid=${f##*_}
    case $pid in '' | *[!0-9]*) continue ;; esac
    [ -d "/proc/$pid" ] || rm -f "$f"
  done
}

site_stop() {
  local pid
  for pid in $AGENT_PID $SIM_PID; do
    kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  site_sweep_faketime
  testdb_stop
}

site_start() {
  rm -rf "$1"
  mkdir -p "$1/xfer"
  site_sweep_faketime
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
