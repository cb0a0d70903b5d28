#!/usr/bin/env bash
# The tool on the board's kind of kernel: Debian's armhf kernel boots under
# qemu-system-arm on the emulated Versatile Express board (vexpress-a9) with
# the card image as its SD card; the static ARM muro_test prepares the card
# there, the kernel's own vfat mounts it, lists the files, and writes into
# one as the recorder does. Then real power cuts: the emulator is killed at
# points spread over the commit, the board boots again on the same card and
# the tool runs again. Every card is checked on the host afterwards
# (fsck.fat, mtools, card_check.py).
#
# Usage: board_kernel.sh [--demo] [--no-cuts] [--tool PATH] [--out DIR] BUILD_DIR
#   --demo       one FAT32 card, no cuts, with the kernel's messages shown
#   --no-cuts    the uncut run of each card only
#   --tool PATH  the ARM muro_test to run (default BUILD_DIR/arm/card_tool/muro_test)
#   --out DIR    where the cards and console logs go (default
#                BUILD_DIR/board-kernel/run)
#
# Fetched packages are kept in BUILD_DIR/board-kernel/cache: a second run
# needs no network.
# Exit status 0 when every check passed; otherwise 1, after one line per
# failure saying what went wrong.
set -euo pipefail
# A step of the bench itself that fails stops it with one line naming it.
finished=no
trap 'status=$?; [[ $finished == yes || $status == 0 ]] ||
    echo "board: FAIL the bench stopped (status $status) at: $BASH_COMMAND" >&2' EXIT

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
demo=no tool="" cuts=yes run=""
while (($#)); do
    case $1 in
        --demo) demo=yes; shift ;;
        --no-cuts) cuts=no; shift ;;
        --tool) tool=${2:?}; shift 2 ;;
        --out) run=${2:?}; shift 2 ;;
        -*) echo "board: unknown option $1" >&2; exit 2 ;;
        *) break ;;
    esac
done
build=${1:-build}
[[ $build == /* ]] || build=$root/$build
tool=${tool:-$build/arm/card_tool/muro_test}
base=$build/board-kernel
cache=$base/cache
run=${run:-$base/run}
mkdir -p "$run"
run=$(cd "$run" && pwd)
failures=0

say() { printf 'board: %s\n' "$*"; }
fail() { printf 'board: FAIL %s\n' "$*"; failures=$((failures + 1)); }
die() { printf 'board: FAIL %s\n' "$*" >&2; finished=yes; exit 1; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

[[ -x $tool ]] || die "no ARM muro_test at $tool (make arm BUILD=... builds it)"
file -b "$tool" | grep -q 'ARM.*statically linked' || die "$tool is not a static ARM program"
for t in qemu-system-arm apt-get dpkg cpio gzip sfdisk mkfs.fat fsck.fat mcopy mdir python3; do
    command -v "$t" >/dev/null || die "$t is missing; run 'make deps'"
done

# The packages and the initramfs (fetch, initramfs).
source "$here/packages.sh"

# boot CARD STEPS LOG [boot.py options]: one boot of the board, STEPS tool
# (the tool only) or full (then the recorder's steps).
boot() {
    local card=$1 steps=$2 log=$3
    shift 3
    local console=console=ttyAMA0
    [[ $demo == yes ]] || console="$console quiet"
    QEMU_AUDIO_DRV=none python3 "$here/boot.py" --log "$log" "$@" -- \
        qemu-system-arm -M vexpress-a9 -m 256M -nographic -monitor none -no-reboot \
        -kernel "$kernel_image" -dtb "$dtb" -initrd "$run/initrd.gz" \
        -append "$console rdinit=/init panic=1 muro.steps=$steps" \
        -drive "if=sd,file=$card,format=raw,cache=directsync"
}

# A card: MBR, one partition at 4 MiB. The SD emulation takes sizes that
# are a power of two.
start_sector=8192
offset=$((start_sector * 512))
make_card() {  # make_card IMAGE BITS SIZE_MIB
    local image=$1 bits=$2 mib=$3 type=c
    [[ $bits == 16 ]] && type=6
    rm -f "$image"
    truncate -s "${mib}M" "$image"
    printf 'label: dos\nstart=%d, type=%s\n' "$start_sector" "$type" | sfdisk -q "$image"
    mkfs.fat -F "$bits" -s 64 -n MURO_BOARD --offset "$start_sector" "$image" \
        $(((mib * 2048 - start_sector) / 2)) >/dev/null
    # User files the run must leave as they are.
    head -c 5000 /dev/urandom >"$run/notes.txt"
    head -c 70000 /dev/urandom >"$run/holiday.jpg"
    MTOOLS_SKIP_CHECK=1 mcopy -i "$image@@$offset" "$run/notes.txt" ::/notes.txt
    MTOOLS_SKIP_CHECK=1 mmd -i "$image@@$offset" ::/photos
    MTOOLS_SKIP_CHECK=1 mcopy -i "$image@@$offset" "$run/holiday.jpg" ::/photos/holiday_picture_number_one.jpg
    (cd "$run" && md5sum notes.txt holiday.jpg) >"$image.users"
}

# check_card IMAGE REF WHAT: the card on the host; one FAIL line per fault.
check_card() {
    local image=$1 ref=$2 what=$3 line fsck_out
    python3 "$here/card_check.py" volume "$image" "$offset" "$run/volume.img"
    if fsck_out=$(fsck.fat -n "$run/volume.img" 2>&1); then
        verdict=$(tail -n 1 <<<"$fsck_out")
        verdict=${verdict#"$run/volume.img: "}
    else
        fail "$what: fsck.fat finds faults: $(sed -n 2p <<<"$fsck_out")"
        verdict="faults"
    fi
    rm -f "$run/volume.img"
    while IFS= read -r line; do fail "$what: $line"; done < <(python3 "$here/card_check.py" verify "$image" "$offset" "$ref")
    mkdir -p "$run/users"
    MTOOLS_SKIP_CHECK=1 mcopy -n -i "$image@@$offset" ::/notes.txt "$run/users/notes.txt" 2>/dev/null || :
    MTOOLS_SKIP_CHECK=1 mcopy -n -i "$image@@$offset" ::/photos/holiday_picture_number_one.jpg "$run/users/holiday.jpg" 2>/dev/null || :
    (cd "$run/users" && md5sum -c --quiet "$image.users" >/dev/null 2>&1) || fail "$what: a user file changed or is gone"
    # The recorder wrote test5.avi on the board: its first 4 MiB are the frames.
    MTOOLS_SKIP_CHECK=1 mcopy -n -i "$image@@$offset" ::/test5.avi "$run/users/test5.avi" 2>/dev/null || :
    cmp -s -n 4194304 "$run/frames" "$run/users/test5.avi" ||
        fail "$what: test5.avi does not hold the recorder's 4 MiB, read on the host"
    rm -rf "$run/users"
}

# console_checks LOG WHAT REF: what the board said about its steps.
console_checks() {
    local log=$1 what=$2 ref=$3 line
    while IFS= read -r line; do fail "$what: on the board: ${line#*FAIL }"; done < <(grep -a 'board: FAIL' "$log" | cut -d' ' -f2-)
    grep -aq 'board: tool end at .*status 0' "$log" || fail "$what: the tool did not end with status 0 on the board"
    grep -aq 'board: read back ok' "$log" || fail "$what: the recorder's 4 MiB did not read back"
    grep -aq 'board: power off' "$log" || fail "$what: the board did not reach its power-off"
    # The kernel's listing against the card's, read on the host.
    while IFS= read -r line; do fail "$what: $line"; done < <(grep -a 'board: file test' "$log" |
        python3 "$here/card_check.py" listing - 0 "$ref")
}

mkdir -p "$cache" "$run"
head -c 4194304 < <(yes "recorder frame 0123456789abcdef") >"$run/frames"  # as init writes them
started=$(now)
fetch
initramfs
say "kernel $(basename "$kernel_image"), device tree $(basename "$dtb"), initramfs $(du -k "$run/initrd.gz" | cut -f1) KiB, tool $tool"

# commit_time LOG: host milliseconds from the tool's last line before its
# commit ($commit_lines) to its "sync1", as the console showed them.
commit_time() {
    awk -v n="$commit_lines" '/board: tool start/ { on = 1; next } /board: / { on = 0 }
        on { k++; if (k == n) a = $1; if ($2 == "sync1") { print $1 - a; exit } }' "$1"
}

# one_card NAME BITS MIB CUTS: the uncut run, then CUTS power cuts.
one_card() {
    local name=$1 bits=$2 mib=$3 cuts=$4
    local fresh=$run/$name-fresh.img card=$run/$name.img log ref=$run/$name.ref.json
    say "card $name: FAT$bits, $mib MiB, MBR with the partition at sector $start_sector, user files on it"
    make_card "$fresh" "$bits" "$mib"

    # The uncut run, then the recorder. Its record (test files, their sizes,
    # the free clusters: the recorder's write changes none) is what every
    # cut card must end as.
    cp --sparse=always "$fresh" "$card"
    cp "$fresh.users" "$card.users"
    log=$run/$name-uncut.log
    local t0
    t0=$(now)
    local status=0
    if [[ $demo == yes ]]; then
        boot "$card" full "$log" --echo | awk -f "$here/shorten.awk"
    else
        boot "$card" full "$log" || status=$?
    fi
    [[ $status == 0 ]] || fail "$name: the uncut boot did not end by itself (boot.py status $status)"
    local wall
    wall=$(since "$t0")
    # The guest's own clock: tool start and end, from its uptime.
    local up_start up_end tool_s
    up_start=$(sed -n 's/.*board: tool start at \([0-9.]*\) s.*/\1/p' "$log")
    up_end=$(sed -n 's/.*board: tool end at \([0-9.]*\) s.*/\1/p' "$log")
    tool_s=$(awk -v a="$up_start" -v b="$up_end" 'BEGIN { printf "%.2f", b - a }')
    commit_lines=$(awk '/board: tool start/ { on = 1; next } /board: / { on = 0 } on && $2 == "sync1" { print n; exit } on { n++ }' "$log")
    commit_ms=$(commit_time "$log")
    python3 "$here/card_check.py" record "$card" "$offset" "$ref" "$fresh"
    console_checks "$log" "$name uncut" "$ref"
    check_card "$card" "$ref" "$name uncut"
    say "card $name uncut: boot to power-off ${wall} s, kernel up at $(sed -n 's/.*board: card .* up \([0-9.]*\) s.*/\1/p' "$log") s, tool ${tool_s} s on the board ($commit_lines lines before its commit, commit ${commit_ms} ms seen on the console); fsck.fat: $verdict"
    [[ $demo == yes ]] || grep -a 'board: kernel: ' "$log" | sed 's/^[0-9]* board: kernel: /    kernel: /'

    ((cuts > 0)) || return 0
    # A second uncut boot, the tool only: the cuts are timed by the faster
    # of the two commits, as a busy host slows one boot now and then.
    cp --sparse=always "$fresh" "$card"
    boot "$card" tool "$run/$name-timing.log" || fail "$name: the timing boot did not end by itself"
    local again
    again=$(commit_time "$run/$name-timing.log")
    [[ -n $again ]] && ((again < commit_ms)) && commit_ms=$again
    say "card $name: cuts timed by a commit of $commit_ms ms"
    # Cuts spread from just before the commit to just after it, as the
    # uncut run's console timed it; then a search for the short late
    # phases: each further cut halfway between the latest cut that found
    # the commit unfinished and the earliest that found it done.
    local k delays=() phases=() lo=0 hi delay
    for ((k = 0; k < cuts; k++)); do
        delay=$((commit_ms * (k * 115 / (cuts - 1) - 5) / 100))
        ((delay >= 0)) || delay=0
        cut_once "$name" "$k" "$delay"
        delays+=("$delay") phases+=("$reached")
    done
    hi=$((commit_ms * 115 / 100))
    for ((k = 0; k < cuts; k++)); do
        if [[ ${phases[k]} == "after the commit" ]]; then
            ((delays[k] < hi)) && hi=${delays[k]}
        elif [[ ${phases[k]} != "before the commit"* ]]; then
            ((delays[k] > lo)) && lo=${delays[k]}
        fi
    done
    # A commit slower than the uncut run's: later cuts until one finds it done.
    local j found=0
    [[ " ${phases[*]} " == *" after the commit "* ]] && found=1
    for ((j = 0; j < 3 && !found; j++)); do
        delay=$((hi + commit_ms / 4))
        cut_once "$name" "${#phases[@]}" "$delay"
        phases+=("$reached")
        if [[ $reached == "after the commit" ]]; then hi=$delay found=1; else lo=$delay hi=$delay; fi
    done
    # The console's timing varies by some tens of milliseconds a boot.
    ((lo < hi)) || lo=$((hi - 40))
    local extra=6
    for ((j = 0; j < extra; j++)); do
        delay=$(((lo + hi) / 2))
        cut_once "$name" "${#phases[@]}" "$delay"
        phases+=("$reached")
        if [[ $reached == "after the commit" ]]; then hi=$delay; else lo=$delay; fi
    done
    # The same at the commit's start, where the mark is flushed on its own.
    lo=0 hi=-1
    for ((k = 0; k < ${#phases[@]}; k++)); do
        [[ ${phases[k]} == "before the commit"* ]] && continue
        ((k < cuts)) && { ((hi < 0 || delays[k] < hi)) && hi=${delays[k]}; }
    done
    for ((j = 0; j < 3 && hi > 0; j++)); do
        delay=$(((lo + hi) / 2))
        cut_once "$name" "${#phases[@]}" "$delay"
        phases+=("$reached")
        if [[ $reached == "before the commit"* ]]; then lo=$delay; else hi=$delay; fi
    done
    local seen
    seen=$(printf '%s\n' "${phases[@]}" | sort | uniq -c | awk '{ n = $1; $1 = ""; printf "%s%s x%d", sep, substr($0, 2), n; sep = "; " }')
    say "card $name: the cuts found: $seen"
}

# cut_once NAME K DELAY: a power cut DELAY ms into the commit, then the next
# boot on the same card; sets reached to where the commit stood.
cut_once() {
    local name=$1 k=$2 delay=$3 fresh=$run/$1-fresh.img card=$run/$1.img ref=$run/$1.ref.json
    local cut_log=$run/$name-cut$k.log log=$run/$name-cut$k-again.log status=0 when
    cp --sparse=always "$fresh" "$card"
    cp "$fresh.users" "$card.users"
    boot "$card" tool "$cut_log" --cut-after "$commit_lines" --delay "$delay" || status=$?
    when="cut $delay ms into the commit"
    [[ $status == 3 ]] || when="$when, after the board's own power-off"
    reached=$(python3 "$here/card_check.py" state "$card" "$offset" "$ref")
    # What fsck.fat would say of the card as the cut left it (not repaired).
    local cut_fsck
    python3 "$here/card_check.py" volume "$card" "$offset" "$run/volume.img"
    # (fsck.fat fails on a faulty card, grep finds nothing on a clean one.)
    cut_fsck=$(fsck.fat -n "$run/volume.img" 2>&1 | sed -n '2,$p' | grep -v "^$run/volume.img: " | head -n 2 | paste -sd ';' -) || :
    rm -f "$run/volume.img"
    boot "$card" full "$log" || fail "$name cut $k: the boot after the cut did not end by itself"
    local recovered=""
    if grep -aq 'Card recovered after an unfinished run' "$log"; then
        recovered=", the tool recovered the card"
    elif [[ $reached == *"(marked"* ]]; then
        fail "$name cut $k: the card was marked, but the next run did not say it recovered it"
    fi
    console_checks "$log" "$name cut $k" "$ref"
    check_card "$card" "$ref" "$name cut $k"
    say "card $name cut $k: $when: $reached; fsck.fat on the cut card: ${cut_fsck:-clean}; after the next boot$recovered: fsck.fat: $verdict"
    reached=${reached%% (*}
}

if [[ $demo == yes ]]; then
    one_card fat32 32 4096 0
elif [[ $cuts == no ]]; then
    one_card fat32 32 4096 0
    one_card fat16 16 1024 0
else
    one_card fat32 32 4096 10
    one_card fat16 16 1024 6
fi

say "all in $(since "$started") s"
finished=yes
if ((failures)); then
    say "$failures checks failed"
    exit 1
fi
say "every check passed"
