#!/usr/bin/env bash
# Fails when a man page says other than the program's --help: every option
# line of `PROGRAM --help` (and of `PROGRAM COMMAND --help` for each COMMAND)
# must appear in the rendered page, option and description alike.
#   man_page_test.sh PAGE PROGRAM [COMMAND]...
set -euo pipefail
page=$1 program=$2
shift 2

# One line of text, runs of blanks as one space: the page reflows the help.
flatten() { tr -s ' \t\n' '   '; }

# Wide enough that no line breaks, so no word is hyphenated.
rendered=$(MANWIDTH=1000 man -E ascii -l "$page" 2>/dev/null | col -b | flatten)
[ -n "$rendered" ] || { echo "$page renders as nothing" >&2; exit 1; }

status=0
# Read at the usual width, no line runs past it, and no paragraph is there twice.
narrow=$(MANWIDTH=80 man -E ascii -l "$page" 2>/dev/null | col -b)
while IFS= read -r wide; do
  echo "$page: wider than 80 columns at MANWIDTH=80: $wide" >&2
  status=1
done < <(awk 'length > 80' <<<"$narrow")
while IFS= read -r twice; do
  echo "$page says this twice: $twice" >&2
  status=1
done < <(awk 'BEGIN { RS = "" } { gsub(/[ \t\n]+/, " "); if (length > 30 && seen[$0]++ == 1) print }' <<<"$narrow")
checked=0
for command in "" "$@"; do
  help=$("$program" $command --help)
  # Lines that start with an option, e.g. "  --port PORT   serial port: ...".
  while IFS= read -r line; do
    wanted=$(flatten <<<"$line" | sed 's/^ //; s/ $//')
    checked=$((checked + 1))
    if [[ $rendered != *"$wanted"* ]]; then
      echo "$page lacks the line of '$(basename "$program")${command:+ $command} --help': $wanted" >&2
      status=1
    fi
  done < <(grep -E '^[[:space:]]+-' <<<"$help")
done
[ "$checked" -gt 0 ] || { echo "no option lines found in the help of $program" >&2; exit 1; }
exit "$status"
