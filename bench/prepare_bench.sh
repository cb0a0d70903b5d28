#!/usr/bin/env bash
# Benchmark of the preparation run (not a test): muro_test on the simulated
# board, on five kinds of card, optionally next to a baseline build.
#
# Usage: bench/prepare_bench.sh [HOST_BUILD_DIR] [REPETITIONS] [BASELINE_HOST_BUILD_DIR]
#        (defaults: build/host, 5, none; `make bench` passes the build and
#        BASELINE=DIR)
#
# Each build's muro_test is linked again, statically, from the build's own
# objects (the board program is static too), and that program is measured:
# per card, the median wall time and the peak resident memory of REPETITIONS
# runs (/usr/bin/time inside the sandbox; the final sync is included), the
# device reads, writes and seeks on the card's descriptor and the bytes
# written (one run under strace), and the instructions of a whole run (one
# run under callgrind). With a baseline, both programs must leave the same
# card and print the same output: the bench fails when either differs.
# Prints the tables and writes them to bench/results/prepare-DATE.md.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build/host}
reps=${2:-5}
baseline=${3:-}
[[ $reps =~ ^[1-9][0-9]*$ ]] || { echo "bench: repetitions must be a positive number" >&2; exit 1; }
for tool in valgrind strace /usr/bin/time mcopy mkfs.fat python3 file; do
    command -v "$tool" >/dev/null || { echo "bench: $tool missing (make deps installs it)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/muro-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$here/results"
result=$here/results/prepare-$(date +%Y%m%d-%H%M%S).md

# static_program BUILD NAME: links the build's muro_test statically as
# $work/NAME.
static_program() {
    local b=$1/card_tool
    for f in "$b/CMakeFiles/muro_test.dir/main.cpp.o" "$b/libcard.a" "$1/fat/libfat.a"; do
        [[ -f $f ]] || { echo "bench: no $f; build the host first (make host)" >&2; exit 1; }
    done
    g++ -static -o "$work/$2" "$b/CMakeFiles/muro_test.dir/main.cpp.o" "$b/libcard.a" "$1/fat/libfat.a"
}

# make_card NAME SIZE FAT_BITS SECTORS_PER_CLUSTER: a fresh bare FAT volume.
make_card() {
    truncate -s "$2" "$work/$1.img"
    mkfs.fat --invariant -F "$3" -s "$4" "$work/$1.img" >/dev/null
    # mkfs.fat writes the FATs' zeros: holes again (256 MiB of them on a
    # 32 GiB card of 512-byte clusters).
    fallocate --dig-holes "$work/$1.img"
}

# make_full_root NAME COUNT [FORMAT]: the 32 GiB, 32 KiB-cluster card whose
# root already holds COUNT one-byte files, one cluster each, copied in one
# mcopy call. The names are short and upper-case (one slot each) unless
# FORMAT says otherwise.
make_full_root() {
    make_card "$1" 32G 32 64
    mkdir -p "$work/files"
    local i name
    for ((i = 0; i < $2; i++)); do
        # shellcheck disable=SC2059 # the names' pattern is a printf format
        printf -v name "${3:-F%05d.TXT}" "$i"
        printf 'x' >"$work/files/$name"
    done
    local start=$SECONDS
    (cd "$work/files" && MTOOLS_SKIP_CHECK=1 mcopy -i "$work/$1.img" -- * ::/)
    echo "  mcopy of $2 files: $((SECONDS - start)) s" >&2
    rm -rf "$work/files"
}

# run_board PROGRAM IMAGE SIM COMMAND...: runs COMMAND on a simulated board
# (folder SIM) with IMAGE as /dev/mmcblk0p1 and PROGRAM installed as
# /opt/ipnc/muro_test; output in SIM.out and SIM.err.
run_board() {
    local program=$1 image=$2 sim=$3
    shift 3
    rm -rf "$sim"
    "$root/scripts/board_sim.sh" --sim "$sim" --card "$image" --tool "$program" --timeout 7200 \
        -- "$@" >"$sim.out" 2>"$sim.err" ||
        { echo "bench: run failed on $image:" >&2; cat "$sim.err" >&2; exit 1; }
}

# Digest of an image's contents without reading its holes: every 64 KiB
# block of data that is not all zero, with its offset.
digest() {
    python3 - "$1" <<'EOF'
import hashlib, os, sys
h, block = hashlib.sha256(), 65536
with open(sys.argv[1], 'rb') as f:
    fd, end, pos = f.fileno(), os.fstat(f.fileno()).st_size, 0
    while pos < end:
        try:
            pos = os.lseek(fd, pos, os.SEEK_DATA)
        except OSError:
            break
        stop = os.lseek(fd, pos, os.SEEK_HOLE)
        pos -= pos % block
        while pos < stop:
            data = os.pread(fd, block, pos)
            if data.strip(b'\0'):
                h.update(pos.to_bytes(8, 'little') + data)
            pos += block
print(h.hexdigest()[:16])
EOF
}

# Calls on the card's descriptor from an strace log (-ttt -T): reads,
# writes, seeks, bytes written, the bytes the writes cover (each byte once),
# the flushes (fdatasync) and the commit's seconds: from its first write to
# the end of the final sync, which puts on the card what the commit left
# in the kernel's cache.
trace_counts() {
    python3 - "$1" <<'EOF'
import re, sys
card, pos, n = None, 0, {'read': 0, 'write': 0, 'seek': 0}
written, spans, flushes, first_write, synced = 0, [], 0, None, None
for line in open(sys.argv[1]):
    m = re.match(r'\s*(?:\d+\s+)?(\d+\.\d+)\s+(\w+)\((.*)\)\s+=\s+(-?\d+)(?:.*<([\d.]+)>)?', line)
    if not m:
        continue
    at_time, call, args, ret = float(m.group(1)), m.group(2), m.group(3), int(m.group(4))
    if call == 'sync':
        synced = at_time + float(m.group(5) or 0)
        continue
    if call == 'openat' and re.search(r'"/dev/mmcblk0(p1)?"', args) and ret >= 0:
        card = ret
        continue
    fd = args.split(',')[0]
    if card is None or fd != str(card):
        continue
    if call in ('read', 'pread64', 'readv', 'preadv'):
        n['read'] += 1
    elif call in ('lseek', '_llseek'):
        n['seek'] += 1
        pos = ret
    elif call == 'fdatasync':
        flushes += 1
    elif call in ('write', 'pwrite64'):
        n['write'] += 1
        if first_write is None:
            first_write = at_time
        if ret > 0:
            at = int(args.rsplit(',', 1)[1]) if call == 'pwrite64' else pos
            written += ret
            spans.append((at, at + ret))
            pos = at + ret if call == 'write' else pos
    elif call == 'close':
        card = None
covered, reach = 0, -1
for a, b in sorted(spans):
    a = max(a, reach)
    if b > a:
        covered += b - a
        reach = b
commit = '%.3f' % (synced - first_write) if first_write is not None and synced else '-'
print(n['read'], n['write'], n['seek'], written, covered, flushes, commit)
EOF
}

median() {
    sort -g | awk '{ v[NR] = $1 } END { printf "%.2f\n", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

seconds() {  # m:ss.cc or h:mm:ss of /usr/bin/time
    awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.2f\n", s }' <<<"$1"
}

# measure PROGRAM CARD REPS CALLGRIND: one line of figures, "|"-separated:
# reads writes seeks bytes covered flushes commit_s instructions peak_kib
# wall files digest output (a digest of the last run's standard output).
# REPS 0 or CALLGRIND no leave those measurements out ("-").
measure() {
    local program=$1 card=$2 n=$3 cg=$4 sim=$work/sim times=() peak=0 r rss
    for ((r = 1; r <= n; r++)); do
        cp --sparse=always "$work/$card.img" "$work/run.img"
        run_board "$program" "$work/run.img" "$sim" /usr/bin/time -v -o /tmp/time /opt/ipnc/muro_test
        times+=("$(seconds "$(sed -n 's/.*Elapsed (wall clock) time.*: //p' "$sim/tmp/time")")")
        rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$sim/tmp/time")
        ((rss > peak)) && peak=$rss
    done
    local wall=- instructions=- counts="- - - - - - -"
    ((n > 0)) && wall=$(printf '%s\n' "${times[@]}" | median) || peak=-
    if [[ $cg == yes ]]; then
        cp --sparse=always "$work/$card.img" "$work/run.img"
        run_board "$program" "$work/run.img" "$sim" valgrind --tool=callgrind \
            --callgrind-out-file=/tmp/callgrind.out /opt/ipnc/muro_test
        instructions=$(sed -n 's/.*Collected : //p' "$sim.err" | tr -d ' ')
        cp --sparse=always "$work/$card.img" "$work/run.img"
        run_board "$program" "$work/run.img" "$sim" strace -f -qq -s 0 -ttt -T -o /tmp/trace \
            -e trace=openat,read,pread64,readv,preadv,write,pwrite64,lseek,close,fdatasync,sync \
            /opt/ipnc/muro_test
        counts=$(trace_counts "$sim/tmp/trace")
    fi
    # The final card and the output from a plain run: a wrapper such as
    # /usr/bin/time holds a descriptor, which shifts the card's in "open ok".
    # (env: a program path with a slash would be looked for on the host.)
    cp --sparse=always "$work/$card.img" "$work/run.img"
    run_board "$program" "$work/run.img" "$sim" env /opt/ipnc/muro_test
    local files
    files=$(awk '/^created test/ { n++ } /seek file fail/ { n-- } END { print n + 0 }' "$sim.out")
    echo "${counts// /|}|$instructions|$peak|$wall|$files|$(digest "$work/run.img")|$(sha256sum <"$sim.out" | cut -c1-16)"
}

declare -A descr=(
    [c32]="fresh 32 GiB FAT32, 32 KiB clusters"
    [c4k]="fresh 16 GiB FAT32, 4 KiB clusters"
    [r2k]="32 GiB FAT32, 32 KiB clusters, 2,000 entries in the root"
    [f16]="fresh 2,000 MiB FAT16, 32 KiB clusters"
    [r20k]="32 GiB FAT32, 32 KiB clusters, 20,000 entries in the root"
    [l2k]="32 GiB FAT32, 32 KiB clusters, 2,000 long-named entries in the root"
)
cards=(c32 c4k r2k f16 r20k l2k)
# FatFs, contiguous allocation through a one-sector cache, same job, same
# cards: device calls (reads + writes) and bytes written.
declare -A fatfs_calls=([c32]=5530 [c4k]=31290 [r2k]=34728)
declare -A fatfs_bytes=([c32]=1236480 [c4k]=7831040 [r2k]=1236480)
# FatFs's instructions (callgrind, whole static program) on the same cards.
declare -A fatfs_instructions=([c32]=15200000 [r2k]=45600000 [l2k]=120600000)

echo "linking static programs and preparing the cards in $work ..." >&2
static_program "$build" after
[[ -n $baseline ]] && static_program "$baseline" before
make_card c32 32G 32 64
make_card c4k 16G 32 8
make_card f16 2000M 16 64
make_full_root r2k 2000
make_full_root r20k 20000
# Names of 18 characters: two long entries and a short one each.
make_full_root l2k 2000 'recording_%05d.mp4'

# The board's program: the static 32-bit ARM muro_test of the ARM build
# beside each host build, run under qemu-arm on the simulated board (the
# card's first kind only): median wall time of the repetitions.
arm_program() {  # HOST_BUILD_DIR: its sibling ARM build's muro_test, if built
    local arm
    arm="$(dirname "$1")/arm/card_tool/muro_test"
    [[ -x $arm ]] && file "$arm" | grep -q 'ARM.*statically linked' && echo "$arm"
}
arm_wall() {  # PROGRAM CARD REPS
    local times=() r sim=$work/sim-arm
    for ((r = 1; r <= $3; r++)); do
        cp --sparse=always "$work/$2.img" "$work/run.img"
        rm -rf "$sim"
        "$root/scripts/board_sim.sh" --sim "$sim" --card "$work/run.img" --tool "$1" \
            --binfmt qemu-arm --timeout 7200 -- /usr/bin/time -v -o /tmp/time /opt/ipnc/muro_test \
            >"$sim.out" 2>"$sim.err" || { echo "bench: ARM run failed:" >&2; cat "$sim.err" >&2; exit 1; }
        times+=("$(seconds "$(sed -n 's/.*Elapsed (wall clock) time.*: //p' "$sim/tmp/time")")")
    done
    printf '%s\n' "${times[@]}" | median
}
arm_after=$(arm_program "$build" || true)
arm_before=""
[[ -n $baseline ]] && arm_before=$(arm_program "$baseline" || true)

declare -A after_row before_row
for card in "${cards[@]}"; do
    echo "  $card: this build ..." >&2
    after_row[$card]=$(measure "$work/after" "$card" "$reps" yes)
    if [[ -n $baseline ]]; then
        echo "  $card: baseline ..." >&2
        # The baseline costs minutes per run on the 20,000-entry root: one
        # plain run there, for its time, memory and final card only.
        if [[ $card == r20k ]]; then
            before_row[$card]=$(measure "$work/before" "$card" 1 no)
        else
            before_row[$card]=$(measure "$work/before" "$card" "$reps" yes)
        fi
    fi
done

# The memory sweep: peak resident memory of the static program on fresh
# cards, FAT32 from 512-byte to 32 KiB clusters and FAT16.
declare -A sweep_descr=(
    [s512]="fresh 32 GiB FAT32, 512-byte clusters"
    [s4k]="fresh 8 GiB FAT32, 4 KiB clusters"
    [s8k]="fresh 16 GiB FAT32, 8 KiB clusters"
    [c32]="fresh 32 GiB FAT32, 32 KiB clusters"
    [f16]="fresh 2,000 MiB FAT16, 32 KiB clusters"
)
sweep=(s512 s4k s8k c32 f16)
sweep_limit=1280
make_card s512 32G 32 1
make_card s4k 8G 32 8
make_card s8k 16G 32 16
# peak_rss PROGRAM CARD REPS: the largest peak of REPS runs, KiB.
peak_rss() {
    local peak=0 r rss sim=$work/sim-sweep
    for ((r = 1; r <= $3; r++)); do
        cp --sparse=always "$work/$2.img" "$work/run.img"
        run_board "$1" "$work/run.img" "$sim" /usr/bin/time -v -o /tmp/time /opt/ipnc/muro_test
        rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$sim/tmp/time")
        ((rss > peak)) && peak=$rss
    done
    echo "$peak"
}
declare -A sweep_after sweep_before
for card in "${sweep[@]}"; do
    echo "  memory sweep, $card ..." >&2
    sweep_after[$card]=$(peak_rss "$work/after" "$card" "$reps")
    [[ -n $baseline ]] && sweep_before[$card]=$(peak_rss "$work/before" "$card" "$reps")
done
rm -f "$work/s512.img" "$work/s4k.img" "$work/s8k.img"

arm_after_wall=- arm_before_wall=-
if [[ -n $arm_after ]]; then
    echo "  c32 under qemu-arm: this build ..." >&2
    arm_after_wall=$(arm_wall "$arm_after" c32 "$reps")
fi
if [[ -n $arm_before ]]; then
    echo "  c32 under qemu-arm: baseline ..." >&2
    arm_before_wall=$(arm_wall "$arm_before" c32 "$reps")
fi

mismatch=0
{
    echo "# muro_test preparation run, $(date '+%Y-%m-%d %H:%M'), $(nproc) cores, $reps repetitions"
    echo
    echo "Programs: statically linked from the builds' objects. Device calls are those on the card's"
    echo "descriptor; bytes covered counts every byte the writes reach once."
    echo
    echo "| card | program | reads | writes | seeks | calls (r+w+s) | bytes written | bytes covered | flushes | commit s (strace) | instructions | peak RSS KiB | wall s (median) | files grown | final card | output |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
    for card in "${cards[@]}"; do
        for which in before after; do
            [[ $which == before && -z $baseline ]] && continue
            if [[ $which == before ]]; then row=${before_row[$card]}; else row=${after_row[$card]}; fi
            IFS='|' read -r rd wr sk by cov fl cm ins peak wall files dig out <<<"$row"
            calls=-
            [[ $rd != - ]] && calls=$((rd + wr + sk))
            name=$which
            [[ -z $baseline ]] && name="this build"
            echo "| ${descr[$card]} | $name | $rd | $wr | $sk | $calls | $by | $cov | $fl | $cm | $ins | $peak | $wall | $files | $dig | $out |"
        done
        # The last two fields: final card and output.
        if [[ -n $baseline && $(cut -d'|' -f12- <<<"${before_row[$card]}") != $(cut -d'|' -f12- <<<"${after_row[$card]}") ]]; then
            mismatch=1
        fi
    done
    echo
    if [[ -n $baseline ]]; then
        if ((mismatch)); then echo "**Final cards or output DIFFER between the baseline and this build.**"
        else echo "Final cards and output: byte-identical between the baseline and this build on every card."; fi
        echo
    fi

    echo "## Memory sweep"
    echo
    echo "Peak resident memory of the static program (largest of $reps runs), KiB; goal: at most"
    echo "$sweep_limit KiB on every card, whatever its cluster size."
    echo
    echo "| card | ${baseline:+baseline | }this build | at most $sweep_limit KiB |"
    echo "|---|${baseline:+---|}---|---|"
    for card in "${sweep[@]}"; do
        met=$(awk -v a="${sweep_after[$card]}" -v b="$sweep_limit" 'BEGIN { print (a <= b) ? "yes" : "NO" }')
        echo "| ${sweep_descr[$card]} | ${baseline:+${sweep_before[$card]} | }${sweep_after[$card]} | $met |"
    done
    echo
    echo "Under qemu-arm (static 32-bit ARM build beside each host build, ${descr[c32]}),"
    echo "median wall seconds: this build $arm_after_wall${baseline:+, baseline $arm_before_wall}."
    echo
    echo "## Goals (this build)"
    echo
    echo "| goal | figure | limit | met |"
    echo "|---|---|---|---|"
    verdict() { awk -v a="$1" -v b="$2" 'BEGIN { print (a <= b) ? "yes" : "NO" }'; }
    for card in c32 c4k r2k; do
        IFS='|' read -r rd wr sk by cov fl cm ins peak wall files dig <<<"${after_row[$card]}"
        limit=$((fatfs_calls[$card] / 2))
        echo "| device calls, ${descr[$card]} | $((rd + wr + sk)) | $limit (half of FatFs's ${fatfs_calls[$card]}) | $(verdict $((rd + wr + sk)) $limit) |"
        echo "| bytes written, ${descr[$card]} | $by | ${fatfs_bytes[$card]} (FatFs) | $(verdict "$by" "${fatfs_bytes[$card]}") |"
        over=$(awk -v a="$by" -v b="$cov" 'BEGIN { printf "%.2f", b ? 100 * (a - b) / b : 0 }')
        echo "| bytes written above bytes covered, ${descr[$card]} | $over % | 5 % | $(verdict "$over" 5) |"
    done
    for card in "${cards[@]}"; do
        IFS='|' read -r rd wr sk by cov fl cm ins peak wall files dig <<<"${after_row[$card]}"
        limit=$(((2 * 1048576 + 2 * by) / 1024))
        echo "| peak memory, ${descr[$card]} | $peak KiB | $limit KiB (2 MiB + twice the bytes written) | $(verdict "$peak" "$limit") |"
    done
    for card in "${cards[@]}"; do
        IFS='|' read -r rd wr sk by cov fl cm ins peak wall files dig <<<"${after_row[$card]}"
        # The mark before the first phase, the four phases, the mark cleared.
        echo "| flushes of the card, ${descr[$card]} | $fl | 6 | $(verdict "$fl" 6) |"
    done
    for card in c32 r2k l2k; do
        IFS='|' read -r _ _ _ _ _ _ _ ins _ <<<"${after_row[$card]}"
        limit=$((fatfs_instructions[$card] / 2))
        echo "| instructions, ${descr[$card]} | $ins | $limit (half of FatFs's ${fatfs_instructions[$card]}) | $(verdict "$ins" "$limit") |"
    done
    IFS='|' read -r _ _ _ _ _ _ _ ins32 _ <<<"${after_row[c32]}"
    IFS='|' read -r _ _ _ _ _ _ _ ins2k _ <<<"${after_row[r2k]}"
    ratio=$(awk -v a="$ins2k" -v b="$ins32" 'BEGIN { printf "%.2f", a / b }')
    echo "| instructions, 2,000-entry card / fresh 32 GiB card | $ratio | 3 | $(verdict "$ratio" 3) |"
} >"$result"
# Written first and shown after, not piped: a pipe would run the block in a
# subshell, where a mismatch found would not reach the exit status below.
cat "$result"
echo "written to ${result#"$root"/}" >&2
exit "$mismatch"
