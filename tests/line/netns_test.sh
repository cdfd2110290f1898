#!/usr/bin/env bash
# Three stations as hosts of their own (network namespaces on a bridge) and
# PostgreSQL on a fourth, 30 boards as simulated devices: one station is
# killed with SIGKILL mid-board and started again, another is cut off from
# the database for 20 s by an nftables drop mid-run. Afterwards every board
# that was flashed has exactly one record, every number handed out is used
# or void once, and each board's image holds its own number.
#   netns_test.sh TARNWICK_CLI TARNWICK_SIM
set -euo pipefail
cli=$1 sim=$2
fail() { echo "netns_test: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root, for network namespaces and nftables"
for tool in ip nft setpriv python3; do command -v "$tool" >/dev/null || fail "needs $tool (scripts/setup.sh installs it)"; done
postgres_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -x "$postgres_bin/postgres" ] || fail "needs PostgreSQL (scripts/setup.sh installs it)"

scratch=$(mktemp -d)
chmod 755 "$scratch"
# Names of this run only: other tests may build namespaces at the same time.
tag=tw$$$RANDOM
hub=$tag-hub db=$tag-db
stations=(a b c)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  [ -n "${pg_pid:-}" ] && kill -INT "$pg_pid" 2>/dev/null && wait "$pg_pid" 2>/dev/null
  for name in "$hub" "$db" "${stations[@]/#/$tag-}"; do ip netns del "$name" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

# The bridge in a namespace of its own, one veth to each host.
ip netns add "$hub"
ip -n "$hub" link add br0 type bridge
ip -n "$hub" link set br0 up
address=1
for host in db "${stations[@]}"; do
  ns=$tag-$host
  [ "$host" = db ] && ns=$db
  [ "$host" = db ] || ip netns add "$ns"
  [ "$host" = db ] && ip netns add "$ns"
  ip link add "$tag$address" type veth peer name eth0 netns "$ns"
  ip link set "$tag$address" netns "$hub"
  ip -n "$hub" link set "$tag$address" master br0 up
  ip -n "$ns" addr add "10.77.0.$address/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" link set lo up
  address=$((address + 1))
done
database=10.77.0.1

# PostgreSQL on the database host, as nobody.
mkdir "$scratch/pg"
chown nobody:nogroup "$scratch/pg"
as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
"${as_nobody[@]}" "$postgres_bin/initdb" -D "$scratch/pg/data" -U line --auth=trust --no-sync >/dev/null
echo "host all all 10.77.0.0/24 trust" >>"$scratch/pg/data/pg_hba.conf"
ip netns exec "$db" "${as_nobody[@]}" "$postgres_bin/postgres" -D "$scratch/pg/data" -k "$scratch/pg" \
  -c listen_addresses=$database -c fsync=off >"$scratch/pg.log" 2>&1 &
pg_pid=$!
psql_db() { ip netns exec "$db" "$postgres_bin/psql" -X -At -h $database -U line -d "$1" -c "$2"; }
for _ in $(seq 100); do psql_db postgres "SELECT 1" >/dev/null 2>&1 && break; sleep 0.1; done
psql_db postgres "CREATE DATABASE line" >/dev/null
url="postgresql://line@$database/line"
ip netns exec "$tag-a" "$cli" line init "$url" >/dev/null
ip netns exec "$tag-a" "$cli" line pool "$url" p --counter 1 >/dev/null

# A 4 KB image with room for the number at 0x300.
python3 - "$scratch/firmware.bin" <<'PY'
import sys
image = bytearray((i * 7) & 0xFF for i in range(4096))
image[0x300:0x310] = b"\xff" * 16
open(sys.argv[1], "wb").write(image)
PY

start_station() {
  local name=$1 before
  mkdir -p "$scratch/slots-$name"
  before=$(grep -c '"event":"station"' "$scratch/station-$name.jsonl" 2>/dev/null || true)
  ip netns exec "$tag-$name" "$cli" station --json --watch "$scratch/slots-$name" --timeout 2 --settle 20 \
    --line "$url" --station-name "$name" --spool "$scratch/spool-$name.sqlite" --stamp 0x300:4=line:p --lease 10 \
    "$scratch/firmware.bin" >>"$scratch/station-$name.jsonl" 2>>"$scratch/station-$name.err" &
  eval "station_$name=$!"
  pids+=($!)
  for _ in $(seq 100); do
    [ "$(grep -c '"event":"station"' "$scratch/station-$name.jsonl" 2>/dev/null || true)" -gt "${before:-0}" ] && return
    sleep 0.1
  done
  fail "station $name did not start: $(cat "$scratch/station-$name.err")"
}
# One board in a slot, flashed once; its image is kept.
board=0
plug() {
  local name=$1
  shift
  board=$((board + 1))
  "$sim" --link "$scratch/slots-$name/b$board" --save "$scratch/image-$board.bin" --once --line-model --baud 115200 \
    "$@" >/dev/null 2>&1 &
  pids+=($!)
  last_sim=$!
}
boards_of() { grep -c '"event":"board"' "$scratch/station-$1.jsonl" 2>/dev/null || true; }
wait_boards() {
  local name=$1 count=$2
  for _ in $(seq 600); do [ "$(boards_of "$name")" -ge "$count" ] && return; sleep 0.1; done
  fail "station $name finished $(boards_of "$name") boards, not $count: $(tail -3 "$scratch/station-$name.err")"
}

for name in "${stations[@]}"; do start_station "$name"; done

# Station b: three boards, then SIGKILL while the fourth is under way (its
# device holds a reply back), then started again, which flashes that board
# anew and seven more.
for i in 1 2 3; do plug b; wait_boards b "$i"; done
plug b --pause-at 40 --pause-ms 4000
paused=$last_sim
sleep 1
kill -KILL "$station_b"
wait "$station_b" 2>/dev/null || true
kill "$paused" 2>/dev/null || true
killed_board=$board
rm -f "$scratch/image-$killed_board.bin"
start_station b
grep -q '"voided":[1-9]' <(grep '"event":"station"' "$scratch/station-b.jsonl" | tail -n 1) ||
  fail "station b voided nothing when it started again: $(grep '"event":"station"' "$scratch/station-b.jsonl" | tail -n 1)"
b_done=$(boards_of b)
for i in $(seq 7); do plug b; wait_boards b $((b_done + i)); done

# Station c: three boards, then cut off for 20 s while five more come, then
# healed for the last two.
c_done=0
for _ in 1 2 3; do plug c; c_done=$((c_done + 1)); wait_boards c $c_done; done
ip netns exec "$tag-c" nft -f - <<NFT
table inet $tag {
  chain out {
    type filter hook output priority 0; policy accept;
    ip daddr $database drop
  }
}
NFT
cut_at=$SECONDS
for _ in 1 2 3 4 5; do plug c; c_done=$((c_done + 1)); wait_boards c $c_done; done
sleep $((20 - (SECONDS - cut_at) > 0 ? 20 - (SECONDS - cut_at) : 0))
ip netns exec "$tag-c" nft delete table inet "$tag"
grep -q "waits in" "$scratch/station-c.err" || fail "station c did not say its records wait: $(cat "$scratch/station-c.err")"
for _ in 1 2; do plug c; c_done=$((c_done + 1)); wait_boards c $c_done; done

# Station a: ten boards, all the while.
for i in $(seq 10); do plug a; wait_boards a "$i"; done

# Station c's spool reaches the database once it is back.
for _ in $(seq 300); do
  [ "$(psql_db line "SELECT count(*) FROM records WHERE station LIKE '%/c'")" -ge 10 ] && break
  sleep 0.1
done
for name in "${stations[@]}"; do
  pid_var=station_$name
  kill -INT "${!pid_var}"
  wait "${!pid_var}" || fail "station $name ended with $?: $(tail -3 "$scratch/station-$name.err")"
done

records=$(psql_db line "SELECT count(*) FROM records")
distinct=$(psql_db line "SELECT count(DISTINCT serial_number) FROM records")
ok=$(psql_db line "SELECT count(*) FROM records WHERE result = 'ok'")
used=$(psql_db line "SELECT count(*) FROM serials WHERE state = 'used'")
reserved=$(psql_db line "SELECT count(*) FROM serials WHERE state = 'reserved'")
mismatched=$(psql_db line "SELECT count(*) FROM records r JOIN serials s ON s.pool = r.pool AND s.value = r.serial_number
                           WHERE (r.result = 'ok') <> (s.state = 'used') OR s.record_id <> r.record_id")
[ "$records" -eq 30 ] || fail "$records records for 30 boards: $(psql_db line "SELECT station, count(*) FROM records GROUP BY station" | tr '\n' ' ');
  station c said: $(cat "$scratch/station-c.err")"
[ "$distinct" -eq 30 ] || fail "$distinct numbers in 30 records"
[ "$ok" -eq 30 ] || fail "$ok of 30 boards ok"
[ "$used" -eq 30 ] || fail "$used numbers used for 30 boards"
[ "$reserved" -eq 0 ] || fail "$reserved numbers left reserved"
[ "$mismatched" -eq 0 ] || fail "$mismatched records whose number's state disagrees"
# Each image holds its own number, and each number is in one image.
numbers=$(python3 - "$scratch" <<'PY'
import glob, sys
values = sorted(int.from_bytes(open(p, "rb").read()[0x300:0x304], "little") for p in glob.glob(sys.argv[1] + "/image-*.bin"))
print(" ".join(map(str, values)))
PY
)
recorded=$(psql_db line "SELECT string_agg(serial_number::text, ' ' ORDER BY serial_number) FROM records")
[ "$numbers" = "$recorded" ] || fail "the images hold '$numbers', the records '$recorded'"
echo "netns_test: 30 boards, 30 records, 30 numbers used, $(psql_db line "SELECT count(*) FROM serials WHERE state = 'void'") void"
