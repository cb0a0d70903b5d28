#!/usr/bin/env bash
# Delivery the board's own way, for a newcomer to watch: the firmware package
# of `make package` goes onto the card, and the simulated board
# (scripts/board_sim.sh), with no tool installed, starts the unchanged host
# build of boot_launcher with that card in. The launcher unpacks the package
# into /opt/ with the real tar and starts the packaged muro_test, a static ARM
# program that the board runs under qemu-arm (registered for ARM programs in
# the board's own binfmt_misc, as the board's kernel would run them itself).
# Then the caveat: a board that has the tool, given a card with the MP
# package, erases its flash partition and reboots.
#
# Usage: scripts/demo_package.sh [BUILD_DIR]   (default build; `make demo
# MODE=package` builds the package and the launcher first). Everything it
# makes stays in demo-out/package/ of the source tree.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
source "$here/demo_card.sh"
build=$(demo_build_dir "${1:-build}")
launcher=$build/host/boot_launcher/boot_launcher
package=$build/package/kavohdfw.bin
out=$root/demo-out/package
image=$out/card.img
sim=$out/board
log=$out/muro_test.log
tool_line="cd /opt/ipnc; /opt/ipnc/muro_test /dev/mmcblk0p1 &"
# The card is the partition alone, /dev/mmcblk0p1 as the launcher names it.
offset=0

[[ -f $package ]] || { echo "demo: no $package; run 'make demo MODE=package', which makes it first" >&2; exit 1; }
[[ -x $launcher ]] || { echo "demo: no $launcher; run 'make demo MODE=package', which builds it first" >&2; exit 1; }
demo_need bwrap unshare qemu-arm mkfs.fat fsck.fat mdir readelf python3

section "The package: ${package#"$root"/}"
tar -tzvf "$package"
echo
tar -xzOf "$package" ipnc/MANIFEST

section "Making the card: $image"
rm -rf "$out"
mkdir -p "$out" "$sim"/{gio,mmc}
truncate -s "$card_bytes" "$image"
mkfs.fat -F 32 -s 64 -n MURO_DEMO "$image" >/dev/null
echo "16 GiB sparse image ($(du -k "$image" | cut -f1) KiB on disk), FAT32 over the whole card (the board's /dev/mmcblk0p1), 32 KiB clusters"
cp "$package" "$sim/mmc/kavohdfw.bin"
echo "its file system as the launcher sees it, /mnt/mmc: $(ls "$sim/mmc")"

section "Booting a board that has no tool, with the card in"
echo 0 >"$sim/gio/gio86"
# shellcheck disable=SC2012 # a listing shown to the reader, not parsed
echo "/opt of the board before: $(ls -A "$sim/opt" 2>/dev/null | tr '\n' ' ' | grep . || echo empty)"
echo "muro_test's output, shortened as by 'make demo' (full output: ${log#"$root"/}):"
echo
started=$(date +%s.%N)
"$here/board_sim.sh" --sim "$sim" --card "$image" --tool none --binfmt qemu-arm \
    --timeout 600 --linger 600 -- "$launcher" >"$out/board.out" 2>"$out/board.err" </dev/null &&
    status=0 || status=$?
finished=$(date +%s.%N)
# The launcher's one line and muro_test's output share the board's output.
python3 - "$out/board.out" "$log" "$tool_line" <<'EOF' >"$out/launcher.txt"
import sys
line = (sys.argv[3] + "\n").encode()
data = open(sys.argv[1], "rb").read()
open(sys.argv[2], "wb").write(data.replace(line, b"", 1))
print("boot_launcher printed: " + sys.argv[3] if line in data else "boot_launcher printed no command line")
EOF
demo_shorten <"$log"
echo
cat "$out/launcher.txt"
echo "/opt of the board after:"
# shellcheck disable=SC2012 # a listing shown to the reader, not parsed
(cd "$sim/opt" && ls -l ipnc | sed 1d)
readelf -h -l "$sim/opt/ipnc/muro_test" | awk '
    /Class:/ { class = $2 } /Machine:/ { machine = $2 } /INTERP/ { dynamic = 1 }
    END { printf "opt/ipnc/muro_test is %s %s, %s: it ran under qemu-arm\n", class, machine,
                 dynamic ? "dynamic" : "static" }'
if ((status != 0)); then
    echo "demo: the board ended with status $status:" >&2
    cat "$out/board.err" >&2
fi

section "Summary"
echo "board commands     $( [[ -s $sim/board.log ]] && tr '\n' ';' <"$sim/board.log" || echo "none (no update script, no alert)")"
echo "board exit status  $status"
awk -v a="$started" -v b="$finished" \
    'BEGIN { printf "time taken         %.1f s (unpacking, then muro_test under qemu-arm to its sync)\n", b - a }'
demo_card_summary "$image" "$out"

section "The MP package on a board that has the tool"
echo "The board has /opt/ipnc/muro_test (from the boot above); a card carrying"
echo "kavohdfwMP.bin (here a copy of the same package) goes in. The flash erase,"
echo "the GPIO lines and the reboot are the simulator's logging stand-ins."
echo
mp=$out/board-mp
mkdir -p "$mp"/{gio,mmc}
cp -r "$sim/opt" "$mp/opt"
echo 0 >"$mp/gio/gio86"
cp "$package" "$mp/mmc/kavohdfwMP.bin"
"$here/board_sim.sh" --sim "$mp" --tool none --binfmt qemu-arm --timeout 60 -- "$launcher" \
    >"$out/board-mp.out" 2>"$out/board-mp.err" </dev/null && mp_status=0 || mp_status=$?
echo "boot_launcher printed: $(cat "$out/board-mp.out")"
echo "board commands:"
sed 's/^/  /' "$mp/board.log"
for line in gio29 gio30; do echo "  /proc/gio/$line now reads $(cat "$mp/gio/$line" 2>/dev/null || echo nothing)"; done
if ((mp_status == 137)); then echo "the board was ended by the reboot (status 137); nothing else was started"
else echo "demo: the board ended with status $mp_status, not by the reboot" >&2; status=1; fi

section "The card and the boards' folders stay for inspection"
demo_card_hints "$image"
echo "  the boards: ${sim#"$root"/}, ${mp#"$root"/} (board.log, opt/)"
exit "$status"
