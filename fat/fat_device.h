// The device contract of the FAT library: the partition record and the
// callbacks through which the library reaches the device. The library opens
// nothing itself; a device (the card tool's card adapter, a test device, the
// fuzzers' in-memory card) supplies these callbacks, and part_open fills the
// record. Devices depend on this header, never the reverse.
//
// For every callback:
// - offset is an absolute byte offset from the start of the opened device,
//   not of the partition: the library adds the partition's start itself.
// - The result is 1 for success and 0 for failure; the library tests only
//   for zero and never retries. After a failed read the buffer's bytes mean
//   nothing.
// - The device may defer writes (the card tool queues them all until its
//   commit), but a read must return everything written earlier through
//   write, write_interval and write_run, committed or not: the library reads back the
//   FAT entries and directory entries it wrote. What it keeps between calls
//   never outlives one of its own writes: the last directory chunk and FAT
//   sector read by fat_dir_read and fat_file_read (dropped by every write),
//   and the index of one directory's names and free slots (kept up to date
//   by its writes; every name found in it is read back from the device).
#pragma once
#include <cstdint>

// part_handle.type: what fat_mount makes of the volume, or how part_open
// found it.
constexpr uint8_t PARTITION_TYPE_FAT16 = 0x06;
constexpr uint8_t PARTITION_TYPE_FAT32 = 0x0B;
constexpr uint8_t PARTITION_TYPE_NO_TABLE = 0xFF;

// Reads length bytes at offset into buffer. Nonzero only when all of them
// are there, with the device's earlier writes laid over them. The library
// cuts every length to 16 bits before the call.
using part_read_fn = int (*)(uint64_t offset, uint8_t* buffer, uint16_t length);

// Takes length bytes from buffer for offset. The buffer is read only and not
// kept: the library reuses it as soon as the call returns, so a deferring
// device copies the bytes. Nonzero when they are taken; later reads see them.
using part_write_fn = int (*)(uint64_t offset, const uint8_t* buffer, uint16_t length);

// Optional. Takes count FAT entries of width bytes (2 or 4) for offset: the
// little-endian values first, first + step, first + 2 * step, ... each cut
// to the width; the same as a write of those bytes, without them. A
// deferring device can hold the run as its description, so that its memory
// does not grow with the entries a run changes. Nonzero when taken; later
// reads see the bytes. When null, the library writes the bytes through
// write, at most 0xFFFF of them a call.
using part_write_run_fn = int (*)(uint64_t offset, uint8_t width, uint32_t first, uint32_t step,
                                  uint32_t count);

// Per-chunk callback of read_interval: gets the chunk just read, its offset
// and the caller's user pointer; nonzero to go on, 0 to stop. It may use the
// device again, reads and writes alike; its writes show in the chunks read
// after it returns, never in the one it holds.
using read_chunk_fn = int (*)(uint8_t* buffer, uint64_t offset, void* user);

// Per-chunk callback of write_interval: fills buffer with the bytes that
// belong at offset and returns their count, 0 for no more.
using write_chunk_fn = uint16_t (*)(uint8_t* buffer, uint64_t offset, void* user);

// Reads [offset, offset + length) in whole chunks of interval bytes into
// buffer (at least interval long) and hands each chunk to callback before
// reading the next: each chunk is read before the callback sees it, so
// writes the callback makes land in later chunks only (a chunk of many
// slots does not show a write to its own later slots). A remainder shorter
// than interval is never read. 1 when the callback returned 0 or no whole
// chunk remains; 0 for a null buffer or callback, interval 0, length below
// interval, or a failed chunk read, which ends the walk at once. The library
// walks directories with it in chunks of 4 KiB, 512 or 32 bytes, the largest
// the position is aligned to, and counts free FAT entries 32 bytes a chunk.
using part_read_interval_fn = int (*)(uint64_t offset, uint8_t* buffer, uint16_t interval,
                                      uint32_t length, read_chunk_fn callback, void* user);

// Asks callback for chunk after chunk and writes each at the current offset,
// which then moves past it. length 0 means no limit. 1 when the callback
// returned 0 or exactly length bytes were written; 0 for a null buffer or
// callback, a failed chunk write, or a chunk that would pass a nonzero
// length (that chunk is not written; earlier ones stay written). The library
// zero-fills a new cluster with it, 16 bytes a chunk.
using part_write_interval_fn = int (*)(uint64_t offset, uint8_t* buffer, uint32_t length,
                                       write_chunk_fn callback, void* user);

// The crash guarantee, as rules that code and tests cite (R1..R7 and R11
// here: what the library asks of a device and promises; R8..R10 in
// card_tool/commit_order.h: how the card tool's commit keeps them).
//
// R1 The medium. Assumed of it, and nothing more: a 512-byte sector lands
//    whole or not at all; writes between two flushes land in any order and
//    any subset; a flush that returns success means every earlier write is
//    durable. Without a flush between them, no write is ordered after another.
// R2 Phases. The library tags every write with its phase; a phase may write
//    only this:
//    - allocate: new FAT runs in every copy, new directory clusters zeroed
//      and filled with "." and "..", file data, end markers turned into
//      deleted slots; nothing refers to any of it yet.
//    - reference: directory entries and FAT links that make the allocated
//      clusters part of a file, a directory or a chain; marking an entry
//      deleted.
//    - release: clusters freed once nothing refers to them, the old entry of
//      a moved file, and the new size of a file whose chain grew by a link:
//      the link must be durable first, or the size would outrun the chain.
//    - summary: the FS-information sector.
//    A deferring device writes phase by phase in that order, and within a
//    phase writes the later of two writes that overlap after the earlier
//    (the medium lands the rest of a phase in any order anyway, R1); it
//    makes each phase durable (a flush, R1) before the next begins. A device that writes through,
//    in program order, may ignore the phases.
// R3 Barrier (part_barrier_fn): every write made before it is durable
//    before any write made after it reaches the medium.
// R4 Stretches. Where writes overlap, their order decides the final bytes:
//    a write may not reach the medium before an earlier one it overlaps. So
//    when a write overlaps an earlier write of a later phase, everything
//    before it is written first (all its phases, durable) and the phases
//    start again from it. The medium ends byte for byte as if every write
//    had been made in program order.
// R5 A power cut at any moment leaves the phases completed, plus any subset
//    of the sectors of the phase in progress (R1). That is safe: nothing a
//    durable entry or chain refers to is free, because allocate made it
//    durable before reference pointed at it, and release frees only what no
//    durable reference reaches any more; no user entry or chain is changed
//    before what it will point to is durable. Every file and directory that
//    was there before keeps its entry, chain and bytes (a file grown in
//    place keeps its old size and bytes until its new size lands). A file
//    the run writes is absent, of size 0, or complete. What fsck may find, and
//    nothing else: lost clusters (allocated, not yet or no longer
//    referenced), a stale free count, FAT copies that differ (R6), orphan
//    long-name slots (a torn entry set, or a deleted one), and a chain
//    longer than its file's size (a link durable, its size not yet). One
//    more state, of a move only: the file under both names (its new entry
//    durable, the old one's release not yet). The recovery reports that as
//    a cross-link and leaves it; the card tool never moves.
// R6 FAT copies. Within a phase cut short the copies may differ on entries
//    that phase writes: the library writes the mirrors before the first FAT,
//    and the medium may land them in any order anyway (R1). Entries of
//    completed phases agree in every copy. The first FAT is the one read, by
//    this library and by fsck ("Using first FAT"), and on its own it is in
//    the state R5 describes, whichever copies landed: each of its entries
//    holds the old value or the new one, and whatever a write points to
//    was made durable in an earlier phase. So no file is lost to a difference.
// R7 Failures. A device that fails a write or a flush of a phase still
//    reports the failure, writes nothing of a later phase, and so leaves the
//    medium as a power cut in that phase would (R5).
// R11 The mark. While its writes are under way a volume carries the marks
//    other systems read: the boot sector's dirty flag set and the
//    clean-shutdown bit of FAT entry 1 clear. fat_volume_mark writes them and
//    then calls the barrier (R3), so they are durable before any write they
//    cover; fat_unmount clears them only after its own barrier, once every
//    earlier write is durable. A power cut at any moment in between leaves a
//    marked volume in a state R5 allows, and the next run that finds the
//    mark puts it right (fat_volume_recover) before it writes anything else.
//    The recovery keeps R2..R5 itself: a cut during it leaves a marked
//    volume that the next recovery puts right.
enum class write_phase : uint8_t { allocate, reference, release, summary };
constexpr int WRITE_PHASE_COUNT = 4;

// The writes from now on belong to phase, until the next call.
using part_phase_fn = void (*)(write_phase phase);

// Barrier: every write made before the call reaches the medium before any
// write made after it. A deferring device keeps the barrier in its queue;
// a device that writes through makes its writes durable. Nonzero when
// taken. The library calls it when a volume is unmounted.
using part_barrier_fn = int (*)();

// The partition record: the only object the library is given for reaching
// the device. fat_mount refuses one whose read, write or write_interval is
// null.
// phase and barrier may be null: the device then needs no ordering;
// write_run may be null too.
struct part_handle {
    part_read_fn read;
    part_read_interval_fn read_interval;
    part_write_fn write;
    part_write_interval_fn write_interval;
    uint8_t type;     // 0 = free, 0xFF = opened without a table entry
    uint32_t offset;  // volume start in 512-byte sectors, added to every position
    uint32_t length;  // table entry's sector count
    part_phase_fn phase;
    part_barrier_fn barrier;
    part_write_run_fn write_run;
};

// Tells the device the phase of the writes that follow, when it asks.
inline void part_enter_phase(const part_handle* part, write_phase phase)
{
    if (part->phase)
        part->phase(phase);
}

// read_interval and write_interval made of a device's plain read or write
// function, keeping the contract above: a device need write only those.
// read_in_intervals is inline so that a device's read, called for every
// chunk of a directory walk or a free count, is inlined into the loop.
inline int read_in_intervals(part_read_fn read, uint64_t offset, uint8_t* buffer, uint16_t interval,
                             uint32_t length, read_chunk_fn callback, void* user)
{
    if (!buffer || interval == 0 || !callback || length < interval)
        return 0;
    for (;;) {
        if (!read(offset, buffer, interval))
            return 0;
        if (!callback(buffer, offset, user))
            return 1;
        length -= interval;
        if (length < interval)
            return 1;
        offset += interval;
    }
}
int write_in_intervals(part_write_fn write, uint64_t offset, uint8_t* buffer, uint32_t length,
                       write_chunk_fn callback, void* user);

// The bytes of a FAT run as write_run describes it: entries of width bytes
// (2 or 4), the little-endian values first, first + step, first + 2 * step,
// ... each cut to the width. Writes bytes [from, from + n) of that run into
// out, exactly n bytes; from and from + n may fall inside an entry. The one
// renderer of a run: the library's writes through write when a device has
// no write_run, and a deferring device's reads and commit of a run it holds.
void fat_run_bytes(uint8_t* out, uint8_t width, uint32_t first, uint32_t step, uint32_t from,
                   uint32_t n);
