#!/usr/bin/env bash
# Installs, only where missing, the Debian 12 packages of the sanitizer and fuzzer builds (on top of
# tools/setup.sh): clang 14 with its sanitizer and libFuzzer runtimes, and LLVM's OpenMP runtime
# with its ThreadSanitizer tool.
set -euo pipefail
bash "$(dirname "$0")/setup.sh"

packages=(clang-14 libclang-rt-14-dev libomp-14-dev)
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
