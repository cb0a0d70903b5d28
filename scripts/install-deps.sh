#!/usr/bin/env bash
# Installs, with apt-get, whatever the build, the tests and the demo use and
# this machine lacks. Safe to run again: it installs nothing when all is there.
set -euo pipefail

need=()
want() {  # want PATH-OR-COMMAND PACKAGE
    if [[ $1 == /* ]]; then [[ -e $1 ]] || need+=("$2")
    else command -v "$1" >/dev/null 2>&1 || need+=("$2"); fi
}
want cmake cmake
want ninja ninja-build
want g++ g++
want make make
want /usr/include/gtest/gtest.h libgtest-dev
want /usr/src/googletest/CMakeLists.txt googletest
want arm-linux-gnueabi-g++ g++-arm-linux-gnueabi
want qemu-arm qemu-user
want mkfs.fat dosfstools
want mcopy mtools
want sfdisk fdisk
want bwrap bubblewrap
want sox sox
want aplay alsa-utils
want /usr/bin/time time
want strace strace
want prlimit util-linux
want valgrind valgrind
want killall psmisc
want python3 python3
want chromium chromium
want /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf fonts-dejavu-core
want clang++ clang
want /usr/lib/clang/14/lib/linux/libclang_rt.fuzzer-$(uname -m).a libclang-rt-14-dev

[[ ${#need[@]} -eq 0 ]] && exit 0
echo "installing: ${need[*]}"
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
if ! $sudo apt-get install -y --no-install-recommends "${need[@]}" </dev/null; then
    $sudo apt-get update </dev/null
    $sudo apt-get install -y --no-install-recommends "${need[@]}" </dev/null
fi
