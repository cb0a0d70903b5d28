/*
 * Chooses a test's random seed from the environment or a fixed default and prints it; an empty
 * variable counts as unset.
 */
#include "test_support/test_seed.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>

namespace testlib {

unsigned test_seed(const char* what, unsigned fixed)
{
    unsigned seed = fixed;
    if (const char* s = std::getenv("MURO_TEST_SEED"); s && *s) {
        char* end = nullptr;
        // strtoul sets errno on overflow but does not clear it, so an old error would reject a
        // good seed.
        errno = 0;
        const unsigned long value = std::strtoul(s, &end, 10);
        // A typo must not quietly run seed 0 and look like a repeat.
        if (*s < '0' || *s > '9' || *end != '\0' || errno != 0 || value > 0xFFFFFFFFUL) {
            std::cerr << "MURO_TEST_SEED=" << s << ": not a seed (0 to 4294967295)" << std::endl;
            std::abort();
        }
        seed = static_cast<unsigned>(value);
    }
    std::cout << what << ": seed " << seed << " (MURO_TEST_SEED=" << seed << " repeats it)"
              << std::endl;
    return seed;
}

}  // namespace testlib
