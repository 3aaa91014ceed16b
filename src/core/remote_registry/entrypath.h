// The name check every archive entry path goes through, shared by the kit
// package extractor's callers and the portable skill archives.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/result.h"

namespace zv::remote_registry {

// The cleaned, "/"-separated form of an entry path, or a refusal wrapping
// ErrUnsafeArchive: empty or blank, over 512 bytes, a backslash, a colon, a
// drive letter, a control character, a path that escapes (".", absolute,
// ".."), an empty segment, a segment ending in a dot or a space, or a Windows
// device name (with or without an extension, in any case).
Result<std::string> ValidateArchiveEntryPath(std::string_view path);

}  // namespace zv::remote_registry
