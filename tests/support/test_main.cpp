// The main of every test program: GoogleTest's, with a last-chance filter for an exception that
// nothing handled. Under Wine such a crash would start the debugger and leave the ctest entry
// waiting for its timeout; here it prints the exception code, where it happened and the test
// that was running, and ends the program at once with a failing exit code.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// Linux sees only the low 8 bits of a Wine program's exit code, and for some exception codes
// they are 0; a code of our own never reads as success (3, the code abort() ends with).
constexpr UINT kCrashedExitCode = 3;
constexpr ULONG_PTR kAccessWasWrite = 1;
constexpr DWORD kAccessViolationDetails = 2;  // access kind and address

LONG WINAPI ReportUnhandledException(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::fflush(stdout);
  std::fprintf(stderr, "\nunhandled exception 0x%08lX at %p in %s%s%s\n",
               static_cast<unsigned long>(record->ExceptionCode), record->ExceptionAddress,
               test != nullptr ? test->test_suite_name() : "(no test running)", test != nullptr ? "." : "",
               test != nullptr ? test->name() : "");
  if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= kAccessViolationDetails) {
    std::fprintf(stderr, "  %s address %p\n",
                 record->ExceptionInformation[0] == kAccessWasWrite ? "writing" : "reading",
                 reinterpret_cast<void*>(record->ExceptionInformation[1]));
  }
  std::fflush(stderr);
  // Terminated rather than exited: nothing of a crashed program runs its detach code.
  (void)TerminateProcess(GetCurrentProcess(), kCrashedExitCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

int main(int argc, char** argv) {
  (void)SetUnhandledExceptionFilter(&ReportUnhandledException);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
