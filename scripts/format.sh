#!/usr/bin/env bash
# Formats the project's C and C++ sources as .clang-format says:
#   scripts/format.sh          rewrites the files that do not follow it
#   scripts/format.sh --check  lists them and fails, rewriting nothing
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h')
if [ "${1:-}" = "--check" ]; then
  mapfile -t unformatted < <(for file in "${sources[@]}"; do
    clang-format --dry-run "$file" 2>&1 | grep -q . && echo "$file"
  done)
  if [ ${#unformatted[@]} -gt 0 ]; then
    printf 'Not formatted as .clang-format says:\n' >&2
    printf '  %s\n' "${unformatted[@]}" >&2
    printf 'Fix them with: scripts/format.sh\n' >&2
    exit 1
  fi
  echo "Every source follows .clang-format (${#sources[@]} files)" >&2
  exit 0
fi
clang-format -i "${sources[@]}"
