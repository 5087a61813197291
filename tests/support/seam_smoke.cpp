#include "import_seam.h"
void Smoke(HMODULE m) {
  qmtest::Seam seam(m);
  seam.Answer<qmtest::imp::Sleep>([](DWORD) {});
  seam.Answer<qmtest::imp::CreateFileW>([](auto original, auto... a) { return original(a...); });
  seam.Record<qmtest::imp::WriteFile>();
  auto& c = seam.Calls<qmtest::imp::WriteFile>();
  (void)c;
  seam.UseVirtualTime();
}
