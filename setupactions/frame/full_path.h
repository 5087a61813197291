// The one form of path that the actions load or launch from.
#pragma once

namespace qm::frame {

// True for a drive-letter path with a backslash after the colon ("X:\...") and for a UNC path
// ("\\server\share..."). Everything else is resolved against something the installer does not
// choose: "C:foo" against drive C's current directory, "\foo" against the current drive, "foo"
// and ".\foo" against the current directory or a search path (PathIsRelativeW calls the first
// two absolute).
bool IsFullyQualifiedPath(const wchar_t* path) noexcept;

}  // namespace qm::frame
