#!/usr/bin/env python3
"""The card map that scripts/fat_inspect.py draws (--svg), on two cards made
here: a FAT32 card with user files that the unchanged muro_test prepared on
the simulated board, and a small FAT16 card laid out by hand with mtools (a
fragmented file, a directory, a cluster in use in no file).

    card_map_test.py Svg        the SVG: well-formed, inside its viewBox, and
                                every area where the reader's figures put it
    card_map_test.py Rendering  the map rendered by headless Chromium, checked
                                as a person sees it; exits 77 (skipped) only
                                when Chromium cannot run at all
    card_map_test.py Summary    the demo's summary (fat_inspect.py --summary)
                                on a card where mtools put a short test7.avi
                                first, which muro_test grows in place
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
import zlib

SOURCE = os.environ.get("MURO_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
BINARY = os.environ.get("MURO_BINARY_DIR", os.path.join(SOURCE, "build/host"))
sys.path.insert(0, os.path.join(SOURCE, "scripts"))
import fat_inspect  # noqa: E402

SVG = "{http://www.w3.org/2000/svg}"
SKIPPED = 77
PREPARED_FILLS = ("#4f8fd0", "#8dbbe8")
INK = "#1a1a1a"
CHAR_EM = 0.62  # a monospace glyph's advance, rounded up
TOLERANCE = 0.01  # pixels; the map writes three decimals
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")


def run(*cmd, **kw):
    if "input" not in kw:
        kw["stdin"] = subprocess.DEVNULL
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if r.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)} failed ({r.returncode}):\n{r.stdout}")
    return r.stdout


def mtools(image, *cmd):
    run(cmd[0], "-i", image, *cmd[1:], env=MTOOLS_ENV)


def host_file(folder, name, size):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.truncate(size)
    return path


def prepared_fat32(folder):
    """A 6 GiB sparse card, MBR, FAT32 at sector 8192 with 16 KiB clusters,
    holding a user file and a folder, then prepared by muro_test on the
    simulated board. Returns (image, volume offset)."""
    image = os.path.join(folder, "fat32.img")
    start = 8192
    card = 6 << 30
    with open(image, "wb") as f:
        f.truncate(card)
    run("sfdisk", "-q", image, input=f"label: dos\nstart={start}, type=c\n")
    run("mkfs.fat", "--invariant", "-F", "32", "-s", "32", "--offset", str(start), image,
        str((card // 512 - start) // 2))
    at = f"{image}@@{start * 512}"
    mtools(at, "mcopy", host_file(folder, "notes.txt", 70000), "::/notes.txt")
    mtools(at, "mmd", "::/DCIM")
    mtools(at, "mcopy", host_file(folder, "pic.jpg", 300000), "::/DCIM/pic.jpg")
    program = os.path.join(BINARY, "card_tool/muro_test")
    sim = os.path.join(folder, "sim")
    run(os.path.join(SOURCE, "scripts/board_sim.sh"), "--sim", sim, "--whole-card", image,
        "--tool", program, "--timeout", "300", "--", "env", "/opt/ipnc/muro_test")
    return image, start * 512


def hand_made_fat16(folder):
    """A 64 MiB FAT16 volume with 2 KiB clusters: two test files, a folder,
    a file in two pieces round a filled volume, and one cluster that the FAT
    marks in use but no entry refers to."""
    image = os.path.join(folder, "fat16.img")
    with open(image, "wb") as f:
        f.truncate(64 << 20)
    run("mkfs.fat", "--invariant", "-F", "16", "-s", "4", image)
    mtools(image, "mcopy", host_file(folder, "a", 3000000), "::/TEST0.AVI")
    mtools(image, "mcopy", host_file(folder, "small", 100000), "::/small")
    mtools(image, "mcopy", host_file(folder, "a", 3000000), "::/test1.avi")
    mtools(image, "mmd", "::/DCIM")
    mtools(image, "mcopy", host_file(folder, "small", 100000), "::/DCIM/x.jpg")
    free = inspect(image, 0)["free_clusters"] * 2048
    mtools(image, "mcopy", host_file(folder, "fill", free - 200000), "::/fill.bin")
    mtools(image, "mdel", "::/small")
    # The hole small left, then what is left at the end.
    mtools(image, "mcopy", host_file(folder, "frag", 250000), "::/frag.bin")
    doc = inspect(image, 0)
    frag = next(f for f in doc["files"] if f["path"] == "/FRAG.BIN")
    assert not frag["contiguous"], "mtools laid frag.bin in one piece"
    first, count = doc["free_ranges"][-1]
    lost = first + count - 1
    with open(image, "r+b") as f:
        for k in range(doc["fat_copies"]):
            f.seek(doc["fat_start"] + k * doc["fat_bytes"] + 2 * lost)
            f.write(struct.pack("<H", 0xFFFF))
    return image, 0


def inspect(image, offset):
    with open(image, "rb") as f:
        return fat_inspect.inspect(f, offset, chains=True)


def draw(image, offset, folder):
    svg = image + ".svg"
    run(sys.executable, os.path.join(SOURCE, "scripts/fat_inspect.py"), image, "--offset", str(offset),
        "--svg", svg)
    return svg


CARDS = {}


def card(name):
    """(inspected document, SVG path) of a card, made once per run."""
    if name not in CARDS:
        folder = tempfile.mkdtemp(prefix=f"card-map-{name}-")
        CARDS[name] = (None, None, folder)
        make = {"fat32": prepared_fat32, "fat16": hand_made_fat16}[name]
        image, offset = make(folder)
        CARDS[name] = (inspect(image, offset), draw(image, offset, folder), folder)
    if CARDS[name][0] is None:
        raise unittest.SkipTest(f"the {name} card could not be made (see the first failure)")
    return CARDS[name][:2]


def tearDownModule():
    for _, _, folder in CARDS.values():
        shutil.rmtree(folder, ignore_errors=True)


# ---- Reading the map back ---------------------------------------------------

def num(e, name):
    return float(e.get(name))


def classes(e):
    return set((e.get("class") or "").split())


def title_of(g):
    t = g.find(SVG + "title")
    return t.text if t is not None else ""


class Map:
    """The parsed SVG, with the overview's rows to unwrap positions."""

    def __init__(self, path):
        self.root = ET.parse(path).getroot()
        self.width = num(self.root, "width")
        self.height = num(self.root, "height")
        self.overview = next(g for g in self.root.iter(SVG + "g") if "overview" in classes(g))
        rows = [r for r in self.overview.iter(SVG + "rect") if "row" in classes(r)]
        self.rows = sorted(num(r, "y") for r in rows)
        self.row_x = num(rows[0], "x")
        self.row_px = num(rows[0], "width")
        assert all((num(r, "x"), num(r, "width")) == (self.row_x, self.row_px) for r in rows)

    def unwrapped(self, rect):
        """Where a rect of the overview starts and ends, counted in pixels
        along the rows as if they were one line."""
        row = self.rows.index(num(rect, "y"))
        start = row * self.row_px + num(rect, "x") - self.row_x
        return start, start + num(rect, "width")

    def groups(self, cls):
        return [g for g in self.overview if cls in classes(g)]

    def spans(self, groups):
        """The unwrapped pixel ranges the groups' rects cover, merged where
        they touch."""
        pieces = sorted(self.unwrapped(r) for g in groups for r in g.iter(SVG + "rect"))
        merged = []
        for a, b in pieces:
            if merged and a - merged[-1][1] < TOLERANCE:
                merged[-1][1] = max(merged[-1][1], b)
            else:
                merged.append([a, b])
        return merged


def runs_of(chain):
    """A chain's clusters as ascending (first, count) runs."""
    out = []
    for c in sorted(chain):
        if out and out[-1][0] + out[-1][1] == c:
            out[-1][1] += 1
        else:
            out.append([c, 1])
    return out


def expected_spans(doc, runs, px):
    """Pixel ranges of cluster runs, px bytes to a pixel."""
    data = doc["data_start"] - doc["volume_start"]
    cb = doc["cluster_bytes"]
    return [[(data + (f - 2) * cb) / px, (data + (f - 2 + n) * cb) / px] for f, n in runs]


def text_box(t):
    """A text element's extent, (left, top, right, bottom), from its font
    size and a monospace advance."""
    size = num(t, "font-size")
    w = len(t.text) * size * CHAR_EM
    x = num(t, "x")
    left = {"middle": x - w / 2, "end": x - w}.get(t.get("text-anchor"), x)
    return left, num(t, "y") - size, left + w, num(t, "y") + size * 0.25


# ---- The SVG ------------------------------------------------------------------

class Svg(unittest.TestCase):
    CASES = ("fat32", "fat16")

    def test_well_formed_with_size_and_view_box(self):
        for name in self.CASES:
            with self.subTest(card=name):
                doc, path = card(name)
                root = ET.parse(path).getroot()
                self.assertEqual(root.tag, SVG + "svg")
                self.assertEqual(root.get("version"), "1.1")
                w, h = int(root.get("width")), int(root.get("height"))
                self.assertEqual(w, 1200)
                self.assertEqual(root.get("viewBox"), f"0 0 {w} {h}")
                for e in root.iter():
                    self.assertNotIn(e.tag, (SVG + "script", SVG + "image", SVG + "foreignObject"))
                    self.assertFalse(any("href" in a for a in e.attrib), e.attrib)

    def test_nothing_beyond_the_view_box(self):
        for name in self.CASES:
            with self.subTest(card=name):
                m = Map(card(name)[1])
                for r in m.root.iter(SVG + "rect"):
                    x, y, w, h = (num(r, a) for a in ("x", "y", "width", "height"))
                    self.assertTrue(0 <= x and x + w <= m.width + 1e-3 and 0 <= y and y + h <= m.height,
                                    r.attrib)
                for t in m.root.iter(SVG + "text"):
                    left, top, right, bottom = text_box(t)
                    self.assertTrue(0 <= left and right <= m.width and 0 <= top and bottom <= m.height,
                                    (t.text, t.attrib))
                    self.assertGreaterEqual(num(t, "font-size"), 11, t.text)

    def test_every_file_lies_where_its_clusters_are(self):
        for name in self.CASES:
            with self.subTest(card=name):
                doc, path = card(name)
                m = Map(path)
                px = doc["volume_bytes"] / (len(m.rows) * m.row_px)
                files = {}
                for g in m.groups("file"):
                    files.setdefault(title_of(g).split("\n")[0], []).append(g)
                with_clusters = [f for f in doc["files"] if f["clusters"]]
                self.assertEqual(sorted(files), sorted(f["path"] for f in with_clusters))
                for f in with_clusters:
                    (g,) = files[f["path"]]
                    prepared = bool(re.fullmatch(r"/test\d+\.avi", f["path"], re.IGNORECASE))
                    self.assertEqual("prepared" in classes(g), prepared, f["path"])
                    self.assertIn(f"first cluster {f['first_cluster']}, {f['clusters']} clusters", title_of(g))
                    self.assertSpans(m.spans([g]), expected_spans(doc, runs_of(f["chain"]), px), f["path"])

    def test_areas_free_space_and_lost_clusters_where_the_reader_puts_them(self):
        for name in self.CASES:
            with self.subTest(card=name):
                doc, path = card(name)
                m = Map(path)
                px = doc["volume_bytes"] / (len(m.rows) * m.row_px)
                base = doc["volume_start"]
                fat = doc["fat_start"] - base
                self.assertSpans(m.spans(m.groups("reserved")), [[0, fat / px]], "reserved")
                fats = fat + doc["fat_copies"] * doc["fat_bytes"]
                self.assertSpans(m.spans(m.groups("fat")), [[fat / px, fats / px]], "FATs")
                self.assertEqual(len(m.groups("fat")), doc["fat_copies"])
                if doc["fat_bits"] == 16:
                    root = doc["root_start"] - base
                    root = [[root / px, (root + doc["root_bytes"]) / px]]
                else:
                    root = expected_spans(doc, runs_of(doc["root_chain"]), px)
                self.assertSpans(m.spans(m.groups("root")), root, "root directory")
                self.assertSpans(m.spans(m.groups("free")), expected_spans(doc, doc["free_ranges"], px), "free")
                taken = {c for f in doc["files"] for c in f["chain"]} | set(doc["root_chain"])
                free = {c for f, n in doc["free_ranges"] for c in range(f, f + n)}
                lost = [c for c in range(2, doc["data_clusters"] + 2) if c not in taken and c not in free]
                self.assertEqual(len(lost), 1 if name == "fat16" else 0)
                self.assertSpans(m.spans(m.groups("lost")), expected_spans(doc, runs_of(lost), px), "lost")

    def test_the_prepared_card_shows_115_runs_labelled_where_they_fit(self):
        doc, path = card("fat32")
        m = Map(path)
        runs = m.groups("prepared")
        self.assertEqual(len(runs), 115)
        labelled = 0
        for g in runs:
            name = title_of(g).split("\n")[0][1:]
            widest = max(num(r, "width") for r in g.iter(SVG + "rect"))
            label = g.find(SVG + "text")
            fits = len(name) * 11 * CHAR_EM + 4 <= widest
            if fits:
                self.assertIsNotNone(label, name)
                self.assertEqual(label.text, name)
            if label is not None:
                left, _, right, _ = text_box(label)
                self.assertLessEqual(right - left, widest, name)
                labelled += 1
        self.assertGreater(labelled, 100)

    def test_the_caption_gives_the_volume_figures(self):
        for name in self.CASES:
            with self.subTest(card=name):
                doc, path = card(name)
                caption = " ".join(t.text for t in Map(path).root.iter(SVG + "text"))
                self.assertIn(f"FAT{doc['fat_bits']} volume", caption)
                self.assertIn(f"({doc['volume_bytes']} bytes)", caption)
                self.assertIn(f"{doc['cluster_bytes'] // 1024} KiB clusters", caption)
                self.assertIn(f"{doc['data_clusters']} data clusters", caption)
                self.assertIn(f"({doc['free_clusters']} clusters)", caption)

    def assertSpans(self, got, want, what):
        self.assertEqual(len(got), len(want), f"{what}: {got} != {want}")
        for (a, b), (c, d) in zip(got, want, strict=True):
            self.assertAlmostEqual(a, c, delta=TOLERANCE, msg=what)
            self.assertAlmostEqual(b, d, delta=TOLERANCE, msg=what)


# ---- The map as a person sees it ----------------------------------------------

def read_png(path):
    """(width, height, rows of (r, g, b) tuples) of an 8-bit RGB or RGBA,
    non-interlaced PNG, as Chromium writes them."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat, header = 8, [], None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and not interlace, header
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(idat))
    stride = width * bpp
    prev = bytearray(stride)
    rows = []
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if kind == 1:
            for i in range(bpp, stride):
                line[i] = (line[i] + line[i - bpp]) & 255
        elif kind == 2:
            line = bytearray((a + b) & 255 for a, b in zip(line, prev, strict=True))
        elif kind == 3:
            for i in range(stride):
                line[i] = (line[i] + ((line[i - bpp] if i >= bpp else 0) + prev[i]) // 2) & 255
        elif kind == 4:
            for i in range(stride):
                a = line[i - bpp] if i >= bpp else 0
                b, c = prev[i], (prev[i - bpp] if i >= bpp else 0)
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, bpp)])
        prev = line
    return width, height, rows


def rgb(hex_colour):
    return tuple(int(hex_colour[i:i + 2], 16) for i in (1, 3, 5))


def luminance(c):
    def channel(v):
        v /= 255
        return v / 12.92 if v <= 0.03928 else ((v + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(v) for v in c)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(c1, c2):
    hi, lo = sorted((luminance(c1), luminance(c2)), reverse=True)
    return (hi + 0.05) / (lo + 0.05)


def near(c1, c2, by=10):
    return all(abs(a - b) <= by for a, b in zip(c1, c2, strict=True))


def chromium_command():
    exe = shutil.which("chromium") or shutil.which("chromium-browser")
    if not exe:
        return None
    cmd = [exe, "--headless", "--disable-gpu", "--hide-scrollbars", "--no-first-run",
           "--disable-dev-shm-usage", "--force-device-scale-factor=1"]
    if os.geteuid() == 0:
        cmd.append("--no-sandbox")  # Chromium refuses to run as root with its sandbox
    return cmd


def screenshot(svg, width, height, folder):
    png = os.path.join(folder, os.path.basename(svg) + ".png")
    profile = tempfile.mkdtemp(dir=folder, prefix="chromium-")
    run(*chromium_command(), f"--user-data-dir={profile}", f"--screenshot={png}",
        f"--window-size={width},{height}", "file://" + os.path.abspath(svg), timeout=180)
    return png


def chromium_cannot_run():
    """Why Chromium cannot render anything here, or None."""
    if chromium_command() is None:
        return "no chromium on PATH (scripts/install-deps.sh installs it)"
    with tempfile.TemporaryDirectory() as folder:
        svg = os.path.join(folder, "probe.svg")
        with open(svg, "w") as f:
            f.write('<svg xmlns="http://www.w3.org/2000/svg" width="20" height="20"/>')
        try:
            if not os.path.exists(screenshot(svg, 20, 20, folder)):
                return "chromium ran but wrote no screenshot"
        except (AssertionError, OSError, subprocess.TimeoutExpired) as e:
            return f"chromium cannot run: {e}"
    return None


class Rendering(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.doc, cls.svg = card("fat32")
        cls.map = Map(cls.svg)
        folder = CARDS["fat32"][2]
        cls.width, cls.height, cls.pixels = read_png(
            screenshot(cls.svg, int(cls.map.width), int(cls.map.height), folder))

    def pixel(self, x, y):
        return self.pixels[int(y)][int(x)]

    def test_the_picture_has_the_size_the_svg_asks_for(self):
        self.assertEqual((self.width, self.height), (self.map.width, self.map.height))

    def test_the_runs_show_their_colour_where_the_svg_puts_them(self):
        seen = 0
        for g in self.map.groups("prepared"):
            for r in g.iter(SVG + "rect"):
                x, y, w = num(r, "x"), num(r, "y"), num(r, "width")
                if w < 4:
                    continue  # edges blend with the neighbour
                # Above the label's glyphs, at the run's middle.
                colour = self.pixel(x + w / 2, y + 2)
                self.assertTrue(near(colour, rgb(r.get("fill"))), (title_of(g), colour, r.get("fill")))
                self.assertIn(r.get("fill"), PREPARED_FILLS)
                seen += 1
        self.assertGreaterEqual(seen, 115)

    def test_labels_are_dark_on_their_run_and_contrast_with_it(self):
        for g in self.map.groups("prepared"):
            label = g.find(SVG + "text")
            if label is None:
                continue
            left, top, right, bottom = text_box(label)
            box = [self.pixel(x, y) for y in range(int(top) + 2, int(num(label, "y")) + 1)
                   for x in range(int(left) + 1, int(right))]
            darkest = min(box, key=luminance)
            dark = sum(luminance(c) < 0.1 for c in box)
            fill = next(r.get("fill") for r in g.iter(SVG + "rect"))
            self.assertGreaterEqual(dark, 2 * len(label.text), label.text)
            self.assertGreaterEqual(contrast(darkest, rgb(fill)), 4.5, label.text)

    def test_nothing_is_cut_off_at_the_bottom_or_the_right(self):
        texts = list(self.map.root.iter(SVG + "text"))
        last = max(texts, key=lambda t: num(t, "y"))
        left, top, right, bottom = text_box(last)
        self.assertLessEqual(bottom, self.height, f"the last text, {last.text!r}, lies below the picture")
        band = [self.pixel(x, y) for y in range(int(top) + 2, int(num(last, "y")) + 1)
                for x in range(int(left), int(right))]
        self.assertTrue(any(luminance(c) < 0.1 for c in band), f"the last text, {last.text!r}, is not drawn")
        white = (255, 255, 255)
        ink_rows = [y for y in range(self.height) if any(c != white for c in self.pixels[y])]
        self.assertLess(ink_rows[-1], self.height - 4, "something touches the bottom edge")
        self.assertGreater(ink_rows[-1], self.height - 40, "empty space at the bottom")
        for y in range(self.height):
            self.assertTrue(all(c == white for c in self.pixels[y][-6:]), f"something touches the right edge, row {y}")


class Summary(unittest.TestCase):
    """A short test7.avi that mtools put first, a user file right after it:
    muro_test grows test7.avi in place, so it ends in two pieces, and the
    summary names it; every test file it made itself lies on one run."""

    def test_names_a_test_file_in_more_than_one_piece(self):
        folder = tempfile.mkdtemp(prefix="card-summary-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        image = os.path.join(folder, "card.img")
        start = 2048
        with open(image, "wb") as f:
            f.truncate(400 << 20)
        run("sfdisk", "-q", image, input=f"label: dos\nstart={start}, type=c\n")
        run("mkfs.fat", "--invariant", "-F", "32", "-s", "8", "--offset", str(start), image,
            str(((400 << 20) // 512 - start) // 2))
        at = f"{image}@@{start * 512}"
        mtools(at, "mcopy", host_file(folder, "test7.avi", 10000), "::/test7.avi")
        mtools(at, "mcopy", host_file(folder, "notes.txt", 70000), "::/notes.txt")
        sim = os.path.join(folder, "sim")
        run(os.path.join(SOURCE, "scripts/board_sim.sh"), "--sim", sim, "--whole-card", image,
            "--tool", os.path.join(BINARY, "card_tool/muro_test"), "--timeout", "300", "--",
            "env", "/opt/ipnc/muro_test")
        lines = run(sys.executable, os.path.join(SOURCE, "scripts/fat_inspect.py"), image,
                    "--offset", str(start * 512), "--summary").splitlines()
        doc = inspect(image, start * 512)
        tests = [f for f in doc["files"] if re.fullmatch(r"(?i)/test\d+\.avi", f["path"])]
        grown = [f for f in tests if f["path"].lower() == "/test7.avi"]
        self.assertEqual(len(grown), 1, lines)
        self.assertEqual(grown[0]["size"], 32 << 20)
        self.assertEqual(len(fat_inspect.cluster_ranges(grown[0]["chain"])), 2)
        pieces = [line for line in lines if line.startswith("in pieces")]
        self.assertEqual(len(pieces), 1, "\n".join(lines))
        self.assertRegex(pieces[0], r"(?i)^in pieces +test7\.avi: 2 pieces$")
        # The card holds a few: the test files made whole, but test7.avi, lie on one run.
        whole = [f for f in tests if f["size"] == 32 << 20]
        self.assertIn(f"one contiguous run {len(whole) - 1} of {len(tests)} files", lines)


if __name__ == "__main__":
    if sys.argv[1:2] == ["Rendering"]:
        why = chromium_cannot_run()
        if why:
            print(f"SKIP: {why}")
            sys.exit(SKIPPED)
    unittest.main(verbosity=2)
