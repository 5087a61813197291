// The forms of path that the actions load or launch from.
#pragma once

namespace qm::platform {

// True for a drive-letter path with a backslash after the colon ("X:\...") and for a UNC path
// ("\\server\share..."). Everything else is resolved against something the installer does not
// choose: "C:foo" against drive C's current directory, "\foo" against the current drive, "foo"
// and ".\foo" against the current directory or a search path (PathIsRelativeW calls the first
// two absolute).
bool IsFullyQualifiedPath(const wchar_t* path) noexcept;

// True only for a drive-letter path with a backslash after the colon ("X:\..."). Every form that
// begins with two backslashes is refused: a UNC folder ("\\server\share", "\\?\UNC\...") would
// have code loaded over the network, from a share that whoever runs the share controls; the
// device forms ("\\?\...", "\\.\...") name no folder of the product's, and PathCombineW rewrites
// some of them ("\\.\pipe\x" joins to "\\pipe\x\...", a network host named "pipe").
bool IsLocalDrivePath(const wchar_t* path) noexcept;

}  // namespace qm::platform
