/*
 * Reads, edits and writes the JSON list of disabled kit items, and works out which file holds it
 * for a scope. Keys pass through one path in both directions: Load and Save both run Normalize,
 * which checks every key, rewrites the legacy "zv:" skill form, drops repeats and sorts. Add
 * builds its key with DisableKey, while Remove and Has compare through CanonicalLegacyKey.
 * SaveWithLock and Update share one lock helper, and Update takes that lock before it loads, so
 * its edit starts from the last saved state. The lock wait is the one piece of mutable
 * process-wide state here.
 */
#include "core/preferences/preferences.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitsource/kitsource.h"
#include "platform/projectdiscovery/projectdiscovery.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/lockhome/lockhome.h"
#include "platform/userenv/userenv.h"

namespace zv::preferences {
namespace {

constexpr size_t kMaxBytes = 1048576;

// Held as a plain nanosecond count so that it fits an atomic: a test can swap the wait while
// another thread is about to take the lock.
std::atomic<int64_t> g_lock_wait_ns{std::chrono::nanoseconds(std::chrono::seconds(10)).count()};

// Accepts ASCII letters and digits, plus ". _ : -" after the first character. So "zv:plan" passes,
// while ".hidden" and "-x" fail on their first character.
bool SegmentOK(std::string_view seg) {
  if (seg.empty()) return false;
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!alnum(seg.front())) return false;
  for (char c : seg)
    if (!alnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
  return true;
}

Error ValidateItemName(std::string_view name) {
  const Error& bad = ErrInvalidDisableKey();
  if (name.empty()) return Errorf("{}: empty item name", bad);
  if (name.find('\0') != std::string_view::npos) return Errorf("{}: item name contains NUL", bad);
  if (name.find('\\') != std::string_view::npos)
    return Errorf("{}: item name contains backslash", bad);
  if (name.front() == '/') return Errorf("{}: item name must be relative", bad);
  // A name must already equal its cleaned form, which refuses "a//b", "a/" and "a/../b" instead of
  // silently rewriting them. "../x" is already clean, so the segment loop below has to catch it.
  if (pathx::Clean(name) != name || name == ".") return Errorf("{}: item name must be clean", bad);
  for (const auto& seg : strutil::Split(std::string(name), "/")) {
    if (seg.empty() || seg == "." || seg == "..")
      return Errorf("{}: item name contains invalid path segment", bad);
    if (!SegmentOK(seg))
      return Errorf("{}: item name segment {} has unsupported characters", bad,
                    strutil::Quote(seg));
  }
  return {};
}

// At most three parts: the name keeps any further "/".
std::vector<std::string> SplitKey(const std::string& key) {
  // "kit/rules/a/b" gives "kit", "rules" and "a/b"; "kit/rules" gives two parts and "kit" gives
  // one. Callers must check the size before they index the result.
  std::vector<std::string> out;
  size_t a = key.find('/');
  if (a == std::string::npos) return {key};
  size_t b = key.find('/', a + 1);
  if (b == std::string::npos) return {key.substr(0, a), key.substr(a + 1)};
  return {key.substr(0, a), key.substr(a + 1, b - a - 1), key.substr(b + 1)};
}

std::string CanonicalLegacyKey(const std::string& key) {
  auto p = SplitKey(key);
  // Only the skills type has a legacy spelling: "kit/skills/zv:plan" becomes "kit/skills/zv-plan".
  // A key of another type, or one with fewer than three parts, comes back unchanged, so this may
  // run before validation.
  if (p.size() == 3 && p[1] == "skills" && p[2].rfind("zv:", 0) == 0)
    return p[0] + "/skills/zv-" + p[2].substr(3);
  return key;
}

Error ValidateDisableKey(const std::string& key) {
  auto p = SplitKey(key);
  if (p.size() < 3) return Errorf("{}: must match {{kit_id}}/{{type}}/{{name}}", ErrInvalidDisableKey());
  // DisableKey is used here only for its checks of kit, type and name; the key it builds is
  // dropped.
  auto k = DisableKey(p[0], p[1], p[2]);
  return k.ok() ? Error{} : k.error();
}

Result<std::vector<std::string>> Normalize(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // All keys are checked before any is rewritten, so one bad key fails the whole list and no
  // partial result comes out.
  for (const auto& k : keys)
    if (Error e = ValidateDisableKey(k)) return e;
  for (const auto& k : keys) {
    std::string c = CanonicalLegacyKey(k);
    // Repeats are judged after the rewrite, so "kit/skills/zv:plan" and "kit/skills/zv-plan" leave
    // one entry.
    if (seen.insert(c).second) out.push_back(c);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

const Error& ErrInvalidDisableKey() {
  static const Error e = Error::Sentinel("preferences: invalid disable key");
  return e;
}
const Error& ErrMalformedManifest() {
  static const Error e = Error::Sentinel("preferences: malformed manifest");
  return e;
}
const Error& ErrUnsupportedSchemaVersion() {
  static const Error e = Error::Sentinel("preferences: unsupported schema version");
  return e;
}
const Error& ErrProjectScopeRequiresProject() {
  static const Error e =
      Error::Sentinel("preferences: project scope requires a Zolvane project");
  return e;
}

std::vector<std::string> Manifest::List() const {
  auto n = Normalize(Disabled);
  // There is no error to return here, so a list with an invalid key is handed back as stored,
  // neither sorted nor freed of repeats.
  return n.ok() ? *n : Disabled;
}

Result<std::string> DisableKey(std::string_view kit, std::string_view type,
                               std::string_view name) {
  if (!kitsource::IsValidKitID(kit))
    return Errorf("{}: {}", ErrInvalidDisableKey(),
                  fmt::format("invalid kit id {}", strutil::Quote(kit)));
  static const char* kTypes[] = {"agents", "commands", "hooks", "rules", "skills"};
  if (std::find(std::begin(kTypes), std::end(kTypes), type) == std::end(kTypes))
    return Errorf("{}: unknown item type {}", ErrInvalidDisableKey(), strutil::Quote(type));
  if (Error e = ValidateItemName(name)) return e;
  std::string n(name);
  if (type == "skills") {
    // The legacy prefix goes first, then "zv-" is added if absent: "zv:plan", "plan" and "zv-plan"
    // all end as "zv-plan".
    if (n.rfind("zv:", 0) == 0) n = n.substr(3);
    if (n.rfind("zv-", 0) != 0) n = "zv-" + n;
  }
  return fmt::format("{}/{}/{}", kit, type, n);
}

Result<Manifest> Load(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    // Only a missing file counts as empty. Other open errors, such as denied permission, are
    // reported, so that a later save does not replace a list that could not be read.
    if (e == ENOENT) return Manifest{};
    return Errorf("preferences: open: {}", fsutil::NewPathError("open", path, fsutil::Errno(e)));
  }
  fsutil::File file(fd, path);
  // One byte past the limit tells an oversized file from one at the limit.
  auto data = file.ReadAll(kMaxBytes + 1);
  if (!data.ok()) return Errorf("preferences: read: {}", data.error());
  if (data->size() > kMaxBytes)
    return Errorf("{}: exceeds {} bytes", ErrMalformedManifest(), kMaxBytes);
  auto v = json::Decode(*data);
  if (!v.ok()) return Errorf("{}: {}", ErrMalformedManifest(), v.error().Message());
  if (!v->is_object()) return Errorf("{}: {}", ErrMalformedManifest(), "not a JSON object");
  // Zero stands for an absent or null schema_version. It then fails the version check, so a file
  // must state its version explicitly.
  int64_t version = 0;
  if (const json::Value* sv = v->Get("schema_version"); sv && !sv->is_null()) {
    if (!sv->is_number() || !sv->GetInt64(&version))
      return Errorf("{}: {}", ErrMalformedManifest(), "schema_version is not an integer");
  }
  if (version != 1)
    return Errorf("{}: got {}, want {}; requires a preferences migration",
                  ErrUnsupportedSchemaVersion(), version, 1);
  Manifest m;
  // Null or absent means an empty list, which matches the null Save writes for one.
  if (const json::Value* d = v->Get("disabled"); d && !d->is_null()) {
    if (!d->is_array()) return Errorf("{}: {}", ErrMalformedManifest(), "disabled is not a list");
    for (const auto& k : d->as_array()) {
      if (!k.is_string())
        return Errorf("{}: {}", ErrMalformedManifest(), "disabled holds a non-string");
      m.Disabled.push_back(k.as_string());
    }
  }
  ZV_ASSIGN_OR_RETURN(m.Disabled, Normalize(m.Disabled));
  return m;
}

Result<std::string> ResolvePreferencesPath(std::string_view scope, const std::string& project_dir,
                                           const std::string& start_dir) {
  if (scope == "global") {
    auto home = userenv::Home();
    if (!home.ok()) return Errorf("preferences: resolve home dir: {}", home.error());
    return pathx::Join({*home, "preferences.json"});
  }
  // The scope is matched exactly; an empty or differently cased scope is an error, not a default.
  if (scope != "project") return Errorf("preferences: unknown scope {}", strutil::Quote(scope));
  auto cwd = [](std::string* out) -> Error {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr)
      return Errorf("preferences: cwd: {}", fsutil::Errno(errno));
    *out = buf;
    return {};
  };
  // A project folder given by the caller is only made absolute and cleaned. No discovery runs, so
  // the result does not show that the folder exists or is a project.
  if (!project_dir.empty()) {
    std::string abs = project_dir;
    if (!pathx::IsAbs(abs)) {
      std::string wd;
      if (Error e = cwd(&wd)) return Errorf("preferences: project dir: {}", e);
      abs = pathx::Join({wd, abs});
    }
    return pathx::Join({pathx::Clean(abs), ".zolvane", "preferences.json"});
  }
  std::string start = start_dir;
  if (start.empty())
    if (Error e = cwd(&start)) return e;
  // Only the project's folder is needed here, not its manifest: a damaged
  // ownership manifest is no reason to lose the user's preferences.
  auto project = projectdiscovery::Discover(ctx::Context::Background(), start);
  if (!project.ok()) {
    // Finding no project becomes this module's own sentinel, so callers can tell it from a failed
    // search, whose error passes through as it is.
    if (errors::Is(project.error(), projectdiscovery::ErrNoProject()))
      return ErrProjectScopeRequiresProject();
    return project.error();
  }
  return pathx::Join({*project, ".zolvane", "preferences.json"});
}

const Error& ErrPreferencesBusy() {
  static const Error e = Error::Sentinel("preferences: lock busy (another writer is active)");
  return e;
}

Error Manifest::Add(std::string_view key) {
  const std::string k(key);
  // Validation guarantees three parts, which the indexing below relies on.
  if (Error e = ValidateDisableKey(CanonicalLegacyKey(k))) return e;
  auto parts = SplitKey(CanonicalLegacyKey(k));
  ZV_ASSIGN_OR_RETURN(std::string canonical, DisableKey(parts[0], parts[1], parts[2]));
  if (SchemaVersion == 0) SchemaVersion = 1;
  // Has runs on the canonical key, so adding "kit/skills/plan" when "kit/skills/zv-plan" is stored
  // changes nothing and still succeeds.
  if (Has(canonical)) return {};
  Disabled.push_back(canonical);
  std::sort(Disabled.begin(), Disabled.end());
  return {};
}

void Manifest::Remove(std::string_view key) {
  const std::string canonical = CanonicalLegacyKey(std::string(key));
  // Stored entries are rewritten for the comparison too, because Disabled is a public field and
  // may hold "zv:" spellings that never passed through Load.
  Disabled.erase(std::remove_if(Disabled.begin(), Disabled.end(),
                                [&](const std::string& d) { return CanonicalLegacyKey(d) == canonical; }),
                 Disabled.end());
}

bool Manifest::Has(std::string_view key) const {
  const std::string canonical = CanonicalLegacyKey(std::string(key));
  return std::any_of(Disabled.begin(), Disabled.end(),
                     [&](const std::string& d) { return CanonicalLegacyKey(d) == canonical; });
}

Error Manifest::Save(const std::string& path) const {
  Manifest copy = *this;
  if (copy.SchemaVersion == 0) copy.SchemaVersion = 1;
  // Refuses to write a manifest of another schema, since the document below is stamped as version
  // 1 whatever the field says.
  if (copy.SchemaVersion != 1)
    return Errorf("{}: got {}, want {}; requires a preferences migration",
                  ErrUnsupportedSchemaVersion(), copy.SchemaVersion, 1);
  ZV_ASSIGN_OR_RETURN(copy.Disabled, Normalize(copy.Disabled));
  json::Object doc;
  doc.Set("schema_version", static_cast<int64_t>(1));
  if (copy.Disabled.empty()) {
    doc.Set("disabled", json::Value());
  } else {
    json::Array keys;
    for (const std::string& k : copy.Disabled) keys.emplace_back(k);
    doc.Set("disabled", json::Value(std::move(keys)));
  }
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  // The folder may not exist before a project's first save. It is made only after the version and
  // the keys have passed, so a refused save leaves nothing on disk.
  if (Error e = fsutil::MkdirAll(pathx::Dir(path), 0750)) return Errorf("preferences: mkdir: {}", e);
  if (Error e = fsutil::WriteFileAtomicDurable(path, json::Encode(json::Value(std::move(doc)), opts), 0600))
    return Errorf("preferences: rename: {}", e);
  return {};
}

namespace {
Result<lockhome::Lock> acquirePreferenceLock(const std::string& path) {
  // The lock is a separate file beside the preferences, so its identity does not depend on the
  // file that each save replaces.
  auto lock = lockhome::AcquirePath(ctx::Context::Background(), path + ".lock",
                                    std::chrono::nanoseconds(g_lock_wait_ns.load()));
  if (lock.ok()) return lock;
  // Only a lock held by another writer becomes the busy error; other failures keep their cause.
  if (errors::Is(lock.error(), lockhome::ErrLocked())) return ErrPreferencesBusy();
  return Errorf("preferences: lock acquire: {}", lock.error());
}
}  // namespace

// Writes the manifest as it stands in memory, without reloading. Changes another writer saved
// since this one was loaded are replaced; use Update for an edit that must keep them.
Error Manifest::SaveWithLock(const std::string& path) const {
  ZV_ASSIGN_OR_RETURN(lockhome::Lock lock, acquirePreferenceLock(path));
  Error err = Save(path);
  (void)lock.Unlock();
  return err;
}

Error Update(const std::string& path, const std::function<Error(Manifest&)>& edit) {
  ZV_ASSIGN_OR_RETURN(lockhome::Lock lock, acquirePreferenceLock(path));
  // Loading must follow the lock: if two writers both read a list of 3 keys and each added one,
  // the second save would otherwise leave 4 keys instead of 5.
  ZV_ASSIGN_OR_RETURN(Manifest m, Load(path));
  // An error from edit ends the update before Save, so the file keeps its old content. The
  // callback runs with the lock held, so calling Update or SaveWithLock on the same path from it
  // would contend for that lock.
  if (Error e = edit(m)) return e;
  Error err = m.Save(path);
  (void)lock.Unlock();
  return err;
}

std::chrono::nanoseconds SwapLockWaitForTest(std::chrono::nanoseconds wait) {
  return std::chrono::nanoseconds(g_lock_wait_ns.exchange(wait.count()));
}

}  // namespace zv::preferences
