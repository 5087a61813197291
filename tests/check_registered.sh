#!/usr/bin/env bash
# Every test of every test program runs in exactly one ctest entry. Reads the manifest that
# tests/CMakeLists.txt writes (entry <TAB> program <TAB> gtest filter), lists each program's
# tests under Wine, and matches every test against every entry's filter (gtest's patterns: '*'
# and '?', ':' between positive patterns, '-' before negative ones).
#   check_registered.sh <manifest>        (run from the folder of the test programs)
set -uo pipefail
manifest=$1
declare -A filters  # entry -> filter
declare -A programOf
while IFS=$'\t' read -r entry program filter; do
  [ -n "$entry" ] || continue
  filters[$entry]=$filter
  programOf[$entry]=$program
done <"$manifest"

# matches <name> <filter>
matches() {
  local name=$1 filter=$2 positive negative pattern
  positive=${filter%%-*}
  negative=
  [[ $filter == *-* ]] && negative=${filter#*-}
  local hit=1
  IFS=':' read -ra patterns <<<"$positive"
  for pattern in "${patterns[@]}"; do
    # shellcheck disable=SC2053 # the pattern is a glob on purpose
    [[ $name == $pattern ]] && hit=0 && break
  done
  [ $hit -eq 0 ] || return 1
  IFS=':' read -ra patterns <<<"$negative"
  for pattern in "${patterns[@]}"; do
    # shellcheck disable=SC2053
    [[ $name == $pattern ]] && return 1
  done
  return 0
}

status=0
checked=0
for program in $(printf '%s\n' "${programOf[@]}" | sort -u); do
  if ! listing=$(wine "$program" --gtest_list_tests 2>/dev/null | tr -d '\r'); then
    echo "cannot list the tests of $program"
    status=1
    continue
  fi
  suite=
  while IFS= read -r line; do
    case $line in
      "" | "Running main()"* | "Note:"*) continue ;;
      " "*)
        test=${line#  }
        test=${test%%  #*}
        name=$suite$test
        claimed=()
        for entry in "${!filters[@]}"; do
          [ "${programOf[$entry]}" = "$program" ] || continue
          matches "$name" "${filters[$entry]}" && claimed+=("$entry")
        done
        checked=$((checked + 1))
        if [ ${#claimed[@]} -ne 1 ]; then
          echo "$program $name runs in ${#claimed[@]} entries: ${claimed[*]:-none}"
          status=1
        fi
        ;;
      *) suite=${line%%  #*} ;;
    esac
  done <<<"$listing"
done
echo "$checked tests checked against ${#filters[@]} entries"
exit $status
