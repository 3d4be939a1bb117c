#!/usr/bin/env bash
# Makes (once) and keeps a Debian 12 tree that systemd-nspawn boots for the
# tests of the package under a real systemd, with what the package needs
# at run time already installed, so that the container never needs the
# network: the runtime dependencies of the given .deb and libfaketime (the
# tests run the agent a hundred times faster than real time).
#
#   scripts/nspawn-root.sh ROOT [DEB]
#
# Run as root. The first run takes a few minutes (debootstrap); later runs
# only install dependencies that the package gained since. Without DEB it
# only makes the tree (scripts/test.sh starts that beside the build). Runs
# one at a time: a second waits for the first. Set FWAGENT_DEBIAN_MIRROR to
# use another mirror than apt's own.
set -euo pipefail

ROOT="$1"
DEB="${2:-}"
[ "$(id -u)" -eq 0 ] || { echo "nspawn-root: needs root" >&2; exit 1; }
mkdir -p "$(dirname "$ROOT")"
exec 9>"$ROOT.lock"
flock 9

# The mirror that apt already uses here (the first Debian one it lists).
mirror() {
  local m
  m="$(grep -hsE '^(URIs:|deb )' /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list /etc/apt/sources.list |
       grep -oE 'https?://[^ ]+/debian/?( |$)' | grep -v security | head -n 1 | tr -d ' ')"
  echo "${m:-http://deb.debian.org/debian}"
}

# debootstrap into a scratch directory, moved into place only when whole:
# an interrupted first run leaves no half tree that later runs would boot.
if [ ! -e "$ROOT/etc/os-release" ]; then
  rm -rf "$ROOT.new"
  mkdir -p "$(dirname "$ROOT")"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus bookworm "$ROOT.new" \
    "${FWAGENT_DEBIAN_MIRROR:-$(mirror)}" >"$ROOT.log" 2>&1 || {
    tail -n 30 "$ROOT.log" >&2
    echo "nspawn-root: debootstrap failed (log: $ROOT.log)" >&2
    exit 1
  }
  # debootstrap copies the machine's host name; the container has its own.
  echo fwagent-test >"$ROOT.new/etc/hostname"
  # No console logins: the container runs services only, and a getty on
  # nspawn's console only slows the boot and its end.
  rm -f "$ROOT.new/etc/systemd/system/getty.target.wants/"*
  rm -rf "$ROOT"
  mv "$ROOT.new" "$ROOT"
fi

[ -n "$DEB" ] || exit 0

# The package's dependencies by name (a version bound is met by bookworm;
# of alternatives the first), and libfaketime.
wanted="$(dpkg-deb -f "$DEB" Depends | tr ',' '\n' | sed -E 's/\|.*//; s/\(.*\)//; s/[[:space:]]//g' |
          grep -v '^$' | sort -u | tr '\n' ' ')libfaketime"
if [ "$(cat "$ROOT/.fwagent-deps" 2>/dev/null)" != "$wanted" ]; then
  # nspawn without --private-network: the host's network, to reach the mirror.
  # shellcheck disable=SC2086
  SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn -q -D "$ROOT" --register=no --keep-unit --pipe \
    /bin/sh -c "export DEBIAN_FRONTEND=noninteractive; apt-get update -qq && \
      apt-get install -y -qq --no-install-recommends $wanted && apt-get clean" >"$ROOT.log" 2>&1 || {
    tail -n 30 "$ROOT.log" >&2
    echo "nspawn-root: installing $wanted failed (log: $ROOT.log)" >&2
    exit 1
  }
  echo "$wanted" >"$ROOT/.fwagent-deps"
fi
