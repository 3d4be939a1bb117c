#!/usr/bin/env bash
# A newcomer's first hour on a fresh Debian 12 machine: boots a throwaway
# copy of a Debian 12 tree (the one the package's unit test boots, made
# with debootstrap) with systemd-nspawn, copies the checkout in (tracked
# and new files, no build directories) and runs there exactly what the
# README tells a newcomer to run first: scripts/setup.sh, then
# scripts/demo.sh. Fails when either fails, so that a package that only
# some other script installs, or a step that only works on a developer's
# machine, is found before a newcomer finds it.
#
#   scripts/fresh-box.sh [TREE] [DEMO_ARGS...]
#
# TREE is the Debian tree (build-test/nspawn-root by default, made when
# missing). The container shares the machine's network: apt must reach its
# mirror. Exits 77 with the reason when the container cannot be had (not
# root, no network for debootstrap, no nspawn); scripts/test.sh makes that
# a failure in CI.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TREE="${1:-$ROOT/build-test/nspawn-root}"
shift || true

skip() { echo "fresh-box: skipped: $*" >&2; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "needs root (systemd-nspawn boots the container)"
command -v systemd-nspawn >/dev/null || skip "no systemd-nspawn (package systemd-container; scripts/setup.sh installs it)"
if [ ! -e "$TREE/etc/os-release" ]; then
  "$ROOT/scripts/nspawn-root.sh" "$TREE" || skip "the Debian 12 tree could not be made (debootstrap needs the network)"
fi

# The checkout as a newcomer's clone has it: what git tracks, and new files
# not ignored, without build directories.
COPY="$(mktemp -d)"
trap 'rm -rf "$COPY"' EXIT
cd "$ROOT"
git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
  [ -e "$f" ] && cp --parents -P -- "$f" "$COPY/"
done

# Both commands as the README gives them, in the copy's own directory; the
# demo's arguments (a smaller site) are the only addition.
demo="scripts/demo.sh"
for a in "$@"; do demo+=" $(printf '%q' "$a")"; done
echo "fresh-box: scripts/setup.sh, then $demo, in a fresh Debian 12 container" >&2
status=0
SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn -q --register=no --keep-unit --ephemeral -D "$TREE" \
  --bind-ro="$COPY:/src" --pipe -- /bin/bash -c "
    set -e
    cp -a /src /root/fwagent && cd /root/fwagent
    echo '== scripts/setup.sh'
    time scripts/setup.sh
    # What installing brought in stays off: the demo starts its own.
    if grep -qsx -e mariadbd -e prometheus-node /proc/[0-9]*/comm; then
      echo 'fresh-box: setup.sh left a database server or a metrics exporter running' >&2; exit 1
    fi
    for unit in mariadb.service prometheus-node-exporter.service; do
      if [ \"\$(systemctl is-enabled \$unit 2>/dev/null)\" = enabled ]; then
        echo \"fresh-box: setup.sh left \$unit enabled\" >&2; exit 1
      fi
    done
    echo '== $demo'
    time $demo" </dev/null || status=$?
# nspawn leaves empty directories of the ephemeral copy behind.
find /run/systemd/nspawn -mindepth 1 -type d -empty -delete 2>/dev/null || true
if [ "$status" -ne 0 ]; then
  echo "fresh-box: failed (exit status $status)" >&2
  exit 1
fi
echo "fresh-box: both commands worked on a fresh Debian 12 machine" >&2
