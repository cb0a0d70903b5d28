/*
 * Makes scratch files through POSIX calls and reads or patches them at byte offsets. Each function
 * that takes a path opens it afresh and closes it before it ends, so no descriptor or file
 * position is shared between calls. A failed open throws, except in slurp, which gives an empty
 * string.
 */
#include "test_support/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "test_support/card_image.h"

namespace testlib {

temp_dir::temp_dir()
{
    char templ[] = "/tmp/muro-test-XXXXXX";
    // mkdtemp fills in the X's in place, so the template has to be a writable array.
    if (!mkdtemp(templ))
        throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

temp_dir::~temp_dir()
{
    run("rm -rf " + shell_quote(path_));
}

void write_at(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes)
{
    // No O_TRUNC: bytes outside the written range stay, which lets make_file set the size first
    // and add the pattern afterwards.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    ssize_t n = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    close(fd);
    if (n != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("short write to " + path);
}

std::vector<uint8_t> read_at(const std::string& path, uint64_t offset, size_t length)
{
    std::vector<uint8_t> out(length);
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    ssize_t n = pread(fd, out.data(), length, static_cast<off_t>(offset));
    close(fd);
    // A failed read gives an empty vector and a short one is cut: 100 bytes asked for at offset
    // 480 of a 512-byte file return 32.
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

void make_file(const std::string& path, uint64_t size, size_t pattern_length, uint32_t seed)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool sized = fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) == 0;
    if (fd >= 0)
        close(fd);
    if (!sized)
        throw std::runtime_error("cannot create " + path);
    if (pattern_length)
        write_at(path, 0, pattern_bytes(pattern_length, seed));
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace testlib
