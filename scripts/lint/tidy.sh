#!/usr/bin/env bash
# make lint's C++ half: clang-tidy with the checks of .clang-tidy over every
# source of the project's compile_commands.json (BUILD_DIR, a host build),
# JOBS files at a time. Any finding fails the run (WarningsAsErrors).
# LINT_FILES=REGEX: only the sources whose path in the tree matches it.
set -euo pipefail
build=${1:?usage: tidy.sh BUILD_DIR [JOBS]}
jobs=${2:-2}
root=$(cd "$(dirname "$0")/../.." && pwd)
[[ -f $build/compile_commands.json ]] ||
    { echo "lint: no $build/compile_commands.json; configure the build first" >&2; exit 1; }

# The build's own compiler is GCC: its warning options that clang lacks are
# not findings, and the compiler's warnings are the build's business (it
# stops on them), not clang-tidy's.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
started=$SECONDS
if run-clang-tidy-14 -p "$build" -j "$jobs" -quiet \
    -extra-arg=-Wno-unknown-warning-option -extra-arg=-Wno-error \
    "^$root/${LINT_FILES:-}" >"$log" 2>&1; then
    status=0
else
    status=1
fi
# Only the findings and their notes, without the commands run.
sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -v -E \
    '^(clang-tidy-14 |[0-9]+ warnings?( and [0-9]+ errors?)? generated|Suppressed [0-9]+ warnings|Use -header-filter|Running clang-tidy|Error while processing)' || true
files=$(grep -c '"file"' "$build/compile_commands.json" || true)
if ((status)); then
    echo "lint: clang-tidy findings above, in $((SECONDS - started)) s (mend them, or NOLINT(check): reason where one stands)" >&2
    exit 1
fi
echo "lint: clang-tidy clean on ${LINT_FILES:+the sources matching $LINT_FILES among }$files files in $((SECONDS - started)) s"
