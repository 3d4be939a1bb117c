#!/usr/bin/env bash
# Builds fwagent's Debian package with the standard tools (dpkg-buildpackage,
# debhelper) from the work tree as it stands, and leaves
# fwagent_<version>_<arch>.deb in build/ (or in the directory given).
#
# The version carries the build: <changelog's version>+git<UTC time>.<commit>,
# the time the commit's, or the build's when the work tree has changes, so
# that apt upgrades one build with a later one and dpkg -l tells them apart.
#
#   scripts/package.sh [OUTDIR]
#
# Install it with: apt-get install ./build/fwagent_<version>_<arch>.deb
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="$(mkdir -p "${1:-$ROOT/build}" && cd "${1:-$ROOT/build}" && pwd)"

"$ROOT/scripts/setup.sh"

# dpkg-buildpackage writes beside the source tree: build in a copy of the
# tracked and new files (no earlier builds) in a directory of its own,
# the same one for every checkout (~/.cache/fwagent-package, or
# FWAGENT_PACKAGE_WORK), so that the compiler cache finds the same paths
# and compiles only what changed. One package build at a time holds it.
WORK="${FWAGENT_PACKAGE_WORK:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/fwagent-package}"
mkdir -p "$WORK"
exec 9>"$WORK/.lock"
flock 9
SRC="$WORK/fwagent"
rm -rf "$SRC" "$WORK"/fwagent_* "$WORK"/build.log
mkdir -p "$SRC"
# debhelper gives the build a home of its own: the cache is named.
if command -v ccache >/dev/null; then
  CCACHE_DIR="${CCACHE_DIR:-$(ccache --get-config cache_dir)}"
  export CCACHE_DIR
fi
cd "$ROOT"
git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
  [ -e "$f" ] && cp --parents -P -- "$f" "$SRC/"
done

export FWAGENT_REVISION
FWAGENT_REVISION="$(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
if [ "$FWAGENT_REVISION" != unknown ] && git diff --quiet HEAD -- 2>/dev/null &&
   [ -z "$(git ls-files --others --exclude-standard)" ]; then
  stamp="$(TZ=UTC git log -1 --format=%cd --date=format-local:%Y%m%d%H%M%S)"
else
  stamp="$(date -u +%Y%m%d%H%M%S)"
fi
base="$(sed -n '1s/^fwagent (\([^)+]*\).*/\1/p' debian/changelog)"
VERSION="$base+git$stamp.$FWAGENT_REVISION"
sed -i "1s/^fwagent ([^)]*)/fwagent ($VERSION)/" "$SRC/debian/changelog"
export DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}"
(cd "$SRC" && dpkg-buildpackage --no-sign -b) >"$WORK/build.log" 2>&1 || {
  tail -n 60 "$WORK/build.log" >&2
  echo "package: dpkg-buildpackage failed" >&2
  exit 1
}

debs=("$WORK"/fwagent_*.deb)
mv -f "${debs[@]}" "$OUT/"
for d in "${debs[@]}"; do echo "$OUT/$(basename "$d")"; done
