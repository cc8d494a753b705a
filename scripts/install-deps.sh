#!/usr/bin/env bash
# Installs the Debian packages this project needs, only those that are missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libmariadb-dev mariadb-server mariadb-client
  qt6-base-dev qt6-httpserver-dev libgcrypt20-dev libicu-dev
  qt6-websockets-dev  # Qt6HttpServer's CMake package requires it; the -dev package does not pull it in
  libgtest-dev
  prometheus  # for promtool, which checks the metrics and the alert rules in the tests
  xvfb xauth
  clang-14 libclang-rt-14-dev
  gnuplot-nox python3
  lintian systemd  # the package's checks: lintian, systemd-analyze verify, systemctl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi

echo "install-deps: installing ${missing[*]}"
$sudo apt-get update -qq
# The server package must not start a system-wide server; ours run from their own folders.
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" \
  || { echo "install-deps: apt-get install failed" >&2; exit 1; }
