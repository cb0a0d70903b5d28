// The executor: the volume loaded and mounted, each operation run and
// checked, the checks at the end.
#include "fat/fat.h"
#include "test_support/fat_model_cuts.h"
#include "test_support/fat_model_state.h"
#include "test_support/mem_device.h"

namespace fat_model {

// Loads a volume image into the in-memory device, mounts it through the library and keeps a model
// of the expected contents beside it. Each operation goes through executor::run, which can record
// its writes in the cut log, hands it to the function for its kind, then checks the cuts and the
// volume at set intervals. The first failure stays in the state and ends the run. The device, the
// cut log and alloc_cursor belong to no executor, so two alive at once would share them. finish()
// ends a sequence; run_generated and replay drive the whole course.
bool state::fail(const std::string& what)
{
    // Later failures often follow from the first, so only the first text is kept. The result is
    // false so that a caller can return the call itself.
    if (failure.empty())
        failure = what;
    return false;
}

void state::close_file()
{
    if (m.open_file)
        fat_file_close(fh);
    m.open_file = nullptr;
}

namespace {

// The in-memory device as the library's partition.
part_handle memory_part(const volume_image& image)
{
    part_handle part{};
    part.read = mem_device::read;
    part.read_interval = mem_device::read_interval;
    part.type = PARTITION_TYPE_NO_TABLE;
    // FAT runs as descriptions on volumes of two FATs, as bytes on those of
    // one: both ways the library writes them are checked. The writes go
    // through the cut log, which keeps them while an operation's cuts are
    // to be checked.
    cut_log::set_writers(part, image.vshape->fats == 2);
    return part;
}

// What the image holds before the sequence, into the model.
bool add_initial_entries(state& s)
{
    // A parent must come before its children in the list, since it is looked up in the model built
    // so far. "/A/B" splits at 2 into parent "/A" and name "B"; "/A" has the empty parent path,
    // which at_path must take as the root.
    for (const initial_entry& e : s.image.entries) {
        size_t slash = e.path.rfind('/');
        node* dir = s.m.at_path(e.path.substr(0, slash));
        size_t dslash = e.display.rfind('/');
        if (!dir)
            return s.fail("initial entry " + e.path + " has no parent");
        node* n = s.m.add(dir, e.path.substr(slash + 1), e.display.substr(dslash + 1), e.directory);
        n->bytes.write(0, e.bytes.data(), e.bytes.size());
        n->long_chain = e.long_chain;
    }
    return true;
}

// A marked volume put right before anything else, and marked for the
// writes that follow, as muro_test does: the checks after it find it clean.
bool recover_first(state& s)
{
    if (!fat_volume_marked(s.vol))
        return s.fail("the volume a cut run left is not found marked");
    // The log covers the recovery alone: the mark set further down is not among the writes that
    // check_phases judges.
    cut_log::start();
    int recovered = fat_volume_recover(s.vol);
    cut_log::stop();
    if (!recovered)
        return s.fail("fat_volume_recover refused the volume a cut run left");
    // Its writes keep the phases too (R11).
    raw_items before, after;
    // The device holds the later state now, so that is read first. lay_after runs even when a walk
    // failed, so that the device is back in its present state before any return and before the
    // volume is marked again.
    std::string e = walk_items(after);
    cut_log::lay_before();
    if (e.empty())
        e = walk_items(before);
    cut_log::lay_after();
    if (e.empty())
        e = check_phases(before, after, false, true);
    if (!e.empty())
        return s.fail("the recovery of the volume a cut run left: " + e);
    if (!fat_volume_mark(s.vol))
        return s.fail("fat_volume_mark failed");
    ++tallies()["volumes a cut run left recovered first"];
    return true;
}

// Files whose chains still run past their sizes, resized to their sizes
// through the library: it cuts them, and fsck then finds nothing.
bool cut_long_chains(state& s)
{
    std::vector<node*> all;
    s.m.all(&s.m.root, all);
    for (node* n : all) {
        if (!n->long_chain)
            continue;
        fat_dirent e;
        std::string path = n->path();
        fat_file_handle* fh = nullptr;
        // The handle stays null when either the lookup or the open fails, so one test covers both.
        if (fat_get_dir_entry_of_path(s.vol, path.c_str(), &e))
            fh = fat_file_open(s.vol, &e);
        if (!fh)
            return s.fail("finish: " + path + " does not open");
        int cut = fat_file_resize(fh, static_cast<uint32_t>(n->bytes.size));
        // Closed before the result is looked at, so a refused resize leaves no handle open.
        fat_file_close(fh);
        if (cut != 1)
            return s.fail("finish: resizing " + path + " to its size refused");
        n->long_chain = false;
        ++tallies()["chains longer than their files cut at the end"];
    }
    return true;
}

}  // namespace

// Errors are recorded, not thrown: a caller reads failure() before running anything.
executor::executor(const volume_image& image) : state_(std::make_unique<state>(image))
{
    state& s = *state_;
    mem_device::load(image.base, image.device_bytes);
    // Set anew for each executor, so that an earlier one does not influence where chooser::resize
    // starts counting free clusters.
    alloc_cursor = 3;
    s.part = memory_part(image);
    if (!add_initial_entries(s))
        return;
    expect_mount_refused_ = image.vshape && image.vshape->cluster_too_large();
    s.vol = fat_mount(&s.part);
    // A refusal is the right result here and must leave no changed page. The executor stays
    // usable: run and finish then succeed without touching the volume.
    if (expect_mount_refused_) {
        ++tallies()["mount refused: clusters over 32 KiB"];
        if (s.vol)
            s.fail("mount of a volume with clusters over 32 KiB succeeded");
        else if (!mem_device::changed_pages().empty())
            s.fail("a refused mount wrote to the device");
        return;
    }
    if (!s.vol) {
        s.fail("mount refused");
        return;
    }
    if (image.vshape && image.vshape->start == start_state::cut_marked && !recover_first(s))
        return;
    // Checked before any operation, so a failure here points to the image, the mount or the
    // recovery.
    check_volume(s, image.vshape && image.vshape->start == start_state::cut_marked);
}

executor::~executor()
{
    if (state_->fh)
        fat_file_close(state_->fh);
    if (state_->vol)
        fat_unmount(state_->vol);
}

const std::string& executor::failure() const
{
    return state_->failure;
}

bool executor::mounted() const
{
    return state_->vol != nullptr;
}

std::vector<initial_entry> executor::expected_tree() const
{
    std::vector<initial_entry> out;
    std::vector<node*> all;
    state_->m.all(&state_->m.root, all);
    for (node* n : all) {
        // The root has no parent and is not an entry of the volume, so it is left out.
        if (!n->parent)
            continue;
        initial_entry e;
        e.path = n->path();
        std::string display = display_path(n);
        e.display = display;
        e.directory = n->directory;
        out.push_back(e);
    }
    return out;
}

std::map<std::string, std::vector<std::pair<uint64_t, std::vector<uint8_t>>>>
executor::known_bytes() const
{
    std::map<std::string, std::vector<std::pair<uint64_t, std::vector<uint8_t>>>> out;
    std::vector<node*> all;
    state_->m.all(&state_->m.root, all);
    for (node* n : all) {
        if (n->directory)
            continue;
        std::string display = display_path(n);
        // Indexing creates the entry even when no bytes are known, so such a file still appears,
        // with an empty list.
        auto& v = out[display];
        for (const auto& [start, b] : n->bytes.known)
            v.emplace_back(start, b);
    }
    return out;
}

std::map<std::string, uint64_t> executor::file_sizes() const
{
    std::map<std::string, uint64_t> out;
    std::vector<node*> all;
    state_->m.all(&state_->m.root, all);
    for (node* n : all) {
        std::string display = display_path(n);
        if (!n->directory)
            out[display] = n->bytes.size;
    }
    return out;
}

namespace {
// An interval of 1 means after each operation and 0 means not at all, as run() tests them.
unsigned default_check_every = 1;
unsigned default_cut_every = 0;
}  // namespace

void set_check_every(unsigned n)
{
    default_check_every = n;
}

unsigned check_every_default()
{
    return default_check_every;
}

void set_cut_every(unsigned n)
{
    default_cut_every = n;
}

unsigned cut_every_default()
{
    return default_cut_every;
}

std::map<std::string, uint64_t>& tallies()
{
    // Counts add up over all executors of the process; a label used for the first time starts at
    // 0.
    static std::map<std::string, uint64_t> counts;
    return counts;
}

bool refused_for_room(const op& o)
{
    // The label is the operation's text up to its first space, or all of it when there is none, so
    // refusals are counted by kind. The result is true because a refusal for want of room is no
    // failure.
    ++tallies()["refused for want of room: " + to_text(o).substr(0, to_text(o).find(' '))];
    return true;
}

namespace {

bool run_op(state& s, const op& o)
{
    switch (o.kind) {
    case op_kind::create:
    case op_kind::mkdir: return run_create(s, o);
    case op_kind::open: return run_open(s, o);
    case op_kind::close: s.close_file(); return true;
    case op_kind::read: return run_read(s, o);
    case op_kind::write: return run_write(s, o);
    case op_kind::seek:
    case op_kind::resize: return run_seek_resize(s, o);
    case op_kind::remove: return run_remove(s, o);
    case op_kind::move: return run_move(s, o);
    case op_kind::list: return run_list(s, o);
    case op_kind::stat: return run_stat(s, o);
    case op_kind::remount: return run_remount(s, o);
    }
    return true;
}

}  // namespace

bool executor::run(const op& o)
{
    if (!state_->failure.empty())
        return false;
    // Counted before the tests below, so the first operation is number 1: with cut_every_ at 3,
    // the cuts of operations 3, 6 and 9 are checked.
    ++ops_run_;
    if (expect_mount_refused_)
        return true;
    const bool cuts = cut_every_ != 0 && ops_run_ % cut_every_ == 0;
    if (cuts)
        cut_log::start();
    bool ok = run_op(*state_, o);
    // Stopped before the result is tested, so that a failed operation does not leave the log
    // recording.
    cut_log::stop();
    if (!ok || (cuts && !check_op_cuts(*state_, o, ops_run_)))
        return false;
    return check_every_ == 0 || ops_run_ % check_every_ != 0 || check_volume(*state_, false);
}

op executor::generate(rng& r)
{
    return generate_op(*state_, r);
}

bool executor::finish()
{
    state& s = *state_;
    if (!s.failure.empty())
        return false;
    if (expect_mount_refused_)
        return true;
    // The order matters: the file in use is closed before cut_long_chains opens files of its own,
    // and the long chains are cut before the volume check that follows.
    s.close_file();
    if (!cut_long_chains(s) || !check_read_back(s) || !check_volume(s, true))
        return false;
    fat_unmount(s.vol);
    // Cleared so that the destructor does not unmount a second time; mounted() is false from here
    // on. The last checks look at what the unmount left on the device.
    s.vol = nullptr;
    return check_fs_information(s) && check_volume(s, true);
}

bool run_generated(const volume_image& image, uint64_t seed, unsigned count, std::vector<op>& ran,
                   std::string& failure)
{
    executor x(image);
    rng r(seed);
    bool ok = x.failure().empty();
    for (const op& o : opening_ops(image)) {
        ran.push_back(o);
        ok = ok && x.run(o);
    }
    for (unsigned i = 0; ok && i < count; ++i) {
        op o = x.generate(r);
        // Recorded before it runs, so a failing generated operation is the last in `ran`, and
        // replay can repeat the list. `ran` is added to, not cleared.
        ran.push_back(o);
        ok = x.run(o);
    }
    ok = ok && x.finish();
    failure = x.failure();
    return ok;
}

// The opening operations are not added here: a list from run_generated already holds them.
bool replay(const volume_image& image, const std::vector<op>& ops, std::string& failure)
{
    executor x(image);
    bool ok = x.failure().empty();
    for (size_t i = 0; ok && i < ops.size(); ++i)
        ok = x.run(ops[i]);
    ok = ok && x.finish();
    failure = x.failure();
    return ok;
}

}  // namespace fat_model
