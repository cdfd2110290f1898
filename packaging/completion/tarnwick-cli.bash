# bash completion for tarnwick-cli.
# The options are read from the program's own --help each time, so they are
# those of the installed version: an option followed by an upper-case word
# takes a value, and "{a,b}" on its line lists the values it accepts.

# Prints "option" or "option=" (takes a value) for each option in the help,
# each once (the help may show two forms of one option).
_tarnwick_cli_options() {
  "$1" "${@:2}" --help 2>/dev/null |
    sed -nE 's/^[[:space:]]+(-[[:alnum:]],[[:space:]]*)?(--[[:alnum:]][[:alnum:]-]*)([ =][A-Z<[])?.*$/\2\3/p' |
    sed -E 's/^(--[[:alnum:]-]+)[ =].$/\1=/' | awk '!seen[$0]++'
}

# Prints the values named in braces on the help line of one option.
_tarnwick_cli_choices() {
  "$1" "${@:3}" --help 2>/dev/null | grep -E "(^|[ ,])$2[ =]" | head -n 1 |
    sed -nE 's/.*\{([^}]*)\}.*/\1/p' | tr ',' ' '
}

_tarnwick_cli() {
  local cur prev words cword
  _init_completion 2>/dev/null || {
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  }
  local program=${words[0]}
  local commands="ports identify flash doctor station line help"

  local command="" i
  for ((i = 1; i < cword; i++)); do
    case " $commands " in *" ${words[i]} "*) command=${words[i]}; break ;; esac
  done

  if [ -z "$command" ]; then
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W "$(_tarnwick_cli_options "$program" | tr -d =)" -- "$cur")
    else
      mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
    fi
    return
  fi
  if [ "$command" = help ]; then
    mapfile -t COMPREPLY < <(compgen -W "ports identify flash doctor station line" -- "$cur")
    return
  fi
  if [ "$command" = line ]; then
    # The line's own commands, each with its few options; a CSV is a file.
    local sub="" j
    for ((j = i + 1; j < cword; j++)); do
      case ${words[j]} in init | pool | import-serials | report | serve) sub=${words[j]}; break ;; esac
    done
    local line_options=""
    case $sub in
      "") mapfile -t COMPREPLY < <(compgen -W "init pool import-serials report serve --help" -- "$cur"); return ;;
      pool) line_options="--counter" ;;
      report) line_options="--since --json" ;;
      serve) line_options="--serve" ;;
    esac
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W "$line_options --help" -- "$cur")
    elif [ "$sub" = import-serials ]; then
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    else
      COMPREPLY=()
    fi
    return
  fi

  local options
  options=$(_tarnwick_cli_options "$program" "$command")
  if [[ $prev == --* ]] && grep -qx -- "$prev=" <<<"$options"; then
    case $prev in
      --port) mapfile -t COMPREPLY < <(compgen -W "$("$program" ports 2>/dev/null)" -- "$cur") ;;
      # The help names these values in words, not in braces.
      --reset) mapfile -t COMPREPLY < <(compgen -W "dtr dtr-inverted rts rts-inverted" -- "$cur") ;;
      --format) mapfile -t COMPREPLY < <(compgen -W "auto bin hex" -- "$cur") ;;
      --expect) mapfile -t COMPREPLY < <(compgen -W "encrypted plain" -- "$cur") ;;
      --baud) mapfile -t COMPREPLY < <(compgen -W "9600 19200 38400 57600 115200 230400" -- "$cur") ;;
      --watch)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        ;;
      --log | --stamp-state | --trace | --spool)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        ;;
      *)
        local choices
        choices=$(_tarnwick_cli_choices "$program" "$prev" "$command")
        if [ -n "$choices" ]; then
          mapfile -t COMPREPLY < <(compgen -W "$choices" -- "$cur")
        else
          COMPREPLY=()
        fi
        ;;
    esac
    return
  fi
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(tr -d = <<<"$options")" -- "$cur")
  elif [ "$command" = flash ] || [ "$command" = station ]; then
    # The image: any file (a .hex as much as a .bin).
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  fi
}
complete -F _tarnwick_cli tarnwick-cli
