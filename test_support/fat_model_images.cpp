/*
 * Builds a card image on the host with the FAT tools, or from the bytes format_volume returns, and
 * after a run compares the in-memory device's volume with the model. make_image sizes and formats
 * a sparse file, adds the prefilled entries, alters the FATs and lays the start state in that
 * order, then keeps the result as the base. check_with_tools leaves that file alone: it overlays
 * the device's changed pages on a copy, and top_bits_kept needs the file to show the state before
 * the run. A failed tool throws through must, while differences found by the check come back as
 * text.
 */
#include "test_support/fat_model_images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "fat/le.h"
#include "test_support/card_geometry.h"
#include "test_support/card_image.h"
#include "test_support/mem_device.h"
#include "test_support/output.h"

namespace fat_model {

namespace {

using testlib::run;
using testlib::shell_quote;

void must(const std::string& command)
{
    testlib::run_result r = run(command);
    if (r.status != 0)
        throw std::runtime_error("command failed: " + command + "\n" + r.output);
}

// The bytes of the image up to the end of its last data: the rest of a
// sparse image reads as zeros, as the in-memory device stands it.
std::vector<uint8_t> data_prefix(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    // Each pass jumps from one data extent to the hole after it, and the lseek that finds no more
    // data ends the loop. With data at 0 to 4096 and 8192 to 12288, end becomes 4096, then 12288,
    // and the hole between is read as zeros. A file that is all hole leaves end at 0; a filesystem
    // that reports no holes gives the whole file.
    off_t end = 0;
    for (off_t at = 0;;) {
        off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0)
            break;
        off_t hole = lseek(fd, data, SEEK_HOLE);
        end = hole;
        at = hole;
    }
    close(fd);
    return testlib::read_at(path, 0, static_cast<size_t>(end));
}

uint64_t file_size(const std::string& path)
{
    // st_size counts the holes, so this is the full volume size even where data_prefix stops far
    // earlier.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot stat " + path);
    return uint64_t(st.st_size);
}

// mtools under a UTF-8 locale, as a user's shell runs it.
std::string mtools(const std::string& image, const std::string& command)
{
    // The locale decides how mtools turns the UTF-8 names into UTF-16, and MTOOLS_SKIP_CHECK lets
    // it take boot sectors its own sanity checks would refuse. The trailing space lets callers
    // append arguments directly.
    return "LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 " + command + " -i " + shell_quote(image) + " ";
}

// A name as the library reads it: the low byte of each UTF-16 character of
// the UTF-8 text, cut to 31.
std::string library_view(const std::string& utf8)
{
    // Expects whole UTF-8 sequences of one to three bytes, as the following bytes are read without
    // a length check. "é" is C3 A9, giving 0xE9, one byte; "中" is U+4E2D, whose low byte 0x2D is
    // "-", so "a中b" becomes "a-b".
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        auto c = static_cast<uint8_t>(utf8[i]);
        uint32_t u = c;
        size_t n = 1;
        if (c >= 0xE0) {
            u = ((c & 0x0Fu) << 12) | ((utf8[i + 1] & 0x3Fu) << 6) | (utf8[i + 2] & 0x3Fu);
            n = 3;
        } else if (c >= 0xC0) {
            u = ((c & 0x1Fu) << 6) | (utf8[i + 1] & 0x3Fu);
            n = 2;
        }
        // The limit counts characters, not UTF-8 bytes. The long name in PREFILL ends up as "A
        // long name that runs well past", exactly 31.
        if (out.size() < 31)
            out += static_cast<char>(u & 0xFF);
        i += n;
    }
    return out;
}

// make_image applies the rows in order, so a directory's row must come before the rows of what it
// holds.
struct foreign {
    const char* path;  // UTF-8, as given to mtools
    int size;          // -1: a directory
};

// What a user's other systems leave on a card: names outside ASCII (their
// low bytes collide with nothing here), a name past 31 characters, plain
// 8.3 names in either case, an empty file.
const foreign PREFILL[] = {
    {"/Photos 2019", -1},
    {"/Photos 2019/Café.txt", 700},
    {"/Photos 2019/a中b", 3000},
    {"/Photos 2019/Ωmega résumé.doc", 5000},
    {"/Photos 2019/Sub dir", -1},
    {"/Photos 2019/Sub dir/Naïve Notes.txt", 1},
    {"/A long name that runs well past the limit.txt", 2500},
    {"/README.TXT", 100},
    {"/lower.txt", 4100},
    {"/empty", 0},
    {"/Straße", -1},
};

// Where each FAT copy of a FAT32 image lies: {offset, bytes}.
std::vector<std::pair<uint64_t, size_t>> fat_copies(const std::string& path)
{
    // The boot sector gives the sector size at 11, the reserved sectors before the first FAT at
    // 14, the number of FATs at 16 and the sectors per FAT at 36. That last field has this meaning
    // on FAT32 only. With 512-byte sectors, 32 reserved and 100 per FAT, the copies start at 16384
    // and 67584.
    std::vector<uint8_t> boot = testlib::read_at(path, 0, 512);
    const uint64_t sector = get_le16(&boot[11]);
    const uint64_t fat_bytes = get_le32(&boot[36]) * sector;
    std::vector<std::pair<uint64_t, size_t>> out;
    for (uint32_t f = 0; f < boot[16]; ++f)
        out.emplace_back(get_le16(&boot[14]) * sector + f * fat_bytes, size_t(fat_bytes));
    return out;
}

// Sets the reserved top four bits of every FAT32 entry in use, in every
// copy: the end marker becomes 0xFFFFFFFF, a link 0xF0000000 | next.
void set_top_bits(const std::string& path)
{
    for (auto [at, n] : fat_copies(path)) {
        std::vector<uint8_t> fat = testlib::read_at(path, at, n);
        for (size_t i = 0; i + 4 <= fat.size(); i += 4) {
            // A free entry must stay 0, or the image would start with entries that are neither
            // free nor clearly in use.
            if (uint32_t v = get_le32(&fat[i]); v != 0)
                put_le32(&fat[i], v | 0xF0000000);
        }
        testlib::write_at(path, at, fat);
    }
}

// Every FAT32 entry that carried top bits in the image as made carries
// them still, used or freed since.
std::string top_bits_kept(const std::string& path)
{
    int copy = 0;
    for (auto [at, n] : fat_copies(path)) {
        ++copy;
        // The file still holds the FAT as it was before the run, while the device holds it as it
        // is now.
        std::vector<uint8_t> was = testlib::read_at(path, at, n);
        std::vector<uint8_t> now = mem_device::bytes(at, n);
        for (size_t i = 0; i + 4 <= n; i += 4) {
            // An entry whose top bits were 0 is not checked, whatever it became. One that was
            // 0xF0000005 must be 0xF0000000 once freed, not 0.
            uint32_t top = get_le32(&was[i]) >> 28;
            if (top != 0 && get_le32(&now[i]) >> 28 != top)
                return "FAT copy " + std::to_string(copy) + ", entry " + std::to_string(i / 4) +
                       ": its reserved top bits dropped (now " + std::to_string(get_le32(&now[i])) +
                       ")";
        }
    }
    return "";
}

}  // namespace

std::unique_ptr<made_image> make_image(const shape& s)
{
    auto made = std::make_unique<made_image>();
    made->path = made->dir.file("card.img");
    // Only a pointer is kept, and check_with_tools reads through it, so the shape must outlive the
    // made image.
    made->image.vshape = &s;
    if (s.formatted_here) {
        // The formatted bytes may stop before the end of the volume. truncate extends the file to
        // the size their geometry gives, and the added part reads as zeros.
        std::vector<uint8_t> b = format_volume(s);
        testlib::write_at(made->path, 0, b);
        must("truncate -s " + std::to_string(testlib::geometry_of(b, 0).volume_bytes()) + " " +
             shell_quote(made->path));
    } else {
        // mkfs.fat takes the volume size from the file, so the file must have its final length
        // first.
        must("truncate -s " + std::to_string(s.volume_bytes) + " " + shell_quote(made->path));
        // With --invariant the volume ID and timestamps are constants, so a shape gives the same
        // image each time.
        std::string cmd = "mkfs.fat --invariant -F " + std::to_string(s.fat_bits) + " -S " +
                          std::to_string(s.sector_bytes) + " -s " +
                          std::to_string(s.sectors_per_cluster) + " -f " + std::to_string(s.fats);
        if (s.root_entries)
            cmd += " -r " + std::to_string(s.root_entries);
        must(cmd + " " + shell_quote(made->path) + " 2>&1");
    }
    if (s.prefilled) {
        std::string host = made->dir.file("prefill");
        must("mkdir -p " + shell_quote(host));
        // Each file gets its own seed, so their patterns differ, and the seed also gives the host
        // file a plain ASCII name.
        uint32_t seed = 100;
        for (const foreign& f : PREFILL) {
            initial_entry e;
            // An entry carries two paths: display is the UTF-8 one that mtools lists, path is the
            // one the library sees, rebuilt component by component so that the 31-character cut
            // applies to each name and not to the whole path.
            e.display = f.path;
            std::string lib;
            std::string rest = f.path;
            std::stringstream parts(rest.substr(1));
            for (std::string part; std::getline(parts, part, '/');)
                lib += "/" + library_view(part);
            e.path = lib;
            e.directory = f.size < 0;
            if (e.directory) {
                must(mtools(made->path, "mmd") + shell_quote(std::string("::") + f.path));
            } else {
                e.bytes = testlib::pattern_bytes(static_cast<size_t>(f.size), ++seed);
                std::string file = host + "/f" + std::to_string(seed);
                testlib::write_at(file, 0, e.bytes);
                // truncate creates a missing file, so mcopy has a source even if writing no bytes
                // made none.
                if (f.size == 0)
                    must("truncate -s 0 " + shell_quote(file));
                must(mtools(made->path, "mcopy") + shell_quote(file) + " " +
                     shell_quote(std::string("::") + f.path));
            }
            made->image.entries.push_back(e);
        }
    }
    if (s.top_bits)
        set_top_bits(made->path);
    // After the top bits: a mirror's entries that the recovery makes equal
    // to the first FAT's lose theirs.
    lay_start_state(s, made->path, made->image.entries);
    // Taken last, so the base includes everything laid above. It may be shorter than the volume,
    // which is why the device size is kept apart.
    made->image.base = data_prefix(made->path);
    made->image.device_bytes = file_size(made->path);
    return made;
}

std::string check_with_tools(const made_image& made, const executor& x)
{
    if (made.image.vshape->top_bits) {
        if (std::string e = top_bits_kept(made.path); !e.empty())
            return e;
    }
    std::string image = made.dir.file("after.img");
    must("cp --sparse=always " + shell_quote(made.path) + " " + shell_quote(image));
    {
        int fd = open(image.c_str(), O_WRONLY);
        if (fd < 0)
            return "cannot write " + image;
        // Pages the run did not change still equal the copied image, so writing these alone makes
        // the copy match the device.
        for (uint64_t page : mem_device::changed_pages()) {
            std::vector<uint8_t> b = mem_device::bytes(page, mem_device::PAGE_BYTES);
            if (pwrite(fd, b.data(), b.size(), off_t(page)) != ssize_t(b.size())) {
                close(fd);
                return "cannot write " + image;
            }
        }
        close(fd);
    }

    testlib::run_result fsck = run("fsck.fat -n " + shell_quote(image));
    std::istringstream lines(fsck.output);
    std::string extra;
    int n = 0;
    for (std::string line; std::getline(lines, line); ++n) {
        // fsck.fat can print a remark and still exit with 0, so each line other than the opening
        // banner and the closing count of files and clusters is taken as a finding.
        bool banner = n == 0 && line.rfind("fsck.fat ", 0) == 0;
        bool summary =
            line.rfind(image + ": ", 0) == 0 && line.find(" files, ") != std::string::npos;
        if (!banner && !summary)
            extra += line + "\n";
    }
    if (fsck.status != 0 || !extra.empty())
        return "fsck.fat -n (status " + std::to_string(fsck.status) + "):\n" + fsck.output;

    std::vector<initial_entry> tree = x.expected_tree();
    std::set<std::string> want;
    // Built in the form of mdir -b, which prints full paths and ends directories with a slash:
    // "::/Photos 2019/" and "::/README.TXT". Both sides are sets, so the order of the listing does
    // not matter.
    for (const initial_entry& e : tree)
        want.insert("::" + e.display + (e.directory ? "/" : ""));
    testlib::run_result dir = run(mtools(image, "mdir") + "-/ -b ::/");
    std::set<std::string> got;
    std::istringstream dl(dir.output);
    for (std::string line; std::getline(dl, line);) {
        // An empty root: mdir finds nothing to list.
        if (!line.empty() && !(want.empty() && line == "mdir: File \"::/\" not found"))
            got.insert(line);
    }
    if (got != want) {
        std::string report = "mdir lists:\n";
        for (const std::string& g : got) {
            if (!want.count(g))
                report += "  only on the volume: " + g + "\n";
        }
        for (const std::string& w : want) {
            if (!got.count(w))
                report += "  missing: " + w + "\n";
        }
        return report;
    }
    // With no entries the pattern given to mcopy below would match nothing and count as a failure.
    if (tree.empty())
        return "";
    std::string out = made.dir.file("out");
    // Starts from an empty directory, so files from an earlier check cannot pass for ones copied
    // now.
    must("rm -rf " + shell_quote(out) + " && mkdir " + shell_quote(out));
    // The pattern is quoted so that mtools expands it inside the image, not the shell on the host.
    testlib::run_result copied =
        run(mtools(image, "mcopy") + "-s -n " + shell_quote("::/*") + " " + shell_quote(out + "/"));
    if (copied.status != 0)
        return "mcopy -s failed:\n" + copied.output;
    // Only the stretches whose content the model knows are compared, each at its own start offset
    // in the file.
    for (const auto& [path, known] : x.known_bytes()) {
        std::string file = out + path;
        for (const auto& [start, b] : known) {
            std::vector<uint8_t> got_bytes = testlib::read_at(file, start, b.size());
            if (got_bytes != b)
                return "mtools reads other bytes in " + path + " at " + std::to_string(start);
        }
    }
    // Sizes are compared separately, since the known stretches need not reach the end of a file.
    std::map<std::string, uint64_t> sizes = x.file_sizes();
    for (const initial_entry& e : tree) {
        if (e.directory)
            continue;
        struct stat st {};
        if (stat((out + e.display).c_str(), &st) != 0)
            return "mcopy did not copy " + e.display;
        if (uint64_t(st.st_size) != sizes[e.display])
            return "mtools reads " + e.display + " as " + std::to_string(st.st_size) +
                   " bytes, expected " + std::to_string(sizes[e.display]);
    }
    return "";
}

}  // namespace fat_model
