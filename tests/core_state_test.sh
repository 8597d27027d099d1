#!/bin/bash
# The core libraries keep no mutable state of their own at namespace or
# function-static scope: a run's state lives in the RunState that the run
# creates. Every defined data or bss symbol of the given static libraries
# is named here, but for the compiler's own (guard variables, vtables,
# typeinfo) and the entries allowed below.
# Usage: core_state_test.sh NM LIBRARY.a...
set -u
nm_tool=$1
shift

# The processor's vector path, found once for the whole program.
allowed=(
  'sonarel::DetectedSimdPath()::path'
)

status=0
for library in "$@"; do
  if ! symbols=$("$nm_tool" -C --defined-only "$library"); then
    echo "cannot read $library" >&2
    exit 2
  fi
  while IFS= read -r line; do
    # "ADDRESS TYPE NAME"
    read -r _ type name <<<"$line"
    case $type in b | B | d | D) ;; *) continue ;; esac
    case $name in
      'guard variable for '* | 'vtable for '* | 'typeinfo for '* | 'typeinfo name for '*) continue ;;
    esac
    known=0
    for entry in "${allowed[@]}"; do
      [[ $name == "$entry" ]] && known=1
    done
    ((known)) && continue
    echo "$(basename "$library"): $type $name"
    status=1
  done < <(grep -E '^[0-9a-fA-F]+ [A-Za-z] ' <<<"$symbols")
done
exit $status
