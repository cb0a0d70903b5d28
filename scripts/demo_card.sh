# Sourced by scripts/demo.sh and scripts/demo_boot.sh: the demo card, made, shown
# and summed up the same way in both. Expects $here (this folder) and $root
# (the source tree).
# shellcheck shell=bash
# shellcheck disable=SC2154 # $here and $root: set by the script that sources this one

start_sector=8192
offset=$((start_sector * 512))
card_bytes=$((16 << 30))

# demo_build_dir DIR: the build folder, taken from the source tree unless
# absolute.
demo_build_dir() {
    if [[ $1 == /* ]]; then echo "$1"; else echo "$root/$1"; fi
}

section() { printf '\n== %s ==\n' "$*"; }

# demo_need TOOL...: stops with a hint when a tool is missing.
demo_need() {
    local tool
    for tool; do
        command -v "$tool" >/dev/null || { echo "demo: $tool is missing; run 'make deps'" >&2; exit 1; }
    done
}

# demo_make_card IMAGE: a 16 GiB sparse card, MBR, FAT32 partition at
# $start_sector, 32 KiB clusters.
demo_make_card() {
    local image=$1
    truncate -s "$card_bytes" "$image"
    printf 'label: dos\nstart=%d, type=c\n' "$start_sector" | sfdisk -q "$image"
    local volume_sectors=$((card_bytes / 512 - start_sector))
    mkfs.fat -F 32 -s 64 -n MURO_DEMO --offset "$start_sector" "$image" $((volume_sectors / 2)) >/dev/null
    echo "16 GiB sparse image ($(du -k "$image" | cut -f1) KiB on disk), MBR, FAT32 partition at sector $start_sector, 32 KiB clusters"
}

# demo_shorten: muro_test's output on standard input, passed on up to the
# second file, then only its last lines.
demo_shorten() {
    awk -v keep=12 '
        $0 == "created test1.avi" { shown = NR; blanks = 0 }
        !shown && $0 == "" { blanks++; next }
        !shown { for (; blanks > 0; blanks--) print ""; print; fflush(); next }
        { last[NR % keep] = $0 }
        END { if (!shown) exit
              first = NR - keep + 1 > shown ? NR - keep + 1 : shown
              printf "\n   [... %d more lines: the same block for test1.avi to test114.avi ...]\n\n", first - shown
              for (i = first; i <= NR; i++) print last[i % keep] }'
}

# demo_card_summary IMAGE DIR: what is on the card, read with tools that are
# not the program's own FAT library; leaves DIR/fat_inspect.json and the
# card map DIR/card-map.svg.
demo_card_summary() {
    local image=$1 dir=$2
    local volume=$dir/volume.img fsck_out fsck_status verdict
    # The partition cut out of the sparse image for fsck.fat, reading only
    # the image's data, not its holes.
    python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import fat_inspect
fat_inspect.copy_volume(sys.argv[2], int(sys.argv[3]), sys.argv[4])' \
        "$here" "$image" "$offset" "$volume"
    fsck_out=$(fsck.fat -n "$volume" 2>&1) && fsck_status=0 || fsck_status=$?
    rm -f "$volume"

    python3 "$here/fat_inspect.py" "$image" --offset "$offset" --svg "$dir/card-map.svg" >"$dir/fat_inspect.json"
    python3 "$here/fat_inspect.py" "$image" --offset "$offset" --summary
    if ((fsck_status == 0)); then verdict="clean (exit 0): $(tail -1 <<<"$fsck_out" | sed 's/^.*: //')"
    else verdict="NOT clean (exit $fsck_status):
$fsck_out"; fi
    echo "fsck.fat -n        $verdict"
    echo "card map           ${dir#"$root"/}/card-map.svg (the volume to scale; open it in a browser)"
}

# demo_card_hints IMAGE: commands for a look at the card afterwards.
demo_card_hints() {
    local rel=${1#"$root"/}
    echo "  mdir -i $rel@@$offset ::                 # the root directory"
    echo "  mcopy -i $rel@@$offset ::/test0.avi /tmp/ # copy a file out"
    echo "  python3 scripts/fat_inspect.py $rel --offset $offset   # clusters of every file"
}
