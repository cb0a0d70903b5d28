// Internal to the FAT library: the index of one directory, built in one walk
// and kept up to date by the library's own writes, so that creating or
// moving many entries into a directory does not walk it again for each.
//
// It holds, for the directory last asked about on the mounted volume: its
// chain, one bit per slot for "free" and one for "end marker", and a table
// of 32-bit records, each the top 16 bits of a name's hash and the slot
// where its entry set starts. Both names of an entry are hashed (its long
// name, and its 8.3 name as read), folded to upper case. A record is only a
// hint: every hit is read back from the device and checked there, so a
// record left by a deleted entry costs a read, never a wrong answer; so are
// the free slots it gives, before a new set is written there. For a
// directory of S slots it holds about 5.3 bytes per slot: 5 for the table
// (room for a name a slot), a quarter for the bitmaps.
//
// It is dropped at mount and unmount, by the recovery, on any failure of a
// write it follows, and on any write it cannot follow (a FAT entry or data
// write into its chain). A directory it cannot hold (a chain that breaks
// off or loops, no memory) is walked as before.
#pragma once
#include <cstdint>

#include "fat/fat.h"
#include "fat/fat_entry.h"
#include "fat/fat_status.h"

// False: no directory is indexed, every one is walked (tests compare the two).
extern bool fat_dir_index_enabled;

// The volume fat_mount gave out, or null after fat_unmount: only its
// directories are indexed. Drops the index.
void fat_dir_index_volume(const fat_volume* vol);
// Drops the index.
void fat_dir_index_drop();
// Makes dir's directory the indexed one, building the index by one walk
// when another one (or none) was: ok. end when it cannot be: dir not at its
// first entry, another volume than the mounted one, a chain that breaks off
// or is as long as a directory may be, no memory. io_error for a failed read.
fat_status fat_dir_index_ready(const fat_dir_handle* dir);
// For the indexed directory: the first entry in directory order that answers to
// `name` (fat_entry_answers_to), the set at `passed_over` left out, into
// `entry`: ok; end when none does; io_error when a read failed.
fat_status fat_dir_index_find(const char* name, fat_dirent* entry, uint64_t passed_over);
// Whether the index is dir's directory's (none is built).
bool fat_dir_index_holds(const fat_dir_handle* dir);
// For the indexed directory of vol: what fat_find_entry_slot_checked gives
// for `needed` slots, with the same writes, found in the bitmaps.
fat_result<uint64_t> fat_dir_index_slot(fat_volume* vol, unsigned needed);
// For the indexed directory: the tail that `picker`, shown every slot,
// would give for this first cluster; io_error when a read failed.
fat_result<unsigned> fat_dir_index_tail(const fat_short_name_picker& picker,
                                        uint32_t first_cluster);

// What the library's writers tell the index.
// A new entry set of `slots` slots was written at `offset`: `name` as its
// long name, `short_slot` its short entry.
void fat_dir_index_note_set(const fat_volume* vol, uint64_t offset, unsigned slots,
                            const char* name, const uint8_t* short_slot);
// The slot at `offset` was marked deleted, or its end marker made a
// deleted slot (`unmarked`).
void fat_dir_index_note_freed(const fat_volume* vol, uint64_t offset, bool unmarked = false);
// FAT entries or data of clusters [cluster, cluster + count) are about to
// be written: an index whose chain holds one of them is dropped, but for
// the link that grows the directory (fat_dir_index_expect_link).
void fat_dir_index_note_clusters(const fat_volume* vol, uint32_t cluster, uint32_t count);
// The directory is about to be grown after `last`; then `added` (zeroed)
// was linked after it, or 0 when growing failed.
void fat_dir_index_expect_link(uint32_t last);
void fat_dir_index_note_grown(const fat_volume* vol, uint32_t last, uint32_t added);
