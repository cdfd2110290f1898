# Shared by the scripts of this folder (sourced, not run).

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# The environment every Wine call of the tests uses.
wine_env() {
  command -v wine >/dev/null || fail "wine is not installed: the Windows tests cannot run"
  command -v wineserver >/dev/null || fail "wineserver is not installed: the Windows tests cannot run"
  export WINEPREFIX="$1"
  # Quiet unless asked; TARNWICK_WINEDEBUG=err+all (or more) for a failing run.
  export WINEDEBUG="${TARNWICK_WINEDEBUG:--all}"
  # No Mono or Gecko: the prefix would otherwise ask to download them.
  export WINEDLLOVERRIDES="mscoree,mshtml="
}

wine_reg() {
  timeout 120 wine reg "$@" >/dev/null || fail "wine reg $*"
}

# Stops every process of the prefix and waits until the server is gone, so
# that the next Wine call starts a server that reads the registry afresh.
wine_stop() {
  timeout 60 wineserver -k 2>/dev/null || true
  timeout 60 wineserver -w 2>/dev/null || true
}

# A Unix path as the Windows programs see it (Wine maps / to Z:).
windows_path() {
  printf 'Z:%s' "$1" | tr / '\\'
}
