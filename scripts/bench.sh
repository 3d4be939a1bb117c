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
cmake --build "$ROOT/build-bench" --target fwagent_bench fwagent sitesim
"$ROOT/build-bench/fwagent_bench" "$@"

# --- the whole process while idle ---------------------------------------------
# fwagent against a simulated site without tasks, at normal speed, for
# FWAGENT_IDLE_SECONDS (60): its resident memory and its share of one core.
IDLE_SECONDS="${FWAGENT_IDLE_SECONDS:-60}"
RUN="$ROOT/build-bench/idle"
# shellcheck source=scripts/site.sh
source "$ROOT/scripts/site.sh"
site_start "$RUN"
setsid "$ROOT/build-bench/sitesim" --site "$ROOT/examples/idle-site.yaml" --data-dir "$RUN/xfer" --no-view \
  --ports-file "$RUN/ports.yaml" --db-host "$FWAGENT_TEST_DB_HOST" --db-pass "$FWAGENT_TEST_DB_PASS" >/dev/null &
SIM_PID=$!
printf 'kesa_port: %s\nlogging:\n  path: logs\nver_query_time: [0, 23]\n' "$(site_wait_ports "$RUN")" >"$RUN/fwagent.yaml"
start=$(date +%s.%N)
setsid "$ROOT/build-bench/fwagent" -conf "$RUN/fwagent.yaml" &
AGENT_PID=$!
sleep "$IDLE_SECONDS"
ticks=$(awk '{print $14 + $15}' "/proc/$AGENT_PID/stat")
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$AGENT_PID/status")
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$AGENT_PID/status")
elapsed=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN {print b - a}')
hz=$(getconf CLK_TCK)
echo
printf '%-22s %s\n' "idle seconds" "$IDLE_SECONDS"
printf '%-22s %s KiB (peak %s KiB)\n' "idle resident memory" "$rss" "$hwm"
printf '%-22s %.3f %% of one core\n' "idle CPU" "$(awk -v t="$ticks" -v h="$hz" -v e="$elapsed" 'BEGIN {print 100 * t / h / e}')"
