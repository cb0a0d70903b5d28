# Sourced by board_kernel.sh: Debian's armhf kernel and busybox, fetched
# once into $cache, and the board's initramfs built from them in $run.
# Sets kernel_image and dtb.
# shellcheck shell=bash
# shellcheck disable=SC2154 # $cache, $run, $base, $tool, $here: set by board_kernel.sh
# --- The packages: Debian's armhf kernel and busybox, fetched once with a
# private apt state (armhf package lists of the host's own sources), so the
# host's dpkg architectures are left as they are.
fetch() {
    local apt=$cache/apt debs=$cache/debs
    if compgen -G "$debs/linux-image-*-armmp_*.deb" >/dev/null &&
        compgen -G "$debs/busybox-static_*.deb" >/dev/null; then
        say "packages: reusing $debs"
        return
    fi
    mkdir -p "$apt"/{lists/partial,archives/partial,cache,prefs.d} "$debs"
    : >"$apt/status"
    cat >"$apt/apt.conf" <<EOF
APT::Architecture "armhf";
APT::Architectures { "armhf"; };
APT::Sandbox::User "root";
Dir::State::Lists "$apt/lists";
Dir::State::status "$apt/status";
Dir::Cache "$apt/cache";
Dir::Cache::archives "$apt/archives";
Dir::Etc::Preferences "/dev/null";
Dir::Etc::PreferencesParts "$apt/prefs.d";
EOF
    local log=$base/apt.log
    export APT_CONFIG=$apt/apt.conf
    say "packages: fetching the armhf package lists (log: $log)"
    apt-get -q update >"$log" 2>&1 || die "apt-get update for armhf failed; see $log"
    # linux-image-armmp is the metapackage: the kernel is the one it names.
    local kernel
    kernel=$(apt-cache depends linux-image-armmp 2>>"$log" | awk '/Depends: linux-image-/ { print $2; exit }')
    [[ -n $kernel ]] || die "no kernel package named by linux-image-armmp; see $log"
    say "packages: downloading $kernel and busybox-static (armhf)"
    (cd "$debs" && apt-get -q download "$kernel" busybox-static >>"$log" 2>&1) ||
        die "apt-get download failed; see $log"
    unset APT_CONFIG
}

# --- The initramfs: busybox, the SD controller's and FAT driver's modules,
# the tool in /opt/ipnc as the launcher has it, and init.
initramfs() {
    local pkgs=$cache/unpacked deb
    if [[ ! -d $pkgs ]]; then
        rm -rf "$pkgs.tmp"
        mkdir -p "$pkgs.tmp"
        for deb in "$cache"/debs/linux-image-*-armmp_*.deb "$cache"/debs/busybox-static_*.deb; do
            dpkg -x "$deb" "$pkgs.tmp"
        done
        mv "$pkgs.tmp" "$pkgs"
    fi
    kernel_image=$(compgen -G "$pkgs/boot/vmlinuz-*" | head -1)
    dtb=$(compgen -G "$pkgs/usr/lib/linux-image-*/vexpress-v2p-ca9.dtb" | head -1)
    [[ -f $kernel_image && -f $dtb ]] || die "no kernel or vexpress-a9 device tree in $pkgs"
    local mods
    mods=$(compgen -G "$pkgs/lib/modules/*/kernel" | head -1)
    local tree=$run/initramfs
    rm -rf "$tree"
    mkdir -p "$tree"/{bin,lib/modules,opt/ipnc,proc,sys,dev,tmp,mnt}
    cp "$pkgs/bin/busybox" "$tree/bin/"
    ln -s busybox "$tree/bin/sh"
    # Loaded in name order by init: fat before vfat.
    local m
    for m in drivers/mmc/host/armmmci fs/fat/fat fs/fat/vfat fs/nls/nls_cp437 fs/nls/nls_ascii \
        fs/nls/nls_utf8 fs/nls/nls_iso8859-1; do
        cp "$mods/$m.ko" "$tree/lib/modules/" || die "no module $m in the kernel package"
    done
    cp "$tool" "$tree/opt/ipnc/muro_test"
    install -m 755 "$here/init" "$tree/init"
    (cd "$tree" && find . | LC_ALL=C sort | cpio -o -H newc --owner=0:0 --quiet | gzip -1) >"$run/initrd.gz"
}
