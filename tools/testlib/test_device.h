// A device for FAT library tests: the four part_handle callbacks over an
// image file, written straight through (no deferral). It counts calls,
// checks every request lies inside the allowed range, and can fail on
// purpose at the n-th read or write.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "card_tool/part.h"

namespace testlib {

struct device_request {
    bool write;
    uint64_t offset;
    uint32_t length;
};

struct test_device_stats {
    int reads = 0;
    int writes = 0;
    int read_intervals = 0;   // calls of the interval reader
    int write_intervals = 0;  // calls of the interval writer
    int out_of_range = 0;     // requests outside [low, high)
};

class test_device {
public:
    // Opens the image for reading and writing; one test_device at a time.
    explicit test_device(const std::string& image_path);
    ~test_device();
    test_device(const test_device&) = delete;
    test_device& operator=(const test_device&) = delete;

    // A part_handle filled with the four callbacks, for fat_mount; type and
    // offset as part_open would set them.
    part_handle* handle(uint32_t start_sector = 0, uint8_t type = PARTITION_TYPE_NO_TABLE);

    // Requests outside [low, high) are refused and counted.
    void set_range(uint64_t low, uint64_t high);
    // The n-th read or write from now (1 = the next one) fails; 0 = never.
    void fail_read_at(int n);
    void fail_write_at(int n);
    // Log every request (for tests that check what was touched).
    void set_logging(bool on);

    const test_device_stats& stats() const;
    const std::vector<device_request>& log() const;
    void reset_stats();

private:
    part_handle part_{};
};

}  // namespace testlib
