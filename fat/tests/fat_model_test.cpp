// The library against the model (test_support/fat_model.h): seeded random
// sequences on every volume shape, each checked op by op and then by
// fsck.fat and mtools; the cut-down sequences that once failed, replayed.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_support/card_image.h"
#include "test_support/fat_model.h"
#include "test_support/fat_model_sequences.h"
#include "test_support/files.h"
#include "test_support/output.h"

using namespace fat_model;

namespace {

bool slow_build()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    const char* emulator = getenv("MURO_EMULATOR");
    return emulator && *emulator;
#endif
}

// Sequences per shape: about a minute per build. The sanitizer build and
// qemu-arm run slower, so they run fewer and check the whole volume after
// every 8th operation (and at the end); MURO_MODEL_SEQUENCES sets the number.
unsigned sequences_per_shape()
{
    if (const char* n = getenv("MURO_MODEL_SEQUENCES"))
        return static_cast<unsigned>(std::max(1, atoi(n)));
    return slow_build() ? 5 : 10;
}

constexpr unsigned OPS_PER_SEQUENCE = 150;

// The power cuts of every nth operation checked: of each here, of every
// fourth in the slow builds; MURO_MODEL_CUT_EVERY sets it.
unsigned cut_every()
{
    if (const char* n = getenv("MURO_MODEL_CUT_EVERY"))
        return static_cast<unsigned>(std::max(0, atoi(n)));
    return slow_build() ? 4 : 1;
}

class FatModelShapes : public testing::TestWithParam<const shape*> {};

std::string report(const shape& s, uint64_t seed, const outcome& o)
{
    sequence seq{s.name, seed, o.ops};
    return "shape " + std::string(s.name) + ", seed " + std::to_string(seed) + ", after " +
           std::to_string(o.ops.size()) + " operations:\n  " + o.failure +
           "\nrepeat and cut down: " + repeat_command(s.name, seed, OPS_PER_SEQUENCE) +
           "\nthe sequence:\n" + to_text(seq);
}

TEST_P(FatModelShapes, RandomSequences)
{
    const shape& s = *GetParam();
    set_check_every(slow_build() ? 8 : 1);
    set_cut_every(cut_every());
    std::unique_ptr<made_image> made = make_image(s);
    unsigned count = s.cluster_too_large() ? 1 : sequences_per_shape();
    size_t index = static_cast<size_t>(GetParam() - shapes().data());
    for (unsigned i = 0; i < count; ++i) {
        uint64_t seed = index * 1000 + i + 1;
        outcome o = run_seeded(*made, seed, OPS_PER_SEQUENCE);
        ASSERT_TRUE(o.ok) << report(s, seed, o);
    }
}

std::vector<const shape*> all_shapes()
{
    std::vector<const shape*> v;
    for (const shape& s : shapes())
        v.push_back(&s);
    return v;
}

INSTANTIATE_TEST_SUITE_P(Shapes, FatModelShapes, testing::ValuesIn(all_shapes()),
                         [](const testing::TestParamInfo<const shape*>& p) {
                             std::string n = p.param->name;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

// Every kept sequence passes now.
TEST(FatModelRegressions, EachKeptSequencePasses)
{
    const char* source = getenv("MURO_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    std::string dir = std::string(source) + "/fat/tests/model_regressions";
    std::vector<std::string> files;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.substr(n.size() - 4) == ".txt") {
                std::string path = dir;
                path += '/';
                path += n;
                files.push_back(path);
            }
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) {
        std::optional<sequence> seq = parse_sequence(testlib::slurp(f));
        ASSERT_TRUE(seq) << f << " does not parse";
        std::unique_ptr<made_image> made = make_image(*shape_named(seq->shape_name));
        outcome o = run_ops(*made, seq->ops);
        EXPECT_TRUE(o.ok) << f << ":\n  " << o.failure;
    }
}

// The text form reads back as written, names with any byte included.
TEST(FatModelText, OperationsReadBackAsWritten)
{
    rng r(7);
    std::vector<std::string> siblings = {"Copy of a.txt", "x"};
    for (int i = 0; i < 2000; ++i) {
        op o;
        o.kind = static_cast<op_kind>(r.below(OP_KIND_COUNT));
        o.path = "/" + make_name(r, siblings);
        o.dest = make_name(r, siblings);
        if (o.kind == op_kind::create || o.kind == op_kind::mkdir || r.chance(50))
            o.name = make_name(r, siblings);
        o.a = r.below(1000000);
        o.b = static_cast<uint32_t>(r.next());
        std::string text = to_text(o);
        std::optional<op> back = parse_op(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(to_text(*back), text);
    }
    EXPECT_FALSE(parse_op("write 12"));
    EXPECT_FALSE(parse_op("frobnicate /"));
}

// Lines as the kept sequences hold them: each argument read into its field,
// and printed back the same; malformed lines refused.
TEST(FatModelText, LinesReadIntoTheirFields)
{
    struct line_case {
        const char* text;
        op_kind kind;
        const char* path;
        const char* dest;
        const char* name;  // null: none
        uint32_t a, b;
    };
    const line_case cases[] = {
        {"create /a%20b x.txt", op_kind::create, "/a b", "", "x.txt", 0, 0},
        {"mkdir / %", op_kind::mkdir, "/", "", "", 0, 0},
        {"open /x%25", op_kind::open, "/x%", "", nullptr, 0, 0},
        {"close", op_kind::close, "", "", nullptr, 0, 0},
        {"read 0", op_kind::read, "", "", nullptr, 0, 0},
        {"write 12 7", op_kind::write, "", "", nullptr, 12, 7},
        {"seek 2 4294967295", op_kind::seek, "", "", nullptr, 2, 4294967295u},
        {"resize 5", op_kind::resize, "", "", nullptr, 5, 0},
        {"delete /d/f", op_kind::remove, "/d/f", "", nullptr, 0, 0},
        {"move /a / -", op_kind::move, "/a", "/", nullptr, 0, 0},
        {"move /a /d %2D", op_kind::move, "/a", "/d", "-", 0, 0},
        {"list %", op_kind::list, "", "", nullptr, 0, 0},
        {"stat", op_kind::stat, "", "", nullptr, 0, 0},
        {"remount", op_kind::remount, "", "", nullptr, 0, 0},
    };
    for (const line_case& c : cases) {
        std::optional<op> o = parse_op(c.text);
        ASSERT_TRUE(o) << c.text;
        EXPECT_EQ(o->kind, c.kind) << c.text;
        EXPECT_EQ(o->path, c.path) << c.text;
        EXPECT_EQ(o->dest, c.dest) << c.text;
        EXPECT_EQ(o->name, c.name ? std::optional<std::string>(c.name) : std::nullopt) << c.text;
        EXPECT_EQ(o->a, c.a) << c.text;
        EXPECT_EQ(o->b, c.b) << c.text;
        EXPECT_EQ(to_text(*o), c.text);
    }
    for (const char* bad : {"", "close x", "read", "read x", "read 1 2", "seek 1", "move /a /b",
                            "create /", "open %4", "open /a /b"})
        EXPECT_FALSE(parse_op(bad)) << bad;
}

// The FAT16 volume at the most clusters FAT16 has, which mkfs.fat does not
// make, is one fsck.fat takes as it is.
TEST(FatModelFormat, Fat16At65524ClustersIsClean)
{
    std::unique_ptr<made_image> made = make_image(*shape_named("f16-65524"));
    testlib::run_result r = testlib::run("fsck.fat -n " + testlib::shell_quote(made->path));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("0/65524 clusters"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("arning"), std::string::npos) << r.output;
}

}  // namespace
