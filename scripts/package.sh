#!/usr/bin/env bash
# Makes the firmware package that the board's launcher unpacks from the card:
# a gzip tar named kavohdfw.bin, unpacked into /opt/, so that its
# ipnc/muro_test is the tool the launcher starts. Beside it in ipnc/: the
# other board programs, an install note and a manifest (SHA-256 of each
# file, source revision).
#
# Usage: scripts/package.sh ARM_BUILD_DIR OUT_DIR   (`make package` builds first)
#
# The same revision gives the same bytes, wherever it is built: the programs
# are stripped (no build paths, no debug information), and the archive has a
# fixed order, owner 0:0, fixed modes, the commit's time and a gzip header
# without a time.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)

die() { echo "package: $*" >&2; exit 1; }

(($# == 2)) || die "usage: scripts/package.sh ARM_BUILD_DIR OUT_DIR"
build=$1 out=$2
# Board path (under ipnc/) and place in the build of each program.
programs=(muro_test:card_tool/muro_test boot_launcher:boot_launcher/boot_launcher
          muro_wav:alert_player/muro_wav i2c_rw:i2c_tool/i2c_rw)

if revision=$(git -C "$root" describe --always --dirty 2>/dev/null); then
    mtime=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct)}
else
    echo "package: $root is not a git checkout: the manifest names no revision" >&2
    revision=unknown mtime=${SOURCE_DATE_EPOCH:-0}
fi

# A static 32-bit ARM executable: what the board runs without a C library.
check_board_program() {
    local header
    header=$(arm-linux-gnueabi-readelf -h -l "$1" 2>/dev/null) || die "$1 is not an ELF file"
    if ! grep -Eq 'Class: +ELF32' <<<"$header" || ! grep -Eq 'Machine: +ARM' <<<"$header"; then
        die "$1 is not a 32-bit ARM program (is $build an ARM build?)"
    fi
    ! grep -q 'INTERP' <<<"$header" || die "$1 is linked dynamically; the board needs it static"
}

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/ipnc"
files=(ipnc/INSTALL)
for entry in "${programs[@]}"; do
    name=${entry%%:*} built=$build/${entry#*:}
    [[ -f $built ]] || die "no $built; run 'make package', which builds it first"
    check_board_program "$built"
    arm-linux-gnueabi-strip --strip-all -o "$stage/ipnc/$name" "$built"
    ! grep -qF "$root/" "$stage/ipnc/$name" ||
        die "$built names files by their path in $root"
    chmod 0755 "$stage/ipnc/$name"
    files+=("ipnc/$name")
done

cat >"$stage/ipnc/INSTALL" <<EOF
Video recorder board tools, source revision $revision.

Copied onto the SD card as kavohdfw.bin, this package is unpacked by the
board's boot launcher when the card goes in:
    tar -xzf /mnt/mmc/kavohdfw.bin -C /opt/
It carries no firmware image, so the launcher then starts the card
preparation tool on the card:
    cd /opt/ipnc; /opt/ipnc/muro_test /dev/mmcblk0p1 &

    ipnc/muro_test       prepares the card: test0.avi ... test114.avi, 32 MiB each
    ipnc/boot_launcher   the start-up launcher (runs ./muro_wav from its folder)
    ipnc/muro_wav        the alert sound player
    ipnc/i2c_rw          the I2C register tool
All four are static 32-bit ARM programs: they need no library on the board.

By hand instead: copy muro_test to /opt/ipnc/ (over the network, or from
the card), then run /opt/ipnc/muro_test with the card in.
Check the files: cd /opt && sha256sum -c ipnc/MANIFEST

Careful: once /opt/ipnc/muro_test is installed, a card that carries
kavohdfwMP.bin makes the launcher erase the flash partition /dev/mtd4
and reboot the board.
EOF
{
    echo "# kavohdfw.bin, source revision $revision"
    echo "# SHA-256 of each file; on the board: cd /opt && sha256sum -c ipnc/MANIFEST"
    (cd "$stage" && sha256sum "${files[@]}")
} >"$stage/ipnc/MANIFEST"
chmod 0644 "$stage/ipnc/INSTALL" "$stage/ipnc/MANIFEST"
chmod 0755 "$stage/ipnc"

mkdir -p "$out"
package=$out/kavohdfw.bin
tar -C "$stage" --sort=name --format=ustar --owner=0 --group=0 --numeric-owner \
    --mtime="@$mtime" -cf - ipnc | gzip -n -9 >"$package.new"
mv "$package.new" "$package"
echo "package: $package ($(stat -c %s "$package") bytes, revision $revision)"
