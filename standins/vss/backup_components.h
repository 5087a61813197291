// The scriptable requester object and its asynchronous operations.
#pragma once

#include <windows.h>
#include <vss.h>
#include <vswriter.h>
#include <vsbackup.h>

namespace qmstandin {

// Makes a requester holding one reference, or fails as scripted for kVssCreate.
HRESULT CreateBackupComponents(IVssBackupComponents** components);

// Ordinal 6: frees the strings inside the record (not the record).
void FreeSnapshotProperties(VSS_SNAPSHOT_PROP* properties);

}  // namespace qmstandin
