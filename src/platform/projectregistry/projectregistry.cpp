/*
 * Keeps a list of project folders in one JSON file and answers lookups on it. Every public
 * operation starts by checking the context and works on a fresh Load of the file, so no entries
 * are cached between calls; the only state shared in the process is the lock wait. Readers go
 * straight from Load to a search or a copy. Writers go through Acquire, Load, a change in memory
 * and Save, in that order, because a load made before the lock could miss another writer's change
 * and then overwrite it. Load reports a missing file apart from an unreadable one, and each
 * operation gives absence its own meaning.
 */
#include "platform/projectregistry/projectregistry.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/strutil/unicodecase.h"
#include "base/timefmt/timefmt.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "platform/lockhome/lockhome.h"

namespace zv::projectregistry {
namespace {

constexpr int64_t kRegistryVersion = 1;
// Stands in for a missing timestamp when entries are written. It is itself valid RFC 3339, so
// TimeMember accepts it on the next load, and from then on the entry carries this text instead of
// an empty one.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

// Held as a plain nanosecond count (10 s is 10,000,000,000) so that it can be atomic: Acquire
// reads it on each call while SwapLockWaitForTest may replace it from another thread.
std::atomic<int64_t> g_lock_wait_ns{std::chrono::nanoseconds(std::chrono::seconds(10)).count()};

Result<std::string> Absolute(std::string_view p) {
  if (pathx::IsAbs(p)) return pathx::Clean(p);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return fsutil::NewPathError("getwd", "", fsutil::Errno(errno));
  return pathx::Join({buf, p});
}

// Follows every link through realpath, which needs each component of the path to exist. A folder
// that is gone therefore gives an error here, and callers that can live with that keep the
// unresolved text.
Result<std::string> Resolved(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr)
    return fsutil::NewPathError("lstat", p, fsutil::Errno(errno));
  return std::string(buf);
}

// Decides whether a lookup may be matched against folders at all. "app" is not path-like and can
// match by name only, while "./app", ".." and "a\b" are; empty text is not.
bool PathLike(std::string_view s) {
  return pathx::IsAbs(s) || s == "." || s == ".." ||
         s.find_first_of("/\\") != std::string_view::npos;
}

// Lists the spellings under which a folder may be stored: the text as given, its absolute form and
// its link-resolved form. With /w as working directory and /w/app a link to /data/app, "./app"
// gives "./app", "/w/app" and "/data/app". A folder that no longer exists still gives the first
// two, so its entry can be found by path and removed. Repeated spellings do no harm, since callers
// only test for equality.
std::vector<std::string> DirCandidates(std::string_view s) {
  std::vector<std::string> out;
  if (!PathLike(s)) return out;
  out.emplace_back(s);
  if (auto abs = Absolute(s); abs.ok()) {
    out.push_back(*abs);
    if (auto real = Resolved(*abs); real.ok()) out.push_back(*real);
  }
  return out;
}

// The folder made absolute, cleaned and link-resolved; it must exist.
// Formerly canonicalDir.
Result<std::string> CanonicalDir(std::string_view dir) {
  ZV_ASSIGN_OR_RETURN(std::string abs, Absolute(dir));
  return Resolved(abs);
}

// Wraps the sentinel besides starting with its text, so callers can recognise corruption with
// errors::Is whatever the detail says.
Error Corrupt(std::string_view detail) {
  return Error::Wrapping(fmt::format("{}: {}", ErrCorruptRegistry().Message(), detail),
                         {ErrCorruptRegistry()});
}

// Treats an absent member and a null one alike, as empty text; a value of another type makes the
// whole load fail as corrupt.
Result<std::string> TextMember(const json::Value& obj, std::string_view key) {
  const json::Value* m = obj.Get(key);
  if (m == nullptr || m->is_null()) return std::string();
  if (!m->is_string())
    return Corrupt(fmt::format("json: cannot unmarshal {} into entry field {} of type string",
                               json::TypeName(*m), key));
  return m->as_string();
}

// Empty text passes unchecked because it means "no timestamp"; encode later replaces it with
// kZeroTime.
Result<std::string> TimeMember(const json::Value& obj, std::string_view key) {
  ZV_ASSIGN_OR_RETURN(std::string text, TextMember(obj, key));
  if (!text.empty() && !timefmt::IsRFC3339(text))
    return Corrupt(fmt::format("parsing time {} as RFC 3339: cannot parse", strutil::Quote(text)));
  return text;
}

// The registry's entries. A missing file is reported as the platform's
// not-exist error, unchanged, so each caller decides what absence means.
Result<std::vector<Entry>> Load(std::string_view home) {
  const std::string path = RegistryPath(home);
  auto bytes = fsutil::ReadFile(path);
  if (!bytes.ok()) {
    // Returned without a prefix or wrapping, as callers test this error with IsNotExist to tell a
    // first use from a failure.
    if (fsutil::IsNotExist(bytes.error())) return bytes.error();
    return Errorf("projectregistry: read file: {}", bytes.error());
  }
  auto doc = json::Decode(*bytes);
  if (!doc.ok()) return Corrupt(doc.error().Message());
  if (!doc->is_object())
    return Corrupt(fmt::format("json: cannot unmarshal {} into a registry", json::TypeName(*doc)));
  // Starting from 0 makes a document with no version, or a null one, fail the comparison below: it
  // is refused as "unsupported version 0 (want 1)".
  int64_t version = 0;
  if (const json::Value* v = doc->Get("version"); v != nullptr && !v->is_null()) {
    if (!v->GetInt64(&version))
      return Corrupt(fmt::format("json: cannot unmarshal {} into field version of type int",
                                 json::TypeName(*v)));
  }
  if (version != kRegistryVersion)
    return Corrupt(fmt::format("unsupported version {} (want {})", version, kRegistryVersion));
  std::vector<Entry> entries;
  const json::Value* projects = doc->Get("projects");
  if (projects == nullptr || projects->is_null()) return entries;
  if (!projects->is_array())
    return Corrupt(fmt::format("json: cannot unmarshal {} into field projects of type list",
                               json::TypeName(*projects)));
  for (const json::Value& p : projects->as_array()) {
    if (p.is_null()) {
      // A null element becomes an entry with all fields empty instead of an error, so positions
      // stay in step with the file. A later save writes it back as an object.
      entries.emplace_back();
      continue;
    }
    if (!p.is_object())
      return Corrupt(
          fmt::format("json: cannot unmarshal {} into a project entry", json::TypeName(p)));
    Entry e;
    ZV_ASSIGN_OR_RETURN(e.Name, TextMember(p, "name"));
    ZV_ASSIGN_OR_RETURN(e.Dir, TextMember(p, "dir"));
    ZV_ASSIGN_OR_RETURN(e.RegisteredAt, TimeMember(p, "registered_at"));
    ZV_ASSIGN_OR_RETURN(e.UpdatedAt, TimeMember(p, "updated_at"));
    // Lookups see the folder as it resolves today.
    if (!e.Dir.empty())
      if (auto real = Resolved(e.Dir); real.ok()) e.Dir = *real;
    // When the folder did not resolve, the stored text stays. When it did, the resolved path is
    // what the next save writes, so any writer that saves also refreshes the folders of entries it
    // did not mean to change.
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string encode(const std::vector<Entry>& entries) {
  json::Array list;
  for (const Entry& e : entries) {
    json::Object o;
    o.Set("name", e.Name);
    o.Set("dir", e.Dir);
    o.Set("registered_at", e.RegisteredAt.empty() ? kZeroTime : e.RegisteredAt);
    o.Set("updated_at", e.UpdatedAt.empty() ? kZeroTime : e.UpdatedAt);
    list.push_back(json::Value(std::move(o)));
  }
  json::Object doc;
  doc.Set("version", kRegistryVersion);
  doc.Set("projects", json::Value(std::move(list)));
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.escape_html = true;
  opts.trailing_newline = true;
  return json::Encode(json::Value(std::move(doc)), opts);
}

// The sort is stable, so folders that differ only in case, such as /w/App and /w/app, keep their
// relative order. That order counts, because Find returns the first entry whose folder matches.
void SortEntries(std::vector<Entry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return strutil::ToLowerUnicode(a.Dir) < strutil::ToLowerUnicode(b.Dir);
  });
}

// A temporary file of the registry's own replace can outlive only a writer
// that died between creating and renaming it; the caller holds the writers'
// lock, so no live writer owns one.
void RemoveAbandonedTemps(const std::string& home) {
  auto names = fsutil::ListDirNames(home, {.keep_partial = true});
  if (!names.ok()) return;
  const std::string prefix = std::string(fsutil::kAtomicTempPrefix) + "projects.json.tmp-";
  // Both tests must hold before a file is deleted: the prefix ties it to this registry's own
  // replace, and the name check to the form of a unique temporary name. A failed listing or unlink
  // is ignored, as the sweep must not stop the write it precedes.
  for (const std::string& name : *names)
    if (strutil::HasPrefix(name, prefix) && fsutil::IsUniqueAtomicTempName(name))
      ::unlink(pathx::Join({home, name}).c_str());
}

Error Save(const std::string& home, const std::vector<Entry>& entries) {
  if (Error err = fsutil::MkdirAll(home, 0750)) return Errorf("projectregistry: mkdir: {}", err);
  if (Error err = fsutil::WriteFileAtomicDurable(RegistryPath(home), encode(entries), 0600))
    return Errorf("projectregistry: save: {}", err);
  return Error();
}

// The home is created first because the lock file lives in it, so even a remove or prune on a
// fresh home leaves the folder behind.
Result<lockhome::Lock> Acquire(const ctx::Context& ctx, const std::string& home) {
  if (Error err = fsutil::MkdirAll(home, 0750)) return Errorf("projectregistry: lock mkdir: {}", err);
  auto lock = lockhome::AcquirePath(ctx, LockPath(home),
                                    std::chrono::nanoseconds(g_lock_wait_ns.load()));
  if (lock.ok()) {
    // Every writer sweeps, also one that then finds nothing to change (a
    // remove of a project already gone), so a killed save's file goes with
    // the next writer whatever it does.
    RemoveAbandonedTemps(home);
    return lock;
  }
  // A lock held by someone else for the whole wait becomes the registry's own busy error. If the
  // context has ended, the lock's error goes back unprefixed; anything else is reported as an
  // acquire failure.
  if (errors::Is(lock.error(), lockhome::ErrLocked())) return ErrRegistryBusy();
  if (ctx.Err()) return lock.error();
  return Errorf("projectregistry: lock acquire: {}", lock.error());
}

// Reads on after the first match, since only a full pass can show that the name is unique. The
// comparison is exact, case included.
Result<Entry> ByName(const std::vector<Entry>& entries, std::string_view name) {
  const Entry* match = nullptr;
  for (const Entry& e : entries) {
    if (e.Name != name) continue;
    if (match != nullptr) return ErrAmbiguousProjectName();
    match = &e;
  }
  if (match == nullptr) return ErrProjectNotFound();
  return *match;
}

// The index of the entry a lookup finds.
Result<size_t> Find(const std::vector<Entry>& entries, std::string_view lookup) {
  const std::vector<std::string> candidates = DirCandidates(lookup);
  // Entries form the outer loop, so registry order decides between two matching folders, not the
  // order of the candidates.
  for (size_t i = 0; i < entries.size(); ++i)
    for (const std::string& c : candidates)
      if (entries[i].Dir == c) return i;
  // The list's size stands for "no match yet", as it is not a valid index. This pass also runs for
  // a path-like lookup that matched no folder, so an entry whose name holds a slash can still be
  // found.
  size_t match = entries.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].Name != lookup) continue;
    if (match != entries.size()) return ErrAmbiguousProjectName();
    match = i;
  }
  if (match == entries.size()) return ErrProjectNotFound();
  return match;
}

}  // namespace

// Each sentinel is a function-local static: built on first use, and the same object on every call,
// which lets errors::Is compare against it.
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
const Error& ErrRegistryBusy() {
  static const Error e = Error::Sentinel("projectregistry: lock busy (another writer is active)");
  return e;
}

std::string RegistryPath(std::string_view home) { return pathx::Join({home, "projects.json"}); }
std::string LockPath(std::string_view home) { return pathx::Join({home, "projects.json.lock"}); }

// errno is read only after stat has failed, so a stale value cannot count. A dangling link gives
// ENOENT and is gone; so does an empty path, which makes an entry without a folder an orphan.
bool IsOrphanDir(const std::string& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) != 0 && errno == ENOENT;
}

Result<Entry> GetFrom(const ctx::Context& ctx, std::string_view home, std::string_view lookup) {
  if (Error err = ctx.Err()) return err;
  auto entries = Load(home);
  if (!entries.ok()) {
    if (fsutil::IsNotExist(entries.error())) return ErrProjectNotFound();
    return Errorf("projectregistry: get: {}", entries.error());
  }
  ZV_ASSIGN_OR_RETURN(size_t i, Find(*entries, lookup));
  // The index comes from this same loaded list, so it is in range; the entry is returned as a
  // copy.
  return (*entries)[i];
}

Result<Entry> GetByNameFrom(const ctx::Context& ctx, std::string_view home, std::string_view name) {
  if (Error err = ctx.Err()) return err;
  auto entries = Load(home);
  if (!entries.ok()) {
    if (fsutil::IsNotExist(entries.error())) return ErrProjectNotFound();
    return Errorf("projectregistry: get: {}", entries.error());
  }
  return ByName(*entries, name);
}

Result<std::vector<Entry>> ListFrom(const ctx::Context& ctx, std::string_view home) {
  if (Error err = ctx.Err()) return err;
  auto entries = Load(home);
  if (!entries.ok()) {
    if (fsutil::IsNotExist(entries.error())) return std::vector<Entry>{};
    return Errorf("projectregistry: list: {}", entries.error());
  }
  return entries;
}

Error AddFrom(const ctx::Context& ctx, std::string_view home_view, std::string_view dir) {
  if (Error err = ctx.Err()) return err;
  const std::string home(home_view);
  // Resolved before the lock is taken, so a folder that does not exist fails at once, without
  // waiting for other writers or creating the home.
  auto canonical = CanonicalDir(dir);
  if (!canonical.ok()) return Errorf("projectregistry: resolve abs path: {}", canonical.error());
  auto lock = Acquire(ctx, home);
  if (!lock.ok()) return Errorf("projectregistry: acquire lock for add: {}", lock.error());
  std::vector<Entry> entries;
  if (auto loaded = Load(home); loaded.ok()) {
    entries = std::move(*loaded);
  } else if (!fsutil::IsNotExist(loaded.error())) {
    // A registry this build cannot read keeps its entries: the add refuses
    // rather than start a fresh file over them.
    return Errorf("projectregistry: load for add: {}", loaded.error());
  }
  // Read once, under the lock, so a new entry gets the same time for registration and update.
  const std::string now = timefmt::FormatRFC3339NanoUTC(std::chrono::system_clock::now());
  const std::string name = pathx::Base(*canonical);
  bool updated = false;
  for (Entry& e : entries) {
    // Compares through the candidates rather than e.Dir alone, so a stored folder in another
    // spelling is refreshed instead of added twice. An entry with an empty folder has no
    // candidates and is passed over.
    const std::vector<std::string> candidates = DirCandidates(e.Dir);
    if (std::find(candidates.begin(), candidates.end(), *canonical) == candidates.end()) continue;
    e.Name = name;
    e.Dir = *canonical;
    e.UpdatedAt = now;
    updated = true;
    break;
  }
  if (!updated) entries.push_back(Entry{name, *canonical, now, now});
  SortEntries(entries);
  Error err = Save(home, entries);
  lock->Unlock();
  return err;
}

Error RemoveFrom(const ctx::Context& ctx, std::string_view home_view,
                 std::string_view name_or_path) {
  if (Error err = ctx.Err()) return err;
  const std::string home(home_view);
  auto lock = Acquire(ctx, home);
  if (!lock.ok()) return Errorf("projectregistry: acquire lock for remove: {}", lock.error());
  auto entries = Load(home);
  if (!entries.ok()) {
    if (fsutil::IsNotExist(entries.error())) return ErrProjectNotFound();
    return Errorf("projectregistry: load for remove: {}", entries.error());
  }
  ZV_ASSIGN_OR_RETURN(size_t i, Find(*entries, name_or_path));
  // Erasing by index removes just the entry found, even when others share its name or folder.
  // Removing the last one still saves a file, with an empty project list.
  entries->erase(entries->begin() + static_cast<std::ptrdiff_t>(i));
  Error err = Save(home, *entries);
  lock->Unlock();
  return err;
}

Result<std::vector<std::string>> PruneOrphansFrom(const ctx::Context& ctx,
                                                  std::string_view home_view) {
  if (Error err = ctx.Err()) return err;
  const std::string home(home_view);
  auto lock = Acquire(ctx, home);
  if (!lock.ok()) return Errorf("projectregistry: acquire lock for prune: {}", lock.error());
  auto entries = Load(home);
  if (!entries.ok()) {
    if (fsutil::IsNotExist(entries.error())) return std::vector<std::string>{};
    if (errors::Is(entries.error(), ErrCorruptRegistry()))
      return Errorf("projectregistry: prune: {}", entries.error());
    return Errorf("projectregistry: load for prune: {}", entries.error());
  }
  std::vector<std::string> orphans;
  std::vector<Entry> kept;
  for (Entry& e : *entries) {
    // Checked before each folder query, since a stat may be slow on a remote volume. Nothing has
    // been saved yet, so a cancellation here leaves the file as it was.
    if (Error err = ctx.Err()) return err;
    if (IsOrphanDir(e.Dir)) {
      // Copied, not moved, and in loaded order; only kept entries are sorted afterwards.
      orphans.push_back(e.Dir);
    } else {
      kept.push_back(std::move(e));
    }
  }
  if (orphans.empty()) return orphans;
  SortEntries(kept);
  if (Error err = Save(home, kept)) return Errorf("projectregistry: prune save: {}", err);
  lock->Unlock();
  return orphans;
}

// Takes effect from the next Acquire; a wait already under way keeps its old limit. Passing the
// returned value back restores the earlier setting.
std::chrono::nanoseconds SwapLockWaitForTest(std::chrono::nanoseconds wait) {
  return std::chrono::nanoseconds(g_lock_wait_ns.exchange(wait.count()));
}

}  // namespace zv::projectregistry
