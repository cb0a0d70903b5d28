// The operations on directory entries: create, mkdir, delete, move, list.
#include <set>

#include "test_support/fat_model_cut_log.h"
#include "test_support/fat_model_names.h"
#include "test_support/fat_model_state.h"

namespace fat_model {

namespace {

// Room for the new entry's slots, and for mkdir its cluster as well.
bool room_to_create(const raw_volume& raw, const op& o, uint32_t dir_cluster,
                    const std::string& name)
{
    if (o.kind == op_kind::create)
        return raw.room_for(dir_cluster, slots_for(name), alloc_cursor);
    // The new directory takes c1, so if the parent has to grow as well, it needs a second free
    // cluster above c1. With one cluster free, a mkdir has room only where the parent still has a
    // run of free slots. FAT16's fixed root cannot grow at all.
    uint32_t c1 = raw.first_free(alloc_cursor);
    return c1 && (raw.slot_run(dir_cluster, slots_for(name)) ||
                  (!raw.fixed_root(dir_cluster) && raw.free_run(c1 + 1, 1)));
}

// A create or mkdir of a name the directory holds already.
bool create_of_existing(state& s, const op& o, const raw_entry& exists, uint8_t got,
                        const fat_dirent& e)
{
    const std::string res = " gave " + std::to_string(got);
    // A directory is never handed back as already there: mkdir must refuse the name, whether a
    // file or a directory holds it.
    if (o.kind == op_kind::mkdir)
        return got == 0
                   ? (++tallies()["make directory of a name there refused"], true)
                   : s.fail(to_text(o) + res + ", expected 0: " + hex(exists.name) + " is there");
    // The offset is compared as well as the name, since it shows that the entry handed back is the
    // one on the card and not a second one.
    if (got != 2 || e.name != exists.name || e.entry_offset != exists.offset)
        return s.fail(to_text(o) + res + " with " + hex(e.name) + ", expected 2 with " +
                      hex(exists.name));
    ++tallies()[e.name == o.name.value_or("")
                    ? "create of a name there: 2"
                    : "create of a name there in another case or as its 8.3 name: 2"];
    return true;
}

}  // namespace

// Works out the expected result from the raw volume, calls the library, and changes the model only
// once the two agree. Returns false when the check has failed; a path that leads to no directory
// leaves nothing to try and counts as passed.
bool run_create(state& s, const op& o)
{
    raw_volume raw;
    std::optional<lookup_result> parent = look_up(s, raw, o, o.path);
    if (!parent)
        return false;
    if (!parent->found || !parent->directory())
        return true;
    const std::string name = o.name.value_or("");
    const uint32_t dir_cluster = parent->root ? 0 : parent->entry.cluster;
    std::string error;
    // The listing and the room must both be read before the library call, which changes what they
    // are read from.
    std::vector<raw_entry> entries = raw.list(dir_cluster, error);
    const raw_entry* exists = find_name(entries, name);
    const bool room = room_to_create(raw, o, dir_cluster, name);
    fat_dir_handle* d = fat_dir_open(s.vol, &parent->dirent);
    if (!d)
        return s.fail(to_text(o) + ": no directory handle");
    fat_dirent e{};
    uint8_t got = o.kind == op_kind::create ? fat_file_create(d, name.c_str(), &e)
                                            : fat_dir_create(d, name.c_str(), &e);
    // Closed before any result is judged, so that none of the returns below leaves the handle
    // open.
    fat_dir_close(d);
    std::string res = " gave " + std::to_string(got);
    // The order of the tests sets which reason wins: an invalid name must be refused whatever the
    // directory holds, and a name already there is judged before the question of room.
    if (!name_is_valid(name)) {
        if (got != 0)
            return s.fail(to_text(o) + res + " for a name the library must refuse");
        ++tallies()["invalid name refused"];
        return true;
    }
    if (exists)
        return create_of_existing(s, o, *exists, got, e);
    // A refusal is accepted only when the raw volume shows no room. A success with no room found
    // is not held against the library, because the next test looks only for a 1.
    if (got == 0 && !room)
        return refused_for_room(o);
    if (got != 1)
        return s.fail(to_text(o) + res + ", expected 1" + (room ? " (there is room)" : ""));
    if (e.name != name)
        return s.fail(to_text(o) + ": the new entry is named " + hex(e.name));
    s.m.add(parent->n, name, latin1_to_utf8(name), o.kind == op_kind::mkdir);
    return true;
}

namespace {

// The entry of the open file, deleted or moved: refused (0), nothing
// written, the file still open.
bool refused_while_open(state& s, const op& o, uint8_t got, const std::vector<cut_unit>& writes)
{
    // Both matter: a call could return 0 and still have changed the entry on the card.
    if (got != 0 || !writes.empty())
        return s.fail(to_text(o) + ": gave " + std::to_string(got) + " and made " +
                      std::to_string(writes.size()) + " writes on the open file's entry" +
                      ", expected 0 and none");
    ++tallies()["delete or move of the open file refused"];
    return true;
}

}  // namespace

bool run_remove(state& s, const op& o)
{
    raw_volume raw;
    std::optional<lookup_result> want = look_up(s, raw, o, o.path);
    if (!want)
        return false;
    // The test of want->n keeps an entry without a node from matching when no file is open and
    // both pointers are null.
    if (want->found && want->n && want->n == s.m.open_file) {
        // The journal is opened after the lookup and closed right after the call, so it holds the
        // writes of the delete alone.
        cut_log::open_journal();
        uint8_t got = fat_file_delete(s.vol, &want->dirent);
        return refused_while_open(s, o, got, cut_log::close_journal());
    }
    s.close_file();
    if (!want->found)
        return true;
    // Called for the root, dot entries and directories that are not empty too, to see that the
    // library refuses them.
    uint8_t got = fat_file_delete(s.vol, &want->dirent);
    // Whether a directory is empty is taken from the model's kids, not from the card.
    bool ok = !want->root && want->n && !want->entry.dot() &&
              (!want->entry.directory() || want->n->kids.empty());
    // ok counts as 0 or 1 here, so a result such as 2 fails even where the delete was expected to
    // work.
    if (got != ok)
        return s.fail(to_text(o) + ": gave " + std::to_string(got) + ", expected " +
                      std::to_string(ok));
    // take() hands back the node's owner; dropping it here destroys the node.
    if (ok)
        s.m.take(want->n);
    return true;
}

// Predicts the outcome of a move or rename from the raw volume and the model. The reasons to
// refuse are judged first, then a move that changes nothing, then lack of room, and last the move
// itself, which the model then repeats.
bool run_move(state& s, const op& o)
{
    raw_volume raw;
    std::optional<lookup_result> src = look_up(s, raw, o, o.path);
    std::optional<lookup_result> dst = src ? look_up(s, raw, o, o.dest) : std::nullopt;
    if (!src || !dst)
        return false;
    const bool busy = src->found && src->n && src->n == s.m.open_file;
    if (!busy)
        s.close_file();
    if (!src->found || !dst->found)
        return true;
    fat_dir_handle* d = fat_dir_open(s.vol, &dst->dirent);
    // Opening must give a handle exactly when the destination is a directory; a file as the
    // destination ends the operation here without a move.
    if (bool(d) != dst->directory())
        return s.fail(to_text(o) + ": fat_dir_open on the destination gave " +
                      (d ? "a handle" : "none"));
    if (!d)
        return true;
    fat_dirent& se = src->dirent;
    if (busy) {
        cut_log::open_journal();
        // A null name asks for the entry to keep the one it has.
        uint8_t got = fat_file_move(s.vol, &se, d, o.name ? o.name->c_str() : nullptr);
        fat_dir_close(d);
        return refused_while_open(s, o, got, cut_log::close_journal());
    }
    std::string name = o.name ? *o.name : std::string(se.name);
    uint32_t dest_cluster = dst->root ? 0 : dst->entry.cluster;
    std::string error;
    std::vector<raw_entry> entries = raw.list(dest_cluster, error);
    // The root, the dot entries and anything without a node in the model cannot be moved.
    bool movable = !src->root && src->n && !src->entry.dot() && dst->n;
    // A directory put somewhere below itself would no longer be reached from the root.
    bool into_itself = movable && src->entry.directory() && src->n->contains(dst->n);
    const raw_entry* first = find_name(entries, name);
    // The name may be found because the source is already in the destination under it; equal
    // offsets tell that from another entry of the same name.
    bool itself = movable && first && first->offset == src->entry.offset;
    // The comparison is exact here, unlike find_name(): "a.txt" to "A.TXT" in the same directory
    // finds itself but is a real rename, not a no-op.
    bool no_op = itself && name.substr(0, 31) == first->name;
    // When the first match is the source itself, a second search leaves it out, since another
    // entry may also answer to the name, for instance by its 8.3 name.
    bool taken = !no_op && first && (!itself || find_name(entries, name, src->entry.offset));
    // Measured with the old entry still in place, so within one directory its slots do not count
    // as free.
    bool room = raw.room_for(dest_cluster, slots_for(name), alloc_cursor);
    // The call is given se to work on, so the old offset has to be kept for the no-op check.
    fat_dirent before = se;
    uint8_t got = fat_file_move(s.vol, &se, d, o.name ? o.name->c_str() : nullptr);
    fat_dir_close(d);
    std::string res = ": gave " + std::to_string(got);
    // Without a new name, a long name longer than an entry holds would be cut.
    bool cut = !o.name && src->entry.long_key.size() / 2 > 31;
    // These are judged before the no-op and the room, so a name that would be cut must be refused
    // even if the entry would stay where it is.
    if (!movable || into_itself || cut || !name_is_valid(name) || taken) {
        if (got != 0)
            return s.fail(to_text(o) + res + ", expected 0" +
                          (into_itself ? " (into itself)"
                           : taken     ? " (name taken)"
                                       : ""));
        ++tallies()[into_itself ? "move of a directory into itself refused" : "move refused"];
        return true;
    }
    if (no_op) {
        if (got != 1 || se.entry_offset != before.entry_offset)
            return s.fail(to_text(o) + res + ", expected 1 and nothing done");
        return true;
    }
    if (got == 0 && !room)
        return refused_for_room(o);
    if (got != 1)
        return s.fail(to_text(o) + res + ", expected 1" + (room ? " (there is room)" : ""));
    // Taking the node out moves its ownership to n, so src->n stays valid until it is hung under
    // the new parent. dst->n cannot go with it, as a move into the source's own subtree was
    // refused above. The parent pointer has to be set by hand.
    std::unique_ptr<node> n = s.m.take(src->n);
    n->name = name;
    n->display = latin1_to_utf8(name);
    n->parent = dst->n;
    dst->n->kids.push_back(std::move(n));
    return true;
}

bool run_list(state& s, const op& o)
{
    raw_volume raw;
    std::optional<lookup_result> want = look_up(s, raw, o, o.path);
    if (!want)
        return false;
    if (!want->found || !want->directory())
        return true;
    fat_dir_handle* d = fat_dir_open(s.vol, &want->dirent);
    if (!d)
        return s.fail(to_text(o) + ": no directory handle");
    // A multiset, so that a name listed twice does not pass for one listed once.
    std::multiset<std::string> got;
    fat_dirent x;
    std::string sizes;
    // The limit ends the loop if the library keeps returning names without end, and the comparison
    // below then reports it.
    while (fat_dir_read(d, &x) && got.size() < 100000) {
        std::string n = x.name;
        // The model holds no nodes for dot entries or volume labels, so they are left out before
        // comparing.
        if (n == "." || n == ".." || ((x.attributes & 0x08) && !(x.attributes & 0x10)))
            continue;
        // A name the model does not know has no size to compare; it shows up as a difference
        // between the two sets instead.
        node* k = want->n ? want->n->child(n) : nullptr;
        if (k && !k->directory && x.size != k->bytes.size)
            sizes += " " + hex(n) + " size " + std::to_string(x.size);
        got.insert(n);
    }
    fat_dir_close(d);
    std::multiset<std::string> expected;
    for (const auto& k : want->n->kids)
        expected.insert(k->name);
    // Sizes are gathered apart from the names, so a listing with the right names but a wrong file
    // size still fails, and one message shows both.
    if (got != expected || !sizes.empty()) {
        std::string g, w;
        for (const auto& n : got)
            g += " " + hex(n);
        for (const auto& n : expected)
            w += " " + hex(n);
        return s.fail(to_text(o) + ": listed" + g + sizes + "; expected" + w);
    }
    return true;
}

}  // namespace fat_model
