#!/bin/sh
# Builds the release tree in build/package (installed under /usr) and makes
# the Debian package from it with CPack; prints the package's path.
# Needs the packages of scripts/install-deps.sh (dpkg-dev and file for the
# dependency scan). Install the result with: apt install ./zolan_*.deb
set -eu
cd "$(dirname "$0")/.."
build=build/package
cmake -S . -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX=/usr \
    -DZOLAN_BUILD_TESTS=OFF -DZOLAN_BUILD_BENCH=OFF
cmake --build "$build" -j "$(nproc)" --target zolan zolan-node
(cd "$build" && cpack -G DEB >cpack.log) || { cat "$build/cpack.log" >&2; exit 1; }
package=$(ls -t "$build"/zolan_*.deb | head -n 1)
echo "$(cd "$(dirname "$package")" && pwd)/$(basename "$package")"
