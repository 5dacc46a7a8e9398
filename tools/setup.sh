#!/usr/bin/env bash
# Installs the Debian 12 packages the build needs, and only those that are missing; packages given
# as arguments are installed with them.
set -euo pipefail

packages=(
  g++ cmake make dpkg-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libboost-filesystem-dev libboost-system-dev libboost-thread-dev
  libboost-date-time-dev libboost-stacktrace-dev
  libprotobuf-dev protobuf-compiler
  python3 python3-numpy python3-scipy python3-protobuf
  parallel slurm-wlm munge
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
