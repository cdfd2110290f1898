#!/usr/bin/env bash
# `cmake --install` into a scratch prefix puts every file where a user and
# the desktop look for it, and what it installs works from there.
#   install_test.sh BUILD_DIR SOURCE_DIR WITH_WINDOW(ON|OFF) [WITH_WEB(ON|OFF)]
set -euo pipefail
build=$1 source=$2 with_window=$3 with_web=${4:-OFF}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

status=0
fail() { echo "$*" >&2; status=1; }

expected=(
  bin/tarnwick-cli bin/tarnwick-sim
  share/man/man1/tarnwick-cli.1.gz share/man/man1/tarnwick-sim.1.gz
  share/doc/tarnwick/copyright share/doc/tarnwick/changelog.gz
  share/bash-completion/completions/tarnwick-cli
  share/zsh/vendor-completions/_tarnwick-cli
  share/tarnwick/sample-firmware.bin share/tarnwick/blink.hex
  share/tarnwick/firmware/README.md
)
# Our bootloader, for each part and rate, where gpasm built it.
if command -v gpasm >/dev/null; then
  for part in 18f452 18f4550 18f4620; do
    for baud in 19200 115200; do expected+=("share/tarnwick/firmware/tarnwick-boot-$part-$baud.hex"); done
  done
fi
sizes=(16 24 32 48 64 128 256)
if [ "$with_window" = ON ]; then
  expected+=(bin/tarnwick share/man/man1/tarnwick.1.gz share/applications/tarnwick.desktop)
  for size in "${sizes[@]}"; do expected+=("share/icons/hicolor/${size}x${size}/apps/tarnwick.png"); done
fi
# The web page: static files that a web server serves as they are.
web_files=(index.html tarnwick.js tarnwick.wasm picture.jpg tarnwick.png)
if [ "$with_web" = ON ]; then
  for file in "${web_files[@]}"; do expected+=("share/tarnwick/web/$file"); done
  expected+=(share/doc/tarnwick/emscripten-runtime.copyright)
fi
for file in "${expected[@]}"; do
  [ -s "$prefix/$file" ] || fail "missing: $file"
done
for file in "${expected[@]}"; do
  [[ $file != bin/* ]] || [ -x "$prefix/$file" ] || fail "not executable: $file"
done
for sample in sample-firmware.bin blink.hex; do
  cmp -s "$source/samples/$sample" "$prefix/share/tarnwick/$sample" ||
    fail "the installed $sample differs from samples/$sample"
done

if [ "$with_window" = ON ]; then
  # Each icon is as large as the folder it sits in says.
  for size in "${sizes[@]}"; do
    icon=$prefix/share/icons/hicolor/${size}x${size}/apps/tarnwick.png
    [ -f "$icon" ] && ! file -b "$icon" | grep -q "PNG image data, $size x $size," &&
      fail "$icon is not a $size x $size PNG: $(file -b "$icon")"
  done
  desktop=$prefix/share/applications/tarnwick.desktop
  if [ -f "$desktop" ]; then
    # The entry starts a program and shows an icon that the package installs.
    exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
    icon_name=$(sed -n 's/^Icon=//p' "$desktop")
    [ -x "$prefix/bin/$exec_name" ] || fail "the desktop entry starts '$exec_name', which is not installed"
    [ -f "$prefix/share/icons/hicolor/48x48/apps/$icon_name.png" ] ||
      fail "the desktop entry shows icon '$icon_name', which is not installed"
    grep -qx 'Type=Application' "$desktop" || fail "the desktop entry lacks Type=Application"
  fi
fi

# The completion, loaded as bash-completion loads it, answers from the
# installed program.
completions=$(PATH="$prefix/bin:$PATH" bash -c '
  source "$1"
  complete_line() {
    read -ra COMP_WORDS <<<"$1"
    [[ $1 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _tarnwick_cli
    echo "$1=> ${COMPREPLY[*]}"
  }
  complete_line "tarnwick-cli fl"
  complete_line "tarnwick-cli "
  complete_line "tarnwick-cli flash --"
  complete_line "tarnwick-cli identify --baud 1152"
  complete_line "tarnwick-cli help id"
  complete_line "tarnwick-cli flash --reset "
  complete_line "tarnwick-cli flash --format "
  complete_line "tarnwick-cli station --expect "
  complete_line "tarnwick-cli station --stamp"
' _ "$prefix/share/bash-completion/completions/tarnwick-cli" 2>&1)
expected_completions=(
  "tarnwick-cli fl=> flash"
  "tarnwick-cli => ports identify flash doctor station line help"
  "tarnwick-cli identify --baud 1152=> 115200"
  "tarnwick-cli help id=> identify"
  # The values an option takes, as its help names them in words.
  "tarnwick-cli flash --reset => dtr dtr-inverted rts rts-inverted"
  "tarnwick-cli flash --format => auto bin hex"
  "tarnwick-cli station --expect => encrypted plain"
  # Each option once, though the help shows two forms of --stamp.
  "tarnwick-cli station --stamp=> --stamp --stamp-state --stamp-overwrite"
)
for line in "${expected_completions[@]}"; do
  grep -qxF -- "$line" <<<"$completions" || fail "completion: expected '$line', got:"$'\n'"$completions"
done
for option in --port --baud --timeout --settle --quiet; do
  grep -q -- "^tarnwick-cli flash --=>.* $option\( \|$\)" <<<"$completions" ||
    fail "completion of 'tarnwick-cli flash --' lacks $option"
done

"$prefix/bin/tarnwick-cli" --help >/dev/null || fail "the installed tarnwick-cli does not run"
"$(dirname "$0")/modules_check.sh" "$prefix" "$source/samples/sample-firmware.bin" || fail "the installed modules (above)"
exit "$status"
