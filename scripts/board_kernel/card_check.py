#!/usr/bin/env python3
"""The emulated board's card, read on the host (with fat_inspect.py, not the
tool's own FAT library).

    card_check.py volume IMAGE OFFSET OUT     the partition at OFFSET, as a
                                              sparse file for fsck.fat
    card_check.py record IMAGE OFFSET OUT FRESH
                                              what an uncut run left (JSON),
                                              and what the card held before
    card_check.py state IMAGE OFFSET REF      one line: how far a commit got
    card_check.py verify IMAGE OFFSET REF     the card against a record:
                                              one line per fault, exit 1
    card_check.py listing - 0 REF             the kernel's listing (standard
                                              input) against a record, the same

A fault line names what is wrong: the card still marked, an entry pointing
into a free cluster, a cross-link, FAT copies that differ, a file missing
or of another size, a stale free count.
"""
import json
import os
import re
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import fat_inspect  # noqa: E402

TEST_FILE = re.compile(r"^/test\d+\.avi$")


def look(image, offset):
    """The fat_inspect document, with the marks and the free count added."""
    with open(image, "rb") as f:
        doc = fat_inspect.inspect(f, offset)
        f.seek(offset)
        bs = f.read(512)
        fat32 = doc["fat_bits"] == 32
        # The Linux driver's dirty flag: bit 0 of the byte after the drive
        # number; on FAT32 in the boot sector's copy too.
        dirty = bs[65 if fat32 else 37] & 1 == 1
        if fat32:
            backup = struct.unpack_from("<H", bs, 50)[0]
            f.seek(offset + backup * 512)
            dirty = dirty or f.read(512)[65] & 1 == 1
        f.seek(doc["fat_start"])
        entry1 = struct.unpack("<2I" if fat32 else "<2H", f.read(8 if fat32 else 4))[1]
        unclean = not entry1 & (0x08000000 if fat32 else 0x8000)
        free_count = None
        if fat32:
            f.seek(offset + struct.unpack_from("<H", bs, 48)[0] * 512 + 488)
            free_count = struct.unpack("<I", f.read(4))[0]
    doc["dirty_flag"] = dirty
    doc["entry1_unclean"] = unclean
    doc["fsinfo_free"] = free_count
    return doc


def tests(doc):
    return {f["path"]: f["size"] for f in doc["files"] if TEST_FILE.match(f["path"])}


def state(doc):
    marks = [m for m, on in (("dirty flag", doc["dirty_flag"]), ("FAT entry 1", doc["entry1_unclean"])) if on]
    used = doc["data_clusters"] - doc["free_clusters"]
    sized = sum(1 for size in tests(doc).values() if size)
    words = ["marked (" + ", ".join(marks) + ")" if marks else "not marked",
             f"{used} clusters in use", f"{len(tests(doc))} test entries, {sized} with their size"]
    if doc["fsinfo_free"] is not None:
        right = doc["fsinfo_free"] == doc["free_clusters"]
        words.append("free count " + ("right" if right else f"stale ({doc['fsinfo_free']})"))
    return ", ".join(words)


def phase(doc, ref):
    """Where in the commit the card stands, against an uncut run's record."""
    marked = doc["dirty_flag"] or doc["entry1_unclean"]
    used = doc["data_clusters"] - doc["free_clusters"]
    have, want = tests(doc), ref["tests"]
    sized = sum(1 for size in have.values() if size)
    if not marked:
        if used == ref["fresh_used"] and not have:
            return "before the commit: nothing written"
        return "after the commit" if have == want else "not marked, but not as an uncut run leaves it"
    if used == ref["fresh_used"] and not have:
        return "the mark only"
    if not have:
        return "allocate phase landed" if used == ref["used"] else "inside the allocate phase"
    if sized < sum(1 for size in want.values() if size) or have != want:
        return "inside the reference phase"
    if doc["fsinfo_free"] is not None and doc["fsinfo_free"] != doc["free_clusters"]:
        return "reference and release landed, free count not"
    if doc["dirty_flag"] != doc["entry1_unclean"]:
        return "every phase landed, the mark half cleared"
    return "every phase landed, the mark not cleared"


def faults(doc, ref):
    out = []
    if doc["dirty_flag"]:
        out.append("the card is still marked: the boot sector's dirty flag is set")
    if doc["entry1_unclean"]:
        out.append("the card is still marked: FAT entry 1's clean-shutdown bit is clear")
    into_free = [f["path"] for f in doc["files"] if f["free_in_chain"] or
                 (f["first_cluster"] and f["clusters"] == 0)]
    if into_free:
        out.append(f"{len(into_free)} entries point into free clusters, first {into_free[0]}")
    if doc["cross_linked"]:
        out.append(f"cross-linked chains: {', '.join(doc['cross_linked'][:4])}")
    if not doc["fat_copies_equal"]:
        out.append(f"the FAT copies differ on {len(doc['fat_copy_differences'])} entries")
    short = [f["path"] for f in doc["files"] if not f["chain_matches_size"]]
    if short:
        out.append(f"{len(short)} chains do not match their file's size, first {short[0]}")
    have, want = tests(doc), ref["tests"]
    missing = sorted(set(want) - set(have))
    if missing:
        out.append(f"{len(missing)} test files missing, first {missing[0]}")
    extra = sorted(set(have) - set(want))
    if extra:
        out.append(f"{len(extra)} test files an uncut run does not leave, first {extra[0]}")
    wrong = sorted(p for p in set(have) & set(want) if have[p] != want[p])
    if wrong:
        out.append(f"{wrong[0]} has {have[wrong[0]]} bytes, an uncut run leaves {want[wrong[0]]}")
    split = sorted(f["path"] for f in doc["files"] if TEST_FILE.match(f["path"]) and f["size"] and
                   not f["contiguous"])
    if split:
        out.append(f"{len(split)} test files not on one contiguous run, first {split[0]}")
    if doc["free_clusters"] != ref["free_clusters"]:
        out.append(f"{doc['free_clusters']} clusters free, an uncut run leaves {ref['free_clusters']}")
    if doc["fsinfo_free"] is not None and doc["fsinfo_free"] != doc["free_clusters"]:
        out.append(f"free count stale: the FS-information sector says {doc['fsinfo_free']}, "
                   f"the FAT has {doc['free_clusters']} free")
    return out


def listing_faults(lines, ref):
    """The kernel's listing ("board: file NAME SIZE" lines) against a record."""
    want = {path.lstrip("/"): size for path, size in ref["tests"].items()}
    seen = dict(line.split()[-2:] for line in lines if line.strip())
    out = []
    if len(seen) != len(want):
        out.append(f"the kernel's vfat lists {len(seen)} test files, the card holds {len(want)}")
    wrong = sorted(name for name, size in seen.items() if name in want and int(size) != want[name])
    if wrong:
        out.append(f"the kernel's vfat shows {wrong[0]} with {seen[wrong[0]]} bytes, the card has {want[wrong[0]]}")
    return out


def main():
    cmd, image, offset = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if cmd == "volume":
        fat_inspect.copy_volume(image, offset, sys.argv[4])
        return 0
    if cmd == "listing":
        with open(sys.argv[4], encoding="utf-8") as ref:
            found = listing_faults(sys.stdin, json.load(ref))
        for line in found:
            print(line)
        return 1 if found else 0
    doc = look(image, offset)
    if cmd == "state":
        with open(sys.argv[4], encoding="utf-8") as ref:
            print(f"{phase(doc, json.load(ref))} ({state(doc)})")
        return 0
    if cmd == "record":
        fresh = look(sys.argv[5], offset)
        with open(sys.argv[4], "w", encoding="utf-8") as out:
            json.dump({"tests": tests(doc), "free_clusters": doc["free_clusters"],
                       "used": doc["data_clusters"] - doc["free_clusters"],
                       "fresh_used": fresh["data_clusters"] - fresh["free_clusters"]}, out)
        return 0
    if cmd == "verify":
        with open(sys.argv[4], encoding="utf-8") as ref:
            found = faults(doc, json.load(ref))
        for line in found:
            print(line)
        return 1 if found else 0
    raise SystemExit(f"card_check: unknown command {cmd}")


if __name__ == "__main__":
    sys.exit(main())
