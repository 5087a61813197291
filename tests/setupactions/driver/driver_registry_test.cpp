// CheckQuillmereRegistry: the "Reboot" record in the prefix's real registry turned into
// exactly one installer property, and the open failures that give 1603 and no property.
#include "driver_fixture.h"

namespace drivertest {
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

void ExpectOneWrite(const FakeInstaller& installer, const Expected& expected) {
  ASSERT_EQ(installer.writes.size(), 1u);
  EXPECT_EQ(installer.writes[0].name, expected.name);
  EXPECT_EQ(installer.writes[0].value, expected.value);
  EXPECT_EQ(installer.writes[0].install, FakeInstaller::kHandle);
  EXPECT_TRUE(installer.reads.empty());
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
    installer.writes.clear();
    EXPECT_EQ(CheckRegistry(), 0u);
    ExpectOneWrite(installer, row.expected);
  }
}

// Opened for reading only, in the 32-bit view; the record is read with a 4-byte buffer.
TEST_F(DriverCheckRegistry, OpensForQueryInThe32BitView) {
  record::SetReboot(1);
  struct OpenCall {
    HKEY root;
    std::wstring subKey;
    DWORD options;
    REGSAM access;
  };
  std::vector<OpenCall> opens;
  qmtest::Hook<struct OpenWatchTag, decltype(&::RegOpenKeyExW)> open(
      dll.get(), "ADVAPI32.dll", "RegOpenKeyExW", [&](HKEY root, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY key) {
        opens.push_back({root, subKey, options, access});
        return open.original()(root, subKey, options, access, key);
      });
  std::vector<std::wstring> queried;
  std::vector<DWORD> sizes;
  qmtest::Hook<struct QueryWatchTag, decltype(&::RegQueryValueExW)> query(
      dll.get(), "ADVAPI32.dll", "RegQueryValueExW",
      [&](HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
        queried.push_back(name);
        sizes.push_back(size != nullptr ? *size : 0);
        return query.original()(key, name, reserved, type, data, size);
      });
  EXPECT_EQ(CheckRegistry(), 0u);
  ExpectOneWrite(installer, kForce);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].root, HKEY_LOCAL_MACHINE);
  EXPECT_EQ(opens[0].subKey, L"SOFTWARE\\Quillmere");
  EXPECT_EQ(opens[0].options, 0u);
  EXPECT_EQ(opens[0].access, static_cast<REGSAM>(0x0201));
  EXPECT_EQ(queried, std::vector<std::wstring>{L"Reboot"});
  EXPECT_EQ(sizes, std::vector<DWORD>{4});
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
    installer.writes.clear();
    qmtest::Hook<struct OpenRefuseTag, decltype(&::RegOpenKeyExW)> open(
        dll.get(), "ADVAPI32.dll", "RegOpenKeyExW",
        [&](HKEY, LPCWSTR, DWORD, REGSAM, PHKEY) { return row.code; });
    EXPECT_EQ(CheckRegistry(), row.result);
    if (row.result == 0u) {
      ExpectOneWrite(installer, kMarker);
    } else {
      EXPECT_TRUE(installer.writes.empty());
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
    installer.writes.clear();
    installer.failWrite = ERROR_FUNCTION_FAILED;
    EXPECT_EQ(CheckRegistry(), kFailure);
    ASSERT_EQ(installer.writes.size(), 1u);  // one attempt, no fallback to the other property
    EXPECT_EQ(installer.writes[0].name, row.expected.name);
  }
}

}  // namespace
}  // namespace drivertest
