#!/usr/bin/env bash
# The installed tarnwick-cli finds its modules where install() put them:
# a postgresql:// line reaches libpq (refused: nothing listens on port 1 of
# loopback), and the station serves its page.
#   modules_check.sh PREFIX SAMPLE_IMAGE    (PREFIX/bin/tarnwick-cli; exit 1 with the reason)
set -euo pipefail
prefix=$1 image=$2
cli=$prefix/bin/tarnwick-cli
scratch=$(mktemp -d)
station=
cleanup() {
  [ -z "$station" ] || kill "$station" 2>/dev/null || true
  [ -z "$station" ] || wait "$station" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
status=0
fail() { echo "$*" >&2; status=1; }

for module in tarnwick-line-postgresql.so tarnwick-station-page.so; do
  found=$(find "$prefix" -name "$module" -path '*/tarnwick/*')
  [ -n "$found" ] || fail "the installation lacks the module $module"
done

said=$("$cli" line report postgresql://nobody@127.0.0.1:1/none 2>&1) && fail "line report on a closed port ended well: $said"
[[ $said == *"Connection refused"* ]] || fail "the installed tarnwick-cli does not reach PostgreSQL through its module: $said"

mkdir "$scratch/slots"
"$cli" station --watch "$scratch/slots" --serve 0 "$image" >"$scratch/out" 2>"$scratch/err" &
station=$!
for _ in $(seq 100); do
  grep -q 'the page is at http://127.0.0.1:' "$scratch/out" && break
  kill -0 "$station" 2>/dev/null || break
  sleep 0.1
done
grep -q 'the page is at http://127.0.0.1:' "$scratch/out" ||
  fail "the installed station serves no page: $(cat "$scratch/out" "$scratch/err")"
exit "$status"
