#!/usr/bin/env python3
"""Power cuts during a recorded commit, checked with an independent reader.

The record holds the commit of one run in the order it was made: writes
(offset, bytes) and flushes. Onto a copy of the card as it was before the
run, this replays cuts in three models, every earlier phase (the writes
between two flushes) complete:

- prefix: every prefix of the writes, in queue order;
- subset: many random subsets of a phase's writes;
- torn: the page cache holds the phase's writes up to a random point (later
  writes to a sector laid over earlier ones), and each 512-byte sector they
  touch lands or not.

Each result must keep the guarantee:

- every entry that was on the card before is intact: entry, chain, bytes;
- no entry's chain runs into a cluster that is free in the first FAT or
  into another chain;
- FAT copies differ on no cluster of any entry's chain (the root's too)
  but on FAT entries that the phase cut short writes: the first FAT is the
  one read, and an entry of a phase that completed is the same in every copy;
- no entry appears that was neither there before nor a test file;
- each test file is absent, or present with size 0, or complete.

Then fsck.fat -a on a copy may mend only lost clusters, the free count, FAT
copies that differ and orphan long-name slots; fsck.fat -n finds the mended
copy clean, and every file that was there before reads back byte for byte.
The card before and the card after must keep it with no phase cut.

    power_cut_replay.py BEFORE RECORD AFTER --seed N [--subsets K] [--torn K]
                        [--prefix-step N]

AFTER is the card after the real commit: the whole record replayed must equal
it. Prints, for each model, the cuts tried and the cuts safe, and the cuts
where FAT copies differed on a cluster of a chain; exits 1 when a cut is not
safe.
"""
import argparse
import os
import random
import re
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fat_inspect import inspect  # noqa: E402

# Any case: a test file put on the card by another system may have an 8.3
# entry in capitals.
TEST_NAME = re.compile(r"^/test(\d+)\.avi$", re.IGNORECASE)
COMPLETE_SIZE = 0x2000000

# What fsck.fat -a may say about a cut card: the mark, lost clusters, the
# free count, differing FAT copies, orphan long-name slots, and its own
# framing.
FSCK_ALLOWED = [re.compile(p) for p in (
    r"^fsck\.fat \d",
    r"^Dirty bit is set\. Fs was not properly unmounted and some data may be corrupt\.$",
    r"^\s*Automatically removing dirty bit\.$",
    # the dirty flag landed in the boot sector or in its copy, not both
    r"^There are differences between boot sector and its backup\.$",
    r"^This is mostly harmless\. Differences: \(offset:original/backup\)$",
    r"^\s*65:0[01]/0[01]$",
    r"^\s*Not automatically fixing this\.$",
    r"^\s*$",
    r"^Checking we can access the last sector",
    r"^Reclaimed \d+ unused clusters? \(\d+ bytes\) in \d+ chains?\.$",
    r"^Free cluster summary (wrong|uninitialized)",
    r"^\s*Auto-correcting\.$",
    r"^\s*Setting free clusters to \d+ \(was \d+\)$",
    r"^FATs differ but appear to be intact\.",
    r"^\s*Using first FAT\.$",
    r"^\*\*\* Filesystem was changed \*\*\*$",
    r"^Writing changes\.$",
    r"^Orphaned long file name part",
    r"^\s*Auto-deleting\.$",
    r"^Performing changes\.$",
    r"^Leaving filesystem unchanged\.$",
    r"^\S+: \d+ files, \d+/\d+ clusters$",
    r"(?i)^/test\d+\.avi$",
    r"^\s*File size is \d+ bytes, cluster chain length is > \d+ bytes\.$",
)]
SECTOR = 512
MODELS = ("prefix", "subset", "torn")

# A test file's chain cut back to its size: allowed for the sizes of test
# files that were on the card (see as_before_growing).
FSCK_CHAIN_CUT = re.compile(r"^\s*Truncating file to (\d+) bytes\.$")


def read_record(path):
    """The commit as a list of (offset, bytes), or None for a flush."""
    steps = []
    with open(path, "rb") as f:
        data = f.read()
    at = 0
    while at < len(data):
        kind = data[at:at + 1]
        at += 1
        if kind == b"F":
            steps.append(None)
        elif kind == b"W":
            offset, length = struct.unpack_from("<QI", data, at)
            at += 12
            steps.append((offset, data[at:at + length]))
            at += length
        else:
            raise SystemExit(f"bad record at byte {at - 1}")
    return steps


def copy_sparse(src, dst):
    """Copies the data of src to a new dst, leaving its holes holes."""
    with open(src, "rb") as fin, open(dst, "wb") as fout:
        size = os.fstat(fin.fileno()).st_size
        fout.truncate(size)
        at = 0
        while at < size:
            try:
                start = os.lseek(fin.fileno(), at, os.SEEK_DATA)
            except OSError:
                break
            end = os.lseek(fin.fileno(), start, os.SEEK_HOLE)
            os.pwrite(fout.fileno(), os.pread(fin.fileno(), end - start, start), start)
            at = end


def apply(path, writes):
    with open(path, "r+b") as f:
        for offset, data in writes:
            f.seek(offset)
            f.write(data)


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


class recording_reader:
    """A file that notes the byte ranges read from it."""

    def __init__(self, f):
        self.f = f
        self.ranges = []

    def seek(self, offset):
        self.at = offset
        self.f.seek(offset)

    def read(self, length):
        self.ranges.append((self.at, self.at + length))
        return self.f.read(length)


def inspect_file(path, hash_paths, ranges=None):
    """inspect() of the image at path; ranges, when given, receives the byte
    ranges that the reader, or fsck.fat, may look at."""
    with open(path, "rb") as f:
        reader = recording_reader(f)
        doc = inspect(reader, 0, hash_paths, chains=True)
    if ranges is not None:
        # fsck.fat also reads the reserved sectors (FS-information, backup).
        ranges[:] = reader.ranges + [(0, doc["data_start"])]
    return doc


def entry_facts(e):
    return (e["dir"], e["attributes"], e["first_cluster"], e["size"], e.get("chain"),
            e.get("sha256"))


class checker:
    def __init__(self, before_path, work):
        self.work = work
        self.first = inspect_file(before_path, ())
        self.differed = 0  # checks where FAT copies differed on a cluster of a chain
        # Test files are left out: the run may grow them to 32 MiB.
        paths = {e["path"] for e in self.first["files"] if not TEST_NAME.match(e["path"])}
        self.before = inspect_file(before_path, paths)
        self.paths = paths
        self.before_entries = {e["path"]: e for e in self.before["files"]}
        # Test files already there keep their size until their growth is
        # linked: fsck.fat may cut their chains back to these sizes.
        self.growing_sizes = {e["size"] for p, e in self.before_entries.items() if TEST_NAME.match(p)}

    def guarantee(self, doc, cut_entries=frozenset()):
        """What breaks the guarantee on a cut card, as a list of texts.
        cut_entries: the FAT entries that the phase cut short writes."""
        bad = []
        now = {e["path"]: e for e in doc["files"]}
        for path, old in self.before_entries.items():
            e = now.get(path)
            if e is None:
                bad.append(f"{path} is gone")
            elif TEST_NAME.match(path):
                if not (complete(e, doc) or as_before_growing(e, old)):
                    bad.append(f"{path} is neither as it was nor complete")
            elif entry_facts(e) != entry_facts(old):
                bad.append(f"{path} changed")
        root = self.before["root_chain"]
        if doc["root_chain"][:len(root)] != root:
            bad.append("the root directory's chain changed")
        for path, e in now.items():
            if e["free_in_chain"]:
                bad.append(f"{path} has a chain through a free cluster")
            if not e["chain_matches_size"] and not as_before_growing(e, self.before_entries.get(path)):
                bad.append(f"{path}: chain and size differ")
            if path in self.before_entries:
                continue
            if not TEST_NAME.match(path):
                bad.append(f"{path} appeared from bytes never written as an entry")
            elif not (e["size"] == 0 and e["first_cluster"] == 0) and not complete(e, doc):
                bad.append(f"{path} is neither empty nor complete")
        if doc["cross_linked"]:
            bad.append("cross-linked: " + ", ".join(doc["cross_linked"][:4]))
        bad += self.fat_copies(doc, cut_entries)
        return bad

    def fat_copies(self, doc, cut_entries):
        """FAT copies may differ on a cluster of a chain only where the phase
        cut short writes; counts the checks where they differ there."""
        referenced = set(doc["root_chain"])
        for e in doc["files"]:
            referenced.update(e["chain"])
        differ = referenced.intersection(doc["fat_copy_differences"])
        if differ:
            self.differed += 1
        outside = sorted(differ - cut_entries)
        if outside:
            return [f"FAT copies differ on clusters {outside[:4]} of chains, "
                    "not written by the phase cut short"]
        return []

    def after_repair(self, image):
        """fsck.fat -a on a copy: what it did beyond what is allowed, and
        what the mended copy lost."""
        bad = []
        mended = os.path.join(self.work, "mended.img")
        copy_sparse(image, mended)
        run = subprocess.run(["fsck.fat", "-a", mended], capture_output=True, text=True)
        if run.returncode not in (0, 1):
            return [f"fsck.fat -a failed ({run.returncode}): {run.stdout.strip()[-300:]}"]
        for line in run.stdout.splitlines():
            cut = FSCK_CHAIN_CUT.match(line)
            if cut and int(cut.group(1)) not in self.growing_sizes:
                bad.append(f"fsck.fat -a: {line.strip()}")
            elif not cut and not any(p.search(line) for p in FSCK_ALLOWED):
                bad.append(f"fsck.fat -a: {line.strip()}")
        check = subprocess.run(["fsck.fat", "-n", mended], capture_output=True, text=True)
        if check.returncode != 0:
            bad.append(f"still not clean after fsck.fat -a: {check.stdout.strip()[-300:]}")
        doc = inspect_file(mended, self.paths)
        now = {e["path"]: e for e in doc["files"]}
        for path, old in self.before_entries.items():
            e = now.get(path)
            if old["dir"] or TEST_NAME.match(path):
                continue
            if e is None or e.get("sha256") != old.get("sha256") or e["size"] != old["size"]:
                bad.append(f"{path} does not read back after fsck.fat -a")
        return bad

    def check(self, image, ranges=None, cut_entries=frozenset()):
        try:
            doc = inspect_file(image, self.paths, ranges)
        except (Exception, SystemExit) as error:  # an unreadable card is a failure too
            return [f"unreadable: {error!r}"]
        return self.guarantee(doc, cut_entries) + self.after_repair(image)


def as_before_growing(e, old):
    """A test file that was on the card, with its entry as it was, whose chain
    already reaches further: the links of its growth are on the card, its new
    size not yet. fsck.fat cuts the chain back to the size."""
    return (old is not None and TEST_NAME.match(e["path"]) and
            (e["attributes"], e["first_cluster"], e["size"]) ==
            (old["attributes"], old["first_cluster"], old["size"]) and
            e["clusters"] >= old["clusters"] and not e["free_in_chain"])


def complete(e, doc):
    return e["size"] == COMPLETE_SIZE and e["chain_matches_size"] and not e["free_in_chain"]


def touches(write, ranges):
    offset, data = write
    end = offset + len(data)
    return any(lo < end and offset < hi for lo, hi in ranges)


def phases(steps):
    """The writes, phase by phase: lists of indexes into steps."""
    out, current = [], []
    for i, s in enumerate(steps):
        if s is None:
            if current:
                out.append(current)
            current = []
        else:
            current.append(i)
    if current:
        out.append(current)
    return out


def fat_entries(writes, doc):
    """The FAT entries (cluster numbers) that writes land on, in any copy."""
    width = doc["fat_bits"] // 8
    start, copy = doc["fat_start"], doc["fat_bytes"]
    end = start + doc["fat_copies"] * copy
    out = set()
    for offset, data in writes:
        lo, hi = max(offset, start), min(offset + len(data), end)
        for at in range(lo - (lo - start) % width, hi, width):
            out.add((at - start) % copy // width)
    return frozenset(out)


def torn(image, writes, rng):
    """The page cache holds writes up to a random point, later writes laid
    over earlier ones; each 512-byte sector they touch lands or not.
    Returns (writes held, sectors touched, sectors landed)."""
    held = writes[:rng.randint(1, len(writes))]
    sectors = {}
    with open(image, "r+b") as f:
        for offset, data in held:
            for sector in range(offset // SECTOR, (offset + len(data) - 1) // SECTOR + 1):
                if sector not in sectors:
                    f.seek(sector * SECTOR)
                    sectors[sector] = bytearray(f.read(SECTOR))
                lo = max(offset, sector * SECTOR)
                hi = min(offset + len(data), (sector + 1) * SECTOR)
                sectors[sector][lo - sector * SECTOR:hi - sector * SECTOR] = data[lo - offset:hi - offset]
        landed = 0
        for sector in sorted(sectors):
            if rng.random() < 0.5:
                f.seek(sector * SECTOR)
                f.write(sectors[sector])
                landed += 1
    return len(held), len(sectors), landed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("before")
    ap.add_argument("record")
    ap.add_argument("after")
    ap.add_argument("--seed", type=int, required=True)
    ap.add_argument("--subsets", type=int, default=20, help="random subsets of each phase")
    ap.add_argument("--torn", type=int, default=20, help="torn cuts of each phase")
    ap.add_argument("--prefix-step", type=int, default=1,
                    help="check every n-th prefix (and every phase's end)")
    ap.add_argument("--work", help="directory for the cut cards (default: a new one, in memory "
                    "where /dev/shm exists)")
    args = ap.parse_args()
    if args.work:
        return replay(args)
    with tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as work:
        args.work = work
        return replay(args)


def replay(args):

    steps = read_record(args.record)
    writes = [s for s in steps if s is not None]
    groups = phases(steps)
    c = checker(args.before, args.work)
    # The FAT entries each phase writes: where its cut may leave copies apart.
    phase_entries = [fat_entries([steps[i] for i in g], c.before) for g in groups]
    image = os.path.join(args.work, "cut.img")
    failures = []
    tried = dict.fromkeys(MODELS, 0)
    unsafe = dict.fromkeys(MODELS, 0)
    differed = dict.fromkeys(MODELS, 0)
    checked = 0  # of the prefixes, those read anew

    def verdict(model, what, ranges=None, cut_entries=frozenset()):
        tried[model] += 1
        differed_before = c.differed
        bad = c.check(image, ranges, cut_entries)
        differed[model] += c.differed - differed_before
        if bad:
            unsafe[model] += 1
            failures.append(f"{what}: " + "; ".join(bad[:5]))
        return bad

    # The card after the real commit: no phase cut short.
    for bad in c.fat_copies(inspect_file(args.after, ()), frozenset()):
        failures.append(f"the card after: {bad}")

    # Every prefix, built up write by write on one image. A write that
    # touches none of the bytes the last check read (a new directory cluster
    # being zeroed before anything refers to it) leaves a card that no reader
    # tells from the one before: its verdict is that one's. A prefix that
    # ends inside a phase cuts that phase short; the card before and every
    # phase's end cut none.
    copy_sparse(args.before, image)
    cut_of = {}  # prefix length -> index of the phase it cuts short
    done = 0
    for number, g in enumerate(groups):
        for k in range(1, len(g)):
            cut_of[done + k] = number
        done += len(g)
    read = []
    last_bad = []
    last = (None, False)  # the last check's phase entries, and whether copies differed
    unchecked = []  # writes since the last check
    for n in range(len(writes) + 1):
        if n:
            apply(image, [writes[n - 1]])
            unchecked.append(writes[n - 1])
        if n % args.prefix_step and n in cut_of:
            continue
        cut = phase_entries[cut_of[n]] if n in cut_of else frozenset()
        # Copies left apart by a phase that has since ended are read anew.
        same_rules = cut == last[0] or not last[1]
        if n and read and same_rules and not any(touches(w, read) for w in unchecked):
            tried["prefix"] += 1
            differed["prefix"] += last[1]
            if last_bad:
                unsafe["prefix"] += 1
                failures.append(f"prefix of {n} writes: as before")
            continue
        differed_before = c.differed
        last_bad = verdict("prefix", f"prefix of {n} writes", read, cut)
        last = (cut, c.differed > differed_before)
        unchecked = []
        checked += 1
    if not same_bytes(image, args.after):
        failures.append("the whole record replayed differs from the card after the commit")

    # Random subsets, and torn cuts, of each phase, the phases before it
    # complete.
    rng = random.Random(args.seed)
    earlier = []
    for number, g in enumerate(groups):
        for k in range(args.subsets):
            chosen = [i for i in g if rng.random() < 0.5]
            copy_sparse(args.before, image)
            apply(image, earlier + [steps[i] for i in chosen])
            verdict("subset", f"phase {number + 1}, subset {k + 1} ({len(chosen)} of {len(g)} writes)",
                    cut_entries=phase_entries[number])
        earlier += [steps[i] for i in g]
    earlier = []
    for number, g in enumerate(groups):
        for k in range(args.torn):
            copy_sparse(args.before, image)
            apply(image, earlier)
            held, touched, landed = torn(image, [steps[i] for i in g], rng)
            verdict("torn", f"phase {number + 1}, torn cut {k + 1} ({held} of {len(g)} writes held, "
                    f"{landed} of {touched} sectors landed)", cut_entries=phase_entries[number])
        earlier += [steps[i] for i in g]

    print(f"writes {len(writes)}, phases {len(groups)}, flushes {steps.count(None)}; "
          f"{checked} prefixes read anew, the others changed no byte the checks read")
    for model in MODELS:
        print(f"{model}: cuts tried {tried[model]}, cuts safe {tried[model] - unsafe[model]}; "
              f"FAT copies differed on a cluster of a chain in {differed[model]}")
    total = sum(tried.values())
    print(f"cuts tried {total}, cuts safe {total - sum(unsafe.values())}")
    for f in failures[:20]:
        print("UNSAFE " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
