#!/bin/bash
# Makes the Wine prefix that the Windows tests run in, once per build folder:
#   prepare-prefix.sh PREFIX
# A prefix that is already complete is left as it is; a half-made one (an
# earlier run was stopped) is made again from scratch.
set -euo pipefail

prefix=$(realpath -m "${1:?usage: prepare-prefix.sh PREFIX}")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=wine-env.sh
. "$here/wine-env.sh"
wine_env "$prefix"

ready="$prefix/.tarnwick-ready"
[ -f "$ready" ] && exit 0

exec 8>"$prefix.lock"
flock -w 900 8 || fail "another run holds $prefix.lock"
[ -f "$ready" ] && exit 0

rm -rf "$prefix"
echo "making the Wine prefix $prefix"
timeout 300 wineboot -i || fail "wineboot could not make $prefix"

# Wine's own Tahoma has no Chinese glyphs; Windows links CJK fonts to it the
# same way, so the window's texts get the Chinese font of this machine.
cjk_font=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc
[ -f "$cjk_font" ] || fail "the Chinese font $cjk_font is missing (package fonts-wqy-microhei)"
wine_reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' \
  /v Tahoma /t REG_MULTI_SZ /d 'wqy-microhei.ttc,WenQuanYi Micro Hei' /f
# No window manager runs on the test display: Wine draws the frames and
# captions itself, so screenshots show the window as Windows does.
wine_reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f
wine_reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d Y /f
# A crash ends the test with its exit code instead of waiting on a dialog.
wine_reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f

timeout 60 wineserver -w || true
touch "$ready"
