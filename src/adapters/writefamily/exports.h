// Kit export entries of the write-policy family: how one export value of a
// kit becomes entries, how an entry is named, and how its files are read
// through the kit and its parent.
//
// OpenCode takes names and paths as written and accepts bare texts; Grok
// Build and DSH trim both, turn "\" into "/", accept maps only, order by
// path then name, and name an entry without its extension.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/emit.h"
#include "adapters/writefamily/lifecycle.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/kitloader/value.h"
#include "core/kitsource/kitsource.h"

namespace zv::writefamily {

struct ExportEntry {
  std::string name;  // may be empty
  std::string path;  // ends in "/" for a folder entry
  bool operator==(const ExportEntry&) const = default;
};

struct PlannedFile {
  std::string relPath;  // below the folder; empty for a single-file entry
  std::string source;   // the kit-relative path read
  std::string data;
};

// The entries of an export value and whether it was a list (an empty list
// is one; anything else gives no entries and false).
struct EntryListResult {
  std::vector<ExportEntry> entries;
  bool isList = false;
};
EntryListResult EntryList(const Member& m, const kitloader::Value& value);

// The name an entry's destination gets: its declared name, else the last
// element of its path (Grok Build and DSH: without the extension).
std::string EntryName(const Member& m, std::string_view name, std::string_view path);

// One file or folder name: trimmed, not "." or "..", only A-Z a-z 0-9 . _ -.
bool SafeLeafName(std::string_view name);

// The kit, then its parent when that is a valid kit id.
std::vector<kitsource::KitID> SourceOwners(const framework::EmitRequest& req);

// The first successful read through the owner chain; else the kit's own
// read error.
Result<std::string> ReadFromChain(const ctx::Context& ctx, std::string_view path,
                                  const framework::EmitRequest& req);

// The first kit of the chain that holds the folder, else the kit itself.
kitsource::KitID SourceOwnerForDir(const ctx::Context& ctx, std::string_view dir,
                                   const framework::EmitRequest& req);

// The files of one entry, sorted by relPath for a folder entry. Refusals:
//   "source cannot walk directory export %q"
//   "walked path %q escapes export %q"
Result<std::vector<PlannedFile>> PlanEntryFiles(const ctx::Context& ctx, std::string_view name,
                                                std::string_view path,
                                                const framework::EmitRequest& req);

}  // namespace zv::writefamily
