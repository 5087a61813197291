#!/usr/bin/env bash
# Every C and C++ source is laid out as .clang-format says; lists the files that are not.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
files=$(git ls-files '*.cpp' '*.h' '*.c')
# shellcheck disable=SC2086 # one argument per file
if ! clang-format --dry-run --Werror $files 2>/tmp/qm-format.$$; then
  grep -o '^[^:]*\.\(cpp\|h\|c\):' /tmp/qm-format.$$ | sort -u | sed 's/:$//; s/^/not formatted: /'
  rm -f /tmp/qm-format.$$
  echo "run: clang-format -i <file>" >&2
  exit 1
fi
rm -f /tmp/qm-format.$$
echo "format: $(wc -w <<<"$files") files as .clang-format says"
