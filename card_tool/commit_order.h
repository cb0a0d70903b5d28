// The order in which the block device's commit writes its queue, so that a
// power cut at any moment leaves the card as the FAT library's write phases
// promise (fat/fat_device.h): stretch by stretch, phase by phase.
//
// How the commit (commit_queue in card_tool/commit.cpp, which
// blockdev_close(1) calls) keeps the rules R1..R7 of fat/fat_device.h:
// R8  Order. The queue is written stretch by stretch; each stretch phase by
//     phase (allocate, reference, release, summary), with one fdatasync
//     after each phase that wrote something. Within a phase the records go
//     by offset, layer by layer: a record's layer is one above the highest
//     layer of the earlier records of its phase that it overlaps, so of two
//     records that overlap the earlier is laid first, as R2 asks. The
//     records of a phase that overlap or follow each other on the card are
//     one extent, written once with its final bytes, by offset, a buffer at
//     a time: the commit's one merge, write_extents in commit.cpp. No byte
//     is written twice between two flushes, so it does not matter that the
//     medium lands a phase's writes in any order (R1). (The queue merges
//     too, in blockdev.cpp: fewer records of the same bytes, each in one
//     phase and stretch.) Given R1, that keeps R2 and R3: a phase is durable
//     before the next starts.
// R9  Stretches. A stretch ends at each barrier and before each record that
//     overlaps an earlier record of a later phase in the stretch (R4). Every
//     pair of overlapping records keeps its queue order, so the card ends
//     byte for byte as if the queue had been written in order. A queue with
//     no barrier and no such overlap is one stretch: at most 4 flushes. The
//     preparation run's mark and its clearing are stretches of their own
//     (R11): at most 6 flushes on a card that needs no recovery; a recovery
//     is one more stretch, of at most 2 (reference, release).
// R10 Failures. A write that fails or is cut short, or a flush that fails,
//     is a failure of the phase its records belong to or the flush ends. Each is reported on
//     standard error as it happens; the rest of that phase is still written and its flush still
//     made; then the commit stops: no later phase of the stretch, no later stretch. One line on
//     standard error says so, "Commit stopped after the <phase> phase
//     failed: nothing later was written.", whenever a failure happened, the
//     last phase included. Without a successful flush nothing of the phase
//     is known to be durable (R1), so a later phase could point at what is
//     not there. The card is left as a power cut in the failed phase leaves
//     it (R5, R7); the program's output and exit are those of a commit that
//     succeeded.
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
constexpr size_t COMMIT_FLUSH = SIZE_MAX;

// Indexes into queue in the order the commit writes them, with COMMIT_FLUSH
// after each phase that wrote something. The queue is cut into stretches at
// each barrier (a queue position: the records before it) and before each
// record that overlaps an earlier record of a later phase in its stretch;
// each stretch is written phase by phase, each phase layer by layer and
// each layer by offset (R8). So every pair of overlapping records keeps its
// queue order, and the card ends byte for byte as if the queue had been
// written in order.
std::vector<size_t> commit_order(std::span<const queued_range> queue,
                                 std::span<const size_t> barriers);
