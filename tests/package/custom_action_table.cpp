// custom_action_table.exe: reads the CustomAction table of each built sample package through the
// Windows Installer's own database API, as msiexec will, and compares every row with the table
// in sample_package.h: Type (RestartExplorer and StartClient with the Terminal-Server-aware bit,
// 17409; the immediate DLL actions 1 and the property setters 51, without the no-impersonate bit
// that wixl gives them), Source and Target, no row missing and none extra. Exit code 0 when all
// match.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "msi_handle.h"
#include "prefix.h"
#include "sample_package.h"

namespace {

using qmtest::package::UniqueMsiHandle;

constexpr wchar_t kQuery[] = L"SELECT `Action`, `Type`, `Source`, `Target` FROM `CustomAction`";
constexpr UINT kActionColumn = 1;
constexpr UINT kTypeColumn = 2;
constexpr UINT kSourceColumn = 3;
constexpr UINT kTargetColumn = 4;
constexpr wchar_t kPackageFolder[] = L"\\package\\";
constexpr std::size_t kRowTextCapacity = 512;
constexpr int kAllMatch = 0;
constexpr int kMismatch = 1;
// The deferred, impersonated shell and client actions, Terminal-Server aware.
static_assert((qmtest::package::kDllInBinary | qmtest::package::kInScript | qmtest::package::kTerminalServerAware) ==
              17409);
// msidbCustomActionTypeNoImpersonate belongs to deferred actions only (ICE68).
constexpr bool NoImpersonateOnlyWhenDeferred() {
  for (const qmtest::package::SampleAction& action : qmtest::package::kSampleActions) {
    if ((action.type & qmtest::package::kNoImpersonate) != 0 &&
        qmtest::package::KindOf(action) != qmtest::package::ActionKind::kDeferred) {
      return false;
    }
  }
  return true;
}
static_assert(NoImpersonateOnlyWhenDeferred());

struct Row {
  std::wstring action;
  int type = 0;
  std::wstring source;
  std::wstring target;
};

// The installer's two-call size protocol: the length without the terminator, then the text.
std::wstring RecordText(MSIHANDLE record, UINT column) {
  DWORD length = 0;
  wchar_t empty[1] = {};
  if (MsiRecordGetStringW(record, column, empty, &length) != ERROR_MORE_DATA) return {};
  std::wstring text(length + 1, L'\0');
  DWORD capacity = length + 1;
  if (MsiRecordGetStringW(record, column, text.data(), &capacity) != ERROR_SUCCESS) return {};
  text.resize(capacity);
  return text;
}

bool ReadTable(const std::wstring& package, std::vector<Row>* rows) {
  UniqueMsiHandle database;
  if (MsiOpenDatabaseW(package.c_str(), MSIDBOPEN_READONLY, database.put()) != ERROR_SUCCESS) return false;
  UniqueMsiHandle view;
  if (MsiDatabaseOpenViewW(database.get(), kQuery, view.put()) != ERROR_SUCCESS) return false;
  if (MsiViewExecute(view.get(), 0) != ERROR_SUCCESS) return false;
  for (;;) {
    UniqueMsiHandle record;
    const UINT fetched = MsiViewFetch(view.get(), record.put());
    if (fetched == ERROR_NO_MORE_ITEMS) return true;
    if (fetched != ERROR_SUCCESS) return false;
    rows->push_back({RecordText(record.get(), kActionColumn), MsiRecordGetInteger(record.get(), kTypeColumn),
                     RecordText(record.get(), kSourceColumn), RecordText(record.get(), kTargetColumn)});
  }
}

std::wstring Describe(const wchar_t* action, int type, const wchar_t* source, const wchar_t* target) {
  wchar_t text[kRowTextCapacity];
  std::swprintf(text, kRowTextCapacity, L"%ls type %d source %ls target %ls", action, type, source, target);
  return text;
}

}  // namespace

int wmain() {
  const std::wstring folder =
      qmtest::package::ParentFolder(qmtest::package::ParentFolder(qmtest::package::OwnProgramPath())) + kPackageFolder;
  int mismatches = 0;
  for (const wchar_t* version : qmtest::package::kVersions) {
    const std::wstring package = folder + qmtest::package::PackageFileName(version);
    std::vector<Row> rows;
    if (!ReadTable(package, &rows)) {
      std::wprintf(L"[MISSING] %ls: the CustomAction table cannot be read\n", package.c_str());
      ++mismatches;
      continue;
    }
    for (const qmtest::package::SampleAction& expected : qmtest::package::kSampleActions) {
      const std::wstring want = Describe(expected.name, expected.type, expected.source, expected.target);
      std::wstring got = L"no such row";
      for (const Row& row : rows) {
        if (row.action == expected.name)
          got = Describe(row.action.c_str(), row.type, row.source.c_str(), row.target.c_str());
      }
      const bool match = got == want;
      mismatches += match ? 0 : 1;
      std::wprintf(L"%ls %ls: %ls\n", match ? L"[ok]     " : L"[MISSING]",
                   qmtest::package::PackageFileName(version).c_str(), want.c_str());
      if (!match) std::wprintf(L"           got: %ls\n", got.c_str());
    }
    for (const Row& row : rows) {
      if (qmtest::package::FindAction(row.action.c_str()) != nullptr) continue;
      ++mismatches;
      std::wprintf(L"[EXTRA]   %ls: %ls\n", qmtest::package::PackageFileName(version).c_str(),
                   Describe(row.action.c_str(), row.type, row.source.c_str(), row.target.c_str()).c_str());
    }
  }
  std::wprintf(L"%d mismatches\n", mismatches);
  return mismatches == 0 ? kAllMatch : kMismatch;
}
