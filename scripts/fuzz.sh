#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (coverage, ASan and UBSan) and
# runs each for SECONDS (60) from its seed corpus in fuzz/corpus/<target>.
# What the fuzzer finds new is kept in build-fuzz/corpus/<target>; a crash,
# a sanitizer report or a broken invariant stops the run, leaves the input
# as build-fuzz/crash-<target>-* and fails the script. Prints the number of
# runs of each target.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]      targets: config sysconfig
#                                              envelope props catalogue token logclean
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SECONDS_EACH="${1:-60}"
shift || true
TARGETS=("$@")
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=(config sysconfig envelope props catalogue token logclean)

"$ROOT/scripts/setup.sh"
# clang and its libFuzzer runtime serve the fuzz build only.
missing=()
for pkg in clang libclang-rt-dev; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

BUILD="$ROOT/build-fuzz"
CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFWAGENT_TESTS=OFF \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
  -DFWAGENT_FUZZ=ON -DFWAGENT_WERROR=OFF >/dev/null
cmake --build "$BUILD" --target "${TARGETS[@]/%/_fuzz}"

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ASAN_OPTIONS="detect_leaks=1"
printf '\n%-12s %12s %10s\n' "target" "runs" "seconds"
for t in "${TARGETS[@]}"; do
  mkdir -p "$BUILD/corpus/$t"
  log="$BUILD/fuzz-$t.log"
  # The readers of peer replies and records get inputs long enough to nest
  # far past their depth bound.
  maxlen=()
  case "$t" in envelope | sysconfig | props) maxlen=(-max_len=262144) ;; esac
  # -timeout: one input running longer than 10 s counts as a hang.
  if ! "$BUILD/fuzz/${t}_fuzz" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 "${maxlen[@]}" \
      -artifact_prefix="$BUILD/crash-$t-" -print_final_stats=1 \
      "$BUILD/corpus/$t" "$ROOT/fuzz/corpus/$t" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "fuzz target $t failed; the input is in $BUILD/crash-$t-*" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  printf '%-12s %12s %10s\n' "$t" "${runs:-?}" "$SECONDS_EACH"
done
