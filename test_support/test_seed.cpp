#include "test_support/test_seed.h"

#include <cstdlib>
#include <iostream>

namespace testlib {

unsigned test_seed(const char* what, unsigned fixed)
{
    unsigned seed = fixed;
    if (const char* s = std::getenv("MURO_TEST_SEED"); s && *s)
        seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
    std::cout << what << ": seed " << seed << " (MURO_TEST_SEED=" << seed << " repeats it)"
              << std::endl;
    return seed;
}

}  // namespace testlib
