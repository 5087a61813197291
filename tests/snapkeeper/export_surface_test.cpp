// The backup client binds the four functions by name; their ordinals are fixed too.
#include <gtest/gtest.h>

#include "pe_image.h"
#include "test_env.h"

namespace {

TEST(SnapkeeperExportSurface, ExactlyFourExportsWithFixedOrdinals) {
  qmtest::LoadedDll dll(L"snapkeeper.dll");
  EXPECT_EQ(qmtest::ListExports(dll.get()), (std::vector<qmtest::ExportEntry>{
                                                {"DestroySnapshot", 1},
                                                {"GetVolumeRoot", 2},
                                                {"NewSnapshot", 3},
                                                {"Prepare", 4},
                                            }));
}

}  // namespace
