#!/usr/bin/env bash
# The test command: installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, builds and checks the Debian package from a
# release build, starts the MariaDB test servers, runs every test with ctest,
# the benchmark smoke run and the short fault soak, stops the servers, and
# exits non-zero on any failure.
#
# Once the sanitizer build is done, ctest, the package check, the smoke run and
# the soak run side by side: the tests, the smoke run and the soak wait on
# servers more than they compute, and the package's release build (at a lower
# priority, so that it takes only the processor time they leave) fills the
# gaps. Every phase runs to its end; the log of each that failed is printed,
# and each phase's seconds at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each phase's wall and CPU seconds, printed at the end (also when one fails).
timings=$(mktemp)
logs=$(mktemp -d)
phase() { # name command...: runs the command as a phase of the summary
  local TIMEFORMAT="$1: %0R s wall, %0U s user + %0S s sys CPU"
  shift
  { time "$@" 2>&3 3>&-; } 3>&2 2>>"$timings"
}
summary() {
  echo "test.sh phases ($SECONDS s in all):"
  sed 's/^/  /' "$timings"
  rm -rf "$timings" "$logs"
}
trap summary EXIT

# Phases in the background, each with its log.
declare -A pids
names=()
failed=()
background() { # name what command...
  local name=$1
  shift
  phase "$name" "${@:2}" >"$logs/$name.log" 2>&1 &
  pids[$name]=$!
  names+=("$name|$1")
}
# Waits for every phase in the background and says how each ended, with the
# log of each that failed; then exits non-zero if anything failed.
finish() {
  local entry name what
  for entry in "${names[@]}"; do
    IFS='|' read -r name what <<<"$entry"
    if wait "${pids[$name]}"; then
      echo "$what passed"
    else
      cat "$logs/$name.log"
      echo "$what FAILED (its log is above)" >&2
      failed+=("$name")
    fi
  done
  names=()
  [ ${#failed[@]} -eq 0 ] || { echo "test.sh: failed: ${failed[*]}" >&2; exit 1; }
}

phase install scripts/install-deps.sh

# Set 1 of the test servers for the tests that share servers, and one more
# set for each listed in tests/server-sets.json, taken by the tests that stop,
# kill or freeze servers.
sets=$((1 + $(grep -c '"id"' tests/server-sets.json)))
servers() { TEVRA_SERVER_SETS=$sets scripts/test-servers.sh "$@"; }
trap 'phase "servers stop" servers stop; summary' EXIT
phase servers servers start || { failed+=(servers); finish; }
eval "$(servers env)"

build=${TEVRA_BUILD_DIR:-build/asan}
# Ninja for a new build folder (an existing one keeps its generator).
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}
phase configure cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Asan >/dev/null &&
  phase build cmake --build "$build" -j"$(nproc)" || { failed+=(build); finish; }

# The release build of the agent (only the package's targets), so that a
# warning only the optimiser shows fails here too; then the Debian package
# built from it and checked (scripts/check-package.sh says what).
background package "package check" nice -n 10 scripts/check-package.sh

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

# The benchmark harness with tiny sizes, so that it cannot rot, and the fault
# soak, a few short runs that fail only on a real anomaly: each starts servers
# of its own (the smoke run on TEVRA_BENCH_NET, the soak on a free net from
# 127.0.40 to 127.0.49).
background smoke "benchmark smoke run" \
  bench/run.sh --smoke --agent "$build/app/tevra-replication" --out "$(mktemp -d)"
background soak "soak" bench/soak --short --agent "$build/app/tevra-replication" --out "$(mktemp -d)"

# The tests mostly wait on servers: more of them at a time than cores.
phase tests ctest --test-dir "$build" --output-on-failure -j"${TEVRA_TEST_JOBS:-8}" "$@" ||
  failed+=(tests)
finish
