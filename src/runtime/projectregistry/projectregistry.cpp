/*
 * Reads the project registry, projects.json under a home folder, and finds entries in it by folder
 * or by name; it never writes the file. Each public lookup checks the context and loads the file
 * afresh, so no state is kept between calls and a changed file is seen by the next one. Content
 * that does not fit the expected shape fails the whole load with an error that wraps
 * ErrCorruptRegistry.
 */
#include "runtime/projectregistry/projectregistry.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "runtime/fsutil/errors.h"
#include "runtime/fsutil/file.h"

namespace zv::projectregistry {
namespace {

constexpr int64_t kRegistryVersion = 1;

std::optional<std::string> absolute(std::string_view p) {
  if (pathx::IsAbs(p)) return pathx::Clean(p);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
  return pathx::Join({buf, p});
}

// realpath needs the whole path to exist, so a deleted folder gives nullopt and callers carry on
// with the spelling they have.
std::optional<std::string> resolved(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Decides whether a lookup may mean a folder: "app" can only be a name, while "./app" and "a/b"
// may be either.
bool pathLike(std::string_view s) {
  return pathx::IsAbs(s) || s == "." || s == ".." ||
         s.find_first_of("/\\") != std::string_view::npos;
}

// Lists the spellings under which a folder may be stored. With /work a link to /data, "/work/app"
// yields itself, its cleaned form and "/data/app". A lookup that is not path-like yields none.
std::vector<std::string> dirCandidates(std::string_view s) {
  std::vector<std::string> out;
  if (!pathLike(s)) return out;
  out.emplace_back(s);
  if (auto abs = absolute(s)) {
    out.push_back(*abs);
    if (auto real = resolved(*abs)) out.push_back(*real);
  }
  return out;
}

// Puts the detail in the message but wraps the sentinel, so callers can still match it with
// errors::Is.
Error corrupt(std::string_view detail) {
  return Error::Wrapping(fmt::format("{}: {}", ErrCorruptRegistry().Message(), detail),
                         {ErrCorruptRegistry()});
}

// A missing or null member reads as an empty string; only a value of another type is an error.
Result<std::string> textMember(const json::Value& obj, std::string_view key) {
  const json::Value* m = obj.Get(key);
  if (m == nullptr || m->is_null()) return std::string();
  if (!m->is_string())
    return corrupt(fmt::format("json: cannot unmarshal {} into entry field {} of type string",
                               json::TypeName(*m), key));
  return m->as_string();
}

Result<std::vector<Entry>> load(std::string_view home) {
  const std::string path = RegistryPath(home);
  auto bytes = fsutil::ReadFile(path);
  if (!bytes.ok()) {
    // A missing file is reported as "not found" rather than corrupt, which suits the lookups as it
    // is; ListFrom turns it into an empty list.
    if (fsutil::IsNotExist(bytes.error())) return ErrProjectNotFound();
    return Errorf("projectregistry: get: {}", bytes.error());
  }
  auto doc = json::Decode(*bytes);
  if (!doc.ok()) return corrupt(doc.error().Message());
  if (!doc->is_object())
    return corrupt(fmt::format("json: cannot unmarshal {} into a registry", json::TypeName(*doc)));
  // Starting from 0 makes a missing or null version fail the check below, as "unsupported version
  // 0 (want 1)".
  int64_t version = 0;
  if (const json::Value* v = doc->Get("version"); v != nullptr && !v->is_null()) {
    if (!v->GetInt64(&version))
      return corrupt(fmt::format("json: cannot unmarshal {} into field version of type int",
                                 json::TypeName(*v)));
  }
  if (version != kRegistryVersion)
    return corrupt(fmt::format("unsupported version {} (want {})", version, kRegistryVersion));
  std::vector<Entry> entries;
  const json::Value* projects = doc->Get("projects");
  if (projects == nullptr || projects->is_null()) return entries;
  if (!projects->is_array())
    return corrupt(fmt::format("json: cannot unmarshal {} into field projects of type list",
                               json::TypeName(*projects)));
  for (const json::Value& p : projects->as_array()) {
    // A null element becomes a blank entry instead of an error, so it still takes its place in the
    // list.
    if (p.is_null()) {
      entries.emplace_back();
      continue;
    }
    if (!p.is_object())
      return corrupt(
          fmt::format("json: cannot unmarshal {} into a project entry", json::TypeName(p)));
    Entry e;
    ZV_ASSIGN_OR_RETURN(e.Name, textMember(p, "name"));
    ZV_ASSIGN_OR_RETURN(e.Dir, textMember(p, "dir"));
    ZV_ASSIGN_OR_RETURN(e.RegisteredAt, textMember(p, "registered_at"));
    ZV_ASSIGN_OR_RETURN(e.UpdatedAt, textMember(p, "updated_at"));
    // Lookups see the folder as it resolves today.
    if (!e.Dir.empty())
      if (auto real = resolved(e.Dir)) e.Dir = *real;
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace

namespace {
// Scans to the end even after a match, because a second entry with the same name must be refused
// rather than the first one picked.
Result<Entry> byName(const std::vector<Entry>& entries, std::string_view name) {
  const Entry* match = nullptr;
  for (const Entry& e : entries) {
    if (e.Name != name) continue;
    if (match != nullptr) return ErrAmbiguousProjectName();
    match = &e;
  }
  if (match == nullptr) return ErrProjectNotFound();
  return *match;
}
}  // namespace

const Error& ErrProjectNotFound() {
  static const Error e = Error::Sentinel("projectregistry: project not found");
  return e;
}
const Error& ErrAmbiguousProjectName() {
  static const Error e = Error::Sentinel("projectregistry: ambiguous project name");
  return e;
}
const Error& ErrCorruptRegistry() {
  static const Error e = Error::Sentinel("projectregistry: corrupt or incompatible registry file");
  return e;
}

std::string RegistryPath(std::string_view home) { return pathx::Join({home, "projects.json"}); }

Result<Entry> GetFrom(const ctx::Context& ctx, std::string_view home, std::string_view lookup) {
  if (Error err = ctx.Err()) return err;
  ZV_ASSIGN_OR_RETURN(std::vector<Entry> entries, load(home));
  // Loaded entries hold the resolved folder when it exists and the stored text when it does not,
  // so all candidate spellings are compared. The first entry in file order that equals one of them
  // wins. Folders go before names, and a path-like lookup that matches no folder is still tried as
  // a name.
  const std::vector<std::string> candidates = dirCandidates(lookup);
  for (const Entry& e : entries)
    for (const std::string& c : candidates)
      if (e.Dir == c) return e;
  return byName(entries, lookup);
}

// Skips the folder comparison, so a name such as "a/b" cannot be taken for a path.
Result<Entry> GetByNameFrom(const ctx::Context& ctx, std::string_view home, std::string_view name) {
  if (Error err = ctx.Err()) return err;
  ZV_ASSIGN_OR_RETURN(std::vector<Entry> entries, load(home));
  return byName(entries, name);
}

Result<std::vector<Entry>> ListFrom(const ctx::Context& ctx, std::string_view home) {
  if (Error err = ctx.Err()) return err;
  auto entries = load(home);
  // Only the missing file becomes an empty list; a corrupt or unreadable registry stays an error,
  // so it is not mistaken for having no projects.
  if (!entries.ok() && errors::Is(entries.error(), ErrProjectNotFound()))
    return std::vector<Entry>{};
  return entries;
}

}  // namespace zv::projectregistry
