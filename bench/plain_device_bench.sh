#!/usr/bin/env bash
# Benchmark of the FAT library on a plain device (not a test): the bench
# program (bench/plain_device_bench.cpp, built with the host build) on 32
# GiB FAT32 cards of 32 KiB clusters, one job per run: its device calls, and
# its instructions under callgrind less those of mounting the same card.
#
# Usage: bench/plain_device_bench.sh [HOST_BUILD_DIR]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build/host}
program=$build/bench/plain_device_bench
[[ -x $program ]] || { echo "bench: no $program; build the host first (make host)" >&2; exit 1; }
for tool in valgrind mcopy mkfs.fat; do
    command -v "$tool" >/dev/null || { echo "bench: $tool missing (make deps installs it)" >&2; exit 1; }
done
work=$(mktemp -d /tmp/muro-plain-XXXXXX)
trap 'rm -rf "$work"' EXIT

fresh() {  # NAME
    truncate -s 32G "$work/$1.img"
    mkfs.fat --invariant -F 32 -s 64 "$work/$1.img" >/dev/null
    fallocate --dig-holes "$work/$1.img"
}

# calls CARD JOB ARGS...: the job's device calls (the program's last line).
calls() {
    local card=$1
    shift
    "$program" "$work/$card.img" "$@" 2>&1 >/dev/null | sed -n 's/.* calls \([0-9]*\) .*/\1/p'
}

# instructions CARD JOB ARGS...: callgrind's count for the job, less mount.
instructions() {
    local card=$1 base job
    shift
    cp --sparse=always "$work/$card.img" "$work/cg.img"
    base=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$program" "$work/cg.img" mount 2>&1 >/dev/null |
        sed -n 's/.*Collected : //p')
    cp --sparse=always "$work/$card.img" "$work/cg.img"
    job=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$program" "$work/cg.img" "$@" 2>&1 >/dev/null |
        sed -n 's/.*Collected : //p')
    echo $((job - base))
}

echo "preparing the cards in $work ..." >&2
fresh short
mkdir -p "$work/files"
for ((i = 0; i < 20000; i++)); do
    printf -v name 'F%05d.TXT' "$i"
    : >"$work/files/$name"
done
(cd "$work/files" && MTOOLS_SKIP_CHECK=1 mcopy -i "$work/short.img" -- * ::/)
rm -rf "$work/files"
fresh long
"$program" "$work/long.img" fill 20000 >/dev/null 2>&1
fresh c1000
fresh c2000
fresh big

declare -A row
row[list_short]="$(calls short list /) $(instructions short list /)"
row[list_long]="$(calls long list /) $(instructions long list /)"
row[create_1000]="$(instructions c1000 create /rec 1000)"
row[create_1000]="$(calls c1000 create /rec 1000) ${row[create_1000]}"
row[open_1000]="$(calls c1000 open /rec 1000) $(instructions c1000 open /rec 1000)"
row[create_2000]="$(instructions c2000 create /rec 2000)"
row[create_2000]="$(calls c2000 create /rec 2000) ${row[create_2000]}"
row[write]="$(instructions big write 32 64)"
row[write]="$(calls big write 32 64) ${row[write]}"
row[read]="$(calls big read 64) $(instructions big read 64)"

declare -A fatfs=([list_short]=1272 [list_long]=3811 [create_1000]=404475 [open_1000]=142219
    [create_2000]=- [write]=1039 [read]=1039)
declare -A what=([list_short]="list a root of 20,000 short names"
    [list_long]="list a root of 20,000 long names (24 characters)"
    [create_1000]="create 1,000 files with 29-character names in a new subdirectory"
    [open_1000]="open each of those 1,000 by path"
    [create_2000]="create 2,000 such files"
    [write]="write 32 MiB in 64 KiB chunks" [read]="read 32 MiB in 64 KiB chunks")
echo "| work | device calls | FatFs's calls | instructions |"
echo "|---|---|---|---|"
for k in list_short list_long create_1000 open_1000 create_2000 write read; do
    read -r c i <<<"${row[$k]}"
    echo "| ${what[$k]} | $c | ${fatfs[$k]} | $i |"
done
read -r c1 i1 <<<"${row[create_1000]}"
read -r c2 i2 <<<"${row[create_2000]}"
awk -v c1="$c1" -v c2="$c2" -v i1="$i1" -v i2="$i2" 'BEGIN {
    printf "\n2,000 creates against 1,000: calls %.2fx, instructions %.2fx (goal: at most 2.2x)\n", c2 / c1, i2 / i1 }'
