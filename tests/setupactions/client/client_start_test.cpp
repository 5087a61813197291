// The client start of StartClient: signal the running client on its cache pipe, or launch the
// client program with "/upgrade". The product keys live in the test prefix's real registry.
#include <gtest/gtest.h>

#include <cwchar>
#include <memory>

#include "client_fixtures.h"

namespace {

using namespace qmtest::client;
using qmtest::FakeInstaller;

constexpr DWORD kServerTimeoutMs = 5000;
constexpr DWORD kLaunchTimeoutMs = 15000;
constexpr REGSAM kReadIn32BitView = 0x20219;  // KEY_READ | KEY_WOW64_32KEY
const std::wstring k129(129, L'c');
// Everything the client start may call (the frame's own HeapFree of the property text aside).
const std::vector<std::string> kClientStartCalls = {"OpenMutexW",  "CloseHandle", "RegOpenKeyExW", "RegQueryValueExW",
                                                    "RegCloseKey", "CreateFileW", "ShellExecuteW"};
const std::wstring k130(130, L'c');

class ClientStart : public ClientActionTest {
 protected:
  UINT Start(const std::wstring& data = L"NO") {
    installer.properties[L"CustomActionData"] = data;
    return dll.Export<Action>("StartClient")(FakeInstaller::kHandle);
  }
  std::vector<std::wstring> OpenedPipes() const {
    std::vector<std::wstring> names;
    for (const auto& open : calls.fileOpens) names.push_back(open.name);
    return names;
  }
};

TEST_F(ClientStart, AnythingButTheMarkerTouchesNeitherTheMutexNorTheRegistry) {
  ClientMutex client;
  ProductRegistry::SetUser(L"alice", L"QuillmereCache-alice");
  ProductRegistry::SetMachineText(L"ExePath", L"C:\\Quillmere\\Quillmere.exe");
  for (const wchar_t* value : {L"no", L"No", L"nO", L"NO ", L" NO", L"NOT", L"N", L""}) {
    SCOPED_TRACE(Narrow(value));
    calls.Clear();
    EXPECT_EQ(Start(value), 0u);
    EXPECT_TRUE(calls.OrderOf(kClientStartCalls).empty());
  }
  calls.Clear();
  EXPECT_EQ(dll.Export<Action>("StartClient")(0xBAD), 1603u);  // unreadable property
  EXPECT_TRUE(calls.OrderOf(kClientStartCalls).empty());
  EXPECT_EQ(Start(L"NO"), 0u);
  EXPECT_EQ(calls.mutexOpens.size(), 1u);
}

TEST_F(ClientStart, SignalsTheRunningClientOnTheLastUsersCachePipe) {
  ClientMutex client;
  ProductRegistry::SetUser(L"alice", L"QuillmereCache-alice");
  ProductRegistry::SetMachineText(L"ExePath", L"C:\\Quillmere\\Quillmere.exe");
  qmstandin::CommandPipeServer cache({std::wstring(kPipePrefix) + L"QuillmereCache-alice"});
  ASSERT_TRUE(cache.ok());
  EXPECT_EQ(Start(), 0u);

  ASSERT_EQ(calls.mutexOpens.size(), 1u);
  ExpectSynchronizeOnlyOpen(calls.mutexOpens[0]);
  ASSERT_NE(calls.mutexOpens[0].result, nullptr);
  // The caller's session first; the mutex is closed at once, before the registry is read.
  ASSERT_GE(calls.order.size(), 4u);
  EXPECT_EQ(calls.order[0], "ProcessIdToSessionId");
  EXPECT_EQ(calls.order[1], "OpenMutexW");
  EXPECT_EQ(calls.order[2], "CloseHandle");
  EXPECT_EQ(calls.closedHandles[0], calls.mutexOpens[0].result);

  ASSERT_EQ(calls.keyOpens.size(), 2u);
  EXPECT_EQ(calls.keyOpens[0].parent, HKEY_CURRENT_USER);
  EXPECT_EQ(calls.keyOpens[0].subKey, L"Software\\Quillmere");
  EXPECT_EQ(calls.keyOpens[1].parent, HKEY_CURRENT_USER);
  EXPECT_EQ(calls.keyOpens[1].subKey, L"Software\\Quillmere\\Users\\alice");
  EXPECT_EQ(calls.keyOpens[1].subKeyStorageBytes, (25u + 5u + 1u) * sizeof(wchar_t));
  for (const auto& open : calls.keyOpens) {
    EXPECT_EQ(open.options, 0u);
    EXPECT_EQ(open.access, kReadIn32BitView);
  }
  ASSERT_EQ(calls.valueReads.size(), 2u);
  EXPECT_EQ(calls.valueReads[0].key, calls.keyOpens[0].key);
  EXPECT_EQ(calls.valueReads[0].value, L"LastUsedUserName");
  EXPECT_EQ(calls.valueReads[1].key, calls.keyOpens[1].key);
  EXPECT_EQ(calls.valueReads[1].value, L"CacheName");
  for (const auto& read : calls.valueReads) {
    EXPECT_EQ(read.sizeOnEntry, 260u);
    EXPECT_TRUE(read.typeNull);
    EXPECT_TRUE(read.reservedNull);
  }
  // User key, its path, product key: in this order, and all before the send.
  EXPECT_EQ(calls.releases, (std::vector<std::string>{"RegCloseKey Software\\Quillmere\\Users\\alice",
                                                      "HeapFree Software\\Quillmere\\Users\\alice",
                                                      "RegCloseKey Software\\Quillmere"}));
  EXPECT_EQ(calls.OrderOf({"RegCloseKey", "CreateFileW"}),
            (std::vector<std::string>{"RegCloseKey", "RegCloseKey", "CreateFileW"}));

  EXPECT_EQ(OpenedPipes(), std::vector<std::wstring>{L"\\\\.\\pipe\\QMSRVQuillmereCache-alice"});
  ASSERT_TRUE(cache.WaitForConnections(1, kServerTimeoutMs));
  EXPECT_EQ(cache.connections()[0].bytes, kStartBytes);
  EXPECT_TRUE(calls.launches.empty());
  EXPECT_TRUE(calls.sleeps.empty());
  EXPECT_TRUE(calls.objectWaits.empty());
  calls.ExpectEverythingClosed();
}

TEST_F(ClientStart, AMissingKeyOrValueSendsNothingAndClosesWhatWasOpened) {
  struct Row {
    const char* label;
    void (*arrange)();
    std::vector<std::string> releases;
    bool userKeyRefused = false;  // the second RegOpenKeyExW fails with ERROR_ACCESS_DENIED
  };
  const Row rows[] = {
      {"no product key", [] {}, {}},
      {"the user key refused (the second RegOpenKeyExW: access denied)",
       [] { ProductRegistry::SetUser(L"bob", L"QuillmereCache-bob"); },
       {"HeapFree Software\\Quillmere\\Users\\bob", "RegCloseKey Software\\Quillmere"},
       true},
      {"no LastUsedUserName",
       [] { ProductRegistry::SetText(HKEY_CURRENT_USER, L"Software\\Quillmere", L"Other", L"x"); },
       {"RegCloseKey Software\\Quillmere"}},
      {"no user key",
       [] { ProductRegistry::SetText(HKEY_CURRENT_USER, L"Software\\Quillmere", L"LastUsedUserName", L"bob"); },
       {"HeapFree Software\\Quillmere\\Users\\bob", "RegCloseKey Software\\Quillmere"}},
      {"no CacheName",
       [] {
         ProductRegistry::SetText(HKEY_CURRENT_USER, L"Software\\Quillmere", L"LastUsedUserName", L"bob");
         ProductRegistry::SetText(HKEY_CURRENT_USER, L"Software\\Quillmere\\Users\\bob", L"Other", L"x");
       },
       {"RegCloseKey Software\\Quillmere\\Users\\bob", "HeapFree Software\\Quillmere\\Users\\bob",
        "RegCloseKey Software\\Quillmere"}},
      // The machine key would launch the program, but the client runs: no launch either.
      {"only ExePath", [] { ProductRegistry::SetMachineText(L"ExePath", L"C:\\Quillmere\\Quillmere.exe"); }, {}},
  };
  // The row "the user key refused" is the seam header's worked example (import_seam.h).
  ClientMutex client;
  seam.Record<imp::RegOpenKeyExW>();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ProductRegistry::Clear();
    row.arrange();
    calls.Clear();
    seam.ClearRecords();
    seam.StopFailing<imp::RegOpenKeyExW>();
    if (row.userKeyRefused) seam.Fail<imp::RegOpenKeyExW>(2, ERROR_ACCESS_DENIED);
    EXPECT_EQ(Start(), 0u);
    if (row.userKeyRefused) {
      const auto& opens = seam.Calls<imp::RegOpenKeyExW>();
      ASSERT_EQ(opens.size(), 2u);  // nothing opened after the refusal
      EXPECT_TRUE(opens[1].failed);
    }
    EXPECT_TRUE(calls.fileOpens.empty());
    EXPECT_TRUE(calls.launches.empty());
    EXPECT_EQ(calls.releases, row.releases);
    calls.ExpectEverythingClosed();
  }
}

// 260 bytes hold 129 characters and a terminator. Data that fill them without one are too long;
// a text ends at its first null or at the end of the data.
TEST_F(ClientStart, CacheNameAndUserNameTextLimits) {
  struct Row {
    const char* label;
    std::wstring user;
    bool userTerminated;
    std::wstring cache;
    bool cacheTerminated;
    std::optional<std::wstring> pipe;  // the name opened, if any
    DWORD dropBytes = 0;
  };
  const std::wstring user129(129, L'u');
  const Row rows[] = {
      {"cache 129 + terminator: 260 bytes", L"alice", true, k129, true, std::wstring(kPipePrefix) + k129},
      {"cache 130 + terminator: too long", L"alice", true, k130, true, std::nullopt},
      {"cache 129 unterminated: 258 bytes", L"alice", true, k129, false, std::wstring(kPipePrefix) + k129},
      {"cache 130 unterminated: fills 260", L"alice", true, k130, false, std::nullopt},
      {"cache 1 unterminated", L"alice", true, L"c", false, std::wstring(kPipePrefix) + L"c"},
      {"cache ends at first null", L"alice", true, std::wstring(L"abc\0def", 7), true,
       std::wstring(kPipePrefix) + L"abc"},
      {"cache 129 and a half unit: 259 bytes", L"alice", true, k130, false, std::wstring(kPipePrefix) + k129, 1},
      {"cache 0 bytes", L"alice", true, L"", false, std::nullopt},
      {"user 129", user129, true, L"cache", true, std::wstring(kPipePrefix) + L"cache"},
      {"user 129 unterminated", user129, false, L"cache", true, std::wstring(kPipePrefix) + L"cache"},
      {"user 130 unterminated: fills 260", std::wstring(130, L'u'), false, L"cache", true, std::nullopt},
  };
  ClientMutex client;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ProductRegistry::Clear();
    ProductRegistry::SetText(HKEY_CURRENT_USER, L"Software\\Quillmere", L"LastUsedUserName", row.user,
                             row.userTerminated);
    ProductRegistry::SetText(HKEY_CURRENT_USER, L"Software\\Quillmere\\Users\\" + row.user.substr(0, 129), L"CacheName",
                             row.cache, row.cacheTerminated, row.dropBytes);
    calls.Clear();
    EXPECT_EQ(Start(), 0u);
    EXPECT_EQ(OpenedPipes(), row.pipe ? std::vector<std::wstring>{*row.pipe} : std::vector<std::wstring>{});
    if (row.user.size() <= 129) {
      ASSERT_EQ(calls.keyOpens.size(), 2u);
      EXPECT_EQ(calls.keyOpens[1].subKey, L"Software\\Quillmere\\Users\\" + row.user);
      EXPECT_EQ(calls.keyOpens[1].subKeyStorageBytes, (25 + row.user.size() + 1) * sizeof(wchar_t));
    } else {
      EXPECT_EQ(calls.keyOpens.size(), 1u);
    }
    calls.ExpectEverythingClosed();
  }
}

// A CacheName that could reach outside "\\.\pipe\QMSRV..." is refused: nothing is sent.
TEST_F(ClientStart, ACacheNameThatIsNotAPlainEndpointIsRefused) {
  struct Row {
    const wchar_t* cache;
    bool sent;
  };
  const Row rows[] = {{L"", false},        {L"\\", false},  {L"a\\b", false}, {L"..\\..\\x", false},
                      {L"/", false},       {L"a/b", false}, {L"C:", false},   {L"x:y", false},
                      {L"Cache\\", false}, {L"..", true},   {L".", true},     {L"Cache.1-a_b", true}};
  ClientMutex client;
  for (const Row& row : rows) {
    ProductRegistry::Clear();
    SCOPED_TRACE(Narrow(row.cache));
    ProductRegistry::SetUser(L"alice", row.cache);
    calls.Clear();
    EXPECT_EQ(Start(), 0u);
    EXPECT_EQ(OpenedPipes(), row.sent ? std::vector<std::wstring>{std::wstring(kPipePrefix) + row.cache}
                                      : std::vector<std::wstring>{});
    calls.ExpectEverythingClosed();
  }
}

TEST_F(ClientStart, WithoutTheClientLaunchesExePathWithUpgrade) {
  struct Row {
    const char* label;
    std::optional<std::wstring> exePath;  // none: the machine key is missing
    bool terminated;
    bool launched;
  };
  const std::wstring path129 = L"C:\\" + std::wstring(122, L'q') + L".exe";
  const std::wstring path130 = L"C:\\" + std::wstring(123, L'q') + L".exe";
  const Row rows[] = {{"plain", L"C:\\Program Files\\Quillmere\\Quillmere.exe", true, true},
                      {"129 characters", path129, true, true},
                      {"129 unterminated", path129, false, true},
                      {"130 characters: too long", path130, true, false},
                      {"130 unterminated: fills 260", path130, false, false},
                      {"no machine key", std::nullopt, true, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ProductRegistry::Clear();
    // The user's keys would name a pipe, but without the client nobody reads them.
    ProductRegistry::SetUser(L"alice", L"QuillmereCache-alice");
    if (row.exePath) ProductRegistry::SetMachineText(L"ExePath", *row.exePath, row.terminated);
    calls.Clear();
    EXPECT_EQ(Start(), 0u);
    ASSERT_EQ(calls.keyOpens.size(), 1u);
    EXPECT_EQ(calls.keyOpens[0].parent, HKEY_LOCAL_MACHINE);
    EXPECT_EQ(calls.keyOpens[0].subKey, L"SOFTWARE\\Quillmere");
    EXPECT_EQ(calls.keyOpens[0].options, 0u);
    EXPECT_EQ(calls.keyOpens[0].access, kReadIn32BitView);
    if (row.exePath) {
      ASSERT_EQ(calls.valueReads.size(), 1u);
      EXPECT_EQ(calls.valueReads[0].value, L"ExePath");
      EXPECT_EQ(calls.valueReads[0].sizeOnEntry, 260u);
      EXPECT_TRUE(calls.valueReads[0].typeNull);
    }
    ASSERT_EQ(calls.launches.size(), row.launched ? 1u : 0u);
    if (row.launched) {
      const auto& launch = calls.launches[0];
      EXPECT_EQ(launch.owner, nullptr);
      EXPECT_EQ(launch.verb, L"open");
      EXPECT_EQ(launch.file, *row.exePath);
      EXPECT_EQ(launch.parameters, L"/upgrade");
      EXPECT_TRUE(launch.directoryNull);
      EXPECT_EQ(launch.show, SW_SHOWNORMAL);
      EXPECT_EQ(launch.show, 1);
    }
    EXPECT_TRUE(calls.fileOpens.empty());
    // The value buffer goes before the key; the frame's property text goes last.
    std::vector<std::string> tail = {"HeapFree"};
    if (row.exePath) tail = {"HeapFree", "RegCloseKey", "HeapFree"};
    if (row.launched) tail.insert(tail.begin(), "ShellExecuteW");
    EXPECT_EQ(calls.OrderOf({"ShellExecuteW", "HeapFree", "RegCloseKey"}), tail);
    calls.ExpectEverythingClosed();
  }
}

// Only a fully qualified ExePath names one program: any other name ShellExecuteW would resolve
// against the current directory (of the current drive, or of a named drive) or along PATH. A UNC
// path names a server and a share: "\\server\" and "\\server\\q.exe" name no share.
TEST_F(ClientStart, OnlyAFullyQualifiedExePathIsLaunched) {
  struct Row {
    const wchar_t* exePath;
    bool launched;
  };
  const Row rows[] = {{L"C:foo.exe", false},
                      {L"\\foo.exe", false},
                      {L"C:", false},
                      {L"foo.exe", false},
                      {L".\\foo.exe", false},
                      {L"..\\foo.exe", false},
                      {L"\\\\server", false},
                      {L"\\\\server\\", false},
                      {L"\\\\server\\\\q.exe", false},
                      {L"\\\\\\share\\q.exe", false},
                      {L"1:\\q.exe", false},
                      {L"\\\\server\\share\\q.exe", true},
                      {L"X:\\q.exe", true},
                      {L"x:\\q.exe", true}};
  for (const Row& row : rows) {
    ProductRegistry::Clear();
    SCOPED_TRACE(Narrow(row.exePath));
    ProductRegistry::SetMachineText(L"ExePath", row.exePath);
    calls.Clear();
    EXPECT_EQ(Start(), 0u);
    EXPECT_EQ(calls.launches.size(), row.launched ? 1u : 0u);  // every row is tried, whichever fails
    if (row.launched && calls.launches.size() == 1) {
      EXPECT_EQ(calls.launches[0].file, row.exePath);
    }
    calls.ExpectEverythingClosed();
  }
}

// In session 0 (a management agent installing as LocalSystem, where the client's "Local\" mutex
// is never found) or when the caller's session cannot be read, nothing is signalled and nothing
// is launched: a client started there would run invisibly, with the wrong user's registry.
TEST_F(ClientStart, NothingIsStartedOutsideAUserSession) {
  struct Row {
    const char* label;
    BOOL read;
    DWORD session;
    bool clientRuns;
    bool acts;
  };
  const Row rows[] = {{"session 0, no client mutex found", TRUE, 0, false, false},
                      {"session 0, a client mutex found", TRUE, 0, true, false},
                      {"session unreadable", FALSE, 1, false, false},
                      {"user session 1", TRUE, 1, false, true},
                      {"user session 7", TRUE, 7, true, true}};
  ProductRegistry::SetUser(L"alice", L"QuillmereCache-alice");
  ProductRegistry::SetMachineText(L"ExePath", L"C:\\Quillmere\\Quillmere.exe");
  qmstandin::CommandPipeServer cache({std::wstring(kPipePrefix) + L"QuillmereCache-alice"});
  ASSERT_TRUE(cache.ok());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ASSERT_TRUE(cache.WaitUntilReady(kServerTimeoutMs));
    std::unique_ptr<ClientMutex> client = row.clientRuns ? std::make_unique<ClientMutex>() : nullptr;
    calls.Clear();
    seam.StopFailing<imp::ProcessIdToSessionId>();
    if (!row.read) seam.Fail<imp::ProcessIdToSessionId>(qmtest::kEveryCall);
    calls.onSessionOf = [&](DWORD, DWORD* session) {
      *session = row.session;
      return TRUE;
    };
    EXPECT_EQ(Start(), 0u);
    EXPECT_EQ(calls.sessionQueries, std::vector<DWORD>{GetCurrentProcessId()});
    if (row.acts) {
      EXPECT_EQ(calls.OrderOf({"ProcessIdToSessionId", "OpenMutexW"}),
                (std::vector<std::string>{"ProcessIdToSessionId", "OpenMutexW"}));
      EXPECT_EQ(calls.launches.size() + calls.writes.size(), 1u);
    } else {
      EXPECT_TRUE(calls.OrderOf(kClientStartCalls).empty());
      EXPECT_TRUE(calls.writes.empty());
    }
    calls.ExpectEverythingClosed();
  }
}

// The stand-in client program, launched for real from ExePath, records its own command line.
TEST_F(ClientStart, TheLaunchedProgramSeesUpgradeAndIsShownNormally) {
  qmtest::ScopedTempDir dir(L"qmlaunch");
  const auto log = dir.path() / L"launch.log";
  ASSERT_TRUE(SetEnvironmentVariableW(L"QM_CLIENT_LOG", log.c_str()));
  const std::wstring exe = (qmtest::BinDirectory() / L"quillmere_client.exe").wstring();
  ASSERT_LE(exe.size(), 129u);
  ProductRegistry::SetMachineText(L"ExePath", exe);
  calls.realLaunch = true;
  EXPECT_EQ(Start(), 0u);
  ASSERT_EQ(calls.launches.size(), 1u);
  std::vector<std::string> lines;
  for (ULONGLONG end = GetTickCount64() + kLaunchTimeoutMs; lines.empty() && GetTickCount64() < end; Sleep(50)) {
    lines = ReadLines(log);
  }
  SetEnvironmentVariableW(L"QM_CLIENT_LOG", nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("launch args=/upgrade show=1 cmdline=", 0), 0u) << lines[0];
  calls.ExpectEverythingClosed();
}

TEST_F(ClientStart, TheStandInClientReceivesTheStartCommand) {
  ProductRegistry::SetUser(L"alice", L"QuillmereCache-alice");
  StandInClient standIn({L"--cache", L"QuillmereCache-alice", L"--no-agent", L"--no-restore-agent"});
  ASSERT_TRUE(standIn.ready());
  EXPECT_EQ(Start(), 0u);
  auto lines = standIn.WaitForLogLines(2, kServerTimeoutMs);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "received pipe=\\\\.\\pipe\\QMSRVQuillmereCache-alice bytes=0C 00 00 00 6C 4E 00 00 00 00 00 00 00");
  EXPECT_TRUE(calls.launches.empty());
  calls.ExpectEverythingClosed();
}

}  // namespace

namespace {

// The storage of each step: the frame's "NO" (3 characters), 260 bytes per registry read, and
// the user key path of exactly 25 + name + 1 characters. Any of them missing ends the client
// start quietly, after releasing what it had.
TEST_F(ClientStart, StorageThatCannotBeHadEndsTheStartAndReleasesTheRest) {
  struct Row {
    const char* label;
    bool clientRuns;
    std::size_t failAllocation;  // 0: none fails
    std::vector<SIZE_T> requested;
    std::vector<std::string> releases;
    bool acts;  // the StartCommand is sent, or the program launched
  };
  constexpr SIZE_T kNo = 3 * sizeof(wchar_t);
  constexpr SIZE_T kPath = (25 + 5 + 1) * sizeof(wchar_t);
  const std::vector<std::string> allReleases = {"RegCloseKey Software\\Quillmere\\Users\\alice",
                                                "HeapFree Software\\Quillmere\\Users\\alice",
                                                "RegCloseKey Software\\Quillmere"};
  const Row rows[] = {
      {"signal, nothing fails", true, 0, {kNo, 260, kPath, 260}, allReleases, true},
      {"signal, no storage for LastUsedUserName", true, 2, {kNo, 260}, {"RegCloseKey Software\\Quillmere"}, false},
      {"signal, no storage for the user key path",
       true,
       3,
       {kNo, 260, kPath},
       {"RegCloseKey Software\\Quillmere"},
       false},
      {"signal, no storage for CacheName", true, 4, {kNo, 260, kPath, 260}, allReleases, false},
      {"launch, nothing fails", false, 0, {kNo, 260}, {"RegCloseKey SOFTWARE\\Quillmere"}, true},
      {"launch, no storage for ExePath", false, 2, {kNo, 260}, {"RegCloseKey SOFTWARE\\Quillmere"}, false},
  };
  ProductRegistry::SetUser(L"alice", L"QuillmereCache-alice");
  ProductRegistry::SetMachineText(L"ExePath", L"C:\\Quillmere\\Quillmere.exe");
  qmstandin::CommandPipeServer cache({std::wstring(kPipePrefix) + L"QuillmereCache-alice"});
  ASSERT_TRUE(cache.ok());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::unique_ptr<ClientMutex> client = row.clientRuns ? std::make_unique<ClientMutex>() : nullptr;
    calls.Clear();
    seam.StopFailing<imp::HeapAlloc>();
    if (row.failAllocation != 0) seam.Fail<imp::HeapAlloc>(static_cast<int>(row.failAllocation));
    EXPECT_EQ(Start(), 0u);
    seam.StopFailing<imp::HeapAlloc>();
    std::vector<SIZE_T> requested;
    for (const auto& allocation : calls.allocations) requested.push_back(allocation.bytes);
    EXPECT_EQ(requested, row.requested);
    EXPECT_EQ(calls.releases, row.releases);
    const bool acted = row.clientRuns ? !calls.fileOpens.empty() : !calls.launches.empty();
    EXPECT_EQ(acted, row.acts);
    EXPECT_TRUE(row.clientRuns ? calls.launches.empty() : calls.fileOpens.empty());
    calls.ExpectEverythingClosed();
  }
  ASSERT_TRUE(cache.WaitForConnections(1, kServerTimeoutMs));
  EXPECT_EQ(cache.connections().size(), 1u);
}

// ShellExecuteW's result is not acted on: a failed launch is not retried and nothing follows
// but the release of the value and the key.
TEST_F(ClientStart, AFailedLaunchIsNotActedOn) {
  ProductRegistry::SetUser(L"alice", L"QuillmereCache-alice");
  ProductRegistry::SetMachineText(L"ExePath", L"C:\\Quillmere\\Missing.exe");
  calls.launchResult = reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(SE_ERR_FNF));
  calls.Clear();
  EXPECT_EQ(Start(), 0u);
  ASSERT_EQ(calls.keyOpens.size(), 1u);
  ASSERT_EQ(calls.valueReads.size(), 1u);
  EXPECT_EQ(calls.valueReads[0].key, calls.keyOpens[0].key);
  EXPECT_TRUE(calls.valueReads[0].reservedNull);
  EXPECT_EQ(calls.launches.size(), 1u);
  EXPECT_EQ(calls.OrderOf({"OpenMutexW", "CloseHandle", "RegOpenKeyExW", "RegQueryValueExW", "ShellExecuteW",
                           "HeapFree", "RegCloseKey", "CreateFileW", "Sleep"}),
            (std::vector<std::string>{"OpenMutexW", "RegOpenKeyExW", "RegQueryValueExW", "ShellExecuteW", "HeapFree",
                                      "RegCloseKey", "HeapFree"}));
  calls.ExpectEverythingClosed();
}

}  // namespace

namespace {

// The frame's storage for CustomActionData need not be clean: whatever the heap block held and
// even if the installer writes the characters without their terminator, the text ends inside
// the storage, so "NO" is still the marker and "NO" plus leftovers cannot be taken for it.
TEST_F(ClientStart, TheMarkerIsReadFromStorageWithLeftoversAndNoTerminatorFromTheInstaller) {
  struct Row {
    const char* label;
    std::wstring value;
    bool marker;
  };
  const Row rows[] = {{"NO", L"NO", true}, {"N", L"N", false}, {"NOT", L"NOT", false}};
  seam.Record<imp::MsiGetPropertyW>();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    seam.ClearRecords();
    auto read =
        seam.ScopedAnswer<imp::MsiGetPropertyW>([&](MSIHANDLE, LPCWSTR, LPWSTR buffer, LPDWORD capacity) -> UINT {
          const DWORD length = static_cast<DWORD>(row.value.size());
          if (*capacity <= length) {
            *capacity = length;
            return ERROR_MORE_DATA;
          }
          std::wmemcpy(buffer, row.value.data(), length);  // the characters only
          *capacity = length;
          return ERROR_SUCCESS;
        });
    ClientMutex client;
    calls.Clear();
    calls.fillAllocations = 0x4F;  // neither a null nor a character of the marker's ending
    EXPECT_EQ(dll.Export<Action>("StartClient")(FakeInstaller::kHandle), 0u);
    calls.fillAllocations.reset();
    std::vector<DWORD> capacities;
    for (const auto& read : seam.Calls<imp::MsiGetPropertyW>()) capacities.push_back(read.arg<3>().onEntry);
    EXPECT_EQ(capacities, (std::vector<DWORD>{0, static_cast<DWORD>(row.value.size() + 1)}));
    EXPECT_EQ(calls.mutexOpens.size(), row.marker ? 1u : 0u);
    calls.ExpectEverythingClosed();
  }
}

}  // namespace

namespace {

// Without storage for CustomActionData the action fails with 1603 before its second read and
// before the client start.
TEST_F(ClientStart, NoStorageForTheMarkerGives1603AndStartsNothing) {
  ClientMutex client;
  ProductRegistry::SetUser(L"alice", L"QuillmereCache-alice");
  calls.Clear();
  seam.Fail<imp::HeapAlloc>(1);
  EXPECT_EQ(Start(L"NO"), 1603u);
  seam.StopFailing<imp::HeapAlloc>();
  ASSERT_EQ(calls.allocations.size(), 1u);
  EXPECT_EQ(calls.allocations[0].bytes, 3 * sizeof(wchar_t));
  ASSERT_EQ(installer.reads.size(), 1u);
  EXPECT_EQ(installer.reads[0].capacity, 0u);
  EXPECT_TRUE(calls.mutexOpens.empty());
  EXPECT_TRUE(calls.OrderOf(kClientStartCalls).empty());
  calls.ExpectEverythingClosed();
}

}  // namespace
