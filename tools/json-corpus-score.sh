#!/usr/bin/env bash
# Scores the record reader against a JSON parsing corpus whose files are
# named y_* (must parse), n_* (must not) and i_* (either). Each file becomes
# the payload of one replay record, and the program is run on it:
#   n_*  must end in the deserialisation report for a syntax fault;
#   y_*  must be read as a record (the lookup then fails, the map holds it)
#        or end in the deserialisation report for a value of the wrong kind;
#   all  must not crash (status 128 or more, sanitizer output) or hang.
# The replay file's line reader drops one carriage return at each line end,
# so a file with CR line ends is not fed byte for byte.
#
#   tools/json-corpus-score.sh CORPUS_DIR BINARY
#   (JSON_SCORE_VERBOSE=1 lists each file's outcome.)
set -uo pipefail

if [[ $# -ne 2 || ! -d $1 || ! -x $2 ]]; then
  echo "usage: $0 CORPUS_DIR BINARY" >&2
  exit 2
fi
corpus=$1
binary=$(realpath "$2")
limit=${JSON_SCORE_TIMEOUT:-10}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The program keeps its log beside its invocation path: run it through a
# link in the scratch folder so nothing is written beside the real binary.
ln -s "$binary" "$work/brimlet"

cmd='apt-cache --quiet=0 --no-all-versions show x'
deser='Error encountered deserializing Execution object.'
lookup="Unable to replay command '$cmd'."

declare -A pass=([y]=0 [n]=0 [i]=0) fail=([y]=0 [n]=0 [i]=0)
i_record=0 i_kind=0 i_syntax=0
crashes=0 hangs=0
bad=()

for f in "$corpus"/*; do
  [[ -f $f ]] || continue
  name=$(basename "$f")
  class=${name:0:1}
  [[ $class == y || $class == n || $class == i ]] || continue

  log=$work/replay.log
  {
    printf 'EXECUTION-OBJ-START\n'
    cat "$f"
    # The payload's last line still needs its own line end.
    [[ -s $f && $(tail -c 1 "$f" | od -An -tx1 | tr -d ' ') != 0a ]] && printf '\n'
    printf 'EXECUTION-OBJ-END\n'
  } >"$log"

  (cd "$work" && timeout "$limit" ./brimlet -replayfile "$log" normalized-list x) \
    >"$work/out" 2>"$work/err"
  status=$?

  # What the run shows: record, kind, syntax, crash, hang or other.
  first=$(head -n 1 "$work/err")
  second=$(sed -n 2p "$work/err")
  if [[ $status -eq 124 ]]; then
    outcome=hang
  elif [[ $status -ge 128 ]] || grep -qE 'Sanitizer|runtime error:' "$work/err"; then
    outcome=crash
  elif [[ $status -eq 1 && $first == "$lookup" ]]; then
    outcome=record
  elif [[ $status -eq 1 && $first == "$deser" && $second == "cannot unmarshal "* ]]; then
    outcome=kind
  elif [[ $status -eq 1 && $first == "$deser" && -n $second ]]; then
    outcome=syntax
  else
    outcome=other
  fi

  [[ -n ${JSON_SCORE_VERBOSE:-} ]] && printf '%s %s\n' "$outcome" "$name"
  [[ $outcome == crash ]] && ((crashes++))
  [[ $outcome == hang ]] && ((hangs++))
  ok=0
  case $class in
    n) [[ $outcome == syntax ]] && ok=1 ;;
    y) [[ $outcome == record || $outcome == kind ]] && ok=1 ;;
    i)
      case $outcome in
        record) ((i_record++)); ok=1 ;;
        kind) ((i_kind++)); ok=1 ;;
        syntax) ((i_syntax++)); ok=1 ;;
      esac
      ;;
  esac
  if [[ $ok -eq 1 ]]; then
    ((pass[$class]++))
  else
    ((fail[$class]++))
    bad+=("$name: $outcome (status $status) ${second:-$first}")
  fi
done

total=$((pass[y] + pass[n] + pass[i] + fail[y] + fail[n] + fail[i]))
printf 'files: %d\n' "$total"
printf 'y_ (accept): %d pass, %d fail\n' "${pass[y]}" "${fail[y]}"
printf 'n_ (reject): %d pass, %d fail\n' "${pass[n]}" "${fail[n]}"
printf 'i_ (either): %d pass, %d fail (%d records, %d wrong kind, %d rejected)\n' \
  "${pass[i]}" "${fail[i]}" "$i_record" "$i_kind" "$i_syntax"
printf 'crashes: %d, hangs: %d\n' "$crashes" "$hangs"
if [[ ${#bad[@]} -gt 0 ]]; then
  printf 'disagreements:\n'
  printf '  %s\n' "${bad[@]}"
  exit 1
fi
exit 0
