#!/usr/bin/env bash
# Checks that the layers depend one way only: programs -> card_tool -> fat,
# and tests -> what they test; that the card tool sees only the library's
# public headers, which include nothing internal; and that no source of the
# library, the tool or the test support outgrows one concern (MAX_LINES).
# Lists every breach and fails if there is one.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

# The library's public headers; every other header in fat/ is internal.
PUBLIC='fat/(fat|fat_device|le|fat_print)\.h'
MAX_LINES=350

status=0
report() {
    printf '%s:\n%s\n' "$1" "$2"
    status=1
}

# rule, forbidden include folders (a pattern), then grep options and folders
check() {
    local rule=$1 forbidden=$2
    shift 2
    local found
    if found=$(grep -rnE --include='*.h' --include='*.cpp' \
                    "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"($forbidden)/" "$@"); then
        report "$rule" "$found"
    fi
}

# includes of fat/ headers that are not public, in the given files. Each
# quoted include is taken to the file the compiler finds: beside the file
# that includes it first, then from the top folder (the one include
# directory), so that "fat_table.h" in fat/ and "../fat/fat_table.h" count.
internal_includes() {
    local file line text name resolved
    for file in "$@"; do
        while IFS=: read -r line text; do
            name=$(sed -E 's/^[^"]*"([^"]+)".*/\1/' <<<"$text")
            resolved=$(realpath -m --relative-to=. "$(dirname "$file")/$name")
            [[ -f $resolved ]] || resolved=$(realpath -m --relative-to=. "$name")
            if [[ $resolved == fat/* && ! $resolved =~ ^$PUBLIC$ ]]; then
                echo "$file:$line:$text"
            fi
        done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file")
    done | grep .
}

check "the FAT library, its tests included, uses nothing of the card tool" \
    'card_tool' fat
check "library code uses no test, test support, fuzz target or program" \
    'test_support|fuzz|boot_launcher|alert_player|i2c_tool|[^"]*/tests' \
    --exclude-dir=tests fat card_tool

mapfile -t tool_sources < <(find card_tool -path '*/tests' -prune -o \
                                 \( -name '*.h' -o -name '*.cpp' \) -print | sort)
if found=$(internal_includes "${tool_sources[@]}"); then
    report "the card tool includes only the library's public headers" "$found"
fi

public_headers=()
for header in fat/*.h; do
    [[ $header =~ ^$PUBLIC$ ]] && public_headers+=("$header")
done
if found=$(internal_includes "${public_headers[@]}"); then
    report "a public header of the library includes no internal one" "$found"
fi

if found=$(find fat card_tool test_support -path '*/tests' -prune -o \
                \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z | xargs -0 wc -l |
               awk -v max="$MAX_LINES" '$2 != "total" && $1 > max { print $2 ": " $1 " lines" }')
   [ -n "$found" ]; then
    report "no source outside tests/ in fat/, card_tool/ or test_support/ has more than $MAX_LINES lines" "$found"
fi

[ "$status" -eq 0 ] && echo "layers: one way only; the tool sees only public headers; no source over $MAX_LINES lines"
exit "$status"
