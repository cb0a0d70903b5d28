// The seed of a test's random cases: fixed, so that a run repeats the last,
// unless MURO_TEST_SEED gives another. The seed used is printed, so that a
// failure can be repeated with MURO_TEST_SEED=<seed>.
#pragma once

namespace testlib {

// The seed for `what` (a name shown with it): MURO_TEST_SEED when set, else
// fixed. Prints "<what>: seed N (MURO_TEST_SEED=N repeats it)". A value that
// is not a decimal seed is reported on standard error and aborts the test.
unsigned test_seed(const char* what, unsigned fixed = 1);

}  // namespace testlib
