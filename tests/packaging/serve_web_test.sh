#!/usr/bin/env bash
# ./run web's server says where it serves only once the port is its own; on
# a port another program holds it says so in one line and ends with status 1.
#   serve_web_test.sh SOURCE_DIR
set -euo pipefail
serve=$1/scripts/serve_web.py
folder=$(mktemp -d)
trap 'kill "$holder" 2>/dev/null || true; rm -rf "$folder"' EXIT
echo '<p>page</p>' >"$folder/index.html"
status=0
fail() { echo "$*" >&2; status=1; }

# A port held by another program (a second server of ours).
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 "$serve" "$folder" 127.0.0.1 "$port" 2>"$folder/first" &
holder=$!
for _ in $(seq 100); do grep -q serving "$folder/first" 2>/dev/null && break; sleep 0.05; done
grep -qx "serving the web page at http://127.0.0.1:$port/ (open it in Chrome, Edge or Opera; Ctrl-C stops)" \
  "$folder/first" || fail "no line saying where it serves: $(cat "$folder/first")"
[ "$(python3 -c "import urllib.request; print(urllib.request.urlopen('http://127.0.0.1:$port/').read().decode().strip())")" = '<p>page</p>' ] ||
  fail "the page is not served"

second_status=0
python3 "$serve" "$folder" 127.0.0.1 "$port" 2>"$folder/second" || second_status=$?
[ "$second_status" -eq 1 ] || fail "a port in use ends with status $second_status, not 1"
grep -q serving "$folder/second" && fail "it says it serves on a port it could not have: $(cat "$folder/second")"
grep -q "^cannot serve the web page at 127.0.0.1:$port: Address already in use (choose another port with TARNWICK_WEB_PORT)$" \
  "$folder/second" || fail "no line saying why: $(cat "$folder/second")"
exit "$status"
