#!/usr/bin/env bash
# Every test of every test program runs in exactly one ctest entry. Reads the manifest that
# tests/CMakeLists.txt writes (entry <TAB> program <TAB> gtest filter), lists each program's
# tests under Wine, and matches every test against every entry's filter (gtest's patterns: '*'
# and '?', ':' between positive patterns, '-' before negative ones). Non-zero also when the
# manifest cannot be read or names no entry, a program cannot be listed or lists no test, or an
# entry's pattern matches no test.
#   check_registered.sh <manifest>        (run from the folder of the test programs)
set -uo pipefail
manifest=$1
declare -A filters=()  # entry -> filter
declare -A programOf=()
declare -A hitsOf=()  # "entry<TAB>pattern" -> tests it matches
if [ ! -r "$manifest" ]; then
  echo "cannot read the manifest $manifest"
  exit 1
fi
while IFS=$'\t' read -r entry program filter; do
  [ -n "$entry" ] || continue
  filters[$entry]=$filter
  programOf[$entry]=$program
  IFS=':' read -ra patterns <<<"${filter%%-*}"
  for pattern in "${patterns[@]}"; do hitsOf[$entry$'\t'$pattern]=0; done
done <"$manifest"
if [ ${#filters[@]} -eq 0 ]; then
  echo "the manifest $manifest names no entry"
  exit 1
fi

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
  listed=0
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
        listed=$((listed + 1))
        if [ ${#claimed[@]} -ne 1 ]; then
          echo "$program $name runs in ${#claimed[@]} entries: ${claimed[*]:-none}"
          status=1
        fi
        for key in "${!hitsOf[@]}"; do
          # shellcheck disable=SC2053
          [ "${programOf[${key%%$'\t'*}]}" = "$program" ] && [[ $name == ${key#*$'\t'} ]] &&
            hitsOf[$key]=$((hitsOf[$key] + 1))
        done
        ;;
      *) suite=${line%%  #*} ;;
    esac
  done <<<"$listing"
  if [ $listed -eq 0 ]; then
    echo "$program lists no test"
    status=1
  fi
done
for key in "${!hitsOf[@]}"; do
  if [ "${hitsOf[$key]}" -eq 0 ]; then
    echo "entry ${key%%$'\t'*}: its pattern ${key#*$'\t'} matches no test"
    status=1
  fi
done
echo "$checked tests checked against ${#filters[@]} entries"
exit $status
