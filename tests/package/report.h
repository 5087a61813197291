// The lifecycle run's output: one progress line per phase while it runs, then the report that
// collects what every step observed and the expected effects it checked.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace qmtest::package {

// Writes UTF-8 to stdout at once.
void WriteOut(const std::wstring& text);

// "<label> ........ 12.3 s", laid out like scripts/lib/phase.sh's lines.
class Progress {
 public:
  void Begin(const std::wstring& label);
  void End();

 private:
  ULONGLONG start_ = 0;
};

class Report {
 public:
  void Line(const std::wstring& text) { lines_.push_back(text); }
  void Print() const;

 private:
  std::vector<std::wstring> lines_;
};

// Expected effects: each one a line of the report, counted.
class Checks {
 public:
  explicit Checks(Report& report) : report_(report) {}

  bool Expect(const std::wstring& what, bool met);
  // Shows both values when they differ.
  bool ExpectEqual(const std::wstring& what, const std::wstring& got, const std::wstring& expected);

  int count() const { return count_; }
  int missing() const { return missing_; }

 private:
  Report& report_;
  int count_ = 0;
  int missing_ = 0;
};

}  // namespace qmtest::package
