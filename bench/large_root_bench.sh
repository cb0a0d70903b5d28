#!/usr/bin/env bash
# Benchmark of the preparation run on cards with a large root (not a test):
# the 32 GiB FAT32 card of 32 KiB clusters whose root already holds 2,000,
# 8,000 or 20,000 empty files with 24-character names (three slots each).
#
# Usage: bench/large_root_bench.sh [HOST_BUILD_DIR] [BASELINE_HOST_BUILD_DIR]
#
# Per card and program, the static muro_test on the simulated board: reads
# and bytes read on the card's descriptor (strace), instructions of the
# whole run (callgrind), peak resident memory (/usr/bin/time), and the
# digests of the final card and of the output. Then the goals: extra bytes
# read per extra byte of root at most 3, extra instructions per extra file
# at most 1,000, peak memory at most 1,280 KiB + 16 bytes per entry. With a
# baseline, both programs must leave the same card and output (exit 1 when
# not).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build/host}
baseline=${2:-}
for tool in valgrind strace /usr/bin/time mkfs.fat python3; do
    command -v "$tool" >/dev/null || { echo "bench: $tool missing (make deps installs it)" >&2; exit 1; }
done
work=$(mktemp -d /tmp/muro-large-root-XXXXXX)
trap 'rm -rf "$work"' EXIT

static_program() {  # BUILD NAME
    local b=$1/card_tool
    g++ -static -o "$work/$2" "$b/CMakeFiles/muro_test.dir/main.cpp.o" "$b/libcard.a" "$1/fat/libfat.a"
}

# make_card NAME COUNT: the card with COUNT empty files named
# clip_NNNNN_of_the_day.mp4 in its root, made by the library itself on a
# plain device (mcopy takes hours over 20,000 long names).
make_card() {
    truncate -s 32G "$work/$1.img"
    mkfs.fat --invariant -F 32 -s 64 "$work/$1.img" >/dev/null
    fallocate --dig-holes "$work/$1.img"
    "$build/bench/plain_device_bench" "$work/$1.img" fill "$2" >/dev/null 2>&1 ||
        { echo "bench: could not fill $1" >&2; exit 1; }
}

run_board() {  # PROGRAM SIM COMMAND...: on a copy of the card in $work/run.img
    local program=$1 sim=$2
    shift 2
    rm -rf "$sim"
    "$root/scripts/board_sim.sh" --sim "$sim" --card "$work/run.img" --tool "$program" \
        --timeout 7200 -- "$@" >"$sim.out" 2>"$sim.err" ||
        { echo "bench: run failed:" >&2; cat "$sim.err" >&2; exit 1; }
}

# Reads and bytes read on the card's descriptor, from an strace log.
read_counts() {
    python3 - "$1" <<'EOF'
import re, sys
card, reads, got = None, 0, 0
for line in open(sys.argv[1]):
    m = re.match(r'\s*(?:\d+\s+)?(\w+)\((.*)\)\s+=\s+(-?\d+)', line)
    if not m:
        continue
    call, args, ret = m.group(1), m.group(2), int(m.group(3))
    if call == 'openat' and re.search(r'"/dev/mmcblk0(p1)?"', args) and ret >= 0:
        card = ret
    elif card is not None and args.split(',')[0] == str(card):
        if call in ('read', 'pread64', 'readv', 'preadv'):
            reads += 1
            got += max(ret, 0)
        elif call == 'close':
            card = None
print(reads, got)
EOF
}

# measure PROGRAM CARD: reads bytes_read instructions peak_kib card_digest output_digest
measure() {
    local program=$1 card=$2 sim=$work/sim
    cp --sparse=always "$work/$card.img" "$work/run.img"
    run_board "$program" "$sim" strace -f -qq -s 0 -o /tmp/trace \
        -e trace=openat,read,pread64,readv,preadv,close /opt/ipnc/muro_test
    local counts
    counts=$(read_counts "$sim/tmp/trace")
    cp --sparse=always "$work/$card.img" "$work/run.img"
    run_board "$program" "$sim" valgrind --tool=callgrind --callgrind-out-file=/tmp/cg.out \
        /opt/ipnc/muro_test
    local instructions
    instructions=$(sed -n 's/.*Collected : //p' "$sim.err" | tr -d ' ')
    cp --sparse=always "$work/$card.img" "$work/run.img"
    run_board "$program" "$sim" /usr/bin/time -v -o /tmp/time /opt/ipnc/muro_test
    local rss
    rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$sim/tmp/time")
    cp --sparse=always "$work/$card.img" "$work/run.img"
    run_board "$program" "$sim" env /opt/ipnc/muro_test
    local card_digest
    card_digest=$(python3 -c '
import os, sys
f = open(sys.argv[1], "rb"); fd = f.fileno(); end = os.fstat(fd).st_size; pos = 0
while pos < end:
    try: pos = os.lseek(fd, pos, os.SEEK_DATA)
    except OSError: break
    stop = os.lseek(fd, pos, os.SEEK_HOLE)
    while pos < stop:
        n = min(1 << 20, stop - pos); d = os.pread(fd, n, pos)
        if d.strip(b"\0"): sys.stdout.buffer.write(pos.to_bytes(8, "little") + d)
        pos += n
' "$work/run.img" | sha256sum | cut -c1-16)
    echo "$counts $instructions $rss $card_digest $(sha256sum <"$sim.out" | cut -c1-16)"
}

static_program "$build" after
[[ -n $baseline ]] && static_program "$baseline" before
declare -A fig
counts=(2000 8000 20000)
for n in "${counts[@]}"; do
    echo "making the card with $n files ..." >&2
    make_card "r$n" "$n"
    fig[after.$n]=$(measure "$work/after" "r$n")
    [[ -n $baseline ]] && fig[before.$n]=$(measure "$work/before" "r$n")
    rm -f "$work/r$n.img"
done

status=0
echo "| files in the root | root KiB | program | reads | bytes read | instructions | peak RSS KiB | card | output |"
echo "|---|---|---|---|---|---|---|---|---|"
for n in "${counts[@]}"; do
    for p in before after; do
        [[ -n ${fig[$p.$n]:-} ]] || continue
        read -r r b i m c o <<<"${fig[$p.$n]}"
        local_clusters=$(((n * 96 + 32767) / 32768))  # of 32 KiB
        echo "| $n | $((local_clusters * 32)) | $p | $r | $b | $i | $m | $c | $o |"
    done
    if [[ -n $baseline ]]; then
        read -r _ _ _ _ c1 o1 <<<"${fig[before.$n]}"
        read -r _ _ _ _ c2 o2 <<<"${fig[after.$n]}"
        [[ $c1 == "$c2" && $o1 == "$o2" ]] || { echo "bench: card or output differs on $n files" >&2; status=1; }
    fi
done
read -r _ b1 i1 _ <<<"${fig[after.2000]}"
read -r _ b2 i2 m2 _ <<<"${fig[after.20000]}"
python3 - "$b1" "$b2" "$i1" "$i2" "$m2" <<'EOF'
import sys
b1, b2, i1, i2, m2 = map(int, sys.argv[1:])
root = lambda n: (n * 96 + 32767) // 32768 * 32768
per_byte = (b2 - b1) / (root(20000) - root(2000))
per_file = (i2 - i1) / 18000
limit = 1280 + 16 * 20000 / 1024
print()
print("| goal | figure | limit | met |")
print("|---|---|---|---|")
print(f"| extra bytes read per extra byte of root | {per_byte:.2f} | 3 | {'yes' if per_byte <= 3 else 'NO'} |")
print(f"| extra instructions per extra file | {per_file:.0f} | 1,000 | {'yes' if per_file <= 1000 else 'NO'} |")
print(f"| peak RSS, 20,000 files (KiB) | {m2} | {limit:.0f} | {'yes' if m2 <= limit else 'NO'} |")
EOF
exit $status
