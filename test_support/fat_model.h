// The FAT library checked against a model: random operation sequences run
// through the public calls of fat/fat.h on one in-memory volume, every
// result predicted by an in-memory tree (path -> bytes, directories) and by
// an independent reading of the raw image. No GoogleTest and no child
// processes here: the fuzz target links it too. Making images with the FAT
// tools and the checks by fsck.fat and mtools are fat_model_images.h's.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fat/fat.h"

namespace fat_model {

// The state a shape's volume is in before the first operation.
enum class start_state {
    clean,
    // As a cut run leaves it, and marked: lost clusters, a stale free count,
    // FAT copies that differ, orphan long-name slots, a chain longer than its
    // file. The executor recovers it first, as muro_test does.
    cut_marked,
    // Chains longer than their files' sizes, not marked: run on as they are.
    long_chain,
};

// A volume shape: how its image is made at test time.
struct shape {
    const char* name;
    int fat_bits;  // 16 or 32
    uint32_t sector_bytes;
    uint32_t sectors_per_cluster;
    int fats;
    uint64_t volume_bytes;
    uint32_t root_entries;  // FAT16's fixed root; 0: the tool's choice
    // Formatted here instead of by mkfs.fat (which refuses FAT16 at 65,524
    // clusters).
    bool formatted_here;
    bool prefilled;     // files and directories copied by mtools first
    bool large_resize;  // the generator leans to resizes that fill the volume
    // FAT32 entries in use carry the reserved top four bits, as another
    // system may leave them: ignored when read, kept when written.
    bool top_bits;
    start_state start;  // prefilled shapes only, but clean
    bool cluster_too_large() const { return sector_bytes * sectors_per_cluster > 32768; }
    uint32_t cluster_bytes() const { return sector_bytes * sectors_per_cluster; }
};

// Every shape the tests run on.
const std::vector<shape>& shapes();
const shape* shape_named(const std::string& name);

// An empty FAT16 or FAT32 volume laid out as mkfs.fat lays it, made in
// memory: its first bytes (boot sector(s), FS-information sector, FATs,
// FAT16 root), the rest being zeros.
std::vector<uint8_t> format_volume(const shape& s);

// A file or directory that is on a volume before the sequence starts.
struct initial_entry {
    std::string path;     // as the library lists it: "/dir/name", low bytes of UTF-16
    std::string display;  // as mtools shows it under a UTF-8 locale, same form
    bool directory = false;
    std::vector<uint8_t> bytes;
    bool long_chain = false;  // its chain runs past what its size needs
};

// A volume image for the executor: its first bytes, the device size, and
// what it holds.
struct volume_image {
    const shape* vshape = nullptr;
    std::vector<uint8_t> base;
    uint64_t device_bytes = 0;
    std::vector<initial_entry> entries;
};

// One operation, with a one-line text form. A new kind gets its row in the
// table of fat_model_ops.cpp, its branch in generate_op
// (fat_model_generate.cpp) and its run: a run_ function of
// fat_model_state.h, defined in a fat_model_run_*.cpp, called by run_op
// (fat_model_executor.cpp). The compiler points at a missing row or case.
enum class op_kind {
    create,
    mkdir,
    open,
    close,
    read,
    write,
    seek,
    resize,
    remove,
    move,
    list,
    stat,
    remount
};
// The kinds are op_kind(0) to the last.
constexpr unsigned OP_KIND_COUNT = unsigned(op_kind::remount) + 1;

struct op {
    op_kind kind = op_kind::stat;
    std::string path;                 // create/mkdir: the parent; move: the source
    std::string dest;                 // move: the destination directory
    std::optional<std::string> name;  // create/mkdir/move (move: none keeps the name)
    uint32_t a = 0;                   // read/write: length; seek: origin; resize: size
    uint32_t b = 0;                   // write: seed of the bytes; seek: offset
};

std::string to_text(const op& o);
// Null when the line is not an operation.
std::optional<op> parse_op(const std::string& line);

// A sequence kept as a file: the shape, the seed it came from, the ops.
struct sequence {
    std::string shape_name;
    uint64_t seed = 0;
    std::vector<op> ops;
};
std::string to_text(const sequence& s);
std::optional<sequence> parse_sequence(const std::string& text);

// Deterministic random numbers, the same on every host.
class rng {
public:
    explicit rng(uint64_t seed) : state_(seed) {}
    // Draws come from these bytes while they last (a fuzzer steers them),
    // then from the seed.
    rng(const uint8_t* data, size_t size, uint64_t seed) : state_(seed), data_(data), left_(size) {}
    uint64_t next();
    uint32_t below(uint32_t n) { return n ? static_cast<uint32_t>(next() % n) : 0; }
    bool chance(uint32_t percent) { return below(100) < percent; }

private:
    uint64_t state_;
    const uint8_t* data_ = nullptr;
    size_t left_ = 0;
};

// Names as users make them; the siblings let it make case variants and
// families of existing names.
std::string make_name(rng& r, const std::vector<std::string>& siblings);
// Whether the library takes the name for a new entry.
bool name_is_valid(const std::string& name);
// The bytes a write of this seed puts at each place.
std::vector<uint8_t> pattern(uint32_t seed, uint32_t length);

struct state;

// Runs operations on one volume through fat/fat.h, predicting each result.
class executor {
public:
    // Loads the image into the in-memory device (one at a time), sets
    // alloc_cursor to 3 and mounts; failure() tells when that went wrong.
    explicit executor(const volume_image& image);
    ~executor();
    executor(const executor&) = delete;
    executor& operator=(const executor&) = delete;

    // False at the first result the model did not predict (failure() says
    // what); later calls do nothing and return false.
    bool run(const op& o);
    // A new operation chosen from what the volume holds now.
    op generate(rng& r);
    // The checks of the whole volume: every file's bytes through the
    // library and through the raw image, then unmount; the FS-information
    // sector and the invariants after it.
    bool finish();
    // The whole-volume checks after every nth operation (1, the default:
    // after each; 0: only at the end). Results are checked at every one.
    void check_every(unsigned n) { check_every_ = n; }
    // The power cuts of every nth operation's writes checked (0: none).
    void cut_every(unsigned n) { cut_every_ = n; }

    const std::string& failure() const;
    bool mounted() const;
    // Files and directories the model holds now, as mtools should list them.
    std::vector<initial_entry> expected_tree() const;
    // Bytes of a file that are known (not left over from a resize), by
    // offset; the rest is not compared.
    std::map<std::string, std::vector<std::pair<uint64_t, std::vector<uint8_t>>>> known_bytes()
        const;
    // Every file's size, by its path as mtools shows it.
    std::map<std::string, uint64_t> file_sizes() const;
    uint64_t ops_run() const { return ops_run_; }

private:
    std::unique_ptr<state> state_;
    unsigned check_every_ = 1;
    unsigned cut_every_ = 0;
    bool expect_mount_refused_ = false;
    uint64_t ops_run_ = 0;
};

// How often the rarer predictions came true, for the figures of a run:
// refusals for want of room, mounts refused, names found in another case.
std::map<std::string, uint64_t>& tallies();

// check_every for the executors that run_seeded and run_ops make.
void set_check_every(unsigned n);
unsigned check_every_default();
// cut_every for them.
void set_cut_every(unsigned n);
unsigned cut_every_default();

// The operations every generated sequence on the image starts with: on a
// volume with a chain longer than its file whose size ends on a cluster's
// end, that file read to its end, resized to its size and written on (the
// cut frees the cluster the read's position holds). None on other volumes.
std::vector<op> opening_ops(const volume_image& image);

// Runs a whole generated sequence: `count` operations from the seed, the
// checks after it. The ops run are appended to `ran`.
bool run_generated(const volume_image& image, uint64_t seed, unsigned count, std::vector<op>& ran,
                   std::string& failure);
// Replays a sequence's ops on the image: true when every result was
// predicted and the final checks hold.
bool replay(const volume_image& image, const std::vector<op>& ops, std::string& failure);

}  // namespace fat_model
