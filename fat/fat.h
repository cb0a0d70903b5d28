// FAT16/FAT32 library: reaches the card only through a part_handle, whose
// callbacks a device supplies under the contract of fat/fat_device.h.
// Operations return 1 for success and 0 for failure (or a pointer / null).
#pragma once
#include <cstdint>
#include "fat/fat_device.h"

struct fat_entry_ops;

struct fat_volume {
    part_handle* part;  // null: no volume mounted
    const fat_entry_ops* ops;  // FAT16 or FAT32 entries, chosen at mount
    uint64_t volume_size;
    uint64_t fat_start;
    uint32_t fat_length;
    uint16_t bytes_per_sector;
    uint16_t bytes_per_cluster;
    uint64_t data_start;
    uint64_t root_start;    // FAT16 only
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
};

struct fat_dirent {
    char name[32];
    uint8_t attributes;
    uint32_t first_cluster;
    uint32_t size;
    uint64_t entry_offset;
};

struct fat_dir_handle {
    fat_volume* vol;  // null: free
    fat_dirent entry;
    uint32_t next_cluster;
    uint16_t next_offset;
    uint32_t clusters_walked;  // chain steps since the start; bounds a looping chain
};

struct fat_file_handle {
    fat_volume* vol;  // null: free
    fat_dirent entry;
    uint64_t position;
    uint32_t position_cluster;
};

struct fat_dir_read_state {
    fat_dirent* entry;
    uint32_t bytes_read;
    uint8_t checksum;
    uint8_t complete;
    uint8_t run_under_way;  // a long-name run is being assembled (its checksum may be 0)
};

struct free_counter {
    uint32_t count;
    uint32_t chunk_bytes;
};

constexpr uint8_t FAT_ATTR_DIRECTORY = 0x10;
constexpr uint8_t FAT_ATTR_LONG_NAME = 0x0F;

// Cluster where the next allocation starts; 3 at program start.
extern uint32_t alloc_cursor;

// Volume
fat_volume* fat_mount(part_handle* part);
void fat_unmount(fat_volume* vol);

// Chains
uint32_t fat_next_cluster(const fat_volume* vol, uint32_t cluster);
uint64_t fat_cluster_to_offset(const fat_volume* vol, uint32_t cluster);
int fat_free_clusters(fat_volume* vol, uint32_t cluster);
void fat_terminate_clusters(fat_volume* vol, uint32_t cluster);

// Allocation
uint32_t fat_grow_chain(fat_volume* vol, uint32_t cluster_num, uint32_t count);
void fat_zero_cluster(const fat_volume* vol, uint32_t cluster);
uint16_t zero_chunk(uint8_t* buffer, uint64_t offset, void* user);

// Size change and seek
int fat_file_resize(fat_file_handle* fh, uint32_t size);
int fat_file_seek(fat_file_handle* fh, uint32_t* offset, unsigned origin);

// Volume size and free space
uint64_t fat_volume_size(const fat_volume* vol);
uint64_t fat_volume_free(const fat_volume* vol);
int count_free16(uint8_t* buffer, uint64_t offset, void* user);
int count_free32(uint8_t* buffer, uint64_t offset, void* user);

// Directory reading
uint8_t fat_short_name_checksum(const uint8_t* name11);
int fat_entry_decode(uint8_t* chunk, uint64_t offset, void* state);
uint8_t fat_dir_read(fat_dir_handle* dir, fat_dirent* entry);
int fat_dir_rewind(fat_dir_handle* dir);

// Directory writing
uint8_t fat_entry_write(const fat_volume* vol, const fat_dirent* entry);
uint64_t fat_find_entry_slot(fat_volume* vol, const fat_dir_handle* dir, const char* name);
unsigned lfn_entry_count(const char* name);

// Handles and path lookup
fat_dir_handle* fat_dir_open(fat_volume* vol, const fat_dirent* entry);
void fat_dir_close(fat_dir_handle* dir);
fat_file_handle* fat_file_open(fat_volume* vol, const fat_dirent* entry);
void fat_file_close(fat_file_handle* fh);
uint8_t fat_get_dir_entry_of_path(fat_volume* vol, const char* path, fat_dirent* entry);

// Create, delete, move, make directory
uint8_t fat_file_create(fat_dir_handle* dir, const char* name, fat_dirent* entry);
uint8_t fat_file_delete(fat_volume* vol, const fat_dirent* entry);
uint8_t fat_file_move(fat_volume* vol, fat_dirent* entry, fat_dir_handle* dest, const char* new_name);
uint8_t fat_dir_create(fat_dir_handle* parent, const char* name, fat_dirent* entry);

// File read and write
int32_t fat_file_read(fat_file_handle* fh, uint8_t* buffer, uint32_t length);
int32_t fat_file_write(fat_file_handle* fh, const uint8_t* buffer, uint32_t length);
