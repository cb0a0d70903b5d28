// File steps of the preparation tool: the per-file step of the run and the
// operations on a file found by name in an open directory.
#pragma once
#include <cstdint>
#include "fat/fat.h"

constexpr uint32_t PREPARED_FILE_SIZE = 0x2000000;
// The run prepares test0.avi .. test114.avi.
constexpr int PREPARED_FILE_COUNT = 115;

int prepare_file(fat_volume* vol, fat_dir_handle* dir, const char* name);
// prepare_file for every prepared file, in order; a file that fails does not
// stop the others.
void prepare_files(fat_volume* vol, fat_dir_handle* dir);
int write_file_by_name(fat_volume* vol, fat_dir_handle* dir, const char* name, const uint8_t* data,
                       int32_t length);
int delete_file_by_name(fat_volume* vol, fat_dir_handle* dir, const char* name);
int move_file_by_name(fat_volume* vol, fat_dir_handle* dir, const char* name, const char* new_name);

// The run up to its commit: the card opened, the test files prepared in the
// queue, everything closed but the card. False when the card could not be
// opened down to its root directory (nothing is queued then).
bool prepare_until_commit(const char* path);
// The whole preparation run on the card device at path; returns the exit status.
int run_preparation(const char* path);
