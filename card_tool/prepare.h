// File steps of the preparation tool: the per-file step of the run and the
// operations on a file found by name in an open directory.
#pragma once
#include <cstdint>
#include "fat/fat.h"

constexpr uint32_t PREPARED_FILE_SIZE = 0x2000000;
// The run prepares test0.avi .. test114.avi.
constexpr int PREPARED_FILE_COUNT = 115;

// Creates name in dir, prints "\n\ncreated %s\n", opens it and seeks to
// PREPARED_FILE_SIZE, which grows it on one run of clusters. 1 when grown;
// 0 after "error creating file: ", "create error opening " or "seek file
// fail". Its writes are queued, in their phases; none reaches the card.
int prepare_file(fat_volume* vol, fat_dir_handle* dir, const char* name);
// prepare_file for every prepared file, in order; a file that fails does not
// stop the others.
void prepare_files(fat_volume* vol, fat_dir_handle* dir);
// Writes length bytes of data at the start of the file name found in dir.
// 1 when all were written (queued); 0 after "write error opening " or
// "error writing to file".
int write_file_by_name(fat_volume* vol, fat_dir_handle* dir, const char* name, const uint8_t* data,
                       int32_t length);
// Deletes the file name found in dir (queued). 1 when found and deleted,
// else 0; prints only the library's lines.
int delete_file_by_name(fat_volume* vol, fat_dir_handle* dir, const char* name);
// Renames the file name found in dir to new_name in dir (queued). 1 when
// found and moved, else 0; prints only the library's lines.
int move_file_by_name(fat_volume* vol, fat_dir_handle* dir, const char* name, const char* new_name);

// The run up to its commit: the card opened, the test files prepared in the
// queue, everything closed but the card. False when the card could not be
// opened down to its root directory, after printing which step failed
// (nothing is queued then).
bool prepare_until_commit(const char* path);
// The whole preparation run on the card device at path: prepare_until_commit,
// then card_close, which writes the queue to the card, phase by phase,
// "sync1", sync, "sync2"; "muro sd end" in any case. Returns the exit
// status, 0.
int run_preparation(const char* path);
