#!/usr/bin/env bash
# Lists the project's own sources of one kind, one path a line, relative to
# the tree: cxx (C++ sources and headers), shell or python (by extension or
# by the #! line). Build folders, fuzz corpora, the demo's output and
# node_modules are left out: in a git checkout, whatever git ignores.
set -euo pipefail
cd "$(dirname "$0")/../.."
kind=${1:?usage: sources.sh cxx|shell|python}

all_files() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files --cached --others --exclude-standard | while IFS= read -r f; do
            [[ -f $f ]] && printf '%s\n' "$f"
        done
    else
        find . \( -name .git -o -name 'build*' -o -name demo-out -o -name fuzz-work \
            -o -name node_modules \) -prune -o -type f -print | sed 's|^\./||'
    fi
}

# The first line of a file without an extension of its own.
shebang() { head -n 1 "$1" 2>/dev/null | tr -d '\0'; }

all_files | grep -v -e '/corpus/' -e '/regressions/' | sort | while IFS= read -r f; do
    name=${f##*/}
    case $kind in
    cxx) [[ $f == *.cpp || $f == *.h ]] && echo "$f" ;;
    shell)
        if [[ $f == *.sh ]]; then echo "$f"
        elif [[ $name != *.* && $(shebang "$f") =~ ^#!.*(/|env\ )(ba)?sh$ ]]; then echo "$f"; fi ;;
    python)
        if [[ $f == *.py ]]; then echo "$f"
        elif [[ $name != *.* && $(shebang "$f") =~ ^#!.*python ]]; then echo "$f"; fi ;;
    *) echo "sources.sh: unknown kind $kind" >&2; exit 2 ;;
    esac
done
