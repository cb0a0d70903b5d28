#!/usr/bin/env bash
# Benchmark of the preparation run (not a test): the unchanged muro_test on
# the simulated board, on four kinds of fresh card, several repetitions each.
#
# Usage: bench/prepare_bench.sh [HOST_BUILD_DIR] [REPETITIONS]
#        (defaults: build/host and 5; `make bench` passes the build)
#
# For each card: the median wall time of the program (/usr/bin/time inside the
# sandbox, so the sandbox's own start is not counted; the final sync is),
# its peak memory (the largest of the repetitions), and, from one more run
# under strace, the system calls on the card's descriptor, the records queued
# (every queued record is one write of the commit, and nothing else writes the
# card) and the bytes committed. Prints one table and writes it to
# bench/results/prepare-DATE.md.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build/host}
reps=${2:-5}
program=$(cd "$build" && pwd)/card_tool/muro_test
[[ -x $program ]] || { echo "bench: no $program; build the host first (make host)" >&2; exit 1; }
[[ $reps =~ ^[1-9][0-9]*$ ]] || { echo "bench: repetitions must be a positive number" >&2; exit 1; }

work=$(mktemp -d /tmp/muro-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$here/results"
result=$here/results/prepare-$(date +%Y%m%d-%H%M%S).md

# make_card NAME SIZE FAT_BITS SECTORS_PER_CLUSTER: a fresh bare FAT volume.
make_card() {
    truncate -s "$2" "$work/$1.img"
    mkfs.fat --invariant -F "$3" -s "$4" "$work/$1.img" >/dev/null
}

# A root that already holds 2,000 entries: short upper-case names, one slot
# each, copied in one mcopy call.
make_full_root() {
    make_card "$1" 8G 32 64
    mkdir -p "$work/files"
    for ((i = 0; i < 2000; i++)); do printf 'x' >"$work/files/$(printf 'F%04d.TXT' "$i")"; done
    MTOOLS_SKIP_CHECK=1 mcopy -i "$work/$1.img" "$work/files"/* ::/
    rm -rf "$work/files"
}

# run_board IMAGE SIM PROGRAM...: runs PROGRAM on a simulated board (folder
# SIM) with IMAGE as /dev/mmcblk0p1 and the build's muro_test installed as
# /opt/ipnc/muro_test; output in SIM.out and SIM.err.
run_board() {
    local image=$1 sim=$2
    shift 2
    rm -rf "$sim"
    "$root/tools/board_sim.sh" --sim "$sim" --card "$image" --tool "$program" --timeout 1800 \
        -- "$@" >"$sim.out" 2>"$sim.err"
}

seconds() {  # m:ss.cc or h:mm:ss of /usr/bin/time
    awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.2f\n", s }' <<<"$1"
}

median() {
    sort -g | awk '{ v[NR] = $1 } END { printf "%.2f\n", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# measure NAME DESCRIPTION: one table row.
measure() {
    local name=$1 description=$2 sim=$work/sim times=() peak=0
    for ((r = 1; r <= reps; r++)); do
        cp --sparse=always "$work/$name.img" "$work/run.img"
        run_board "$work/run.img" "$sim" /usr/bin/time -v -o /tmp/time /opt/ipnc/muro_test ||
            { echo "bench: run failed on $name:" >&2; cat "$sim.err" >&2; exit 1; }
        times+=("$(seconds "$(sed -n 's/.*Elapsed (wall clock) time.*: //p' "$sim/tmp/time")")")
        local rss
        rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$sim/tmp/time")
        ((rss > peak)) && peak=$rss
    done
    local wall
    wall=$(printf '%s\n' "${times[@]}" | median)

    cp --sparse=always "$work/$name.img" "$work/run.img"
    run_board "$work/run.img" "$sim" strace -f -qq -s 0 -o /tmp/trace \
        -e trace=openat,read,write,lseek,pread64,pwrite64,fstat,newfstatat,fsync,close /opt/ipnc/muro_test
    local grown
    grown=$(awk '/^created test/ { n++ } /seek file fail/ { n-- } END { print n + 0 }' "$sim.out")
    # Calls on the card's descriptor, from its open to its close, by name,
    # and the bytes of its writes.
    local calls
    calls=$(awk '
        { call = $2; sub(/\(.*/, "", call); fd = $2; sub(/^[^(]*\(/, "", fd); sub(/[,)].*/, "", fd) }
        call == "openat" && /"\/dev\/mmcblk0(p1)?"/ && $(NF - 1) == "=" { card = $NF; n[call]++; total++; next }
        card == "" || fd != card { next }
        { n[call]++; total++ }
        call == "write" { writes++; bytes += $NF }
        call == "close" { card = "" }
        END { line = ""; split("openat fstat newfstatat lseek read pread64 write pwrite64 fsync close", order)
              for (i = 1; i in order; i++) if (order[i] in n) line = line (line ? ", " : "") order[i] " " n[order[i]]
              printf "%d (%s)|%d|%d\n", total, line, writes, bytes }' "$sim/tmp/trace")
    IFS='|' read -r syscalls records bytes <<<"$calls"
    printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "$description" "$wall" "${times[*]}" \
        "$syscalls" "$records" "$bytes" "$peak" "$grown"
}

echo "preparing the cards in $work ..." >&2
make_card fat32_32k 32G 32 64
make_card fat32_4k 16G 32 8
make_card fat16 2000M 16 64
make_full_root fat32_root2000

{
    echo "# muro_test preparation run, $(date '+%Y-%m-%d %H:%M'), $(nproc) cores, $reps repetitions"
    echo
    echo "| card | wall s (median) | wall s (each) | syscalls on the card | records queued | bytes committed | peak RSS KiB | files grown |"
    echo "|---|---|---|---|---|---|---|---|"
    measure fat32_32k "fresh 32 GiB FAT32, 32 KiB clusters"
    measure fat32_4k "fresh 16 GiB FAT32, 4 KiB clusters"
    measure fat16 "fresh 2,000 MiB FAT16, 32 KiB clusters"
    measure fat32_root2000 "8 GiB FAT32, 32 KiB clusters, 2,000 entries in the root"
    echo
    echo "Wall time includes the final sync, which waits for whatever else the machine has to write."
} | tee "$result"
echo "written to ${result#"$root"/}" >&2
