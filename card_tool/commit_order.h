// The order in which the block device's commit writes its queue, so that a
// power cut at any moment leaves the card as the FAT library's write phases
// promise (fat/fat_device.h): stretch by stretch, phase by phase.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fat/fat_device.h"

struct queued_range {
    int64_t offset;
    int32_t length;
    write_phase phase;
};

// Marks, in the result of commit_order, where the card is flushed.
constexpr size_t commit_flush = SIZE_MAX;

// Indexes into queue in the order the commit writes them, with commit_flush
// after each phase that wrote something. The queue is cut into stretches at
// each barrier (a queue position: the records before it) and before each
// record that overlaps an earlier record of a later phase in its stretch;
// each stretch is written phase by phase, each phase in queue order. So
// every pair of overlapping records keeps its queue order, and the card ends
// byte for byte as if the queue had been written in order.
std::vector<size_t> commit_order(std::span<const queued_range> queue,
                                 std::span<const size_t> barriers);
