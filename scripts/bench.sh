#!/usr/bin/env bash
# Builds the benchmarks as the package is built, runs them and prints each
# of our figures beside its anchor or floor: the hot paths beside the same
# work done by a library, then the whole process against sitesim: memory
# beside an empty program with the same libraries, CPU per device beside
# the protocol's bare cost, a rollout's time beside the waits it must make.
# Arguments go to Google Benchmark (for example --benchmark_filter=Token);
# FWAGENT_BENCH_PARTS names the parts to run (of "hot memory devices
# instructions rollouts", all by default; FWAGENT_BENCH_ROLLOUT_ONLY=1 is "rollouts");
# FWAGENT_ROLLOUT_ROWS (a
# grep pattern) only the rollouts whose label matches.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
# install_missing PACKAGE: what only the benchmarks need, installed when
# missing.
install_missing() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed' && return 0
  local sudo=
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$1" >/dev/null
}
# spdlog is an anchor of the benchmarks only.
install_missing libspdlog-dev
# Built as the package builds the agent (-O2, not -O3; in unity batches,
# whose functions are the ones src/agent/fwagent.order names).
cmake -S "$ROOT" -B "$ROOT/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON -DFWAGENT_TESTS=OFF \
  -DFWAGENT_BENCH=ON -DFWAGENT_WERROR=OFF >/dev/null
cmake --build "$ROOT/build-bench" --target fwagent_bench fwagent_round_trip fwagent_protocol_floor fwagent_empty_agent \
  fwagent_rollout_floor fwagent_notify_sink fwagent sitesim
# A binary just linked sits in dirty page-cache pages, which its process's
# memory would count as private and dirty until they are written back.
sync
PARTS="${FWAGENT_BENCH_PARTS:-hot memory devices instructions rollouts}"
[ -n "${FWAGENT_BENCH_ROLLOUT_ONLY:-}" ] && PARTS=rollouts
part() { [[ " $PARTS " == *" $1 "* ]]; }
if part hot; then "$ROOT/build-bench/fwagent_bench" "$@"; fi

# --- the whole process ---------------------------------------------------------
# One database for every run; each run is a fresh sitesim and fwagent.
RUNS="$ROOT/build-bench/runs"
# shellcheck source=scripts/site.sh
source "$ROOT/scripts/site.sh"
site_start "$RUNS"
# What runs beside the site's own processes (the floor's site and program,
# the manager's socket) is stopped with them, however the script ends.
EXTRA_PIDS=()
AGENT_WRAP=()
trap 'stop_pids "${EXTRA_PIDS[@]}"; site_stop' EXIT

# start_sim NAME SITE_FILE [FAKETIME]: a fresh sitesim in RUN=$RUNS/NAME, in
# real time or in the time that FAKETIME describes (libfaketime preloaded
# directly, so that the PID is the program itself); sets RUN, SIM_PID,
# KESA_PORT, HUB_URL and KESA_URL. SIM_DB names another database and
# SIM_SOCKET another configuration socket, for a second site beside the
# first.
start_sim() {
  RUN="$RUNS/$1"
  mkdir -p "$RUN/xfer"
  SPEED_ENV=()
  [ -n "${3:-}" ] && SPEED_ENV=(env "LD_PRELOAD=$FAKETIME_LIB" "FAKETIME=$3")
  setsid "${SPEED_ENV[@]}" "$ROOT/build-bench/sitesim" --site "$2" --data-dir "$RUN/xfer" --no-view \
    --journal "$RUN/journal.jsonl" --ports-file "$RUN/ports.yaml" \
    --db-host "$FWAGENT_TEST_DB_HOST" --db-port "$FWAGENT_TEST_DB_PORT" --db-user "$FWAGENT_TEST_DB_USER" \
    --db-pass "$FWAGENT_TEST_DB_PASS" --db-name "${SIM_DB:-$FWAGENT_TEST_DB_NAME}" \
    ${SIM_SOCKET:+--socket "$SIM_SOCKET"} >"$RUN/sitesim.out" 2>&1 &
  SIM_PID=$!
  KESA_PORT=$(site_wait_ports "$RUN")
  HUB_URL="http://127.0.0.1:$(sed -n 's/^hub_port: //p' "$RUN/ports.yaml")"
  KESA_URL="http://127.0.0.1:$KESA_PORT"
}

# start_run NAME SITE_FILE VER_QUERY_TIME [FAKETIME]: sitesim, then
# fwagent, both in the same time; sets RUN, T0 (the agent's start, Unix
# seconds) and the PIDs.
start_run() {
  start_sim "$1" "$2" "${4:-}"
  printf 'kesa_port: %s\nlogging:\n  path: logs\nver_query_time: %s\n%s' "$KESA_PORT" "$3" "${RUN_CONF:-}" >"$RUN/fwagent.yaml"
  T0=$(date +%s.%N)
  # MANAGED=1: as the service runs it, its status line sent to a manager
  # after each change that shows, its watchdog on (the unit's 10 minutes).
  MANAGED_ENV=()
  if [ -n "${MANAGED:-}" ]; then
    setsid "$ROOT/build-bench/fwagent_notify_sink" "@fwagent-bench-notify-$$" &
    SINK_PID=$!
    EXTRA_PIDS+=("$SINK_PID")
    # Bound before the agent's first line.
    for _ in $(seq 1 100); do grep -q "@fwagent-bench-notify-$$\$" /proc/net/unix && break; sleep 0.02; done
    MANAGED_ENV=(env "NOTIFY_SOCKET=@fwagent-bench-notify-$$" WATCHDOG_USEC=600000000)
  fi
  # AGENT_WRAP: a command the agent runs under (none by default).
  setsid "${SPEED_ENV[@]}" "${MANAGED_ENV[@]}" "${AGENT_WRAP[@]}" "$ROOT/build-bench/fwagent" -conf "$RUN/fwagent.yaml" &
  AGENT_PID=$!
}

# stop_pids PID...: each one's process group (all are started with
# setsid), and its end.
stop_pids() {
  local pid
  for pid in "$@"; do
    kill -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
stop_run() {
  # (unquoted: an empty one is none)
  stop_pids $AGENT_PID $SIM_PID ${SINK_PID:-}
  AGENT_PID="" SIM_PID="" SINK_PID=""
  site_sweep_faketime
}

# The hub's reports of a device on target so far, in this run.
reports() {
  local c
  c=$(grep -c '"event":"status".*"status":4' "$RUN/journal.jsonl" 2>/dev/null) || true
  echo "${c:-0}"
}
# The CPU of a process's threads so far, in nanoseconds (the agent's
# unless a PID is given).
cpu_ns() { cat /proc/"${1:-$AGENT_PID}"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%d", s}'; }
# Every time one of the threads blocked (waited for a peer, the database,
# a timer or a lock).
waits() { cat /proc/"${1:-$AGENT_PID}"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ {s += $2} END {print s}'; }
kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/${2:-$AGENT_PID}/status"; }
# "resident PSS private" in KiB, private being the clean and dirty pages
# that only this process maps.
memory() {
  awk '$1 == "Rss:" {r = $2} $1 == "Pss:" {p = $2} $1 == "Private_Clean:" || $1 == "Private_Dirty:" {v += $2}
       END {print r, p, v}' "/proc/${1:-$AGENT_PID}/smaps_rollup"
}
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
# The private KiB of the mappings of the agent's own program file (its
# text, read-only data and relocated data): what of its code stays
# resident (the start's functions lie side by side, src/agent/fwagent.order).
own_file_kib() {
  awk -v exe="$(readlink "/proc/$AGENT_PID/exe")" '
    /^[0-9a-f]+-[0-9a-f]+ / { own = ($6 == exe) }
    own && ($1 == "Private_Clean:" || $1 == "Private_Dirty:") { v += $2 }
    END { print v + 0 }' "/proc/$AGENT_PID/smaps"
}
# The agent's memory read while the empty program (the same libraries,
# initialised, with a connection to the same hub and database) runs beside
# it, so that the library pages both map count as shared for both and what
# stays private is each one's own: sets AGENT_MEMORY and EMPTY_MEMORY.
memory_beside_empty() {
  "$ROOT/build-bench/fwagent_empty_agent" "$HUB_URL" >"$RUN/empty.out" &
  local empty=$!
  for _ in $(seq 1 100); do grep -q ready "$RUN/empty.out" 2>/dev/null && break; sleep 0.05; done
  sleep 1
  EMPTY_MEMORY=$(memory "$empty")
  AGENT_MEMORY=$(memory)
  AGENT_OWN_FILE=$(own_file_kib)
  kill "$empty"
  wait "$empty" 2>/dev/null || true
}
print_memory() {  # LABEL "RSS PSS PRIVATE"
  local r p v
  read -r r p v <<<"$2"
  printf '%-34s %7s %7s %7s MiB\n' "$1" "$(mib "$r")" "$(mib "$p")" "$(mib "$v")"
}

# Seconds from the agent's start to the first request the hub saw, or
# nothing yet.
first_hub_request() {
  awk -v t0="$T0" '
    /"event":"started"/ { match($0, /"unix":[0-9.]+/); start = substr($0, RSTART + 7, RLENGTH - 7) }
    /"peer":"hub"/ { match($0, /"at":[0-9.e+-]+/); print start + substr($0, RSTART + 5, RLENGTH - 5) - t0; exit }
  ' "$RUN/journal.jsonl" 2>/dev/null
}

# site_stations IDENT N ROM [FAULT]: a site of N stations "S<i>" that run
# ROM, one task that upgrades them all to V2.0, and the endpoint fault if
# one is given. site_on_target N: those stations already on V2.0.
site_stations() {
  awk -v ident="$1" -v n="$2" -v rom="$3" -v fault="${4:-}" 'BEGIN {
    print "ident: " ident "\nnetwork: net-bench\ntiming: {heartbeat: 86400}\ndevices:"
    for (i = 1; i <= n; i++)
      printf "  - {serial: S%d, teskid: %d, type: station, parent: 0, versions: {rom: %s, app: \"1.0\", ptt: P1, rdt: R1}}\n", i, 100000 + i, rom
    print "tasks:\n  - {pub_id: 1, prod: tesk.rom.s1, package: rom_V2.0, devices: ["
    for (i = 1; i <= n; i++) printf "      S%d%s\n", i, (i < n ? "," : "]}")
    print (fault == "" ? "faults: []" : "faults:\n  - " fault)
  }'
}
site_on_target() { site_stations "bench-$1" "$1" V2.0; }
# A site of 50 devices on four levels: 5 stations under the station
# server, 10 under those, 20 under those, and 15 cameras under stations of
# the third level; one task upgrades the stations' ROM, one the cameras'
# firmware (relays of one to three hops). With "leaf", one station of the
# third level never upgrades; with "mid", one of the second level, with
# two stations and two cameras below it.
site_rollout() {
  awk -v bad="${1:-}" 'BEGIN {
    print "ident: bench-rollout\nnetwork: net-bench\ndevices:"
    v = "versions: {rom: V1.0, app: \"1.0\", ptt: P1, rdt: R1}"
    for (a = 1; a <= 5; a++) {
      printf "  - {serial: ST-%d, teskid: %d, type: station, parent: 0, %s}\n", a, 1000 + a, v
      st[++n] = "ST-" a
      for (b = 1; b <= 2; b++) {
        g = (bad == "mid" && a == 1 && b == 1) ? ", faults: [never_upgrades]" : ""
        printf "  - {serial: ST-%d-%d, teskid: %d, type: station, parent: %d, %s%s}\n", a, b, 1000 + a * 10 + b, 1000 + a, v, g
        st[++n] = "ST-" a "-" b
        for (c = 1; c <= 2; c++) {
          f = (bad == "leaf" && a == 5 && b == 2 && c == 2) ? ", faults: [never_upgrades]" : ""
          printf "  - {serial: ST-%d-%d-%d, teskid: %d, type: station, parent: %d, %s%s}\n", a, b, c,
            10000 + a * 100 + b * 10 + c, 1000 + a * 10 + b, v, f
          st[++n] = "ST-" a "-" b "-" c
          if (m < 15) {
            m++
            printf "  - {serial: CAM-%d, teskid: %d, type: camera, parent: %d, versions: {ruod: \"12\", vuod: \"3.0\"}}\n",
              m, 20000 + m, 10000 + a * 100 + b * 10 + c
            cam[m] = "CAM-" m
          }
        }
      }
    }
    printf "tasks:\n  - {pub_id: 1, prod: tesk.rom.s1, package: rom_V2.0, devices: ["
    for (i = 1; i <= n; i++) printf "%s%s", st[i], (i < n ? ", " : "]}\n")
    printf "  - {pub_id: 2, prod: cam.vuod.c1, package: vuod_3.1, devices: ["
    for (i = 1; i <= m; i++) printf "%s%s", cam[i], (i < m ? ", " : "]}\n")
    print "faults: []"
  }'
}
if part memory; then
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
idle_hwm=$(kib VmHWM)
memory_beside_empty
idle_memory=$AGENT_MEMORY empty_memory=$EMPTY_MEMORY idle_own_file=$AGENT_OWN_FILE
stop_run

# After failures: the station server refuses every login for three
# simulated hours (a hundred times faster than real time) while the agent
# works a task of four stations and sweeps their versions, and each refusal
# is logged with its call stack. Memory after the first hour, beside the
# idle figure, and after the third.
site_stations bench-failures 4 V1.0 "{path: /api/login, fault: refuse, from: 30, until: 10830}" \
  >"$RUNS/site-failures.yaml"
start_run failures "$RUNS/site-failures.yaml" "[0, 23]" "+0 x100"
stacks() { cat "$RUN"/logs/log* "$RUN"/logs/query_version* 2>/dev/null | grep -c '^  callstack:' || true; }
sleep 36.3
memory_beside_empty
hour1_memory=$AGENT_MEMORY
hour1_stacks=$(stacks)
sleep 70
memory_beside_empty
hour3_memory=$AGENT_MEMORY
hour3_stacks=$(stacks)
stop_run

echo
printf '%-34s %s\n' "machine" "$(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)"
printf '%-34s %s\n' "libc6-dbg" "$(dpkg-query -W -f='${Status}' libc6-dbg 2>/dev/null | grep -q 'install ok installed' && echo installed || echo 'not installed')"
printf '%-34s %.0f ms\n' "start to first hub request" "$(awk -v f="${first:-0}" 'BEGIN {print f * 1000}')"
printf '%-34s %.4f %% of one core (%.1f ms of CPU over %.0f s)\n' "idle CPU" \
  "$(awk -v t="$idle_ns" -v e="$idle_elapsed" 'BEGIN {print 100 * t / 1e9 / e}')" \
  "$(awk -v t="$idle_ns" 'BEGIN {print t / 1e6}')" "$idle_elapsed"
printf '%-34s %.1f ms of CPU\n' "start, to the first hub request" "$(awk -v t="$start_ns" 'BEGIN {print t / 1e6}')"
echo
printf '%-34s %7s %7s %7s\n' "memory" "resident" "PSS" "private"
print_memory "empty program, same libraries" "$empty_memory"
print_memory "agent idle ${IDLE_SECONDS} s (peak $(mib "$idle_hwm"))" "$idle_memory"
print_memory "agent after 1 h of failures" "$hour1_memory"
print_memory "agent after 3 h of failures" "$hour3_memory"
printf '%-34s %s after 1 h, %s after 3 h\n' "call stacks logged" "$hour1_stacks" "$hour3_stacks"
printf '%-34s %s KiB private (its text %s KiB)\n' "agent idle, its own program file" "$idle_own_file" \
  "$(size -A "$ROOT/build-bench/fwagent" | awk '$1 == ".text" {printf "%d", $2 / 1024}')"
read -r er _ _ <<<"$empty_memory"
read -r ir _ iv <<<"$idle_memory"
read -r h1r _ _ <<<"$hour1_memory"
read -r h3r _ _ <<<"$hour3_memory"
printf '%-34s %s MiB private (goal < 3), resident %+.1f MiB beside the empty program (goal within 1)\n' "idle" \
  "$(mib "$iv")" "$(awk -v a="$ir" -v b="$er" 'BEGIN {print (a - b) / 1024}')"
printf '%-34s %+.1f MiB resident beside idle after 1 h (goal within 5), %+.1f MiB from the 1st to the 3rd hour\n' \
  "failures" "$(awk -v a="$h1r" -v b="$ir" 'BEGIN {print (a - b) / 1024}')" "$(awk -v a="$h3r" -v b="$h1r" 'BEGIN {print (a - b) / 1024}')"
fi

if part devices; then

# Per device: a task whose N devices already run its target. The agent's
# CPU between the hub's first and its FWAGENT_BENCH_SAMPLE-th (300) report
# of the task, per device evaluated in between, and its peak memory by
# then, when the whole list of N devices is long held; beside it how often
# the agent's threads blocked per device. The agent runs as the service
# runs it (MANAGED): its status line goes to a manager after each change.
# Beside it, at the same time, the protocol's floor (fwagent_protocol_floor:
# the same requests and statements per device with the bare libraries, in
# one thread) against a sitesim of its own of the same site, measured the
# same way. Each device costs ten seconds of paced
# station-server requests, so these runs go FWAGENT_BENCH_SPEED (100) times
# faster than real time (faster, and the agent's time-outs shrink below
# what a busy loopback answers in). They start at 02:00, right after the
# version sweep's hours [1, 2], which keeps the sweep out of the figures.
SPEED="${FWAGENT_BENCH_SPEED:-100}"
SAMPLE="${FWAGENT_BENCH_SAMPLE:-300}"
CLOCK="@$(date +%F) 02:00:00 x$SPEED"
# sample PID M [FROM]: the CPU and the waits of PID from the hub's FROM-th
# (first) to its M-th report; sets S_NS, S_WAITS and S_DEVICES (the
# devices in between).
sample() {
  local first_cpu="" first_waits=0 first_count=0 count
  for _ in $(seq 1 12000); do
    count=$(reports)
    if [ -z "$first_cpu" ] && [ "$count" -ge "${3:-1}" ]; then
      first_cpu=$(cpu_ns "$1") first_waits=$(waits "$1") first_count=$count
    fi
    if [ -n "$first_cpu" ] && [ "$count" -ge "$2" ]; then
      S_NS=$(($(cpu_ns "$1") - first_cpu)) S_WAITS=$(($(waits "$1") - first_waits)) S_DEVICES=$((count - first_count))
      return 0
    fi
    sleep 0.05
  done
  echo "the hub did not get $2 reports (see $RUN)" >&2
  return 1
}
# What one blocking wait costs a thread on this machine, bare.
WAIT_US=$("$ROOT/build-bench/fwagent_round_trip")
echo
printf '%-34s %s us of CPU\n' "a blocking wait, bare" "$WAIT_US"
printf '%8s %10s %14s %14s %8s %14s %14s %14s\n' "devices" "evaluated" "agent (ms/dev)" "floor (ms/dev)" "ratio" \
  "agent waits" "floor waits" "peak (KiB)"
# floor_sample PID M FROM: in the background, the floor's sample into
# $F_RUN/sample, so that it runs at the same time as the agent's.
floor_sample() {
  (RUN=$F_RUN; sample "$1" "$2" "$3" && echo "$S_NS $S_WAITS $S_DEVICES" >"$F_RUN/sample") &
  FLOOR_SAMPLER=$!
}
start_floor() {
  setsid "${SPEED_ENV[@]}" env FWAGENT_TEST_DB_NAME=kesa_floor "$ROOT/build-bench/fwagent_protocol_floor" \
    "$F_HUB" "$F_KESA" "bench-$n" net-bench 1 "$m" &
  F_PID=$!
  EXTRA_PIDS+=("$F_PID")
}
# The floor's site has a database of its own.
"$TESTDB_CLIENT" --no-defaults --socket="$FWAGENT_TEST_DB_SOCKET" -uroot <<SQL
CREATE DATABASE kesa_floor CHARACTER SET utf8mb4;
GRANT ALL PRIVILEGES ON kesa_floor.* TO 'kesa'@'%';
SQL
"$TESTDB_CLIENT" --no-defaults --socket="$FWAGENT_TEST_DB_SOCKET" -uroot kesa_floor <"$ROOT/tests/support/schema.sql"
row() {  # row LABEL "NS WAITS DEVICES" (the agent's) "NS WAITS DEVICES" (the floor's) PEAK
  local a aw e f fw fe
  read -r a aw e <<<"$2"
  read -r f fw fe <<<"$3"
  awk -v n="$1" -v e="$e" -v a="$a" -v aw="$aw" -v fe="$fe" -v f="$f" -v fw="$fw" -v m="$4" 'BEGIN {
    printf "%8s %10d %14.3f %14.3f %8.2f %14.1f %14.1f %14s\n", n, e, a / e / 1e6, f / fe / 1e6, (a / e) / (f / fe),
      aw / e, fw / fe, m
  }'
}
for n in ${FWAGENT_BENCH_DEVICES:-100 1000 10000}; do
  m=$((n < SAMPLE ? n : SAMPLE))
  site_on_target "$n" >"$RUNS/site-$n.yaml"
  # The agent and its floor run at the same time, each against a sitesim
  # of its own: the speed of this kind of machine swings for tens of
  # seconds at a time, and a swing then meets both alike (both mostly wait
  # on the station server's pace, a few per cent of a core each).
  SIM_DB=kesa_floor SIM_SOCKET="kesa:floor-$$" start_sim "floor-$n" "$RUNS/site-$n.yaml" "$CLOCK"
  F_RUN=$RUN F_SIM=$SIM_PID F_HUB=$HUB_URL F_KESA=$KESA_URL
  EXTRA_PIDS+=("$F_SIM")
  rm -f "$F_RUN/sample"
  start_floor
  floor_sample "$F_PID" "$m" 1
  MANAGED=1 start_run "on-target-$n" "$RUNS/site-$n.yaml" "[1, 2]" "$CLOCK"
  sample "$AGENT_PID" "$m"
  agent="$S_NS $S_WAITS $S_DEVICES"
  hwm=$(kib VmHWM)
  wait "$FLOOR_SAMPLER" || true
  floor=$(cat "$F_RUN/sample" 2>/dev/null) || { echo "the floor's sample failed (see $F_RUN)" >&2; exit 1; }
  # A list that fits the sample whole is checked again in the next cycle,
  # as a site on target is for months (the hub already holds every 4),
  # beside a second floor run of the same devices.
  next=""
  if [ "$n" -le "$SAMPLE" ]; then
    stop_pids "$F_PID"
    rm -f "$F_RUN/sample"
    start_floor
    floor_sample "$F_PID" $((2 * m)) $((m + 1))
    sample "$AGENT_PID" $((2 * n)) $((n + 1))
    next="$S_NS $S_WAITS $S_DEVICES"
    wait "$FLOOR_SAMPLER" || true
    next_floor=$(cat "$F_RUN/sample" 2>/dev/null) || { echo "the floor's sample failed (see $F_RUN)" >&2; exit 1; }
  fi
  stop_run
  stop_pids "$F_PID" "$F_SIM"
  EXTRA_PIDS=()
  site_sweep_faketime
  row "$n" "$agent" "$floor" "$hwm"
  [ -n "$next" ] && row "$n+" "$next" "$next_floor" "(next cycle)"
  eval "hwm_$n=$hwm"
  # The agent's per device over the floor's, of this size.
  eval "rel_$n=$(awk -v s="$agent $floor" 'BEGIN {split(s, v, " "); print (v[1] / v[3]) / (v[4] / v[6])}')"
done
if [ -n "${hwm_100:-}" ] && [ -n "${hwm_10000:-}" ]; then
  printf '%-34s %.2f KiB\n' "memory per listed device" "$(awk -v a="$hwm_100" -v b="$hwm_10000" 'BEGIN {print (b - a) / 9900}')"
  # What a device costs must not grow with the devices listed beside it
  # (work per listed device and cycle, a whole-state copy per change): the
  # ratio to the floor at 10,000 listed over that at 100, each against the
  # floor of its own run so that the machine's load of the hour cancels.
  printf '%-34s %.2f (goal at most 1.2)\n' "CPU per device, 10,000 ÷ 100 listed" \
    "$(awk -v a="$rel_100" -v b="$rel_10000" 'BEGIN {print b / a}')"
fi

fi

# The instructions per device, counted: the CPU figures above swing with
# this kind of machine's speed by tens of per cent from one minute to the
# next, an instruction count does not. The agent (all its threads) and the
# floor each run under callgrind in real time through a task of 2 and one
# of 6 devices on target, first cycle; per device is the difference over
# the 4 devices more. Only what runs in the processes themselves counts
# (their code and the libraries'), not the kernel's share of the calls.
if part instructions; then
  install_missing valgrind
  # The version sweep's hours well away from now, in real time.
  hour=$((10#$(date +%H)))
  SWEEP="[$((hour <= 20 ? hour + 2 : 1)), $((hour <= 20 ? hour + 3 : 2))]"
  # counted WHAT N: sets COUNT to the instructions of WHAT (agent or
  # floor) through the first cycle of N devices on target.
  counted() {
    local out="$RUNS/instructions-$1-$2" program
    site_on_target "$2" >"$RUNS/site-count-$2.yaml"
    local -a callgrind=(valgrind --tool=callgrind --callgrind-out-file="$out" --dump-instr=no)
    if [ "$1" = agent ]; then
      AGENT_WRAP=("${callgrind[@]}" --log-file="$RUNS/callgrind-$2.log")
      start_run "count-$1-$2" "$RUNS/site-count-$2.yaml" "$SWEEP"
      AGENT_WRAP=()
      program=$AGENT_PID
    else
      start_sim "count-$1-$2" "$RUNS/site-count-$2.yaml"
      setsid "${callgrind[@]}" "$ROOT/build-bench/fwagent_protocol_floor" "$HUB_URL" "$KESA_URL" "bench-$2" net-bench 1 "$2" \
        >"$RUN/counted.out" 2>&1 &
      program=$!
    fi
    EXTRA_PIDS+=("$SIM_PID" "$program")
    for _ in $(seq 1 $((2400 + 400 * $2))); do
      [ "$(reports)" -ge "$2" ] && break
      sleep 0.05
    done
    if [ "$(reports)" -lt "$2" ]; then
      echo "$1: the hub did not get $2 reports (see $RUN)" >&2
      exit 1
    fi
    # (the agent stops at SIGTERM and callgrind writes its count then; the
    # floor waits for a signal and ends at it)
    stop_pids "$program" "$SIM_PID"
    EXTRA_PIDS=() AGENT_PID="" SIM_PID=""
    COUNT=$(awk '$1 == "totals:" {print $2}' "$out")
    [[ "$COUNT" =~ ^[0-9]+$ ]] || { echo "$1: no count in $out" >&2; exit 1; }
  }
  echo
  printf '%-34s %16s %16s %8s\n' "instructions per device (callgrind)" "agent" "floor" "ratio"
  counted agent 2; a2=$COUNT
  counted agent 6; a6=$COUNT
  counted floor 2; f2=$COUNT
  counted floor 6; f6=$COUNT
  # Per device: (the count at 6 - the count at 2) / 4.
  awk -v a2="$a2" -v a6="$a6" -v f2="$f2" -v f6="$f6" 'BEGIN {
    a = (a6 - a2) / 4; f = (f6 - f2) / 4
    printf "%-34s %16d %16d %8.2f\n", "on target, first cycle", a, f, a / f
  }'
fi
# A rollout: the 50-device site of four levels, every device from status 0
# to its final status, beside its floor (fwagent_rollout_floor: the
# protocol's mandated pauses and the site's delays alone, as if every
# request took no time); then the same site with one station that never
# upgrades, whose watch holds the loop for 72 hours. The clock runs
# FWAGENT_ROLLOUT_SPEED (250) and FWAGENT_ROLLOUT_BAD_SPEED (1000) times
# faster than real time: every millisecond the agent works counts that
# many in the figure, so the first run goes slower.
ROLLOUT_SPEED="${FWAGENT_ROLLOUT_SPEED:-250}"
ROLLOUT_BAD_SPEED="${FWAGENT_ROLLOUT_BAD_SPEED:-1000}"
# Simulated seconds from the first task list to the first moment when
# every device of every task has a final status (4 or 5), or nothing yet;
# with serials (separated by spaces), every device but those.
rollout_seconds() {
  awk -v n="$1" -v except="${2:-}" '
    BEGIN { split(except, ex, " "); for (i in ex) skip["\"serial\":\"" ex[i] "\""] = 1 }
    start == "" && /"peer":"hub"/ && /"path":"\/api\/pub\/fw"/ { match($0, /"at":[0-9.e+-]+/); start = substr($0, RSTART + 5, RLENGTH - 5) }
    /"event":"status"/ {
      match($0, /"serial":"[^"]*"/); key = substr($0, RSTART, RLENGTH)
      if (key in skip) next
      match($0, /"pub_id":[0-9]+/); key = key substr($0, RSTART, RLENGTH)
      match($0, /"status":[0-9]+/); s = substr($0, RSTART + 9, RLENGTH - 9)
      if ((s == 4 || s == 5) && !(key in final)) { final[key] = 1; done++ }
      if (done == n) { match($0, /"at":[0-9.e+-]+/); printf "%.0f\n", substr($0, RSTART + 5, RLENGTH - 5) - start; exit }
    }' "$RUN/journal.jsonl" 2>/dev/null
}
# rollout LABEL NAME SITE_FILE SPEED [CONF [SLOW_SERIALS]]: runs it (the
# agent's configuration extended by CONF) and prints its row; with a
# station that never upgrades (and the devices below it, separated by
# spaces), the time of the last device outside them as well.
rollout() {
  local floor bound best lanes took="" healthy="" devices limit broken calls outside
  part rollouts || return 0
  # FWAGENT_ROLLOUT_ROWS (a grep pattern) runs the rows whose label matches.
  if [ -n "${FWAGENT_ROLLOUT_ROWS:-}" ] && ! grep -qE "$FWAGENT_ROLLOUT_ROWS" <<<"$1"; then return 0; fi
  floor=$("$ROOT/build-bench/fwagent_rollout_floor" "$3")
  lanes=1
  case "${5:-}" in *"station_calls: 2"*) lanes=2 ;; esac
  bound=$("$ROOT/build-bench/fwagent_rollout_floor" --lower-bound "$lanes" "$3")
  best=$("$ROOT/build-bench/fwagent_rollout_floor" --best-schedule "$3")
  devices=$(grep -c '^  - {serial:' "$3")
  outside=$((devices - $(wc -w <<<"${6:-}")))
  limit=$(awk -v f="$floor" -v s="$4" 'BEGIN {printf "%d", (f * 2 / s + 120) * 2}')
  RUN_CONF="${5:-}" start_run "$2" "$3" "[1, 2]" "@$(date +%F) 02:00:00 x$4"
  for _ in $(seq 1 "$limit"); do
    [ -n "${6:-}" ] && [ -z "$healthy" ] && healthy=$(rollout_seconds "$outside" "$6")
    took=$(rollout_seconds "$devices")
    [ -n "$took" ] && break
    sleep 0.5
  done
  # (the last healthy device may be the last of all, reported after the look above)
  [ -n "${6:-}" ] && [ -z "$healthy" ] && healthy=$(rollout_seconds "$outside" "$6")
  stop_run
  if [ -z "$took" ]; then
    echo "$2: the rollout did not end (see $RUN)" >&2
    exit 1
  fi
  # What the protocol checker finds in the run's journal (0: nothing).
  broken=$({ "$ROOT/build-bench/sitesim" --site "$3" --check "$RUN/journal.jsonl" || true; } | wc -l)
  # The station server's paced device calls of the whole run.
  calls=$(grep -c '"path":"/api/telop/' "$RUN/journal.jsonl" || true)
  awk -v l="$1" -v a="$took" -v f="$floor" -v s="$4" -v h="${healthy:--}" -v b="$broken" -v lb="$bound" -v c="$calls" \
    -v bs="$best" 'BEGIN {printf "%-44s %6s %10d %10d %7.4f %10d %10d %7.2f %7d %12s %7s\n", l, "x" s, a, f, a / f, lb, bs,
      a / bs, c, h, b}'
}
# A site of 500 stations on three levels (20 under the station server, 4
# under each of those, 5 under each of the 80), one task: side by side,
# the pace of station-server calls (10 s between a login and its call)
# becomes the limit.
site_big() {
  awk 'BEGIN {
    print "ident: bench-big\nnetwork: net-bench\ndevices:"
    v = "versions: {rom: V1.0, app: \"1.0\", ptt: P1, rdt: R1}"
    for (a = 1; a <= 20; a++) {
      printf "  - {serial: B-%d, teskid: %d, type: station, parent: 0, %s}\n", a, 1000 + a, v; st[++n] = "B-" a
      for (b = 1; b <= 4; b++) {
        printf "  - {serial: B-%d-%d, teskid: %d, type: station, parent: %d, %s}\n", a, b, 2000 + a * 10 + b, 1000 + a, v
        st[++n] = "B-" a "-" b
        for (c = 1; c <= 5; c++) {
          printf "  - {serial: B-%d-%d-%d, teskid: %d, type: station, parent: %d, %s}\n", a, b, c,
            10000 + a * 100 + b * 10 + c, 2000 + a * 10 + b, v
          st[++n] = "B-" a "-" b "-" c
        }
      }
    }
    printf "tasks:\n  - {pub_id: 1, prod: tesk.rom.s1, package: rom_V2.0, devices: ["
    for (i = 1; i <= n; i++) printf "%s%s", st[i], (i < n ? ", " : "]}\n")
    print "faults: []"
  }'
}
# The floor is the serial road's (its waits add up); side by side
# (parallel.devices) the devices' waits overlap, and no order of work can
# beat the critical path: the longest time of any one device alone.
PARALLEL_CONF=$'parallel:\n  devices: 16\n'
PARALLEL_CONF2=$'parallel:\n  devices: 16\n  station_calls: 2\n'
echo
site_rollout >"$RUNS/site-rollout.yaml"
part rollouts && printf '%-44s %12s\n' "critical path of the 50 devices (s)" "$("$ROOT/build-bench/fwagent_rollout_floor" --critical-path "$RUNS/site-rollout.yaml")"
# Beside the serial floor: the lower bound no agent side by side can beat
# (fwagent_rollout_floor --lower-bound), a good schedule side by side that
# the floor program finds itself (--best-schedule, the paced calls at no
# cost) and the agent's time over it, and the station server's paced
# device calls the run made.
printf '%-44s %6s %10s %10s %7s %10s %10s %7s %7s %12s %7s\n' "rollout of 50 devices, 4 levels" "clock" "agent (s)" \
  "floor (s)" "ratio" "bound (s)" "best (s)" "÷best" "calls" "healthy (s)" "broken"
rollout "every device upgrades" rollout "$RUNS/site-rollout.yaml" "$ROLLOUT_SPEED"
rollout "every device upgrades, 16 in flight" rollout-par "$RUNS/site-rollout.yaml" "$ROLLOUT_SPEED" "$PARALLEL_CONF"
rollout "every device upgrades, 16, 2 station calls" rollout-par2 "$RUNS/site-rollout.yaml" "$ROLLOUT_SPEED" \
  "$PARALLEL_CONF2"
# The healthy site at the clock of the rows below, whose last column it is
# to be compared with (the agent's own time counts four times as much).
rollout "every device upgrades, 16, x$ROLLOUT_BAD_SPEED" rollout-par-bad-clock "$RUNS/site-rollout.yaml" \
  "$ROLLOUT_BAD_SPEED" "$PARALLEL_CONF"
site_rollout leaf >"$RUNS/site-rollout-bad.yaml"
rollout "one station never upgrades" rollout-bad "$RUNS/site-rollout-bad.yaml" "$ROLLOUT_BAD_SPEED" "" ST-5-2-2
rollout "one station never upgrades, 16 in flight" rollout-bad-par "$RUNS/site-rollout-bad.yaml" "$ROLLOUT_BAD_SPEED" \
  "$PARALLEL_CONF" ST-5-2-2
# A station of the second level, with two stations and two cameras below
# it, never upgrades: the hops through it go first, so it holds nobody
# outside its subtree (its last column: the devices outside it).
site_rollout mid >"$RUNS/site-rollout-bad-mid.yaml"
rollout "a station with 4 below never upgrades, 16" rollout-bad-mid "$RUNS/site-rollout-bad-mid.yaml" \
  "$ROLLOUT_BAD_SPEED" "$PARALLEL_CONF" "ST-1-1 ST-1-1-1 ST-1-1-2 CAM-1 CAM-2"
site_big >"$RUNS/site-big.yaml"
rollout "500 stations, 64 in flight" big-par "$RUNS/site-big.yaml" "$ROLLOUT_SPEED" $'parallel:\n  devices: 64\n  relays: 64\n'
rollout "500 stations, 64, 2 station calls" big-par2 "$RUNS/site-big.yaml" "$ROLLOUT_SPEED" \
  $'parallel:\n  devices: 64\n  relays: 64\n  station_calls: 2\n'
