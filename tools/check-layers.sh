#!/bin/bash
# Checks that no file of src/ includes a header of a layer above its own. The
# build refuses such an include in a .cpp file of the layer's library; this
# check also sees headers no .cpp of their layer includes and the test
# helpers' headers. The unit tests (*_test.cpp) are left out: they build into
# one program that sees every layer, and may drive a file through those above.
# The layers and what each may include, as src/CMakeLists.txt links them.
set -euo pipefail
cd "$(dirname "$0")/../src"

declare -A may=(
  [base]="base"
  [sys]="base sys"
  [exec]="base sys exec"
  [apt]="base sys exec apt"
  [dockerfile]="base dockerfile"
  [cmd]="base sys exec apt dockerfile cmd"
)

# Which layer each header is in.
declare -A layer_of
for dir in "${!may[@]}"; do
  for h in "$dir"/*.h; do
    [[ -e $h ]] && layer_of[${h#*/}]=$dir
  done
done

status=0
for dir in "${!may[@]}"; do
  for f in "$dir"/*.cpp "$dir"/*.h; do
    [[ -e $f && $f != *_test.cpp ]] || continue
    while IFS= read -r inc; do
      target=${layer_of[$inc]:-}
      if [[ -z $target ]]; then
        echo "$f: includes \"$inc\", which is in no layer of src/" >&2
        status=1
      elif [[ " ${may[$dir]} " != *" $target "* ]]; then
        echo "$f: includes \"$inc\" of layer $target, above layer $dir" >&2
        status=1
      fi
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$f")
  done
done
# Every source is in a layer's folder.
for f in *.cpp *.h; do
  [[ -e $f ]] || continue
  echo "src/$f: in no layer's folder" >&2
  status=1
done
exit $status
