#include "standin_log.h"

#include "prefix.h"
#include "text.h"

namespace qmtest::package {

namespace {
constexpr DWORD kPollMs = 100;
}

void StandinLog::Mark() {
  const std::optional<std::string> content = ReadWholeFile(path_);
  mark_ = content ? content->size() : 0;
}

std::vector<std::string> StandinLog::NewLines() const {
  const std::optional<std::string> content = ReadWholeFile(path_);
  if (!content) return {};
  return CompleteLines(content->size() >= mark_ ? content->substr(mark_) : *content);
}

bool StandinLog::WaitForNewLines(std::size_t count, DWORD timeoutMs) const {
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    if (NewLines().size() >= count) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(kPollMs);
  }
}

}  // namespace qmtest::package
