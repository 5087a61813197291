#include "handle_count.h"

#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <vector>

#include "win_owners.h"

namespace qmtest {
namespace {

constexpr wchar_t kNtdll[] = L"ntdll.dll";
constexpr char kQueryName[] = "NtQuerySystemInformation";
constexpr ULONG kSystemExtendedHandleInformation = 64;
constexpr LONG kStatusSuccess = 0;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);
constexpr std::size_t kFirstListBytes = 64 * 1024;
constexpr std::size_t kMostListBytes = 256 * 1024 * 1024;
constexpr int kCalibrationTries = 3;  // another thread of the test may open or close one meanwhile

// One entry of SystemExtendedHandleInformation: the owner's id is pointer-sized here, where the
// older SystemHandleInformation cuts it to 16 bits.
struct HandleEntry {
  PVOID object;
  ULONG_PTR processId;
  ULONG_PTR handleValue;
  ULONG grantedAccess;
  USHORT creatorBackTraceIndex;
  USHORT objectTypeIndex;
  ULONG handleAttributes;
  ULONG reserved;
};
struct HandleList {
  ULONG_PTR count;
  ULONG_PTR reserved;
  HandleEntry entries[1];
};
static_assert(sizeof(HandleEntry) == 40, "the x64 layout of the handle entry");

using QuerySystemInformationFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

std::string Hex(LONG status) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08lX", static_cast<unsigned long>(status));
  return text;
}

// Empty when the count follows an event handle opened and then closed; else what it did.
std::string Calibrate() {
  std::string whyNot;
  for (int attempt = 0; attempt < kCalibrationTries; ++attempt) {
    const std::optional<std::size_t> before = CountOwnHandles(&whyNot);
    if (!before) return whyNot;
    qm::UniqueHandle probe(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!probe) return "no event to calibrate the count with: " + std::to_string(GetLastError());
    const std::optional<std::size_t> open = CountOwnHandles(&whyNot);
    probe.reset();
    const std::optional<std::size_t> after = CountOwnHandles(&whyNot);
    if (!open || !after) return whyNot;
    if (*open == *before + 1 && *after == *before) return {};
    whyNot = "the count does not follow the handles: " + std::to_string(*before) + " before an event was opened, " +
             std::to_string(*open) + " with it open, " + std::to_string(*after) + " after it was closed";
  }
  return whyNot;
}

}  // namespace

std::optional<std::size_t> CountOwnHandles(std::string* whyNot) {
  auto fail = [whyNot](const std::string& why) -> std::optional<std::size_t> {
    if (whyNot != nullptr) *whyNot = why;
    return std::nullopt;
  };
  const auto query = reinterpret_cast<QuerySystemInformationFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(kNtdll), kQueryName)));
  if (query == nullptr) return fail("ntdll.dll has no NtQuerySystemInformation");

  // The list's size is not reported when the buffer is short (Wine returns 0), so it grows.
  std::vector<ULONG_PTR> buffer(kFirstListBytes / sizeof(ULONG_PTR));
  LONG status = kStatusInfoLengthMismatch;
  ULONG returned = 0;
  for (;;) {
    const std::size_t bytes = buffer.size() * sizeof(ULONG_PTR);
    status = query(kSystemExtendedHandleInformation, buffer.data(), static_cast<ULONG>(bytes), &returned);
    if (status != kStatusInfoLengthMismatch) break;
    if (bytes * 2 > kMostListBytes) {
      return fail("the system handle list does not fit in " + std::to_string(kMostListBytes) + " bytes");
    }
    buffer.resize(buffer.size() * 2);
  }
  if (status != kStatusSuccess) return fail("SystemExtendedHandleInformation failed with " + Hex(status));

  const auto* list = reinterpret_cast<const HandleList*>(buffer.data());
  const std::size_t bytes = buffer.size() * sizeof(ULONG_PTR);
  const std::size_t capacity = (bytes - offsetof(HandleList, entries)) / sizeof(HandleEntry);
  if (list->count > capacity) return fail("the system handle list claims more entries than it returned");
  const ULONG_PTR self = GetCurrentProcessId();
  std::size_t own = 0;
  for (ULONG_PTR i = 0; i < list->count; ++i) {
    if (list->entries[i].processId == self) ++own;
  }
  return own;
}

::testing::AssertionResult MeasureOwnHandles(std::size_t& count) {
  static const std::string calibration = Calibrate();
  if (!calibration.empty())
    return ::testing::AssertionFailure() << "the process's handles cannot be counted: " << calibration;
  std::string whyNot;
  const std::optional<std::size_t> now = CountOwnHandles(&whyNot);
  if (!now) return ::testing::AssertionFailure() << "the process's handles cannot be counted: " << whyNot;
  count = *now;
  return ::testing::AssertionSuccess();
}

}  // namespace qmtest
