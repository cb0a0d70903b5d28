// The block device's commit: the queue written to the card stretch by
// stretch, phase by phase, in the order of commit_order.h, with a flush
// after each phase, and the records of a phase that overlap or follow each
// other on the card written once, as one extent with its final bytes
// (R8..R10 of commit_order.h). The
// block device hands the queue down at blockdev_close(1); tests read the
// steps and calls of a queue without writing it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "card_tool/pending_write.h"
#include "fat/fat_device.h"

// The queue as the commit reads it: the records from head on, in queue
// order, each one's phase at the same index of phases, and the barriers as
// queue positions (the records before each).
struct queued_writes {
    const pending_write* head;
    std::span<const write_phase> phases;
    std::span<const size_t> barriers;
};

// One step of the commit: write a queued record of phase, or (record null)
// flush the card, ending phase.
struct commit_step {
    const pending_write* record;
    write_phase phase;
};

// What the commit of queue will do, in order: the records, with a flush
// after each phase of each stretch (commit_order.h). Writes and prints
// nothing; memory exhaustion sounds the alarm.
std::vector<commit_step> blockdev_commit_steps(const queued_writes& queue);

// One system call of the commit: a write of length bytes at offset (an
// extent of one phase, at most commit_call_bytes at a time), or a flush
// ending phase.
constexpr int32_t COMMIT_CALL_BYTES = 64 * 1024;
struct commit_call {
    bool flush;
    write_phase phase;
    int64_t offset;
    int32_t length;
    std::vector<uint8_t> bytes;  // of a write
};

// The calls commit_queue would make for queue, in order, with the bytes of
// each write. Writes and prints nothing.
std::vector<commit_call> blockdev_commit_calls(const queued_writes& queue);

// Writes queue to the card open as fd, in the calls of
// blockdev_commit_calls. A failed or short write or flush is reported on
// standard error as it happens; its phase is still written to its end and
// flushed, then one line says the commit stopped and nothing later is
// written (R10). No result: the caller's output is that of a commit that
// succeeded.
void commit_queue(int fd, const queued_writes& queue);

// The name of a write phase: "allocate", "reference", "release", "summary".
const char* write_phase_name(write_phase phase);
