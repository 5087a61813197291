// CheckQuillmereRegistry: the "Reboot" record in the prefix's real registry turned into
// exactly one installer property, and the open failures that give 1603 and no property.
#include "driver_fixture.h"

namespace qmtest::driver {
namespace {

using DriverCheckRegistry = DriverFixture;
using qmtest::FakeInstaller;

std::vector<BYTE> Bytes(std::initializer_list<BYTE> bytes) { return bytes; }

struct Expected {
  const wchar_t* name;
  const wchar_t* value;
};
constexpr Expected kForce{L"REBOOT", L"force"};
constexpr Expected kMarker{L"INSTALLDRIVER", L"NO"};

// The restart asked of the installer: MSIRUNMODE_REBOOTATEND turned on, exactly once, with the
// action's own handle; or no run mode call at all.
void ExpectRestartAsked(const FakeInstaller& installer, bool asked) {
  if (!asked) {
    EXPECT_TRUE(installer.modes.empty());
    return;
  }
  ASSERT_EQ(installer.modes.size(), 1u);
  EXPECT_EQ(installer.modes[0].install, FakeInstaller::kHandle);
  EXPECT_EQ(installer.modes[0].mode, MSIRUNMODE_REBOOTATEND);
  EXPECT_EQ(installer.modes[0].state, TRUE);
}

// Only a recorded reboot reads a property: REBOOT, whose empty value still takes both calls (the
// size query finds no room for the terminator); it also asks the installer for the restart.
void ExpectOneWrite(const FakeInstaller& installer, const Expected& expected) {
  ASSERT_EQ(installer.writes.size(), 1u);
  EXPECT_EQ(installer.writes[0].name, expected.name);
  EXPECT_EQ(installer.writes[0].value, expected.value);
  EXPECT_EQ(installer.writes[0].install, FakeInstaller::kHandle);
  ExpectRestartAsked(installer, std::wstring(expected.name) == L"REBOOT");
  if (std::wstring(expected.name) == L"REBOOT") {
    ASSERT_EQ(installer.reads.size(), 2u);
    for (const FakeInstaller::ReadCall& read : installer.reads) {
      EXPECT_EQ(read.name, L"REBOOT");
      EXPECT_EQ(read.install, FakeInstaller::kHandle);
    }
  } else {
    EXPECT_TRUE(installer.reads.empty());
  }
}

// Each row starts from an installer that has seen no call and holds no REBOOT.
void ResetInstaller(FakeInstaller& installer) {
  installer.reads.clear();
  installer.writes.clear();
  installer.modes.clear();
  installer.properties.erase(L"REBOOT");
}

TEST_F(DriverCheckRegistry, NoKeyGivesTheMarker) {
  ProductKeyAbsent absent;
  EXPECT_EQ(CheckRegistry(), 0u);
  ExpectOneWrite(installer, kMarker);
  EXPECT_FALSE(record::KeyExists());  // only opened, never created
}

// Only a 4-byte REG_DWORD is a record; any other form counts as no reboot recorded.
TEST_F(DriverCheckRegistry, RecordTable) {
  struct Row {
    const char* name;
    std::optional<std::pair<DWORD, std::vector<BYTE>>> value;  // nothing: key without the value
    Expected expected;
  };
  const Row rows[] = {
      {"no value", std::nullopt, kMarker},
      {"dword 0", {{REG_DWORD, Bytes({0, 0, 0, 0})}}, kMarker},
      {"dword 1", {{REG_DWORD, Bytes({1, 0, 0, 0})}}, kForce},
      {"dword 2", {{REG_DWORD, Bytes({2, 0, 0, 0})}}, kForce},
      {"dword high byte only", {{REG_DWORD, Bytes({0, 0, 0, 0x80})}}, kForce},
      {"dword all bits", {{REG_DWORD, Bytes({0xFF, 0xFF, 0xFF, 0xFF})}}, kForce},
      {"string \"1\", 4 bytes", {{REG_SZ, Bytes({'1', 0, 0, 0})}}, kMarker},
      {"binary 4 bytes of 1", {{REG_BINARY, Bytes({1, 0, 0, 0})}}, kMarker},
      {"big-endian dword 1", {{REG_DWORD_BIG_ENDIAN, Bytes({0, 0, 0, 1})}}, kMarker},
      {"qword 1", {{REG_QWORD, Bytes({1, 0, 0, 0, 0, 0, 0, 0})}}, kMarker},
      {"dword of 8 bytes", {{REG_DWORD, Bytes({1, 0, 0, 0, 0, 0, 0, 0})}}, kMarker},
      {"dword of 2 bytes", {{REG_DWORD, Bytes({1, 0})}}, kMarker},
      {"dword of 0 bytes", {{REG_DWORD, Bytes({})}}, kMarker},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    record::SetReboot(0);  // makes sure the key exists
    record::DeleteReboot();
    if (row.value) record::SetRaw(row.value->first, row.value->second);
    ResetInstaller(installer);
    EXPECT_EQ(CheckRegistry(), 0u);
    ExpectOneWrite(installer, row.expected);
  }
}

// A recorded reboot asks for Force only where REBOOT is empty: an administrator's choice from the
// command line stands, whatever its case or abbreviation, and an unreadable REBOOT fails with
// nothing asked of the installer after the read. Either way the installer is then told that a
// restart is needed at the end (with REBOOT=ReallySuppress it ends with 3010, restarting nothing);
// a run mode the installer refuses fails like a refused property write.
TEST_F(DriverCheckRegistry, RebootChoiceAlreadyMadeStandsAndTheRestartIsAskedFor) {
  struct Row {
    const char* label;
    const wchar_t* reboot;  // null: the read fails
    std::optional<UINT> modeFails;
    UINT result;
    std::vector<std::string> calls;  // msi.dll's, in order
  };
  const std::vector<std::string> forced = {"MsiGetPropertyW", "MsiGetPropertyW", "MsiSetPropertyW", "MsiSetMode"};
  const std::vector<std::string> stands = {"MsiGetPropertyW", "MsiGetPropertyW", "MsiSetMode"};
  const Row rows[] = {
      {"empty", L"", std::nullopt, 0u, forced},
      {"ReallySuppress", L"ReallySuppress", std::nullopt, 0u, stands},
      {"reallysuppress", L"reallysuppress", std::nullopt, 0u, stands},
      {"R", L"R", std::nullopt, 0u, stands},
      {"Suppress", L"Suppress", std::nullopt, 0u, stands},
      {"S", L"S", std::nullopt, 0u, stands},
      {"Force", L"Force", std::nullopt, 0u, stands},
      {"read fails", nullptr, std::nullopt, kFailure, {"MsiGetPropertyW"}},
      {"empty, MsiSetMode fails", L"", ERROR_FUNCTION_FAILED, kFailure, forced},
      {"ReallySuppress, MsiSetMode gives ERROR_ACCESS_DENIED", L"ReallySuppress", ERROR_ACCESS_DENIED, kFailure,
       stands},
      {"Force, MsiSetMode gives ERROR_INVALID_HANDLE", L"Force", ERROR_INVALID_HANDLE, kFailure, stands}};
  record::SetReboot(1);
  seam.RecordTrace();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ResetInstaller(installer);
    seam.ClearRecords();
    seam.StopFailing();
    if (row.modeFails) seam.Fail<imp::MsiSetMode>(qmtest::kEveryCall, *row.modeFails);
    if (row.reboot != nullptr) {
      installer.properties[L"REBOOT"] = row.reboot;
    } else {
      seam.Fail<imp::MsiGetPropertyW>(1, ERROR_FUNCTION_FAILED);
    }
    EXPECT_EQ(CheckRegistry(), row.result);
    EXPECT_EQ(seam.TraceOf({"MsiGetPropertyW", "MsiSetPropertyW", "MsiSetMode"}), row.calls);
    for (const FakeInstaller::ReadCall& read : installer.reads) EXPECT_EQ(read.name, L"REBOOT");
    ExpectRestartAsked(installer, row.reboot != nullptr);
    if (row.reboot == nullptr) continue;
    const bool wasEmpty = row.reboot[0] == L'\0';
    EXPECT_EQ(installer.properties[L"REBOOT"], wasEmpty ? L"force" : row.reboot);
    ASSERT_EQ(installer.writes.size(), wasEmpty ? 1u : 0u);
    if (wasEmpty) {
      EXPECT_EQ(installer.writes[0].name, L"REBOOT");
      EXPECT_EQ(installer.writes[0].value, L"force");
    }
  }
}

// Opened for reading only, in the 32-bit view; the record is read with a 4-byte buffer.
TEST_F(DriverCheckRegistry, OpensForQueryInThe32BitView) {
  record::SetReboot(1);
  seam.Record<imp::RegOpenKeyExW>();
  seam.Record<imp::RegQueryValueExW>();
  EXPECT_EQ(CheckRegistry(), 0u);
  ExpectOneWrite(installer, kForce);
  const auto& opens = seam.Calls<imp::RegOpenKeyExW>();
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].arg<0>(), HKEY_LOCAL_MACHINE);
  EXPECT_EQ(opens[0].arg<1>(), L"SOFTWARE\\Quillmere");
  EXPECT_EQ(opens[0].arg<2>(), 0u);
  EXPECT_EQ(opens[0].arg<3>(), static_cast<REGSAM>(0x0201));
  const auto& queries = seam.Calls<imp::RegQueryValueExW>();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].arg<1>(), L"Reboot");
  EXPECT_EQ(queries[0].arg<5>().onEntry, 4u);
}

// Only an absent key is "no record"; every other refusal gives 1603 and no property.
TEST_F(DriverCheckRegistry, OpenFailures) {
  struct Row {
    const char* name;
    LSTATUS code;
    UINT result;
  };
  const Row rows[] = {{"access denied", ERROR_ACCESS_DENIED, kFailure},
                      {"path not found", ERROR_PATH_NOT_FOUND, kFailure},
                      {"invalid handle", ERROR_INVALID_HANDLE, kFailure},
                      {"out of memory", ERROR_NOT_ENOUGH_MEMORY, kFailure},
                      {"file not found", ERROR_FILE_NOT_FOUND, 0u}};
  record::SetReboot(1);  // would give REBOOT if the key were read
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetInstaller(installer);
    seam.Fail<imp::RegOpenKeyExW>(qmtest::kEveryCall, row.code);
    EXPECT_EQ(CheckRegistry(), row.result);
    if (row.result == 0u) {
      ExpectOneWrite(installer, kMarker);
    } else {
      EXPECT_TRUE(installer.writes.empty());
      ExpectRestartAsked(installer, false);
    }
  }
}

TEST_F(DriverCheckRegistry, FailedPropertyWriteFails) {
  struct Row {
    const char* name;
    std::optional<DWORD> reboot;
    Expected expected;
  };
  const Row rows[] = {{"reboot", 1, kForce}, {"no reboot", 0, kMarker}, {"no value", std::nullopt, kMarker}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    record::SetReboot(0);  // makes sure the key exists
    if (row.reboot) {
      record::SetReboot(*row.reboot);
    } else {
      record::DeleteReboot();
    }
    ResetInstaller(installer);
    seam.Fail<imp::MsiSetPropertyW>(qmtest::kEveryCall, ERROR_FUNCTION_FAILED);
    EXPECT_EQ(CheckRegistry(), kFailure);
    ASSERT_EQ(installer.writes.size(), 1u);  // one attempt, no fallback to the other property
    EXPECT_EQ(installer.writes[0].name, row.expected.name);
    ExpectRestartAsked(installer, false);  // a REBOOT that was not written asks for nothing
  }
}

}  // namespace
}  // namespace qmtest::driver

namespace qmtest::driver {
namespace {

// Records the keys that setupactions.dll opens or creates and the keys it closes; `writesAtClose`
// is how many property writes the installer had seen by then.
class KeyWatch {
 public:
  KeyWatch(qmtest::Seam& seam, const FakeInstaller& installer)
      : open_(seam.ScopedWatch<imp::RegOpenKeyExW>([this](const qmtest::CallOf<imp::RegOpenKeyExW>& call) {
          if (call.result == ERROR_SUCCESS) obtained.push_back(*call.arg<4>());
        })),
        create_(seam.ScopedWatch<imp::RegCreateKeyExW>([this](const qmtest::CallOf<imp::RegCreateKeyExW>& call) {
          if (call.result == ERROR_SUCCESS) obtained.push_back(*call.arg<7>());
        })),
        close_(seam.ScopedWatch<imp::RegCloseKey>([this, &installer](const qmtest::CallOf<imp::RegCloseKey>& call) {
          closed.push_back(call.arg<0>());
          writesAtClose.push_back(installer.writes.size());
        })) {}
  std::vector<HKEY> obtained;
  std::vector<HKEY> closed;
  std::vector<size_t> writesAtClose;

 private:
  qmtest::Seam::Scope open_;
  qmtest::Seam::Scope create_;
  qmtest::Seam::Scope close_;
};

// Every key that an action opens is closed exactly once, on every path; CheckQuillmereRegistry
// closes it after its property write, and a key that did not open is never closed.
TEST_F(DriverCheckRegistry, EveryKeyIsClosedOnceOnEveryPath) {
  struct Row {
    const char* name;
    std::optional<DWORD> reboot;  // nothing: the key without the value
    bool keyAbsent;
    bool failWrite;
    UINT result;
  };
  const Row rows[] = {{"reboot recorded", 1, false, false, 0u},
                      {"no reboot recorded", 0, false, false, 0u},
                      {"no value", std::nullopt, false, false, 0u},
                      {"property write fails", 1, false, true, kFailure},
                      {"no key", std::nullopt, true, false, 0u}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    record::SetReboot(0);
    if (row.reboot) {
      record::SetReboot(*row.reboot);
    } else {
      record::DeleteReboot();
    }
    std::optional<ProductKeyAbsent> absent;
    if (row.keyAbsent) absent.emplace();
    ResetInstaller(installer);
    seam.StopFailing();
    if (row.failWrite) seam.Fail<imp::MsiSetPropertyW>(qmtest::kEveryCall, ERROR_FUNCTION_FAILED);
    KeyWatch keys(seam, installer);
    EXPECT_EQ(CheckRegistry(), row.result);
    EXPECT_EQ(keys.closed, keys.obtained);
    EXPECT_EQ(keys.obtained.size(), row.keyAbsent ? 0u : 1u);
    for (size_t writes : keys.writesAtClose) EXPECT_EQ(writes, 1u);
  }
}

TEST_F(DriverCheckRegistry, InstallActionsCloseTheRecordKeyOnce) {
  struct Row {
    const char* name;
    std::string config;
    bool failSet;
    UINT result;
  };
  const Row rows[] = {{"driver current", kBothCurrent, false, 0u},
                      {"installed with a reboot", "install.result=1\n", false, 0u},
                      {"install fails", "install.status=0\n", false, kFailure},
                      {"record write fails", kBothCurrent, true, kFailure}};
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    InstallFolder target(scratch.path() / ("keys" + std::to_string(++index)));
    target.Configure(row.config);
    KeyWatch keys(seam, installer);
    seam.StopFailing();
    if (row.failSet) seam.Fail<imp::RegSetValueExW>(qmtest::kEveryCall, ERROR_ACCESS_DENIED);
    EXPECT_EQ(Install(target.root().wstring()), row.result);
    ASSERT_EQ(keys.obtained.size(), 1u);
    EXPECT_EQ(keys.closed, keys.obtained);
  }
}

}  // namespace
}  // namespace qmtest::driver
