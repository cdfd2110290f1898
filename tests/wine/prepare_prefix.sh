#!/bin/bash
# Makes the Wine prefix that the Windows tests run in, once per build folder:
#   prepare_prefix.sh PREFIX
# A prefix that is already complete is left as it is; a half-made one (an
# earlier run was stopped) is made again from scratch.
#
# When Wine itself cannot start its own programs on this machine (seen on a
# build machine where wineboot could not load kernel32.dll), the script says
# why, with what it could learn of the machine, leaves PREFIX.unusable with
# the reason, and exits with 77: the Windows tests then report themselves as
# skipped with that reason instead of failing one by one. Later calls find
# that file and skip at once; removing it makes the next call try again.
set -euo pipefail

prefix=$(realpath -m "${1:?usage: prepare_prefix.sh PREFIX}")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=wine_env.sh
. "$here/wine_env.sh"
wine_env "$prefix"

ready="$prefix/.tarnwick-ready"
unusable="$prefix.unusable"
# An earlier attempt's verdict stands, so that one test run tries Wine once
# (./test removes it before its own attempt).
settled() {
  [ -f "$ready" ] && exit 0
  if [ -f "$unusable" ]; then
    echo "SKIPPED: $(cat "$unusable") (remove $unusable to try again)" >&2
    exit 77
  fi
}
settled

mkdir -p "$(dirname "$prefix")"
exec 8>"$prefix.lock"
flock -w 900 8 || fail "another run holds $prefix.lock"
settled

# What Wine's start depends on, for the log of a machine where it fails.
describe_machine() {
  echo "--- this machine, for the failure above:"
  echo "kernel: $(uname -srm); user: $(id)"
  echo "wine: $(wine --version 2>&1 || true); $(dpkg-query -W -f='${Package} ${Version}; ' wine wine64 libwine 2>/dev/null || true)"
  df -hT "$(dirname "$prefix")" /tmp 2>&1 || true
  findmnt -T "$(dirname "$prefix")" 2>&1 || true
  echo "limits: virtual $(ulimit -v), file size $(ulimit -f), open files $(ulimit -n)"
  grep -E '^(MemAvailable|CommitLimit|Committed_AS)' /proc/meminfo || true
  echo "overcommit: $(cat /proc/sys/vm/overcommit_memory 2>/dev/null); mmap_min_addr: $(cat /proc/sys/vm/mmap_min_addr 2>/dev/null)"
  grep -E '^(Seccomp|NoNewPrivs)' /proc/self/status || true
  ls -la "/tmp/.wine-$(id -u)" 2>&1 || true
}

# Makes a prefix in DIR from nothing; the Wine server of an earlier attempt
# is stopped first, so that each attempt starts its own.
make_prefix() {
  local dir=$1
  WINEPREFIX=$dir wine_stop
  rm -rf "$dir"
  WINEPREFIX=$dir timeout 180 wineboot -i
}

echo "making the Wine prefix $prefix"
if ! make_prefix "$prefix"; then
  echo "wineboot could not make $prefix; once more, with Wine's own account of the loading" >&2
  describe_machine >&2
  log=$(mktemp)
  if ! WINEDEBUG=err+all,warn+module,+loaddll make_prefix "$prefix" >"$log" 2>&1; then
    echo "--- the end of what Wine said:" >&2
    tail -n 60 "$log" >&2
    rm -f "$log"
    # A prefix on another file system tells whether the build folder's is
    # the cause: the prefix then lives there, reached through a link.
    elsewhere="${TMPDIR:-/tmp}/tarnwick-wineprefix-$(printf '%s' "$prefix" | md5sum | cut -c1-12)"
    echo "trying the prefix in $elsewhere instead" >&2
    if make_prefix "$elsewhere"; then
      rm -rf "$prefix"
      ln -s "$elsewhere" "$prefix"
      echo "the prefix works in $elsewhere; $prefix links to it" >&2
    else
      WINEPREFIX=$elsewhere wine_stop
      rm -rf "$elsewhere" "$prefix"
      echo "Wine cannot start its own programs on this machine (wineboot fails with a fresh prefix in $(dirname "$prefix") and in $(dirname "$elsewhere")); the Windows tests are skipped" >"$unusable"
      echo "SKIPPED: $(cat "$unusable")" >&2
      exit 77
    fi
  else
    rm -f "$log"
    echo "the second attempt worked: the first failure was passing" >&2
  fi
fi
# The prefix is used through its real path from here on.
prefix=$(realpath "$prefix")
export WINEPREFIX=$prefix
ready="$prefix/.tarnwick-ready"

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
