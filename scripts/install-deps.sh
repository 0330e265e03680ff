#!/usr/bin/env bash
# Installs what the build, the tests and the demo need and is not yet on the machine.
# Idempotent: packages already installed are left alone; apt runs only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libboost-program-options-dev libboost-filesystem-dev libboost-system-dev
  libboost-thread-dev libboost-chrono-dev
  liblog4cplus-dev libhiredis-dev liburiparser-dev libcurl4-openssl-dev libssl-dev uuid-dev libre2-dev
  pybind11-dev python3-dev python3-pytest
  redis-server redis-tools
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi

# Node and npm come with the machine (Debian's npm conflicts with the installed nodejs).
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "install-deps: node and npm are required (object store used by the tests)" >&2
  exit 1
fi
