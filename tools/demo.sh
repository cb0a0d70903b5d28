#!/usr/bin/env bash
# The main job, for a newcomer to watch: makes a 16 GiB sparse SD-card image
# (MBR, FAT32 partition at sector 8192, 32 KiB clusters), runs the unchanged
# host build of muro_test on it on the simulated board (tools/board_sim.sh),
# and sums up what is on the card afterwards, checked with tools that are not
# the program's own FAT library (fat_inspect.py, fsck.fat); the card stays
# for a look with mtools.
#
# Usage: tools/demo.sh [BUILD_DIR]   (default build; `make demo` builds first)
# Everything it makes stays in demo-out/ of the source tree.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-build}
[[ $build == /* ]] || build=$root/$build
program=$build/host/card_tool/muro_test
out=$root/demo-out
image=$out/card.img
log=$out/muro_test.log
trace=$out/card-writes.trace
start_sector=8192
offset=$((start_sector * 512))
card_bytes=$((16 << 30))

[[ -x $program ]] || { echo "demo: no $program; run 'make demo', which builds it first" >&2; exit 1; }
for tool in bwrap sfdisk mkfs.fat fsck.fat mdir strace python3; do
    command -v "$tool" >/dev/null || { echo "demo: $tool is missing; run 'make deps'" >&2; exit 1; }
done

section() { printf '\n== %s ==\n' "$*"; }

section "Making the card: $image"
rm -rf "$out"
mkdir -p "$out"
truncate -s "$card_bytes" "$image"
printf 'label: dos\nstart=%d, type=c\n' "$start_sector" | sfdisk -q "$image"
volume_sectors=$((card_bytes / 512 - start_sector))
mkfs.fat -F 32 -s 64 -n MURO_DEMO --offset "$start_sector" "$image" $((volume_sectors / 2)) >/dev/null
echo "16 GiB sparse image ($(du -k "$image" | cut -f1) KiB on disk), MBR, FAT32 partition at sector $start_sector, 32 KiB clusters"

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
tracer=(strace -f -qq --seccomp-bpf -s 0 -e trace=write,pwrite64,writev -o /tmp/trace)
strace -qq -o /dev/null true 2>/dev/null || tracer=()  # tracing not allowed here
started=$(date +%s.%N)
set +e
"$here/board_sim.sh" --sim "$sim" --whole-card "$image" --tool "$program" --timeout 600 -- \
    "${tracer[@]}" /opt/ipnc/muro_test | tee "$log" |
    awk -v keep=12 '
        # Everything up to the second file, then only the last lines.
        $0 == "created test1.avi" { shown = NR; blanks = 0 }
        !shown && $0 == "" { blanks++; next }
        !shown { for (; blanks > 0; blanks--) print ""; print; fflush(); next }
        { last[NR % keep] = $0 }
        END { if (!shown) exit
              first = NR - keep + 1 > shown ? NR - keep + 1 : shown
              printf "\n   [... %d more lines: the same block for test1.avi to test114.avi ...]\n\n", first - shown
              for (i = first; i <= NR; i++) print last[i % keep] }'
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

volume=$sim/volume.img
python3 - "$image" "$offset" "$volume" <<'EOF'
# Cuts the partition out of the sparse image for fsck.fat, reading only the
# image's data, not its holes.
import os, sys
image, offset, target = sys.argv[1], int(sys.argv[2]), sys.argv[3]
with open(image, "rb") as src, open(target, "wb") as dst:
    size = os.fstat(src.fileno()).st_size
    dst.truncate(size - offset)
    at = offset
    while at < size:
        try:
            data = os.lseek(src.fileno(), at, os.SEEK_DATA)
        except OSError:
            break
        hole = os.lseek(src.fileno(), data, os.SEEK_HOLE)
        src.seek(data)
        dst.seek(data - offset)
        while data < hole:
            chunk = src.read(min(1 << 20, hole - data))
            dst.write(chunk)
            data += len(chunk)
        at = hole
EOF
fsck_out=$(fsck.fat -n "$volume" 2>&1) && fsck_status=0 || fsck_status=$?
rm -f "$volume"

python3 "$here/fat_inspect.py" "$image" --offset "$offset" >"$out/fat_inspect.json"
python3 - "$out/fat_inspect.json" <<'EOF'
import json, re, sys
d = json.load(open(sys.argv[1]))
tests = [f for f in d["files"] if re.fullmatch(r"/test\d+\.avi", f["path"])]
sizes = sorted({f["size"] for f in tests})
print(f"files created      {len(tests)} of 115 (test0.avi ... test114.avi)")
print("sizes              " + ", ".join(f"{s} bytes" for s in sizes) +
      (" (32 MiB each)" if sizes == [33554432] else ""))
runs = sum(f["contiguous"] and f["chain_matches_size"] for f in tests)
print(f"one contiguous run {runs} of {len(tests)} files")
print(f"FAT copies equal   {'yes' if d['fat_copies_equal'] else 'NO'}; "
      f"cross-linked: {len(d['cross_linked']) or 'none'}")
EOF
if ((fsck_status == 0)); then verdict="clean (exit 0): $(tail -1 <<<"$fsck_out" | sed 's/^.*: //')"
else verdict="NOT clean (exit $fsck_status):
$fsck_out"; fi
echo "fsck.fat -n        $verdict"
if ((${#tracer[@]})); then
    echo "committed          $writes writes, $bytes bytes on the card's descriptor (counted with strace)"
else
    echo "committed          not counted: strace may not trace here"
fi
echo "exit status        $status"
awk -v a="$started" -v b="$finished" -v how="${tracer:+, under strace}" \
    'BEGIN { printf "time taken         %.1f s (the whole run%s, commit and sync included)\n", b - a, how }'

section "The card stays for inspection"
rel=${image#"$root"/}
echo "  mdir -i $rel@@$offset ::                 # the root directory"
echo "  mcopy -i $rel@@$offset ::/test0.avi /tmp/ # copy a file out"
echo "  python3 tools/fat_inspect.py $rel --offset $offset   # clusters of every file"
echo "  full output: ${log#"$root"/}, the card's writes: ${trace#"$root"/}"
exit "$status"
