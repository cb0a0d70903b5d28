#!/usr/bin/env bash
# Installs, with apt-get, whatever the build, the tests and the demo use and
# this machine lacks. It prints one line per group it installs and nothing at
# all when everything is there; apt-get's own output goes to the log file
# (argument 1, default build/install-deps.log), which any failure names.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
log=${1:-$root/build/install-deps.log}

# group NAME CHECK=PACKAGE...: a check is a command looked for on PATH, or an
# absolute path that must exist. A new group is one more line below.
groups=()
group() {
    local name=$1 pair check missing=()
    shift
    for pair in "$@"; do
        check=${pair%=*}
        if [[ $check == /* ]]; then [[ -e $check ]] && continue
        else command -v "$check" >/dev/null 2>&1 && continue; fi
        missing+=("${pair##*=}")
    done
    if [[ ${#missing[@]} -gt 0 ]]; then groups+=("$name|${missing[*]}"); fi
}

group "build tools" cmake=cmake ninja=ninja-build g++=g++ make=make
group "GoogleTest" /usr/include/gtest/gtest.h=libgtest-dev /usr/src/googletest/CMakeLists.txt=googletest
group "ARM cross compiler and qemu-arm" arm-linux-gnueabi-g++=g++-arm-linux-gnueabi qemu-arm=qemu-user
group "card image tools" mkfs.fat=dosfstools mcopy=mtools sfdisk=fdisk
group "board simulator" bwrap=bubblewrap sox=sox aplay=alsa-utils killall=psmisc
group "test and measuring tools" /usr/bin/time=time strace=strace prlimit=util-linux \
    valgrind=valgrind python3=python3 file=file
group "headless browser for the card map" chromium=chromium \
    /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf=fonts-dejavu-core
group "fuzzing (clang, libFuzzer)" clang++=clang \
    "/usr/lib/clang/14/lib/linux/libclang_rt.fuzzer-$(uname -m).a=libclang-rt-14-dev"
group "style and static checks" clang-format=clang-format clang-tidy=clang-tidy \
    run-clang-tidy-14=clang-tidy-14 shellcheck=shellcheck
group "Node.js, for ruff's WebAssembly build" node=nodejs npm=npm
group "emulated board with its own kernel (make board)" qemu-system-arm=qemu-system-arm cpio=cpio

[[ ${#groups[@]} -eq 0 ]] && exit 0

fail() {  # fail MESSAGE: the message, the log's last lines, and where it is
    echo "install-deps: $1" >&2
    if [[ -s $log ]]; then
        echo "install-deps: the last lines of $log:" >&2
        tail -n 15 "$log" | sed 's/^/  /' >&2
        echo "install-deps: apt-get's whole output is in $log" >&2
    fi
    exit 1
}

mkdir -p "$(dirname "$log")"
: >"$log"
command -v apt-get >/dev/null 2>&1 ||
    fail "apt-get not found; install these packages yourself: ${groups[*]#*|}"
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
apt_get() { $sudo apt-get -y -qq -o Dpkg::Use-Pty=0 "$@" </dev/null >>"$log" 2>&1; }

updated=no
for entry in "${groups[@]}"; do
    name=${entry%%|*}
    list=${entry#*|}
    read -r -a packages <<<"$list"
    echo "installing: $name (${list// /, })"
    apt_get install --no-install-recommends "${packages[@]}" && continue
    # A fresh machine's package lists may be missing or stale: update once.
    if [[ $updated == no ]]; then
        updated=yes
        apt_get update || fail "apt-get update failed"
        apt_get install --no-install-recommends "${packages[@]}" && continue
    fi
    fail "could not install $name (${list// /, })"
done
