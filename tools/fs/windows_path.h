// The \\?\ form of a Windows path, so that the wide API takes it whatever its
// length (file_system_windows.cpp). Pure: the current folder is an argument.
#pragma once

#include <string>

namespace bundle {

// The absolute \\?\ form of `path` (UTF-16, as the user gave it): '/' and
// '\' both separate; drive paths (C:\x), UNC paths (\\server\share\x, which
// become \\?\UNC\server\share\x), root-relative (\x) and relative paths
// (against `current`, the current folder, itself absolute in any of these
// forms) are made absolute, "." and ".." components resolved and empty ones
// dropped, and, as Windows does for a path without \\?\, trailing dots and
// spaces dropped from the last component. A path already in the \\?\ or
// \\.\ form is taken as it is, but for separators ('/' or '\', several
// in a row) made one '\'; ".." above the root stays there. False for
// a path that names no file: empty, or a bare \\server without share.
bool LongPathOf(const std::u16string& path, const std::u16string& current, std::u16string& out);

}  // namespace bundle
