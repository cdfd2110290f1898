#!/bin/bash
# Cross-builds the Windows program and its test programs with Debian's
# mingw-w64 into build-windows/:
#   build-windows/bin/tarnwick.exe      the program, one self-contained file
#   build-windows/bin/*_tests.exe       the tests, run under Wine (tests/wine)
# and the release made from the two programs:
#   build-windows/release/tarnwick-VERSION-windows-x64.zip
#       tarnwick.exe and tarnwick-cli.exe stripped, README.txt, NOTICES.txt
#       (whose code the programs carry, and its licences), the samples,
#       our bootloader's HEX files with their README in firmware/,
#       and in web/ the web page (built by ./build_web.sh when Emscripten is
#       installed; without it the zip goes without the page, and says so)
#   build-windows/release/tarnwick-VERSION-windows-x64-debug.zip
#       their debug information (*.exe.debug; a debugger finds each file
#       beside its program by name)
# Extra arguments go to the build step, e.g. ./build_windows.sh tarnwick
# (the release is made only when both programs are built).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build="$here/build-windows"

# Test discovery runs when the tests run, not when they are built, so the
# build itself never needs Wine.
cmake -S "$here" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw_w64_x86_64.cmake" \
  -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" \
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST
# The machine is shared: two jobs at most. -k 0 builds everything that can
# be built before the step fails, so one broken target hides no other.
cmake --build "$build" -j2 -- -k 0 "$@"

bin="$build/bin"
[ -f "$bin/tarnwick.exe" ] && [ -f "$bin/tarnwick-cli.exe" ] || exit 0

# The tests keep running the programs in bin/ with their debug information;
# only the copies in the release are stripped.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
name="tarnwick-$version-windows-x64"
release="$build/release"
rm -rf "$release"
mkdir -p "$release/$name/samples" "$release/$name-debug"
for program in tarnwick tarnwick-cli; do
  debug="$release/$name-debug/$program.exe.debug"
  x86_64-w64-mingw32-objcopy --only-keep-debug "$bin/$program.exe" "$debug"
  (cd "$(dirname "$debug")" &&
    x86_64-w64-mingw32-objcopy --strip-all --add-gnu-debuglink="$program.exe.debug" \
      "$bin/$program.exe" "$release/$name/$program.exe")
done
# CRLF, so that every Windows editor shows the lines; UTF-8 with a byte
# order mark, so that Notepad of any Windows shows the Chinese button names
# instead of reading the file in the system's code page.
{
  printf '\357\273\277'
  sed "s/@VERSION@/$version/; s/\$/\r/" "$here/packaging/README-windows.txt"
} >"$release/$name/README.txt"
cp "$here/samples/sample-firmware.bin" "$here/samples/blink.hex" "$release/$name/samples/"
# For the window under Wine: the font link Windows makes on its own (README.txt says how).
sed 's/$/\r/' "$here/packaging/wine-chinese-font.reg" >"$release/$name/wine-chinese-font.reg"
# Our bootloader for each part and rate, assembled as the native build does
# (firmware/CMakeLists.txt), with its README in Windows line ends.
mkdir -p "$release/$name/firmware"
assembled=$(mktemp -d)
for part in 18f452 18f4550 18f4620; do
  for baud in 19200 115200; do
    gpasm --quiet -D BAUD=$baud -I "$here/firmware" -o "$assembled/tarnwick-boot-$part-$baud.hex" "$here/firmware/$part.asm"
    cp "$assembled/tarnwick-boot-$part-$baud.hex" "$release/$name/firmware/"
  done
done
rm -rf "$assembled"
sed 's/$/\r/' "$here/firmware/README.md" >"$release/$name/firmware/README.txt"
web="$here/build-web/web"
if command -v emcmake >/dev/null 2>&1; then
  "$here/build_web.sh" >&2
fi
# Whose code the zip carries besides ours, with the notices its licences ask
# to be passed on: the libraries compiled in (in our copyright file), the
# MinGW-w64 runtime and its threads linked into both programs, and the
# compiler's runtime inside the web page.
notices=("$here/packaging/copyright" /usr/share/doc/mingw-w64-x86-64-dev/copyright)
if [ -f "$web/tarnwick.wasm" ]; then
  mkdir -p "$release/$name/web"
  cp "$web/index.html" "$web/tarnwick.js" "$web/tarnwick.wasm" "$web/picture.jpg" "$web/tarnwick.png" "$release/$name/web/"
  notices+=(/usr/share/doc/emscripten/copyright)
else
  echo "release: no web page to ship (./build_web.sh needs Debian's emscripten); the zip goes without web/" >&2
fi
for notice in "${notices[@]}"; do
  case $notice in
    "$here"/*) whose="Tarnwick, with the libraries compiled into tarnwick-cli.exe" ;;
    *mingw-w64*) whose="the MinGW-w64 runtime and POSIX threads, linked into both programs" ;;
    *) whose="the Emscripten runtime, compiled into the web page (web/)" ;;
  esac
  printf '==== %s ====\n\n' "$whose"
  cat "$notice"
  printf '\n'
done | sed 's/$/\r/' >"$release/$name/NOTICES.txt"
(cd "$release" &&
  cmake -E tar cf "$name.zip" --format=zip "$name" &&
  cmake -E tar cf "$name-debug.zip" --format=zip "$name-debug")

# What each shipped program may weigh: 1.5 MiB for the window, 1.375 MiB for
# the flasher (it grew past 1 MiB with doctor, the trace and the station, and
# past 1.25 MiB with retries, the station's display and its board trace).
# Over it is worth a look, not a failed build (the release's test,
# tests/packaging/windows_release_test.sh, fails on it).
for entry in tarnwick:1572864 tarnwick-cli:1441792; do
  program=${entry%%:*} limit=${entry#*:}
  size=$(wc -c <"$release/$name/$program.exe")
  if [ "$size" -le "$limit" ]; then
    echo "release: $program.exe $size bytes (at most $limit)" >&2
  else
    echo "release: $program.exe $size bytes, ABOVE its target of $limit" >&2
  fi
done
echo "release: $release/$name.zip" >&2
