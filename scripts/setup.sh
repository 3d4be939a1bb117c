#!/usr/bin/env bash
# Installs, with apt-get and only when missing, every Debian package that
# fwagent builds, tests and runs with. Idempotent and quiet when all is there.
set -euo pipefail

PACKAGES=(
  # tool chain (ccache: a second test run compiles only what changed; mold
  # links the test programs)
  g++ cmake ninja-build pkg-config git ccache mold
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
[ "$(id -u)" -ne 0 ] && SUDO=sudo
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
