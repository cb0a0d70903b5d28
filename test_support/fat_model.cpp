/*
 * Tests a FAT library on the in-memory mem_device with generated or replayed operations,
 * predicting each result independently. An executor loads an image, mounts it and keeps a tree of
 * nodes saying what should exist. For an operation it reads the raw bytes through raw_volume where
 * a prediction needs them, calls the library, compares the answer and then updates the tree.
 * check_volume holds the raw image against the tree, and finish also reads files back through the
 * library and checks again after unmounting. The first failure is kept and stops the run.
 * Operations convert to and from text, so a sequence can be stored and replayed.
 */
#include "test_support/fat_model.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>

#include "test_support/mem_device.h"

namespace fat_model {

// ---------------------------------------------------------------------------
// Shapes

const std::vector<shape>& shapes()
{
    constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;
    // clang-format off
    static const std::vector<shape> all = {
        // name              bits sector spc fats volume        root  here   prefill large
        {"f16-512x1",          16,  512,   1, 2,  16 * MiB,        0, false, false, false},
        {"f16-512x1-small",    16,  512,   1, 1,  2200 * KiB,      0, false, false, true},
        {"f16-1024x2-root32",  16, 1024,   2, 2,  16 * MiB,       32, false, false, false},
        {"f16-2048x4",         16, 2048,   4, 1,  64 * MiB,        0, false, false, false},
        {"f16-4096x8",         16, 4096,   8, 2,  256 * MiB,       0, false, false, false},
        {"f16-512x32",         16,  512,  32, 1,  128 * MiB,       0, false, false, false},
        {"f16-512x2-prefilled", 16, 512,   2, 2,  16 * MiB,        0, false, true,  false},
        {"f16-65524",          16,  512,   1, 2,  0,               0, true,  false, true},
        {"f16-4096x16-refused", 16, 4096, 16, 2,  512 * MiB,       0, false, false, false},
        {"f32-512x1",          32,  512,   1, 2,  34 * MiB,        0, false, false, true},
        {"f32-512x8-1fat",     32,  512,   8, 1,  260 * MiB,       0, false, false, false},
        {"f32-4096x1",         32, 4096,   1, 2,  260 * MiB,       0, false, false, false},
        {"f32-1024x16",        32, 1024,  16, 2,  1040 * MiB,      0, false, false, false},
        {"f32-512x64",         32,  512,  64, 2,  2100 * MiB,      0, false, false, false},
        {"f32-2048x2-prefilled", 32, 2048, 2, 2,  260 * MiB,       0, false, true,  false},
        {"f32-512x128-refused", 32, 512, 128, 2,  4200 * MiB,      0, false, false, false},
    };
    // clang-format on
    return all;
}

const shape* shape_named(const std::string& name)
{
    // The pointer goes into the static table, so it stays valid for the whole run; an unknown name
    // gives null.
    for (const shape& s : shapes()) {
        if (name == s.name)
            return &s;
    }
    return nullptr;
}

namespace {

void put16(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    // Little-endian, and only the low 16 bits are stored. The caller makes sure that both bytes
    // lie inside the vector.
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

uint32_t get16(const uint8_t* p)
{
    // The high byte is widened to unsigned first, so that get32 can shift the upper half by 16
    // without touching a sign bit.
    return p[0] | (uint32_t{p[1]} << 8);
}

uint32_t get32(const uint8_t* p)
{
    return get16(p) | (get16(p + 2) << 16);
}

}  // namespace

// FAT16 at 65,524 clusters of one sector: 1 reserved sector, 2 FATs of 256
// sectors, 512 root entries, and exactly 65,524 data sectors. Other shapes
// are laid out alike, for the fuzz target.
std::vector<uint8_t> format_volume(const shape& s)
{
    const uint32_t bps = s.sector_bytes, spc = s.sectors_per_cluster;
    const bool fat32 = s.fat_bits == 32;
    // FAT32 needs room in the reserved area for the information sector at 1 and for the backups
    // written to sectors 6 and 7 below.
    const uint32_t reserved = fat32 ? 32 : 1;
    const uint32_t root_entries = fat32 ? 0 : (s.root_entries ? s.root_entries : 512);
    const uint32_t root_sectors = (root_entries * 32 + bps - 1) / bps;
    uint32_t clusters;
    uint32_t fat_sectors;
    // The FAT has two entries more than there are clusters. For FAT16, 65,526 entries of 2 bytes
    // are 131,052 bytes, which round up to 256 sectors of 512; 65,525 clusters is the first count
    // that read_geometry takes for FAT32.
    if (s.volume_bytes == 0) {
        clusters = fat32 ? 65525 : 65524;
        fat_sectors = ((clusters + 2) * (fat32 ? 4 : 2) + bps - 1) / bps;
    } else {
        uint32_t total = static_cast<uint32_t>(s.volume_bytes / bps);
        fat_sectors = 1;
        // The FAT's size and the cluster count depend on each other, so the FAT grows until it
        // covers the clusters left beside it. For 16 MiB with 512-byte sectors, one cluster per
        // sector and two FATs, 1 sector leaves 32,733 clusters that need 128; with 128 there are
        // 32,479 clusters that need 127, and the loop ends.
        for (;;) {
            uint32_t data = total - reserved - s.fats * fat_sectors - root_sectors;
            clusters = data / spc;
            uint32_t need = ((clusters + 2) * (fat32 ? 4 : 2) + bps - 1) / bps;
            if (need <= fat_sectors)
                break;
            fat_sectors = need;
        }
    }
    // Computed again from the whole clusters, so sectors too few to fill a cluster are left out of
    // the volume. read_geometry then arrives at the same cluster count.
    const uint32_t total = reserved + s.fats * fat_sectors + root_sectors + clusters * spc;
    const uint32_t root_end = (reserved + s.fats * fat_sectors + root_sectors) * bps;
    // Only the bytes before the data area are returned: boot sector, FATs and, on FAT16, the root
    // directory. All bytes not set below stay zero, which also makes the remaining FAT entries
    // free.
    std::vector<uint8_t> b(std::max<size_t>(root_end, size_t{reserved} * bps), 0);
    b[0] = 0xEB;
    b[1] = fat32 ? 0x58 : 0x3C;
    b[2] = 0x90;
    memcpy(&b[3], "mkfs.fat", 8);
    put16(b, 11, bps);
    b[13] = static_cast<uint8_t>(spc);
    put16(b, 14, reserved);
    b[16] = static_cast<uint8_t>(s.fats);
    put16(b, 17, root_entries);
    // The 16-bit field is used when the total fits, else it stays 0 and the 32-bit one counts. The
    // 65,524-cluster shape has 1 + 512 + 32 + 65,524 = 66,069 sectors and so takes the 32-bit
    // field although it is FAT16.
    if (total < 65536 && !fat32)
        put16(b, 19, total);
    else
        put32(b, 32, total);
    b[21] = 0xF8;
    put16(b, 24, 32);
    put16(b, 26, 64);
    size_t ext = 36;
    // On FAT32 the 16-bit FAT size at 22 stays 0, which tells a reader to use the 32-bit one at
    // 36. The extra fields also push the drive number, serial number and label from offset 36 to
    // 64.
    if (fat32) {
        put32(b, 36, fat_sectors);
        put32(b, 44, 2);
        put16(b, 48, 1);
        put16(b, 50, 6);
        ext = 64;
    } else {
        put16(b, 22, fat_sectors);
    }
    b[ext] = 0x80;
    b[ext + 2] = 0x29;
    put32(b, ext + 3, 0x1234ABCD);
    memcpy(&b[ext + 7], "NO NAME    ", 11);
    // The type text is for show: read_geometry goes by the number of clusters.
    memcpy(&b[ext + 18], fat32 ? "FAT32   " : "FAT16   ", 8);
    // The signature sits at byte 510 whatever the sector size is.
    b[510] = 0x55;
    b[511] = 0xAA;
    // Each copy gets the same first entries, since check_volume demands equal copies. Entries 0
    // and 1 are reserved; on FAT32 the third one ends the chain of the root directory, which
    // starts with the single cluster 2.
    for (uint32_t f = 0; f < uint32_t(s.fats); ++f) {
        size_t at = size_t(reserved + f * fat_sectors) * bps;
        if (fat32) {
            put32(b, at, 0x0FFFFFF8);
            put32(b, at + 4, 0x0FFFFFFF);
            put32(b, at + 8, 0x0FFFFFFF);  // the root directory's cluster
        } else {
            put16(b, at, 0xFFF8);
            put16(b, at + 2, 0xFFFF);
        }
    }
    if (fat32) {
        size_t fs = bps;
        put32(b, fs, 0x41615252);
        put32(b, fs + 484, 0x61417272);
        // The root directory takes one cluster, so one less than all is free and 3 is the first
        // that may be.
        put32(b, fs + 488, clusters - 1);
        put32(b, fs + 492, 3);
        put32(b, fs + 508, 0xAA550000);
        // Sectors 0 and 1 go to 6 and 7, where the field at 50 points. The copy comes last so that
        // it holds both sectors in their final form.
        std::copy_n(b.begin(), 2 * bps, b.begin() + 6 * bps);  // the backups
        // The root cluster is zero already: it lies past the bytes kept.
    }
    return b;
}

// ---------------------------------------------------------------------------
// Text forms

namespace {

struct kind_name {
    op_kind kind;
    const char* text;
};
// Read in both directions, by to_text and by parse_op, so each word must be unique and each kind
// needs a row. The word for op_kind::remove is "delete".
constexpr std::array<kind_name, 13> kind_names = {{{op_kind::create, "create"},
                                                   {op_kind::mkdir, "mkdir"},
                                                   {op_kind::open, "open"},
                                                   {op_kind::close, "close"},
                                                   {op_kind::read, "read"},
                                                   {op_kind::write, "write"},
                                                   {op_kind::seek, "seek"},
                                                   {op_kind::resize, "resize"},
                                                   {op_kind::remove, "delete"},
                                                   {op_kind::move, "move"},
                                                   {op_kind::list, "list"},
                                                   {op_kind::stat, "stat"},
                                                   {op_kind::remount, "remount"}}};

// Bytes that would break a line into words are written %XX; the empty string
// is a lone "%", a missing name "-".
std::string encode(const std::string& s)
{
    if (s.empty())
        return "%";
    // A name that is a single minus sign is escaped, because the bare sign means that a move has
    // no new name.
    if (s == "-")
        return "%2D";
    std::string out;
    for (unsigned char c : s) {
        // The percent sign is escaped too, or decode would take it for the start of an escape: "a
        // b%" becomes "a%20b%25". Going through unsigned char keeps bytes above 0x7F at two
        // digits, which is all the buffer has room for.
        if (c <= 0x20 || c >= 0x7F || c == '%') {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::optional<std::string> decode(const std::string& word)
{
    // Tested before the loop, which would reject a percent sign with no digits after it.
    if (word == "%")
        return std::string();
    std::string out;
    for (size_t i = 0; i < word.size(); ++i) {
        if (word[i] != '%') {
            out += word[i];
            continue;
        }
        // An escape needs two characters after the percent sign, so a word ending in "%4" is
        // refused.
        if (i + 2 >= word.size())
            return std::nullopt;
        unsigned v = 0;
        if (sscanf(word.substr(i + 1, 2).c_str(), "%2x", &v) != 1)
            return std::nullopt;
        out += static_cast<char>(v);
        i += 2;
    }
    return out;
}

}  // namespace

std::string to_text(const op& o)
{
    std::string t;
    for (const kind_name& k : kind_names) {
        if (k.kind == o.kind)
            t = k.text;
    }
    // The words come in the order parse_op expects. A create or mkdir without a name is written
    // like one with an empty name, while a move keeps the two apart, because there a missing name
    // means keeping the old one.
    switch (o.kind) {
    case op_kind::create:
    case op_kind::mkdir: return t + " " + encode(o.path) + " " + encode(o.name.value_or(""));
    case op_kind::open:
    case op_kind::remove:
    case op_kind::list: return t + " " + encode(o.path);
    case op_kind::move:
        return t + " " + encode(o.path) + " " + encode(o.dest) + " " +
               (o.name ? encode(*o.name) : std::string("-"));
    case op_kind::read:
    case op_kind::resize: return t + " " + std::to_string(o.a);
    case op_kind::write:
    case op_kind::seek: return t + " " + std::to_string(o.a) + " " + std::to_string(o.b);
    case op_kind::close:
    case op_kind::stat:
    case op_kind::remount: break;
    }
    return t;
}

// Splits at white space, which encode never leaves inside a path or name. An unknown word, a wrong
// number of words, a bad number or a bad escape gives nullopt, so that parse_sequence can refuse
// the whole text.
std::optional<op> parse_op(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string word; in >> word;)
        w.push_back(word);
    if (w.empty())
        return std::nullopt;
    op o;
    bool known = false;
    for (const kind_name& k : kind_names) {
        if (w[0] == k.text) {
            o.kind = k.kind;
            known = true;
        }
    }
    if (!known)
        return std::nullopt;
    auto number = [&](size_t i, uint32_t& to) {
        if (i >= w.size())
            return false;
        char* end = nullptr;
        unsigned long v = strtoul(w[i].c_str(), &end, 10);
        to = static_cast<uint32_t>(v);
        // The number must take up the whole word: "12x" is refused.
        return end && *end == '\0';
    };
    auto text = [&](size_t i, std::string& to) {
        if (i >= w.size())
            return false;
        std::optional<std::string> d = decode(w[i]);
        if (!d)
            return false;
        to = *d;
        return true;
    };
    std::string s;
    switch (o.kind) {
    case op_kind::create:
    case op_kind::mkdir:
        if (w.size() != 3 || !text(1, o.path) || !text(2, s))
            return std::nullopt;
        o.name = s;
        return o;
    case op_kind::open:
    case op_kind::remove:
    case op_kind::list:
        // The condition runs first and fills o.path; only then is o copied into the result.
        return w.size() == 2 && text(1, o.path) ? std::optional<op>(o) : std::nullopt;
    case op_kind::move:
        if (w.size() != 4 || !text(1, o.path) || !text(2, o.dest))
            return std::nullopt;
        // The raw word is compared, before decoding: "%2D" still gives the name "-", and "%" an
        // empty name.
        if (w[3] != "-") {
            if (!text(3, s))
                return std::nullopt;
            o.name = s;
        }
        return o;
    case op_kind::read:
    case op_kind::resize:
        return w.size() == 2 && number(1, o.a) ? std::optional<op>(o) : std::nullopt;
    case op_kind::write:
    case op_kind::seek:
        return w.size() == 3 && number(1, o.a) && number(2, o.b) ? std::optional<op>(o)
                                                                 : std::nullopt;
    case op_kind::close:
    case op_kind::stat:
    case op_kind::remount: return w.size() == 1 ? std::optional<op>(o) : std::nullopt;
    }
    return std::nullopt;
}

std::string to_text(const sequence& s)
{
    // Two header lines, then one operation per line, the form parse_sequence reads back.
    std::string t = "shape " + s.shape_name + "\nseed " + std::to_string(s.seed) + "\n";
    for (const op& o : s.ops)
        t += to_text(o) + "\n";
    return t;
}

std::optional<sequence> parse_sequence(const std::string& text)
{
    sequence s;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        // rfind with position 0 is a test for a prefix. Header lines are recognised before
        // parse_op, which knows neither word; a later header replaces an earlier one.
        if (line.rfind("shape ", 0) == 0) {
            s.shape_name = line.substr(6);
        } else if (line.rfind("seed ", 0) == 0) {
            s.seed = strtoull(line.c_str() + 5, nullptr, 10);
        } else if (std::optional<op> o = parse_op(line)) {
            s.ops.push_back(*o);
        } else {
            return std::nullopt;
        }
    }
    // A text whose shape is not in the table is refused, so a caller can look up the shape of a
    // parsed sequence.
    if (!shape_named(s.shape_name))
        return std::nullopt;
    return s;
}

// ---------------------------------------------------------------------------
// Random numbers, names, bytes

uint64_t rng::next()
{
    // While input bytes are left, each draw takes four of them, so that the input steers the
    // choices directly. With fewer than four left the generator below takes over, and the rest
    // stays unused. Draws from input are below 2^32, later ones use all 64 bits.
    if (left_ >= 4) {
        uint64_t v = get32(data_);
        data_ += 4;
        left_ -= 4;
        return v;
    }
    // The splitmix64 generator: the state advances by a constant and the result is mixed from it,
    // so the sequence depends on the starting state alone.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::vector<uint8_t> pattern(uint32_t seed, uint32_t length)
{
    // The bytes follow from seed and length alone, through a xorshift generator, so a write needs
    // only two numbers in its text form. A shorter length with the same seed gives a prefix of the
    // longer one.
    std::vector<uint8_t> b(length);
    uint32_t x = seed * 2654435761u + 1;
    for (uint32_t i = 0; i < length; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = static_cast<uint8_t>(x >> 11);
    }
    return b;
}

bool name_is_valid(const std::string& name)
{
    if (name.empty() || name.size() > 31)
        return false;
    bool only_dots_and_spaces = true;
    for (unsigned char c : name) {
        // The control character test must come before strchr, which would also find a zero byte:
        // it counts the terminator as part of the string.
        if (c < 0x20 || c == 0x7F || strchr("\"*/:<>?\\|", c))
            return false;
        if (c != '.' && c != ' ')
            only_dots_and_spaces = false;
    }
    // Names such as "..", " . " or "..." are refused, ".a" is not.
    return !only_dots_and_spaces;
}

namespace {

uint8_t upper(uint8_t c)
{
    return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c;
}

std::string random_chars(rng& r, size_t n)
{
    static const char plain[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static const char other[] = " .-_()~+,;=[]#&'!@$%^{}";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // Out of 100 draws, about 75 give a letter or digit, 22 a space or punctuation and 3 a
        // byte from 0xC0 to 0xFE. The sizeof expressions subtract 1 to leave the terminator out.
        uint32_t k = r.below(100);
        if (k < 75)
            s += plain[r.below(sizeof plain - 1)];
        else if (k < 97)
            s += other[r.below(sizeof other - 1)];
        else
            s += static_cast<char>(0xC0 + r.below(0x3F));  // Latin-1 letters
    }
    return s;
}

std::string case_variant(rng& r, std::string s)
{
    for (char& c : s) {
        auto u = static_cast<uint8_t>(c);
        // Letters flip with an even chance, so the result may equal the original. Bytes above 0x7F
        // are left alone, because the comparison being tested ignores case for ASCII letters only.
        if (r.chance(50) && ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')))
            c = static_cast<char>(u ^ 0x20);
    }
    return s;
}

const char* const extensions[] = {"txt", "avi", "doc", "jpeg", "c", "tar.gz", "TXT", ""};

std::string with_extension(rng& r, const std::string& base)
{
    const char* e = extensions[r.below(sizeof extensions / sizeof *extensions)];
    // The empty extension gives the bare base, without a dot.
    return *e ? base + "." + e : base;
}

}  // namespace

std::string make_name(rng& r, const std::vector<std::string>& siblings)
{
    // Cases listed twice or three times come up that much more often, and 13 to 16 fall to the
    // default. Many cases build on a sibling's name to provoke collisions, and some make names
    // that must be refused, so a caller cannot assume that the result is valid or new.
    switch (r.below(19)) {
    case 0:  // spaces, leading, inside, several
        return with_extension(r, std::string(r.below(3), ' ') + random_chars(r, 1 + r.below(4)) +
                                     std::string(1 + r.below(3), ' ') +
                                     random_chars(r, 1 + r.below(6)));
    case 1:
    case 17: {  // "Copy of ..." of a sibling or a new name
        std::string of = !siblings.empty() && r.chance(40) ? siblings[r.below(siblings.size())]
                                                           : random_chars(r, 1) + ".txt";
        return (r.chance(30) ? "Copy (" + std::to_string(1 + r.below(4)) + ") of " : "Copy of ") +
               of;
    }
    case 2:
        return r.chance(50) ? "New Folder" : "New Folder (" + std::to_string(2 + r.below(9)) + ")";
    case 3: {  // several dots, leading dots
        static const char* const forms[] = {".profile", "..twice", "a.b.c.txt", "x..y",
                                            "name.",    ". lead",  "v1.2.3",    "...dots.tar.gz"};
        return forms[r.below(8)] + (r.chance(50) ? random_chars(r, r.below(3)) : std::string());
    }
    case 4:
    case 5: {  // every length
        // One time in five the range goes up to 40, past the limit of 31, so that overlong names
        // occur as well.
        size_t n = 1 + r.below(r.chance(20) ? 40 : 31);
        std::string s = random_chars(r, n);
        // Only dots and spaces would be refused; changing the first character keeps the wanted
        // length.
        if (s.find_first_not_of(". ") == std::string::npos)
            s[0] = 'z';
        return s;
    }
    case 6:
    case 7:
    case 18: {  // a family sharing its first six characters, "~1" to "~30"
        static const char* const stems[] = {"Report", "IMG_00", "My Doc", "Copy o", "a b c "};
        std::string stem = stems[r.below(5)], extension = ".txt";
        if (!siblings.empty() && r.chance(50)) {  // join a sibling's family
            const std::string& of = siblings[r.below(siblings.size())];
            size_t dot = of.rfind('.');
            // At most six characters, and none from the last dot on: "Report 5a.txt" gives the
            // stem "Report" and the extension ".txt".
            stem = of.substr(0, std::min<size_t>(6, dot == std::string::npos ? of.size() : dot));
            extension = dot == std::string::npos ? "" : of.substr(dot);
        }
        std::string name = stem + (r.chance(50) ? " " : "") + std::to_string(r.below(30)) +
                           random_chars(r, 1 + r.below(2));
        return r.chance(80) ? name + extension : with_extension(r, name);
    }
    case 8:
    case 9:  // a case variant of a sibling
        if (!siblings.empty())
            return case_variant(r, siblings[r.below(siblings.size())]);
        return random_chars(r, 5);
    case 10: {  // refused: a character the library never takes
        static const char bad[] = "\"*/:<>?\\|\x01\x1f\x7f";
        std::string s = random_chars(r, 1 + r.below(8));
        // The bad character may land in any place, the front and the end included.
        s.insert(r.below(s.size() + 1), 1, bad[r.below(sizeof bad - 1)]);
        return s;
    }
    case 11: {  // refused: only dots and spaces, or too long
        static const char* const forms[] = {".", "..", " ", " . ", "...", "  "};
        if (r.chance(50))
            return forms[r.below(6)];
        // Lengths from 32 to 40, all over the limit.
        return random_chars(r, 32 + r.below(9));
    }
    case 12:  // the short names the bench uses
        return "test" + std::to_string(r.below(115)) + ".avi";
    default: return with_extension(r, random_chars(r, 1 + r.below(12)));
    }
}

// ---------------------------------------------------------------------------
// The raw image, read without the library

namespace {

struct geometry {
    uint32_t bps = 0, spc = 0, reserved = 0, fats = 0, root_entries = 0;
    uint32_t fat_sectors = 0, total = 0, root_cluster = 0, fsinfo_sector = 0;
    uint32_t clusters = 0;
    uint64_t fat_start = 0, root_start = 0, data_start = 0;
    bool fat32 = false;
    // Clusters are numbered from 2, so this is one past the highest valid number, and loops over
    // the FAT run from 2 to below it.
    uint32_t entries() const { return clusters + 2; }
    uint32_t cluster_bytes() const { return bps * spc; }
    uint64_t cluster_offset(uint32_t c) const
    {
        // Cluster 2 lies at data_start. The product is formed in 64 bits, as volumes can be larger
        // than 4 GiB. A number below 2 would wrap around, so callers pass only clusters that came
        // through chain.
        return data_start + uint64_t(c - 2) * cluster_bytes();
    }
};

geometry read_geometry()
{
    std::vector<uint8_t> b = mem_device::bytes(0, 512);
    geometry g;
    g.bps = get16(&b[11]);
    g.spc = b[13];
    g.reserved = get16(&b[14]);
    g.fats = b[16];
    g.root_entries = get16(&b[17]);
    // Zero in a 16-bit field means that the value is in the 32-bit field, for the total and for
    // the FAT size alike.
    g.total = get16(&b[19]) ? get16(&b[19]) : get32(&b[32]);
    g.fat_sectors = get16(&b[22]) ? get16(&b[22]) : get32(&b[36]);
    uint32_t root_sectors = (g.root_entries * 32 + g.bps - 1) / g.bps;
    uint32_t data_sector = g.reserved + g.fats * g.fat_sectors + root_sectors;
    g.clusters = (g.total - data_sector) / g.spc;
    // The number of clusters alone decides: 65,524 is still FAT16, 65,525 is FAT32. It must be
    // known before the next two lines, since on FAT16 their offsets hold other data.
    g.fat32 = g.clusters >= 65525;
    g.root_cluster = g.fat32 ? get32(&b[44]) : 0;
    g.fsinfo_sector = g.fat32 ? get16(&b[48]) : 0;
    g.fat_start = uint64_t(g.reserved) * g.bps;
    g.root_start = g.fat_start + uint64_t(g.fats) * g.fat_sectors * g.bps;
    g.data_start = uint64_t(data_sector) * g.bps;
    return g;
}

// One entry set of a directory as its slots hold it.
struct raw_entry {
    // At most 31 characters of the long name, or the 8.3 name when there is no valid long one. The
    // model's nodes are matched by this form.
    std::string name;      // as the library lists it
    std::string display;   // as mtools shows it (UTF-8)
    // Two bytes per unit, low byte first, and never cut, so its size divided by 2 is the full
    // length of the long name. run_move relies on that.
    std::string long_key;  // the long name's UTF-16 units, ASCII upper-cased; "" without one
    std::string
        short_decoded;       // the 8.3 name as the library lists it: each field to its first space
    std::string short_name;  // the 8.3 name: each field to its trailing spaces
    std::array<uint8_t, 11> short11{};
    uint8_t attributes = 0;
    uint32_t cluster = 0;
    uint32_t size = 0;
    // Counted in bytes from the start of the device; compared with the library's entry_offset and
    // used to tell two entries apart.
    uint64_t offset = 0;  // first slot of the set
    bool directory() const { return attributes & FAT_ATTR_DIRECTORY; }
    bool dot() const { return short_decoded == "." || short_decoded == ".."; }
};

void append_utf8(std::string& s, uint32_t u)
{
    // Each UTF-16 unit is at most 0xFFFF, so three bytes are enough. 0xE9 takes the second form
    // and becomes C3 A9.
    if (u < 0x80) {
        s += static_cast<char>(u);
    } else if (u < 0x800) {
        s += static_cast<char>(0xC0 | (u >> 6));
        s += static_cast<char>(0x80 | (u & 0x3F));
    } else {
        s += static_cast<char>(0xE0 | (u >> 12));
        s += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (u & 0x3F));
    }
}

std::string latin1_to_utf8(const std::string& s)
{
    std::string out;
    // Latin-1 codes are the same as the first 256 Unicode code points, so each byte can be encoded
    // as it is.
    for (unsigned char c : s)
        append_utf8(out, c);
    return out;
}

// The 8.3 name, "BASE.EXT", each field cut at its first space (as the
// library lists a short entry) or only its trailing spaces dropped (the
// name itself: "AB CD   TXT" is "AB CD.TXT").
std::string decode_short(const uint8_t* slot, bool to_first_space = true)
{
    std::string n;
    int base_end = 8, ext_end = 11;
    // The ends move back over trailing spaces only in this mode; otherwise the loops below stop at
    // the first space. "AB CD   TXT" thus gives "AB CD.TXT" here and "AB.TXT" in the other mode.
    if (!to_first_space) {
        while (base_end > 0 && slot[base_end - 1] == ' ')
            --base_end;
        while (ext_end > 8 && slot[ext_end - 1] == ' ')
            --ext_end;
    }
    for (int i = 0; i < base_end && (!to_first_space || slot[i] != ' '); ++i) {
        // A first byte of 0xE5 would mark the slot as deleted, so a name that really begins with
        // it is stored with 0x05.
        uint8_t c = i == 0 && slot[0] == 0x05 ? 0xE5 : slot[i];
        // Byte 12 says that the base (0x08) or the extension (0x10) is to be shown in lower case,
        // though the slot stores capitals.
        if ((slot[12] & 0x08) && c >= 'A' && c <= 'Z')
            c = static_cast<uint8_t>(c + 32);
        n += static_cast<char>(c);
    }
    if (to_first_space ? slot[8] != ' ' : ext_end > 8) {
        n += '.';
        for (int i = 8; i < ext_end && (!to_first_space || slot[i] != ' '); ++i) {
            uint8_t c = slot[i];
            if ((slot[12] & 0x10) && c >= 'A' && c <= 'Z')
                c = static_cast<uint8_t>(c + 32);
            n += static_cast<char>(c);
        }
    }
    return n;
}

uint8_t checksum11(const uint8_t* p)
{
    uint8_t sum = 0;
    // Rotates the sum right by one bit and adds the next byte, modulo 256. Each long entry carries
    // this sum of the 8.3 name it belongs to, which list uses to tell a matching set from a
    // leftover one.
    for (int i = 0; i < 11; ++i)
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + p[i]);
    return sum;
}

bool same_ascii_case_blind(const std::string& a, const std::string& b)
{
    // The sizes are compared first, because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return upper(static_cast<uint8_t>(x)) == upper(static_cast<uint8_t>(y));
           });
}

// Names as the library compares them: ASCII case ignored, both cut to 31.
bool same_name(const std::string& a, const std::string& b)
{
    return same_ascii_case_blind(a.substr(0, 31), b.substr(0, 31));
}

class raw_volume {
public:
    raw_volume() : g(read_geometry())
    {
        // Copies the first FAT as it is now. Directories are not copied: list and slot_run read
        // the device at each call. A prediction therefore needs an object made before the library
        // call, with its listings taken before that call too, and a check afterwards needs a new
        // object.
        fat_ = mem_device::bytes(g.fat_start, size_t(g.fat_sectors) * g.bps);
    }
    geometry g;

    uint32_t value(uint32_t c) const
    {
        // The top four bits of a FAT32 entry are reserved and not part of the cluster number.
        return g.fat32 ? get32(&fat_[size_t(c) * 4]) & 0x0FFFFFFF : get16(&fat_[size_t(c) * 2]);
    }
    // False for 0 (free), 1, end marks and numbers past the volume, so a value that passes can
    // index the FAT.
    bool is_link(uint32_t v) const { return v >= 2 && v < g.entries(); }
    bool is_end(uint32_t v) const { return v >= (g.fat32 ? 0x0FFFFFF8u : 0xFFF8u); }
    // Cluster 0 stands for the root throughout. On FAT16 that is a fixed area outside the data
    // clusters; on FAT32 regions replaces it by root_cluster.
    bool fixed_root(uint32_t dir_cluster) const { return dir_cluster == 0 && !g.fat32; }

    // The chain from `first`; empty error when it ends properly.
    std::vector<uint32_t> chain(uint32_t first, std::string& error) const
    {
        std::vector<uint32_t> out;
        uint32_t c = first;
        while (true) {
            // The first cluster is tested like the others, so a start of 0 is an error; callers
            // skip empty files themselves. The error is only set here, never cleared, so it has to
            // come in empty.
            if (!is_link(c)) {
                error = "chain from " + std::to_string(first) + " reaches " + std::to_string(c);
                return out;
            }
            out.push_back(c);
            // A chain longer than the number of clusters must have visited one of them twice.
            if (out.size() > g.clusters) {
                error = "chain from " + std::to_string(first) + " loops";
                return out;
            }
            uint32_t v = value(c);
            if (is_end(v))
                return out;
            c = v;
        }
    }

    // A directory's slot regions: the FAT16 root, or one per cluster.
    std::vector<std::pair<uint64_t, uint32_t>> regions(uint32_t dir_cluster,
                                                       std::string& error) const
    {
        if (fixed_root(dir_cluster))
            return {{g.root_start, g.root_entries * 32}};
        std::vector<std::pair<uint64_t, uint32_t>> r;
        // When the chain breaks off, the regions found up to there are returned and error says
        // why.
        for (uint32_t c : chain(dir_cluster ? dir_cluster : g.root_cluster, error))
            r.emplace_back(g.cluster_offset(c), g.cluster_bytes());
        return r;
    }

    std::vector<raw_entry> list(uint32_t dir_cluster, std::string& error) const
    {
        // A long name is stored in pieces of 13 units ahead of its 8.3 entry, the last piece
        // first. A name of 20 characters has a slot with 0x42, which sets expect to 2 and fills
        // units 13 to 25, then one with 1, which fills 0 to 12 and brings expect to 0. The 8.3
        // slot that follows completes the entry.
        std::vector<raw_entry> out;
        std::vector<uint16_t> units;
        int expect = 0;  // long entries still to come; -1: none under way
        uint8_t sum = 0;
        uint64_t set_start = 0;
        for (auto [start, bytes] : regions(dir_cluster, error)) {
            std::vector<uint8_t> d = mem_device::bytes(start, bytes);
            for (uint32_t at = 0; at < bytes; at += 32) {
                const uint8_t* s = &d[at];
                // A zero first byte ends the directory, whatever the later slots hold.
                if (s[0] == 0)
                    return out;
                if (s[0] == 0xE5) {
                    expect = 0;
                    continue;
                }
                if (s[11] == FAT_ATTR_LONG_NAME) {
                    int seq = s[0] & 0x3F;
                    if (s[0] & 0x40) {
                        expect = seq;
                        sum = s[13];
                        set_start = start + at;
                        // Filled with the padding value, so units that are never written end the
                        // name.
                        units.assign(size_t(seq) * 13, 0xFFFF);
                    } else if (seq != expect || s[13] != sum) {
                        expect = 0;
                        continue;
                    }
                    // Sequence number 0 would make the index below wrap around.
                    if (expect == 0 || seq == 0)
                        continue;
                    // The places of the 13 units in the slot; the gaps hold the attributes,
                    // checksum and cluster field.
                    static constexpr int pos[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
                    for (int k = 0; k < 13; ++k)
                        units[size_t(seq - 1) * 13 + k] = static_cast<uint16_t>(get16(s + pos[k]));
                    expect = seq - 1;
                    continue;
                }
                raw_entry e;
                std::copy_n(s, 11, e.short11.begin());
                e.short_decoded = decode_short(s);
                e.short_name = decode_short(s, false);
                e.attributes = s[11];
                e.cluster = (get16(s + 20) << 16) | get16(s + 26);
                e.size = get32(s + 28);
                // The long name counts only if all of its pieces came and their checksum fits this
                // 8.3 name; otherwise the entry goes by its 8.3 name.
                bool has_long = expect == 0 && !units.empty() && checksum11(s) == sum;
                if (has_long) {
                    e.offset = set_start;
                    bool cut = false;
                    for (uint16_t u : units) {
                        if (u == 0 || u == 0xFFFF)
                            break;
                        append_utf8(e.display, u);
                        e.long_key += static_cast<char>(upper(static_cast<uint8_t>(u & 0xFF)));
                        e.long_key += static_cast<char>(u >> 8);
                        // Once set, cut stays set: name ends at 31 characters or at a unit whose
                        // low byte is zero, while display and long_key go on to the end.
                        cut = cut || (u & 0xFF) == 0 || e.name.size() == 31;
                        if (!cut)
                            e.name += static_cast<char>(u & 0xFF);
                    }
                } else {
                    e.offset = start + at;
                    e.name = e.short_decoded;
                    e.display = e.short_decoded;
                }
                units.clear();
                expect = -1;
                // Leaves out volume labels, which have attribute 0x08 without the directory bit.
                // The dot entries stay in, and callers skip them where needed.
                if (!(e.attributes & 0x08) || e.directory())
                    out.push_back(e);
            }
        }
        return out;
    }

    uint32_t free_count() const
    {
        uint32_t n = 0;
        for (uint32_t c = 2; c < g.entries(); ++c)
            n += value(c) == 0;
        return n;
    }
    // A run of `count` free clusters at or above `from`.
    bool free_run(uint32_t from, uint32_t count) const
    {
        if (count == 0)
            return true;
        uint32_t run = 0;
        for (uint32_t c = std::max<uint32_t>(from, 2); c < g.entries(); ++c) {
            // Any taken cluster starts the count again, so only neighbouring free clusters add up.
            run = value(c) == 0 ? run + 1 : 0;
            if (run >= count)
                return true;
        }
        return false;
    }
    uint32_t first_free(uint32_t from) const
    {
        for (uint32_t c = std::max<uint32_t>(from, 2); c < g.entries(); ++c) {
            if (value(c) == 0)
                return c;
        }
        // Zero can mean "none", since clusters start at 2.
        return 0;
    }
    // Whether `needed` consecutive free slots lie in one region.
    bool slot_run(uint32_t dir_cluster, unsigned needed) const
    {
        std::string error;
        for (auto [start, bytes] : regions(dir_cluster, error)) {
            std::vector<uint8_t> d = mem_device::bytes(start, bytes);
            // The count starts afresh for each region: an entry set has to fit inside one cluster
            // of the directory, so free slots at the end of one and the start of the next do not
            // combine.
            unsigned run = 0;
            for (uint32_t at = 0; at < bytes; at += 32) {
                run = d[at] == 0 || d[at] == 0xE5 ? run + 1 : 0;
                if (run >= needed)
                    return true;
            }
        }
        return false;
    }
    // Room for an entry set of `needed` slots, the directory growing by a
    // cluster found at or above `cursor` when none is left.
    bool room_for(uint32_t dir_cluster, unsigned needed, uint32_t cursor) const
    {
        if (slot_run(dir_cluster, needed))
            return true;
        // The FAT16 root has a fixed size and cannot grow.
        if (fixed_root(dir_cluster))
            return false;
        std::string error;
        size_t length = regions(dir_cluster, error).size();
        // A directory holds at most 2 MiB, that is 65,536 slots of 32 bytes. With 512-byte
        // clusters this allows 4096 clusters.
        uint32_t max_clusters = std::max<uint32_t>(1, (2u << 20) / g.cluster_bytes());
        return length < max_clusters && free_run(cursor, 1);
    }

private:
    std::vector<uint8_t> fat_;
};

unsigned slots_for(const std::string& name)
{
    // One slot per 13 characters, rounded up, plus the 8.3 slot: 13 characters take 2 slots, 14
    // take 3, and 31 or more take 4.
    return static_cast<unsigned>((std::min<size_t>(name.size(), 31) + 12) / 13) + 1;
}

// ---------------------------------------------------------------------------
// File bytes: the size, and the bytes known at each place

struct file_bytes {
    uint64_t size = 0;
    // Holds just the bytes that were written. A gap inside size, left by growing the file, has no
    // expected content and is not compared.
    std::map<uint64_t, std::vector<uint8_t>> known;  // by start; never overlapping

    void cut(uint64_t from, uint64_t to)
    {
        // Removes the range from `from` up to but not including `to`. With 10 bytes known at 0,
        // cut(3, 6) leaves 3 bytes at 0 and 4 bytes at 6. The stretches are moved out one by one,
        // so the old map must be replaced as a whole at the end.
        std::map<uint64_t, std::vector<uint8_t>> kept;
        for (auto& [start, b] : known) {
            uint64_t end = start + b.size();
            if (end <= from || start >= to) {
                kept[start] = std::move(b);
                continue;
            }
            if (start < from)
                kept[start] = std::vector<uint8_t>(b.begin(), b.begin() + long(from - start));
            if (end > to)
                kept[to] = std::vector<uint8_t>(b.begin() + long(to - start), b.end());
        }
        known = std::move(kept);
    }
    void write(uint64_t at, const uint8_t* p, size_t n)
    {
        // An empty stretch must not get into the map.
        if (n == 0)
            return;
        // Older bytes in the range go first, which keeps the stretches from overlapping and lets
        // the newest write win.
        cut(at, at + n);
        known[at] = std::vector<uint8_t>(p, p + n);
        size = std::max<uint64_t>(size, at + n);
    }
    void resize(uint64_t n)
    {
        // Bytes past the new end are forgotten, so growing the file again does not bring them back
        // as expected content.
        if (n < size)
            cut(n, UINT64_MAX);
        size = n;
    }
    // The first place in [at, at + n) where `got` differs from what is
    // known; -1 when none.
    int64_t mismatch(uint64_t at, const uint8_t* got, size_t n) const
    {
        for (const auto& [start, b] : known) {
            uint64_t end = start + b.size();
            // The part of this stretch inside the range asked for; when they do not touch, lo is
            // not below hi and the loop does not run. Stretches come in order of their start, so
            // the first difference found is the lowest, given as an offset in the file.
            uint64_t lo = std::max(start, at), hi = std::min<uint64_t>(end, at + n);
            for (uint64_t i = lo; i < hi; ++i) {
                if (got[i - at] != b[i - start])
                    return int64_t(i);
            }
        }
        return -1;
    }
};

struct node {
    std::string name;
    std::string display;
    bool directory = false;
    file_bytes bytes;
    // Owns the children; parent only points back, is null for the root alone, and has to be set
    // again when a node changes directory.
    std::vector<std::unique_ptr<node>> kids;
    node* parent = nullptr;

    node* child(const std::string& n) const
    {
        for (const auto& k : kids) {
            // An exact comparison, case included: callers pass a name as the volume lists it,
            // after the matching without case is done.
            if (k->name == n)
                return k.get();
        }
        return nullptr;
    }
    std::string path() const
    {
        if (!parent)
            return "/";
        std::string p = parent->path();
        return (p == "/" ? p : p + "/") + name;
    }
    bool contains(const node* other) const
    {
        // Climbs from other to the root, so a node contains itself too. That is what forbids
        // moving a directory into itself.
        for (const node* n = other; n; n = n->parent) {
            if (n == this)
                return true;
        }
        return false;
    }
};

// The path as mtools shows it: "/" and each name's display form.
std::string display_path(const node* n)
{
    std::vector<const node*> up;
    // Stops at the node without a parent, so the root adds nothing and its own path is the empty
    // string.
    for (const node* p = n; p->parent; p = p->parent)
        up.push_back(p);
    std::string path;
    for (auto it = up.rbegin(); it != up.rend(); ++it) {
        path += '/';
        path += (*it)->display;
    }
    return path;
}

std::string hex(const std::string& s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F && c != '%') {
            out += static_cast<char>(c);
        } else {
            char h[4];
            snprintf(h, sizeof h, "%%%02X", c);
            out += h;
        }
    }
    return "\"" + out + "\"";
}

}  // namespace

// The tree, the open file and the raw view of where each entry lies.
class model {
public:
    model() { root.directory = true; }
    node root;
    // Null when no file is open. The executor goes by this pointer to tell whether fh_ may be used
    // as an open handle; position has meaning only while it is set.
    node* open_file = nullptr;
    uint64_t position = 0;

    node* add(node* dir, const std::string& name, const std::string& display, bool directory)
    {
        auto n = std::make_unique<node>();
        n->name = name;
        n->display = display;
        n->directory = directory;
        n->parent = dir;
        dir->kids.push_back(std::move(n));
        // The pointer stays good when kids grows, because the vector moves the unique_ptr and not
        // the node.
        return dir->kids.back().get();
    }
    std::unique_ptr<node> take(node* n)
    {
        auto& k = n->parent->kids;
        // The node must be among its parent's kids, so the root cannot be taken. The caller
        // receives it with its whole subtree: dropping the result deletes them, and keeping it
        // means setting the parent anew.
        auto it = std::find_if(k.begin(), k.end(), [&](const auto& p) { return p.get() == n; });
        std::unique_ptr<node> out = std::move(*it);
        k.erase(it);
        return out;
    }
    node* at_path(const std::string& path)
    {
        node* n = &root;
        std::string rest = path;
        while (!rest.empty()) {
            // Leading, doubled and trailing slashes are skipped, so both "" and "/" give the root.
            // Names must match exactly.
            if (rest[0] == '/') {
                rest.erase(0, 1);
                continue;
            }
            size_t slash = rest.find('/');
            n = n->child(rest.substr(0, slash));
            if (!n)
                return nullptr;
            rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
        }
        return n;
    }
    void all(node* n, std::vector<node*>& out)
    {
        // A directory comes before its contents, so the lists built from this can be recreated in
        // order.
        out.push_back(n);
        for (auto& k : n->kids)
            all(k.get(), out);
    }
};

namespace {

// Where a path leads, found as the library should find it: each component
// matched, ASCII case ignored, against the long name or the 8.3 name of the
// entries in directory order, the first match taken.
struct lookup_result {
    bool found = false;
    bool root = false;
    raw_entry entry;
    // The model's node for the entry, which can be null after an error or a step above the root.
    node* n = nullptr;
    std::string error;  // the raw image and the model disagree
};

// The first entry whose long or 8.3 name is `name`; `skip` (an offset)
// never matches.
const raw_entry* find_name(const std::vector<raw_entry>& entries, const std::string& name,
                           uint64_t skip = 0)
{
    for (const raw_entry& e : entries) {
        // The default of 0 skips nothing, since the boot sector lies at offset 0 and no entry can.
        if (e.offset == skip)
            continue;
        // The long name is compared cut to 31 characters, the 8.3 name in full. The first match in
        // directory order wins even when a later entry fits exactly.
        if (same_name(e.name, name) || same_ascii_case_blind(e.short_name, name))
            return &e;
    }
    return nullptr;
}

lookup_result predict_lookup(const raw_volume& raw, model& m, const std::string& path)
{
    // Walks the raw directories and the model side by side: the raw entry says what the library
    // should return, the node what the operation will change. An entry that the model lacks is
    // reported in error, apart from a name that is simply not there.
    lookup_result r;
    if (path.empty())
        return r;
    std::string rest = path[0] == '/' ? path.substr(1) : path;
    r.found = true;
    r.root = true;
    r.n = &m.root;
    uint32_t dir_cluster = 0;
    while (!rest.empty()) {
        if (!r.root && !r.entry.directory()) {
            r.found = false;
            return r;
        }
        size_t slash = rest.find('/');
        std::string component = rest.substr(0, slash);
        std::vector<raw_entry> entries = raw.list(dir_cluster, r.error);
        const raw_entry* hit = find_name(entries, component);
        if (!hit) {
            r.found = false;
            return r;
        }
        r.entry = *hit;
        r.root = false;
        // The model has no nodes for the dot entries, so "." keeps the node and ".." takes the
        // parent. The result is still the dot entry itself and root stays false, even when it
        // leads to the root.
        if (hit->dot()) {
            r.n = hit->short_decoded == "." ? r.n : (r.n ? r.n->parent : nullptr);
        } else {
            node* next = r.n ? r.n->child(hit->name) : nullptr;
            if (!next)
                r.error = "the raw image holds " + hex(hit->name) + " that the model does not";
            r.n = next;
        }
        // The ".." entry of a directory in the root holds cluster 0, which list takes for the root
        // again.
        dir_cluster = hit->cluster;
        if (slash == std::string::npos)
            return r;
        // More path follows, so this must be a directory: "a.txt/" is not found, while "dir/"
        // leaves an empty rest and is.
        if (!hit->directory()) {
            r.found = false;
            return r;
        }
        rest = rest.substr(slash + 1);
    }
    return r;
}

uint64_t clusters_for(uint64_t size, uint32_t cluster_bytes)
{
    // Rounds up and gives 0 for an empty file: with 512-byte clusters, 513 bytes take 2.
    return (size + cluster_bytes - 1) / cluster_bytes;
}

}  // namespace

// ---------------------------------------------------------------------------
// The executor

executor::executor(const volume_image& image) : image_(image), model_(std::make_unique<model>())
{
    // The image has to be in place before fat_mount reads it. mem_device is shared by all users,
    // so the raw view and the library see the same bytes.
    mem_device::load(image.base, image.device_bytes);
    // Predictions of room look for free clusters at or above this number only.
    alloc_cursor = 3;
    part_.read = mem_device::read;
    part_.read_interval = mem_device::read_interval;
    part_.write = mem_device::write;
    part_.write_interval = mem_device::write_interval;
    part_.type = PARTITION_TYPE_NO_TABLE;
    part_.phase = mem_device::enter_phase;
    part_.barrier = mem_device::barrier;
    // FAT runs as descriptions on volumes of two FATs, as bytes on those of
    // one: both ways the library writes them are checked.
    part_.write_run = image.vshape->fats == 2 ? mem_device::write_run : nullptr;
    for (const initial_entry& e : image.entries) {
        size_t slash = e.path.rfind('/');
        // Each parent must come before its contents in the list. For "/a" the part before the
        // slash is empty, which gives the root.
        node* dir = model_->at_path(e.path.substr(0, slash));
        size_t dslash = e.display.rfind('/');
        if (!dir) {
            fail("initial entry " + e.path + " has no parent");
            return;
        }
        node* n =
            model_->add(dir, e.path.substr(slash + 1), e.display.substr(dslash + 1), e.directory);
        n->bytes.write(0, e.bytes.data(), e.bytes.size());
    }
    expect_mount_refused_ = image.vshape && image.vshape->cluster_too_large();
    vol_ = fat_mount(&part_);
    // A refusal is the right answer here, and it must also leave the device untouched. vol_ is
    // then null, and run and finish do nothing further.
    if (expect_mount_refused_) {
        ++tallies()["mount refused: clusters over 32 KiB"];
        if (vol_)
            fail("mount of a volume with clusters over 32 KiB succeeded");
        else if (!mem_device::changed_pages().empty())
            fail("a refused mount wrote to the device");
        return;
    }
    if (!vol_) {
        fail("mount refused");
        return;
    }
    check_volume(false);
}

executor::~executor()
{
    if (fh_)
        fat_file_close(fh_);
    if (vol_)
        fat_unmount(vol_);
}

bool executor::fail(const std::string& what)
{
    // Later failures do not replace the first, which is nearest to the cause. The fixed result
    // false lets checks end with "return fail(...)".
    if (failure_.empty())
        failure_ = what;
    return false;
}

std::vector<initial_entry> executor::expected_tree() const
{
    std::vector<initial_entry> out;
    std::vector<node*> all;
    model_->all(&model_->root, all);
    for (node* n : all) {
        // The root has no entry of its own and is left out. Parents come before their contents,
        // and bytes stays empty here.
        if (!n->parent)
            continue;
        initial_entry e;
        e.path = n->path();
        std::string display = display_path(n);
        e.display = display;
        e.directory = n->directory;
        out.push_back(e);
    }
    return out;
}

std::map<std::string, std::vector<std::pair<uint64_t, std::vector<uint8_t>>>>
executor::known_bytes() const
{
    std::map<std::string, std::vector<std::pair<uint64_t, std::vector<uint8_t>>>> out;
    std::vector<node*> all;
    model_->all(&model_->root, all);
    for (node* n : all) {
        if (n->directory)
            continue;
        std::string display = display_path(n);
        // Indexing creates the key even for a file with no known bytes, so each file appears in
        // the result.
        auto& v = out[display];
        for (const auto& [start, b] : n->bytes.known)
            v.emplace_back(start, b);
    }
    return out;
}

std::map<std::string, uint64_t> executor::file_sizes() const
{
    std::map<std::string, uint64_t> out;
    std::vector<node*> all;
    model_->all(&model_->root, all);
    for (node* n : all) {
        std::string display = display_path(n);
        if (!n->directory)
            out[display] = n->bytes.size;
    }
    return out;
}

// The raw image against the model: the same tree, names, sizes (and bytes);
// no two entries of a directory with equal long or 8.3 names; chains whole,
// of the length their size asks, none sharing a cluster and none lost; every
// FAT copy equal; the library's free space right.
bool executor::check_volume(bool with_bytes)
{
    // Made afresh, to see the FAT as the last operation left it.
    raw_volume raw;
    const geometry& g = raw.g;
    std::vector<uint8_t> first = mem_device::bytes(g.fat_start, size_t(g.fat_sectors) * g.bps);
    // raw reads only the first copy, so the others are compared here once and need no further
    // look.
    for (uint32_t f = 1; f < g.fats; ++f) {
        if (mem_device::bytes(g.fat_start + uint64_t(f) * g.fat_sectors * g.bps, first.size()) !=
            first)
            return fail("FAT copy " + std::to_string(f + 1) + " differs from the first");
    }
    // One mark per cluster, set by the chain that owns it. Shared clusters show up as a second
    // mark, lost ones at the end as taken but unmarked.
    std::vector<uint8_t> used(g.entries(), 0);
    uint32_t used_count = 0;
    std::string error;
    auto take_chain = [&](uint32_t first_cluster, const std::string& what) -> int64_t {
        std::vector<uint32_t> c = raw.chain(first_cluster, error);
        // The comma expression records the failure and then yields -1, as the lambda returns a
        // chain length and not a bool.
        if (!error.empty())
            return fail(what + ": " + error), -1;
        for (uint32_t x : c) {
            if (used[x])
                return fail(what + ": cluster " + std::to_string(x) + " is in two chains"), -1;
            used[x] = 1;
            ++used_count;
        }
        return int64_t(c.size());
    };
    // No entry points to the FAT32 root directory, so its chain is claimed here. The FAT16 root
    // has no clusters.
    if (g.fat32 && take_chain(g.root_cluster, "root directory") < 0)
        return false;

    std::function<bool(uint32_t, node*)> walk = [&](uint32_t dir_cluster, node* dir) -> bool {
        std::vector<raw_entry> entries = raw.list(dir_cluster, error);
        if (!error.empty())
            return fail(dir->path() + ": " + error);
        // Three kinds of clash are told apart: equal 8.3 names, equal long names with ASCII case
        // ignored, and equal names after the cut to 31 characters.
        std::set<std::string> longs, shorts, names;
        size_t count = 0;
        for (const raw_entry& e : entries) {
            if (e.dot())
                continue;
            std::string where = dir->path() + " " + hex(e.name);
            std::string s11(e.short11.begin(), e.short11.end());
            for (char& c : s11)
                c = static_cast<char>(upper(static_cast<uint8_t>(c)));
            if (!shorts.insert(s11).second)
                return fail(where + ": a second entry with the 8.3 name " + hex(s11));
            if (!e.long_key.empty() && !longs.insert(e.long_key).second)
                return fail(where + ": a second entry with this long name");
            node* n = dir->child(e.name);
            if (!n)
                return fail(where + ": on the volume, not in the model");
            if (!names.insert(e.name).second)
                return fail(where + ": listed twice");
            ++count;
            if (n->display != e.display)
                return fail(where + ": mtools would show " + hex(e.display) + ", expected " +
                            hex(n->display));
            if (n->directory != e.directory())
                return fail(where + ": directory bit " + std::to_string(e.directory()));
            if (e.directory()) {
                // The chain is claimed before the walk goes down, so a directory that leads back
                // to one of its parents is reported as a shared cluster and does not recurse for
                // ever.
                if (take_chain(e.cluster, where) < 0 || !walk(e.cluster, n))
                    return false;
                continue;
            }
            if (e.size != n->bytes.size)
                return fail(where + ": size " + std::to_string(e.size) + ", expected " +
                            std::to_string(n->bytes.size));
            uint64_t want = clusters_for(e.size, g.cluster_bytes());
            // A file without a first cluster counts as a chain of length 0, which is right only
            // for size 0.
            int64_t length = e.cluster ? take_chain(e.cluster, where) : 0;
            if (length < 0)
                return false;
            if (uint64_t(length) != want)
                return fail(where + ": chain of " + std::to_string(length) + " clusters for size " +
                            std::to_string(e.size));
            // Here the chain is whole and as long as the size asks, and known stretches lie within
            // the size, so every index into c is valid.
            if (with_bytes && e.cluster) {
                std::vector<uint32_t> c = raw.chain(e.cluster, error);
                for (const auto& [start, b] : n->bytes.known) {
                    // Each stretch is read in pieces that end at cluster borders, because
                    // neighbouring clusters of a file may lie apart. With 512-byte clusters, 600
                    // bytes at 500 are read as 12, 512 and 76.
                    for (uint64_t at = start; at < start + b.size();) {
                        uint64_t index = at / g.cluster_bytes(), within = at % g.cluster_bytes();
                        uint64_t len =
                            std::min<uint64_t>(g.cluster_bytes() - within, start + b.size() - at);
                        std::vector<uint8_t> got =
                            mem_device::bytes(g.cluster_offset(c[index]) + within, len);
                        int64_t bad = n->bytes.mismatch(at, got.data(), len);
                        if (bad >= 0)
                            return fail(where + ": byte " + std::to_string(bad) +
                                        " on the volume differs from what was written");
                        at += len;
                    }
                }
            }
        }
        // Every entry seen was found in the model and none came twice, so a different count means
        // that some child has no entry; the loop names it.
        if (count != dir->kids.size()) {
            for (const auto& k : dir->kids) {
                if (!names.count(k->name))
                    return fail(dir->path() + ": " + hex(k->name) + " missing on the volume");
            }
        }
        return true;
    };
    if (!walk(0, &model_->root))
        return false;
    uint32_t allocated = 0;
    for (uint32_t c = 2; c < g.entries(); ++c) {
        uint32_t v = raw.value(c);
        // Any value but 0 counts as taken, so each such cluster must have been reached through the
        // tree.
        if (v != 0 && !used[c]) {
            return fail("cluster " + std::to_string(c) + " is taken (FAT value " +
                        std::to_string(v) + ") but no entry reaches it");
        }
        allocated += v != 0;
    }
    if (allocated != used_count)
        return fail("allocated clusters and clusters in chains differ");
    // After finish has unmounted there is no library view to ask, and only the raw checks apply.
    if (vol_) {
        uint64_t want = uint64_t(raw.free_count()) * g.cluster_bytes();
        uint64_t got = fat_volume_free(vol_);
        if (got != want)
            return fail("fat_volume_free " + std::to_string(got) + ", expected " +
                        std::to_string(want));
    }
    return true;
}

namespace {
unsigned default_check_every = 1;
}  // namespace

void set_check_every(unsigned n)
{
    default_check_every = n;
}

unsigned check_every_default()
{
    return default_check_every;
}

std::map<std::string, uint64_t>& tallies()
{
    // Shared by every executor in the process, so the counts add up over runs and show which
    // refusals and special cases were really met.
    static std::map<std::string, uint64_t> counts;
    return counts;
}

bool executor::run(const op& o)
{
    if (!failure_.empty())
        return false;
    ++ops_run_;
    // The operation is counted as run, but there is no volume to run it on.
    if (expect_mount_refused_)
        return true;
    if (!run_one(o))
        return false;
    // With check_every_ 0 no check follows an operation; with 3 it comes after operations 3, 6, 9
    // and so on. Bytes are left to finish, which keeps this check quicker.
    return check_every_ == 0 || ops_run_ % check_every_ != 0 || check_volume(false);
}

namespace {

bool lookup_matches(const lookup_result& want, uint8_t got, const fat_dirent& e, std::string& why)
{
    // When raw image and model disagree the prediction itself has no basis, so this is reported
    // before the library's answer is looked at.
    if (!want.error.empty()) {
        why = want.error;
        return false;
    }
    if (bool(got) != want.found) {
        why = std::string("path lookup ") + (got ? "found " + hex(e.name) : "found nothing") +
              (want.found ? ", expected " + hex(want.root ? "/" : want.entry.name)
                          : ", expected none");
        return false;
    }
    // The root has no slot on the volume, so there is no entry to compare.
    if (!got || want.root)
        return true;
    // The offset is compared as well as the name, which shows when the library took another of two
    // entries that match.
    if (e.name != want.entry.name || e.entry_offset != want.entry.offset ||
        e.first_cluster != want.entry.cluster || e.size != want.entry.size) {
        why = "path lookup gave " + hex(e.name) + " at " + std::to_string(e.entry_offset) +
              ", expected " + hex(want.entry.name) + " at " + std::to_string(want.entry.offset);
        return false;
    }
    return true;
}

// The path looked up by the library and predicted; false, with why, when
// they differ.
bool looked_up(fat_volume* vol, const raw_volume& raw, model& m, const std::string& path,
               fat_dirent& e, lookup_result& want, std::string& why)
{
    want = predict_lookup(raw, m, path);
    uint8_t got = fat_get_dir_entry_of_path(vol, path.c_str(), &e);
    return lookup_matches(want, got, e, why);
}

}  // namespace

void executor::close_file()
{
    // Goes by the model, so that calling this with no file open does nothing.
    if (model_->open_file)
        fat_file_close(fh_);
    model_->open_file = nullptr;
}

bool executor::run_create(const op& o)
{
    raw_volume raw;
    std::string why;
    model& m = *model_;
    auto lookup = [&](const std::string& path, fat_dirent& e, lookup_result& want) {
        // Gives true when library and prediction agree, and otherwise records the failure together
        // with the operation's text.
        return looked_up(vol_, raw, m, path, e, want, why) || fail(to_text(o) + ": " + why);
    };
    fat_dirent pe;
    lookup_result parent;
    if (!lookup(o.path, pe, parent))
        return false;
    // Nothing can be made in a missing directory or in a file; the lookup was the whole test.
    if (!parent.found || !(parent.root || parent.entry.directory()))
        return true;
    const std::string name = o.name.value_or("");
    const uint32_t dir_cluster = parent.root ? 0 : parent.entry.cluster;
    // Existing name and room are worked out before the library call, because list and slot_run
    // would already see the new entry afterwards.
    std::vector<raw_entry> entries = raw.list(dir_cluster, why);
    const raw_entry* exists = find_name(entries, name);
    bool valid = name_is_valid(name);
    bool room;
    if (o.kind == op_kind::create) {
        room = raw.room_for(dir_cluster, slots_for(name), alloc_cursor);
    } else {
        // A new directory needs a cluster of its own, and a second one above it if the parent has
        // no room for the slots and must grow. A fixed root cannot grow, so there only free slots
        // help.
        uint32_t c1 = raw.first_free(alloc_cursor);
        room = c1 && (raw.slot_run(dir_cluster, slots_for(name)) ||
                      (!raw.fixed_root(dir_cluster) && raw.free_run(c1 + 1, 1)));
    }
    fat_dir_handle* d = fat_dir_open(vol_, &pe);
    if (!d)
        return fail(to_text(o) + ": no directory handle");
    fat_dirent e{};
    uint8_t got = o.kind == op_kind::create ? fat_file_create(d, name.c_str(), &e)
                                            : fat_dir_create(d, name.c_str(), &e);
    fat_dir_close(d);
    std::string res = " gave " + std::to_string(got);
    // The checks run in order of precedence: a bad name is refused whether or not it matches an
    // entry or there is room.
    if (!valid) {
        if (got != 0)
            return fail(to_text(o) + res + " for a name the library must refuse");
        ++tallies()["invalid name refused"];
        return true;
    }
    // For a name already there, mkdir must give 0, while create must give 2 and return the
    // existing entry under its own spelling.
    if (exists) {
        if (o.kind == op_kind::mkdir)
            return got == 0 ? (++tallies()["make directory of a name there refused"], true)
                            : fail(to_text(o) + res + ", expected 0: " + hex(exists->name) +
                                   " is there");
        if (got != 2 || e.name != exists->name || e.entry_offset != exists->offset)
            return fail(to_text(o) + res + " with " + hex(e.name) + ", expected 2 with " +
                        hex(exists->name));
        ++tallies()[e.name == name
                        ? "create of a name there: 2"
                        : "create of a name there in another case or as its 8.3 name: 2"];
        return true;
    }
    // A refusal passes only if no room was predicted. Success is accepted either way, and
    // check_volume then judges the result.
    if (got == 0 && !room)
        return ++tallies()["refused for want of room: " +
                           to_text(o).substr(0, to_text(o).find(' '))],
               true;
    if (got != 1)
        return fail(to_text(o) + res + ", expected 1" + (room ? " (there is room)" : ""));
    if (e.name != name)
        return fail(to_text(o) + ": the new entry is named " + hex(e.name));
    m.add(parent.n, name, latin1_to_utf8(name), o.kind == op_kind::mkdir);
    return true;
}

bool executor::run_open(const op& o)
{
    raw_volume raw;
    std::string why;
    model& m = *model_;
    auto lookup = [&](const std::string& path, fat_dirent& e, lookup_result& want) {
        return looked_up(vol_, raw, m, path, e, want, why) || fail(to_text(o) + ": " + why);
    };
    // The executor keeps a single file open, so the earlier one is closed first.
    close_file();
    fat_dirent e;
    lookup_result want;
    if (!lookup(o.path, e, want))
        return false;
    if (!want.found)
        return true;
    fat_file_handle* fh = fat_file_open(vol_, &e);
    // Opening the root or another directory has to be refused.
    bool is_file = !want.root && !want.entry.directory();
    if (bool(fh) != is_file)
        return fail(to_text(o) + ": fat_file_open " + (fh ? "opened" : "refused") +
                    (is_file ? " a file" : " a directory"));
    if (fh) {
        fh_ = fh;
        m.open_file = want.n;
        m.position = 0;
    }
    return true;
}

bool executor::run_read(const op& o)
{
    model& m = *model_;
    // At least one byte, so that a read of 0 bytes still passes a real buffer and the refusal is
    // due to the length.
    std::vector<uint8_t> buf(std::max<uint32_t>(o.a, 1));
    int32_t got = fat_file_read(fh_, buf.data(), o.a);
    // The library is called even with no file open, since its refusal with -1 is part of the test.
    if (!m.open_file || o.a == 0)
        return got == -1
                   ? (++tallies()["read or write on a closed handle, or of 0 bytes, refused"], true)
                   : fail(to_text(o) + ": gave " + std::to_string(got) + ", expected -1");
    const file_bytes& f = m.open_file->bytes;
    // Reads stop at the end of the file: with size 1000 and position 900, asking for 200 gives
    // 100, and at the end 0.
    uint64_t want = m.position >= f.size ? 0 : std::min<uint64_t>(o.a, f.size - m.position);
    if (got < 0 || uint64_t(got) != want)
        return fail(to_text(o) + ": gave " + std::to_string(got) + " at " +
                    std::to_string(m.position) + ", expected " + std::to_string(want));
    // Bytes in gaps that were never written are not judged.
    int64_t bad = f.mismatch(m.position, buf.data(), want);
    if (bad >= 0)
        return fail(to_text(o) + ": byte " + std::to_string(bad) + " of " + m.open_file->path() +
                    " differs from what was written");
    m.position += want;
    return true;
}

bool executor::run_write(const op& o)
{
    model& m = *model_;
    // o.b is the seed of the contents, so a replay writes the same bytes.
    std::vector<uint8_t> data = pattern(o.b, o.a);
    int32_t got = fat_file_write(fh_, data.data(), o.a);
    if (!m.open_file || o.a == 0)
        return got == -1
                   ? (++tallies()["read or write on a closed handle, or of 0 bytes, refused"], true)
                   : fail(to_text(o) + ": gave " + std::to_string(got) + ", expected -1");
    if (got < 0 || uint32_t(got) > o.a)
        return fail(to_text(o) + ": gave " + std::to_string(got));
    // Fewer bytes than asked are right only when no free cluster is left at or above alloc_cursor.
    // The FAT is read after the call, as the write itself may have used up the last ones.
    if (uint32_t(got) < o.a) {
        raw_volume after;
        if (after.free_run(alloc_cursor, 1))
            return fail(to_text(o) + ": wrote " + std::to_string(got) + " of " +
                        std::to_string(o.a) + " bytes while clusters are free at or above " +
                        std::to_string(alloc_cursor));
        ++tallies()["write cut short by a full volume"];
    }
    // Only the part reported as written enters the model, and the position moves by the same
    // amount.
    m.open_file->bytes.write(m.position, data.data(), uint32_t(got));
    m.position += uint32_t(got);
    return true;
}

bool executor::run_seek_resize(const op& o)
{
    raw_volume raw;
    const uint32_t cb = raw.g.cluster_bytes();
    model& m = *model_;
    bool is_seek = o.kind == op_kind::seek;
    // A copy, because the library writes the new position back into it; it is compared with the
    // target below.
    uint32_t offset = o.b;
    int got = is_seek ? fat_file_seek(fh_, &offset, o.a) : fat_file_resize(fh_, o.a);
    // Origins are 0, 1 and 2; a larger one must be refused even with a file open.
    if (!m.open_file || (is_seek && o.a > 2))
        return got == 0
                   ? (++tallies()["seek, resize on a closed handle or bad origin refused"], true)
                   : fail(to_text(o) + ": gave " + std::to_string(got) + ", expected 0");
    file_bytes& f = m.open_file->bytes;
    uint64_t target;
    if (is_seek) {
        // The origin is the start for 0, the position for 1 and the end for 2. The sum is taken
        // modulo 2^32, so a move backwards is a large offset: position 100 with 0xFFFFFFF6 gives
        // 90.
        uint64_t base = o.a == 0 ? 0 : o.a == 1 ? m.position : f.size;
        target = (base + o.b) & 0xFFFFFFFFu;
    } else {
        target = o.a;
    }
    uint64_t have = clusters_for(f.size, cb), need = clusters_for(target, cb);
    // Shrinking, or growing within the last cluster, needs no room; otherwise the added clusters
    // must lie in one free run. With 512-byte clusters, going from 500 to 1500 bytes has 1, needs
    // 3 and asks for a run of 2.
    bool room = target <= f.size || need <= have ||
                raw.free_run(alloc_cursor, static_cast<uint32_t>(need - have));
    if (got == 0 && !room)
        return ++tallies()["refused for want of room: " +
                           to_text(o).substr(0, to_text(o).find(' '))],
               true;
    if (got != 1)
        return fail(to_text(o) + ": gave " + std::to_string(got) + " (size " +
                    std::to_string(f.size) + ", to " + std::to_string(target) + ")" +
                    (room ? ", there is room" : ""));
    if (is_seek) {
        if (offset != target)
            return fail(to_text(o) + ": position " + std::to_string(offset) + ", expected " +
                        std::to_string(target));
        // Seeking past the end makes the file longer, with unknown bytes in between.
        if (target > f.size)
            f.resize(target);
        m.position = target;
    } else {
        f.resize(target);
        // A position beyond the new end is pulled back to it; growing leaves it alone.
        m.position = std::min<uint64_t>(m.position, target);
    }
    return true;
}

bool executor::run_remove(const op& o)
{
    raw_volume raw;
    std::string why;
    model& m = *model_;
    auto lookup = [&](const std::string& path, fat_dirent& e, lookup_result& want) {
        return looked_up(vol_, raw, m, path, e, want, why) || fail(to_text(o) + ": " + why);
    };
    // The open file may be the one to be deleted, and its handle must not outlast the entry.
    close_file();
    fat_dirent e;
    lookup_result want;
    if (!lookup(o.path, e, want))
        return false;
    if (!want.found)
        return true;
    uint8_t got = fat_file_delete(vol_, &e);
    // The root, the dot entries and directories that are not empty must be refused.
    bool ok = !want.root && want.n && !want.entry.dot() &&
              (!want.entry.directory() || want.n->kids.empty());
    if (got != ok)
        return fail(to_text(o) + ": gave " + std::to_string(got) + ", expected " +
                    std::to_string(ok));
    // The returned node is dropped, which deletes it.
    if (ok)
        m.take(want.n);
    return true;
}

bool executor::run_move(const op& o)
{
    raw_volume raw;
    std::string why;
    model& m = *model_;
    auto lookup = [&](const std::string& path, fat_dirent& e, lookup_result& want) {
        return looked_up(vol_, raw, m, path, e, want, why) || fail(to_text(o) + ": " + why);
    };
    close_file();
    fat_dirent se, de;
    lookup_result src, dst;
    if (!lookup(o.path, se, src) || !lookup(o.dest, de, dst))
        return false;
    if (!src.found || !dst.found)
        return true;
    fat_dir_handle* d = fat_dir_open(vol_, &de);
    bool dest_is_dir = dst.root || dst.entry.directory();
    if (bool(d) != dest_is_dir)
        return fail(to_text(o) + ": fat_dir_open on the destination gave " +
                    (d ? "a handle" : "none"));
    // The destination is a file and was rightly refused, so there is nothing to move into.
    if (!d)
        return true;
    // Without a new name the entry keeps the one it is listed by.
    std::string name = o.name ? *o.name : std::string(se.name);
    uint32_t dest_cluster = dst.root ? 0 : dst.entry.cluster;
    std::vector<raw_entry> entries = raw.list(dest_cluster, why);
    bool movable = !src.root && src.n && !src.entry.dot() && dst.n;
    bool into_itself = movable && src.entry.directory() && src.n->contains(dst.n);
    const raw_entry* first = find_name(entries, name);
    // The first match can be the source itself, when it is renamed within its directory to its own
    // name, to another case of it or to its 8.3 name.
    bool itself = movable && first && first->offset == src.entry.offset;
    bool no_op = itself && name.substr(0, 31) == first->name;
    // From "Foo.txt" to "foo.txt" the source matches itself and the name is free, unless a second
    // entry matches too; hence the second search, which skips the source.
    bool taken = !no_op && first && (!itself || find_name(entries, name, src.entry.offset));
    bool room = raw.room_for(dest_cluster, slots_for(name), alloc_cursor);
    // The library may change se during the move, so the old offset is kept to prove that a move to
    // the same name did nothing.
    fat_dirent before = se;
    uint8_t got = fat_file_move(vol_, &se, d, o.name ? o.name->c_str() : nullptr);
    fat_dir_close(d);
    std::string res = ": gave " + std::to_string(got);
    // Without a new name, a long name longer than an entry holds would be cut.
    bool cut = !o.name && src.entry.long_key.size() / 2 > 31;
    // Reasons for refusal come before the two cases below: a directory moved into itself must give
    // 0 even if its name would stay the same.
    if (!movable || into_itself || cut || !name_is_valid(name) || taken) {
        if (got != 0)
            return fail(to_text(o) + res + ", expected 0" +
                        (into_itself ? " (into itself)"
                         : taken     ? " (name taken)"
                                     : ""));
        ++tallies()[into_itself ? "move of a directory into itself refused" : "move refused"];
        return true;
    }
    if (no_op) {
        if (got != 1 || se.entry_offset != before.entry_offset)
            return fail(to_text(o) + res + ", expected 1 and nothing done");
        return true;
    }
    if (got == 0 && !room)
        return ++tallies()["refused for want of room: " +
                           to_text(o).substr(0, to_text(o).find(' '))],
               true;
    if (got != 1)
        return fail(to_text(o) + res + ", expected 1" + (room ? " (there is room)" : ""));
    // The subtree moves along with its node. The parent pointer has to change with it, since path
    // and contains climb through it; into_itself was excluded above, so no cycle can form.
    std::unique_ptr<node> n = m.take(src.n);
    n->name = name;
    n->display = latin1_to_utf8(name);
    n->parent = dst.n;
    dst.n->kids.push_back(std::move(n));
    return true;
}

bool executor::run_list(const op& o)
{
    raw_volume raw;
    std::string why;
    model& m = *model_;
    auto lookup = [&](const std::string& path, fat_dirent& e, lookup_result& want) {
        return looked_up(vol_, raw, m, path, e, want, why) || fail(to_text(o) + ": " + why);
    };
    fat_dirent e;
    lookup_result want;
    if (!lookup(o.path, e, want))
        return false;
    if (!want.found || !(want.root || want.entry.directory()))
        return true;
    fat_dir_handle* d = fat_dir_open(vol_, &e);
    if (!d)
        return fail(to_text(o) + ": no directory handle");
    // A multiset, so that a name listed twice differs from one listed once.
    std::multiset<std::string> got;
    fat_dirent x;
    std::string sizes;
    // The limit ends a listing that would go on for ever, and the comparison below then reports
    // it.
    while (fat_dir_read(d, &x) && got.size() < 100000) {
        std::string n = x.name;
        // The model has neither dot entries nor volume labels, so they are not compared.
        if (n == "." || n == ".." || ((x.attributes & 0x08) && !(x.attributes & 0x10)))
            continue;
        node* k = want.n ? want.n->child(n) : nullptr;
        // A name the model lacks is not judged by size here; it shows up in the comparison of the
        // two sets.
        if (k && !k->directory && x.size != k->bytes.size)
            sizes += " " + hex(n) + " size " + std::to_string(x.size);
        got.insert(n);
    }
    fat_dir_close(d);
    std::multiset<std::string> expected;
    for (const auto& k : want.n->kids)
        expected.insert(k->name);
    if (got != expected || !sizes.empty()) {
        std::string g, w;
        for (const auto& s : got)
            g += " " + hex(s);
        for (const auto& s : expected)
            w += " " + hex(s);
        return fail(to_text(o) + ": listed" + g + sizes + "; expected" + w);
    }
    return true;
}

bool executor::run_stat(const op& /*o*/)
{
    raw_volume raw;
    const uint32_t cb = raw.g.cluster_bytes();
    uint64_t size = fat_volume_size(vol_);
    // The size counts data clusters only, without the reserved area, the FATs and a fixed root:
    // 32,479 clusters of 512 bytes are 16,629,248 bytes.
    uint64_t want = uint64_t(raw.g.clusters) * cb;
    if (size != want)
        return fail("stat: fat_volume_size " + std::to_string(size) + ", expected " +
                    std::to_string(want));
    return true;  // free space is checked after every operation
}

bool executor::run_remount(const op& /*o*/)
{
    // The handle belongs to the old mount and must be closed before it ends. After the new mount
    // the library starts from what is on the device, so anything it had not written shows up in
    // later checks.
    close_file();
    fat_unmount(vol_);
    vol_ = fat_mount(&part_);
    if (!vol_)
        return fail("remount: mount refused");
    return true;
}

bool executor::run_one(const op& o)
{
    switch (o.kind) {
    case op_kind::create:
    case op_kind::mkdir: return run_create(o);
    case op_kind::open: return run_open(o);
    case op_kind::close: close_file(); return true;
    case op_kind::read: return run_read(o);
    case op_kind::write: return run_write(o);
    case op_kind::seek:
    case op_kind::resize: return run_seek_resize(o);
    case op_kind::remove: return run_remove(o);
    case op_kind::move: return run_move(o);
    case op_kind::list: return run_list(o);
    case op_kind::stat: return run_stat(o);
    case op_kind::remount: return run_remount(o);
    }
    return true;
}

bool executor::finish()
{
    if (!failure_.empty())
        return false;
    if (expect_mount_refused_)
        return true;
    // Closed first, so that every file can be opened anew by its path below.
    if (model_->open_file)
        fat_file_close(fh_);
    model_->open_file = nullptr;
    std::vector<node*> all;
    model_->all(&model_->root, all);
    for (node* n : all) {
        if (n->directory)
            continue;
        fat_dirent e;
        std::string path = n->path();
        if (!fat_get_dir_entry_of_path(vol_, path.c_str(), &e))
            return fail("finish: " + hex(path) + " not found");
        fat_file_handle* fh = fat_file_open(vol_, &e);
        if (!fh)
            return fail("finish: " + hex(path) + " does not open");
        auto read_at = [&](uint64_t at, uint32_t len) -> bool {
            // The library gets the position by pointer, so it needs a variable of its own; origin
            // 0 counts from the start of the file.
            uint32_t pos = static_cast<uint32_t>(at);
            std::vector<uint8_t> buf(len);
            if (!fat_file_seek(fh, &pos, 0))
                return fail("finish: seek in " + hex(path) + " refused");
            int32_t got = fat_file_read(fh, buf.data(), len);
            if (got != int32_t(len))
                return fail("finish: read of " + std::to_string(len) + " at " + std::to_string(at) +
                            " in " + hex(path) + " gave " + std::to_string(got));
            int64_t bad = n->bytes.mismatch(at, buf.data(), len);
            if (bad >= 0)
                return fail("finish: byte " + std::to_string(bad) + " of " + hex(path) +
                            " read back differs");
            return true;
        };
        bool ok = true;
        for (const auto& [start, b] : n->bytes.known) {
            // Long stretches are read in pieces of 64 KiB: 150,000 bytes take reads of 65,536,
            // 65,536 and 18,928.
            for (uint64_t at = start; ok && at < start + b.size(); at += 65536)
                ok = read_at(
                    at, static_cast<uint32_t>(std::min<uint64_t>(65536, start + b.size() - at)));
        }
        // Reads the last byte even when its value is unknown, so that a file grown without writing
        // is also followed to its end.
        if (ok && n->bytes.size)
            ok = read_at(n->bytes.size - 1, 1);
        fat_file_close(fh);
        if (!ok)
            return false;
    }
    // Done while still mounted, to include the library's free space; the second check, after
    // unmounting, covers what the unmount wrote.
    if (!check_volume(true))
        return false;
    fat_unmount(vol_);
    // Keeps the destructor from unmounting again and makes check_volume skip the question to the
    // library.
    vol_ = nullptr;
    raw_volume raw;
    if (raw.g.fat32 && raw.g.fsinfo_sector) {
        std::vector<uint8_t> fs = mem_device::bytes(uint64_t(raw.g.fsinfo_sector) * raw.g.bps, 512);
        uint32_t recorded = get32(&fs[488]);
        // The count is compared only if the sector has its signature; 0xFFFFFFFF means that the
        // count is not known, which is allowed.
        if (get32(&fs[0]) == 0x41615252 && recorded != 0xFFFFFFFF && recorded != raw.free_count())
            return fail("FS-information free count " + std::to_string(recorded) + ", expected " +
                        std::to_string(raw.free_count()));
    }
    return check_volume(true);
}

// ---------------------------------------------------------------------------
// Choosing operations

op executor::generate(rng& r)
{
    // Choices depend on the random numbers and on the present state of tree and image, so the same
    // seed gives the same operations only while the earlier results are the same.
    model& m = *model_;
    std::vector<node*> all;
    m.all(&m.root, all);
    std::vector<node*> dirs, files;
    for (node* n : all)
        (n->directory ? dirs : files).push_back(n);
    uint32_t cb = image_.vshape ? image_.vshape->cluster_bytes() : 512;
    auto typed = [&](node* n) {  // the path as a user might type it
        std::string p = n->path();
        if (r.chance(20))
            p = case_variant(r, p);
        // Only the last component is replaced by its 8.3 name; the ones before it keep theirs. The
        // raw directories are walked to find it, since the model does not know which 8.3 name the
        // library chose.
        if (r.chance(10) && n->parent) {  // by the 8.3 name
            raw_volume raw;
            std::string err;
            uint32_t dir_cluster = 0;
            std::vector<std::string> parts;
            for (node* x = n; x->parent; x = x->parent)
                parts.insert(parts.begin(), x->name);
            std::string built;
            for (size_t i = 0; i < parts.size(); ++i) {
                std::vector<raw_entry> entries = raw.list(dir_cluster, err);
                const raw_entry* hit = nullptr;
                for (const raw_entry& e : entries) {
                    if (e.name == parts[i])
                        hit = &e;
                }
                // A name that the raw image does not show leaves the path as it was typed.
                if (!hit)
                    return p;
                built += "/" + (i + 1 == parts.size() ? hit->short_name : parts[i]);
                dir_cluster = hit->cluster;
            }
            return built;
        }
        // Adds a component that will hardly exist, to test lookups that must find nothing, below
        // files as well as directories.
        if (r.chance(4))
            p += (p == "/" ? "" : "/") + std::string("missing");
        return p;
    };
    auto siblings = [&](node* dir) {
        std::vector<std::string> s;
        for (const auto& k : dir->kids)
            s.push_back(k->name);
        return s;
    };
    auto pick = [&](const std::vector<node*>& v) { return v[r.below(v.size())]; };
    op o;
    bool large = image_.vshape && image_.vshape->large_resize;
    // The limits below split 100 draws: 16 create, 5 mkdir, 8 open, 2 close, 11 write, 8 read, 7
    // seek, 5 resize, 8 delete, 12 move, 10 list, 6 stat and 2 remount. The next two conditions
    // shift that balance.
    uint32_t k = r.below(100);
    // 60 falls in the range of resize.
    if (large && m.open_file && r.chance(5))
        k = 60;  // the volume filled up to its last clusters
    // 22 falls in the range of open. In the other 15 of 100 cases the call goes out without an
    // open file, so that its refusal is tested too.
    if (m.open_file == nullptr && k >= 30 && k < 62 && !files.empty() && r.chance(85))
        k = 22;  // mostly open a file before the calls on one
    if (k < 16) {
        o.kind = op_kind::create;
        node* d = r.chance(50) ? &m.root : pick(dirs);  // names pile up in a few directories
        o.path = typed(d);
        o.name = make_name(r, siblings(d));
    } else if (k < 21) {
        o.kind = op_kind::mkdir;
        node* d = pick(dirs);
        o.path = typed(d);
        o.name = make_name(r, siblings(d));
    } else if (k < 29) {
        o.kind = op_kind::open;
        // Now and then a directory is given, which open has to refuse.
        o.path = files.empty() || r.chance(5) ? typed(pick(dirs)) : typed(pick(files));
    } else if (k < 31) {
        o.kind = op_kind::close;
    } else if (k < 42) {
        o.kind = op_kind::write;
        uint64_t room = 3 * uint64_t(cb);
        // Up to three clusters, to cross cluster borders, but no more than 200,000 bytes; three
        // times in 100 a length of 0, which must be refused.
        o.a =
            r.chance(3) ? 0 : 1 + r.below(static_cast<uint32_t>(std::min<uint64_t>(room, 200000)));
        o.b = r.below(1u << 30);
    } else if (k < 50) {
        o.kind = op_kind::read;
        o.a = r.chance(3) ? 0 : 1 + r.below(3 * cb + 100);
    } else if (k < 57) {
        o.kind = op_kind::seek;
        uint64_t size = m.open_file ? m.open_file->bytes.size : 0;
        // 3 is not an origin and must be refused.
        o.a = r.chance(3) ? 3 : r.below(3);
        uint32_t span = static_cast<uint32_t>(std::min<uint64_t>(size + 2 * cb, 1u << 30));
        // From the start, the target may lie up to two clusters past the end. For the other
        // origins half of the moves go forward and half back, the latter as an unsigned wrap: 0u -
        // 5 is 0xFFFFFFFB, which run_seek_resize adds modulo 2^32.
        if (o.a == 0)
            o.b = r.below(span + 1);
        else
            o.b =
                r.chance(50) ? r.below(2 * cb) : 0u - r.below(std::min<uint32_t>(span, 4 * cb) + 1);
    } else if (k < 62) {
        o.kind = op_kind::resize;
        uint64_t size = m.open_file ? m.open_file->bytes.size : 0;
        raw_volume raw;
        uint64_t free_bytes = 0;  // where the next run can go: at or above the cursor
        for (uint32_t c = std::max<uint32_t>(alloc_cursor, 2); c < raw.g.entries(); ++c)
            free_bytes += raw.value(c) == 0 ? cb : 0;
        if (r.chance(large ? 40 : 6)) {
            // Aims at the last clusters: all free space at or above the cursor, less up to two
            // clusters and part of another, so that some of these calls just fit and others fail.
            // The result is held to 0xFFFFFFFF, the largest size an entry can record.
            uint64_t fill = size + free_bytes - uint64_t(r.below(3)) * cb - r.below(cb);
            o.a = static_cast<uint32_t>(std::min<uint64_t>(fill, 0xFFFFFFFFu));
        } else {
            o.a = r.below(static_cast<uint32_t>(std::min<uint64_t>(size + 4 * cb, 1u << 30)) + 1);
        }
    } else if (k < 70) {
        o.kind = op_kind::remove;
        // The root is chosen at times, or when nothing else exists, to test that it is refused.
        o.path = typed(all.size() > 1 && r.chance(97) ? pick(all) : &m.root);
    } else if (k < 82) {
        o.kind = op_kind::move;
        node* src = all.size() > 1 && r.chance(97) ? pick(all) : &m.root;
        node* dest = pick(dirs);
        if (src->directory && r.chance(30)) {  // into itself or below it
            std::vector<node*> below;
            // The list begins with src itself, a directory, so below_dirs is never empty.
            m.all(src, below);
            std::vector<node*> below_dirs;
            for (node* x : below) {
                if (x->directory)
                    below_dirs.push_back(x);
            }
            dest = pick(below_dirs);
        }
        o.path = typed(src);
        o.dest = typed(dest);
        // A quarter of the moves keep the old name. Of the others, some only change the case, and
        // the rest draw on the destination's names to collide with them.
        if (r.chance(75))
            o.name = r.chance(30) ? case_variant(r, src->name) : make_name(r, siblings(dest));
    } else if (k < 92) {
        o.kind = op_kind::list;
        o.path = typed(pick(dirs));
    } else if (k < 98) {
        o.kind = op_kind::stat;
    } else {
        o.kind = op_kind::remount;
    }
    return o;
}

bool run_generated(const volume_image& image, uint64_t seed, unsigned count, std::vector<op>& ran,
                   std::string& failure)
{
    executor x(image);
    rng r(seed);
    bool ok = x.failure().empty();
    for (unsigned i = 0; ok && i < count; ++i) {
        op o = x.generate(r);
        // Recorded before it runs, so that the operation that fails is in the list for a replay.
        ran.push_back(o);
        ok = x.run(o);
    }
    // finish runs only when everything passed; failure is left empty on success.
    ok = ok && x.finish();
    failure = x.failure();
    return ok;
}

bool replay(const volume_image& image, const std::vector<op>& ops, std::string& failure)
{
    executor x(image);
    bool ok = x.failure().empty();
    // Takes the same path as run_generated without drawing random numbers, and stops at the first
    // operation that fails.
    for (size_t i = 0; ok && i < ops.size(); ++i)
        ok = x.run(ops[i]);
    ok = ok && x.finish();
    failure = x.failure();
    return ok;
}

}  // namespace fat_model
