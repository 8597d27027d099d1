# The part that sonarel-parallel.sh and sonarel-slurm.sh share: their common
# options, the list of sources and its checks. Sourced with $me set to the
# script's name; it leaves the options in out, list, state, batch, null and
# batch_options, and the sources in files.

die() {
  echo "$me: $*" >&2
  exit 64
}

# A name with a control character is written quoted, so it cannot split or
# forge a line (sonarel-batch writes such names the same way).
shown() {
  if [[ $1 == *[[:cntrl:]]* ]]; then printf '%q' "$1"; else printf '%s' "$1"; fi
}

# Takes one of the common options ($1, with its value in $2) and returns the
# number of arguments it used, 0 for one that is not common.
null=0 out="" list="" state="" batch="${SONAREL_BATCH:-}"
common_option() {
  case $1 in
    -o | --output | --state | --batch) [ $# -ge 2 ] || die "$1 needs a value" ;;
  esac
  case $1 in
    -o | --output) out=$2; return 2 ;;
    --output=*) out=${1#*=} ;;
    --state) state=$2; return 2 ;;
    --state=*) state=${1#*=} ;;
    --batch) batch=$2; return 2 ;;
    --batch=*) batch=${1#*=} ;;
    -0 | --null) null=1 ;;
    -?*) return 0 ;;
    *) [ -z "$list" ] || die "one LIST only (a second: $1)"; list=$1 ;;
  esac
  return 1
}

# `parse_options OWN ARGS...`: the common options, the script's own through
# OWN (which returns the number of arguments it used, 0 for an unknown
# option), sonarel-batch's after --, then the list.
parse_options() {
  local own=$1 used
  shift
  while [ $# -gt 0 ]; do
    case $1 in
      -h | --help) usage; exit 0 ;;
      --) shift; break ;;
    esac
    common_option "$@"
    used=$?
    if [ $used = 0 ]; then
      $own "$@"
      used=$?
      [ $used -gt 0 ] || die "unknown option $1 (sonarel-batch's options go after --; see --help)"
    fi
    shift $used
  done
  batch_options=("$@")
  read_list
}

# After the options: checks them and reads the list (- is standard input).
read_list() {
  local o i f sep=$'\n'
  [ -n "$out" ] || die "no target directory (-o DIR)"
  [ -n "$list" ] || die "no LIST of source files"
  for o in "${batch_options[@]}"; do
    case $o in
      -o | --output | --output=* | -o?* | -r | --recursive | --files-from | --files-from=* | -0 | -q | --quiet)
        die "sonarel-batch's $o is this script's to set: each file is repaired into its own directory and reported" ;;
    esac
  done
  # Without a trailing slash the report shows out/rec/aI.wav, not out//rec/aI.wav.
  shopt -s extglob
  [ "$out" = / ] || out=${out%%+(/)}
  [ $null = 1 ] && sep=""
  files=()
  if [ "$list" = - ]; then
    mapfile -t -d "$sep" files
  else
    [ -f "$list" ] || die "$list: no such list file"
    mapfile -t -d "$sep" files <"$list"
  fi
  [ ${#files[@]} -gt 0 ] || die "$list: the list is empty"
  for i in "${!files[@]}"; do
    f=${files[i]}
    [ -n "$f" ] || die "$list: line $((i + 1)) is empty"
    case /$f/ in
      */../*) die "$list: line $((i + 1)): $(shown "$f") has a .. part, whose target would lie outside $out" ;;
    esac
  done
}

# The list is kept in the state directory (NUL-separated, as written by
# every run alike): a resumed run must see the same files under the same
# numbers. Several writers at once write the same bytes.
keep_list() {
  local copy=$state/list.$$.$RANDOM
  printf '%s\0' "${files[@]}" >"$copy"
  if [ -f "$state/list" ] && ! cmp -s "$state/list" "$copy"; then
    rm -f "$copy"
    die "$state holds the run of another list: $1"
  fi
  mv "$copy" "$state/list"
}
