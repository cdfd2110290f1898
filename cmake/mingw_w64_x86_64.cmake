# Cross-compiling for 64-bit Windows with Debian's mingw-w64.
#
# The posix thread model is the one whose libstdc++ has std::thread,
# std::mutex and std::condition_variable (GoogleTest needs them); the win32
# model lacks them in GCC 12.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARNWICK_MINGW_TRIPLE x86_64-w64-mingw32)

find_program(CMAKE_C_COMPILER NAMES ${TARNWICK_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${TARNWICK_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${TARNWICK_MINGW_TRIPLE}-windres REQUIRED)
find_program(CMAKE_AR NAMES ${TARNWICK_MINGW_TRIPLE}-gcc-ar-posix ${TARNWICK_MINGW_TRIPLE}-ar)
find_program(CMAKE_RANLIB NAMES ${TARNWICK_MINGW_TRIPLE}-gcc-ranlib-posix ${TARNWICK_MINGW_TRIPLE}-ranlib)

# Headers and libraries come from the mingw sysroot only, never from the host;
# host programs (none are needed today) would still be found on the PATH.
set(CMAKE_FIND_ROOT_PATH /usr/${TARNWICK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Lets the build run its own test programs (gtest discovery, try_run) through Wine.
find_program(TARNWICK_WINE NAMES wine)
if(TARNWICK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARNWICK_WINE})
endif()
