#!/bin/sh
# Installs the dependencies and builds the release configuration. With a
# display (DISPLAY or WAYLAND_DISPLAY set) it starts the desktop application
# `zolan`; extra arguments go to it (e.g. --data-dir DIR).
#
# Without a display it runs the node as a seed: an identity is made on first
# use and kept, the node listens on every interface at a fixed port, and its
# description (the "ready" event, what other nodes put in their seed file) is
# the first line it prints.
#
# ZOLAN_SEED_IDENTITY  identity file (default: $XDG_DATA_HOME/zolan/seed-identity.json,
#                      else ./build/seed-identity.json)
# ZOLAN_SEED_PORT      UDP port (default 42424)
# Extra arguments go to `zolan-node run` (e.g. --seeds FILE).
set -eu
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ]; then
    sh scripts/install-deps.sh
fi
cmake --preset release -DZOLAN_BUILD_TESTS=OFF -DZOLAN_BUILD_BENCH=OFF
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    cmake --build --preset release -j "$(nproc)" --target zolan
    exec ./build/release/app/zolan "$@"
fi
cmake --build --preset release -j "$(nproc)" --target zolan-node
node=./build/release/cli/zolan-node
if [ -n "${XDG_DATA_HOME:-}" ]; then
    default_identity="$XDG_DATA_HOME/zolan/seed-identity.json"
else
    default_identity=./build/seed-identity.json
fi
identity="${ZOLAN_SEED_IDENTITY:-$default_identity}"
port="${ZOLAN_SEED_PORT:-42424}"
if [ ! -e "$identity" ]; then
    mkdir -p "$(dirname "$identity")"
    "$node" keygen --out "$identity" >/dev/null
fi
exec "$node" run --identity "$identity" --ip 0.0.0.0 --port "$port" "$@"
