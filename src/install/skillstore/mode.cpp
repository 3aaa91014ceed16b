/*
 * Decides whether the skill store is on for an operation and keeps the state documents behind that
 * decision. An override wins: first the process mode, then an explicit feature flag. Without one,
 * the committed mode document must cover the operation's scope, which is the one passed in, else
 * the process scope, else the working directory. A rolled-back home cancels both the committed
 * mode and a flag that a preference switched on. The mode and pending-upgrade documents share the
 * same JSON reading, scope validation and durable writing. The process mode is atomic, while the
 * process scope and the rollback check are each guarded by a mutex.
 */
#include "install/skillstore/mode.h"

#include <fmt/format.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "install/skillstore/errors.h"

namespace zv::skillstore {
namespace {

// Unset has to differ from off: off beats an explicit flag and a committed mode, while unset lets
// them decide.
std::atomic<int32_t> g_process_mode{0};  // 0 unset, 1 on, 2 off

std::mutex g_scope_mu;
// Guarded by g_scope_mu. A function-local static: a namespace-scope pointer with
// a destructor would run an initialiser at every start-up.
std::shared_ptr<const ModeScope>& ScopeSlot() {
  static std::shared_ptr<const ModeScope> scope;
  return scope;
}

// The shared pointer is copied under the lock, so the scope stays alive for the reader even if
// SetOperationScope replaces it right after.
std::shared_ptr<const ModeScope> ProcessScope() {
  std::lock_guard<std::mutex> lock(g_scope_mu);
  return ScopeSlot();
}

// Its address serves as the context key, which no other object can share; the value 0 has no
// meaning.
const char kOperationScopeKey = 0;

// The rollback journal has to exist and parse as JSON, but its contents are not looked at. A
// missing, unreadable or broken one counts as no rollback.
bool DefaultRolledBack(const std::string& home) {
  auto data = fsutil::ReadFile(pathx::Join({home, "backups", "rollback", "journal.json"}));
  if (!data.ok()) return false;
  return json::Decode(*data).ok();
}

std::mutex g_rolled_mu;
RolledBackFunc& RolledBackFn() {
  static RolledBackFunc fn = DefaultRolledBack;
  return fn;
}

// Formerly `homeRolledBack`.
bool HomeWasRolledBack(const std::string& home) {
  // The function is copied under the lock and called outside it, so the mutex is not held during
  // file reads and a replacement function may itself call SwapRolledBackTest. An empty function
  // means that no home is rolled back.
  RolledBackFunc fn;
  {
    std::lock_guard<std::mutex> lock(g_rolled_mu);
    fn = RolledBackFn();
  }
  return fn && fn(home);
}

Result<std::string> CurrentDir() {
  // A working directory too long for the buffer makes getcwd fail, and that is returned as an
  // error and not as a cut-off path.
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return fsutil::NewPathError("getcwd", ".", fsutil::Errno(errno));
  return std::string(buf);
}

// A relative path is resolved against the working directory. If that cannot be read the result
// stays relative, which Validate and CheckHome refuse later.
std::string AbsClean(const std::string& path) {
  if (pathx::IsAbs(path)) return pathx::Clean(path);
  auto cwd = CurrentDir();
  if (!cwd.ok()) return pathx::Clean(path);
  return pathx::Join({*cwd, path});
}

// ---- typed documents ------------------------------------------------------

json::Value ScopeJson(const ModeScope& s) {
  // scope and committed_at are written even when empty, the other members when set. An omitted
  // member reads back as empty, so nothing is lost in a round trip.
  json::Object o;
  o.Append("scope", json::Value(s.Scope));
  if (!s.Root.empty()) o.Append("root", json::Value(s.Root));
  o.Append("committed_at", json::Value(s.CommittedAt));
  if (!s.CLIVersion.empty()) o.Append("cli_version", json::Value(s.CLIVersion));
  if (!s.CheckpointID.empty()) o.Append("checkpoint_id", json::Value(s.CheckpointID));
  if (!s.Receipt.empty()) o.Append("receipt", json::Value(s.Receipt));
  return json::Value(std::move(o));
}

// With null_when_empty an empty list becomes JSON null and otherwise an empty array. ReadScopes
// takes both as no scopes.
json::Value ScopesJson(const std::vector<ModeScope>& scopes, bool null_when_empty) {
  if (scopes.empty() && null_when_empty) return json::Value();
  json::Array arr;
  for (const ModeScope& s : scopes) arr.push_back(ScopeJson(s));
  return json::Value(std::move(arr));
}

// A member that must be a string when present (null reads as empty).
zv::Error ReadString(const json::Value& obj, std::string_view key, std::string* out) {
  const json::Value* v = obj.Get(key);
  // An absent or null member leaves *out as it was, so callers pass a field that has not been
  // filled yet.
  if (!v || v->is_null()) return {};
  if (!v->is_string())
    return zv::Error::New(fmt::format("json: cannot unmarshal {} into field {} of type string",
                                      json::TypeName(*v), key));
  *out = v->as_string();
  return {};
}

// Checks JSON types alone; whether a scope makes sense is left to Validate, which the callers run
// afterwards. On a bad item the earlier ones stay in *out, so the callers drop the whole document
// on an error.
zv::Error ReadScopes(const json::Value& obj, std::string_view key, std::vector<ModeScope>* out) {
  const json::Value* v = obj.Get(key);
  if (!v || v->is_null()) return {};
  if (!v->is_array())
    return zv::Error::New(fmt::format("json: cannot unmarshal {} into field {} of type list",
                                      json::TypeName(*v), key));
  for (const json::Value& item : v->as_array()) {
    if (!item.is_object())
      return zv::Error::New(
          fmt::format("json: cannot unmarshal {} into a scope", json::TypeName(item)));
    ModeScope s;
    ZV_TRY_STATUS(ReadString(item, "scope", &s.Scope));
    ZV_TRY_STATUS(ReadString(item, "root", &s.Root));
    ZV_TRY_STATUS(ReadString(item, "committed_at", &s.CommittedAt));
    ZV_TRY_STATUS(ReadString(item, "cli_version", &s.CLIVersion));
    ZV_TRY_STATUS(ReadString(item, "checkpoint_id", &s.CheckpointID));
    ZV_TRY_STATUS(ReadString(item, "receipt", &s.Receipt));
    out->push_back(std::move(s));
  }
  return {};
}

// Reads a state document; nullopt when absent.
Result<std::optional<json::Value>> ReadStateDoc(const std::string& home, std::string_view rel) {
  // ReadMode and ReadPendingUpgrade rely on this check and make none of their own.
  ZV_TRY_STATUS(CheckHome(home));
  std::string path = pathx::Join({home, rel});
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return std::optional<json::Value>();
    return data.error();
  }
  auto v = json::Decode(*data);
  if (!v.ok()) return Errorf("skillstore: read {}: {}", rel, v.error());
  if (!v->is_object())
    return Errorf("skillstore: read {}: {}", rel,
                  zv::Error::New(fmt::format("json: cannot unmarshal {} into a document",
                                             json::TypeName(*v))));
  return std::optional<json::Value>(std::move(v).value());
}

// Does not check the home itself: CommitMode and WritePendingUpgrade do so before they get here.
// The document is readable by its owner alone, though the folder made for it is open to others.
zv::Error WriteStateDoc(const std::string& home, std::string_view rel, const json::Value& doc) {
  std::string path = pathx::Join({home, rel});
  ZV_TRY_STATUS(fsutil::MkdirAll(pathx::Dir(path), 0755));
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  return fsutil::WriteFileAtomicDurable(path, json::Encode(doc, opts), 0600);
}

// Treats each failure as nothing committed: no home, an unreadable or invalid document, no scopes,
// or a rolled-back home. A damaged document therefore leaves the store off unless an override
// turns it on.
std::optional<ModeDoc> CommittedModeDoc() {
  auto home = ModeHome();
  if (!home.ok()) return std::nullopt;
  auto doc = ReadMode(*home);
  if (!doc.ok() || !*doc || (*doc)->Scopes.empty()) return std::nullopt;
  if (HomeWasRolledBack(*home)) return std::nullopt;
  return **doc;
}

// No scope asked for does not mean global: the process scope is tried next, then the working
// directory as a project. If that directory cannot be read, the answer is no.
bool CommittedModeCovers(const std::optional<ModeScope>& asked) {
  std::optional<ModeDoc> doc = CommittedModeDoc();
  if (!doc) return false;
  ModeScope scope;
  if (asked) {
    scope = *asked;
  } else if (auto p = ProcessScope()) {
    scope = *p;
  } else {
    auto cwd = CurrentDir();
    if (!cwd.ok()) return false;
    scope = NewOperationScope(false, *cwd);
  }
  if (scope.Scope == "global") return doc->Covers("global", "");
  return doc->Covers("project", scope.Root);
}

// On, off, or no override (nullopt).
std::optional<bool> OverrideMode() {
  // Loaded once, so both tests see the same value even if another thread changes the mode in
  // between.
  int32_t m = g_process_mode.load();
  if (m == 1) return true;
  if (m == 2) return false;
  featureflags::ExplicitState st = ExplicitMode();
  if (st.is_explicit) return st.on;
  return std::nullopt;
}

// Formerly `enabledFor`.
bool EnabledForScope(const std::optional<ModeScope>& scope) {
  // The condition tests whether an override exists, not its value, so an override to off also ends
  // the decision here.
  if (auto o = OverrideMode()) return *o;
  return CommittedModeCovers(scope);
}

// Maps one code point at a time, so "É" (C3 89) becomes "é" (C3 A9).
std::string LowerUnicode(const std::string& s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // A byte that is not valid UTF-8 is copied unchanged and the loop moves on by one, so it
    // cannot stall and paths that differ in such bytes stay different.
    if (n <= 0) {
      out.push_back(s[i++]);
      continue;
    }
    // Four bytes hold any code point in UTF-8. Lower-casing can change the encoded length, so the
    // output grows by len while the input advances by n.
    utf8proc_uint8_t buf[4];
    auto len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    i += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace

// The lookup runs once, on the first call, and its result is dereferenced at once, so a flag named
// "skill_store" must exist by then.
const featureflags::Flag& SkillStoreFlag() {
  static const featureflags::Flag& flag = *featureflags::Find("skill_store");
  return flag;
}

// For comparing, not for opening files: "/Work/App" and "/work/app" both give "/work/app", which
// on a case-sensitive file system may be another folder or none.
std::string FoldModePath(const std::string& path) { return LowerUnicode(pathx::Clean(path)); }

// The prefix keeps a project key from equalling "global" and also makes the global scope sort
// first in CommitMode.
std::string ModeScope::Key() const {
  if (Scope == "global") return "global";
  return "project:" + FoldModePath(Root);
}

// Equal keys settle the matter without touching the disk. Otherwise two project roots are the same
// if both lead to one existing folder, as through a symbolic link; if either is missing, they
// count as different.
bool Same(const ModeScope& a, const ModeScope& b) {
  if (a.Key() == b.Key()) return true;
  if (a.Scope != "project" || b.Scope != "project") return false;
  auto sa = fsutil::Stat(a.Root);
  auto sb = fsutil::Stat(b.Root);
  return sa.ok() && sb.ok() && sa->IsDir() && sb->IsDir() && fsutil::SameFile(*sa, *sb);
}

zv::Error Validate(const ModeScope& s) {
  if (s.Scope == "global") {
    if (!s.Root.empty()) return zv::Error::New("a global scope names no root");
    return {};
  }
  if (s.Scope == "project") {
    if (!pathx::IsAbs(s.Root) || pathx::Clean(s.Root) != s.Root)
      return zv::Error::New(
          fmt::format("project root {} is not an absolute clean path", strutil::Quote(s.Root)));
    return {};
  }
  return zv::Error::New(fmt::format("unknown scope {}", strutil::Quote(s.Scope)));
}

// Matches the folder itself and not its parents: a committed "/p" does not cover "/p/sub" unless
// both are the same folder on disk.
bool ModeDoc::Covers(std::string_view scope, const std::string& folder) const {
  ModeScope probe;
  probe.Scope = std::string(scope);
  if (scope == "project") probe.Root = pathx::Clean(folder);
  for (const ModeScope& s : Scopes)
    if (Same(s, probe)) return true;
  return false;
}

zv::Error CheckHome(const std::string& home) {
  if (home.empty() || !pathx::IsAbs(home) || pathx::Clean(home) != home)
    return zv::Error::New("skillstore: ZOLVANE_HOME must be an absolute clean path");
  return {};
}

// A relative product home is made absolute here, because CheckHome would refuse it.
Result<std::string> ModeHome() {
  const std::string zv_home = env::ProductHome();
  if (zv_home.empty()) return zv::Error::New("skillstore: cannot determine the home directory");
  return AbsClean(zv_home);
}

// Returns the function it replaces so that a test can put it back. Both steps happen under one
// lock, so a reader does not see the moved-from function.
RolledBackFunc SwapRolledBackTest(RolledBackFunc fn) {
  std::lock_guard<std::mutex> lock(g_rolled_mu);
  RolledBackFunc old = std::move(RolledBackFn());
  RolledBackFn() = std::move(fn);
  return old;
}

featureflags::ExplicitState ExplicitMode() { return ExplicitFeature(SkillStoreFlag()); }

// True when the flag was switched on by a preference and the home has been rolled back. A
// preference for off, or a flag set from another source, is not held. The rollback journal is read
// last, after the tests that need no file.
bool PrefHeld(const featureflags::Flag& flag) {
  featureflags::ExplicitState st = flag.Explicit();
  if (!st.is_explicit || st.source != "pref" || !st.on) return false;
  auto home = ModeHome();
  return home.ok() && HomeWasRolledBack(*home);
}

// A held preference is reported as if the flag had not been set, so callers go on to the committed
// mode.
featureflags::ExplicitState ExplicitFeature(const featureflags::Flag& flag) {
  featureflags::ExplicitState st = flag.Explicit();
  if (!st.is_explicit || PrefHeld(flag)) return {false, "default", false};
  return st;
}

// Without a scope the decision falls to the process scope and then to the working directory.
bool Enabled() { return EnabledForScope(std::nullopt); }

bool EnabledFor(bool global, const std::string& folder) {
  return EnabledForScope(NewOperationScope(global, folder));
}

// A context without a scope gives nullopt, which makes this behave like Enabled.
bool EnabledContext(const ctx::Context& ctx) { return EnabledForScope(ContextOperationScope(ctx)); }

// Ignores where the operation runs: with just project "/a" committed and no override this is true
// in "/b" too, where Enabled is false.
bool AnyScopeEnabled() {
  if (auto o = OverrideMode()) return *o;
  return CommittedModeDoc().has_value();
}

// An explicit setting of this flag decides; otherwise it follows the committed mode. The process
// mode set by SetProcessMode is not consulted on this path.
bool FeatureEnabled(const featureflags::Flag& flag) {
  featureflags::ExplicitState st = ExplicitFeature(flag);
  if (st.is_explicit) return st.on;
  ModeExplanation e = ExplainMode();
  // Has to come before the two commit tests, because ExplainMode reports commits even for a
  // rolled-back home.
  if (e.HomeRolledBack) return false;
  if (e.GlobalCommitted) return true;
  return e.ScopeCommitted;
}

ModeExplanation ExplainMode() { return ExplainModeContext(ctx::Context::Background()); }

// Looks for the scope in the same order as CommittedModeCovers, but returns what it could find out
// instead of failing: without a home HomeDir stays empty, and without a readable document both
// commit fields keep their initial values.
ModeExplanation ExplainModeContext(const ctx::Context& ctx) {
  ModeExplanation e;
  std::optional<ModeScope> scope = ContextOperationScope(ctx);
  if (!scope)
    if (auto p = ProcessScope()) scope = *p;
  if (scope) {
    e.Global = scope->Scope == "global";
    e.Dir = scope->Root;
  } else if (auto cwd = CurrentDir(); cwd.ok()) {
    e.Dir = pathx::Clean(*cwd);
  }
  auto home = ModeHome();
  if (!home.ok()) return e;
  e.HomeDir = *home;
  // The hold counts whether or not a mode is committed: the rollback
  // removes the mode document along with the rest of the v3 state.
  e.HomeRolledBack = HomeWasRolledBack(*home);
  auto doc = ReadMode(*home);
  if (!doc.ok() || !*doc) return e;
  e.GlobalCommitted = (*doc)->Covers("global", "");
  if (e.Global)
    e.ScopeCommitted = e.GlobalCommitted;
  else
    e.ScopeCommitted = !e.Dir.empty() && (*doc)->CoversDir(e.Dir);
  return e;
}

bool ModeExplanation::HasProjectInstall() const {
  if (Global || Dir.empty()) return false;
  std::string dot = pathx::Join({Dir, ".zolvane"});
  auto st = fsutil::Stat(dot);
  if (!st.ok() || !st->IsDir()) return false;
  // Without a known home there is nothing to compare with, so an existing folder counts as an
  // install.
  if (HomeDir.empty()) return true;
  // A project folder can be the parent of the product home: with Dir "/home/u" and HomeDir
  // "/home/u/.zolvane" the folder found is the home itself and no project install.
  return FoldModePath(dot) != FoldModePath(HomeDir);
}

// The returned function puts back the value found here, so nested calls must be undone in reverse
// order: on and then off go back to on and then to unset. Dropping the function leaves the mode in
// force.
std::function<void()> SetProcessMode(bool on) {
  int32_t prev = g_process_mode.exchange(on ? 1 : 2);
  return [prev] { g_process_mode.store(prev); };
}

// An empty folder stands for the working directory. The commit details stay empty, since this
// scope serves for comparing and is not a commit record.
ModeScope NewOperationScope(bool global, const std::string& folder) {
  ModeScope s;
  if (global) {
    s.Scope = "global";
    return s;
  }
  s.Scope = "project";
  std::string dir = folder;
  if (dir.empty()) {
    auto cwd = CurrentDir();
    if (cwd.ok()) dir = *cwd;
  }
  s.Root = AbsClean(dir);
  return s;
}

std::function<void()> SetOperationScope(bool global, const std::string& folder) {
  // Built before the lock is taken, so the working directory is not looked up while other threads
  // wait.
  auto fresh = std::make_shared<const ModeScope>(NewOperationScope(global, folder));
  std::shared_ptr<const ModeScope> prev;
  {
    std::lock_guard<std::mutex> lock(g_scope_mu);
    prev = std::exchange(ScopeSlot(), fresh);
  }
  // The undo function owns the previous scope and keeps it alive until it is restored, even if
  // that was an empty pointer.
  return [prev] {
    std::lock_guard<std::mutex> lock(g_scope_mu);
    ScopeSlot() = prev;
  };
}

// Binds the scope to one context and leaves the process scope alone, so operations running side by
// side can have different scopes.
ctx::Context WithOperationScope(const ctx::Context& ctx, bool global, const std::string& folder) {
  return ctx.WithValue(&kOperationScopeKey,
                       std::make_shared<const ModeScope>(NewOperationScope(global, folder)));
}

std::optional<ModeScope> ContextOperationScope(const ctx::Context& ctx) {
  auto v = ctx.Value<ModeScope>(&kOperationScopeKey);
  if (!v) return std::nullopt;
  return *v;
}

// Gives nullopt for an absent document and an error for one that is there but unusable, so that
// CommitMode does not overwrite a document it failed to read.
Result<std::optional<ModeDoc>> ReadMode(const std::string& home) {
  ZV_ASSIGN_OR_RETURN(std::optional<json::Value> v, ReadStateDoc(home, kModePath));
  if (!v) return std::optional<ModeDoc>();
  ModeDoc doc;
  zv::Error err = ReadString(*v, "schema", &doc.Schema);
  if (!err) err = ReadScopes(*v, "scopes", &doc.Scopes);
  if (err) return Errorf("skillstore: read {}: {}", kModePath, err);
  // Tested before the scopes are validated, so that a document of another version is reported as
  // unsupported and not as holding a bad scope.
  if (doc.Schema != kModeSchema)
    return NewError(kCodeUnsupportedVersion, pathx::Join({home, kModePath}),
                    fmt::format("store mode schema {} is not {}", strutil::Quote(doc.Schema),
                                strutil::Quote(kModeSchema)));
  for (const ModeScope& s : doc.Scopes)
    if (zv::Error bad = Validate(s)) return Errorf("skillstore: {}: {}", kModePath, bad);
  return std::optional<ModeDoc>(std::move(doc));
}

// Merges the given scopes into the document already there. All changes are made in memory, so one
// invalid scope returns before the write and leaves the file as it was.
Result<ModeDoc> CommitMode(const std::string& home, const std::vector<ModeScope>& scopes) {
  ZV_TRY_STATUS(CheckHome(home));
  ZV_ASSIGN_OR_RETURN(std::optional<ModeDoc> read, ReadMode(home));
  ModeDoc doc = read ? std::move(*read) : ModeDoc{std::string(kModeSchema), {}};
  for (const ModeScope& s : scopes) {
    if (zv::Error bad = Validate(s)) return Errorf("skillstore: commit store mode: {}", bad);
    // Compares with Same and not by key alone, so committing a folder again through another path
    // replaces its record instead of adding a second.
    std::erase_if(doc.Scopes, [&](const ModeScope& c) { return Same(c, s); });
    doc.Scopes.push_back(s);
  }
  // Keeps the file's order independent of the order in which scopes were committed.
  std::stable_sort(doc.Scopes.begin(), doc.Scopes.end(),
                   [](const ModeScope& a, const ModeScope& b) { return a.Key() < b.Key(); });
  json::Object o;
  o.Append("schema", json::Value(doc.Schema));
  o.Append("scopes", ScopesJson(doc.Scopes, true));
  ZV_TRY_STATUS(WriteStateDoc(home, kModePath, json::Value(std::move(o))));
  return doc;
}

// The first error skips the reads that follow and gets the document's path in one place below.
Result<std::optional<PendingUpgrade>> ReadPendingUpgrade(const std::string& home) {
  ZV_ASSIGN_OR_RETURN(std::optional<json::Value> v, ReadStateDoc(home, kPendingPath));
  if (!v) return std::optional<PendingUpgrade>();
  PendingUpgrade p;
  zv::Error err = ReadString(*v, "schema", &p.Schema);
  if (!err) err = ReadString(*v, "started_at", &p.StartedAt);
  if (!err) err = ReadString(*v, "checkpoint_id", &p.CheckpointID);
  if (!err) err = ReadString(*v, "from_version", &p.FromVersion);
  if (!err) err = ReadString(*v, "target_version", &p.TargetVersion);
  if (!err) err = ReadScopes(*v, "scopes", &p.Scopes);
  if (!err) {
    if (const json::Value* m = v->Get("migrated"); m && !m->is_null()) {
      if (!m->is_array()) err = zv::Error::New("json: cannot unmarshal migrated");
      for (const json::Value& k : m->as_array()) {
        if (!k.is_string()) {
          err = zv::Error::New("json: cannot unmarshal migrated item");
          break;
        }
        p.Migrated.push_back(k.as_string());
      }
    }
  }
  if (!err) {
    // An absent or null member leaves NoPriorState at its default, which fits WritePendingUpgrade
    // writing it just when true.
    if (const json::Value* b = v->Get("no_prior_state"); b && !b->is_null()) {
      if (!b->is_bool())
        err = zv::Error::New("json: cannot unmarshal no_prior_state");
      else
        p.NoPriorState = b->as_bool();
    }
  }
  if (err) return Errorf("skillstore: read {}: {}", kPendingPath, err);
  if (p.Schema != kPendingSchema)
    return NewError(kCodeUnsupportedVersion, pathx::Join({home, kPendingPath}),
                    fmt::format("pending upgrade schema {} is not {}", strutil::Quote(p.Schema),
                                strutil::Quote(kPendingSchema)));
  for (const ModeScope& s : p.Scopes)
    if (zv::Error bad = Validate(s)) return Errorf("skillstore: {}: {}", kPendingPath, bad);
  return std::optional<PendingUpgrade>(std::move(p));
}

zv::Error WritePendingUpgrade(const std::string& home, PendingUpgrade p) {
  ZV_TRY_STATUS(CheckHome(home));
  // Set here whatever the caller passed, so the written document has the schema ReadPendingUpgrade
  // asks for. The parameter is a copy, so the caller's value does not change.
  p.Schema = std::string(kPendingSchema);
  json::Object o;
  o.Append("schema", json::Value(p.Schema));
  o.Append("started_at", json::Value(p.StartedAt));
  o.Append("checkpoint_id", json::Value(p.CheckpointID));
  if (!p.FromVersion.empty()) o.Append("from_version", json::Value(p.FromVersion));
  if (!p.TargetVersion.empty()) o.Append("target_version", json::Value(p.TargetVersion));
  o.Append("scopes", ScopesJson(p.Scopes, true));
  if (!p.Migrated.empty()) {
    json::Array m;
    for (const std::string& k : p.Migrated) m.emplace_back(k);
    o.Append("migrated", json::Value(std::move(m)));
  }
  if (p.NoPriorState) o.Append("no_prior_state", json::Value(true));
  return WriteStateDoc(home, kPendingPath, json::Value(std::move(o)));
}

// A file that is already gone counts as cleared, so calling this twice is no error.
zv::Error ClearPendingUpgrade(const std::string& home) {
  ZV_TRY_STATUS(CheckHome(home));
  std::string path = pathx::Join({home, kPendingPath});
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fsutil::NewPathError("remove", path, fsutil::Errno(errno));
  return {};
}

}  // namespace zv::skillstore
