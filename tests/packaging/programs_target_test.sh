#!/usr/bin/env bash
# Every file that `cmake --install` (and so `cpack`) takes from the build
# tree is made by the target ./run builds, tarnwick_programs, in a tree
# configured as ./run configures it: otherwise the README's install steps
# stop at a file that ./run never made.
#   programs_target_test.sh SOURCE_DIR
set -euo pipefail
source "$1/scripts/setup.sh"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
tarnwick_configure_programs "$tree" >"$tree.log" 2>&1 || { cat "$tree.log" >&2; rm -f "$tree.log"; exit 1; }
rm -f "$tree.log"

# Walks ninja's graph upwards from each installed file (one query per level)
# until it meets tarnwick_programs.
python3 - "$tree" <<'PY'
import pathlib, re, subprocess, sys
tree = pathlib.Path(sys.argv[1])
installed = set()
for script in tree.rglob("cmake_install.cmake"):
    for files in re.findall(r'FILES ((?:"[^"]*" ?)+)', script.read_text()):
        for name in re.findall(r'"([^"]*)"', files):
            if name.startswith(str(tree) + "/"):
                installed.add(str(pathlib.Path(name).relative_to(tree)))
if not installed:
    sys.exit("no installed file comes from the build tree: the install scripts were not read")

def users(nodes):
    out = subprocess.run(["ninja", "-C", str(tree), "-t", "query", *nodes], capture_output=True, text=True).stdout
    found, current, in_outputs = {}, None, False
    for line in out.splitlines():
        if not line.startswith(" "):
            current, in_outputs = line.rstrip(":"), False
            found[current] = set()
        elif line.strip() == "outputs:":
            in_outputs = True
        elif line.startswith("  ") and not line.startswith("    "):
            in_outputs = False
        elif in_outputs:
            found[current].add(line.strip().removeprefix(str(tree) + "/"))
    return found

missing = []
for name in sorted(installed):
    seen, level = {name}, {name}
    while level and "tarnwick_programs" not in seen:
        above = set().union(*users(sorted(level)).values()) - seen
        seen |= above
        level = above
    if "tarnwick_programs" not in seen:
        missing.append(name)
for name in missing:
    print(f"installed but not built by tarnwick_programs (./run's build): {name}", file=sys.stderr)
sys.exit(1 if missing else 0)
PY
