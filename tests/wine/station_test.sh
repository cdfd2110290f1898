#!/bin/bash
# tarnwick-cli.exe station under Wine: the COM port list finds the simulated
# device on its mapped port, the station flashes it with a serial number,
# logs it, and Ctrl-C ends the station with a summary and status 0.
#   station_test.sh PREFIX TARNWICK_SIM TARNWICK_CLI_EXE IMAGE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=wine_env.sh
. "$here/wine_env.sh"
prefix=$1 sim=$2 program=$3 image=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-wine-station.XXXXXX")
trap 'rm -rf "$work"' EXIT
# What the device must end up with: the image with serial number 1 in the
# four bytes at 0x10, least significant first.
cp "$image" "$work/expected.bin"
printf '\001\000\000\000' | dd of="$work/expected.bin" bs=1 seek=16 conv=notrunc status=none

set +e
"$here/run_under_wine.sh" --prefix "$prefix" --sim "$sim" --expect-saved "$work/expected.bin" \
  --interrupt-once-saved --timeout 120 -- "$program" station --timeout 2 --settle 100 --flash-present \
  --log "$(windows_path "$work/station.log")" --stamp 0x10:4=counter:1 --stamp-overwrite \
  "$(windows_path "$image")" >"$work/out" 2>"$work/err"
status=$?
set -e
# The console's line ends are CRLF.
tr -d '\r' <"$work/out" >"$work/lines"
cat "$work/lines"
if [ "$status" -eq 77 ]; then
  cat "$work/err" >&2
  exit 77
fi
[ "$status" -eq 0 ] || { cat "$work/err" >&2; fail "the station ended with $status, not 0"; }

grep -Eq '^COM5 +OK +[0-9]+\.[0-9]{2} s +serial number 1$' "$work/lines" || fail "no OK line for COM5 with serial number 1"
grep -q '^station: 1 board: 1 flashed, 0 failed, 0 stopped; 1 attempt; ' "$work/lines" || fail "no summary of one board flashed"
# The board's started record, written before it got its image, and its end.
[ "$(wc -l <"$work/station.log")" -eq 2 ] || fail "the log holds other than one board's two records"
python3 - "$work/station.log" <<'PY' || fail "the log's records are not what was flashed"
import json, sys
started, record = (json.loads(line) for line in open(sys.argv[1]))
assert started["result"] == "started" and started["port"] == "COM5", started
assert started["stamp"]["value"] == 1, started
assert record["port"] == "COM5", record
assert record["result"] == "ok", record
assert record["stamp"]["value"] == 1, record
assert record["image"]["bytes"] == 1000, record
PY
[ "$(cat "$work/station.log.stamp")" = "next 2" ] || fail "the state file holds '$(cat "$work/station.log.stamp")', not 'next 2'"
echo "the station flashed COM5 with serial number 1 and ended on Ctrl-C"
