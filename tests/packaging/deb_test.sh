#!/usr/bin/env bash
# Builds the Debian packages with cpack (tarnwick, and libtarnwick-dev beside
# it), judges them with lintian, unpacks them into a scratch root as dpkg
# would install them, and runs the programs and reads the man pages from
# there.
#   deb_test.sh BUILD_DIR WITH_WINDOW(ON|OFF) [WITH_WEB(ON|OFF)] [WITH_LIBRARY(ON|OFF)]
set -euo pipefail
build=$1 with_window=$2 with_web=${3:-OFF} with_library=${4:-ON}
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
# The line's database clients and the station's page server (the modules'
# libraries, which dpkg-shlibdeps finds in them as in the programs).
wanted_libraries=(libc6 libstdc++6 libpqxx-6.4 libpq5 libsqlite3-0 libcpp-httplib0.11)
[ "$with_window" = ON ] && wanted_libraries+=(libqt6widgets6 qt6-qpa-plugins)
for library in "${wanted_libraries[@]}"; do
  [[ ", $depends," == *", $library"[\ ,]* ]] || fail "Depends lacks $library: $depends"
done

# Qt's own dialogs speak the window's language only with Qt's translations,
# which Qt finds at run time; the completion is loaded by bash-completion.
if [ "$with_window" = ON ]; then
  [[ ", $depends," == *", qt6-translations-l10n"[\ ,]* ]] || fail "Depends lacks qt6-translations-l10n: $depends"
fi
recommends=$(dpkg-deb --field "$deb" Recommends)
[[ ", $recommends," == *", bash-completion"[\ ,]* ]] || fail "Recommends lacks bash-completion: $recommends"

# What C programs build against libtarnwick is a package of its own.
dev_debs=("$scratch"/out/libtarnwick-dev_*_*.deb)
dev_deb=${dev_debs[0]}
[ "$with_library" = OFF ] || [ -f "$dev_deb" ] || fail "cpack made no libtarnwick-dev_*.deb beside the package"

# Debian's own judge of a package: no error (its warnings are shown too).
if ! command -v lintian >/dev/null; then
  fail "lintian is missing (Debian package lintian; scripts/setup.sh installs it)"
else
  for judged in "$deb" "$dev_deb"; do
    [ -f "$judged" ] || continue
    lintian_status=0
    lintian --tag-display-limit 0 "$judged" >"$scratch/lintian.out" 2>"$scratch/lintian.err" || lintian_status=$?
    grep -E '^[EW]: ' "$scratch/lintian.out" >&2 || true
    if grep -q '^E: ' "$scratch/lintian.out"; then
      fail "lintian found errors in $(basename "$judged") (above)"
    elif [ "$lintian_status" -ne 0 ]; then
      fail "lintian failed on $(basename "$judged") (status $lintian_status): $(cat "$scratch/lintian.err")"
    fi
  done
fi

# Everything lives under /usr, so removing the package leaves nothing behind.
outside=$(dpkg-deb --contents "$deb" | awk '{print $6}' | grep -v '^\./$' | grep -v '^\./usr/' || true)
[ -z "$outside" ] || fail "files outside /usr: $outside"

root=$scratch/root
dpkg-deb -x "$deb" "$root"
for program in "$root"/usr/bin/*; do
  file -b "$program" | grep -q ', stripped' || fail "$program is not stripped: $(file -b "$program")"
done

for file in README.md tarnwick-boot-18f452-115200.hex tarnwick-boot-18f452-19200.hex; do
  [ -s "$root/usr/share/tarnwick/firmware/$file" ] || fail "the package lacks our bootloader's $file"
done

if [ "$with_web" = ON ]; then
  for file in index.html tarnwick.js tarnwick.wasm picture.jpg tarnwick.png; do
    [ -s "$root/usr/share/tarnwick/web/$file" ] || fail "the package lacks the web page's $file"
  done
  grep -qF "The Emscripten Authors" "$root/usr/share/doc/tarnwick/emscripten-runtime.copyright" ||
    fail "the package does not pass on the notices of the runtime inside the web page"
fi

doc=$root/usr/share/doc/tarnwick
head -n 1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not in the machine-readable format"
package_version=$(dpkg-deb --field "$deb" Version)
changelog_version=$(zcat "$doc/changelog.gz" | sed -n '1s/^tarnwick (\([^)]*\)).*/\1/p')
[ "$changelog_version" = "$package_version" ] ||
  fail "the changelog's newest entry is for '$changelog_version', the package is $package_version"

# The pages are compressed and read as a user reads them; the window's page
# names its buttons as the window does (help2man keeps them only in a UTF-8
# locale).
pages=(tarnwick-cli tarnwick-sim)
[ "$with_window" = ON ] && pages+=(tarnwick)
for page in "${pages[@]}"; do
  file="$root/usr/share/man/man1/$page.1.gz"
  [ -f "$file" ] || { fail "no compressed man page $page.1.gz"; continue; }
  text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$file" 2>&1) || fail "man cannot show $page.1.gz: $text"
  [[ $text == *"$page"* ]] || fail "$page.1.gz does not name its program: $text"
  if [ "$page" = tarnwick ]; then
    for button in 连接 需要打开 需要刷新; do
      [[ $text == *"$button"* ]] || fail "the installed tarnwick.1 lacks the button $button:"$'\n'"$text"
    done
  fi
done

version=$("$root/usr/bin/tarnwick-cli" --version) || fail "tarnwick-cli --version failed"
[[ $version == "tarnwick-cli "[0-9]* ]] || fail "tarnwick-cli --version printed: $version"
"$root/usr/bin/tarnwick-cli" ports >"$scratch/ports.out" 2>"$scratch/ports.err" ||
  fail "tarnwick-cli ports failed: $(cat "$scratch/ports.err")"
"$root/usr/bin/tarnwick-sim" --help >/dev/null || fail "tarnwick-sim --help failed"
"$(dirname "$0")/modules_check.sh" "$root/usr" "$root/usr/share/tarnwick/sample-firmware.bin" ||
  fail "the package's modules (above)"

if [ "$with_library" = ON ]; then
  # The library for C and Python, where Debian's compiler, pkg-config and
  # python3 look for them: the library and the module in the package, what
  # builds against the library in libtarnwick-dev, which needs this very
  # package.
  for file in usr/lib/libtarnwick.so.1 usr/lib/python3/dist-packages/tarnwick/__init__.py; do
    [ -e "$root/$file" ] || fail "the package lacks /$file"
  done
  if [ -f "$dev_deb" ]; then
    dpkg-deb -x "$dev_deb" "$root"
    for file in usr/include/tarnwick/tarnwick.h usr/lib/libtarnwick.so usr/lib/pkgconfig/tarnwick.pc \
      usr/share/doc/libtarnwick-dev/copyright; do
      [ -e "$root/$file" ] || fail "libtarnwick-dev lacks /$file"
    done
    [ "$(readlink "$root/usr/lib/libtarnwick.so")" = libtarnwick.so.1 ] ||
      fail "libtarnwick-dev's libtarnwick.so does not lead to the package's libtarnwick.so.1"
    [ "$(dpkg-deb --field "$dev_deb" Depends)" = "tarnwick (= $(dpkg-deb --field "$deb" Version))" ] ||
      fail "libtarnwick-dev depends on '$(dpkg-deb --field "$dev_deb" Depends)', not on this version of tarnwick"
    dpkg-deb --contents "$dev_deb" | awk '{print $6}' | grep -q 'usr/bin/' && fail "libtarnwick-dev holds programs"
  fi
  dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./triggers 2>/dev/null | grep -qx 'activate-noawait ldconfig' ||
    fail "the package does not have the library cache brought up to date"
  dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./shlibs 2>/dev/null | grep -qx 'libtarnwick 1 tarnwick (>= [0-9.]*)' ||
    fail "the package has no shlibs line for libtarnwick.so.1"
  dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./prerm 2>/dev/null | grep -q 'rm -rf /usr/lib/python3/dist-packages/tarnwick/__pycache__' ||
    fail "the package's removal would leave the compiled copies of the Python module behind"
  listed=$(cd "$scratch" && LD_LIBRARY_PATH=$root/usr/lib PYTHONPATH=$root/usr/lib/python3/dist-packages \
    /usr/bin/python3 -c 'import tarnwick; print(tarnwick.ports())' 2>&1) ||
    fail "python3 -c 'import tarnwick; print(tarnwick.ports())' failed from the package: $listed"
fi
if [ "$with_window" = ON ]; then
  "$root/usr/bin/tarnwick" --version >/dev/null || fail "tarnwick --version failed"
fi
exit "$status"
