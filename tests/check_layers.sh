#!/usr/bin/env bash
# The shipped code's folders are layers: each includes only itself and the folders below it.
#   common/                                     nothing of ours
#   snapkeeper/                                 common/, include/
#   setupactions/platform/                      common/
#   setupactions/client/, shell/, driver/       platform/ and common/ (not each other)
#   setupactions/exports/                       everything of setupactions
# Lists every include that reaches above (or beside) its folder; non-zero when there is one, and
# when the sources cannot be listed or read, or a layer has no file: a check of nothing passes nothing.
#   check_layers.sh <source root>
set -euo pipefail
root=$1
cd "$root"
declare -A below=(
  [common]=""
  [snapkeeper]="common include"
  [setupactions/platform]="common"
  [setupactions/client]="setupactions/platform common"
  [setupactions/shell]="setupactions/platform common"
  [setupactions/driver]="setupactions/platform common"
  [setupactions/exports]="setupactions/platform setupactions/client setupactions/shell setupactions/driver common"
)
# The folder an include names: "platform/x.h" under setupactions/, or a bare name beside the file,
# in common/ or in include/ (a header the configure writes from <name>.in counts where its
# template is).
folder_of() {
  local from=$1 name=$2
  if [[ $name == */* ]]; then
    [ -e "setupactions/$name" ] && { dirname "setupactions/$name"; return; }
    [ -e "$from/$name" ] && { dirname "$from/$name"; return; }
  else
    [ -e "$from/$name" ] || [ -e "$from/$name.in" ] && { echo "$from"; return; }
    for dir in common include; do
      [ -e "$dir/$name" ] || [ -e "$dir/$name.in" ] && { echo "$dir"; return; }
    done
  fi
  echo "?"
}
status=0
checked=0
for layer in "${!below[@]}"; do
  if ! files=$(git ls-files "$layer/*.h" "$layer/*.cpp" "$layer/*.rc" "$layer/*.inc"); then
    echo "cannot list the files of $layer in $root"
    exit 1
  fi
  listed=0
  for file in $files; do
    [ "$(dirname "$file")" = "$layer" ] || continue
    listed=$((listed + 1))
    if ! includes=$(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file"); then
      echo "cannot read $file"
      status=1
      continue
    fi
    while IFS= read -r name; do
      [ -n "$name" ] || continue
      checked=$((checked + 1))
      target=$(folder_of "$layer" "$name")
      [ "$target" = "$layer" ] && continue
      allowed=0
      for ok in ${below[$layer]}; do [ "$target" = "$ok" ] && allowed=1; done
      if [ $allowed -eq 0 ]; then
        echo "$file includes \"$name\" ($target), which is not below $layer"
        status=1
      fi
    done <<<"$includes"
  done
  if [ $listed -eq 0 ]; then
    echo "$layer holds no source file"
    status=1
  fi
done
if [ $checked -eq 0 ]; then
  echo "no include was checked"
  status=1
fi
[ $status -eq 0 ] && echo "layers: $checked includes, each of its own folder or one below"
exit $status
