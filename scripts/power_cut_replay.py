#!/usr/bin/env python3
"""Power cuts during a recorded commit, checked with an independent reader.

The record holds the commit of one run in the order it was made: writes
(offset, bytes) and flushes. Onto a copy of the card as it was before the
run, this replays every prefix of the writes, and for each phase (the
writes between two flushes) many random subsets of its writes with every
earlier phase complete. Each result must keep the guarantee:

- every entry that was on the card before is intact: entry, chain, bytes;
- no entry's chain runs into a cluster that is free in the first FAT or
  into another chain; FAT copies differ in no entry's first cluster;
- no entry appears that was neither there before nor a test file;
- each test file is absent, or present with size 0, or complete.

Then fsck.fat -a on a copy may mend only lost clusters, the free count, FAT
copies that differ and orphan long-name slots; fsck.fat -n finds the mended
copy clean, and every file that was there before reads back byte for byte.

    power_cut_replay.py BEFORE RECORD AFTER --seed N [--subsets K] [--prefix-step N]

AFTER is the card after the real commit: the whole record replayed must equal
it. Prints the cuts tried and the cuts safe; exits 1 when a cut is not safe.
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

# What fsck.fat -a may say about a cut card: lost clusters, the free count,
# differing FAT copies, orphan long-name slots, and its own framing.
FSCK_ALLOWED = [re.compile(p) for p in (
    r"^fsck\.fat \d",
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
        doc = inspect(reader, 0, hash_paths)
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
        # Test files are left out: the run may grow them to 32 MiB.
        paths = {e["path"] for e in self.first["files"] if not TEST_NAME.match(e["path"])}
        self.before = inspect_file(before_path, paths)
        self.paths = paths
        self.before_entries = {e["path"]: e for e in self.before["files"]}
        # Test files already there keep their size until their growth is
        # linked: fsck.fat may cut their chains back to these sizes.
        self.growing_sizes = {e["size"] for p, e in self.before_entries.items() if TEST_NAME.match(p)}

    def guarantee(self, doc):
        """What breaks the guarantee on a cut card, as a list of texts."""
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
        firsts = set()
        for path, e in now.items():
            if e["first_cluster"]:
                firsts.add(e["first_cluster"])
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
        differ = firsts.intersection(doc["fat_copy_differences"])
        if differ:
            bad.append(f"FAT copies differ at first clusters {sorted(differ)[:4]}")
        return bad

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

    def check(self, image, ranges=None):
        try:
            doc = inspect_file(image, self.paths, ranges)
        except (Exception, SystemExit) as error:  # an unreadable card is a failure too
            return [f"unreadable: {error!r}"]
        return self.guarantee(doc) + self.after_repair(image)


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("before")
    ap.add_argument("record")
    ap.add_argument("after")
    ap.add_argument("--seed", type=int, required=True)
    ap.add_argument("--subsets", type=int, default=20)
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
    image = os.path.join(args.work, "cut.img")
    failures = []
    tried = 0
    checked = 0  # of the prefixes, those read anew

    def verdict(what, ranges=None):
        nonlocal tried
        tried += 1
        bad = c.check(image, ranges)
        if bad:
            failures.append(f"{what}: " + "; ".join(bad[:5]))
        return bad

    # Every prefix, built up write by write on one image. A write that
    # touches none of the bytes the last check read (a new directory cluster
    # being zeroed before anything refers to it) leaves a card that no reader
    # tells from the one before: its verdict is that one's.
    copy_sparse(args.before, image)
    phase_ends = set()
    done = 0
    for g in groups:
        done += len(g)
        phase_ends.add(done)
    read = []
    last_bad = []
    unchecked = []  # writes since the last check
    for n in range(len(writes) + 1):
        if n:
            apply(image, [writes[n - 1]])
            unchecked.append(writes[n - 1])
        if n % args.prefix_step and n not in phase_ends and n != len(writes):
            continue
        if n and read and not any(touches(w, read) for w in unchecked):
            tried += 1
            if last_bad:
                failures.append(f"prefix of {n} writes: as before")
            continue
        last_bad = verdict(f"prefix of {n} writes", read)
        unchecked = []
        checked += 1
    if not same_bytes(image, args.after):
        failures.append("the whole record replayed differs from the card after the commit")

    # Random subsets of each phase, the phases before it complete.
    rng = random.Random(args.seed)
    earlier = []
    for number, g in enumerate(groups):
        for k in range(args.subsets):
            chosen = [i for i in g if rng.random() < 0.5]
            copy_sparse(args.before, image)
            apply(image, earlier + [steps[i] for i in chosen])
            verdict(f"phase {number + 1}, subset {k + 1} ({len(chosen)} of {len(g)} writes)")
        earlier += [steps[i] for i in g]

    print(f"writes {len(writes)}, phases {len(groups)}, flushes {steps.count(None)}; "
          f"{checked} prefixes read anew, the others changed no byte the checks read")
    print(f"cuts tried {tried}, cuts safe {tried - len(failures)}")
    for f in failures[:20]:
        print("UNSAFE " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
