// The check that ends every snapkeeper test of a failing or finished handle life: the stand-in
// VSS service holds nothing any more.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "standin_vss.h"

namespace qmtest::snapkeeper {

// Expects no requester, operation, snapshot or property string alive in the stand-in, no
// reference released once too often and no free of a string that was not ours; gives back the
// counts for the caller's own further checks.
inline StandinVssCounters ExpectStandinHoldsNothing(const std::string& label) {
  SCOPED_TRACE(label);
  StandinVssCounters c{};
  StandinVssGetCounters(&c);
  EXPECT_EQ(c.liveRequesters, 0);
  EXPECT_EQ(c.liveOperations, 0);
  EXPECT_EQ(c.liveSnapshots, 0);
  EXPECT_EQ(c.liveHeapBlocks, 0);
  EXPECT_EQ(c.overReleases, 0);
  EXPECT_EQ(c.badFrees, 0);
  return c;
}

}  // namespace qmtest::snapkeeper
