// Benchmarks of the client control, each against a raw baseline in the same run:
//   stopclient_vs_raw     StopClient with nothing running vs OpenMutexW + CreateFileW (goal 1.5)
//   send_vs_raw           a command send to a ready server vs the same bounded write done raw: an
//                         overlapped CreateFileW, its event, WriteFile, CloseHandle (goal 1.2); an
//                         info line gives the unbounded synchronous write that the bound replaced
//   property_read_vs_raw  StartClient reading a 1000-character CustomActionData that is not the
//                         marker vs two MsiGetPropertyW calls to the same scripted installer into a
//                         static buffer (goal 1.2); an info line adds the heap block a raw caller needs
// The send is internal to the library, so it is measured through StopClient with the client
// absent and the restore agent's pipe served by a thread here: StopClient then makes one failed
// OpenMutexW and one send, so the baseline makes the same failed OpenMutexW before its raw send.
// The 2000 ms pause after a successful send is taken out at the DLL's import of Sleep.
// Each measurement alternates the two sides over several rounds and keeps each side's best
// round, which is robust against the other load of a shared machine.
#include <windows.h>
#include <msi.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

#include "bench_support.h"
#include "client_record.h"
#include "command_pipe_server.h"
#include "fake_installer.h"
#include "import_slot.h"
#include "import_seam.h"
#include "test_env.h"

namespace {

using Action = UINT(__stdcall*)(MSIHANDLE);
using PropertyRead = UINT(WINAPI*)(MSIHANDLE, LPCWSTR, LPWSTR, LPDWORD);

using qmstandin::kClientMutexName;
using qmstandin::kRestoreAgentPipe;
constexpr DWORD kPipeFlags = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION | FILE_FLAG_OVERLAPPED;
constexpr DWORD kSynchronousPipeFlags = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
constexpr DWORD kWriteLimitMs = 1000;
constexpr DWORD kBusyWaitMs = 1000;
constexpr DWORD kServerReadyMs = 5000;
constexpr int kRounds = 7;
// The property read takes well under a microsecond: more rounds, so that the best of each side
// is not one that the scheduler happened to cut into.
constexpr int kPropertyRounds = 31;
constexpr std::size_t kPropertyLength = 1000;
constexpr const qmstandin::CommandBytes& kStopBytes = qmstandin::kStopCommandBytes;

// Best per-iteration time of each side, in microseconds.
std::pair<double, double> Compare(int iterations, const std::function<void()>& measured,
                                  const std::function<void()>& baseline, int rounds = kRounds) {
  double best[2] = {1e300, 1e300};
  const std::function<void()>* sides[2] = {&measured, &baseline};
  for (int round = 0; round < rounds; ++round) {
    for (int side = 0; side < 2; ++side) {
      const double start = qmbench::Microseconds();
      for (int i = 0; i < iterations; ++i) (*sides[side])();
      best[side] = std::min(best[side], (qmbench::Microseconds() - start) / iterations);
    }
  }
  return {best[0], best[1]};
}

void Report(const char* name, const char* what, double goal, std::pair<double, double> times) {
  const double ratio = times.first / times.second;
  std::printf("%-22s %s: %.2f us vs raw %.2f us per call, ratio %.2f (goal <= %.1f)\n", name, what, times.first,
              times.second, ratio, goal);
  qmbench::PrintRatio(name, ratio, goal);
}

// The raw open as the library makes it, waiting out a busy server the same way.
HANDLE OpenPipeRaw(DWORD flags) {
  for (;;) {
    HANDLE pipe =
        CreateFileW(kRestoreAgentPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    if (pipe != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY) return pipe;
    WaitNamedPipeW(kRestoreAgentPipe, kBusyWaitMs);
  }
}

// The failed client-mutex open that StopClient makes first when the client is absent.
void ProbeClientMutexRaw() {
  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, kClientMutexName);
  if (mutex != nullptr) CloseHandle(mutex);
}

// StopClient's work with the client absent, done raw: the mutex probe, then the stop command
// to the restore agent, with or without the switch to message read mode that the library makes,
// written as the library writes it (overlapped, given a second) or, for comparison, with the one
// synchronous write that the bound replaced.
template <bool kMessageMode, bool kBounded = true>
void SendStopRaw() {
  ProbeClientMutexRaw();
  HANDLE pipe = OpenPipeRaw(kBounded ? kPipeFlags : kSynchronousPipeFlags);
  if (pipe == INVALID_HANDLE_VALUE) return;
  if constexpr (kMessageMode) {
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
  }
  if constexpr (kBounded) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED write = {};
    write.hEvent = event;
    if (!WriteFile(pipe, kStopBytes.data(), kStopBytes.size(), nullptr, &write) && GetLastError() == ERROR_IO_PENDING &&
        WaitForSingleObject(event, kWriteLimitMs) != WAIT_OBJECT_0) {
      CancelIoEx(pipe, &write);
      DWORD written = 0;
      GetOverlappedResult(pipe, &write, &written, TRUE);
    }
    CloseHandle(event);
  } else {
    DWORD written = 0;
    WriteFile(pipe, kStopBytes.data(), kStopBytes.size(), &written, nullptr);
  }
  CloseHandle(pipe);
}

}  // namespace

int main() {
  qmtest::LoadedDll dll(L"setupactions.dll");
  // Only the installer's calls (which the scripted installer answers) and the pause are patched:
  // the DLL's other calls (its heap block for the property among them) go to the platform
  // unseamed, as the baselines' do.
  namespace imp = qmtest::imp;
  qmtest::Seam seam(dll.get(),
                    qmtest::NamesOf<imp::MsiGetPropertyW, imp::MsiSetPropertyW, imp::MsiSetMode, imp::Sleep>());
  seam.TrackResources(false);
  const Action stopClient = dll.Export<Action>("StopClient");
  const Action startClient = dll.Export<Action>("StartClient");

  // (a) Nothing runs: StopClient finds no mutex and no restore agent.
  {
    auto times = Compare(
        2000, [&] { (void)stopClient(0); },
        [] {
          ProbeClientMutexRaw();
          HANDLE pipe = CreateFileW(kRestoreAgentPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    kPipeFlags, nullptr);
          if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
        });
    Report("stopclient_vs_raw", "StopClient, nothing running", 1.5, times);
  }

  // (b) A ready restore agent takes every message.
  {
    qmstandin::CommandPipeServer server({kRestoreAgentPipe, 4});
    if (!server.ok() || !server.WaitUntilReady(kServerReadyMs)) {
      std::printf("cannot serve %ls\n", kRestoreAgentPipe);
      return 1;
    }
    auto noPause = seam.ScopedAnswer<qmtest::imp::Sleep>([](DWORD) {});
    auto times = Compare(
        300, [&] { (void)stopClient(0); }, SendStopRaw<false>);
    Report("send_vs_raw", "command send, ready server", 1.2, times);
    // Where the difference goes: the library also puts the pipe into message read mode.
    auto withMode = Compare(
        300, [&] { (void)stopClient(0); }, SendStopRaw<true>);
    std::printf("%-22s (info) raw send plus the mode change: %.2f us, StopClient %.2f us, ratio %.2f\n", "",
                withMode.second, withMode.first, withMode.first / withMode.second);
    // What the one-second bound costs: the same send with the unbounded synchronous write.
    auto unbounded = Compare(
        300, [&] { (void)stopClient(0); }, SendStopRaw<true, false>);
    std::printf(
        "%-22s (info) raw send with the mode change and an unbounded synchronous write: %.2f us, "
        "StopClient %.2f us, ratio %.2f\n",
        "", unbounded.second, unbounded.first, unbounded.first / unbounded.second);
  }

  // (c) A 1000-character CustomActionData that is not the marker: the read and nothing else.
  {
    qmtest::FakeInstaller installer(seam);
    installer.properties[L"CustomActionData"] = std::wstring(kPropertyLength, L'x');
    auto** slot = qmtest::FindImportSlot(dll.get(), "msi.dll", qmtest::imp::MsiGetPropertyW::kImportedAs.ordinal);
    const auto read = reinterpret_cast<PropertyRead>(*slot);  // the scripted installer's read, at the seam
    static wchar_t emptyText[] = L"";
    static wchar_t value[kPropertyLength + 1];
    auto times = Compare(
        20000,
        [&] {
          installer.reads.clear();
          (void)startClient(qmtest::FakeInstaller::kHandle);
        },
        [&] {
          installer.reads.clear();
          DWORD capacity = 0;
          if (read(qmtest::FakeInstaller::kHandle, L"CustomActionData", emptyText, &capacity) != ERROR_MORE_DATA)
            return;
          capacity += 1;
          (void)read(qmtest::FakeInstaller::kHandle, L"CustomActionData", value, &capacity);
        },
        kPropertyRounds);
    Report("property_read_vs_raw", "1000-character property", 1.2, times);
    // The fairer baseline: a raw caller learns the length only from the first call, so it too
    // needs storage of that size per read (a plain heap block, as the frame's now is).
    auto withBlock = Compare(
        20000, [&] { (void)startClient(qmtest::FakeInstaller::kHandle), installer.reads.clear(); },
        [&] {
          installer.reads.clear();
          DWORD capacity = 0;
          if (read(qmtest::FakeInstaller::kHandle, L"CustomActionData", emptyText, &capacity) != ERROR_MORE_DATA)
            return;
          capacity += 1;
          void* block = HeapAlloc(GetProcessHeap(), 0, capacity * sizeof(wchar_t));
          (void)read(qmtest::FakeInstaller::kHandle, L"CustomActionData", static_cast<wchar_t*>(block), &capacity);
          HeapFree(GetProcessHeap(), 0, block);
        },
        kPropertyRounds);
    std::printf("%-22s (info) raw reads plus one heap block for the value: %.2f us, StartClient %.2f us, ratio %.2f\n",
                "", withBlock.second, withBlock.first, withBlock.first / withBlock.second);
  }
  return 0;
}
