// An operation's power cuts checked within a sequence.
#include "test_support/fat_model_cuts.h"
#include "test_support/fat_model_state.h"

namespace fat_model {
namespace {

std::string check_one(void* user)
{
    return static_cast<const cut_expectations*>(user)->check_cut();
}

}  // namespace

bool check_op_cuts(state& s, uint64_t op_number)
{
    if (cut_log::units().empty())
        return true;
    cut_expectations expect;
    std::set<std::string> targets;
    if (s.m.open_file)
        targets.insert(s.m.open_file->path());
    std::string e = expect.prepare(targets);
    if (e.empty()) {
        rng r(op_number * 0x9E3779B97F4A7C15ull);
        e = check_cuts(r, &expect, check_one);
    }
    ++tallies()["operations cut"];
    return e.empty() || s.fail("a power cut in the operation: " + e);
}

}  // namespace fat_model
