/*
 * Makes random names for the model's operations and holds the rules and conversions for comparing
 * and showing them. make_name mixes ordinary names, names built from a sibling so that they clash
 * or nearly clash, and names meant to be refused, so its result has to be judged with
 * name_is_valid. Names here hold one byte per character, and append_utf8 turns those above ASCII
 * into the two-byte form. Random draws come from the rng passed in.
 */
#include "test_support/fat_model_names.h"

#include <cstring>

namespace fat_model {

bool name_is_valid(const std::string& name)
{
    if (name.empty() || name.size() > 31)
        return false;
    bool only_dots_and_spaces = true;
    // Read as unsigned, so bytes from 0x80 up pass instead of counting as negative and below 0x20.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F || strchr("\"*/:<>?\\|", c))
            return false;
        if (c != '.' && c != ' ')
            only_dots_and_spaces = false;
    }
    // Dots and spaces are fine beside another character: ". lead" is valid, ". ." is not.
    return !only_dots_and_spaces;
}

uint8_t upper(uint8_t c)
{
    return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c;
}

std::string case_variant(rng& r, std::string s)
{
    for (char& c : s) {
        auto u = static_cast<uint8_t>(c);
        // The draw comes before the letter test, so each character uses one draw whether or not it
        // is a letter. Bit 0x20 is the only difference between the cases: 0x61 is "a", 0x41 is
        // "A".
        if (r.chance(50) && ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')))
            c = static_cast<char>(u ^ 0x20);
    }
    return s;
}

bool same_ascii_case_blind(const std::string& a, const std::string& b)
{
    // The sizes must be compared first, as std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return upper(static_cast<uint8_t>(x)) == upper(static_cast<uint8_t>(y));
           });
}

// Names as the library compares them: ASCII case ignored, both cut to 31.
bool same_name(const std::string& a, const std::string& b)
{
    // Two 40-character names that first differ at the 32nd character count as the same.
    return same_ascii_case_blind(a.substr(0, 31), b.substr(0, 31));
}

void append_utf8(std::string& s, uint32_t u)
{
    // Three bytes is the longest form written, so u must not exceed 0xFFFF. 0xE9 becomes C3 A9.
    if (u < 0x80) {
        s += static_cast<char>(u);
    } else if (u < 0x800) {
        s += static_cast<char>(0xC0 | (u >> 6));
        s += static_cast<char>(0x80 | (u & 0x3F));
    } else {
        s += static_cast<char>(0xE0 | (u >> 12));
        s += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (u & 0x3F));
    }
}

std::string latin1_to_utf8(const std::string& s)
{
    std::string out;
    // The unsigned type matters: a negative char would turn into a huge code point.
    for (unsigned char c : s)
        append_utf8(out, c);
    return out;
}

std::string hex(const std::string& s)
{
    std::string out;
    for (unsigned char c : s) {
        // The percent sign is escaped too, as %25, so a literal "%41" in a name cannot be confused
        // with an escaped byte.
        if (c >= 0x20 && c < 0x7F && c != '%') {
            out += static_cast<char>(c);
        } else {
            char h[4];
            snprintf(h, sizeof h, "%%%02X", c);
            out += h;
        }
    }
    return "\"" + out + "\"";
}

namespace {

std::string random_chars(rng& r, size_t n)
{
    static const char plain[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static const char other[] = " .-_()~+,;=[]#&'!@$%^{}";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // About 75 in 100 characters are letters or digits, 22 are punctuation or spaces and 3 lie
        // in 0xC0 to 0xFE. The result can start or end with a dot or space, or hold nothing else.
        uint32_t k = r.below(100);
        if (k < 75)
            s += plain[r.below(sizeof plain - 1)];
        else if (k < 97)
            s += other[r.below(sizeof other - 1)];
        else
            s += static_cast<char>(0xC0 + r.below(0x3F));  // Latin-1 letters
    }
    return s;
}

const char* const EXTENSIONS[] = {"txt", "avi", "doc", "jpeg", "c", "tar.gz", "TXT", ""};

std::string with_extension(rng& r, const std::string& base)
{
    const char* e = EXTENSIONS[r.below(sizeof EXTENSIONS / sizeof *EXTENSIONS)];
    // The empty extension adds no dot either, so the base stays as it is.
    return *e ? base + "." + e : base;
}

}  // namespace

std::string make_name(rng& r, const std::vector<std::string>& siblings)
{
    // Several labels on one case give it more weight: the default takes 13 to 16, so 4 draws in
    // 19.
    switch (r.below(19)) {
    case 0:  // spaces, leading, inside, several
        return with_extension(r, std::string(r.below(3), ' ') + random_chars(r, 1 + r.below(4)) +
                                     std::string(1 + r.below(3), ' ') +
                                     random_chars(r, 1 + r.below(6)));
    case 1:
    case 17: {  // "Copy of ..." of a sibling or a new name
        std::string of = !siblings.empty() && r.chance(40) ? siblings[r.below(siblings.size())]
                                                           : random_chars(r, 1) + ".txt";
        return (r.chance(30) ? "Copy (" + std::to_string(1 + r.below(4)) + ") of " : "Copy of ") +
               of;
    }
    case 2:
        return r.chance(50) ? "New Folder" : "New Folder (" + std::to_string(2 + r.below(9)) + ")";
    case 3: {  // several dots, leading dots
        static const char* const forms[] = {".profile", "..twice", "a.b.c.txt", "x..y",
                                            "name.",    ". lead",  "v1.2.3",    "...dots.tar.gz"};
        return forms[r.below(8)] + (r.chance(50) ? random_chars(r, r.below(3)) : std::string());
    }
    case 4:
    case 5: {  // every length
        // One time in five the length may run to 40, so this case also gives names past the 31
        // limit.
        size_t n = 1 + r.below(r.chance(20) ? 40 : 31);
        std::string s = random_chars(r, n);
        // A name of only dots and spaces would be refused for that and not for its length, so its
        // first character is replaced; n is at least 1.
        if (s.find_first_not_of(". ") == std::string::npos)
            s[0] = 'z';
        return s;
    }
    case 6:
    case 7:
    case 18: {  // a family sharing its first six characters, "~1" to "~30"
        static const char* const stems[] = {"Report", "IMG_00", "My Doc", "Copy o", "a b c "};
        std::string stem = stems[r.below(5)], extension = ".txt";
        if (!siblings.empty() && r.chance(50)) {  // join a sibling's family
            const std::string& of = siblings[r.below(siblings.size())];
            size_t dot = of.rfind('.');
            // Long names that share their first six characters compete for the same 8.3 base, told
            // apart by the "~1" tail. The sibling "Report 12a.txt" gives the stem "Report" and
            // ".txt"; ".profile" gives an empty stem and ".profile" as extension.
            stem = of.substr(0, std::min<size_t>(6, dot == std::string::npos ? of.size() : dot));
            extension = dot == std::string::npos ? "" : of.substr(dot);
        }
        std::string name = stem + (r.chance(50) ? " " : "") + std::to_string(r.below(30)) +
                           random_chars(r, 1 + r.below(2));
        return r.chance(80) ? name + extension : with_extension(r, name);
    }
    case 8:
    case 9:  // a case variant of a sibling
        // The result equals the sibling under same_name, so it tests a clash of names. Without
        // siblings a plain name stands in.
        if (!siblings.empty())
            return case_variant(r, siblings[r.below(siblings.size())]);
        return random_chars(r, 5);
    case 10: {  // refused: a character the library never takes
        static const char bad[] = "\"*/:<>?\\|\x01\x1f\x7f";
        std::string s = random_chars(r, 1 + r.below(8));
        // The position may be one past the last character, so the bad one can also come first or
        // last.
        s.insert(r.below(s.size() + 1), 1, bad[r.below(sizeof bad - 1)]);
        return s;
    }
    case 11: {  // refused: only dots and spaces, or too long
        static const char* const forms[] = {".", "..", " ", " . ", "...", "  "};
        if (r.chance(50))
            return forms[r.below(6)];
        // Lengths run from 32 to 40, starting just past the limit.
        return random_chars(r, 32 + r.below(9));
    }
    case 12:  // the short names the bench uses
        return "test" + std::to_string(r.below(115)) + ".avi";
    default: return with_extension(r, random_chars(r, 1 + r.below(12)));
    }
}

}  // namespace fat_model
