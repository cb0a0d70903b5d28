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

With --svg it also draws the card map: the volume to scale as an SVG picture
(areas, every file's runs with its name, free space), for any browser.
With --summary it prints, instead of the document, what the demo sums up:
the test files, their sizes, how many lie on one contiguous run and each
that lies in more than one piece, the FAT copies and cross-links.

    fat_inspect.py IMAGE [--offset BYTES] [--svg OUT] [--summary]
"""
import argparse
import functools
import hashlib
import json
import os
import re
import struct
import sys
from xml.sax.saxutils import escape


def read_at(f, offset, length):
    f.seek(offset)
    data = f.read(length)
    if len(data) != length:
        raise SystemExit(f"short read at {offset}")
    return data



def copy_volume(image, offset, target):
    """The partition as its own file, reading only the image's data."""
    with open(image, "rb") as src, open(target, "wb") as dst:
        size = os.fstat(src.fileno()).st_size
        dst.truncate(size - offset)
        at = offset
        while at < size:
            try:
                data = os.lseek(src.fileno(), at, os.SEEK_DATA)
            except OSError:
                break
            hole = os.lseek(src.fileno(), data, os.SEEK_HOLE)
            src.seek(data)
            dst.seek(data - offset)
            while data < hole:
                chunk = src.read(min(1 << 20, hole - data))
                dst.write(chunk)
                data += len(chunk)
            at = hole


@functools.lru_cache(maxsize=4)
def counting_fat(entries, code):
    return struct.pack("<%d%s" % (entries, code), *range(entries))


def inspect(f, base=0, hash_paths=(), chains=False):
    """The volume at byte base of the open image f, as main() prints it.
    Entries named in hash_paths also get their chain, and files the SHA-256
    of their bytes. With chains, every entry gets its chain and the document
    the free clusters as ranges (first, count)."""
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
            if chains or path + name in hash_paths:
                record["chain"] = cl
            if path + name in hash_paths:
                if not is_dir:
                    record["sha256"] = content_hash(cl, size)
            files.append(record)
            if is_dir and first_cluster:
                walk(path + name + "/", first_cluster, False)

    root_chain = chain(root_cluster) if fat32 else []
    own("/", root_chain)
    walk("/", root_cluster if fat32 else 0, not fat32)
    free = fat.count(0) - fat[:2].count(0)
    doc = {
        "fat_bits": 32 if fat32 else 16,
        "cluster_bytes": cluster_bytes,
        "data_clusters": clusters,
        "free_clusters": free,
        "fat_copies": nfats,
        "volume_start": base,
        "volume_bytes": total * bps,
        "fat_start": fat_start,
        "fat_bytes": fat_bytes,
        "root_start": root_start,
        "root_bytes": root_entries * 32,
        "data_start": data_start,
        "fat_copies_equal": copies_equal,
        "fat_copy_differences": sorted(copy_differences),
        "cross_linked": sorted(cross),
        "root_chain": root_chain,
        "files": files,
    }
    if chains:
        doc["free_ranges"] = free_ranges(fat)
    return doc


def free_ranges(fat):
    """The free data clusters of the FAT entries fat as (first, count) ranges."""
    ranges = []
    first = None
    for c in range(2, len(fat) + 1):
        free = c < len(fat) and fat[c] == 0
        if free and first is None:
            first = c
        elif not free and first is not None:
            ranges.append((first, c - first))
            first = None
    return ranges


# ---- The card map: the volume drawn to scale as SVG ----------------------

PREPARED = re.compile(r"/test\d+\.avi", re.IGNORECASE)  # the files the card is prepared with

WIDTH = 1200
MARGIN = 16
GUTTER = 56             # row offsets, left of the rows
ROW_X = MARGIN + GUTTER
ROW_PX = WIDTH - ROW_X - MARGIN
ROW_H = 18
PITCH = ROW_H + 5
LABEL_PX = 11
TEXT_PX = 12
CHAR_EM = 0.61          # advance of a monospace glyph, a little above DejaVu's
LABEL_ROOM = 84         # pixels a run should get for "test114.avi"
MIN_ROWS, MAX_ROWS = 4, 48  # beyond 48 rows runs go without full names
INK = "#1a1a1a"
FONT = 'font-family="DejaVu Sans Mono, monospace"'
COLOURS = {
    "reserved": "#a0a0a0",
    "fat": "#e8a33d",
    "fat2": "#f2c27a",  # the copies in turn, so their border shows
    "root": "#b48ad6",
    "prepared": "#4f8fd0",
    "prepared2": "#8dbbe8",  # every other prepared run, so neighbours stand apart
    "other": "#7fb85a",
    "other2": "#b5d99c",
    "lost": "#e0605c",
    "free": "#e6e6e6",
}
LEGEND = [
    ("reserved", "reserved area"),
    ("fat", "FAT"),
    ("root", "root directory"),
    ("prepared", "prepared files (testN.avi)"),
    ("other", "other files and directories"),
    ("lost", "in use in the FAT, in no file"),
    ("free", "free"),
]


def size_text(n):
    for unit, shift in (("GiB", 30), ("MiB", 20), ("KiB", 10)):
        if n >= 1 << shift:
            v = n / (1 << shift)
            return f"{v:.0f} {unit}" if v == int(v) else f"{v:.1f} {unit}"
    return f"{n} B"


def text_px(text, px):
    return len(text) * px * CHAR_EM


def cluster_ranges(chain):
    """The clusters of chain as ascending (first, count) ranges."""
    out = []
    for c in sorted(set(chain)):
        if out and out[-1][0] + out[-1][1] == c:
            out[-1][1] += 1
        else:
            out.append([c, 1])
    return [tuple(r) for r in out]


class Strip:
    """The byte range [start, end) of the volume laid, to scale, along rows
    of ROW_PX pixels from (ROW_X, y), like lines of text."""

    def __init__(self, y, rows, start, end):
        self.y, self.rows, self.start, self.end = y, rows, start, end
        self.bytes_per_px = (end - start) / (rows * ROW_PX)

    def pieces(self, a, b):
        """(x, y, width) of each row's part of the byte range [a, b)."""
        a, b = max(a, self.start), min(b, self.end)
        out = []
        if b <= a:
            return out
        pa = (a - self.start) / self.bytes_per_px
        pb = (b - self.start) / self.bytes_per_px
        row = min(int(pa // ROW_PX), self.rows - 1)
        while pa < pb and row < self.rows:
            stop = min(pb, (row + 1) * ROW_PX)
            if stop - pa > 0.0005:
                out.append((ROW_X + pa - row * ROW_PX, self.y + row * PITCH, stop - pa))
            pa, row = stop, row + 1
        return out

    def height(self):
        return self.rows * PITCH - (PITCH - ROW_H)


def map_areas(doc):
    """Everything on the volume as (kind, byte ranges, title, label, path),
    byte ranges from the volume's start, in the order they are drawn."""
    base, cb = doc["volume_start"], doc["cluster_bytes"]
    clusters = doc["data_clusters"]
    data = doc["data_start"] - base

    def span(first, count):
        return (data + (first - 2) * cb, data + (first - 2 + count) * cb)

    def clusters_text(ranges):
        return ", ".join(f"{f}" if n == 1 else f"{f}-{f + n - 1}" for f, n in ranges[:4]) + \
            (f" and {len(ranges) - 4} more ranges" if len(ranges) > 4 else "")

    fat = doc["fat_start"] - base
    areas = [("reserved", [(0, fat)], f"reserved area: {size_text(fat)} from byte 0", "reserved", None)]
    for k in range(doc["fat_copies"]):
        a = fat + k * doc["fat_bytes"]
        areas.append(("fat2" if k % 2 else "fat", [(a, a + doc["fat_bytes"])],
                      f"FAT {k + 1}: {size_text(doc['fat_bytes'])} from byte {a}", f"FAT {k + 1}", None))
    if doc["root_bytes"]:
        a = doc["root_start"] - base
        areas.append(("root", [(a, a + doc["root_bytes"])],
                      f"root directory: {doc['root_bytes'] // 32} entries, {size_text(doc['root_bytes'])}",
                      "root", None))

    owner = bytearray(clusters + 2)  # 0: in use, in no chain; 1: free or owned
    free = doc["free_ranges"]
    for first, count in free:
        owner[first:first + count] = b"\1" * count
    areas += [("free", [span(f, n)], f"free: clusters {clusters_text([(f, n)])}, {size_text(n * cb)}",
               None, None) for f, n in free]
    if doc["root_chain"]:
        ranges = cluster_ranges(doc["root_chain"])
        areas.append(("root", [span(f, n) for f, n in ranges],
                      f"root directory: clusters {clusters_text(ranges)}", "root", None))
        for f, n in ranges:
            owner[f:f + n] = b"\1" * n
    shade = {"prepared": 0, "other": 0}
    for rec in doc["files"]:
        ranges = cluster_ranges(rec["chain"])
        for f, n in ranges:
            owner[f:f + n] = b"\1" * n
        if not ranges:
            continue
        kind = "prepared" if not rec["dir"] and PREPARED.fullmatch(rec["path"]) else "other"
        shade[kind] += 1
        if shade[kind] % 2 == 0:
            kind += "2"
        what = "directory" if rec["dir"] else f"{rec['size']} bytes"
        title = (f"{rec['path']}\nfirst cluster {rec['first_cluster']}, {rec['clusters']} clusters "
                 f"({size_text(rec['clusters'] * cb)}), {what}\nclusters {clusters_text(ranges)}")
        areas.append((kind, [span(f, n) for f, n in ranges], title,
                      rec["path"].rsplit("/", 1)[-1], rec["path"]))
    for m in re.finditer(rb"\0+", bytes(owner[2:])):
        first, count = m.start() + 2, m.end() - m.start()
        areas.append(("lost", [span(first, count)],
                      f"in use in the FAT, in no file: clusters {clusters_text([(first, count)])}", None, None))
    return areas


def label_for(name, width):
    """The name, or its stem, if it fits a run width pixels wide."""
    for text in (name, name.split(".")[0]):
        if text and text_px(text, LABEL_PX) + 4 <= width:
            return text
    return None


def draw_strip(out, strip, areas, group, offsets):
    out.append(f'<g class="{group}">')
    frame(out, strip, offsets)
    for kind, spans, title, label, path in areas:
        pieces = [p for a, b in spans for p in strip.pieces(a, b)]
        if not pieces:
            continue
        cls = "file " + kind.rstrip("2") if path else kind.rstrip("2")
        out.append(f'<g class="{cls}"><title>{escape(title)}</title>')
        for x, y, w in pieces:
            out.append(f'<rect x="{x:.3f}" y="{y}" width="{w:.3f}" height="{ROW_H}" '
                       f'fill="{COLOURS[kind]}"/>')
        x, y, w = max(pieces, key=lambda p: p[2])
        text = label and label_for(label, w)
        if text:
            out.append(f'<text x="{x + w / 2:.3f}" y="{y + 13}" font-size="{LABEL_PX}" {FONT} '
                       f'text-anchor="middle" fill="{INK}">{escape(text)}</text>')
        out.append("</g>")
    out.append("</g>")


def frame(out, strip, offsets):
    """The rows' white ground and thin frame, with each row's byte offset."""
    for row in range(strip.rows):
        y = strip.y + row * PITCH
        out.append(f'<rect class="row" x="{ROW_X}" y="{y}" width="{ROW_PX}" height="{ROW_H}" '
                   f'fill="#ffffff" stroke="#9a9a9a" stroke-width="0.5"/>')
        if offsets:
            at = strip.start + row * ROW_PX * strip.bytes_per_px
            out.append(f'<text x="{ROW_X - 6}" y="{y + 13}" font-size="{LABEL_PX}" {FONT} '
                       f'text-anchor="end" fill="{INK}">{escape(size_text(int(at)) if at else "0")}</text>')


def card_map_svg(doc, name):
    """The volume of an inspect(..., chains=True) document drawn to scale as
    SVG 1.1: a strip with the start of the volume enlarged, then the whole
    volume wrapped in rows, a legend and the volume's figures."""
    cb, volume = doc["cluster_bytes"], doc["volume_bytes"]
    data = doc["data_start"] - doc["volume_start"]
    areas = map_areas(doc)
    runs = [f for f in doc["files"] if not f["dir"] and PREPARED.fullmatch(f["path"]) and f["clusters"]]
    smallest = min((f["clusters"] * cb for f in runs), default=volume // 32 * LABEL_ROOM // ROW_PX)
    rows = max(MIN_ROWS, min(MAX_ROWS, -(-volume * LABEL_ROOM // (smallest * ROW_PX))))

    out, y = [], MARGIN

    def line(px, text, extra=""):
        nonlocal y
        out.append(f'<text x="{MARGIN}" y="{y + px}" font-size="{px}" {FONT} {extra}fill="{INK}">'
                   f'{escape(text)}</text>')
        y += px + 8

    free = doc["free_clusters"]
    title = f"Card map of {name}"
    room = int((WIDTH - 2 * MARGIN) // text_px("x", 16))
    line(16, title if len(title) <= room else title[:room - 3] + "...", 'font-weight="bold" ')
    line(TEXT_PX, f"FAT{doc['fat_bits']} volume of {size_text(volume)} ({volume} bytes), "
         f"{size_text(cb)} clusters, {doc['data_clusters']} data clusters, "
         f"{doc['fat_copies']} FATs of {size_text(doc['fat_bytes'])}")
    line(TEXT_PX, f"{len(runs)} prepared files, {size_text(sum(f['clusters'] for f in runs) * cb)}; "
         f"{len(doc['files']) - len(runs)} other files and directories; "
         f"free {size_text(free * cb)} ({free} clusters)")
    y += 8
    zoom_end = min(volume, data + max(data // 2, 8 * cb))
    line(TEXT_PX, f"The start of the volume, {size_text(zoom_end)}, enlarged: "
         f"1 px = {size_text(zoom_end // ROW_PX)}")
    zoom = Strip(y, 1, 0, zoom_end)
    draw_strip(out, zoom, areas, "zoom", offsets=False)
    y += zoom.height() + 16
    line(TEXT_PX, f"The whole volume in {rows} rows of {size_text(volume // rows)}: "
         f"1 px = {size_text(volume // (rows * ROW_PX))}; hover a run for its file")
    overview = Strip(y, rows, 0, volume)
    draw_strip(out, overview, areas, "overview", offsets=True)
    y += overview.height() + 12 + TEXT_PX
    x = MARGIN
    present = {kind.rstrip("2") for kind, *_ in areas}
    out.append('<g class="legend">')
    for kind, text in LEGEND:
        if kind not in present:
            continue
        step = 16 + text_px(text, TEXT_PX) + 20
        if x + step - 20 > WIDTH - MARGIN:
            x, y = MARGIN, y + TEXT_PX + 10
        out.append(f'<rect x="{x:.1f}" y="{y - 10}" width="12" height="12" fill="{COLOURS[kind]}" '
                   'stroke="#6a6a6a" stroke-width="0.5"/>')
        out.append(f'<text x="{x + 16:.1f}" y="{y}" font-size="{TEXT_PX}" {FONT} fill="{INK}">'
                   f'{escape(text)}</text>')
        x += step
    out.append("</g>")
    height = int(y + 4 + MARGIN)
    head = (f'<?xml version="1.0" encoding="UTF-8"?>\n'
            f'<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="{WIDTH}" height="{height}" '
            f'viewBox="0 0 {WIDTH} {height}">\n<title>{escape("Card map of " + name)}</title>\n'
            f'<rect x="0" y="0" width="{WIDTH}" height="{height}" fill="#ffffff"/>')
    return "\n".join([head] + out + ["</svg>\n"])


TEST_FILE = re.compile(r"/test\d+\.avi", re.IGNORECASE)


def summary(doc):
    """The lines that sum up the test files of an inspect(..., chains=True)
    document; a test file in more than one piece (a short one that was on
    the card and was grown in place) is named with its count of pieces."""
    tests = [f for f in doc["files"] if not f["dir"] and TEST_FILE.fullmatch(f["path"])]
    sizes = sorted({f["size"] for f in tests})
    lines = [f"files created      {len(tests)} of 115 (test0.avi ... test114.avi)",
             "sizes              " + ", ".join(f"{s} bytes" for s in sizes) +
             (" (32 MiB each)" if sizes == [33554432] else "")]
    runs = sum(f["contiguous"] and f["chain_matches_size"] for f in tests)
    lines.append(f"one contiguous run {runs} of {len(tests)} files")
    pieces = [(f["path"].lstrip("/"), len(cluster_ranges(f["chain"]))) for f in tests]
    split = [f"{name}: {n} pieces" for name, n in pieces if n > 1]
    if split:
        lines.append("in pieces          " + ", ".join(split))
    lines.append(f"FAT copies equal   {'yes' if doc['fat_copies_equal'] else 'NO'}; "
                 f"cross-linked: {len(doc['cross_linked']) or 'none'}")
    return lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("image")
    ap.add_argument("--offset", type=int, default=0)
    ap.add_argument("--svg", metavar="OUT", help="also draw the volume to scale into OUT")
    ap.add_argument("--summary", action="store_true", help="print the summary, not the document")
    args = ap.parse_args()
    with open(args.image, "rb") as f:
        doc = inspect(f, args.offset, chains=bool(args.svg or args.summary))
    if args.svg:
        with open(args.svg, "w", encoding="utf-8") as out:
            out.write(card_map_svg(doc, os.path.basename(args.image)))
    if args.summary:
        print("\n".join(summary(doc)))
        return
    if args.svg:
        del doc["free_ranges"]
        for rec in doc["files"]:
            del rec["chain"]
    json.dump(doc, sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()
