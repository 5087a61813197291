#include "import_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <sstream>

#include "pe_image.h"

namespace qmtest {
namespace {

// What a DLL that starts no thread and throws nothing must never carry.
constexpr const char* kNeverImported[] = {"KERNEL32.DLL!SuspendThread",
                                          "KERNEL32.DLL!GetThreadContext",
                                          "KERNEL32.DLL!SetThreadContext",
                                          "KERNEL32.DLL!SetProcessAffinityMask",
                                          "KERNEL32.DLL!AddVectoredExceptionHandler",
                                          "KERNEL32.DLL!RaiseException",
                                          "KERNEL32.DLL!RtlUnwindEx",
                                          "MSVCRT.DLL!_beginthreadex",
                                          "MSVCRT.DLL!signal"};

const char* kNames[] = {"handles", "keys", "modules", "heap blocks"};

}  // namespace

void Tally::Release(Resource kind, const void* item, const char* how) {
  auto& held = held_[Index(kind)];
  auto found = held.find(item);
  if (found != held.end()) {
    held.erase(found);
  } else {
    stray_.push_back(how);
  }
}

bool Tally::Empty() const {
  return std::all_of(std::begin(held_), std::end(held_), [](const auto& held) { return held.empty(); });
}

std::string Tally::Describe() const {
  std::ostringstream out;
  for (std::size_t i = 0; i < std::size(held_); ++i) out << (i == 0 ? "" : ", ") << kNames[i] << " " << held_[i].size();
  if (!stray_.empty()) {
    out << "; stray releases:";
    for (const auto& s : stray_) out << ' ' << s;
  }
  return out.str();
}

namespace {

template <typename... I>
std::vector<ListedImport> Listed(imp::List<I...>) {
  return {{I::kName,
           ImportKey(I::kDll,
                     I::kImportedAs.ordinal != 0      ? ""
                     : I::kImportedAs.name != nullptr ? I::kImportedAs.name
                                                      : I::kName,
                     I::kImportedAs.ordinal),
           I::kCallers, I::kWhy}...};
}

unsigned CallerBitOf(const std::string& fileName) {
  if (_stricmp(fileName.c_str(), "snapkeeper.dll") == 0) return imp::kSnapkeeper;
  if (_stricmp(fileName.c_str(), "setupactions.dll") == 0) return imp::kSetupactions;
  return 0;
}

std::string FileNameOf(HMODULE module) {
  char path[MAX_PATH] = {};
  ::GetModuleFileNameA(module, path, MAX_PATH);
  std::string name = path;
  if (const auto slash = name.find_last_of("\\/"); slash != std::string::npos) name.erase(0, slash + 1);
  return name;
}

std::vector<std::string> KeysCalledBy(unsigned callers) {
  std::vector<std::string> keys;
  for (const ListedImport& listed : ListedImports()) {
    if ((listed.callers & callers) != 0) keys.push_back(listed.key);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

const std::vector<ListedImport>& ListedImports() {
  static const std::vector<ListedImport> listed = Listed(imp::All{});
  return listed;
}

const ListedImport* FindListed(const std::string& key) {
  for (const ListedImport& listed : ListedImports()) {
    if (listed.key == key) return &listed;
  }
  return nullptr;
}

std::vector<std::string> CallsOf(const std::string& fileName) { return KeysCalledBy(CallerBitOf(fileName)); }

std::string ImportKey(const std::string& dll, const std::string& name, WORD ordinal) {
  std::string upper = dll;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return upper + '!' + NameOrOrdinal(name, ordinal);
}

std::vector<std::string> ImportKeys(HMODULE module) {
  std::vector<std::string> keys;
  for (const ImportEntry& entry : ListImports(module)) keys.push_back(ImportKey(entry.dll, entry.name, entry.ordinal));
  std::sort(keys.begin(), keys.end());
  return keys;
}

void ExpectImportsExactly(HMODULE module) {
  const std::string fileName = FileNameOf(module);
  ASSERT_NE(CallerBitOf(fileName), 0u) << fileName << " is neither of the two DLLs";
  const std::vector<std::string> actual = ImportKeys(module);
  const std::vector<std::string> expected = CallsOf(fileName);
  std::vector<std::string> missing;
  std::vector<std::string> unexpected;
  std::set_difference(expected.begin(), expected.end(), actual.begin(), actual.end(), std::back_inserter(missing));
  std::set_difference(actual.begin(), actual.end(), expected.begin(), expected.end(), std::back_inserter(unexpected));
  EXPECT_TRUE(unexpected.empty()) << fileName << " imports what the list does not say its code calls (add each with "
                                  << "its reason): " << testing::PrintToString(unexpected);
  EXPECT_TRUE(missing.empty()) << fileName << ": listed but not imported: " << testing::PrintToString(missing);
  for (const char* never : kNeverImported) {
    EXPECT_EQ(std::find(actual.begin(), actual.end(), never), actual.end()) << never;
  }
}

}  // namespace qmtest
