#!/usr/bin/env bash
# Checks that the layers depend one way only: programs -> card_tool -> fat,
# and tests -> what they test. Lists every include that breaks a rule and
# fails if there is one.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

status=0
# rule, forbidden include folders (a pattern), then grep options and folders
check() {
    local rule=$1 forbidden=$2
    shift 2
    local found
    if found=$(grep -rnE --include='*.h' --include='*.cpp' \
                    "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"($forbidden)/" "$@"); then
        printf '%s:\n%s\n' "$rule" "$found"
        status=1
    fi
}

check "the FAT library, its tests included, uses nothing of the card tool" \
    'card_tool' fat
check "library code uses no test, test support, fuzz target or program" \
    'test_support|fuzz|boot_launcher|alert_player|i2c_tool|[^"]*/tests' \
    --exclude-dir=tests fat card_tool

[ "$status" -eq 0 ] && echo "layers: one way only"
exit "$status"
