// What the writers of the portable layout share (the portable export and
// Antigravity's agents and shared files): the usable entries of a kit
// export list, how an entry is named in the output, reading a kit file from
// the kit or its direct parent, the kit a directory entry is walked in, the
// lexical containment check of output paths, and the occupied-folder test.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/emit.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/kitloader/value.h"

namespace zv::portablelayout {

// One usable entry of an export list. A path ending in "/" names a folder
// of the kit; any other names one file. The path is never empty.
struct EntryItem {
  std::string name;
  std::string path;
  bool operator==(const EntryItem&) const = default;
};

// The usable entries of an export value: the map elements of a list whose
// text "path" is not empty (a member of another type counts as empty).
// Nothing for a value that is not a list.
std::vector<EntryItem> EntryItems(const kitloader::Value& value);

// The name, or else the last element of the path (trailing "/" removed, "/"
// and "\" both separating) without its extension.
std::string EntryDisplayName(std::string_view name, std::string_view path);

// A walked file's kit path relative to the entry's folder dir (the entry
// path without its trailing "/"): dir taken off the front, then one "/".
std::string EntryRelativePath(std::string_view file, std::string_view dir);

// Reads path from the kit, else from its direct parent when that is a valid
// kit id; the first error when both fail.
Result<std::string> ReadFromChain(const ctx::Context& ctx, const std::string& kit,
                                  std::string_view path, const framework::EmitRequest& req);

// The kit's own name, or its parent's when the kit lacks the path (an error
// counts as lacking) and the parent is a valid kit id.
std::string SourceKitForEntry(const ctx::Context& ctx, std::string_view path,
                              const framework::EmitRequest& req);

// base joined with rel, refused with "path escapes base %q: %q" when rel is
// ".", climbs out of base or is absolute. Lexical: links are not resolved.
Result<std::string> SafeJoin(const std::string& base, std::string_view rel);

}  // namespace zv::portablelayout
