// The operations' text form: one line, the kind's name and its arguments
// in the order of its row below.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "test_support/fat_model.h"

namespace fat_model {

namespace {

// none must stay first: rows with fewer than three arguments have the rest value-initialised to 0,
// which has to mean none.
enum class arg {
    none,
    path,      // op::path
    dest,      // op::dest
    name,      // op::name, written "%" when missing
    new_name,  // op::name, "-" when missing: the name is kept
    a,         // op::a
    b,         // op::b
};

// to_text and parse_op both walk args, so this one row fixes the order of words for writing and
// reading alike.
struct kind_row {
    op_kind kind;
    const char* text;
    std::array<arg, 3> args;
};

// In op_kind's order.
constexpr std::array<kind_row, OP_KIND_COUNT> KINDS = {{
    {op_kind::create, "create", {arg::path, arg::name}},
    {op_kind::mkdir, "mkdir", {arg::path, arg::name}},
    {op_kind::open, "open", {arg::path}},
    {op_kind::close, "close", {}},
    {op_kind::read, "read", {arg::a}},
    {op_kind::write, "write", {arg::a, arg::b}},
    {op_kind::seek, "seek", {arg::a, arg::b}},
    {op_kind::resize, "resize", {arg::a}},
    {op_kind::remove, "delete", {arg::path}},
    {op_kind::move, "move", {arg::path, arg::dest, arg::new_name}},
    {op_kind::list, "list", {arg::path}},
    {op_kind::stat, "stat", {}},
    {op_kind::remount, "remount", {}},
}};

// to_text indexes KINDS by the kind's value, so a row out of place would write one operation under
// another's name. Evaluated at compile time by the assertion below.
constexpr bool rows_in_order()
{
    for (size_t i = 0; i < KINDS.size(); ++i) {
        if (KINDS[i].kind != op_kind(i))
            return false;
    }
    return true;
}
static_assert(rows_in_order(), "one row per op_kind, in its order");

// Bytes that would break a line into words are written %XX; the empty string
// is a lone "%", a missing name "-".
std::string encode(const std::string& s)
{
    // An empty word would vanish when the line is split at spaces, and every later argument would
    // shift by one.
    if (s.empty())
        return "%";
    if (s == "-")
        return "%2D";
    std::string out;
    for (unsigned char c : s) {
        // "My Doc" becomes "My%20Doc" and a name that is just "%" becomes "%25", which keeps the
        // lone "%" free to mean the empty string.
        if (c <= 0x20 || c >= 0x7F || c == '%') {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::optional<std::string> decode(const std::string& word)
{
    if (word == "%")
        return std::string();
    std::string out;
    for (size_t i = 0; i < word.size(); ++i) {
        if (word[i] != '%') {
            out += word[i];
            continue;
        }
        // Two characters must follow the percent sign: "%20" passes with 0 + 2 below its length 3,
        // "ab%2" is refused with 2 + 2 equal to its length 4.
        if (i + 2 >= word.size())
            return std::nullopt;
        unsigned v = 0;
        if (sscanf(word.substr(i + 1, 2).c_str(), "%2x", &v) != 1)
            return std::nullopt;
        out += static_cast<char>(v);
        i += 2;
    }
    return out;
}

std::string word_of(const op& o, arg a)
{
    switch (a) {
    case arg::none: break;
    case arg::path: return encode(o.path);
    case arg::dest: return encode(o.dest);
    // A missing name and an empty one give the same word here, so both read back as an empty name.
    // Only new_name keeps them apart.
    case arg::name: return encode(o.name.value_or(""));
    case arg::new_name: return o.name ? encode(*o.name) : "-";
    case arg::a: return std::to_string(o.a);
    case arg::b: return std::to_string(o.b);
    }
    return "";
}

bool read_number(const std::string& word, uint32_t& to)
{
    char* end = nullptr;
    to = static_cast<uint32_t>(strtoul(word.c_str(), &end, 10));
    // The number must fill the whole word, so "12x" is refused.
    return end && *end == '\0';
}

bool read_word(const std::string& word, arg a, op& o)
{
    if (a == arg::a || a == arg::b)
        return read_number(word, a == arg::a ? o.a : o.b);
    // Leaves o.name unset, which means that the move keeps the name. A new name that really is "-"
    // arrives as "%2D" and goes on to decode.
    if (a == arg::new_name && word == "-")
        return true;
    std::optional<std::string> text = decode(word);
    if (!text)
        return false;
    if (a == arg::path)
        o.path = *text;
    else if (a == arg::dest)
        o.dest = *text;
    else
        o.name = *text;
    return true;
}

}  // namespace

// A move that keeps its name reads "move /a.txt /My%20Doc -".
std::string to_text(const op& o)
{
    const kind_row& row = KINDS[size_t(o.kind)];
    std::string t = row.text;
    for (arg a : row.args) {
        if (a != arg::none)
            t += " " + word_of(o, a);
    }
    return t;
}

std::optional<op> parse_op(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string word; in >> word;)
        w.push_back(word);
    const kind_row* row = nullptr;
    for (const kind_row& k : KINDS) {
        // An empty line leaves row null and is refused below like an unknown kind.
        if (!w.empty() && w[0] == k.text)
            row = &k;
    }
    if (!row)
        return std::nullopt;
    op o;
    o.kind = row->kind;
    size_t i = 1;
    for (arg a : row->args) {
        if (a == arg::none)
            break;
        // Too few words stop here, and words left over are refused after the loop, so a line
        // parses only with exactly its kind's arguments.
        if (i >= w.size() || !read_word(w[i++], a, o))
            return std::nullopt;
    }
    if (i != w.size())
        return std::nullopt;
    return o;
}

std::string to_text(const sequence& s)
{
    std::string t = "shape " + s.shape_name + "\nseed " + std::to_string(s.seed) + "\n";
    for (const op& o : s.ops)
        t += to_text(o) + "\n";
    return t;
}

// Reads what to_text writes, and also skips empty lines and those starting with "#". The shape and
// seed lines may stand anywhere, the last of each counting, and one unreadable line refuses the
// whole text.
std::optional<sequence> parse_sequence(const std::string& text)
{
    sequence s;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line.rfind("shape ", 0) == 0) {
            s.shape_name = line.substr(6);
        } else if (line.rfind("seed ", 0) == 0) {
            s.seed = strtoull(line.c_str() + 5, nullptr, 10);
        } else if (std::optional<op> o = parse_op(line)) {
            s.ops.push_back(*o);
        } else {
            return std::nullopt;
        }
    }
    // An unknown shape is refused here, before anyone tries to build an image for it.
    if (!shape_named(s.shape_name))
        return std::nullopt;
    return s;
}

}  // namespace fat_model
