#!/usr/bin/env bash
# clang-format over the project's C++ files, those git tracks (no build
# directories), with the style in .clang-format.
#   scripts/format.sh           formats them in place
#   scripts/format.sh --check   lists the files that would change, and fails if any
set -euo pipefail
cd "$(dirname "$0")/.."
format=${CLANG_FORMAT:-clang-format}
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = --check ]; then
  changed=()
  for f in "${files[@]}"; do
    "$format" --style=file "$f" | cmp -s - "$f" || changed+=("$f")
  done
  if [ ${#changed[@]} -ne 0 ]; then
    printf 'format.sh: not formatted: %s\n' "${changed[@]}" >&2
    echo "format.sh: ${#changed[@]} of ${#files[@]} files would change; make format rewrites them" >&2
    exit 1
  fi
  echo "format.sh: ${#files[@]} files formatted"
else
  "$format" --style=file -i "${files[@]}"
fi
