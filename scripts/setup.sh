# Installs the Debian packages the build and the tests need, only when one is
# missing, and builds the native tree. Sourced by ./run and ./test.

tarnwick_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# What a plain build needs; the tests add the cross compiler, Wine, an X
# server and clang for the fuzzer.
tarnwick_build_packages=(cmake ninja-build g++ pkg-config libgtest-dev qt6-base-dev libgl-dev
                         fonts-wqy-microhei python3)
# The assembler for the sample program (the build uses the committed HEX file
# without it).
tarnwick_build_packages+=(gputils)
tarnwick_test_packages=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 xvfb xauth x11-utils
                        clang libclang-rt-14-dev imagemagick procps time)
# The independent HEX converter the reader's images are compared with.
tarnwick_test_packages+=(srecord)

tarnwick_install() {
  local missing=()
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
  done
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
  cmake -S "$tarnwick_root" -B "$tarnwick_root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_QT=ON "$@" >&2 &&
    cmake --build "$tarnwick_root/build" -j "$(nproc)" >&2
}
