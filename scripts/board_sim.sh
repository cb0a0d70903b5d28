#!/usr/bin/env bash
# Board simulator: runs one program as if on the recorder board, in a
# bubblewrap sandbox whose board paths are folders of a simulation folder and
# whose board commands are stand-ins that log and touch nothing of the host.
#
# Usage: board_sim.sh --sim DIR [options] [--] PROGRAM [ARGS...]
#
# PROGRAM is a host path (bound read-only into the sandbox and run from
# there) or, without a slash, a command of the sandbox (for example sh).
# It runs with /board as working directory; its output and exit status pass
# through.
#
# The simulation folder DIR (made if missing; folders and files in it are
# the test's to fill and read):
#   gio/    is /proc/gio: write gio/gio86 to flip the card-detect line
#           ("0" = card in) at any time, also while the program waits;
#           gio29 and gio30 appear here when the board sets them
#   mmc/    is /mnt/mmc, the card's file system as the launcher sees it
#   opt/    is /opt, where firmware packages are unpacked
#   etc/    is /usr/local/etc (update script, sound files)
#   tmp/    is /tmp
#   home/   is /root, the HOME of the board (ALSA configuration, played sound)
#   board/  is /board, the working directory (./muro_wav lives here)
#   binfmt/ with --binfmt: where the board's binfmt_misc is mounted (empty
#           seen from the host)
#   board.log    one line per stand-in call, e.g. "killall muro_wav"
#   board.times  the same lines, each after its time ("%s.%N" of date),
#                and a "start PROGRAM ARGS" line when the program starts
#
# Options:
#   --card IMAGE        bind IMAGE (not a copy) as /dev/mmcblk0p1
#   --whole-card IMAGE  bind IMAGE as /dev/mmcblk0 only
#                       (neither: the board has no card device)
#   --aplay log|real    log: a stand-in aplay that only logs (default);
#                       real: the host's ALSA aplay with a configuration in
#                       home/.asoundrc that writes what is played, as raw
#                       samples, to home/played.raw, then played.raw.0001 ...
#   --tool standin|none|PATH
#                       what /opt/ipnc/muro_test is: a stand-in that logs
#                       (default), nothing (opt/ is left as it is), or a
#                       copy of the binary PATH
#   --wav PATH          install the binary PATH as /board/muro_wav
#   --emulator CMD      run PROGRAM and the binaries installed by --tool and
#                       --wav under CMD (for example qemu-arm)
#   --binfmt CMD        run every 32-bit ARM program under CMD (qemu-arm),
#                       wherever it comes from (say, a package the launcher
#                       unpacked): CMD is registered for ARM ELF files in a
#                       binfmt_misc of the board's own user namespace
#                       (kernel 6.7 or later), mounted on binfmt/ of DIR;
#                       the host's registrations are neither seen nor changed
#   --timeout S         end the whole board after S seconds and exit with 124
#                       (default 120)
#   --linger S          when PROGRAM has ended, wait up to S seconds for what
#                       it left running in the background, then end it
#                       (default 10)
#
# Stand-ins, first on PATH: killall (logs, then ends only processes of the
# sandbox, which has its own process numbers), umount, flash_eraseall,
# reboot (logs, then ends every process of the board like a reboot: the
# program then reports 137, killed), and in log mode aplay. The update script
# /usr/local/etc/muro_update.sh is always the logging stand-in. Host copies
# of killall and umount are hidden behind the stand-ins as well; the
# sandbox drops all capabilities and has its own process, mount and network
# namespaces, so a reboot, unmount or flash erase can never reach the host.
#
# Nothing is created on the host outside DIR: the sandbox's root, /proc,
# /dev and /usr/local are its own temporary file systems, and every board
# path is bound inside them. /proc/gio cannot be made inside a real proc
# file system, so /proc is a small folder holding gio and links to the
# named entries of the real proc, which is mounted at /.proc (self, mounts,
# sys, ...; process folders are reached as /.proc/PID). Sanitizer builds run
# without their leak checker here, as it looks for /proc/PID.
#
# Exit status: PROGRAM's; 124 after --timeout; 125 for a usage or set-up
# error of this script.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
standins=$here/standins

die() { echo "board_sim: $*" >&2; exit 125; }

sim="" card="" card_dev="" aplay=log tool=standin wav="" emulator="" binfmt=""
timeout=120 linger=10
while (($#)); do
    case $1 in
        --sim) sim=${2:?}; shift 2 ;;
        --card) card=${2:?}; card_dev=mmcblk0p1; shift 2 ;;
        --whole-card) card=${2:?}; card_dev=mmcblk0; shift 2 ;;
        --aplay) aplay=${2:?}; shift 2 ;;
        --tool) tool=${2:?}; shift 2 ;;
        --wav) wav=${2:?}; shift 2 ;;
        --emulator) emulator=${2:?}; shift 2 ;;
        --binfmt) binfmt=${2:?}; shift 2 ;;
        --timeout) timeout=${2:?}; shift 2 ;;
        --linger) linger=${2:?}; shift 2 ;;
        --) shift; break ;;
        -*) die "unknown option $1" ;;
        *) break ;;
    esac
done
(($#)) || die "no program given"
[[ -n $sim ]] || die "--sim DIR is required"
[[ $aplay == log || $aplay == real ]] || die "--aplay takes log or real"
[[ $timeout =~ ^[0-9]+$ && $linger =~ ^[0-9]+$ ]] || die "--timeout and --linger take whole seconds"
[[ -z $card || -f $card ]] || die "no card image $card"

mkdir -p "$sim"/{gio,mmc,opt,etc,tmp,home,board}
sim=$(cd "$sim" && pwd)
touch "$sim/board.log" "$sim/board.times"

args=(
    --unshare-pid --unshare-ipc --unshare-net --unshare-uts --hostname board
    --cap-drop ALL --die-with-parent --new-session
    --ro-bind /usr /usr --ro-bind /etc /etc
    --dev /dev --proc /.proc --dir /proc
    --clearenv
    --setenv PATH /.board-sim/bin:/usr/sbin:/usr/bin:/sbin:/bin
    --setenv HOME /root --setenv LC_ALL C
)
# The leak checker of sanitizer builds needs /proc/PID, which the board's
# /proc does not list; the other checks stay on.
args+=(--setenv ASAN_OPTIONS "${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0")
[[ -n ${UBSAN_OPTIONS:-} ]] && args+=(--setenv UBSAN_OPTIONS "$UBSAN_OPTIONS")

# The merged-usr links, or the host's own folders where they are not links.
for d in bin sbin lib lib32 lib64 libx32; do
    if [[ -L /$d ]]; then args+=(--symlink "$(readlink "/$d")" "/$d")
    elif [[ -d /$d ]]; then args+=(--ro-bind "/$d" "/$d"); fi
done

# /proc: every top-level entry of the real one except the board's gio.
for e in /proc/*; do
    name=${e#/proc/}
    [[ $name =~ ^[0-9]+$ || $name == gio ]] || args+=(--symlink "/.proc/$name" "/proc/$name")
done

# /usr/local with the simulation's etc in place of the host's.
args+=(--tmpfs /usr/local)
for e in /usr/local/*; do
    [[ -e $e || -L $e ]] || continue
    name=${e#/usr/local/}
    [[ $name == etc ]] && continue
    if [[ -L $e ]]; then args+=(--symlink "$(readlink "$e")" "/usr/local/$name")
    else args+=(--ro-bind "$e" "/usr/local/$name"); fi
done

args+=(
    --bind "$sim/gio" /proc/gio
    --bind "$sim/mmc" /mnt/mmc
    --bind "$sim/opt" /opt
    --bind "$sim/etc" /usr/local/etc
    --bind "$sim/tmp" /tmp
    --bind "$sim/home" /root
    --bind "$sim/board" /board
    --bind "$sim/board.log" /.board-sim/board.log
    --bind "$sim/board.times" /.board-sim/board.times
    --ro-bind "$standins" /.board-sim/standins
)
[[ -n $card ]] && args+=(--bind "$card" "/dev/$card_dev")

commands=(killall umount flash_eraseall reboot)
[[ $aplay == log ]] && commands+=(aplay)
for c in "${commands[@]}"; do
    args+=(--symlink "/.board-sim/standins/$c" "/.board-sim/bin/$c")
    # A host copy reached by its full path is hidden too; links are left
    # alone, as a bind would follow them to another program.
    for d in /usr/bin /usr/sbin; do
        [[ -f $d/$c && ! -L $d/$c ]] && args+=(--ro-bind "$standins/$c" "$d/$c")
    done
done

if [[ $aplay == real ]]; then
    cat >"$sim/home/.asoundrc" <<'EOF'
# Board simulator: the default sound device writes raw samples to a file.
pcm.!default {
    type file
    slave.pcm "null"
    file "/root/played.raw"
    format "raw"
    truncate false
}
EOF
fi

# install BINARY BOARD-PATH HOST-PATH: a copy, or under an emulator a script
# that runs the binary, bound read-only into the sandbox, under it. The
# script keeps the board name as argv[0] so killall finds it.
install_binary() {
    [[ -f $1 ]] || die "no binary $1"
    rm -f "$3"
    if [[ -z $emulator ]]; then
        cp "$1" "$3"
    else
        local inside=/.board-sim/emulated${2}
        args+=(--ro-bind "$1" "$inside")
        printf '#!/bin/bash\nexec -a %q %q %q "$@"\n' "$(basename "$2")" "$emulator" "$inside" >"$3"
        chmod 755 "$3"
    fi
}

cp "$standins/muro_update.sh" "$sim/etc/muro_update.sh"
case $tool in
    none) ;;
    standin) mkdir -p "$sim/opt/ipnc"; cp "$standins/muro_test" "$sim/opt/ipnc/muro_test" ;;
    *) mkdir -p "$sim/opt/ipnc"; install_binary "$tool" /opt/ipnc/muro_test "$sim/opt/ipnc/muro_test" ;;
esac
[[ -n $wav ]] && install_binary "$wav" /board/muro_wav "$sim/board/muro_wav"

program=("$@")
if [[ $1 == */* ]]; then
    [[ -f $1 ]] || die "no program $1"
    inside=/.board-sim/program/$(basename "$1")
    args+=(--ro-bind "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")" "$inside")
    program=("$inside" "${@:2}")
    [[ -n $emulator ]] && program=("$emulator" "${program[@]}")
fi

args+=(--chdir /board /.board-sim/standins/board_run "$linger" "${program[@]}")
[[ -z $binfmt ]] && exec timeout -k 5 "$timeout" bwrap "${args[@]}"

# The board's own binfmt_misc: a new user namespace, with the sandbox inside
# it, gets a registration list of its own. The emulator is opened when it is
# registered ('F'), so it need not be reachable from the sandbox by its path.
interpreter=$(command -v "$binfmt") || die "no emulator $binfmt"
[[ $interpreter == /* ]] || die "--binfmt takes a program, not $binfmt"
arm_elf=':board-arm:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00'
arm_elf+=':\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
arm_elf+=":$interpreter:F"
mkdir -p "$sim/binfmt"
# shellcheck disable=SC2016 # expanded by the bash -c below, in the new namespace
register='mount -t binfmt_misc board-binfmt "$1" && printf %s "$2" >"$1/register" || {
    echo "board_sim: cannot register $3 for ARM programs in a user namespace of the board (kernel 6.7 or later needed)" >&2
    exit 125
}
shift 3
exec "$@"'
exec timeout -k 5 "$timeout" unshare --user --map-root-user --mount --fork --kill-child -- \
    bash -c "$register" register "$sim/binfmt" "$arm_elf" "$interpreter" bwrap "${args[@]}"
