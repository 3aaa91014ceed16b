/*
 * Keeps a JSON file of name-to-ref rows and resolves a name either to itself or to the ref its row
 * points at. LoadAliases is the one gate for reading: AliasStore's lookups and edits all go
 * through it, so they work on rows that have passed the same checks. Set and Unset hold a lock
 * file across load, change and save, while Targets and Lookup read without it. Nothing is cached
 * between calls, so each one sees the file as it then stands. FollowAlias and ShadowedAliases
 * compare these names with the refs held by a Store.
 */
#include "secrets/secrets/aliases.h"

#include <algorithm>
#include <set>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/lockhome/lockhome.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/home.h"
#include "secrets/secrets/statefile.h"
#include "secrets/secrets/store.h"

namespace zv::secrets {

const Error& ErrInvalidAlias() {
  static const Error e = Error::Sentinel("secrets: invalid alias");
  return e;
}
const Error& ErrAliasNotFound() {
  static const Error e = Error::Sentinel("secrets: alias not found");
  return e;
}

// The ranges are spelled out in ASCII, so the result does not depend on the locale and any
// non-ASCII byte fails. "_A1" passes; "1A" fails on its first character.
bool ValidEnvName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  auto head = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!head(name[0])) return false;
  for (char c : name)
    if (!head(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

Result<std::vector<Alias>> LoadAliases(const std::string& path) {
  std::vector<Alias> rows;
  auto text = ReadFileDirect(path);
  if (!text.ok()) {
    // Only a missing file counts as empty. If other read errors did too, Set would go on to save a
    // file holding just its own row and lose the rest.
    if (fsutil::IsNotExist(text.error())) return rows;
    return Errorf("secrets: read aliases {}: {}", path, text.error());
  }
  if (strutil::TrimSpace(*text).empty()) return rows;
  auto doc = json::Decode(*text);
  if (!doc.ok()) return Errorf("secrets: parse aliases {}: {}", path, doc.error());
  if (!doc->is_object()) return Errorf("secrets: parse aliases {}: {}", path, Error::New("not a JSON object"));
  int64_t version = 0;
  // A missing or null schemaVersion leaves version at 0, which is accepted and read just like 1.
  if (const json::Value* v = doc->Get("schemaVersion"); v && !v->is_null() && !v->GetInt64(&version))
    return Errorf("secrets: parse aliases {}: {}", path, Error::New("schemaVersion is not an integer"));
  // Refusing here also stops Set and Unset, which would otherwise rewrite a newer file in the
  // version 1 layout.
  if (version > 1)
    return Errorf("secrets: aliases file {} has schemaVersion {}, newer than this build understands ({})", path,
                  version, 1);
  std::set<std::string> seen;
  if (const json::Value* list = doc->Get("aliases"); list && !list->is_null()) {
    if (!list->is_array()) return Errorf("secrets: parse aliases {}: {}", path, Error::New("aliases is not a list"));
    for (const json::Value& r : list->as_array()) {
      if (!r.is_object()) return Errorf("secrets: parse aliases {}: {}", path, Error::New("a row is not an object"));
      Alias a{r.GetString("name"), r.GetString("ref"), {}};
      // A missing or unparsable time does not fail the row; UpdatedAt just keeps its default
      // value.
      if (auto t = timefmt::ParseRFC3339(r.GetString("updatedAt")); t.ok()) a.UpdatedAt = *t;
      auto ref = ValidateRef(a.Ref);
      // A ref must already be in the form ValidateRef returns, which is the form Set stores. One
      // bad or duplicate row fails the whole load, so edits stop as well until the file is
      // corrected.
      bool bad = !ref.ok() || *ref != a.Ref || !ValidEnvName(a.Name) || HasUnsafeRefRune(a.Ref) || a.Ref == a.Name ||
                 seen.count(a.Name);
      if (bad) return Errorf("secrets: aliases file {}: {}: row {}", path, ErrInvalidAlias(), json::Quote(a.Name, false));
      seen.insert(a.Name);
      rows.push_back(std::move(a));
    }
  }
  std::sort(rows.begin(), rows.end(), [](const Alias& a, const Alias& b) { return a.Name < b.Name; });
  return rows;
}

// Rows are written without being validated, so the caller must pass ones LoadAliases would accept;
// a bad row saved here would make every later load fail.
Error SaveAliases(const std::string& path, std::vector<Alias> rows) {
  std::sort(rows.begin(), rows.end(), [](const Alias& a, const Alias& b) { return a.Name < b.Name; });
  json::Array list;
  for (const Alias& a : rows)
    list.emplace_back(json::Object{{"name", a.Name}, {"ref", a.Ref}, {"updatedAt", timefmt::FormatRFC3339NanoUTC(a.UpdatedAt)}});
  json::Object doc;
  doc.Set("schemaVersion", 1);
  doc.Set("aliases", json::Value(std::move(list)));
  if (Error e = fsutil::WriteFileAtomicDurable(path, EncodeStateFile(json::Value(std::move(doc)), true), 0600))
    return Errorf("secrets: write aliases {}: {}", path, e);
  return {};
}

Result<AliasStore> AliasStore::Open(const std::string& path) {
  AliasStore s;
  if (!path.empty()) {
    s.path_ = path;
    return s;
  }
  ZV_ASSIGN_OR_RETURN(std::string home, ZolvaneHome());
  s.path_ = pathx::Join({home, "secrets", "aliases.json"});
  return s;
}

Result<std::map<std::string, std::string>> AliasStore::Targets() const {
  ZV_ASSIGN_OR_RETURN(auto rows, LoadAliases(path_));
  std::map<std::string, std::string> out;
  for (const Alias& a : rows) out[a.Name] = a.Ref;
  return out;
}

Result<std::optional<std::string>> AliasStore::Lookup(std::string_view name) const {
  ZV_ASSIGN_OR_RETURN(auto rows, LoadAliases(path_));
  for (const Alias& a : rows)
    if (a.Name == name) return std::optional<std::string>(a.Ref);
  return std::optional<std::string>();
}

Error AliasStore::WithLock(const ctx::Context& ctx, const std::function<Error()>& body) const {
  // The lock file sits in the same directory as the aliases file, so the directory has to exist
  // before the lock can be taken, even on first use.
  if (Error e = fsutil::MkdirAll(pathx::Dir(path_), 0700)) return Errorf("secrets: mkdir aliases dir: {}", e);
  auto lock = lockhome::AcquirePath(ctx, path_ + ".lock", lock_timeout_);
  if (!lock.ok()) return Errorf("secrets: acquire aliases lock: {}", lock.error());
  // The body's error is held until the lock is released, then returned; a failure to unlock is
  // ignored.
  Error e = body();
  (void)lock->Unlock();
  return e;
}

Result<std::string> AliasStore::Set(const ctx::Context& ctx, std::string_view name, std::string_view target) const {
  if (!ValidEnvName(name))
    return Errorf("{}: {} is not an environment-variable name (letters, digits, _; not starting with a digit)",
                  ErrInvalidAlias(), json::Quote(name, false));
  auto ref = ValidateRef(target);
  if (!ref.ok()) return Errorf("{}: target: {}", ErrInvalidAlias(), ref.error());
  if (HasUnsafeRefRune(*ref))
    return Errorf("{}: target: contains a control, bidi, zero-width or line-separator character, which would print as "
                  "different text; store the value under a plain name with `zv secrets set` and delete the old ref",
                  ErrInvalidAlias());
  // Only a direct self-reference is refused. A pointing to B while B points to A is accepted, and
  // cannot loop because FollowAlias takes a single step.
  if (*ref == name)
    return Errorf("{}: {} cannot point at itself; use the ref directly", ErrInvalidAlias(), json::Quote(name, false));
  std::string previous;
  Error e = WithLock(ctx, [&]() -> Error {
    // The load must happen under the lock: with rows read earlier, a change saved by another
    // process in between would be overwritten.
    ZV_ASSIGN_OR_RETURN(auto rows, LoadAliases(path_));
    Time t = now();
    auto it = std::find_if(rows.begin(), rows.end(), [&](const Alias& a) { return a.Name == name; });
    if (it != rows.end()) {
      previous = it->Ref;
      it->Ref = *ref;
      it->UpdatedAt = t;
    } else {
      rows.push_back(Alias{std::string(name), *ref, t});
    }
    return SaveAliases(path_, std::move(rows));
  });
  // The old target is returned only once the save has succeeded.
  if (e) return e;
  return previous;
}

Result<std::string> AliasStore::Unset(const ctx::Context& ctx, std::string_view name) const {
  std::string removed;
  Error e = WithLock(ctx, [&]() -> Error {
    ZV_ASSIGN_OR_RETURN(auto rows, LoadAliases(path_));
    auto it = std::find_if(rows.begin(), rows.end(), [&](const Alias& a) { return a.Name == name; });
    // Returning before SaveAliases leaves the file untouched when the name is unknown.
    if (it == rows.end()) return Errorf("{}: {}", ErrAliasNotFound(), json::Quote(name, false));
    // The ref is copied out first because erase invalidates the iterator.
    removed = it->Ref;
    rows.erase(it);
    return SaveAliases(path_, std::move(rows));
  });
  if (e) return e;
  return removed;
}

Result<FollowedAlias> FollowAlias(const ctx::Context& ctx, Store& store, const AliasStore& aliases,
                                  std::string_view name) {
  std::string n(name);
  auto described = store.Describe(ctx, n);
  if (!described.ok() && errors::Is(described.error(), ErrRefNotFound())) {
    ZV_ASSIGN_OR_RETURN(auto target, aliases.Lookup(name));
    if (target) return FollowedAlias{*target, n};
  }
  // Also reached when neither a ref nor an alias exists, so success here does not mean that the
  // name is stored.
  return FollowedAlias{n, ""};
}

std::vector<Alias> ShadowedAliases(const ctx::Context& ctx, Store& store, const std::vector<Alias>& aliases) {
  if (aliases.empty()) return {};
  auto refs = store.List(ctx);
  if (!refs.ok()) return {};
  // A set makes each name check logarithmic instead of a scan of the whole ref list.
  std::set<std::string> stored(refs->begin(), refs->end());
  std::vector<Alias> out;
  for (const Alias& a : aliases)
    if (stored.count(a.Name)) out.push_back(a);
  return out;
}

}  // namespace zv::secrets
