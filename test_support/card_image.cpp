/*
 * Builds FAT images by composing shell command lines for the formatting tools, then reads and
 * changes them either through mtools or straight at byte offsets. The constructor sizes the file,
 * partitions it if asked and formats it; the other methods work on that one file through its path
 * and volume offset, which is why they can be const. File transfers pass through fixed scratch
 * names in the image's temporary directory, so calls on one object must not overlap. Digests and
 * copies share a walker that skips holes, and the pattern helpers at the end compute bytes without
 * any image.
 */
#include "test_support/card_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "fat/le.h"

namespace testlib {

run_result run(const std::string& command)
{
    // The status stays -1 when popen fails, and a command ended by a signal also gives -1. The
    // appended redirection binds to the last command of a pipeline.
    run_result r{-1, {}};
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.output.append(buf, n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string shell_quote(const std::string& s)
{
    // Inside single quotes the shell takes everything literally except the quote itself, so each
    // one closes the string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

static void must(const std::string& command)
{
    // Turns a non-zero status into an exception that carries the tool's output, so a constructor
    // whose setup fails never yields a half-made image.
    run_result r = run(command);
    if (r.status != 0)
        throw std::runtime_error("command failed: " + command + "\n" + r.output);
}

card_image::card_image(const card_layout& layout) : layout_(layout), path_(dir_.file("card.img"))
{
    // The start sector counts only with a partition table: sector 8192 gives byte 4194304.
    // Widening before the multiplication keeps starts of 4 GiB and more from wrapping at 32 bits.
    uint64_t start_bytes = layout.mbr ? uint64_t(layout.start_sector) * 512 : 0;
    volume_offset_ = start_bytes;
    uint64_t total = start_bytes + layout.volume_bytes;
    must("truncate -s " + std::to_string(total) + " " + shell_quote(path_));
    if (layout.mbr) {
        // Type 0x0c (FAT32 LBA) or 0x06 (FAT16); the tools do not care.
        std::string type = layout.fat_bits == 32 ? "c" : "6";
        // sfdisk takes start and size in 512-byte sectors, so a 64 MiB volume is written as
        // 131072. This must precede formatting, which fills the range the partition entry
        // describes.
        must("printf 'label: dos\\nstart=" + std::to_string(layout.start_sector) +
             ", size=" + std::to_string(layout.volume_bytes / 512) + ", type=" + type +
             "\\n' | sfdisk -q " + shell_quote(path_));
    }
    std::string cmd = "mkfs.fat --invariant -F " + std::to_string(layout.fat_bits) + " -s " +
                      std::to_string(layout.sectors_per_cluster) + " -f " +
                      std::to_string(layout.fat_copies);
    if (layout.root_entries)
        cmd += " -r " + std::to_string(layout.root_entries);
    // The offset is in sectors, while the size that ends the command is in 1 KiB blocks: 64 MiB is
    // passed as 65536.
    if (layout.mbr)
        cmd += " --offset=" + std::to_string(layout.start_sector);
    cmd += " " + layout.extra_mkfs_args + " " + shell_quote(path_) + " " +
           std::to_string(layout.volume_bytes / 1024);
    must(cmd);
}

std::string card_image::mtools_target() const
{
    // mtools takes the byte offset after "@@" as part of the image name, so path and offset are
    // quoted as one word.
    return "-i " + shell_quote(path_ + "@@" + std::to_string(volume_offset_));
}

run_result card_image::mtools(const std::string& command, const std::string& args) const
{
    // The arguments go to the shell as they are, so callers quote their own paths.
    return run("MTOOLS_SKIP_CHECK=1 " + command + " " + mtools_target() + " " + args);
}

void card_image::put_file(const std::string& card_path, const std::vector<uint8_t>& data) const
{
    std::string host = dir_.file("put.bin");
    FILE* f = fopen(host.c_str(), "wb");
    if (!f)
        throw std::runtime_error("cannot write " + host);
    // An empty vector may have a null data pointer. Opening the file has already created it empty,
    // so there is nothing to write.
    if (!data.empty())
        fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    run_result r = mtools("mcopy", "-o " + shell_quote(host) + " " + shell_quote("::" + card_path));
    if (r.status != 0)
        throw std::runtime_error("mcopy failed: " + r.output);
}

void card_image::put_files(const std::string& card_dir,
                           const std::vector<std::pair<std::string, size_t>>& files) const
{
    // The counter is shared by all images in the process and grows with each call, so a batch
    // never lands in a directory holding an earlier batch's files.
    static int batch = 0;
    std::string host = dir_.file("src" + std::to_string(++batch));
    must("mkdir -p " + shell_quote(host));
    std::string args = "-o";
    uint32_t seed = 0;
    for (const auto& [name, size] : files) {
        std::string path = host;
        path += "/";
        path += name;
        write_at(path, 0, pattern_bytes(size, ++seed));
        args += " ";
        args += shell_quote(path);
    }
    run_result r = mtools("mcopy", args + " " + shell_quote("::" + card_dir + "/"));
    if (r.status != 0)
        throw std::runtime_error("mcopy failed: " + r.output);
}

std::vector<uint8_t> card_image::get_file(const std::string& card_path) const
{
    std::string host = dir_.file("get.bin");
    // Removing the previous call's copy keeps its bytes from being taken for this file's.
    run("rm -f " + shell_quote(host));
    run_result r = mtools("mcopy", "-n " + shell_quote("::" + card_path) + " " + shell_quote(host));
    if (r.status != 0)
        throw std::runtime_error("mcopy out failed: " + r.output);
    std::vector<uint8_t> data;
    FILE* f = fopen(host.c_str(), "rb");
    if (!f)
        return data;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}

void card_image::make_dir(const std::string& card_path) const
{
    run_result r = mtools("mmd", shell_quote("::" + card_path));
    if (r.status != 0)
        throw std::runtime_error("mmd failed: " + r.output);
}

run_result card_image::fsck(const std::string& flags) const
{
    // A volume at offset 0 is checked in place, so flags that repair change the image itself. For
    // a partitioned image they change just the temporary copy, which is deleted afterwards.
    if (volume_offset_ == 0)
        return run("fsck.fat " + flags + " " + shell_quote(path_));
    std::string volume = dir_.file("volume.img");
    copy_sparse(path_, volume_offset_, layout_.volume_bytes, volume);
    run_result r = run("fsck.fat " + flags + " " + shell_quote(volume));
    unlink(volume.c_str());
    return r;
}

std::vector<uint8_t> card_image::read_bytes(uint64_t offset, size_t length) const
{
    std::vector<uint8_t> out(length);
    int fd = open(path_.c_str(), O_RDONLY);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path_);
    // The offset counts from the start of the image, not of the volume. A range running past the
    // end of the file comes back short and throws.
    ssize_t n = pread(fd, out.data(), length, static_cast<off_t>(offset));
    close(fd);
    if (n != static_cast<ssize_t>(length))
        throw std::runtime_error("short read of " + path_);
    return out;
}

void card_image::write_bytes(uint64_t offset, const std::vector<uint8_t>& bytes) const
{
    int fd = open(path_.c_str(), O_WRONLY);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path_);
    ssize_t n = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    close(fd);
    if (n != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("short write of " + path_);
}

std::string card_image::digest() const
{
    return content_digest(path_);
}

namespace {

// Calls visit(offset, bytes, n) for pieces of [from, to) that hold data,
// piece bytes each (less at the end), at offsets from + k * piece; holes
// are never read.
template <typename Visit>
void for_each_data_piece(int fd, off_t from, off_t to, off_t piece, Visit visit)
{
    std::vector<uint8_t> buffer(static_cast<size_t>(piece));
    off_t next = from;  // everything before it is visited
    while (next < to) {
        // With no data left at or after this position lseek returns -1, which ends the walk just
        // as data beyond the range does.
        off_t data = lseek(fd, next, SEEK_DATA);
        if (data < 0 || data >= to)
            return;
        // The end of a file counts as a hole, so data reaching it still gets an end here; the
        // minimum keeps the walk inside the range.
        off_t hole = std::min(lseek(fd, data, SEEK_HOLE), to);
        // Rounds down to the piece grid counted from the start of the range: with from 0 and
        // pieces of 4096, data at 10000 starts the visit at 8192. A piece that begins before the
        // hole is read whole, and any hole bytes inside it read as zeros.
        off_t pos = std::max(next, from + (data - from) / piece * piece);
        for (; pos < hole; pos += piece) {
            size_t n = static_cast<size_t>(std::min(piece, to - pos));
            if (pread(fd, buffer.data(), n, pos) != static_cast<ssize_t>(n))
                throw std::runtime_error("read failed");
            visit(pos, buffer.data(), n);
        }
        next = pos;
    }
}

}  // namespace

// FNV-1a over every non-zero 4 KiB piece and its offset, then the size: equal
// contents give equal digests whatever blocks the file system allocated, and
// holes are never read (reading a sparse image of several GiB whole takes
// minutes on a busy machine).
std::string content_digest(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    struct stat st {};
    fstat(fd, &st);
    uint64_t hash = 14695981039346656037ull;
    auto mix = [&](const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i)
            hash = (hash ^ p[i]) * 1099511628211ull;
    };
    // Splitting the number by shifts, low byte first, makes the digest independent of the host's
    // byte order.
    auto mix_number = [&](uint64_t value) {
        uint8_t b[8];
        for (int i = 0; i < 8; ++i)
            b[i] = static_cast<uint8_t>(value >> (8 * i));
        mix(b, 8);
    };
    for_each_data_piece(fd, 0, st.st_size, 4096, [&](off_t pos, const uint8_t* p, size_t n) {
        if (std::any_of(p, p + n, [](uint8_t b) { return b != 0; })) {
            // Mixing in the offset makes the same bytes at another place give another digest.
            mix_number(static_cast<uint64_t>(pos));
            mix(p, n);
        }
    });
    close(fd);
    // Trailing zeros leave no trace in the pieces, so the size is what tells apart files that
    // differ only in their length of zeros.
    mix_number(static_cast<uint64_t>(st.st_size));
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

void copy_sparse(const std::string& from, uint64_t offset, uint64_t length, const std::string& to)
{
    int in = open(from.c_str(), O_RDONLY);
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Setting the full length first leaves ranges that are never written as holes, including one
    // at the end.
    if (in < 0 || out < 0 || ftruncate(out, static_cast<off_t>(length)) != 0)
        throw std::runtime_error("cannot copy " + from + " to " + to);
    for_each_data_piece(
        in, static_cast<off_t>(offset), static_cast<off_t>(offset + length), 64 << 10,
        [&](off_t pos, const uint8_t* p, size_t n) {
            // Positions arrive as source offsets; subtracting the range's start puts its first
            // byte at 0 in the copy.
            if (pwrite(out, p, n, pos - static_cast<off_t>(offset)) != static_cast<ssize_t>(n))
                throw std::runtime_error("write failed: " + to);
        });
    close(in);
    close(out);
}

std::vector<uint8_t> pattern_bytes(size_t length, uint32_t seed)
{
    std::vector<uint8_t> out(length);
    // The multiplier is odd, so different seeds give different starting states modulo 2^32.
    uint32_t x = seed * 2654435761u + 12345;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23 because the low bits of such a generator repeat after short periods.
        // A shorter pattern is a prefix of a longer one with the same seed.
        b = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

std::vector<uint8_t> run_bytes(int width, uint32_t first, uint32_t step, uint32_t count)
{
    // The width must be 2 or 4, as the buffer is sized by it and anything but 2 is stored as four
    // bytes. Width 2, first 3, step 1, count 3 gives 03 00 04 00 05 00.
    std::vector<uint8_t> out(size_t{count} * width);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t v = first + step * i;
        if (width == 2)
            put_le16(&out[size_t{i} * 2], static_cast<uint16_t>(v));
        else
            put_le32(&out[size_t{i} * 4], v);
    }
    return out;
}

}  // namespace testlib
