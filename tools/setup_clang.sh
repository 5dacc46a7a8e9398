#!/usr/bin/env bash
# Installs, only where missing, the Debian 12 packages of the sanitizer and fuzzer builds on top of
# the build's own: clang 14 with its sanitizer and libFuzzer runtimes, and LLVM's OpenMP runtime
# with its ThreadSanitizer tool.
set -euo pipefail
bash "$(dirname "$0")/setup.sh" clang-14 libclang-rt-14-dev libomp-14-dev
