#!/usr/bin/env bash
# Builds fwagent's Debian package with the standard tools (dpkg-buildpackage,
# debhelper) from the work tree as it stands, and leaves
# fwagent_<version>_<arch>.deb in build/ (or in the directory given).
#
#   scripts/package.sh [OUTDIR]
#
# Install it with: apt-get install ./build/fwagent_<version>_<arch>.deb
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="$(mkdir -p "${1:-$ROOT/build}" && cd "${1:-$ROOT/build}" && pwd)"

"$ROOT/scripts/setup.sh"

# dpkg-buildpackage writes beside the source tree: build in a copy of the
# tracked and new files (no earlier builds) inside a scratch directory.
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
SRC="$WORK/fwagent"
mkdir -p "$SRC"
cd "$ROOT"
git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
  [ -e "$f" ] && cp --parents -P -- "$f" "$SRC/"
done

export FWAGENT_REVISION
FWAGENT_REVISION="$(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
export DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}"
(cd "$SRC" && dpkg-buildpackage --no-sign -b) >"$WORK/build.log" 2>&1 || {
  tail -n 60 "$WORK/build.log" >&2
  echo "package: dpkg-buildpackage failed" >&2
  exit 1
}

debs=("$WORK"/fwagent_*.deb)
mv -f "${debs[@]}" "$OUT/"
for d in "${debs[@]}"; do echo "$OUT/$(basename "$d")"; done
