// Files for tests: a private temporary directory, and reading and writing
// bytes of a file at an offset.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace testlib {

// A private temporary directory, removed with everything in it.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes bytes at offset, creating the file if it is missing.
void write_at(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes);
// Bytes of the file at [offset, offset + length); what lies past its end is
// left out.
std::vector<uint8_t> read_at(const std::string& path, uint64_t offset, size_t length);
// A new file of the given size, starting with pattern_length pattern bytes
// (pattern_bytes of card_image.h); sparse beyond them.
void make_file(const std::string& path, uint64_t size, size_t pattern_length = 0,
               uint32_t seed = 1);
// The whole file; empty when it is missing.
std::string slurp(const std::string& path);

}  // namespace testlib
