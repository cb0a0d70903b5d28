// A device for FAT library tests: the four part_handle callbacks over an
// image file, written straight through (no deferral), or over a copy of it
// in memory (the in-memory device, test_support/mem_device.h) that can be
// put back as loaded between runs. It counts calls,
// checks every request lies inside the allowed range, and fails calls on
// purpose: the n-th read or write, or every call after the n-th. Writes
// are made at once; the write phase each belongs to and the barriers are
// recorded.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "fat/fat_device.h"

namespace testlib {

struct device_request {
    bool write;
    uint64_t offset;
    uint32_t length;
    write_phase phase = write_phase::reference;  // of a write: the one last entered
};

struct test_device_stats {
    int reads = 0;
    int writes = 0;
    int read_intervals = 0;   // calls of the interval reader
    int write_intervals = 0;  // calls of the interval writer
    int out_of_range = 0;     // requests outside [low, high)
    int injected = 0;         // calls failed on purpose
    int barriers = 0;         // calls of barrier
};

// Which calls a fail_after plan counts and fails.
enum class call_kind { read, write, any };

class test_device {
public:
    enum class storage { file, memory };

    // Opens the image; one test_device at a time. In memory, the image is
    // loaded once, the file is never written, and requests are confined to
    // the image's size.
    explicit test_device(const std::string& image_path, storage where = storage::file);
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
    // From now on, the first n calls of the kind succeed and every later one
    // fails (n = 0: all fail). The plan stays until clear_faults.
    void fail_after(call_kind kind, int n);
    void clear_faults();
    // Log every request (for tests that check what was touched).
    void set_logging(bool on);

    const test_device_stats& stats() const;
    const std::vector<device_request>& log() const;
    // The requests failed on purpose, in order (always recorded).
    const std::vector<device_request>& injected() const;
    void reset_stats();

    // Memory storage only. The offsets of the 4 KiB pages that differ from
    // the image as loaded; putting the loaded image back (faults and stats
    // cleared too).
    std::vector<uint64_t> changed_pages() const;
    void restore();
    // Stores the current bytes of the changed pages into a file holding the
    // image as loaded, or (put_back) the loaded bytes of those pages again.
    void write_changes_to(const std::string& path, bool put_back = false) const;
    // The bytes at [offset, offset + length) as they are now.
    std::vector<uint8_t> bytes(uint64_t offset, size_t length) const;

private:
    part_handle part_{};
};

}  // namespace testlib
