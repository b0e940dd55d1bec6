#!/bin/sh
# Installs the dependencies, builds the release configuration and runs the
# node. Extra arguments go to zolan-node.
set -eu
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ]; then
    sh scripts/install-deps.sh
fi
cmake --preset release -DZOLAN_BUILD_TESTS=OFF -DZOLAN_BUILD_BENCH=OFF
cmake --build --preset release -j "$(nproc)" --target zolan-node
exec ./build/release/cli/zolan-node "$@"
