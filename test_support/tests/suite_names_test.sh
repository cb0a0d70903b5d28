#!/usr/bin/env bash
# Every GoogleTest suite is named after the file it lives in, so that a
# test's name leads to its file: the suite's name starts with the file's
# name in CamelCase, without "_test" (fat_dir_write_test.cpp: FatDirWrite,
# FatDirWriteSlotSearch, ...), and no two files use the same suite name.
# Lists every suite that breaks the rule and fails if there is one.
# Usage: suite_names_test.sh [SOURCE_DIR]
set -uo pipefail
cd "${1:-$(dirname "$0")/../..}" || exit 1

status=0
declare -A home  # suite -> the file that has it
for file in */tests/*_test.cpp; do
    stem=$(basename "$file" _test.cpp)
    prefix=$(sed -E 's/(^|_)([a-z0-9])/\U\2/g' <<<"$stem")
    while IFS= read -r suite; do
        if [[ $suite != "$prefix"* ]]; then
            echo "$file: suite $suite does not start with $prefix"
            status=1
        fi
        if [[ -n ${home[$suite]:-} && ${home[$suite]} != "$file" ]]; then
            echo "$file: suite $suite is in ${home[$suite]} too"
            status=1
        fi
        home[$suite]=$file
    done < <(grep -oE '^[[:space:]]*TEST(_F|_P)?\([[:space:]]*[A-Za-z0-9_]+' "$file" |
             sed -E 's/.*\([[:space:]]*//' | sort -u)
done
[ "$status" -eq 0 ] && echo "suite names: each after its file, ${#home[@]} suites"
exit "$status"
