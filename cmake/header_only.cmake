# CLI11 and nlohmann-json are header-only Debian packages under /usr/include.
# The cross build must see them too, but not the rest of the host's headers:
# only these two folders are linked into a private include root.
find_path(TARNWICK_CLI11_ROOT CLI/CLI.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
find_path(TARNWICK_JSON_ROOT nlohmann/json.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(tarnwick_header_root ${CMAKE_BINARY_DIR}/header-only)
file(MAKE_DIRECTORY ${tarnwick_header_root})
file(CREATE_LINK ${TARNWICK_CLI11_ROOT}/CLI ${tarnwick_header_root}/CLI SYMBOLIC)
file(CREATE_LINK ${TARNWICK_JSON_ROOT}/nlohmann ${tarnwick_header_root}/nlohmann SYMBOLIC)
add_library(tarnwick_header_only INTERFACE)
target_include_directories(tarnwick_header_only SYSTEM INTERFACE ${tarnwick_header_root})
# CLI11's file and folder validators stat through std::filesystem, and its
# global validator objects pull that in whether called or not: about 56 kB
# of libstdc++ in tarnwick-cli.exe. No program here uses those validators;
# without std::filesystem they use stat(). Every user of CLI11 gets the
# same setting, so all see one CLI11.
target_compile_definitions(tarnwick_header_only INTERFACE CLI11_HAS_FILESYSTEM=0)
