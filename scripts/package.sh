#!/usr/bin/env bash
# Builds the Debian package tevra-replication_VERSION_ARCH.deb from a release
# build (RelWithDebInfo) and prints its path as the last line. Only the
# package's targets are built. The version is the project's, from the top
# CMakeLists.txt.
#
# Environment: TEVRA_RELEASE_BUILD_DIR (default build/release, the demo's
# build folder too).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh >&2

build=${TEVRA_RELEASE_BUILD_DIR:-build/release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
# The build's output stays in build.log: scripts/check-package.sh fails on a
# warning there (the optimiser's maybe-uninitialized is no error in this build).
cmake --build "$build" -j"$(nproc)" \
  --target tevra-replication tevra-encode-credential tevra-package-files 2>&1 | tee "$build/build.log" >&2

# CPack installs into its own staging folder, never into the machine.
rm -rf "$build/package"
(cd "$build" && cpack --config CPackConfig.cmake) >"$build/cpack.log" 2>&1 \
  || { cat "$build/cpack.log" >&2; echo "package: cpack failed" >&2; exit 1; }

shopt -s nullglob
debs=("$build"/package/tevra-replication_*.deb)
[ ${#debs[@]} -eq 1 ] || { cat "$build/cpack.log" >&2; echo "package: expected one .deb in $build/package" >&2; exit 1; }
echo "${debs[0]}"
