/*
 * Turns a RunObservation into short texts, with fixed words for most missing values. Nothing here
 * reads the prefix: the functions work on the observation or on plain values passed in. Action
 * results and properties come from the parsed verbose log, the other texts from fields filled in
 * beforehand.
 */
#include "observation.h"

#include "text.h"

namespace qmtest::package {

namespace {
constexpr int kLogSuccess = 1;
constexpr int kLogFailure = 0;
constexpr DWORD kWordBits = 16;
constexpr DWORD kWordMask = 0xFFFF;
}  // namespace

std::wstring ActionResult(const RunObservation& run, const wchar_t* action) {
  const SampleAction* known = FindAction(action);
  // An action that FindAction does not know is looked up in the sequence. For a deferred one the
  // listing there is ignored, so one that was listed but did not run in the script gives "not
  // run".
  const bool inScript = known != nullptr && KindOf(*known) == ActionKind::kDeferred;
  const std::optional<int> value = run.log.ReturnValue(action, inScript);
  if (!value) return kNotRun;
  if (*value == kLogSuccess) return ResultText(ERROR_SUCCESS);
  if (*value == kLogFailure) return ResultText(ERROR_INSTALL_FAILURE);
  return Format(L"log value %d", *value);
}

std::wstring FinalProperty(const RunObservation& run, const wchar_t* name) {
  return run.log.Property(name).value_or(kUnset);
}

std::wstring CustomActionData(const RunObservation& run, const wchar_t* action) {
  // An unset property and an empty one both give an empty text here, unlike in FinalProperty.
  return run.log.Property(action).value_or(L"");
}

std::wstring ResultText(DWORD result) { return Decimal(result); }

std::wstring RebootValueText(DWORD value) {
  return L"REG_DWORD " + Format(L"0x%lx", static_cast<unsigned long>(value));
}

std::wstring RebootText(const RunObservation& run) {
  if (run.reboot) return RebootValueText(*run.reboot);
  return run.rebootValuePresent ? L"not a REG_DWORD" : kAbsent;
}

std::wstring Versions(const RunObservation& run) {
  std::vector<std::wstring> versions;
  for (const InstalledProduct& product : run.products) versions.push_back(product.version);
  return Join(versions, L" ");
}

std::wstring Dotted(DWORD high, DWORD low) {
  // Each DWORD holds two 16-bit parts, the upper one first: high 0x00030002 and low 0x0077012C
  // give 3.2.119.300.
  return Format(L"%lu.%lu.%lu.%lu", static_cast<unsigned long>(high >> kWordBits),
                static_cast<unsigned long>(high & kWordMask), static_cast<unsigned long>(low >> kWordBits),
                static_cast<unsigned long>(low & kWordMask));
}

std::wstring IdList(const std::vector<DWORD>& ids) {
  std::vector<std::wstring> texts;
  for (DWORD id : ids) texts.push_back(Decimal(id));
  return Join(texts, L" ");
}

std::wstring MarkerPath(const RunObservation& run) { return L"HKCU\\" + run.markerKey + L"\\" + kStartupMarker; }

}  // namespace qmtest::package
