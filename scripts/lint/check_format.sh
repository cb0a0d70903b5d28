#!/usr/bin/env bash
# make check-format: fails, naming each file, when a C++ source or header of
# the project is not as clang-format (.clang-format) would write it. With
# --fix (make format) the files are formatted in place instead.
set -euo pipefail
cd "$(dirname "$0")/../.."
clang_format=${CLANG_FORMAT:-clang-format}

mapfile -t files < <(bash scripts/lint/sources.sh cxx)
if [[ ${1:-} == --fix ]]; then
    "$clang_format" -i --style=file "${files[@]}"
    echo "format: ${#files[@]} C++ files formatted"
    exit 0
fi

unformatted=()
for f in "${files[@]}"; do
    if ! "$clang_format" --style=file "$f" | cmp -s - "$f"; then
        unformatted+=("$f")
        "$clang_format" --style=file "$f" | diff -u "$f" - | sed -n '3,12p' | sed 's/^/    /' || true
    fi
done
if [[ ${#unformatted[@]} -gt 0 ]]; then
    echo "check-format: ${#unformatted[@]} of ${#files[@]} C++ files are not formatted:" >&2
    printf '  %s\n' "${unformatted[@]}" >&2
    echo "check-format: 'make format' formats them (clang-format, .clang-format)" >&2
    exit 1
fi
echo "check-format: ${#files[@]} C++ files formatted"
