#!/bin/sh
# Installs the dependencies, builds the sanitizer configuration with tests and
# benchmarks (benchmarks are built, not run) and runs every test, including
# the replay of the fuzz corpora.
set -eu
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ]; then
    sh scripts/install-deps.sh
fi
cmake --preset debug-asan
cmake --build --preset debug-asan -j "$(nproc)"
# Tests that need the Secret Service run inside their own session bus.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --preset debug-asan -j "$(nproc)"
