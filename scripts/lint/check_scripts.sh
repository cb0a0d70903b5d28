#!/usr/bin/env bash
# make lint-scripts: shellcheck on every shell script (.shellcheckrc), ruff
# on every Python script (scripts/lint/ruff.mjs, ruff's WebAssembly build
# under Node.js, installed by npm from scripts/lint/package-lock.json).
# Fails, naming each finding, if there is one.
set -euo pipefail
cd "$(dirname "$0")/../.."

status=0
mapfile -t shell_files < <(bash scripts/lint/sources.sh shell)
if shellcheck -f gcc "${shell_files[@]}"; then
    echo "shellcheck: ${#shell_files[@]} shell scripts clean"
else
    echo "shellcheck: findings above (fix them, or disable one where it stands with a reason)" >&2
    status=1
fi

lint=scripts/lint
# npm ci again whenever the lock file changes.
if [[ ! -f $lint/node_modules/.installed || $lint/package-lock.json -nt $lint/node_modules/.installed ]]
then
    npm ci --prefix "$lint" --no-audit --no-fund --loglevel=error >/dev/null
    touch "$lint/node_modules/.installed"
fi
mapfile -t python_files < <(bash scripts/lint/sources.sh python)
if node "$lint/ruff.mjs" "${python_files[@]}"; then
    echo "ruff: ${#python_files[@]} Python scripts clean"
else
    echo "ruff: findings above (fix them, or '# noqa: CODE reason' where one stands)" >&2
    status=1
fi
exit "$status"
