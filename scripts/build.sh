#!/usr/bin/env bash
# Installs what is missing, then builds fwagent (optimised, with debug
# information for the call stacks in the log) into build/.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFWAGENT_TESTS=OFF -DFWAGENT_WERROR=OFF >/dev/null
cmake --build "$ROOT/build" --target fwagent
