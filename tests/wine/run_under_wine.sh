#!/bin/bash
# Runs one Windows test program under Wine, with what it needs around it:
#
#   run_under_wine.sh --prefix DIR [--display] [--sim PATH [--save]
#                     [--expect-saved FILE]] [--port NAME] [--timeout SECONDS]
#                     -- PROGRAM.exe [ARGUMENTS...]
#
#   --prefix DIR   the Wine prefix (made on first use, see prepare_prefix.sh)
#   --display      a private Xvfb display for programs that open windows
#   --sim PATH     start this tarnwick-sim and map its terminal to the COM
#                  port (TARNWICK_TEST_PORT tells the program its name)
#   --sim-arg ARG  one more argument for tarnwick-sim (repeatable), e.g. its
#                  line model: --sim-arg --line-model --sim-arg --baud=115200
#   --save         the simulated device writes each completed image to a file
#                  whose Windows path is in TARNWICK_TEST_SAVED
#   --expect-saved F  implies --save; once the program exits with 0, the
#                  device must have completed an image equal to F, or the
#                  run fails
#   --interrupt-once-saved  a program that runs until Ctrl-C (a station) is
#                  sent SIGINT once the device has completed an image; Wine
#                  hands it to the program's console control handler
#   --port NAME    the COM port to map (default COM5)
#   --terminal PATH  map the COM port to this terminal instead, served by a
#                  device the caller started (a simulated chip)
#   --saved FILE   with --terminal: TARNWICK_TEST_SAVED names FILE, which
#                  the caller fills with the image the device received
#   --dpi N        the display's resolution in dots per inch (default 96),
#                  also passed on in TARNWICK_TEST_DPI
#   --timeout S    upper bound for the program itself (default 300)
#   --screenshot F while the program runs, it may ask for a picture of the
#                  display by writing a geometry (WxH+X+Y) into the file
#                  named in TARNWICK_TEST_SHOT_REQUEST; the script saves that
#                  part of the screen to F and deletes the request
#
# Exits with the program's status; anything missing (Wine, Xvfb, the program,
# the simulated device) is a failure, never a silent skip. The one skip (77)
# is a machine where Wine cannot start its own programs at all: the reason
# that prepare_prefix.sh found is printed. Every process it starts is
# stopped on the way out.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=wine_env.sh
. "$here/wine_env.sh"

prefix= display=no sim= sim_extra=() save=no expect_saved= port=COM5 limit=300 screenshot= dpi=96 interrupt=no
terminal_given= saved_given=
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) prefix=$2; shift 2 ;;
    --display) display=yes; shift ;;
    --sim) sim=$2; shift 2 ;;
    --sim-arg) sim_extra+=("$2"); shift 2 ;;
    --save) save=yes; shift ;;
    --expect-saved) expect_saved=$2; save=yes; shift 2 ;;
    --interrupt-once-saved) interrupt=yes; shift ;;
    --port) port=$2; shift 2 ;;
    --terminal) terminal_given=$2; shift 2 ;;
    --saved) saved_given=$2; shift 2 ;;
    --dpi) dpi=$2; shift 2 ;;
    --timeout) limit=$2; shift 2 ;;
    --screenshot) screenshot=$2; shift 2 ;;
    --) shift; break ;;
    *) fail "unknown option $1" ;;
  esac
done
[ -n "$prefix" ] || fail "--prefix is required"
# Wine wants an absolute prefix; the others are made absolute for the same
# reason the prefix is: the program runs from another folder.
prefix=$(realpath -m "$prefix")
[ -z "$sim" ] || sim=$(realpath -m "$sim")
[ -z "$screenshot" ] || screenshot=$(realpath -m "$screenshot")
[ "$interrupt" = no ] || [ -n "$sim" ] || fail "--interrupt-once-saved needs --sim"
if [ -n "$expect_saved" ]; then
  [ -n "$sim" ] || fail "--expect-saved needs --sim"
  [ -f "$expect_saved" ] || fail "--expect-saved: $expect_saved does not exist"
fi
[ $# -ge 1 ] || fail "no program to run"
program=$1
shift
[ -f "$program" ] || fail "$program does not exist: build the Windows build first (./build_windows.sh)"
[ -z "$sim" ] || [ -x "$sim" ] || fail "$sim does not exist: build tarnwick-sim in this build"

wine_env "$prefix"
if [ -f "$prefix.unusable" ]; then
  echo "SKIPPED: $(cat "$prefix.unusable")" >&2
  exit 77
fi
"$here/prepare_prefix.sh" "$prefix"

# One run at a time per prefix: the port map and the server are shared.
exec 9>"$prefix.lock"
flock -w 900 9 || fail "another run holds $prefix.lock"

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-wine.XXXXXX")
xvfb_pid= sim_pid= shot_pid=
cleanup() {
  local status=$?
  wine_stop
  [ -z "$shot_pid" ] || kill "$shot_pid" 2>/dev/null || true
  [ -z "$sim_pid" ] || { kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; } || true
  [ -z "$xvfb_pid" ] || { kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; } || true
  if [ "$status" -ne 0 ] && [ -s "$work/sim.err" ]; then
    echo "--- tarnwick-sim said:" >&2
    cat "$work/sim.err" >&2
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Leftovers of a run that was killed would hold the old port map.
wine_stop

# Waits until FILE has a first line or SECONDS pass; prints the line.
first_line() {
  local file=$1 seconds=$2 i
  for ((i = 0; i < seconds * 10; i++)); do
    if [ -s "$file" ] && head -n 1 "$file" | grep -q .; then
      head -n 1 "$file"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

if [ "$display" = yes ]; then
  command -v Xvfb >/dev/null || fail "Xvfb is not installed (package xvfb)"
  # A display of its own, whichever number is free: never a display that
  # someone else is using.
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.err" &
  xvfb_pid=$!
  number=$(first_line "$work/display" 20) || { cat "$work/xvfb.err" >&2; fail "Xvfb did not start"; }
  export DISPLAY=":$number"
fi

if [ "$display" = yes ]; then
  # Set on every run: the prefix is shared, and the last run may have asked
  # for another resolution.
  wine_reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f
  wine_stop
  export TARNWICK_TEST_DPI=$dpi
fi

if [ -n "$sim" ]; then
  sim_args=("${sim_extra[@]}")
  if [ "$save" = yes ]; then
    sim_args+=(--save "$work/saved.bin")
    export TARNWICK_TEST_SAVED
    TARNWICK_TEST_SAVED=$(windows_path "$work/saved.bin")
  fi
  "$sim" "${sim_args[@]}" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  terminal=$(first_line "$work/sim.out" 20) || fail "tarnwick-sim did not report its terminal"
  [ -e "$terminal" ] || fail "tarnwick-sim reported $terminal, which does not exist"
  # Wine makes its COM ports from this key when its server starts, and lists
  # them under HARDWARE\DEVICEMAP\SERIALCOMM as Windows does.
  wine_reg add 'HKLM\Software\Wine\Ports' /v "$port" /t REG_SZ /d "$terminal" /f
  wine_stop
  export TARNWICK_TEST_PORT=$port
  echo "$port is $terminal, served by tarnwick-sim"
fi

if [ -n "$terminal_given" ]; then
  [ -z "$sim" ] || fail "--terminal and --sim both name the device"
  [ -e "$terminal_given" ] || fail "--terminal: $terminal_given does not exist"
  wine_reg add 'HKLM\Software\Wine\Ports' /v "$port" /t REG_SZ /d "$(realpath "$terminal_given")" /f
  wine_stop
  export TARNWICK_TEST_PORT=$port
  if [ -n "$saved_given" ]; then
    export TARNWICK_TEST_SAVED
    TARNWICK_TEST_SAVED=$(windows_path "$(realpath -m "$saved_given")")
  fi
  echo "$port is $terminal_given"
fi

if [ -n "$screenshot" ]; then
  [ "$display" = yes ] || fail "--screenshot needs --display"
  command -v import >/dev/null || fail "import is not installed (package imagemagick)"
  export TARNWICK_TEST_SHOT_REQUEST
  TARNWICK_TEST_SHOT_REQUEST=$(windows_path "$work/shot.request")
  (
    while :; do
      if [ -s "$work/shot.request" ]; then
        geometry=$(head -n 1 "$work/shot.request" | tr -d '\r')
        import -window root -crop "$geometry" +repage "$screenshot" || echo "screenshot failed" >&2
        rm -f "$work/shot.request"
      fi
      sleep 0.2
    done
  ) &
  shot_pid=$!
fi

set +e
if [ "$interrupt" = yes ]; then
  timeout -k 10 "$limit" wine "$program" "$@" &
  runner=$!
  # The device's summary line (its second) says the image is complete.
  while kill -0 "$runner" 2>/dev/null && ! sed -n 2p "$work/sim.out" | grep -q .; do sleep 0.2; done
  # Ctrl-C goes to the program alone, as a console would send it, not to
  # timeout (which would pass it to Wine's own helper processes too).
  running=$(pgrep -P "$runner")
  [ -z "$running" ] || kill -INT "$running"
  wait "$runner"
else
  timeout -k 10 "$limit" wine "$program" "$@"
fi
status=$?
set -e
[ "$status" -ne 124 ] || echo "FAILED: $program did not finish within $limit s" >&2
if [ "$status" -eq 77 ]; then
  # 77 means "skipped" to ctest; a program's own 77 is a failure.
  echo "FAILED: $program exited with 77" >&2
  status=1
fi
if [ "$status" -eq 0 ] && [ -n "$expect_saved" ]; then
  # The program may exit while the device still reads finish; the device
  # prints an image's summary (its second line) once the file is written.
  for ((i = 0; i < 100; i++)); do
    sed -n 2p "$work/sim.out" | grep -q . && break
    sleep 0.1
  done
  sed -n 2p "$work/sim.out" | grep -q . || fail "$program succeeded, but the device completed no image"
  echo "the device completed: $(sed -n 2p "$work/sim.out")"
  cmp -- "$expect_saved" "$work/saved.bin" >&2 ||
    fail "$program succeeded, but the device's image differs from $expect_saved"
fi
exit "$status"
