#!/usr/bin/env bash
# Builds the benchmarks in release mode, runs them and prints each of our
# figures beside its anchor. Arguments go to Google Benchmark (for example
# --benchmark_filter=Token).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
# spdlog is an anchor of the benchmarks only.
if ! dpkg-query -W -f='${Status}' libspdlog-dev 2>/dev/null | grep -q 'install ok installed'; then
  SUDO=; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends libspdlog-dev >/dev/null
fi
cmake -S "$ROOT" -B "$ROOT/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFWAGENT_TESTS=OFF \
  -DFWAGENT_BENCH=ON -DFWAGENT_WERROR=OFF >/dev/null
cmake --build "$ROOT/build-bench" --target fwagent_bench fwagent_round_trip fwagent sitesim
"$ROOT/build-bench/fwagent_bench" "$@"

# --- the whole process ---------------------------------------------------------
# One database for every run; each run is a fresh sitesim and fwagent.
RUNS="$ROOT/build-bench/runs"
# shellcheck source=scripts/site.sh
source "$ROOT/scripts/site.sh"
site_start "$RUNS"

# start_run NAME SITE_FILE VER_QUERY_TIME [FAKETIME]: sitesim, then
# fwagent, both in real time or in the time that FAKETIME describes
# (libfaketime preloaded directly, so that the PIDs are the programs
# themselves); sets RUN, T0 (the agent's start, Unix seconds) and the PIDs.
start_run() {
  RUN="$RUNS/$1"
  mkdir -p "$RUN/xfer"
  local speed=()
  [ -n "${4:-}" ] && speed=(env "LD_PRELOAD=$FAKETIME_LIB" "FAKETIME=$4")
  setsid "${speed[@]}" "$ROOT/build-bench/sitesim" --site "$2" --data-dir "$RUN/xfer" --no-view \
    --journal "$RUN/journal.jsonl" --ports-file "$RUN/ports.yaml" \
    --db-host "$FWAGENT_TEST_DB_HOST" --db-port "$FWAGENT_TEST_DB_PORT" --db-user "$FWAGENT_TEST_DB_USER" \
    --db-pass "$FWAGENT_TEST_DB_PASS" --db-name "$FWAGENT_TEST_DB_NAME" >"$RUN/sitesim.out" 2>&1 &
  SIM_PID=$!
  printf 'kesa_port: %s\nlogging:\n  path: logs\nver_query_time: %s\n' "$(site_wait_ports "$RUN")" "$3" \
    >"$RUN/fwagent.yaml"
  T0=$(date +%s.%N)
  setsid "${speed[@]}" "$ROOT/build-bench/fwagent" -conf "$RUN/fwagent.yaml" &
  AGENT_PID=$!
}

stop_run() {
  local pid
  for pid in $AGENT_PID $SIM_PID; do
    kill -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  AGENT_PID="" SIM_PID=""
  site_sweep_faketime
}

# The CPU of the agent's threads so far, in nanoseconds.
cpu_ns() { cat /proc/"$AGENT_PID"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%d", s}'; }
# Every time one of the agent's threads blocked (waited for a peer, the
# database, a timer or a lock).
waits() { cat /proc/"$AGENT_PID"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ {s += $2} END {print s}'; }
kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$AGENT_PID/status"; }

# Seconds from the agent's start to the first request the hub saw, or
# nothing yet.
first_hub_request() {
  awk -v t0="$T0" '
    /"event":"started"/ { match($0, /"unix":[0-9.]+/); start = substr($0, RSTART + 7, RLENGTH - 7) }
    /"peer":"hub"/ { match($0, /"at":[0-9.e+-]+/); print start + substr($0, RSTART + 5, RLENGTH - 5) - t0; exit }
  ' "$RUN/journal.jsonl" 2>/dev/null
}

# A site of N stations that already run the firmware of the one task, which
# names them all.
site_on_target() {
  awk -v n="$1" 'BEGIN {
    print "ident: bench-" n "\nnetwork: net-bench\ntiming: {heartbeat: 86400}\ndevices:"
    for (i = 1; i <= n; i++)
      printf "  - {serial: S%d, teskid: %d, type: station, parent: 0, versions: {rom: V2.0, app: \"1.0\", ptt: P1, rdt: R1}}\n", i, 100000 + i
    print "tasks:\n  - {pub_id: 1, prod: tesk.rom.s1, package: rom_V2.0, devices: ["
    for (i = 1; i <= n; i++) printf "      S%d%s\n", i, (i < n ? "," : "]}")
    print "faults: []"
  }'
}
# Idle: a site without tasks, at normal speed, with the sweep allowed all
# day, for FWAGENT_IDLE_SECONDS (60) after the first hub request: resident
# memory and share of one core (and, apart, the CPU the start took).
IDLE_SECONDS="${FWAGENT_IDLE_SECONDS:-60}"
start_run idle "$ROOT/examples/idle-site.yaml" "[0, 23]"
first=""
for _ in $(seq 1 500); do first=$(first_hub_request); [ -n "$first" ] && break; sleep 0.02; done
start_ns=$(cpu_ns)
idle_from=$(date +%s.%N)
sleep "$IDLE_SECONDS"
idle_ns=$(($(cpu_ns) - start_ns))
idle_elapsed=$(awk -v a="$idle_from" -v b="$(date +%s.%N)" 'BEGIN {print b - a}')
idle_rss=$(kib VmRSS)
idle_hwm=$(kib VmHWM)
stop_run

echo
printf '%-34s %s\n' "machine" "$(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)"
printf '%-34s %.0f ms\n' "start to first hub request" "$(awk -v f="${first:-0}" 'BEGIN {print f * 1000}')"
printf '%-34s %s KiB (peak %s KiB) over %s s\n' "idle resident memory" "$idle_rss" "$idle_hwm" "$IDLE_SECONDS"
printf '%-34s %.4f %% of one core (%.1f ms of CPU over %.0f s)\n' "idle CPU" \
  "$(awk -v t="$idle_ns" -v e="$idle_elapsed" 'BEGIN {print 100 * t / 1e9 / e}')" \
  "$(awk -v t="$idle_ns" 'BEGIN {print t / 1e6}')" "$idle_elapsed"
printf '%-34s %.1f ms of CPU\n' "start, to the first hub request" "$(awk -v t="$start_ns" 'BEGIN {print t / 1e6}')"

# Per device: a task whose N devices already run its target. The agent's
# CPU between the hub's first and its FWAGENT_BENCH_SAMPLE-th (300) report
# of the task, per device evaluated in between, and its peak memory by
# then, when the whole list of N devices is long held; beside it how often
# the agent's threads blocked per device, and what those waits cost at the
# bare price of a wait on this machine. Each device costs
# ten seconds of paced station-server requests, so these runs go
# FWAGENT_BENCH_SPEED (100) times faster than real time (faster, and the
# agent's time-outs shrink below what a busy loopback answers in). They
# start at 02:00, right after the version sweep's hours [1, 2], which keeps
# the sweep out of the figures.
SPEED="${FWAGENT_BENCH_SPEED:-100}"
SAMPLE="${FWAGENT_BENCH_SAMPLE:-300}"
CLOCK="@$(date +%F) 02:00:00 x$SPEED"
reports() { grep -c '"event":"status".*"status":4' "$RUN/journal.jsonl" 2>/dev/null || true; }
# What one blocking wait costs a thread on this machine, bare: the floor
# under the waits each device costs.
WAIT_US=$("$ROOT/build-bench/fwagent_round_trip")
echo
printf '%-34s %s us of CPU\n' "a blocking wait, bare" "$WAIT_US"
printf '%8s %10s %16s %16s %16s %16s %18s\n' "devices" "evaluated" "agent CPU (ms)" "per device (ms)" "waits/device" \
  "of it waits (ms)" "peak memory (KiB)"
for n in ${FWAGENT_BENCH_DEVICES:-100 1000 10000}; do
  m=$((n < SAMPLE ? n : SAMPLE))
  site_on_target "$n" >"$RUNS/site-$n.yaml"
  start_run "on-target-$n" "$RUNS/site-$n.yaml" "[1, 2]" "$CLOCK"
  first_cpu="" last_cpu=""
  for _ in $(seq 1 12000); do
    count=$(reports)
    if [ -z "$first_cpu" ] && [ "$count" -ge 1 ]; then first_cpu=$(cpu_ns); first_waits=$(waits); first_count=$count; fi
    if [ "$count" -ge "$m" ]; then last_cpu=$(cpu_ns); last_waits=$(waits); last_count=$count; break; fi
    sleep 0.05
  done
  hwm=$(kib VmHWM)
  stop_run
  if [ -z "$first_cpu" ] || [ -z "$last_cpu" ]; then
    echo "devices $n: the hub did not get $m reports (see $RUN)" >&2
    exit 1
  fi
  awk -v n="$n" -v e="$((last_count - first_count))" -v t="$(((last_cpu - first_cpu) / 1000000))" -v m="$hwm" \
    -v w="$((last_waits - first_waits))" -v c="$WAIT_US" \
    'BEGIN {printf "%8d %10d %16.0f %16.3f %16.1f %16.3f %18d\n", n, e, t, t / e, w / e, w / e * c / 1000, m}'
  eval "hwm_$n=$hwm"
done
if [ -n "${hwm_100:-}" ] && [ -n "${hwm_10000:-}" ]; then
  printf '%-34s %.2f KiB\n' "memory per listed device" "$(awk -v a="$hwm_100" -v b="$hwm_10000" 'BEGIN {print (b - a) / 9900}')"
fi
