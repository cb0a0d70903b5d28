#!/usr/bin/env bash
# `make demo MODE=kernel`: the tool on the board's kind of kernel, once, with
# the kernel's own messages (scripts/board_kernel/board_kernel.sh --demo).
set -euo pipefail
exec bash "$(dirname "$0")/board_kernel.sh" --demo "${1:-build}"
