// Snapshot demo: takes a snapshot of a small folder "volume", changes the live file, and reads
// the old content back through the snapshot's device path. Exits non-zero unless the snapshot
// shows the content from before the change.
//
// Under Wine it runs against the stand-in VSS service beside it (WINEDLLOVERRIDES=vssapi=n),
// which snapshots a folder by freezing a copy of it.
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "snapkeeper.h"

namespace {

namespace fs = std::filesystem;

constexpr char kOriginal[] = "Quarterly figures, first draft.";
constexpr char kChanged[] = "Quarterly figures, second draft (written after the snapshot).";
constexpr wchar_t kFileName[] = L"report.txt";

constexpr int kFrozenCopyMatches = 0;
constexpr int kFrozenCopyDiffers = 1;
constexpr int kSetupFailed = 2;

bool WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The caller owns COM on its thread; the library never initialises it.
class ComApartment {
 public:
  ComApartment() : result_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComApartment() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  HRESULT result() const { return result_; }

 private:
  HRESULT result_;
};

int RunDemo(const fs::path& volume) {
  const fs::path liveFile = volume / kFileName;
  if (!WriteFile(liveFile, kOriginal)) {
    std::printf("could not write %s\n", liveFile.string().c_str());
    return kSetupFailed;
  }
  std::printf("volume:         %s\n", volume.string().c_str());
  std::printf("live file:      \"%s\"\n", ReadFile(liveFile).c_str());

  SnapshotHandle* snapshot = NewSnapshot(volume.c_str());
  if (snapshot == nullptr) {
    std::printf("NewSnapshot failed\n");
    return kSetupFailed;
  }
  const HRESULT prepared = Prepare(snapshot);
  if (prepared != S_OK) {
    std::printf("Prepare failed: 0x%08lX\n", static_cast<unsigned long>(prepared));
    DestroySnapshot(snapshot);
    return kSetupFailed;
  }
  const fs::path root = GetVolumeRoot(snapshot);
  std::printf("snapshot taken: %s\n", root.string().c_str());

  if (!WriteFile(liveFile, kChanged)) {
    DestroySnapshot(snapshot);
    return kSetupFailed;
  }
  const std::string live = ReadFile(liveFile);
  const std::string frozen = ReadFile(root / kFileName);
  std::printf("live file now:  \"%s\"\n", live.c_str());
  std::printf("snapshot file:  \"%s\"\n", frozen.c_str());
  DestroySnapshot(snapshot);

  std::error_code ignored;
  std::printf("snapshot deleted: %s\n", fs::exists(root, ignored) ? "no" : "yes");
  const bool matches = frozen == kOriginal && live == kChanged;
  std::printf("%s\n", matches ? "OK: the snapshot shows the content from before the change"
                              : "FAILED: the snapshot does not show the old content");
  return matches ? kFrozenCopyMatches : kFrozenCopyDiffers;
}

// The process-wide COM security a VSS requester needs: the service calls back into the requester,
// so every call is authenticated and encrypted, the service may identify but not impersonate us,
// and cloaking lets it see the thread's own identity.
HRESULT SecureComForVss() {
  return CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_IMP_LEVEL_IDENTIFY,
                              nullptr, EOAC_DYNAMIC_CLOAKING, nullptr);
}

}  // namespace

int main() {
  ComApartment com;
  if (FAILED(com.result())) {
    std::printf("CoInitializeEx failed: 0x%08lX\n", static_cast<unsigned long>(com.result()));
    return kSetupFailed;
  }
  if (const HRESULT security = SecureComForVss(); FAILED(security)) {
    std::printf("CoInitializeSecurity failed: 0x%08lX\n", static_cast<unsigned long>(security));
    return kSetupFailed;
  }
  std::error_code error;
  const fs::path work = fs::temp_directory_path(error) / (L"snapshot-demo-" + std::to_wstring(GetCurrentProcessId()));
  const fs::path volume = work / L"volume";
  if (error || !fs::create_directories(volume, error)) {
    std::printf("could not create the demo folder\n");
    return kSetupFailed;
  }
  const int result = RunDemo(volume);
  fs::remove_all(work, error);
  return result;
}
