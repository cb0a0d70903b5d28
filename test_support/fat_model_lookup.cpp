/*
 * Predicts what a path lookup must give by walking the raw directory entries, then holds the
 * library's answer against it. predict_lookup follows the raw volume and the model's tree side by
 * side, so an entry that the model lacks is noticed on the way. look_up runs the library on the
 * same path, and a mismatch is recorded in the state and returned as nullopt.
 */
#include "test_support/fat_model_names.h"
#include "test_support/fat_model_state.h"

namespace fat_model {

lookup_result predict_lookup(const raw_volume& raw, model& m, const std::string& path)
{
    lookup_result r;
    // An empty path is not found, unlike "/", which leaves no component to walk and gives the
    // root.
    if (path.empty())
        return r;
    std::string rest = path[0] == '/' ? path.substr(1) : path;
    r.found = true;
    r.root = true;
    r.n = &m.root;
    // Cluster 0 stands for the root directory here, as it does in the ".." entry of a first-level
    // directory.
    uint32_t dir_cluster = 0;
    while (!rest.empty()) {
        if (!r.root && !r.entry.directory()) {
            r.found = false;
            return r;
        }
        size_t slash = rest.find('/');
        std::string component = rest.substr(0, slash);
        std::vector<raw_entry> entries = raw.list(dir_cluster, r.error);
        const raw_entry* hit = find_name(entries, component);
        if (!hit) {
            r.found = false;
            return r;
        }
        r.entry = *hit;
        r.root = false;
        // The model's position follows dot entries without a child lookup: "." stays and ".." goes
        // to the parent.
        if (hit->dot()) {
            r.n = hit->short_decoded == "." ? r.n : (r.n ? r.n->parent : nullptr);
        } else {
            node* next = r.n ? r.n->child(hit->name) : nullptr;
            // The walk goes on through the raw entries with a null node, and the error makes
            // lookup_matches fail whatever the library returned.
            if (!next)
                r.error = "the raw image holds " + hex(hit->name) + " that the model does not";
            r.n = next;
        }
        dir_cluster = hit->cluster;
        if (slash == std::string::npos)
            return r;
        // A slash after a file's name asks for a directory, so "/a.txt/" is not found, while
        // "/dir/" ends the loop with dir found.
        if (!hit->directory()) {
            r.found = false;
            return r;
        }
        rest = rest.substr(slash + 1);
    }
    return r;
}

namespace {

bool lookup_matches(const lookup_result& want, uint8_t got, const fat_dirent& e, std::string& why)
{
    if (!want.error.empty()) {
        why = want.error;
        return false;
    }
    if (bool(got) != want.found) {
        why = std::string("path lookup ") + (got ? "found " + hex(e.name) : "found nothing") +
              (want.found ? ", expected " + hex(want.root ? "/" : want.entry.name)
                          : ", expected none");
        return false;
    }
    // Nothing is left to compare when both found nothing, and the root has no directory entry of
    // its own.
    if (!got || want.root)
        return true;
    if (e.name != want.entry.name || e.entry_offset != want.entry.offset ||
        e.first_cluster != want.entry.cluster || e.size != want.entry.size) {
        // When both names and both offsets in this message agree, the difference is in the first
        // cluster or the size.
        why = "path lookup gave " + hex(e.name) + " at " + std::to_string(e.entry_offset) +
              ", expected " + hex(want.entry.name) + " at " + std::to_string(want.entry.offset);
        return false;
    }
    return true;
}

}  // namespace

std::optional<lookup_result> look_up(state& s, const raw_volume& raw, const op& o,
                                     const std::string& path)
{
    lookup_result want = predict_lookup(raw, s.m, path);
    // The library fills the dirent inside the prediction, so on success the caller gets both views
    // of the entry together.
    uint8_t got = fat_get_dir_entry_of_path(s.vol, path.c_str(), &want.dirent);
    std::string why;
    if (lookup_matches(want, got, want.dirent, why))
        return want;
    s.fail(to_text(o) + ": " + why);
    return std::nullopt;
}

}  // namespace fat_model
