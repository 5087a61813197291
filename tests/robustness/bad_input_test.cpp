// Bad input tried on the real setupactions.dll, one table per kind of input, each row with the
// result it must give. Rows that the subsystem tests already hold are not repeated here:
//   registry strings of 129/130 characters, with and without terminator, ending at the first
//     null: ClientStart.CacheNameAndUserNameTextLimits, ClientStart.WithoutTheClientLaunchesExePathWithUpgrade;
//   CacheName with \ / .. : or empty: ClientStart.ACacheNameThatIsNotAPlainEndpointIsRefused;
//   "NO" variants for the install actions: Frame.OnlyTheExactMarkerSkipsTheInstallActions;
//   install folders of 259-1000 characters, relative, with a trailing backslash:
//     DriverPaths.FolderAtTheLengthLimit, DriverPaths.TrailingBackslashIsJoinedOnce,
//     DriverPaths.RelativeFoldersLoadNothing;
//   a vendor library lacking one entry point, or leaving its out values unwritten or scribbled
//     after failing: DriverProbe.LibraryWithoutStatusEntryPointFailsAndIsFreed,
//     DriverProbe.FailedQueryStopsAndFails, DriverInstall.OutcomeTable;
//   a Windows directory with blanks or near 260 characters:
//     ShellRelaunch.WindowsDirectoryWithBlanksStartsOnlyTheShell,
//     ShellRelaunch.ShellPathThatDoesNotFitOrCannotBeReadLaunchesNothing,
//     ShellShutdown.WindowsDirectoryTooLongOrUnreadableGivesAnEmptySelection;
//   "Reboot" as DWORD of 0/2/8 bytes, string, binary, big-endian, QWORD: DriverCheckRegistry.RecordTable.
#include <windows.h>
#include <msi.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "client_fixtures.h"
#include "driver_fixture.h"
#include "fake_installer.h"
#include "import_seam.h"
#include "test_env.h"

namespace {

using qmtest::FakeInstaller;
using qmtest::client::Narrow;
namespace imp = qmtest::imp;
using Action = UINT(__stdcall*)(MSIHANDLE);

constexpr UINT kOk = ERROR_SUCCESS;
constexpr UINT kFailure = ERROR_INSTALL_FAILURE;
constexpr wchar_t kPipePrefix[] = L"\\\\.\\pipe\\QMSRV";
constexpr wchar_t kUsersPrefix[] = L"Software\\Quillmere\\Users\\";

// Checks every property read against the storage it is given: the capacity handed to the
// installer never exceeds the heap block behind the buffer (still held while the call is seen).
class ReadGuard {
 public:
  explicit ReadGuard(qmtest::Seam& seam) {
    seam.Watch<imp::MsiGetPropertyW>([this](const qmtest::CallOf<imp::MsiGetPropertyW>& read) {
      const DWORD capacity = read.arg<3>().onEntry;
      if (capacity > 0) {
        const SIZE_T block = HeapSize(GetProcessHeap(), 0, read.arg<2>());
        if (block == static_cast<SIZE_T>(-1) || block < capacity * sizeof(wchar_t)) ++overruns;
      }
    });
  }
  int overruns = 0;
};

class RobustSetupactionsBadInput : public ::testing::Test {
 protected:
  RobustSetupactionsBadInput() { qmtest::driver::record::DeleteReboot(); }
  ~RobustSetupactionsBadInput() override { qmtest::driver::record::DeleteReboot(); }
  UINT Run(const char* action) { return dll.Export<Action>(action)(FakeInstaller::kHandle); }
  std::vector<std::wstring> OpenedPipes() const {
    std::vector<std::wstring> names;
    for (const auto& open : calls.fileOpens) names.push_back(open.name);
    return names;
  }

  qmtest::client::ProductRegistry registry;
  qmtest::LoadedDll dll{L"setupactions.dll"};
  qmtest::Seam seam{dll.get()};
  FakeInstaller installer{seam};
  ReadGuard guard{seam};
  qmtest::client::ClientCalls calls{seam};  // no real waits, no real launch
  qmtest::ScopedTempDir scratch{L"qmbad"};
};

// Property values of every size class, grown or shrunk between the two reads, and the marker's
// near misses, for each action that reads one.
TEST_F(RobustSetupactionsBadInput, PropertyValues) {
  struct Row {
    const char* label;
    std::wstring value;
    std::wstring grow;  // appended after the size query
    bool shrink;        // the value loses its last character after the size query
    bool marker;        // what the action must take it for
  };
  const std::wstring longest(32767, L'x');
  const Row rows[] = {
      {"0 characters", L"", L"", false, false},
      {"1 character", L"N", L"", false, false},
      {"2 characters, the marker", L"NO", L"", false, true},
      {"3 characters", L"NO!", L"", false, false},
      {"32767 characters", longest, L"", false, false},
      {"32767 characters beginning with NO", L"NO" + longest.substr(2), L"", false, false},
      {"marker, then a null and more", std::wstring(L"NO\0X", 4), L"", false, true},
      {"a null first", std::wstring(L"\0NO", 3), L"", false, false},
      {"N then null then O", std::wstring(L"N\0O", 3), L"", false, false},
      {"full-width NO", L"\xFF2E\xFF2F", L"", false, false},
      {"NO with a combining mark", L"NO\x0301", L"", false, false},
      {"grows by one", L"NO", L"X", false, false},
      {"grows by 32765", L"NO", longest.substr(2), false, false},
      {"empty, then grows", L"", L"NO", false, false},
      {"shrinks to N", L"NO", L"", true, false},
  };
  struct ActionRow {
    const char* action;
    const wchar_t* property;
  };
  const ActionRow actions[] = {{"InstallDrivers", L"CustomActionData"},
                               {"InstallDriversAsPnP", L"CustomActionData"},
                               {"StartClient", L"CustomActionData"},
                               {"RestartExplorer", L"CustomActionData"},
                               {"TestDrivers", L"APPDIR"}};
  // RestartExplorer's shutdown and relaunch are kept from the real machine: no process snapshot.
  seam.Fail<imp::CreateToolhelp32Snapshot>(qmtest::kEveryCall, INVALID_HANDLE_VALUE, ERROR_ACCESS_DENIED);
  for (const ActionRow& action : actions) {
    for (const Row& row : rows) {
      const std::string label = std::string(action.action) + ", " + row.label;
      SCOPED_TRACE(label);
      installer.properties.clear();
      installer.reads.clear();
      installer.writes.clear();
      installer.growAfterFirstRead = row.grow;
      // A value that shrinks: the size query saw it whole, the second read gets the shorter one.
      installer.shrinkAfterFirstRead = row.shrink ? 1 : 0;
      installer.properties[action.property] = row.value;
      calls.Clear();
      const bool grew = !row.grow.empty();
      const bool isInstall = std::string(action.action).rfind("InstallDrivers", 0) == 0;
      UINT expected = kOk;
      if (grew) {
        expected = kFailure;  // no third call: the read fails
      } else if (isInstall) {
        expected = row.marker ? kOk : kFailure;  // a "folder" without the vendor library
      } else if (std::string(action.action) == "TestDrivers") {
        expected = kFailure;  // no marker test; nothing loads from these folders
      }
      EXPECT_EQ(Run(action.action), expected);
      EXPECT_EQ(guard.overruns, 0);
      // Only StartClient with the marker goes on to the client mutex.
      const bool clientStart = std::string(action.action) == "StartClient" && row.marker && !grew;
      EXPECT_EQ(calls.mutexOpens.size(), clientStart ? 1u : 0u);
      EXPECT_TRUE(installer.writes.empty());
      calls.ExpectEverythingClosed();
    }
  }
}

// A LastUsedUserName names one subkey of "Software\Quillmere\Users\" by its literal text: an
// empty name or one with a backslash names none (it would reach the Users key itself or a key
// further down) and counts as absent; dots, slashes and colons are just characters of a key
// name. Decoy CacheName values wait wherever an escape would land.
TEST_F(RobustSetupactionsBadInput, LastUsedUserNames) {
  struct Row {
    const char* label;
    std::wstring user;
    bool userKeyOpened;
  };
  const Row rows[] = {
      {"empty", L"", false},
      {"a backslash", L"\\", false},
      {"up two levels", L"..\\..", false},
      {"a trailing backslash", L"alice\\", false},
      {"a leading backslash", L"\\alice", false},
      {"a drive path", L"C:\\Windows", false},
      {"the prefix again", L"Software\\Quillmere\\Users\\alice", false},
      {"up one level", L"..", true},
      {"a slash", L"a/b", true},
      {"a colon", L"C:", true},
  };
  qmtest::client::ClientMutex client;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    qmtest::client::ProductRegistry::Clear();
    qmtest::client::ProductRegistry::SetText(HKEY_CURRENT_USER, L"Software\\Quillmere", L"CacheName",
                                             L"EscapedToProduct");
    qmtest::client::ProductRegistry::SetText(HKEY_CURRENT_USER, L"Software\\Quillmere\\Users", L"CacheName",
                                             L"EscapedToUsers");
    qmtest::client::ProductRegistry::SetText(HKEY_CURRENT_USER, L"Software\\Quillmere\\Users\\alice", L"CacheName",
                                             L"EscapedToAlice");
    qmtest::client::ProductRegistry::SetText(HKEY_CURRENT_USER, L"Software\\Quillmere", L"LastUsedUserName", row.user);
    installer.properties[L"CustomActionData"] = L"NO";
    calls.Clear();
    EXPECT_EQ(Run("StartClient"), kOk);
    ASSERT_EQ(calls.keyOpens.size(), row.userKeyOpened ? 2u : 1u);
    if (row.userKeyOpened) {
      EXPECT_EQ(calls.keyOpens[1].subKey, kUsersPrefix + row.user);
    }
    EXPECT_TRUE(OpenedPipes().empty()) << (OpenedPipes().empty() ? "" : Narrow(OpenedPipes()[0]));
    calls.ExpectEverythingClosed();
  }
}

// The values are read without asking their type and taken as UTF-16 text, ending at the first
// null or at the end of the data: other types give their bytes as text, never more.
TEST_F(RobustSetupactionsBadInput, RegistryStringsOfOtherTypes) {
  struct Row {
    const char* label;
    DWORD type;
    std::vector<BYTE> data;
    std::optional<std::wstring> text;  // what the value reads as; nothing: absent
  };
  auto bytes = [](const std::wstring& s) {
    std::vector<BYTE> b(s.size() * sizeof(wchar_t));
    memcpy(b.data(), s.data(), b.size());
    return b;
  };
  const Row rows[] = {
      {"REG_DWORD", REG_DWORD, {'A', 0, 'B', 0}, L"AB"},
      {"REG_QWORD", REG_QWORD, {'A', 0, 'B', 0, 'C', 0, 'D', 0}, L"ABCD"},
      {"REG_MULTI_SZ", REG_MULTI_SZ, bytes(std::wstring(L"first\0second\0\0", 14)), L"first"},
      {"REG_EXPAND_SZ, not expanded", REG_EXPAND_SZ, bytes(std::wstring(L"%TEMP%\0", 7)), L"%TEMP%"},
      {"REG_BINARY of 3 bytes", REG_BINARY, {'A', 0, 'B'}, L"A"},
      {"REG_BINARY of 1 byte", REG_BINARY, {'A'}, std::nullopt},
      {"REG_NONE, empty", REG_NONE, {}, std::nullopt},
      {"REG_SZ of one null", REG_SZ, {0, 0}, std::nullopt},
  };
  auto store = [](HKEY root, const wchar_t* path, const wchar_t* name, const Row& row) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, row.type, row.data.data(), static_cast<DWORD>(row.data.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
  };
  installer.properties[L"CustomActionData"] = L"NO";
  {
    qmtest::client::ClientMutex client;  // CacheName is read for a running client
    for (const Row& row : rows) {
      const std::string label = std::string("CacheName as ") + row.label;
      SCOPED_TRACE(label);
      qmtest::client::ProductRegistry::Clear();
      qmtest::client::ProductRegistry::SetText(HKEY_CURRENT_USER, L"Software\\Quillmere", L"LastUsedUserName",
                                               L"alice");
      store(HKEY_CURRENT_USER, L"Software\\Quillmere\\Users\\alice", L"CacheName", row);
      calls.Clear();
      EXPECT_EQ(Run("StartClient"), kOk);
      EXPECT_EQ(OpenedPipes(),
                row.text ? std::vector<std::wstring>{kPipePrefix + *row.text} : std::vector<std::wstring>{});
      calls.ExpectEverythingClosed();
    }
  }
  // ExePath is read when the client does not run. Only a fully qualified path is launched, so each
  // row's data follow "X:\": what the row reads as comes after it, and nothing leaves "X:\" alone.
  const std::wstring drive = L"X:\\";
  for (Row row : rows) {
    const std::string label = std::string("ExePath as ") + row.label;
    SCOPED_TRACE(label);
    std::vector<BYTE> data = bytes(drive);
    data.insert(data.end(), row.data.begin(), row.data.end());
    row.data = data;
    qmtest::client::ProductRegistry::Clear();
    store(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quillmere", L"ExePath", row);
    calls.Clear();
    EXPECT_EQ(Run("StartClient"), kOk);
    ASSERT_EQ(calls.launches.size(), 1u);
    EXPECT_EQ(calls.launches[0].file, drive + row.text.value_or(L""));
    calls.ExpectEverythingClosed();
  }
}

// "Reboot" of the types and lengths the record table does not hold: only a 4-byte REG_DWORD
// that is nonzero forces the reboot; everything else reads as no record.
TEST_F(RobustSetupactionsBadInput, RebootRecords) {
  struct Row {
    const char* label;
    DWORD type;
    std::vector<BYTE> data;
    bool force;
  };
  const Row rows[] = {
      {"REG_NONE of 4 bytes of 1", REG_NONE, {1, 0, 0, 0}, false},
      {"REG_MULTI_SZ \"1\"", REG_MULTI_SZ, {'1', 0, 0, 0, 0, 0}, false},
      {"REG_EXPAND_SZ \"1\"", REG_EXPAND_SZ, {'1', 0, 0, 0}, false},
      {"REG_LINK of 4 bytes", REG_LINK, {1, 0, 0, 0}, false},
      {"REG_DWORD of 1 byte", REG_DWORD, {1}, false},
      {"REG_DWORD of 3 bytes", REG_DWORD, {1, 1, 1}, false},
      {"REG_DWORD of 5 bytes", REG_DWORD, {1, 0, 0, 0, 0}, false},
      {"REG_DWORD of 4096 bytes", REG_DWORD, std::vector<BYTE>(4096, 1), false},
      {"REG_BINARY of 4096 bytes", REG_BINARY, std::vector<BYTE>(4096, 1), false},
      {"REG_QWORD of 4 bytes", REG_QWORD, {1, 0, 0, 0}, false},
      {"REG_DWORD of 4 bytes, 1", REG_DWORD, {1, 0, 0, 0}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    qmtest::driver::record::SetReboot(0);
    qmtest::driver::record::DeleteReboot();
    qmtest::driver::record::SetRaw(row.type, row.data);
    installer.writes.clear();
    EXPECT_EQ(Run("CheckQuillmereRegistry"), kOk);
    ASSERT_EQ(installer.writes.size(), 1u);
    EXPECT_EQ(installer.writes[0].name, row.force ? L"REBOOT" : L"INSTALLDRIVER");
    EXPECT_EQ(installer.writes[0].value, row.force ? L"force" : L"NO");
  }
}

// Whatever sits at Bin\cbfsinst.dll that is not the vendor library: the driver actions fail,
// nothing stays loaded, and "Reboot" is not touched.
TEST_F(RobustSetupactionsBadInput, VendorLibraryImpostors) {
  struct Row {
    const char* label;
    std::function<void(const std::filesystem::path& library)> make;
  };
  const Row rows[] = {
      {"a library with neither entry point",
       [](const std::filesystem::path& p) {
         std::filesystem::copy_file(qmtest::BinDirectory() / L"snapkeeper.dll", p);
       }},
      {"an empty file", [](const std::filesystem::path& p) { std::ofstream(p, std::ios::binary).flush(); }},
      {"a text file", [](const std::filesystem::path& p) { std::ofstream(p, std::ios::binary) << "not a library\n"; }},
      {"a folder", [](const std::filesystem::path& p) { std::filesystem::create_directories(p); }},
      {"the program itself",
       [](const std::filesystem::path& p) {
         std::filesystem::copy_file(qmtest::BinDirectory() / L"setupactions_tests.exe", p);
       }},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::filesystem::path root = scratch.path() / (L"app" + std::to_wstring(++n));
    std::filesystem::create_directories(root / L"Bin");
    const std::filesystem::path library = root / L"Bin" / L"cbfsinst.dll";
    row.make(library);
    qmtest::driver::record::SetReboot(1);
    for (const char* action : {"InstallDrivers", "InstallDriversAsPnP"}) {
      SCOPED_TRACE(action);
      installer.properties[L"CustomActionData"] = root.wstring();
      EXPECT_EQ(Run(action), kFailure);
      EXPECT_EQ(qmtest::driver::record::Reboot(), std::optional<DWORD>(1));
    }
    installer.properties[L"APPDIR"] = root.wstring();
    installer.writes.clear();
    EXPECT_EQ(Run("TestDrivers"), kFailure);
    EXPECT_TRUE(installer.writes.empty());
    EXPECT_EQ(GetModuleHandleW(library.c_str()), nullptr) << "still loaded";
  }
}

}  // namespace
