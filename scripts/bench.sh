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
cmake --build "$ROOT/build-bench" --target fwagent_bench
"$ROOT/build-bench/fwagent_bench" "$@"
