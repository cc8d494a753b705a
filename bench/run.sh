#!/usr/bin/env bash
# Runs the benchmarks against servers of their own and writes docs/bench/
# (results.md, results.json, bench.png).
#
#   bench/run.sh [--smoke] [--agent PATH] [--out DIR] [bench.py options...]
#
# --smoke runs every benchmark with tiny sizes, so that the harness cannot rot;
# the test command runs it. Without --agent a release build is made first.
set -euo pipefail
cd "$(dirname "$0")/.."

agent="" out="docs/bench" smoke=0 args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1 ;;
    --agent) agent=$2; shift ;;
    --out) out=$2; shift ;;
    *) args+=("$1") ;;
  esac
  shift
done

if [ -z "$agent" ]; then
  scripts/install-deps.sh
  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
  cmake --build build/release -j"$(nproc)" --target tevra-replication
  agent=build/release/app/tevra-replication
fi

# Servers of their own, apart from the tests' and the demo's.
export TEVRA_NET=${TEVRA_BENCH_NET:-127.0.9}
export TEVRA_SERVERS_DIR=${TEVRA_BENCH_SERVERS_DIR:-/tmp/tevra-bench-servers-$TEVRA_NET}
unset TEVRA_SERVER_SETS  # one set: a master and its slaves
scripts/test-servers.sh start
trap 'scripts/test-servers.sh stop' EXIT
eval "$(scripts/test-servers.sh env)"

if [ "$smoke" = 1 ]; then
  args=(--events 300 --runs 1 --link-events 200 --kill-events 500 --kills 2
        --latency-events 2 --footprint 3 --idle-seconds 2 --endpoint-events 3 --flood-events 50
        --sync-rows 500 --repair-rows 100 --changed-rows 2 "${args[@]}")
fi
python3 bench/bench.py --agent "$agent" --out "$out" "${args[@]}"
