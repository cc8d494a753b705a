#!/usr/bin/env bash
# The test command: installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, builds and checks the Debian package from a
# release build, starts the MariaDB test servers, runs every test with ctest,
# stops the servers, and exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each phase's wall and CPU seconds, printed at the end (also when one fails).
timings=$(mktemp)
phase() { # name command...: runs the command as a phase of the summary
  local TIMEFORMAT="$1: %0R s wall, %0U s user + %0S s sys CPU"
  shift
  { time "$@" 2>&3 3>&-; } 3>&2 2>>"$timings"
}
summary() { echo "test.sh phases ($SECONDS s in all):"; sed 's/^/  /' "$timings"; rm -f "$timings"; }
trap summary EXIT

phase install scripts/install-deps.sh

build=${TEVRA_BUILD_DIR:-build/asan}
# Ninja for a new build folder (an existing one keeps its generator).
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}
phase configure cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Asan >/dev/null
phase build cmake --build "$build" -j"$(nproc)"

# The release build of the agent (only the package's targets), so that a
# warning only the optimiser shows fails here too; then the Debian package
# built from it and checked (scripts/check-package.sh says what).
phase package scripts/check-package.sh

phase servers scripts/test-servers.sh start
trap 'scripts/test-servers.sh stop; summary' EXIT
eval "$(scripts/test-servers.sh env)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

phase tests ctest --test-dir "$build" --output-on-failure -j"${TEVRA_TEST_JOBS:-2}" "$@"

# The benchmark harness with tiny sizes, so that it cannot rot. It starts
# servers of its own on another net.
smoke_out=$(mktemp -d)
phase smoke bench/run.sh --smoke --agent "$build/app/tevra-replication" --out "$smoke_out" >"$smoke_out/log" 2>&1 \
  || { cat "$smoke_out/log"; echo "benchmark smoke run failed" >&2; exit 1; }
echo "benchmark smoke run passed"

# The fault soak, a few short runs against servers of its own (a net from
# 127.0.40 to 127.0.49), so that it cannot rot; it fails only on a real anomaly.
soak_out=$(mktemp -d)
phase soak bench/soak --short --agent "$build/app/tevra-replication" --out "$soak_out" >"$soak_out/log" 2>&1 \
  || { cat "$soak_out/log"; echo "soak failed" >&2; exit 1; }
echo "soak passed"
