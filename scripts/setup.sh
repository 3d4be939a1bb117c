#!/usr/bin/env bash
# Installs, with apt-get and only when missing, every Debian package that
# fwagent builds, tests and runs with, and says which. Idempotent and quiet
# when all is there. Needs Debian 12, root or sudo, and apt's network.
#
# Installing a server package starts its service and enables it at boot;
# the tests and the demo start servers of their own, so a database server
# or a metrics exporter that this script brings in is stopped and disabled
# again: it leaves no new network service listening.
set -euo pipefail

PACKAGES=(
  # tool chain (ccache: a second test run compiles only what changed; mold
  # links the test programs; lld links the agent as the package does, its
  # start-up code side by side)
  g++ cmake ninja-build pkg-config git ccache mold lld
  # libraries the agent links
  libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev libssl-dev zlib1g-dev
  libutf8proc-dev libfmt-dev libsoci-dev libmariadb-dev libboost-stacktrace-dev libsystemd-dev libdw-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  mariadb-server mariadb-client faketime
  # certificates made by the tests of HTTPS downloads
  openssl
  # the Debian package (scripts/package.sh) and its checks; the metrics'
  # reader in the tests
  debhelper dpkg-dev lintian prometheus-node-exporter
  # a real systemd for the package's unit: a Debian tree booted as a
  # container
  systemd-container debootstrap
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup: not root and no sudo: run as root, or install sudo" >&2; exit 1; }
  SUDO=sudo
fi
echo "setup: installing with apt-get: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive

# Services of the packages installed now, which stay off. A policy that
# refuses service starts (when the machine has none of its own) keeps them
# from starting at all during the install.
SERVICES=()
for p in "${missing[@]}"; do
  case "$p" in
    mariadb-server) SERVICES+=(mariadb.service) ;;
    prometheus-node-exporter) SERVICES+=(prometheus-node-exporter.service) ;;
  esac
done
POLICY=""
if [ ${#SERVICES[@]} -gt 0 ] && [ ! -e /usr/sbin/policy-rc.d ]; then
  POLICY=/usr/sbin/policy-rc.d
  trap '$SUDO rm -f "$POLICY"' EXIT
  printf '#!/bin/sh\n# scripts/setup.sh of fwagent: no service starts while it installs\nexit 101\n' |
    $SUDO tee "$POLICY" >/dev/null
  $SUDO chmod 755 "$POLICY"
fi
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
if [ -n "$POLICY" ]; then $SUDO rm -f "$POLICY"; fi
for unit in "${SERVICES[@]}"; do
  # Offline (no systemd running, a container) disable only removes the
  # links that would start it at boot.
  if [ -d /run/systemd/system ]; then
    $SUDO systemctl disable --now "$unit" >/dev/null 2>&1 || true
  else
    $SUDO systemctl disable "$unit" >/dev/null 2>&1 || true
  fi
  echo "setup: $unit stopped and disabled (the tests and the demo start their own)" >&2
done
