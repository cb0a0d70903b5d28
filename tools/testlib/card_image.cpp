/*
 * Builds a FAT card image in a temporary folder with command-line tools and gives tests access to
 * its files and raw bytes. The constructor sizes, partitions and formats the image, and the volume
 * offset it works out later tells mtools and fsck where the volume starts. External commands go
 * through run, with paths quoted by shell_quote. Setup, file transfers and raw access throw on
 * failure, while run, mtools and fsck return a result for the caller to check.
 */
#include "tools/testlib/card_image.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace testlib {

// Returns the command's output and exit status, or -1 if it could not be started or was ended by a
// signal. In a list of commands the added redirect covers only the last one.
run_result run(const std::string& command)
{
    run_result r{-1, {}};
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    // Reads to the end before pclose, since closing the pipe early could end the command with
    // SIGPIPE.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.output.append(buf, n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Inside single quotes only the quote itself is special, so each one closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s)
{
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
    run_result r = run(command);
    if (r.status != 0)
        throw std::runtime_error("command failed: " + command + "\n" + r.output);
}

card_image::card_image(const card_spec& spec) : spec_(spec)
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char templ[] = "/tmp/muro-card-XXXXXX";
    if (!mkdtemp(templ))
        throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
    path_ = dir_ + "/card.img";
    uint64_t start_bytes = spec.mbr ? uint64_t(spec.start_sector) * 512 : 0;
    volume_offset_ = start_bytes;
    // A 32 MiB volume at sector 8192 starts at 4194304 bytes, so the file is 36 MiB.
    uint64_t total = start_bytes + spec.volume_bytes;
    must("truncate -s " + std::to_string(total) + " " + shell_quote(path_));
    if (spec.mbr) {
        // Type 0x0c (FAT32 LBA) or 0x06 (FAT16); the tools do not care.
        std::string type = spec.fat_bits == 32 ? "c" : "6";
        must("printf 'label: dos\\nstart=" + std::to_string(spec.start_sector) + ", size=" +
             std::to_string(spec.volume_bytes / 512) + ", type=" + type + "\\n' | sfdisk -q " +
             shell_quote(path_));
    }
    // --invariant replaces random and time-based values with constants, so equal specs format
    // alike.
    std::string cmd = "mkfs.fat --invariant -F " + std::to_string(spec.fat_bits) + " -s " +
                      std::to_string(spec.sectors_per_cluster) + " -f " +
                      std::to_string(spec.fat_copies);
    if (spec.root_entries)
        cmd += " -r " + std::to_string(spec.root_entries);
    if (spec.mbr)
        cmd += " --offset=" + std::to_string(spec.start_sector);
    // mkfs.fat takes the size in units of 1024 bytes, so 32 MiB is passed as 32768, while --offset
    // above counts sectors.
    cmd += " " + spec.extra_mkfs_args + " " + shell_quote(path_) + " " +
           std::to_string(spec.volume_bytes / 1024);
    must(cmd);
}

card_image::~card_image()
{
    run("rm -rf " + shell_quote(dir_));
}

// mtools reads the number after @@ as a byte offset into the image.
std::string card_image::mtools_target() const
{
    return "-i " + shell_quote(path_ + "@@" + std::to_string(volume_offset_));
}

// args goes into the shell command as it is, so callers quote paths themselves. The variable turns
// off mtools' own checks of the disk's geometry.
run_result card_image::mtools(const std::string& command, const std::string& args) const
{
    return run("MTOOLS_SKIP_CHECK=1 " + command + " " + mtools_target() + " " + args);
}

// Goes through a scratch file in the card's folder. -o replaces an existing card file without
// asking.
void card_image::put_file(const std::string& card_path, const std::vector<uint8_t>& data) const
{
    std::string host = dir_ + "/put.bin";
    FILE* f = fopen(host.c_str(), "wb");
    if (!f)
        throw std::runtime_error("cannot write " + host);
    if (!data.empty())
        fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    run_result r = mtools("mcopy", "-o " + shell_quote(host) + " " + shell_quote("::" + card_path));
    if (r.status != 0)
        throw std::runtime_error("mcopy failed: " + r.output);
}

std::vector<uint8_t> card_image::get_file(const std::string& card_path) const
{
    std::string host = dir_ + "/get.bin";
    // Removes the copy left by an earlier call, so that old content cannot pass for this file's.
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

// A partitioned volume is first copied out to a file of its own. Repairs asked for in flags then
// change only that copy, whereas a bare volume is changed in place.
run_result card_image::fsck(const std::string& flags) const
{
    if (volume_offset_ == 0)
        return run("fsck.fat " + flags + " " + shell_quote(path_));
    std::string part = dir_ + "/volume.img";
    must("dd if=" + shell_quote(path_) + " of=" + shell_quote(part) + " bs=1M skip=" +
         std::to_string(volume_offset_) + " count=" + std::to_string(spec_.volume_bytes) +
         " iflag=skip_bytes,count_bytes conv=sparse status=none");
    run_result r = run("fsck.fat " + flags + " " + shell_quote(part));
    run("rm -f " + shell_quote(part));
    return r;
}

// The offset counts from the start of the image, not of the volume. A range running past the end
// throws.
std::vector<uint8_t> card_image::read_bytes(uint64_t offset, size_t length) const
{
    std::vector<uint8_t> out(length);
    int fd = open(path_.c_str(), O_RDONLY);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path_);
    ssize_t n = pread(fd, out.data(), length, static_cast<off_t>(offset));
    close(fd);
    if (n != static_cast<ssize_t>(length))
        throw std::runtime_error("short read of " + path_);
    return out;
}

void card_image::write_bytes(uint64_t offset, const std::vector<uint8_t>& bytes) const
{
    // Opened without O_TRUNC, so the bytes around the range stay as they are.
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
    run_result r = run("sha256sum " + shell_quote(path_));
    return r.output.substr(0, 64);
}

// The same seed gives the same bytes, and a shorter result is the start of a longer one. Bits 16
// to 23 are taken because the lowest bits of such a generator repeat after a few steps.
std::vector<uint8_t> pattern_bytes(size_t length, uint32_t seed)
{
    std::vector<uint8_t> out(length);
    uint32_t x = seed * 2654435761u + 12345;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

}  // namespace testlib
