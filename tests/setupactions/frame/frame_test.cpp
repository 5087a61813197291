// The frame that every action enters through: the two-call property read, the "NO" marker
// and the result codes, observed at the msi.dll ordinals the DLL imports.
#include <gtest/gtest.h>

#include <string>

#include "fake_installer.h"
#include "test_env.h"

namespace {

using qmtest::FakeInstaller;
namespace imp = qmtest::imp;
using Action = UINT(__stdcall*)(MSIHANDLE);

class Frame : public ::testing::Test {
 protected:
  qmtest::LoadedDll dll{L"setupactions.dll"};
  qmtest::Seam seam{dll.get()};
  FakeInstaller installer{seam};
  Action Get(const char* name) { return dll.Export<Action>(name); }
};

// Sizes of the two calls: capacity 0 with a constant empty buffer, then length + 1.
TEST_F(Frame, ReadsWithSizeQueryThenLengthPlusOne) {
  struct Row {
    const char* label;
    std::wstring value;
  };
  const Row rows[] = {
      {"empty", L""}, {"one", L"N"}, {"marker", L"NO"}, {"three", L"NOT"}, {"long", std::wstring(32767, L'x')}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    installer.reads.clear();
    installer.properties[L"CustomActionData"] = row.value;
    EXPECT_EQ(Get("StartClient")(FakeInstaller::kHandle), 0u);
    // An empty value too: with capacity 0 not even its terminator fits.
    ASSERT_EQ(installer.reads.size(), 2u);
    EXPECT_EQ(installer.reads[1].capacity, row.value.size() + 1);
    EXPECT_EQ(installer.reads[1].name, L"CustomActionData");
    EXPECT_NE(installer.reads[1].buffer, nullptr);
    EXPECT_EQ(installer.reads[0].capacity, 0u);
    ASSERT_NE(installer.reads[0].buffer, nullptr);
    EXPECT_EQ(installer.reads[0].buffer[0], L'\0');
    EXPECT_EQ(installer.reads[0].install, FakeInstaller::kHandle);
  }
}

// Which property each action reads, and that an unreadable one gives 1603 and no writes.
TEST_F(Frame, UnreadablePropertyFailsEveryReadingAction) {
  struct Row {
    const char* action;
    const wchar_t* property;
  };
  const Row rows[] = {{"InstallDrivers", L"CustomActionData"},
                      {"InstallDriversAsPnP", L"CustomActionData"},
                      {"RestartExplorer", L"CustomActionData"},
                      {"StartClient", L"CustomActionData"},
                      {"TestDrivers", L"APPDIR"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.action);
    installer.reads.clear();
    EXPECT_EQ(Get(row.action)(0xBAD), 1603u);  // ERROR_INVALID_HANDLE from the read
    ASSERT_EQ(installer.reads.size(), 1u);
    EXPECT_EQ(installer.reads[0].name, row.property);
    EXPECT_TRUE(installer.writes.empty());
  }
}

TEST_F(Frame, EitherReadFailingOrTheValueGrowingGives1603) {
  installer.properties[L"CustomActionData"] = L"C:\\Program Files\\Quillmere";
  for (size_t failing : {1u, 2u}) {
    installer.reads.clear();
    seam.Fail<imp::MsiGetPropertyW>(static_cast<int>(failing), ERROR_FUNCTION_FAILED);
    EXPECT_EQ(Get("InstallDrivers")(FakeInstaller::kHandle), 1603u) << failing;
    EXPECT_EQ(installer.reads.size(), failing);
  }
  seam.StopFailing();
  installer.reads.clear();
  installer.growAfterFirstRead = L"X";
  EXPECT_EQ(Get("StartClient")(FakeInstaller::kHandle), 1603u);
  EXPECT_EQ(installer.reads.size(), 2u);  // no third call
}

TEST_F(Frame, StopClientReadsNothingWhateverTheHandle) {
  for (MSIHANDLE handle : {MSIHANDLE{0}, FakeInstaller::kHandle, MSIHANDLE{0xBAD}}) {
    EXPECT_EQ(Get("StopClient")(handle), 0u);
  }
  EXPECT_TRUE(installer.reads.empty());
}

// The marker is exactly N, O, terminator: every near miss is ordinary text.
TEST_F(Frame, OnlyTheExactMarkerSkipsTheInstallActions) {
  struct Row {
    const wchar_t* value;
    bool marker;
  };
  const Row rows[] = {{L"NO", true},   {L"no", false}, {L"No", false}, {L"nO", false}, {L"NO ", false},
                      {L"NOT", false}, {L"N", false},  {L"", false},   {L" NO", false}};
  for (const Row& row : rows) {
    installer.properties[L"CustomActionData"] = row.value;
    installer.reads.clear();
    UINT result = Get("InstallDrivers")(FakeInstaller::kHandle);
    if (row.marker) {
      EXPECT_EQ(result, 0u) << "'" << testing::PrintToString(std::wstring(row.value)) << "'";
    } else {
      // Not the marker: the text is an install folder holding no vendor library.
      EXPECT_EQ(result, 1603u) << testing::PrintToString(std::wstring(row.value));
    }
  }
}

}  // namespace
