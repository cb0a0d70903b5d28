#!/usr/bin/env python3
"""Independent reader of a FAT16/FAT32 volume, for checking prepared cards.

Reads the boot sector, the first FAT and the directory tree of an image
(optionally at a byte offset), and prints one JSON document: the volume's
layout, every file and directory with its size and clusters, whether each
file's clusters form one contiguous range, whether the FAT copies agree, and
any cluster used by more than one chain (cross-links).

    fat_inspect.py IMAGE [--offset BYTES]
"""
import argparse
import json
import struct
import sys


def read_at(f, offset, length):
    f.seek(offset)
    data = f.read(length)
    if len(data) != length:
        raise SystemExit(f"short read at {offset}")
    return data


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("image")
    ap.add_argument("--offset", type=int, default=0)
    args = ap.parse_args()

    with open(args.image, "rb") as f:
        base = args.offset
        bs = read_at(f, base, 512)
        bps, spc, reserved, nfats, root_entries, tot16, spf16 = struct.unpack_from("<HBHBHHxH", bs, 11)
        tot32, spf32, root_cluster = struct.unpack_from("<II4xI", bs, 32)
        total = tot32 or tot16
        spf = spf16 or spf32
        root_sectors = (root_entries * 32 + bps - 1) // bps
        clusters = (total - reserved - nfats * spf - root_sectors) // spc
        fat32 = clusters >= 65525
        width = 4 if fat32 else 2
        cluster_bytes = bps * spc
        fat_start = base + reserved * bps
        fat_bytes = spf * bps
        root_start = fat_start + nfats * fat_bytes
        data_start = root_start + root_sectors * bps

        fat_raw = read_at(f, fat_start, (clusters + 2) * width)
        fmt = "<%d%s" % (clusters + 2, "I" if fat32 else "H")
        fat = list(struct.unpack(fmt, fat_raw))
        if fat32:
            fat = [v & 0x0FFFFFFF for v in fat]
        eoc = 0x0FFFFFF8 if fat32 else 0xFFF8
        copies_equal = all(
            read_at(f, fat_start + k * fat_bytes, len(fat_raw)) == fat_raw for k in range(1, nfats))

        def chain(first):
            out, seen = [], set()
            c = first
            while 2 <= c < clusters + 2 and c not in seen:
                seen.add(c)
                out.append(c)
                v = fat[c]
                if v >= eoc or v == 0 or v >= 0xFFF0 and not fat32 or fat32 and v >= 0x0FFFFFF0:
                    break
                c = v
            return out

        def cluster_offset(c):
            return data_start + (c - 2) * cluster_bytes

        def read_dir(first, fixed_root):
            if fixed_root:
                return read_at(f, root_start, root_entries * 32)
            return b"".join(read_at(f, cluster_offset(c), cluster_bytes) for c in chain(first))

        def entries(raw):
            lfn = {}
            for i in range(0, len(raw), 32):
                e = raw[i:i + 32]
                if e[0] == 0:
                    break
                if e[0] == 0xE5:
                    lfn = {}
                    continue
                if e[11] == 0x0F:
                    seq = e[0] & 0x3F
                    chars = e[1:11] + e[14:26] + e[28:32]
                    part = chars.decode("utf-16-le", "replace").split("\x00")[0].rstrip("\uffff")
                    lfn[seq] = part
                    continue
                short = e[0:8].decode("latin-1").rstrip()
                if e[0] == 0x05:
                    short = "\xe5" + short[1:]
                ext = e[8:11].decode("latin-1").rstrip()
                name = "".join(lfn[k] for k in sorted(lfn)) if lfn else (short + ("." + ext if ext else ""))
                lfn = {}
                if e[11] & 0x08:
                    continue  # volume label
                first = (struct.unpack_from("<H", e, 20)[0] << 16) | struct.unpack_from("<H", e, 26)[0]
                yield name, e[11], first, struct.unpack_from("<I", e, 28)[0]

        files, owners = [], {}

        def walk(path, first, fixed_root):
            for name, attr, first_cluster, size in entries(read_dir(first, fixed_root)):
                if name in (".", ".."):
                    continue
                cl = chain(first_cluster) if first_cluster else []
                for c in cl:
                    owners.setdefault(c, []).append(path + name)
                is_dir = bool(attr & 0x10)
                need = (size + cluster_bytes - 1) // cluster_bytes
                files.append({
                    "path": path + name,
                    "dir": is_dir,
                    "size": size,
                    "first_cluster": first_cluster,
                    "clusters": len(cl),
                    "low": min(cl) if cl else 0,
                    "high": max(cl) if cl else 0,
                    "contiguous": bool(cl) and max(cl) - min(cl) + 1 == len(cl),
                    "chain_matches_size": is_dir or len(cl) == need,
                })
                if is_dir and first_cluster:
                    walk(path + name + "/", first_cluster, False)

        walk("/", root_cluster if fat32 else 0, not fat32)
        cross = sorted({p for ps in owners.values() if len(ps) > 1 for p in ps})
        free = sum(1 for v in fat[2:] if v == 0)
        json.dump({
            "fat_bits": 32 if fat32 else 16,
            "cluster_bytes": cluster_bytes,
            "data_clusters": clusters,
            "free_clusters": free,
            "fat_copies": nfats,
            "fat_copies_equal": copies_equal,
            "cross_linked": cross,
            "files": files,
        }, sys.stdout, indent=1)
        print()


if __name__ == "__main__":
    main()
