#!/bin/sh
# Cross-builds the Windows program and its test programs with Debian's
# mingw-w64 into build-windows/:
#   build-windows/bin/tarnwick.exe      the program, one self-contained file
#   build-windows/bin/*_tests.exe       the tests, run under Wine (tests/wine)
# Extra arguments go to the build step, e.g. ./build-windows.sh tarnwick
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build="$here/build-windows"

# Test discovery runs when the tests run, not when they are built, so the
# build itself never needs Wine.
cmake -S "$here" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" \
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST
# The machine is shared: two jobs at most. -k 0 builds everything that can
# be built before the step fails, so one broken target hides no other.
cmake --build "$build" -j2 -- -k 0 "$@"
