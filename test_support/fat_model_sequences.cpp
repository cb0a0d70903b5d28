/*
 * Runs a sequence of operations, generated from a seed or given, on an image through an executor,
 * and shrinks a failing one. Both kinds go through run_with, which sets the checks, runs the body
 * and settles the outcome. Each operation is recorded before it runs, so a failing one is the last
 * in the outcome; reduce relies on this to drop the tail before it reruns shorter sequences.
 */
#include "test_support/fat_model_sequences.h"

#include <algorithm>
#include <functional>
#include <sstream>

#include "test_support/output.h"

namespace fat_model {

namespace {

outcome run_with(const made_image& made, const std::function<bool(executor&, outcome&)>& body)
{
    outcome result;
    {
        testlib::quiet_stdout quiet;
        executor x(made.image);
        x.check_every(check_every_default());
        x.cut_every(cut_every_default());
        result.ok = x.failure().empty() && body(x, result) && x.finish();
        result.failure = x.failure();
        // The tools run only once the sequence and finish have passed. They report through the
        // failure text alone, so ok is derived from it again below.
        if (result.ok && !made.image.vshape->cluster_too_large())
            result.failure = check_with_tools(made, x);
    }
    result.ok = result.failure.empty();
    return result;
}

}  // namespace

outcome run_seeded(const made_image& made, uint64_t seed, unsigned count)
{
    return run_with(made, [&](executor& x, outcome& result) {
        rng r(seed);
        for (const op& o : opening_ops(made.image)) {
            result.ops.push_back(o);
            if (!x.run(o))
                return false;
        }
        for (unsigned i = 0; i < count; ++i) {
            result.ops.push_back(x.generate(r));
            if (!x.run(result.ops.back()))
                return false;
        }
        return true;
    });
}

outcome run_ops(const made_image& made, const std::vector<op>& ops)
{
    return run_with(made, [&](executor& x, outcome& result) {
        for (const op& o : ops) {
            result.ops.push_back(o);
            if (!x.run(o))
                return false;
        }
        return true;
    });
}

namespace {

// A failure's kind: its words of letters only, so that cutting a sequence
// down does not drift onto another fault with other names and numbers.
std::string kind_of(const std::string& failure)
{
    std::string first = failure.substr(0, failure.find('\n'));
    // What precedes the first colon is dropped too: "stat: fat_volume_size 4096, expected 8192"
    // gives "fat_volume_size expected ".
    size_t colon = first.find(": ");
    if (colon != std::string::npos)
        first = first.substr(colon);
    std::istringstream words(first);
    std::string kind;
    for (std::string w; words >> w;) {
        while (!w.empty() && (w.back() == ',' || w.back() == ':' || w.back() == ';'))
            w.pop_back();
        if (!w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
            }))
            kind += w + " ";
    }
    return kind;
}

}  // namespace

std::vector<op> reduce(const made_image& made, std::vector<op> ops, std::string& failure)
{
    outcome first = run_ops(made, ops);
    if (first.ok)
        return ops;
    failure = first.failure;
    const std::string kind = kind_of(failure);
    ops = first.ops;  // nothing after the failing one matters
    // Eight operations are tried in chunks of 4, 2, then 1. The loop leaves after the pass at 1,
    // before the halving could reach 0.
    for (size_t chunk = std::max<size_t>(ops.size() / 2, 1);; chunk /= 2) {
        for (size_t at = 0; at < ops.size() && ops.size() > 1;) {
            std::vector<op> shorter(ops.begin(), ops.begin() + long(at));
            shorter.insert(shorter.end(), ops.begin() + long(std::min(at + chunk, ops.size())),
                           ops.end());
            outcome o = run_ops(made, shorter);
            if (!o.ok && kind_of(o.failure) == kind) {
                // The operations actually run are kept, as the shorter sequence may fail sooner.
                // The position stays, because the operations after the gap have moved into it.
                ops = o.ops;
                failure = o.failure;
            } else {
                at += chunk;
            }
        }
        if (chunk == 1)
            break;
    }
    return ops;
}

std::string repeat_command(const std::string& shape_name, uint64_t seed, unsigned count)
{
    return "build/host/fat/tests/fat_model_campaign --shape " + shape_name + " --seed " +
           std::to_string(seed) + " --ops " + std::to_string(count);
}

}  // namespace fat_model
