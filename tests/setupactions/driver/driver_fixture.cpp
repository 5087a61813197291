#include "driver_fixture.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qmtest::driver {

namespace {

constexpr wchar_t kProductKey[] = L"SOFTWARE\\Quillmere";
constexpr wchar_t kNativeViewKey[] = L"SOFTWARE\\Wow6432Node\\Quillmere";
constexpr wchar_t kRebootValue[] = L"Reboot";

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

HKEY OpenRecord(REGSAM access) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, access | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS) {
    return nullptr;
  }
  return key;
}

HKEY CreateRecord() {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    throw std::runtime_error("cannot create the product key");
  }
  return key;
}

std::optional<DWORD> ReadDword(HKEY key) {
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (RegQueryValueExW(key, kRebootValue, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(size, 4u);
  return value;
}

}  // namespace

InstallFolder::InstallFolder(const std::filesystem::path& root, const wchar_t* standin) : root_(root) {
  std::filesystem::create_directories(bin());
  std::filesystem::copy_file(qmtest::BinDirectory() / standin, LibraryPath(),
                             std::filesystem::copy_options::overwrite_existing);
}

void InstallFolder::Configure(const std::string& lines) const {
  std::ofstream out(bin() / L"cbfsinst.ini", std::ios::binary | std::ios::trunc);
  out << lines;
}

std::map<std::string, std::string> InstallFolder::State() const {
  std::map<std::string, std::string> state;
  std::string key;
  std::string value;
  for (const std::string& line : Split(ReadFile(bin() / L"cbfsinst.ini"), '\n')) {
    if (qmstandin::ParseSetting(line, &key, &value)) state[key] = value;
  }
  return state;
}

std::vector<StandinCall> InstallFolder::Calls() const {
  std::vector<StandinCall> calls;
  for (const std::string& line : Split(ReadFile(bin() / L"cbfsinst.log"), '\n')) {
    if (line.empty()) continue;
    std::vector<std::string> parts = Split(line, '\t');
    StandinCall call{parts[0], {}};
    for (size_t i = 1; i < parts.size(); ++i) {
      const size_t equals = parts[i].find('=');
      call.fields[parts[i].substr(0, equals)] = parts[i].substr(equals + 1);
    }
    calls.push_back(call);
  }
  return calls;
}

void InstallFolder::ClearCalls() const {
  std::error_code ignored;
  std::filesystem::remove(bin() / L"cbfsinst.log", ignored);
}

std::vector<DWORD> InstallFolder::QueriedModules() const {
  std::vector<DWORD> modules;
  for (const StandinCall& call : Calls()) {
    if (call.entry == "GetModuleStatusW") modules.push_back(std::stoul(call["module"], nullptr, 16));
  }
  return modules;
}

namespace record {

std::optional<DWORD> Reboot() {
  HKEY key = OpenRecord(KEY_QUERY_VALUE);
  if (key == nullptr) return std::nullopt;
  std::optional<DWORD> value = ReadDword(key);
  RegCloseKey(key);
  return value;
}

std::optional<DWORD> RebootSeenFromNativeView() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kNativeViewKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::optional<DWORD> value = ReadDword(key);
  RegCloseKey(key);
  return value;
}

void SetRaw(DWORD type, const std::vector<BYTE>& data) {
  HKEY key = CreateRecord();
  LSTATUS set = RegSetValueExW(key, kRebootValue, 0, type, data.data(), static_cast<DWORD>(data.size()));
  RegCloseKey(key);
  if (set != ERROR_SUCCESS) throw std::runtime_error("cannot write Reboot");
}

void SetReboot(DWORD value) {
  const BYTE* bytes = reinterpret_cast<const BYTE*>(&value);
  SetRaw(REG_DWORD, std::vector<BYTE>(bytes, bytes + sizeof(value)));
}

void DeleteReboot() {
  HKEY key = OpenRecord(KEY_SET_VALUE);
  if (key == nullptr) return;
  (void)RegDeleteValueW(key, kRebootValue);
  RegCloseKey(key);
}

bool KeyExists() {
  HKEY key = OpenRecord(KEY_QUERY_VALUE);
  if (key == nullptr) return false;
  RegCloseKey(key);
  return true;
}

}  // namespace record

ProductKeyAbsent::ProductKeyAbsent() {
  HKEY key = OpenRecord(KEY_READ);
  if (key != nullptr) {
    existed_ = true;
    for (DWORD index = 0;; ++index) {
      wchar_t name[256];
      DWORD nameLength = 256;
      DWORD type = 0;
      BYTE data[4096];
      DWORD size = sizeof(data);
      if (RegEnumValueW(key, index, name, &nameLength, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
      saved_.push_back({std::wstring(name, nameLength), type, std::vector<BYTE>(data, data + size)});
    }
    RegCloseKey(key);
    // The product key has no subkeys of its own, so deleting the key removes everything.
    if (RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kProductKey, KEY_WOW64_32KEY, 0) != ERROR_SUCCESS) {
      throw std::runtime_error("cannot delete the product key");
    }
  }
}

ProductKeyAbsent::~ProductKeyAbsent() {
  if (!existed_) return;
  HKEY key = CreateRecord();
  for (const Value& value : saved_) {
    (void)RegSetValueExW(key, value.name.c_str(), 0, value.type, value.data.data(),
                         static_cast<DWORD>(value.data.size()));
  }
  RegCloseKey(key);
}

LoaderWatch::LoaderWatch(const qmtest::Seam& seam)
    : seam_(seam),
      loadsBefore_(seam.CallCount<imp::LoadLibraryExW>()),
      freesBefore_(seam.CallCount<imp::FreeLibrary>()),
      lookupsBefore_(seam.CallCount<imp::GetProcAddress>()) {}

std::vector<std::wstring> LoaderWatch::loads() const {
  std::vector<std::wstring> out;
  const auto& calls = seam_.Calls<imp::LoadLibraryExW>();
  for (std::size_t i = loadsBefore_; i < calls.size(); ++i) out.push_back(calls[i].arg<0>());
  return out;
}

std::vector<HMODULE> LoaderWatch::loaded() const {
  std::vector<HMODULE> out;
  const auto& calls = seam_.Calls<imp::LoadLibraryExW>();
  for (std::size_t i = loadsBefore_; i < calls.size(); ++i) out.push_back(calls[i].result);
  return out;
}

std::vector<DWORD> LoaderWatch::loadFlags() const {
  std::vector<DWORD> out;
  const auto& calls = seam_.Calls<imp::LoadLibraryExW>();
  for (std::size_t i = loadsBefore_; i < calls.size(); ++i)
    out.push_back(calls[i].arg<1>() == nullptr ? calls[i].arg<2>() : ~0u);
  return out;
}

std::vector<HMODULE> LoaderWatch::freed() const {
  std::vector<HMODULE> out;
  const auto& calls = seam_.Calls<imp::FreeLibrary>();
  for (std::size_t i = freesBefore_; i < calls.size(); ++i) out.push_back(calls[i].arg<0>());
  return out;
}

std::vector<std::string> LoaderWatch::lookups() const {
  std::vector<std::string> out;
  const auto& calls = seam_.Calls<imp::GetProcAddress>();
  for (std::size_t i = lookupsBefore_; i < calls.size(); ++i) out.push_back(calls[i].arg<1>());
  return out;
}

DriverFixture::DriverFixture() {
  seam.Record<imp::LoadLibraryExW>();
  seam.Record<imp::FreeLibrary>();
  seam.Record<imp::GetProcAddress>();
  record::DeleteReboot();
}

DriverFixture::~DriverFixture() { record::DeleteReboot(); }

UINT DriverFixture::RunWith(const char* action, const std::wstring& property, const std::wstring& value) {
  installer.properties[property] = value;
  return Get(action)(qmtest::FakeInstaller::kHandle);
}

UINT DriverFixture::Install(const std::wstring& folder, bool pnp) {
  return RunWith(pnp ? "InstallDriversAsPnP" : "InstallDrivers", L"CustomActionData", folder);
}

UINT DriverFixture::TestDrivers(const std::wstring& appDir) { return RunWith("TestDrivers", L"APPDIR", appDir); }

UINT DriverFixture::CheckRegistry() { return Get("CheckQuillmereRegistry")(qmtest::FakeInstaller::kHandle); }

}  // namespace qmtest::driver
