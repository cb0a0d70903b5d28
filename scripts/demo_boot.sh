#!/usr/bin/env bash
# The full boot, for a newcomer to watch: the simulated board
# (scripts/board_sim.sh) starts the unchanged host build of boot_launcher with
# no card in, muro_wav beside it and the real aplay; a few seconds later the
# card goes in. Shows, as they happen, the commands the launcher runs (the
# card-detect reads, the alert starting and stopping, the start of
# muro_test), then muro_test's output and a summary of the prepared card,
# made like the one of scripts/demo.sh.
#
# The card image is bound as the card device from the start, which a real
# board would not have before the card is in; the launcher only looks at the
# card-detect line, which stays "1" (no card) until the card goes in.
#
# Usage: scripts/demo_boot.sh [BUILD_DIR]   (default build; `make demo MODE=boot`
# builds first). Everything it makes stays in demo-out/boot/ of the source
# tree: the card, and the board's folder with its log, the trace of the
# commands run and the sound played.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
source "$here/demo_card.sh"
build=$(demo_build_dir "${1:-build}")
launcher=$build/host/boot_launcher/boot_launcher
player=$build/host/alert_player/muro_wav
program=$build/host/card_tool/muro_test
out=$root/demo-out/boot
image=$out/card.img
sim=$out/board
log=$out/muro_test.log
tool_line="cd /opt/ipnc; /opt/ipnc/muro_test /dev/mmcblk0p1 &"
insert_after=3  # seconds

for binary in "$launcher" "$player" "$program"; do
    [[ -x $binary ]] || { echo "demo: no $binary; run 'make demo MODE=boot', which builds it first" >&2; exit 1; }
done
demo_need bwrap sfdisk mkfs.fat fsck.fat mdir strace sox aplay python3

section "Making the card: $image"
rm -rf "$out"
mkdir -p "$out"
demo_make_card "$image"

mkdir -p "$sim"/{gio,etc,board}
echo 1 >"$sim/gio/gio86"
sox -n -r 8000 -b 16 -c 1 -e signed "$sim/etc/bbb.wav" synth 0.25 sine 880
sox -n -r 8000 -b 16 -c 1 -e signed "$sim/etc/g.wav" synth 0.25 sine 440

# strace on the board lists every command that the launcher and what it
# starts run with system(), with its time; it starts the launcher from a
# copy beside muro_wav in the board's working directory. Where strace may
# not trace, the board's own log of its commands (killall) is all there is
# to show.
traced=1
boot=(strace -f -q --seccomp-bpf -ttt -s 200 -e trace=execve -e signal=none -o /tmp/commands.trace
      /board/boot_launcher)
watched=$sim/tmp/commands.trace
cp "$launcher" "$sim/board/boot_launcher"
if ! strace -qq -o /dev/null true 2>/dev/null; then
    traced=0
    boot=("$launcher")
    watched=$sim/board.times
fi

# The commands as they come, timed from the board's start; repeated plays of
# the alert are counted, not listed.
timeline() {
    awk -v t0="$1" '
        function show(t, text, note) { printf "%7.2f s  %-53s %s\n", t - t0, text, note; fflush() }
        function end_plays() {
            if (plays > 1) { printf "           ... %d more plays, the last at %.2f s\n", plays - 1, last_play - t0; fflush() }
            plays = 0
        }
        { cmd = "" }
        /execve\("\/bin\/sh", \["sh", "-c", "/ {
            t = $2; cmd = $0
            sub(/^[^[]*\["sh", "-c", "/, "", cmd); sub(/"\].*$/, "", cmd)
        }
        !/execve/ && $1 ~ /^[0-9]+\.[0-9]+$/ && $2 != "start" { t = $1; cmd = $0; sub(/^[^ ]* /, "", cmd) }
        cmd == "" { next }
        cmd ~ /^aplay / { last_play = t; if (plays++) next; show(t, "$ " cmd, "muro_wav plays the alert"); next }
        { end_plays() }
        cmd ~ /^cat \/proc\/gio\/gio86/ { show(t, "$ " cmd, "card-detect read"); next }
        cmd ~ /^\.\/muro_wav / { show(t, "$ " cmd, "the alert starts"); next }
        cmd ~ /^killall muro_wav/ { stopped = t; show(t, "$ " cmd, "card seen: the alert stops"); next }
        cmd ~ /muro_test/ && stopped { show(t, "$ " cmd, sprintf("muro_test starts, %.1f s after the alert stopped", t - stopped)); next }
        { show(t, "$ " cmd, "") }
        END { end_plays() }'
}

section "Booting the board with no card"
echo "The board starts boot_launcher in its working directory, beside muro_wav;"
echo "the card-detect line /proc/gio/gio86 reads \"1\" (no card). The card goes in"
echo "after $insert_after s. Below: the commands run with system(), as they happen."
((traced)) || echo "(strace may not trace here: only the commands the board logs are shown)"
echo
"$here/board_sim.sh" --sim "$sim" --whole-card "$image" --tool "$program" --wav "$player" \
    --aplay real --timeout 600 --linger 60 -- "${boot[@]}" \
    >"$out/board.out" 2>"$out/board.err" </dev/null &
board=$!

# The board's start time, as its first process logs it.
t0=""
for ((i = 0; i < 100; i++)); do
    t0=$(awk '$2 == "start" { print $1; exit }' "$sim/board.times" 2>/dev/null || :)
    [[ -n $t0 ]] && break
    kill -0 "$board" 2>/dev/null || break
    sleep 0.1
done
if [[ -z $t0 ]]; then
    wait "$board" || :
    echo "demo: the board did not start:" >&2
    cat "$out/board.err" >&2
    exit 1
fi

tail -n +1 -F -s 0.1 --pid="$board" "$watched" 2>/dev/null | timeline "$t0" &
watcher=$!
sleep "$insert_after"
echo 0 >"$sim/gio/gio86"
awk -v t0="$t0" -v now="$(date +%s.%N)" \
    'BEGIN { printf "%7.2f s  the card goes in: gio86 now reads \"0\"\n", now - t0 }'
wait "$board" && status=0 || status=$?
wait "$watcher" || :

section "What boot_launcher printed, and muro_test's output"
# Both share the board's standard output; the launcher's one line is taken
# out whole, wherever it fell.
python3 - "$out/board.out" "$log" "$tool_line" <<'EOF'
import sys
line = (sys.argv[3] + "\n").encode()
data = open(sys.argv[1], "rb").read()
open(sys.argv[2], "wb").write(data.replace(line, b"", 1))
print("boot_launcher printed: " + sys.argv[3] if line in data else "boot_launcher printed no command line")
EOF
echo "muro_test's output, shortened as by 'make demo' (full output: ${log#"$root"/}):"
echo
demo_shorten <"$log"
if ((status != 0)); then
    echo "demo: the board ended with status $status:" >&2
    grep -v '^Playing WAVE' "$out/board.err" >&2 || :
fi

section "Summary"
python3 - "$sim" <<'EOF'
import glob, os, sys
sim = sys.argv[1]
plays = glob.glob(f"{sim}/home/played.raw*")
seconds = sum(os.path.getsize(p) for p in plays) / 16000  # 8000 Hz, 16-bit, mono
stopped = [float(l.split()[0]) for l in open(f"{sim}/board.times") if l.split()[1:] == ["killall", "muro_wav"]]
text = f"{len(plays)} plays of bbb.wav by the real aplay, {seconds:.2f} s of sound"
if plays and stopped:
    gap = stopped[0] - max(os.path.getmtime(p) for p in plays)
    text += f", the last {abs(gap):.2f} s {'before' if gap >= 0 else 'after'} the alert was stopped"
print("alert              " + text)
EOF
echo "boot_launcher      exit status $status"
if ((traced)); then
    awk '/execve\("\/opt\/ipnc\/muro_test"/ && !pid { pid = $1; started = $2 }
         pid && $1 == pid && /\+\+\+ (exited|killed)/ {
             end = $0; sub(/^.*\+\+\+ /, "", end); sub(/ \+\+\+$/, "", end)
             printf "muro_test          %s, %.1f s after its start (seen by strace)\n", end, $2 - started; found = 1 }
         END { if (!found) print "muro_test          no end seen" }' "$watched"
else
    echo "muro_test          end not seen: strace may not trace here"
fi
demo_card_summary "$image" "$out"

section "The card and the board's folder stay for inspection"
demo_card_hints "$image"
echo "  the board: ${sim#"$root"/} (board.log, tmp/commands.trace, home/played.raw*)"
exit "$status"
