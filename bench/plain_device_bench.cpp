// The FAT library on a plain device (not a test): the four callbacks only,
// one pread or pwrite each, no cache and no queue. One job per run on a
// bare FAT volume image; its device calls go to standard error, the
// library's trace lines to standard output. bench/plain_device_bench.sh
// runs it under callgrind for the instructions.
//
// Usage: plain_device_bench IMAGE JOB [ARGS]
//   mount                    mount and unmount only
//   list DIR                 list DIR
//   create DIR N             make DIR, then N files with 29-character names
//   open DIR N               look up each of those files by path
//   write MIB CHUNK_KIB      write /big.bin of MIB MiB in chunks
//   read CHUNK_KIB           read /big.bin back in chunks
//   fill N                   N empty files clip_NNNNN_of_the_day.mp4 in the
//                            root (24 characters: three slots each)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fat/fat.h"

namespace {

int card = -1;
unsigned long reads = 0;
unsigned long writes = 0;

int plain_read(uint64_t offset, uint8_t* buffer, uint16_t length)
{
    ++reads;
    return pread(card, buffer, length, static_cast<off_t>(offset)) == length ? 1 : 0;
}

int plain_write(uint64_t offset, const uint8_t* buffer, uint16_t length)
{
    ++writes;
    return pwrite(card, buffer, length, static_cast<off_t>(offset)) == length ? 1 : 0;
}

int plain_read_interval(uint64_t offset, uint8_t* buffer, uint16_t interval, uint32_t length,
                        read_chunk_fn callback, void* user)
{
    return read_in_intervals(plain_read, offset, buffer, interval, length, callback, user);
}

int plain_write_interval(uint64_t offset, uint8_t* buffer, uint32_t length, write_chunk_fn callback,
                         void* user)
{
    return write_in_intervals(plain_write, offset, buffer, length, callback, user);
}

std::string file_name(int n)
{
    char name[40];
    std::snprintf(name, sizeof name, "recording_2027-01-03_%04d.mp4", n);  // 29 characters
    return name;
}

bool open_dir_at(fat_volume* vol, const std::string& path, fat_dir_handle** dir)
{
    fat_dirent entry{};
    if (!fat_get_dir_entry_of_path(vol, path.c_str(), &entry))
        return false;
    *dir = fat_dir_open(vol, &entry);
    return *dir != nullptr;
}

int run_job(fat_volume* vol, int argc, char** argv)
{
    std::string job = argv[2];
    auto arg = [&](int i) { return i < argc ? std::string(argv[i]) : std::string(); };
    if (job == "mount")
        return 0;
    if (job == "list") {
        fat_dir_handle* dir = nullptr;
        if (!open_dir_at(vol, arg(3), &dir))
            return 1;
        fat_dirent e;
        unsigned long n = 0;
        while (fat_dir_read(dir, &e))
            ++n;
        fat_dir_close(dir);
        std::fprintf(stderr, "entries %lu\n", n);
        return 0;
    }
    if (job == "create") {
        fat_dir_handle* root = nullptr;
        fat_dirent made{};
        if (!open_dir_at(vol, "/", &root) || !fat_dir_create(root, arg(3).c_str() + 1, &made))
            return 1;
        fat_dir_close(root);
        fat_dir_handle* dir = fat_dir_open(vol, &made);
        int n = std::atoi(arg(4).c_str());
        for (int i = 0; i < n; ++i) {
            fat_dirent e;
            if (fat_file_create(dir, file_name(i).c_str(), &e) != 1)
                return 1;
        }
        fat_dir_close(dir);
        return 0;
    }
    if (job == "fill") {
        fat_dir_handle* root = nullptr;
        if (!open_dir_at(vol, "/", &root))
            return 1;
        int n = std::atoi(arg(3).c_str());
        for (int i = 0; i < n; ++i) {
            char name[40];
            std::snprintf(name, sizeof name, "clip_%05d_of_the_day.mp4", i);
            fat_dirent e;
            if (fat_file_create(root, name, &e) != 1)
                return 1;
        }
        fat_dir_close(root);
        return 0;
    }
    if (job == "open") {
        int n = std::atoi(arg(4).c_str());
        for (int i = 0; i < n; ++i) {
            fat_dirent e;
            if (!fat_get_dir_entry_of_path(vol, (arg(3) + "/" + file_name(i)).c_str(), &e))
                return 1;
        }
        return 0;
    }
    if (job == "write" || job == "read") {
        bool writing = job == "write";
        uint32_t chunk = static_cast<uint32_t>(std::atoi(arg(writing ? 4 : 3).c_str())) * 1024;
        std::vector<uint8_t> buffer(chunk, 0x5A);
        fat_dirent e{};
        if (writing) {
            fat_dir_handle* root = nullptr;
            if (!open_dir_at(vol, "/", &root) || fat_file_create(root, "big.bin", &e) != 1)
                return 1;
            fat_dir_close(root);
        } else if (!fat_get_dir_entry_of_path(vol, "/big.bin", &e)) {
            return 1;
        }
        fat_file_handle* fh = fat_file_open(vol, &e);
        uint64_t total = writing ? uint64_t(std::atoi(arg(3).c_str())) << 20 : e.size;
        for (uint64_t done = 0; done < total; done += chunk) {
            int32_t got = writing ? fat_file_write(fh, buffer.data(), chunk)
                                  : fat_file_read(fh, buffer.data(), chunk);
            if (got != static_cast<int32_t>(chunk))
                return 1;
        }
        fat_file_close(fh);
        return 0;
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: plain_device_bench IMAGE JOB [ARGS]\n");
        return 2;
    }
    card = open(argv[1], O_RDWR);
    if (card < 0) {
        std::perror(argv[1]);
        return 1;
    }
    part_handle part{plain_read,
                     plain_read_interval,
                     plain_write,
                     plain_write_interval,
                     PARTITION_TYPE_NO_TABLE,
                     0,
                     static_cast<uint32_t>(lseek(card, 0, SEEK_END) / 512),
                     nullptr,
                     nullptr,
                     nullptr};
    fat_volume* vol = fat_mount(&part);
    if (!vol) {
        std::fprintf(stderr, "no FAT volume on %s\n", argv[1]);
        return 1;
    }
    unsigned long mount_reads = reads;
    int failed = run_job(vol, argc, argv);
    unsigned long job_reads = reads - mount_reads, job_writes = writes;
    fat_unmount(vol);
    close(card);
    std::fprintf(stderr, "%s: reads %lu writes %lu calls %lu (mount %lu, unmount %lu)%s\n", argv[2],
                 job_reads, job_writes, job_reads + job_writes, mount_reads,
                 reads + writes - mount_reads - job_reads - job_writes, failed ? " FAILED" : "");
    return failed;
}
