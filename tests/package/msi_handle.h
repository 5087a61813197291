// An owned MSIHANDLE (database, view, record), closed with MsiCloseHandle.
#pragma once

#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include "win_owners.h"

namespace qmtest::package {

struct MsiHandleTraits {
  static MSIHANDLE Empty() noexcept { return 0; }
  static void Close(MSIHANDLE handle) noexcept { (void)::MsiCloseHandle(handle); }
};
using UniqueMsiHandle = qm::UniqueResource<MSIHANDLE, MsiHandleTraits>;

}  // namespace qmtest::package
