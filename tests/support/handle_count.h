// How many handles this process holds, for the checks that nothing is left open. Counted in the
// system's handle list (ntdll's NtQuerySystemInformation with SystemExtendedHandleInformation,
// filtered by our process id): GetProcessHandleCount cannot serve, since this Wine answers 0
// whatever is open, and a check comparing 0 with 0 passes over any leak.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>

namespace qmtest {

// The handles the calling process holds now, or nullopt with the reason in `whyNot`.
std::optional<std::size_t> CountOwnHandles(std::string* whyNot);

// For a check: the count into `count`, or a failure that says why there is none. Before the
// first count of the program it shows that the count follows one handle opened and closed, so
// a count that does not move with the handles fails here instead of passing every comparison.
::testing::AssertionResult MeasureOwnHandles(std::size_t& count);

}  // namespace qmtest
