#!/usr/bin/env bash
# Pictures the running window for the README: starts the test servers (a
# master and two slaves), runs the window against them under Xvfb with some
# events flowing, and saves docs/window.png. Export TEVRA_NET first when the
# default addresses belong to someone else.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TEVRA_BUILD_DIR:-build/asan}
[ -d "$build" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Asan >/dev/null
cmake --build "$build" --target window_tests

scripts/test-servers.sh start
trap 'scripts/test-servers.sh stop' EXIT
eval "$(scripts/test-servers.sh env)"

mkdir -p docs
LANG=${TEVRA_SCREENSHOT_LANG:-en_GB.UTF-8} \
TEVRA_WINDOW_SCREENSHOT="$PWD/docs/window.png" QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1280x1024x24" \
  "$build/tests/window_tests" --gtest_filter=WindowEndToEnd.Screenshot \
  || { echo "window-screenshot: the window did not come up against the test servers" >&2; exit 1; }
echo "window-screenshot: docs/window.png written"
