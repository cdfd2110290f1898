#!/usr/bin/env bash
# libtarnwick and the Python module as a user gets them: installed under
# /usr in a scratch root (DESTDIR), the C example built with pkg-config from
# the installed tarnwick.pc, and the example rig test run with Debian's
# pytest on the installed module, both against the installed tarnwick-sim.
#   library_test.sh BUILD_DIR SOURCE_DIR [C_COMPILER]
set -euo pipefail
build=$1 source=$2 compiler=${3:-cc}
scratch=$(mktemp -d)
sim_pid=
cleanup() {
  [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
root=$scratch/root
DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null

status=0
fail() { echo "$*" >&2; status=1; }

pc=$(find "$root/usr/lib" -name tarnwick.pc -path '*/pkgconfig/*' | head -n 1)
[ -n "$pc" ] || { echo "no tarnwick.pc installed under /usr/lib" >&2; exit 1; }
libdir=$(dirname "$(dirname "$pc")")
python_dir=$root/usr/lib/python3/dist-packages
for file in "$root/usr/include/tarnwick/tarnwick.h" "$libdir/libtarnwick.so" "$python_dir/tarnwick/__init__.py" \
  "$python_dir/tarnwick/_tarnwick.pyi" "$python_dir/tarnwick/py.typed"; do
  [ -e "$file" ] || fail "missing: ${file#"$root"}"
done
ls "$python_dir"/tarnwick/_tarnwick.*.so >/dev/null 2>&1 || fail "missing: the module's _tarnwick*.so"

# A versioned name, and nothing but the C API exported.
soname=$(readelf -d "$libdir/libtarnwick.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libtarnwick.so.1 ] || fail "SONAME is '$soname', not libtarnwick.so.1"
[ -f "$libdir/$soname" ] || fail "no $soname beside libtarnwick.so"
others=$(nm -D --defined-only "$libdir/libtarnwick.so" | awk '$2 != "A" {print $3}' | grep -v '^tarnwick_' || true)
[ -z "$others" ] || fail "libtarnwick exports more than its C API: $(echo "$others" | head -n 5)"
readelf -d "$python_dir"/tarnwick/_tarnwick.*.so | grep -qE 'R(UN)?PATH' && fail "the installed module keeps a build RPATH"

# pkg-config reads the installed file, which finds its prefix from where it lies.
export PKG_CONFIG_LIBDIR=$(dirname "$pc")
[[ $(pkg-config --cflags tarnwick) == "-I$root/usr/"* ]] ||
  fail "tarnwick.pc does not lead to the headers beside it: $(pkg-config --cflags tarnwick)"
flags=$(pkg-config --cflags --libs tarnwick) || fail "pkg-config cannot read tarnwick.pc"
[ "$(pkg-config --modversion tarnwick)" = "$(sed -n 's/^project(tarnwick VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")" ] ||
  fail "tarnwick.pc's version is not the project's"
# shellcheck disable=SC2086
"$compiler" -std=c99 -Wall -Wextra -Werror "$source/examples/flash_board.c" $flags -o "$scratch/flash_board" ||
  fail "the C example does not build with pkg-config --cflags --libs tarnwick"
export LD_LIBRARY_PATH=$libdir

"$root/usr/bin/tarnwick-sim" >"$scratch/sim.out" 2>"$scratch/sim.err" &
sim_pid=$!
for _ in $(seq 100); do [ -s "$scratch/sim.out" ] && break; sleep 0.05; done
port=$(head -n 1 "$scratch/sim.out")
[ -n "$port" ] || { echo "the installed tarnwick-sim gave no terminal: $(cat "$scratch/sim.err")" >&2; exit 1; }
if [ -x "$scratch/flash_board" ]; then
  out=$("$scratch/flash_board" "$port" "$root/usr/share/tarnwick/blink.hex" 2>"$scratch/example.err") ||
    fail "the C example failed: $(cat "$scratch/example.err")"
  [[ $out == "flashed 528 bytes (crc32 0x40972f36) in "* ]] || fail "the C example printed: $out"
  for _ in $(seq 100); do grep -q 'image received' "$scratch/sim.out" && break; sleep 0.05; done
  grep -qx 'image received: 528 bytes, crc32 0x40972f36' "$scratch/sim.out" ||
    fail "the device did not get blink.hex's image: $(cat "$scratch/sim.out")"
  "$scratch/flash_board" "$port" "$scratch/absent.hex" 2>"$scratch/absent.err" && fail "a missing image flashed"
  grep -q 'absent.hex' "$scratch/absent.err" || fail "a missing image was not named: $(cat "$scratch/absent.err")"
fi
kill "$sim_pid"
wait "$sim_pid" 2>/dev/null || true
sim_pid=

# Debian's python3 and pytest, the module where the package puts it.
export PYTHONPATH=$python_dir
listed=$(/usr/bin/python3 -c 'import tarnwick; print(tarnwick.ports())' 2>&1) ||
  fail "python3 -c 'import tarnwick; print(tarnwick.ports())' failed: $listed"
[[ $listed == "["*"]" ]] || fail "tarnwick.ports() printed: $listed"
rig=$(cd "$scratch" && TARNWICK_SIM=$root/usr/bin/tarnwick-sim TARNWICK_RIG_IMAGE=$root/usr/share/tarnwick/blink.hex \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider "$source/examples/rig_test.py" 2>&1) ||
  fail "the example rig test failed:"$'\n'"$rig"
grep -q '4 passed' <<<"$rig" || fail "the example rig test did not run its four cases:"$'\n'"$rig"
exit "$status"
