#!/usr/bin/env bash
# Regenerates the seed images of the fuzz targets (fuzz/fat_image/corpus/seed-*,
# fuzz/prepare/corpus/seed-*) with mkfs.fat, sfdisk and mtools. Each seed is
# a card image cut after its last nonzero byte: the fuzz device reads zeros
# past the input, so the cut image reads the same as the whole one.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1

# image NAME SIZE_MIB START_SECTOR(0 = bare volume) MKFS_ARGS...
image() {
    local name=$1 mib=$2 start=$3
    shift 3
    img=$work/$name.img
    at=$((start * 512))
    truncate -s $((mib * 1024 * 1024 + at)) "$img"
    if ((start)); then
        # shellcheck disable=SC2154 # type=, the partition type, prefixes each call
        printf 'label: dos\nstart=%d, type=%s\n' "$start" "$type" | sfdisk -q "$img"
    fi
    mkfs.fat --invariant -a --offset="$start" "$@" "$img" $((mib * 1024)) >/dev/null
    m=(-i "$img@@$at")
}
put() {  # put CARD_PATH TEXT
    printf '%s' "$2" >"$work/file"
    mcopy "${m[@]}" -o "$work/file" "::$1"
}
cut_to() {  # cut_to DEST: the image up to its last nonzero byte
    python3 -c 'import sys; d = open(sys.argv[1], "rb").read().rstrip(b"\0"); open(sys.argv[2], "wb").write(d)' "$img" "$1"
}

fat=fuzz/fat_image/corpus
prep=fuzz/prepare/corpus
mkdir -p "$fat" "$prep"
rm -f "$fat"/seed-* "$prep"/seed-*

# FAT16, bare: short and long names (one longer than the 31 characters an
# entry keeps), nested directories, a deleted file, a file of several
# clusters.
type=6 image fat16 16 0 -F 16 -S 512 -s 4 -f 1 -r 32 -R 1
put /README.TXT "read me"
put "/A long file name.txt" "long"
put "/A name longer than an entry keeps it.txt" "cut"
mmd "${m[@]}" ::/sub ::/sub/deeper
put "/sub/deeper/Notes for the card.txt" "deep"
put /sub/GONE.TXT "deleted"
mdel "${m[@]}" ::/sub/GONE.TXT
python3 -c 'print("x" * 5000, end="")' >"$work/big" && mcopy "${m[@]}" "$work/big" ::/big.bin
cut_to "$fat/seed-fat16-bare"

# FAT16 in the first partition of a table (start at sector 63).
type=6 image fat16mbr 16 63 -F 16 -S 512 -s 2 -f 2 -r 16 -R 1
put /test0.avi "old"
mmd "${m[@]}" ::/Videos
put "/Videos/clip one.avi" "clip"
cut_to "$fat/seed-fat16-mbr"
cp "$fat/seed-fat16-mbr" "$prep/seed-fat16-mbr-existing"

# FAT32, bare, 512-byte clusters with an FS-information sector.
type=c image fat32 33 0 -F 32 -S 512 -s 1 -f 1 -R 4
put "/Long name on FAT32.txt" "fat32"
mmd "${m[@]}" ::/dir
put /dir/a.txt "a"
cut_to "$fat/seed-fat32-bare"

# Preparation: a FAT16 volume of 1 GiB with 32 KiB clusters (the largest
# the library takes) holds 31 files; test7.avi is there already, empty, and
# test8.avi is a directory.
type=6 image prep16 1024 0 -F 16 -S 512 -s 64 -f 1 -r 64 -R 1
mmd "${m[@]}" ::/test8.avi
put /test7.avi ""
cut_to "$prep/seed-fat16-some-files"

# Preparation: a FAT32 partition of 2100 MiB with 32 KiB clusters (just over
# the FAT32 minimum, so the FAT stays small) holds 65 files.
type=c image prep32 2100 1 -F 32 -S 512 -s 64 -f 1 -R 8
put /test2.avi ""
cut_to "$prep/seed-fat32-mbr-some-files"

ls -l "$fat" "$prep"
