#!/usr/bin/env bash
# Pictures the running window for the README (docs/window.png): runs the demo
# (scripts/run-demo.sh: a master and two slaves, statements logged on the
# master while it runs) under Xvfb, with "Auto start" on and the window wide
# enough for every column, and takes the window's picture once the slaves have
# caught up. Needs xvfb-run and ImageMagick's import. TEVRA_NET and
# TEVRA_DEMO_BUILD_DIR as for the demo.
set -euo pipefail
cd "$(dirname "$0")/.."

die() { echo "window-screenshot: $*" >&2; exit 1; }

if [ -z "${TEVRA_SCREENSHOT_IN_XVFB:-}" ]; then
  command -v xvfb-run >/dev/null || die "xvfb-run is missing (apt-get install xvfb xauth)"
  command -v import >/dev/null || die "ImageMagick's import is missing (apt-get install imagemagick)"
  TEVRA_SCREENSHOT_IN_XVFB=1 exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$@"
fi

export LANG=${TEVRA_SCREENSHOT_LANG:-en_GB.UTF-8}
build=${TEVRA_DEMO_BUILD_DIR:-build/release}
state="$build/app/replication_setting.ini"
mkdir -p "$build/app" docs
# The window's own saved state is put back afterwards.
saved=""
if [ -f "$state" ]; then saved=$(mktemp); cp "$state" "$saved"; fi
printf '[MainForm]\r\nPixelsPerInch=96\r\nNormPos=4,4,1276,600\r\nAutostartCheckbox_Checked=TRUE\r\n' >"$state"

log=$(mktemp)
scripts/run-demo.sh >"$log" 2>&1 &
demo=$!
finish() {
  pkill -TERM -P "$demo" -f tevra-replication 2>/dev/null || true
  kill -INT "$demo" 2>/dev/null || true
  wait "$demo" 2>/dev/null || true
  if [ -n "$saved" ]; then mv "$saved" "$state"; else rm -f "$state"; fi
  rm -f "$log"
}
trap finish EXIT

window=""
for _ in $(seq 1 600); do  # the demo may build first
  window=$(xwininfo -root -tree 2>/dev/null | awk '/"Tevra Replication Manager"/ {print $1; exit}')
  [ -n "$window" ] && break
  kill -0 "$demo" 2>/dev/null || { cat "$log" >&2; die "the demo ended before its window showed"; }
  sleep 1
done
[ -n "$window" ] || die "the window did not show within 10 minutes"
sleep 30  # Auto start, the slaves catching up, some events
import -window "$window" docs/window.png
echo "window-screenshot: docs/window.png written"
