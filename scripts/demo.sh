#!/usr/bin/env bash
# The main job, for a newcomer to watch: makes a 16 GiB sparse SD-card image
# (MBR, FAT32 partition at sector 8192, 32 KiB clusters), runs the unchanged
# host build of muro_test on it on the simulated board (scripts/board_sim.sh),
# and sums up what is on the card afterwards, checked with tools that are not
# the program's own FAT library (fat_inspect.py, fsck.fat); the card stays
# for a look with mtools.
#
# Usage: scripts/demo.sh [BUILD_DIR]   (default build; `make demo` builds first)
# Everything it makes stays in demo-out/ of the source tree.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
source "$here/demo_card.sh"
build=$(demo_build_dir "${1:-build}")
program=$build/host/card_tool/muro_test
out=$root/demo-out
image=$out/card.img
log=$out/muro_test.log
trace=$out/card-writes.trace

[[ -x $program ]] || { echo "demo: no $program; run 'make demo', which builds it first" >&2; exit 1; }
demo_need bwrap sfdisk mkfs.fat fsck.fat mdir strace python3

section "Making the card: $image"
rm -rf "$out"
mkdir -p "$out"
demo_make_card "$image"

# The board has the whole card as /dev/mmcblk0 and its partition as
# /dev/mmcblk0p1; the image is bound as the whole card, so the program
# takes its fallback path and finds the partition through the MBR.
# strace records the program's writes (only writes: reads go untraced) so
# that the summary can say what reached the card.
section "Running muro_test on the simulated board"
echo "The output has some 2,200 lines, one block of the same shape per file;"
echo "shown here: the start (card, partition, volume, the first file) and the"
echo "end (the last file and the commit). Full output: $log"
echo
sim=$(mktemp -d /tmp/muro-demo-XXXXXX)
trap 'rm -rf "$sim"' EXIT
tracer=(strace -f -qq --seccomp-bpf -s 0 -e "trace=write,pwrite64,writev" -o /tmp/trace)
strace -qq -o /dev/null true 2>/dev/null || tracer=()  # tracing not allowed here
started=$(date +%s.%N)
set +e
"$here/board_sim.sh" --sim "$sim" --whole-card "$image" --tool "$program" --timeout 600 -- \
    "${tracer[@]}" /opt/ipnc/muro_test | tee "$log" |
    demo_shorten
status=${PIPESTATUS[0]}
set -e
finished=$(date +%s.%N)
cp "$sim/tmp/trace" "$trace" 2>/dev/null || : >"$trace"

section "Summary"
# The card's descriptor, as the open message tells it.
fd=$(sed -n 's/^\/dev\/mmcblk0[p1]* open ok:\([0-9]*\)$/\1/p' "$log" | head -1)
read -r writes bytes < <(awk -v fd="${fd:--1}" '
    $2 ~ "^(write|pwrite64|writev)\\(" fd "," { n++; b += $NF }
    END { printf "%d %d\n", n, b }' "$trace")

demo_card_summary "$image" "$out"
if ((${#tracer[@]})); then
    echo "committed          $writes writes, $bytes bytes on the card's descriptor (counted with strace)"
else
    echo "committed          not counted: strace may not trace here"
fi
echo "exit status        $status"
awk -v a="$started" -v b="$finished" -v how="${tracer:+, under strace}" \
    'BEGIN { printf "time taken         %.1f s (the whole run%s, commit and sync included)\n", b - a, how }'

section "The card stays for inspection"
demo_card_hints "$image"
echo "  full output: ${log#"$root"/}, the card's writes: ${trace#"$root"/}"
exit "$status"
