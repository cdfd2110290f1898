#!/usr/bin/env bash
# The Windows release that ./build_windows.sh leaves: the zip holds the two
# stripped programs, README.txt, NOTICES.txt (the licences of the code they
# carry), the samples and the web page (when the browser build is given, as
# ./test gives it); the debug zip holds debug
# information that the programs point to; tarnwick-cli.exe carries its
# version information and manifest.
#   windows_release_test.sh RELEASE_DIR NAME SOURCE_DIR [WEB_BUILD_DIR]
set -euo pipefail
release=$1 name=$2 source=$3 web_build=${4:-}

status=0
fail() { echo "$*" >&2; status=1; }

zip_listing() {
  python3 -c 'import sys, zipfile; print("\n".join(sorted(i.filename for i in zipfile.ZipFile(sys.argv[1]).infolist() if not i.is_dir())))' "$1"
}
shipped=("$name/NOTICES.txt" "$name/README.txt" "$name/samples/blink.hex" "$name/samples/sample-firmware.bin" "$name/tarnwick-cli.exe"
  "$name/tarnwick.exe" "$name/wine-chinese-font.reg")
shipped+=("$name/firmware/README.txt")
for part in 18f452 18f4550 18f4620; do
  for baud in 19200 115200; do shipped+=("$name/firmware/tarnwick-boot-$part-$baud.hex"); done
done
web_files=(index.html picture.jpg tarnwick.js tarnwick.png tarnwick.wasm)
if [ -n "$web_build" ]; then
  for file in "${web_files[@]}"; do shipped+=("$name/web/$file"); done
fi
expected=$(printf '%s\n' "${shipped[@]}" | LC_ALL=C sort)
listing=$(zip_listing "$release/$name.zip")
[ "$listing" = "$expected" ] || fail "$name.zip holds:"$'\n'"$listing"$'\n'"instead of:"$'\n'"$expected"
debug_listing=$(zip_listing "$release/$name-debug.zip")
[ "$debug_listing" = "$(printf '%s\n' "$name-debug/tarnwick-cli.exe.debug" "$name-debug/tarnwick.exe.debug")" ] ||
  fail "$name-debug.zip holds:"$'\n'"$debug_listing"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
python3 -c 'import sys, zipfile; [zipfile.ZipFile(f).extractall(sys.argv[1]) for f in sys.argv[2:]]' \
  "$scratch" "$release/$name.zip" "$release/$name-debug.zip"
for sample in sample-firmware.bin blink.hex; do
  cmp -s "$source/samples/$sample" "$scratch/$name/samples/$sample" ||
    fail "the zip's $sample differs from samples/$sample"
done
# Every licence whose code is compiled or linked in is passed on with it.
notices=$scratch/$name/NOTICES.txt
expected_notices=("Files: CLI/*" "Files: nlohmann/*" "winpthreads" "License: BSD-3-clause")
if [ -n "$web_build" ]; then expected_notices+=("The Emscripten Authors"); fi
for notice in "${expected_notices[@]}"; do
  grep -qF "$notice" "$notices" || fail "NOTICES.txt lacks \"$notice\""
done
grep -q $'\r$' "$notices" || fail "NOTICES.txt does not have Windows line ends"
readme=$scratch/$name/README.txt
grep -q $'\r$' "$readme" || fail "README.txt does not have Windows line ends"
grep -q '@VERSION@' "$readme" && fail "README.txt still says @VERSION@"
# UTF-8 with a byte order mark: Notepad then shows the Chinese button names
# whatever the system's code page.
[ "$(head -c 3 "$readme" | od -An -tx1 | tr -d ' ')" = efbbbf ] || fail "README.txt does not start with a UTF-8 byte order mark"
iconv -f UTF-8 -t UTF-8 "$readme" >/dev/null 2>&1 || fail "README.txt is not valid UTF-8"
# What a first-time Windows user needs: the COM number, the driver of each
# common adapter, what SmartScreen says, and the buttons' names.
for words in "Device Manager" "Ports (COM & LPT)" CH340 CP210x FTDI CDC-ACM SmartScreen "Run anyway" \
  "blink.hex" 连接 需要打开 需要刷新; do
  grep -qF -- "$words" "$readme" || fail "README.txt does not mention $words"
done
# Under Wine: the font link of the tests' own prefix, as a file to import and
# as the line in README.txt.
prepared=$(grep -A1 'FontLink\\SystemLink' "$source/tests/wine/prepare_prefix.sh" | tr -d '\\\n' | sed -E 's/ +/ /g')
link_value=$(sed -nE "s/.*\/d '([^']*)'.*/\1/p" <<<"$prepared")
[ -n "$link_value" ] || fail "tests/wine/prepare_prefix.sh sets no font link that this test can read"
reg_value=$(python3 - "$scratch/$name/wine-chinese-font.reg" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="ascii", newline="").read()
assert "\r\n" in text, "not CRLF"
assert "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontLink\\SystemLink]" in text, "no SystemLink key"
data = bytes(int(b, 16) for b in re.search(r'"Tahoma"=hex\(7\):([0-9a-f,]+)', text).group(1).split(","))
print(data.decode("utf-16-le").rstrip("\0"))
PY
) || fail "wine-chinese-font.reg is not the font link"
[ "$reg_value" = "$link_value" ] || fail "wine-chinese-font.reg links '$reg_value', the tests' prefix '$link_value'"
grep -qF "wine regedit wine-chinese-font.reg" "$readme" || fail "README.txt does not say how to import wine-chinese-font.reg"
grep -qF "/v Tahoma /t REG_MULTI_SZ /d '$link_value' /f" "$readme" || fail "README.txt lacks the font link line of the tests"
if [ -n "$web_build" ]; then
  for file in "${web_files[@]}"; do
    cmp -s "$web_build/web/$file" "$scratch/$name/web/$file" || fail "the zip's web/$file differs from the page built"
  done
fi

for program in tarnwick tarnwick-cli; do
  exe=$scratch/$name/$program.exe
  sections=$(x86_64-w64-mingw32-objdump -h "$exe")
  grep -q '\.debug_' <<<"$sections" && fail "$program.exe is not stripped"
  grep -q '\.gnu_debuglink' <<<"$sections" || fail "$program.exe does not name its debug file"
  link=$(x86_64-w64-mingw32-objcopy --dump-section .gnu_debuglink=/dev/stdout "$exe" 2>/dev/null | tr -d '\0' | head -c 200 | grep -ao '[[:print:]]*\.debug' || true)
  [ "$link" = "$program.exe.debug" ] || fail "$program.exe names '$link' as its debug file"
  x86_64-w64-mingw32-objdump -h "$scratch/$name-debug/$program.exe.debug" | grep -q '\.debug_info' ||
    fail "$program.exe.debug holds no debug information"
  # One file with nothing beside it: only Windows' own DLLs, none of the
  # compiler's runtime (libstdc++-6.dll, libgcc_s_seh-1.dll, libwinpthread-1.dll).
  runtime=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | grep -i '^lib' || true)
  [ -z "$runtime" ] || fail "$program.exe needs DLLs that Windows does not have: $runtime"
done

# What each shipped program may weigh (the targets ./build_windows.sh reports
# against): 1.5 MiB for the window, 1.375 MiB for the flasher.
for entry in tarnwick:1572864 tarnwick-cli:1441792; do
  program=${entry%%:*} limit=${entry#*:}
  size=$(wc -c <"$scratch/$name/$program.exe")
  [ "$size" -le "$limit" ] || fail "$program.exe weighs $size bytes, above its target of $limit"
done

# Version information (UTF-16 strings) and the manifest (UTF-8) of tarnwick-cli.exe.
python3 - "$scratch/$name/tarnwick-cli.exe" <<'PY' || status=1
import sys
data = open(sys.argv[1], "rb").read()
wanted = [s.encode("utf-16-le") for s in ("OriginalFilename", "tarnwick-cli.exe", "FileVersion", "ProductVersion")]
wanted += [b'<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>',
           b'<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>']
missing = [w for w in wanted if w not in data]
for w in missing:
    print("tarnwick-cli.exe lacks", w.decode("utf-16-le") if b"\0" in w else w.decode(), file=sys.stderr)
sys.exit(1 if missing else 0)
PY
exit "$status"
