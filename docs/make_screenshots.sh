#!/bin/sh
# Pictures of the Qt window for the README, taken on a virtual X server:
#   docs/window.png           the program as it opens;
#   docs/file-dialog.png      the file dialog of 需要打开, Qt's own texts in
#                             Chinese (Qt's translation must be installed);
#   docs/window-finished.png  the window after programming a 1,000-byte image
#                             into the simulated device;
#   docs/window-no-answer.png the window 3 s after 连接 when nothing answers;
#   docs/web-page.png         the web page after the 1,000-byte run, in
#                             headless Chromium (when ./build_web.sh has built it).
# Usage: docs/make_screenshots.sh [BUILD_DIR]   (default: build-qt)
# Needs xvfb, x11-utils and imagemagick; builds the two programs it runs.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-qt}
display=${SCREENSHOT_DISPLAY:-:99}

cmake --build "$build" -j2 --target tarnwick qt_window_screenshot tarnwick-sim

# Another server on that display would be photographed instead of ours.
if [ -e "/tmp/.X${display#:}-lock" ]; then
  echo "make_screenshots.sh: display $display is taken; choose another with SCREENSHOT_DISPLAY" >&2
  exit 1
fi

Xvfb "$display" -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
server=$!
program=
cleanup() {
  [ -z "$program" ] || kill "$program" 2>/dev/null || true
  kill "$server" 2>/dev/null || true
}
trap cleanup EXIT INT TERM
export DISPLAY="$display"

# Waits until the server answers, then until a window titled Tarnwick is up.
wait_until() {
  tries=100
  until "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || { echo "make_screenshots.sh: gave up waiting for: $*" >&2; exit 1; }
    sleep 0.1
  done
}
wait_until xwininfo -root

"$build/bin/tarnwick" &
program=$!
wait_until xwininfo -name Tarnwick
sleep 1  # the first paint follows the map
import -window Tarnwick -define png:exclude-chunks=date,time "$root/docs/window.png"
kill "$program"
wait "$program" 2>/dev/null || true
program=

"$build/bin/qt_window_screenshot" "$root/docs/window-finished.png" "$root/docs/file-dialog.png" \
  "$root/docs/window-no-answer.png"
echo "wrote docs/window.png, docs/file-dialog.png, docs/window-finished.png and docs/window-no-answer.png"

if [ -f "$root/build-web/web/tarnwick.wasm" ]; then
  (cd "$root/tests/web" && npm ci --no-audit --no-fund --loglevel=error)
  TARNWICK_SIM="$build/bin/tarnwick-sim" node "$root/tests/web/page_screenshot.mjs" "$root/docs/web-page.png"
fi
