// FAT16/FAT32 library: reaches the card only through a part_handle, whose
// callbacks a device supplies under the contract of fat/fat_device.h.
//
// Conventions of every call below:
// - Results: 1 for success and 0 for failure, unless the contract says
//   otherwise (a pointer or null, 2 for a name that exists, a byte count or
//   -1). A failure can leave earlier writes behind; each contract says which.
// - Writes: every write is tagged with its write_phase (fat_device.h) before
//   it is made; the contract names the phases, or says it writes nothing.
//   FAT entries are written to every FAT copy, the first copy last.
// - Prints: trace lines on standard output, named by their first words
//   (formats in the code). They are part of the behaviour: the card tool's
//   output and the tests compare them. "Prints nothing" is meant too.
// - Offsets (fat_start, data_start, entry_offset, ...) are 64-bit absolute
//   device byte offsets, the partition's start included; 0 means none.
// - One volume at a time, single-threaded, nothing allocated for a caller:
//   the volume record and the handles (two directory handles, one file
//   handle) are static pools; with alloc_cursor they are all the state kept
//   between calls.
#pragma once
#include <cstdint>
#include "fat/fat_device.h"

struct fat_entry_ops;

// The mounted volume: fat_mount sets its layout, which the other calls only
// read. The FAT type is part->type (PARTITION_TYPE_FAT16 or _FAT32); ops holds
// what differs between the two, chosen by fat_mount.
struct fat_volume {
    part_handle* part;         // null: no volume mounted
    const fat_entry_ops* ops;  // FAT16 or FAT32 entries, chosen at mount
    uint64_t volume_size;      // bytes of the whole volume, FATs and all
    uint64_t fat_start;        // the first FAT
    uint32_t fat_length;       // bytes of FAT that cover the clusters: entry count × width
    uint16_t bytes_per_sector;
    uint16_t bytes_per_cluster;
    uint64_t data_start;    // cluster 2
    uint64_t root_start;    // FAT16 only: the fixed root region, up to data_start
    uint32_t root_cluster;  // FAT32 only
    // Every FAT entry write goes to each FAT copy; reads use the first.
    uint8_t fat_copies;
    uint64_t fat_copy_bytes;  // distance from one FAT copy to the next
    // FAT32 FS-information sector, kept right through allocation and
    // freeing and written back at unmount when changed. fsinfo_offset 0:
    // none usable, nothing tracked.
    uint64_t fsinfo_offset;
    uint32_t fsinfo_free;
    uint32_t fsinfo_next_free;
    bool fsinfo_changed;
    // fat_volume_mark marked the volume: fat_unmount clears the marks.
    bool clear_marks;
};

// A directory entry as the library reads and writes it; callers own these
// records, the library keeps no pointer to them.
struct fat_dirent {
    // NUL-terminated, at most 31 characters: the long name (low bytes of its
    // characters) when the set has one that matches, else the 8.3 name as
    // read. Longer names are stored and compared cut to 31.
    char name[32];
    uint8_t attributes;      // the short entry's; FAT_ATTR_DIRECTORY for a directory
    uint32_t first_cluster;  // 0: no cluster (an empty file, or the root directory)
    uint32_t size;
    // First slot of the entry set: its first long entry when the long name
    // was taken, else the short entry. 0 only in the root's synthetic entry.
    uint64_t entry_offset;
};

struct fat_dir_handle {
    fat_volume* vol;   // null: free
    fat_dirent entry;  // the directory's own entry, copied at open
    // Where the next read starts: cluster 0 is the root's start (the FAT32
    // root cluster or the FAT16 fixed region); cluster 0 with next_offset at
    // the region's end follows the last entry of a chain (the next read ends).
    uint32_t next_cluster;
    uint16_t next_offset;      // bytes into that cluster or region
    uint32_t clusters_walked;  // chain steps since the start; bounds a looping chain
};

struct fat_file_handle {
    fat_volume* vol;  // null: free
    // Copied at open; its size and first_cluster are the live values that
    // read, write, seek and resize keep and write back.
    fat_dirent entry;
    uint64_t position;          // byte of the next read or write
    uint32_t position_cluster;  // the cluster holding it; 0: found again from first_cluster
};

// fat_entry_decode's user record.
struct fat_dir_read_state {
    fat_dirent* entry;      // being assembled
    uint32_t bytes_read;    // 32 for every slot decoded
    uint8_t checksum;       // of the long-name run under way
    uint8_t complete;       // set when a short entry completed `entry`
    uint8_t run_under_way;  // a long-name run is being assembled (its checksum may be 0)
};

// count_free16/32's user record.
struct free_counter {
    uint32_t count;        // zero entries seen so far
    uint32_t chunk_bytes;  // bytes of each chunk examined
};

constexpr uint8_t FAT_ATTR_DIRECTORY = 0x10;
constexpr uint8_t FAT_ATTR_LONG_NAME = 0x0F;

// Cluster from which fat_grow_chain looks for its next run; 3 at program
// start (cluster 2 is never handed out), moved past each run handed out.
// Process-wide: mounting does not reset it, and runs never wrap below it.
extern uint32_t alloc_cursor;

// Volume

// Reads the boot sector (and a valid FAT32 FS-information sector) and sets
// part->type. The static volume, or null: part, read, write or write_interval
// null (prints "1"), a volume mounted (prints nothing), a boot sector refused
// (record free, type unchanged). Writes nothing. Prints "aa", "fat_read_header",
// "read pos:", ten boot-sector lines, "PARTITION_TYPE_FAT16/32 ..."; a refusal
// prints its marker ("33", "4" to "15", "6  data_cluster_count:") and "3".
fat_volume* fat_mount(part_handle* part);
// Writes the FS-information sector's free count and hint when they changed
// (summary; a failure unreported), calls the device's barrier callback if there
// is one, then clears the marks fat_volume_mark set (summary, R11) unless that
// write or the barrier failed, and frees the record. Null vol or none mounted:
// nothing. Prints nothing.
void fat_unmount(fat_volume* vol);

// Marks and recovery

// 1 when the volume is marked as not cleanly finished: the boot sector's dirty
// flag set (the Linux driver's while mounted, this library's while it writes)
// or FAT entry 1's clean-shutdown bit clear. 0 for none, a null or unmounted
// vol, a failed read. Writes and prints nothing.
int fat_volume_marked(const fat_volume* vol);
// Sets the marks not set yet (R11; entry 1 in every copy, the first last) and
// calls the barrier; fat_unmount clears them. 1, or 0 for a null vol or a
// failed read, write or barrier. Prints nothing.
int fat_volume_mark(fat_volume* vol);
// Puts right what a cut may leave (R5), from one walk of the directories and
// one pass over the FAT: frees clusters no entry reaches (release), cuts a chain
// longer than its file's size (reference), makes every FAT copy equal to the
// first, marks orphan long-name slots deleted (reference), sets the free count
// (summary, at unmount), then calls the barrier. Damage a cut does not leave
// (cross-links, loops, links into free clusters, a chain shorter than its file)
// is left and nothing written. 1 when recovered; 0 for damage, a null vol, a
// failed read or write, no memory (one bit per cluster). Prints one line.
int fat_volume_recover(fat_volume* vol);

// Chains

// The cluster after `cluster` in its chain; 0 at the chain's end (end-of-chain,
// free, reserved or bad, or a value naming no cluster of the volume; a value
// that names one is a link, 0xFFF0-0xFFF5 on the largest FAT16 volumes too), for a
// cluster outside the data area, a null vol, or a failed read. Writes and
// prints nothing.
uint32_t fat_next_cluster(const fat_volume* vol, uint32_t cluster);
// The cluster's first byte; 0 for a null vol or a cluster outside the data
// area (2 .. entry count - 1). Touches no device; prints nothing.
uint64_t fat_cluster_to_offset(const fat_volume* vol, uint32_t cluster);
// Frees the chain from `cluster` to its end, entry by entry (release). 1 at the
// chain's end or a free entry; 0 for a null vol, a cluster outside the data area,
// a failed read or write, or a reserved or bad entry (entries freed before stay
// free). Prints "fat_free_clusters:%d" (not when refused) and, on FAT32,
// " free fat entry:" and " write offset:" for each entry freed.
int fat_free_clusters(fat_volume* vol, uint32_t cluster);
// Makes `cluster` the last of its chain (end-of-chain, reference), then frees
// what followed it as fat_free_clusters does (release). A failed end write
// frees nothing; no result. Prints "fat_terminate_clusters" always, then for a
// data cluster "fat_terminate_clusters:%d" (the old next, 0 for none), on FAT32
// "terminate write offset :", and fat_free_clusters' lines when a chain followed.
void fat_terminate_clusters(fat_volume* vol, uint32_t cluster);

// Allocation

// Takes the lowest run of `count` free clusters at or above alloc_cursor as a
// chain built backwards (the lowest ends it, each other points one down; two
// table writes, allocate), links it after cluster_num when that is 2 or more
// (reference), moves alloc_cursor past it and returns its head, the highest.
// 0: null vol, count 0, cluster_num beyond the FAT, no run fits, a failed read or
// write (what was written stays; at worst clusters used that nothing names).
// Prints "count:"; on FAT32 "LAST:" and the "append ..."/"fat offset:" step lines;
// "cluster fst:" for a run; "last fat entry32:" when linked on FAT32; "fat
// append end" for one cluster.
uint32_t fat_grow_chain(fat_volume* vol, uint32_t cluster_num, uint32_t count);
// Fills the cluster with zero bytes through write_interval, 16 a chunk
// (allocate). No result: a failed write, or a cluster outside the data area
// (nothing written), goes unreported. Prints nothing.
void fat_zero_cluster(const fat_volume* vol, uint32_t cluster);
// fat_zero_cluster's write_chunk_fn: leaves the buffer (16 zero bytes) as it
// is and returns 16.
uint16_t zero_chunk(uint8_t* buffer, uint64_t offset, void* user);

// Size change and seek

// Sets the file's size and entry: a file without clusters gets a run (allocate);
// one with clusters keeps its chain, linked onto (run allocate, link reference,
// then the entry release) or cut after the entry (reference: the entry, then the
// new end; freed clusters release; size 0 frees all). A position past the size
// is pulled back. 0: fh null or closed, a first cluster not of the volume, a
// failed read or allocation (entry unchanged), entry write (handle has the new
// values, nothing cut) or cut. Prints "new:%d num:%d cnt:%d" after allocating and
// the lines of fat_grow_chain, fat_entry_write, fat_terminate/free_clusters.
int fat_file_resize(fat_file_handle* fh, uint32_t size);
// Moves the position to *offset from the start (origin 0), the position (1) or
// the size (2), modulo 2^32, growing the file by fat_file_resize when past its
// size; *offset gets the position. 0: null or closed fh, null offset, origin
// above 2, a failed resize (position kept). Writes and prints only by the resize.
int fat_file_seek(fat_file_handle* fh, uint32_t* offset, unsigned origin);

// Volume size and free space

// Bytes of the data area, (entry count - 2) × bytes_per_cluster, unlike the
// whole-volume volume_size; 0 for a null vol. Touches no device; prints nothing.
uint64_t fat_volume_size(const fat_volume* vol);
// Free bytes: the first FAT's zero entries over fat_length (32-byte chunks by
// read_interval, one read for a shorter last part) × bytes_per_cluster; the
// FS-information sector is not consulted. 0 for a null vol or a failed read,
// as for a full volume. Writes and prints nothing.
uint64_t fat_volume_free(const fat_volume* vol);
// fat_volume_free's read_chunk_fn for 16- and 32-bit entries: adds the zero
// entries in the chunk's first chunk_bytes bytes to the free_counter `user`;
// returns 1.
int count_free16(uint8_t* buffer, uint64_t offset, void* user);
int count_free32(uint8_t* buffer, uint64_t offset, void* user);

// Directory reading

// The long-name checksum of a short entry's 11 name bytes as stored (a leading
// 0x05 included): rotate right, add the byte.
uint8_t fat_short_name_checksum(const uint8_t* name11);
// A read_chunk_fn decoding one 32-byte slot at `offset` into the
// fat_dir_read_state `state` as fat_dir_read decodes (it does not call this):
// 0 once a short entry completed the entry (complete set), else 1. Touches no
// device; prints nothing.
int fat_entry_decode(uint8_t* chunk, uint64_t offset, void* state);
// The next entry of the open directory into `entry` (".", ".." and volume labels
// included), the handle moved past it: 1. 0 at the end (handle rewound, so the
// next call starts over; a looping chain ends where the longest directory would),
// for null pointers or a closed handle, and for a failed read (handle kept,
// `entry` meaningless). Writes and prints nothing.
uint8_t fat_dir_read(fat_dir_handle* dir, fat_dirent* entry);
// Puts the handle back at its directory's first entry: 1, or 0 for a null
// handle. Touches no device; prints nothing.
int fat_dir_rewind(fat_dir_handle* dir);

// Directory writing

// Writes the set at entry->entry_offset (reference). A free slot there: a new set,
// long entries, then the short entry (derived 8.3 name, uniqueness unchecked), so
// a failure leaves no entry. A stored set keeps its 8.3 name: its short entry is
// rewritten first, its long entries only when they are this library's for the
// name. 0: null pointers, entry_offset 0, a failed read or write, a stored set
// that breaks off. Prints "lfn write offset:" and one "lfn2 offset:" per long entry.
uint8_t fat_entry_write(const fat_volume* vol, const fat_dirent* entry);
// The first slot of the first run of lfn_entry_count(name) + 1 free slots in one
// cluster of dir's directory (its position unused); else a new cluster, zeroed
// (allocate) before it is linked after the chain (reference), its first slot.
// End markers of a run dropped at a cluster's end become deleted slots
// (allocate). 0: null pointers, a set over a cluster, a full FAT16 root, a failed
// read, no cluster (one not zeroed is freed again, release, and never linked).
// Prints fat_grow_chain's lines, and fat_free_clusters' when one is freed.
uint64_t fat_find_entry_slot(fat_volume* vol, const fat_dir_handle* dir, const char* name);
// Long entries in the name's set: (length + 12) / 13 of the name cut to 31
// characters; 0 for null, "", "." and "..".
unsigned lfn_entry_count(const char* name);

// Names

// Nonzero when the two names are one name as the library compares them: the
// first 31 characters of each, ASCII letters without regard to case (what
// create, make directory, move and path lookup do). Null: 0. Touches no
// device; prints nothing.
int fat_same_name(const char* a, const char* b);

// Handles and path lookup

// A directory handle from the pool of two, on a copy of `entry`, at its first
// entry (first_cluster 0: the root). Null for null pointers, an entry without
// FAT_ATTR_DIRECTORY, or both handles in use. Touches no device; prints nothing.
fat_dir_handle* fat_dir_open(fat_volume* vol, const fat_dirent* entry);
// Gives the handle back to the pool (null: nothing). Writes and prints nothing.
void fat_dir_close(fat_dir_handle* dir);
// The one file handle, on a copy of `entry`, at position 0. Null for null
// pointers, a directory's entry, or the handle in use. Touches no device;
// prints nothing.
fat_file_handle* fat_file_open(fat_volume* vol, const fat_dirent* entry);
// Gives the handle back (null: nothing). Writes nothing: every call that changed
// the file wrote its entry already. Prints nothing.
void fat_file_close(fat_file_handle* fh);
// Looks up a '/'-separated path from the root (leading '/' optional), each
// component matching an entry's long or 8.3 name as the existence tests below
// compare them (a component over 31 characters matches nothing). 1: `entry`
// holds it; "/" gives the synthetic root entry (directory, first cluster 0,
// entry_offset 0). 0: null pointers, empty path, a name not found or a failed
// read, a file before more path, no free directory handle. Writes nothing.
// Prints "dir entry:%s" for every entry listed.
uint8_t fat_get_dir_entry_of_path(fat_volume* vol, const char* path, fat_dirent* entry);

// Create, delete, move, make directory
// The existence tests compare names in their stored form, ASCII case ignored,
// with the long and the 8.3 name of every entry. A new name is refused (0,
// nothing written) unless it has 1 to 31 characters, none below 0x20, 0x7F or
// one of " * / : < > ? \ |, and is not made of dots and spaces alone. A new
// 8.3 name leaves out the name's dots and spaces but the extension's dot, and
// takes a "~N" tail whenever it leaves characters out.

// Creates an empty file entry, looking for the name from the handle's position
// (pass it rewound; it ends rewound); its 8.3 name gets a "~N" tail when taken.
// 1: `entry` is the new one (attributes 0, no cluster, size 0); 2: the name
// exists, `entry` holds it; 0: null pointers, empty name, a failed read or write,
// no room. Writes the set (reference) and what fat_find_entry_slot writes;
// prints their lines.
uint8_t fat_file_create(fat_dir_handle* dir, const char* name, fat_dirent* entry);
// Marks the entry's set deleted, byte 0 of each slot 0xE5 (reference), then
// frees its chain by fat_free_clusters (release). 0: null pointers, entry_offset
// 0, "." or "..", an entry open in a file or directory handle, a directory not
// empty or unreadable, a failed marking (slots marked stay, nothing freed), a
// failed free. Prints fat_free_clusters' lines.
uint8_t fat_file_delete(fat_volume* vol, const fat_dirent* entry);
// Moves the entry into `dest` as new_name (null: its name): the set made once, as
// by fat_file_create with the entry's fields, a directory's ".." repointed (reference),
// the old set marked deleted last (release). 1: *entry is the new entry (its own
// name in place: nothing done). 0: null pointers, dest of another volume,
// entry_offset 0, empty new_name, ".", "..", an entry open in a handle, a
// directory into its own subtree, no new_name for a long name over 31 characters
// (it would be cut), a name taken, a failure (the new set taken back; the file is
// never lost). Prints the lines of fat_file_create.
uint8_t fat_file_move(fat_volume* vol, fat_dirent* entry, fat_dir_handle* dest,
                      const char* new_name);
// Makes a subdirectory: a cluster (fat_grow_chain) given "." and ".." and zeroed
// after them (allocate), then its entry in the parent (reference, as fat_file_create).
// 1: `entry` is that entry. 0: null pointers, empty name, the name exists, a
// failed read or write, no room; a new cluster is freed again (release). Prints
// the lines of fat_grow_chain, fat_entry_write (3 sets), fat_free_clusters.
uint8_t fat_dir_create(fat_dir_handle* parent, const char* name, fat_dirent* entry);

// File read and write

// Reads up to `length` bytes at the position and moves it past them: the count,
// short at the end, a failed read or a chain that ends early; 0 at or past the
// end. -1: null pointers, closed handle, length 0, a first cluster not of the
// volume, a chain shorter than the position. Writes and prints nothing.
int32_t fat_file_read(fat_file_handle* fh, uint8_t* buffer, uint32_t length);
// Writes at the position (allocate), linking clusters one at a time past the
// chain's end, moves the position and, when the file grew, rewrites the entry
// (reference; release after a link; on failure size and position go back). The
// count written, short at a failure or the 4 GiB limit; 0: no cluster to start
// in. -1: null pointers, closed handle, length 0, position past the size or past
// the chain's end. Prints the lines of fat_grow_chain and fat_entry_write.
int32_t fat_file_write(fat_file_handle* fh, const uint8_t* buffer, uint32_t length);
