#!/usr/bin/env bash
# The bash completion reads the options from the program's --help, so it must
# understand both help layouts the flasher has had: "--port PORT  text" and
# "-p,--port TEXT REQUIRED  text" with "{a,b}" choices. A stand-in program
# prints the second; each case is a command line and the words it completes to.
#   completion_test.sh COMPLETION_SCRIPT
set -euo pipefail
completion=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cat >"$scratch/tarnwick-cli" <<'PROGRAM'
#!/bin/sh
case "$1" in
  ports) [ "${2:-}" = --help ] && { echo "Usage: tarnwick-cli ports [OPTIONS]"; exit 0; }
         printf '/dev/ttyUSB0\n/dev/ttyS0\n' ;;
  flash) cat <<'HELP'
Usage: tarnwick-cli flash [OPTIONS] image

Positionals:
  image TEXT:FILE REQUIRED    the image

Options:
  -h,--help                   Print this help message and exit
  -p,--port TEXT REQUIRED     serial port
  --baud UINT [19200]         line rate
  --timeout FLOAT [5]         longest wait
  --settle UINT [1000]        settle time
  -q,--quiet                  no progress
  --json                      one JSON object on stdout
  --wait FLOAT                wait for the port
  --reset                     reset first
  --base UINT                 load address
  --format TEXT:{auto,bin,hex} [auto]
                              image format
  --trace TEXT                the run's bytes
HELP
  ;;
  station) cat <<'HELP'
Usage: tarnwick-cli station [OPTION]... IMAGE

      --watch DIR    watch the links in DIR instead
      --log FILE     append one JSON object per board to FILE
      --stamp-state FILE
                     where the next number is kept
      --json         one JSON object per line on standard output
HELP
  ;;
  *) cat <<'HELP'
Usage: tarnwick-cli [OPTIONS] SUBCOMMAND

Options:
  -h,--help                   Print this help message and exit
  -V,--version                Display program version information and exit
HELP
  ;;
esac
PROGRAM
chmod +x "$scratch/tarnwick-cli"
touch "$scratch/firmware.hex"
mkdir "$scratch/slots"

cases=(
  "tarnwick-cli --|--help --version"
  "tarnwick-cli flash --|--help --port --baud --timeout --settle --quiet --json --wait --reset --base --format --trace"
  "tarnwick-cli flash --format |auto bin hex"
  "tarnwick-cli flash --port /dev/tty|/dev/ttyUSB0 /dev/ttyS0"
  "tarnwick-cli flash --json $scratch/firm|$scratch/firmware.hex"
  "tarnwick-cli flash --base |"
  "tarnwick-cli flash --trace $scratch/firm|$scratch/firmware.hex"
  "tarnwick-cli do|doctor"
  "tarnwick-cli help d|doctor"
  "tarnwick-cli st|station"
  "tarnwick-cli station --|--watch --log --stamp-state --json"
  "tarnwick-cli station --watch $scratch/sl|$scratch/slots"
  "tarnwick-cli station --log $scratch/firm|$scratch/firmware.hex"
  "tarnwick-cli station $scratch/firm|$scratch/firmware.hex"
  "tarnwick-cli li|line"
  "tarnwick-cli line |init pool import-serials report serve --help"
  "tarnwick-cli line report sqlite:x --|--since --json --help"
  "tarnwick-cli line import-serials sqlite:x p $scratch/firm|$scratch/firmware.hex"
)
status=0
for entry in "${cases[@]}"; do
  line=${entry%%|*} expected=${entry#*|}
  got=$(bash -c '
    source "$1"
    read -ra COMP_WORDS <<<"$2"
    [[ $2 == *" " ]] && COMP_WORDS+=("")
    COMP_WORDS[0]=$3
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _tarnwick_cli
    echo "${COMPREPLY[*]}"
  ' _ "$completion" "$line" "$scratch/tarnwick-cli" 2>&1)
  if [ "$got" != "$expected" ]; then
    echo "'$line' completed to '$got', not '$expected'" >&2
    status=1
  fi
done
exit "$status"
