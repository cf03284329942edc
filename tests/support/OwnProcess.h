// Runs part of a test in a forked process of its own, for a test that sets
// process-wide state no later test may see (a ledger shared with children)
// or reaps every child of its process. The part's failures are reported
// by the forked process, which ends at once without running destructors.
#ifndef PIXELD_TESTS_SUPPORT_OWNPROCESS_H
#define PIXELD_TESTS_SUPPORT_OWNPROCESS_H

#include <functional>

// True when body ran to its end, or returned at a fatal assertion, with no
// failure recorded.
bool passesInOwnProcess(const std::function<void()>& body);

#endif
