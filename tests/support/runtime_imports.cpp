#include "runtime_imports.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include <gtest/gtest.h>

#include "pe_image.h"

namespace qmtest {
namespace {

constexpr char kKernel[] = "KERNEL32.dll";
constexpr char kCrt[] = "msvcrt.dll";

constexpr char kTlsCallback[] = "TLS callback (tlsthrd): the runtime's per-thread destructor list";
// What a DLL that starts no thread and throws nothing must never carry.
constexpr const char* kNeverImported[] = {
    "KERNEL32.DLL!SuspendThread",       "KERNEL32.DLL!GetThreadContext",   "KERNEL32.DLL!SetThreadContext",
    "KERNEL32.DLL!SetProcessAffinityMask", "KERNEL32.DLL!AddVectoredExceptionHandler",
    "KERNEL32.DLL!RaiseException",      "KERNEL32.DLL!RtlUnwindEx",        "MSVCRT.DLL!_beginthreadex",
    "MSVCRT.DLL!signal"};

constexpr char kOnExit[] = "the DLL's atexit table (onexit_table), guarded by the CRT lock";

}  // namespace

const std::vector<NamedImport>& RuntimeStartupImports() {
  static const std::vector<NamedImport> imports = {
      {kKernel, "Sleep", 0, "DLL start-up (dllcrt2): waits while another thread runs the same DLL's start-up"},
      {kKernel, "InitializeCriticalSection", 0, kTlsCallback},
      {kKernel, "EnterCriticalSection", 0, kTlsCallback},
      {kKernel, "LeaveCriticalSection", 0, kTlsCallback},
      {kKernel, "DeleteCriticalSection", 0, kTlsCallback},
      {kKernel, "TlsGetValue", 0, kTlsCallback},
      {kKernel, "GetLastError", 0, "TLS callback and pseudo-relocation: keep the caller's last error"},
      {kKernel, "VirtualProtect", 0, "pseudo-relocation at load: makes a patched page writable and back"},
      {kKernel, "VirtualQuery", 0, "pseudo-relocation at load: finds the protection of a patched page"},
      {kCrt, "_initterm", 0, "DLL start-up (dllcrt2): runs the constructor table (empty here)"},
      {kCrt, "_amsg_exit", 0, "DLL start-up (dllcrt2): ends the process when the start-up is re-entered"},
      {kCrt, "_lock", 0, kOnExit},
      {kCrt, "_unlock", 0, kOnExit},
      {kCrt, "realloc", 0, kOnExit},
      {kCrt, "free", 0, "the atexit table and the TLS callback's destructor list"},
      {kCrt, "calloc", 0, kTlsCallback},
      {kCrt, "__iob_func", 0, "pseudo-relocation's start-up error report: stderr"},
      {kCrt, "fwrite", 0, "pseudo-relocation's start-up error report"},
      {kCrt, "vfprintf", 0, "pseudo-relocation's start-up error report"},
      {kCrt, "abort", 0, "pseudo-relocation's start-up error report: ends the process after it"},
      {kCrt, "strlen", 0, "pseudo-relocation (pesect): finds a PE section by name"},
      {kCrt, "strncmp", 0, "pseudo-relocation (pesect): finds a PE section by name"},
  };
  return imports;
}

std::string ImportKey(const std::string& dll, const std::string& name, WORD ordinal) {
  std::string upper = dll;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return upper + "!" + (name.empty() ? "#" + std::to_string(ordinal) : name);
}

std::vector<std::string> ImportKeys(HMODULE module) {
  std::vector<std::string> keys;
  for (const ImportEntry& entry : ListImports(module)) keys.push_back(ImportKey(entry.dll, entry.name, entry.ordinal));
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<std::string> KeysOf(const std::vector<NamedImport>& imports) {
  std::vector<std::string> keys;
  for (const NamedImport& import : imports) {
    keys.push_back(ImportKey(import.dll, import.name != nullptr ? import.name : "", import.ordinal));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

void ExpectImportsExactly(HMODULE module, const std::vector<NamedImport>& productCalls) {
  const std::vector<std::string> actual = ImportKeys(module);
  std::vector<std::string> expected = KeysOf(productCalls);
  const std::vector<std::string> runtime = KeysOf(RuntimeStartupImports());
  expected.insert(expected.end(), runtime.begin(), runtime.end());
  // The product may call what the start-up also imports (Sleep, GetLastError): one entry then.
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  std::vector<std::string> missing;
  std::vector<std::string> unexpected;
  std::set_difference(expected.begin(), expected.end(), actual.begin(), actual.end(), std::back_inserter(missing));
  std::set_difference(actual.begin(), actual.end(), expected.begin(), expected.end(), std::back_inserter(unexpected));
  EXPECT_TRUE(unexpected.empty()) << "imports no list names (add each with its reason): "
                                  << testing::PrintToString(unexpected);
  EXPECT_TRUE(missing.empty()) << "listed but not imported: " << testing::PrintToString(missing);
  EXPECT_EQ(actual, expected);
  for (const char* never : kNeverImported) {
    EXPECT_EQ(std::find(actual.begin(), actual.end(), never), actual.end()) << never;
  }
}

}  // namespace qmtest
