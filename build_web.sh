#!/bin/sh
# Builds the web page with Debian's Emscripten into build-web/:
#   build-web/web/   index.html, tarnwick.js, tarnwick.wasm and the art:
#                    plain static files that any web server can serve
# Extra arguments go to the configure step, e.g. ./build_web.sh -DTARNWICK_WERROR=ON.
# The native build tests this page when given -DTARNWICK_WEB_BUILD=$PWD/build-web.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build="$here/build-web"

# Emscripten's JavaScript tools need Debian's node-acorn, which a Node.js
# from outside Debian (NodeSource's, say) does not look for by itself.
export NODE_PATH="/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}"

emcmake cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-Release}" "$@"
# The machine is shared: two jobs at most.
cmake --build "$build" -j2
