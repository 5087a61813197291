// A stand-in's log as the lifecycle run reads it: the records it gained since a mark.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace qmtest::package {

class StandinLog {
 public:
  explicit StandinLog(std::wstring path) : path_(std::move(path)) {}

  const std::wstring& path() const { return path_; }
  // Everything there now is old: NewLines() starts after it.
  void Mark();
  // The complete lines written since the mark (all of them when the file was made anew).
  std::vector<std::string> NewLines() const;
  // Programs that an action started may still be writing when msiexec returns (ShellExecuteW
  // and a pipe write do not wait for the other side): waits until that many lines came.
  bool WaitForNewLines(std::size_t count, DWORD timeoutMs) const;

 private:
  std::wstring path_;
  std::size_t mark_ = 0;
};

}  // namespace qmtest::package
