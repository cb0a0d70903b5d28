#!/usr/bin/env python3
"""Independent reader of a FAT16/FAT32 volume, for checking prepared cards.

Reads the boot sector, the first FAT and the directory tree of an image
(optionally at a byte offset), and prints one JSON document: the volume's
layout, every file and directory with its size and clusters, whether each
file's clusters form one contiguous range, whether the FAT copies agree (and
the clusters where they do not), and
any cluster used by more than one chain (cross-links), and each chain that
runs into a cluster the first FAT marks free. Importable: inspect() returns
the same document.

    fat_inspect.py IMAGE [--offset BYTES]
"""
import argparse
import functools
import hashlib
import json
import struct
import sys


def read_at(f, offset, length):
    f.seek(offset)
    data = f.read(length)
    if len(data) != length:
        raise SystemExit(f"short read at {offset}")
    return data


@functools.lru_cache(maxsize=4)
def counting_fat(entries, code):
    return struct.pack("<%d%s" % (entries, code), *range(entries))


def inspect(f, base=0, hash_paths=()):
    """The volume at byte base of the open image f, as main() prints it.
    Entries named in hash_paths also get their chain, and files the SHA-256
    of their bytes."""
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
    mask = 0x0FFFFFFF if fat32 else 0xFFFF
    if fat32 and max(fat) > mask:
        fat = [v & mask for v in fat]
    eoc = 0x0FFFFFF8 if fat32 else 0xFFF8
    bad_low = 0x0FFFFFF0 if fat32 else 0xFFF0
    copy_differences = set()
    block = 4096
    for k in range(1, nfats):
        raw = read_at(f, fat_start + k * fat_bytes, len(fat_raw))
        for at in range(0, len(raw), block):
            if raw[at:at + block] != fat_raw[at:at + block]:
                part = raw[at:at + block]
                first = at // width
                copy = struct.unpack("<%d%s" % (len(part) // width, "I" if fat32 else "H"), part)
                copy_differences.update(first + i for i, v in enumerate(copy) if v & mask != fat[first + i])
    copies_equal = not copy_differences

    # The FAT a volume would have if each entry held the next cluster's number.
    counting = counting_fat(clusters + 3, "I" if fat32 else "H")

    def run_length(c, step):
        """How many clusters from c on point to their neighbour c + step
        (the chains of a contiguous file), found with slice compares."""
        def follows(n):
            lo, hi = (c - n + 1, c + 1) if step < 0 else (c, c + n)
            return (lo >= 2 and hi <= clusters + 2 and
                    fat_raw[lo * width:hi * width] == counting[(lo + step) * width:(hi + step) * width])
        n = 1
        while follows(2 * n):
            n *= 2
        low, high = n, 2 * n  # follows(low), not follows(high)
        while high - low > 1:
            mid = (low + high) // 2
            low, high = (mid, high) if follows(mid) else (low, mid)
        return low

    def chain(first):
        """The clusters from first on; a free cluster ends it (and is in it).
        A chain longer than the FAT has a loop and is cut there."""
        out = []
        c = first
        while 2 <= c < clusters + 2 and len(out) <= clusters:
            v = fat[c]
            if v in (c - 1, c + 1):
                step = v - c
                n = run_length(c, step)
                out.extend(range(c, c + n * step, step))
                c += n * step
                continue
            out.append(c)
            if v >= eoc or v == 0 or v >= bad_low:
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

    files, owners, taken, cross = [], [], set(), set()

    def own(path, cl):
        """Notes the chain's clusters; a cluster in two chains is a cross-link."""
        mine = set(cl)
        if mine & taken:
            cross.add(path)
            cross.update(p for p, theirs in owners if mine & theirs)
        taken.update(mine)
        owners.append((path, mine))

    def content_hash(cl, size):
        h = hashlib.sha256()
        left = size
        for c in cl:
            if left <= 0:
                break
            n = min(left, cluster_bytes)
            h.update(read_at(f, cluster_offset(c), n))
            left -= n
        return h.hexdigest() if left <= 0 else None

    def walk(path, first, fixed_root):
        for name, attr, first_cluster, size in entries(read_dir(first, fixed_root)):
            if name in (".", ".."):
                continue
            cl = chain(first_cluster) if first_cluster else []
            own(path + name, cl)
            is_dir = bool(attr & 0x10)
            need = (size + cluster_bytes - 1) // cluster_bytes
            record = {
                "path": path + name,
                "dir": is_dir,
                "attributes": attr,
                "free_in_chain": bool(cl) and fat[cl[-1]] == 0,
                "size": size,
                "first_cluster": first_cluster,
                "clusters": len(cl),
                "low": min(cl) if cl else 0,
                "high": max(cl) if cl else 0,
                "contiguous": bool(cl) and max(cl) - min(cl) + 1 == len(cl),
                "chain_matches_size": is_dir or len(cl) == need,
            }
            if path + name in hash_paths:
                record["chain"] = cl
                if not is_dir:
                    record["sha256"] = content_hash(cl, size)
            files.append(record)
            if is_dir and first_cluster:
                walk(path + name + "/", first_cluster, False)

    root_chain = chain(root_cluster) if fat32 else []
    own("/", root_chain)
    walk("/", root_cluster if fat32 else 0, not fat32)
    free = fat.count(0) - fat[:2].count(0)
    return {
        "fat_bits": 32 if fat32 else 16,
        "cluster_bytes": cluster_bytes,
        "data_clusters": clusters,
        "free_clusters": free,
        "fat_copies": nfats,
        "data_start": data_start,
        "fat_copies_equal": copies_equal,
        "fat_copy_differences": sorted(copy_differences),
        "cross_linked": sorted(cross),
        "root_chain": root_chain,
        "files": files,
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("image")
    ap.add_argument("--offset", type=int, default=0)
    args = ap.parse_args()
    with open(args.image, "rb") as f:
        json.dump(inspect(f, args.offset), sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()
