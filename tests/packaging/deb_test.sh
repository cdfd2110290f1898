#!/usr/bin/env bash
# Builds the Debian package with cpack, unpacks it into a scratch root as
# dpkg would install it, and runs the programs from there.
#   deb_test.sh BUILD_DIR WITH_WINDOW(ON|OFF) [WITH_WEB(ON|OFF)]
set -euo pipefail
build=$1 with_window=$2 with_web=${3:-OFF}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if ! (cd "$build" && cpack -G DEB -B "$scratch/out") >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  exit 1
fi
debs=("$scratch"/out/tarnwick_*_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "cpack made no single tarnwick_*.deb: ${debs[*]}" >&2; exit 1; }
deb=${debs[0]}

status=0
fail() { echo "$*" >&2; status=1; }

# dpkg-shlibdeps computed the libraries; nothing is left for apt to guess.
depends=$(dpkg-deb --field "$deb" Depends)
wanted_libraries=(libc6 libstdc++6)
[ "$with_window" = ON ] && wanted_libraries+=(libqt6widgets6 qt6-qpa-plugins)
for library in "${wanted_libraries[@]}"; do
  [[ ", $depends," == *", $library"[\ ,]* ]] || fail "Depends lacks $library: $depends"
done

# Everything lives under /usr, so removing the package leaves nothing behind.
outside=$(dpkg-deb --contents "$deb" | awk '{print $6}' | grep -v '^\./$' | grep -v '^\./usr/' || true)
[ -z "$outside" ] || fail "files outside /usr: $outside"

root=$scratch/root
dpkg-deb -x "$deb" "$root"
for program in "$root"/usr/bin/*; do
  file -b "$program" | grep -q ', stripped' || fail "$program is not stripped: $(file -b "$program")"
done

if [ "$with_web" = ON ]; then
  for file in index.html tarnwick.js tarnwick.wasm picture.jpg tarnwick.png; do
    [ -s "$root/usr/share/tarnwick/web/$file" ] || fail "the package lacks the web page's $file"
  done
fi

version=$("$root/usr/bin/tarnwick-cli" --version) || fail "tarnwick-cli --version failed"
[[ $version == "tarnwick-cli "[0-9]* ]] || fail "tarnwick-cli --version printed: $version"
"$root/usr/bin/tarnwick-cli" ports >"$scratch/ports.out" 2>"$scratch/ports.err" ||
  fail "tarnwick-cli ports failed: $(cat "$scratch/ports.err")"
"$root/usr/bin/tarnwick-sim" --help >/dev/null || fail "tarnwick-sim --help failed"
if [ "$with_window" = ON ]; then
  "$root/usr/bin/tarnwick" --version >/dev/null || fail "tarnwick --version failed"
fi
exit "$status"
