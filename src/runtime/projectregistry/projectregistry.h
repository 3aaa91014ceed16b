// The project registry: the per-user list of project folders zv knows, kept
// as projects.json in the product home.
//
// This is the lookup side of it: one project found by folder or by name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::projectregistry {

// One registered project. The timestamps are RFC 3339 texts as stored.
struct Entry {
  std::string Name;
  std::string Dir;
  std::string RegisteredAt;
  std::string UpdatedAt;
};

const Error& ErrProjectNotFound();       // "projectregistry: project not found"
const Error& ErrAmbiguousProjectName();  // "projectregistry: ambiguous project name"
// "projectregistry: corrupt or incompatible registry file"
const Error& ErrCorruptRegistry();

// The registry file of a home: <home>/projects.json.
std::string RegistryPath(std::string_view home);

// Finds one project in <home>/projects.json. A lookup that looks like a
// path (absolute, ".", "..", or holding "/" or "\") is first matched against
// the entries' folders, with the text itself, its absolute form and its
// link-resolved absolute form as candidates; the first entry in registry
// order whose folder is a candidate wins. Otherwise the text is compared with
// the entries' names: exactly one match is returned, more are
// ErrAmbiguousProjectName, none ErrProjectNotFound. Stored folders are seen
// link-resolved when they resolve. A missing file is ErrProjectNotFound; one
// that does not decode, or whose version is not 1, is ErrCorruptRegistry.
Result<Entry> GetFrom(const ctx::Context& ctx, std::string_view home, std::string_view lookup);
// The one entry whose name is exactly name (no folder matching): none, or a
// missing file, is ErrProjectNotFound; more than one ErrAmbiguousProjectName.
Result<Entry> GetByNameFrom(const ctx::Context& ctx, std::string_view home, std::string_view name);
// Every entry of <home>/projects.json in registry order (folders seen
// link-resolved when they resolve); a missing file gives none.
Result<std::vector<Entry>> ListFrom(const ctx::Context& ctx, std::string_view home);

}  // namespace zv::projectregistry
