# Installs the Debian packages the build and the tests need, only when one is
# missing, and builds the native tree. Sourced by ./run and ./test.

tarnwick_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# What a plain build needs (help2man writes the man pages, dpkg-dev lets
# cpack compute the package's dependencies); the tests add the cross
# compiler, Wine, an X server, clang for the fuzzer, and what the packaging
# tests use.
tarnwick_build_packages=(cmake ninja-build g++ pkg-config libgtest-dev qt6-base-dev libgl-dev
                         fonts-wqy-microhei python3 help2man dpkg-dev libcli11-dev nlohmann-json3-dev)
tarnwick_test_packages=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 xvfb xauth x11-utils
                        clang libclang-rt-14-dev imagemagick procps time file man-db
                        socat util-linux bsdutils bsdextrautils)

# The build type of build/, shared by ./run and ./test so that neither
# rebuilds what the other built.
tarnwick_build_type=${TARNWICK_BUILD_TYPE:-Release}

# Prints those of the given packages that are not installed, one per line.
tarnwick_missing() {
  local installed package
  # dpkg-query fails when one of them was never installed; the rest still count.
  installed=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "$@" 2>/dev/null | awk '$2 == "installed" { print $1 }' || true)
  for package in "$@"; do
    grep -qxF -- "$package" <<<"$installed" || echo "$package"
  done
}
# The assembler for the sample program (the build uses the committed HEX file
# without it), and the independent HEX converter the reader's images are
# compared with.
tarnwick_build_packages+=(gputils)
tarnwick_test_packages+=(srecord)
# The chip tests: gpsim runs a PIC18 with our bootloader, and our module for it
# (tests/chip/gpsim_bridge.cpp) is built against gpsim's headers, which need glib's.
tarnwick_test_packages+=(gpsim gpsim-dev libglib2.0-dev)

# The Windows programs are linked with lld (CMakeLists.txt says why).
tarnwick_test_packages+=(lld)

# Qt's own dialogs and buttons in the window's language: the window loads
# Qt's Chinese translation at run time. lintian judges the Debian package.
tarnwick_build_packages+=(qt6-translations-l10n)
tarnwick_test_packages+=(lintian)
# libtarnwick's Python module is built with pybind11 against Debian's
# python3; its tests run with Debian's pytest.
tarnwick_build_packages+=(pybind11-dev python3-dev)
tarnwick_test_packages+=(python3-pytest)
# The line of stations: its database clients (libpqxx over libpq, SQLite),
# the station's page (cpp-httplib); its tests start Debian's PostgreSQL,
# cut stations off with nftables in network namespaces (iproute2) and run
# the server as nobody (setpriv, in util-linux).
tarnwick_build_packages+=(libpqxx-dev libpq-dev libsqlite3-dev libcpp-httplib-dev)
tarnwick_test_packages+=(postgresql sqlite3 nftables iproute2)
# ./test checks that every source follows .clang-format.
tarnwick_test_packages+=(clang-format)

# The web page: Emscripten builds it (./build_web.sh); its tests run it in
# Chromium, driven from Node.js with a driver that npm installs. A machine
# with Node.js and npm from elsewhere (NodeSource's) keeps them: Debian's npm
# cannot be installed beside another nodejs. The tests over Chromium's own
# Web Serial bind a terminal over a ttyS node in a private mount namespace
# (unshare from util-linux, mount and umount from mount).
tarnwick_web_build_packages=(emscripten)
command -v node >/dev/null 2>&1 || tarnwick_web_build_packages+=(nodejs)
tarnwick_web_test_packages=(chromium util-linux mount)
command -v npm >/dev/null 2>&1 || tarnwick_web_test_packages+=(npm)

tarnwick_install() {
  local missing
  mapfile -t missing < <(tarnwick_missing "$@")
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}" >&2
  local as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "Need root (or sudo) to install: ${missing[*]}" >&2; return 1; }
    as_root=(sudo)
  fi
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q >&2 &&
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
}

# Builds the native tree in build/ (the window, the simulated device, the
# command-line flasher and the tests).
tarnwick_build_native() {
  cmake -S "$tarnwick_root" -B "$tarnwick_root/build" -G Ninja -DCMAKE_BUILD_TYPE="$tarnwick_build_type" -DTARNWICK_QT=ON "$@" >&2 &&
    cmake --build "$tarnwick_root/build" -j "$(nproc)" >&2
}

# Builds only what a user runs or installs (no tests) in build/. An existing
# build/ of the same type is not configured again: the build step notices a
# changed CMakeLists.txt by itself, and skipping it keeps a second ./run quick.
# tarnwick_configure_programs BUILD_DIR configures a tree as ./run does (the
# packaging test checks such a tree).
tarnwick_configure_programs() {
  cmake -S "$tarnwick_root" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE="$tarnwick_build_type" -DTARNWICK_QT=ON
}
tarnwick_build_programs() {
  local build=$tarnwick_root/build
  if ! grep -qx "CMAKE_BUILD_TYPE:STRING=$tarnwick_build_type" "$build/CMakeCache.txt" 2>/dev/null ||
     ! grep -qx "TARNWICK_QT:BOOL=ON" "$build/CMakeCache.txt" || [ ! -f "$build/build.ninja" ]; then
    tarnwick_configure_programs "$build" || return 1
  fi
  cmake --build "$build" -j "$(nproc)" --target tarnwick_programs
}

# One step of ./run: one line on standard error, the step's output appended
# to $tarnwick_log, which is shown (its path and last lines) only when the
# step fails.
tarnwick_step() {
  local what=$1
  shift
  echo "$what ..." >&2
  if ! "$@" >>"$tarnwick_log" 2>&1 </dev/null; then
    echo "Failed: $what. The whole output is in $tarnwick_log; its end:" >&2
    tail -n 20 "$tarnwick_log" | sed 's/^/  /' >&2
    return 1
  fi
}
