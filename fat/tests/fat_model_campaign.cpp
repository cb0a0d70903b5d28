// The long run of the model (make model SECONDS=...): random seeds on every
// shape until the time is up. A failing sequence is cut down, printed with
// its seed and the command that repeats it, and kept as a regression file.
//   fat_model_campaign --seconds N [--out DIR]       the campaign
//   fat_model_campaign --shape S --seed N --ops K    one generated sequence
//   fat_model_campaign --replay FILE                 one kept sequence
//   --cut-every N: the power cuts of every Nth operation checked (1, the
//   default; 0: none)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "test_support/fat_model.h"
#include "test_support/fat_model_sequences.h"
#include "test_support/files.h"

using namespace fat_model;

namespace {

// Reached from both the single-sequence run and the campaign, once a run has failed. The
// operations must be the ones run on this image, because the reduction starts from them. The
// return value of 1 becomes the program's exit status.
int cut_down_and_keep(const made_image& made, const shape& s, uint64_t seed,
                      const std::vector<op>& ops, const std::string& out_dir)
{
    std::string failure;
    std::vector<op> cut = reduce(made, ops, failure);
    sequence seq{s.name, seed, cut};
    std::string file = out_dir + "/" + s.name + "-seed" + std::to_string(seed) + ".txt";
    // Only the first line of the failure goes behind the "#", since further lines would land among
    // the operations; without a newline, find gives npos and substr keeps the whole text. The
    // temporary stream closes at the end of this statement, so the file is written out before the
    // repeat command is printed. The same shape and seed overwrite an earlier file.
    std::ofstream(file) << "# " << failure.substr(0, failure.find('\n')) << "\n" << to_text(seq);
    fprintf(stderr,
            "FAILED: shape %s seed %llu, cut down from %zu to %zu operations:\n  %s\n%s"
            "kept as %s\nrepeat: build/host/fat/tests/fat_model_campaign --replay %s\n",
            s.name, static_cast<unsigned long long>(seed), ops.size(), cut.size(), failure.c_str(),
            to_text(seq).c_str(), file.c_str(), file.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 300;
    std::string out_dir = "fat/tests/model_regressions", shape_name, replay_file;
    uint64_t seed = 0;
    unsigned ops = 150;
    bool one = false;
    // Set before the options are read, so that --cut-every can override it.
    set_cut_every(1);
    // Options come in name and value pairs, and the bound keeps argv[i + 1] in range. A last word
    // without a value is ignored, and an unknown name is skipped with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--seconds")
            seconds = atof(argv[i + 1]);
        else if (a == "--out")
            out_dir = argv[i + 1];
        else if (a == "--shape")
            shape_name = argv[i + 1], one = true;
        else if (a == "--seed")
            seed = strtoull(argv[i + 1], nullptr, 10);
        else if (a == "--ops")
            ops = static_cast<unsigned>(atoi(argv[i + 1]));
        else if (a == "--replay")
            replay_file = argv[i + 1];
        else if (a == "--cut-every")
            set_cut_every(static_cast<unsigned>(atoi(argv[i + 1])));
    }
    // A replay wins over --shape when both are given. Exit status 2 means the input could not be
    // used, 1 that a sequence failed.
    if (!replay_file.empty()) {
        std::optional<sequence> seq = parse_sequence(testlib::slurp(replay_file));
        if (!seq) {
            fprintf(stderr, "%s: not a sequence\n", replay_file.c_str());
            return 2;
        }
        auto made = make_image(*shape_named(seq->shape_name));
        outcome o = run_ops(*made, seq->ops);
        fprintf(stderr, "%s: %zu operations, %s\n", replay_file.c_str(), seq->ops.size(),
                o.ok ? "passes" : ("FAILS: " + o.failure).c_str());
        return o.ok ? 0 : 1;
    }
    if (one) {
        const shape* s = shape_named(shape_name);
        if (!s) {
            fprintf(stderr, "no shape %s\n", shape_name.c_str());
            return 2;
        }
        auto made = make_image(*s);
        outcome o = run_seeded(*made, seed, ops);
        if (o.ok) {
            fprintf(stderr, "shape %s seed %llu: %u operations pass\n", s->name,
                    static_cast<unsigned long long>(seed), ops);
            return 0;
        }
        return cut_down_and_keep(*made, *s, seed, o.ops, out_dir);
    }
    // Started before the images are made, so making them uses up part of the time.
    auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // Seed 0 stands for none given here and takes the clock instead, while a --shape run uses 0 as
    // it is.
    uint64_t base = seed ? seed : static_cast<uint64_t>(time(nullptr)) * 1000;
    unsigned long long sequences = 0, total_ops = 0;
    // One image per shape, in the order of shapes(), so one index serves both; each is made once
    // and used for all sequences of its shape.
    std::vector<std::unique_ptr<made_image>> made;
    for (const shape& s : shapes())
        made.push_back(make_image(s));
    int status = 0;
    // The time is checked only between sequences, so the last one may run past it. Shapes take
    // turns while the seed rises by one: with 3 shapes and base 5000, n = 4 runs shape 1 with seed
    // 5004.
    for (uint64_t n = 0; elapsed() < seconds; ++n) {
        size_t index = n % shapes().size();
        const shape& s = shapes()[index];
        uint64_t sseed = base + n;
        outcome o = run_seeded(*made[index], sseed, ops);
        ++sequences;
        total_ops += o.ops.size();
        if (!o.ok) {
            status = cut_down_and_keep(*made[index], s, sseed, o.ops, out_dir);
            // Leaves the loop instead of returning, so the tallies and the summary are still
            // printed after a failure.
            break;
        }
    }
    for (const auto& [what, n] : tallies())
        fprintf(stderr, "  %s: %llu\n", what.c_str(), static_cast<unsigned long long>(n));
    fprintf(stderr, "model campaign: %llu sequences, %llu operations on %zu shapes in %.0f s, %s\n",
            sequences, total_ops, shapes().size(), elapsed(),
            status ? "a failure kept" : "nothing found");
    return status;
}
