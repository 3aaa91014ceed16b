/*
 * Turns a home, a working directory and a scope name into the loaded skill state that store-backed
 * transitions act on, and maps their failures to exit and envelope codes. LoadVendraScope reads
 * the roots registry first, because the trust check on a project lock or receipt compares against
 * it. ResolveTarget then opens a runtime's skills root and its receipt on demand, and EnsureRoot
 * creates a root that is still missing. Recovery is a separate path that needs just the home, the
 * project directory and the registry, so it can run before a scope loads. The runtime table, the
 * lock wait and the error table are function-local statics shared by the whole process.
 */
#include "kits/skilltransition/scope.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "adapters/framework/behaviour.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/skillsource/errors.h"
#include "install/skillstore/errors.h"
#include "install/skillstore/mode.h"
#include "install/skillstore/recover.h"
#include "install/skilltree/errors.h"
#include "kits/skilltransition/registry_errors.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/resolve.h"
#include "platform/fsutil/root.h"
#include "platform/lockhome/lockhome.h"

namespace zv::skilltransition {
namespace {

// The native skills root of each store runtime, globally and in a project:
// the runtimes whose adapter offers one, in the store's order.
struct StoreRuntime {
  std::string id;
  // Yields the global root when the flag is true, otherwise the root under the given project
  // directory. It can fail, and callers either pass the error on or skip the runtime.
  Result<std::string> (*root)(bool global, const std::string& project);
};

// Built on first use and kept for the life of the process, so pointers into it stay valid. A
// behaviour entry without a store_skills_root is left out, which makes its id unsupported in each
// lookup here.
const std::vector<StoreRuntime>& RuntimeTable() {
  static const std::vector<StoreRuntime> table = [] {
    std::vector<StoreRuntime> out;
    for (const framework::BehaviourEntry& e : framework::BehaviourEntries())
      if (auto root = framework::BehaviourOf(e.id).store_skills_root)
        out.push_back({std::string(e.id), root});
    return out;
  }();
  return table;
}

// The result points into the static table and is null for an unknown id. The match is exact, so
// CheckRuntimes trims its input before asking.
const StoreRuntime* FindRuntime(std::string_view id) {
  for (const StoreRuntime& r : RuntimeTable())
    if (r.id == id) return &r;
  return nullptr;
}

// The accepted ids come from the table, so the message follows the adapters: with claude-code and
// codex it ends "use claude-code or codex".
Error UnsupportedRuntime(std::string_view value) {
  return ValidationErrorf("--runtime {} is not supported; use {}", strutil::Quote(value),
                          strutil::Join(StoreRuntimes(), " or "));
}

// Handing out a reference lets SetVendraLockWaitForTest replace the value that AcquireVendraLock
// reads on its next call.
std::chrono::nanoseconds& LockWait() {
  static std::chrono::nanoseconds wait = std::chrono::seconds(10);
  return wait;
}

// A relative path is resolved against the current working directory at the time of the call. The
// error_code overload turns a failure into a Result instead of an exception.
Result<std::string> AbsClean(const std::string& p) {
  if (pathx::IsAbs(p)) return pathx::Clean(p);
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  if (ec) return Errorf("{}: {}", p, ec.message());
  return pathx::Clean(abs.string());
}

// The platform form of a "/"-separated path below root.
std::string Below(const std::string& root, std::string_view rel) {
  return pathx::Join({root, rel});
}

}  // namespace

const std::vector<std::string>& StoreRuntimes() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    for (const StoreRuntime& r : RuntimeTable()) out.push_back(r.id);
    return out;
  }();
  return ids;
}

// ---- coded refusals ----------------------------------------------------

Error NewLifecycleError(std::string code, std::string detail, std::vector<std::string> steps,
                        std::vector<std::string> owners) {
  // The text is built before detail is moved into the record below. The code and the steps are
  // copied there because the contract code and the remediation still need them.
  std::string msg = code + ": " + detail;
  LifecycleError rec{code, std::move(detail), steps, std::move(owners)};
  Error err = Error::Typed(std::move(msg), std::move(rec)).WithContractCode(code);
  if (!steps.empty()) err = err.WithRemediation(code, std::move(steps));
  return err;
}

const LifecycleError* AsLifecycleError(const Error& err) { return errors::As<LifecycleError>(err); }

// Lookup order matters when a chain carries several codes: the refusal raised by this frame wins
// over the store or state error it may wrap. For example, a LifecycleError around a store error
// reports the LifecycleError's code.
std::string LifecycleCode(const Error& err) {
  if (const LifecycleError* l = AsLifecycleError(err)) return l->Code;
  if (const skillstore::Error* s = errors::As<skillstore::Error>(err)) return s->Code;
  if (std::string c = skillstate::CodeOf(err); !c.empty()) return c;
  return skillsource::CodeOf(err);
}

// A null error passes through, so callers can classify a result without testing it first. A store
// error coded "lock.generation_conflict", for instance, is found through LifecycleCode and becomes
// exit 6 with "conflict", with the original error passed along as the cause.
Error ClassifyLifecycleError(const Error& err) {
  if (!err || AsVendraError(err) != nullptr) return err;
  // Tested ahead of the table because a disabled store is reported as a validation failure with
  // exit 2, whatever code the chain carries.
  if (errors::Is(err, skillstore::ErrStoreDisabled()))
    return NewVendraError(2, "validation_failed", err);
  static const std::map<std::string, std::pair<int, std::string>> table = {
      {"", {1, "install_failed"}},
      {"store.corrupt", {1, "install_failed"}},
      {"schema.invalid", {1, "install_failed"}},
      {"schema.unsupported_version", {1, "install_failed"}},
      {"target.path_too_long", {1, "install_failed"}},
      {"journal.recovery_required", {1, "install_failed"}},
      {"ownership.modified", {6, "conflict"}},
      {"ownership.unowned_path", {6, "conflict"}},
      {"skill.alias_collision", {6, "conflict"}},
      {"tree.case_collision", {6, "conflict"}},
      {"confirm.plan_changed", {6, "conflict"}},
      {"lock.generation_conflict", {6, "conflict"}},
      {"skill.runtimes_out_of_sync", {6, "conflict"}},
      {"target.link_refused", {7, "security_violation"}},
      {"store.digest_mismatch", {7, "security_violation"}},
  };
  auto it = table.find(LifecycleCode(err));
  if (it == table.end()) return ClassifyVendraError(err);
  return NewVendraError(it->second.first, it->second.second, err);
}

// ---- flags and switches ------------------------------------------------

Result<VendraEnv> NewVendraEnv() {
  auto home = skillstore::ModeHome();
  if (!home.ok()) return Errorf("skills: resolve ZOLVANE_HOME: {}", home.error());
  // Both paths are made absolute here, so later joins, containment tests and registry comparisons
  // don't depend on how the home was spelled.
  ZV_ASSIGN_OR_RETURN(std::string abs_home, AbsClean(*home));
  std::error_code ec;
  std::filesystem::path wd = std::filesystem::current_path(ec);
  if (ec) return Errorf("skills: resolve the project directory: {}", ec.message());
  ZV_ASSIGN_OR_RETURN(std::string project, AbsClean(wd.string()));
  return VendraEnv{abs_home, project};
}

// The scope is not validated here: a value other than kScopeGlobal selects the project root.
// LoadVendraScope refuses unknown scopes before its targets reach this call.
Result<std::string> SkillsRoot(const std::string& runtime, std::string_view scope,
                               const std::string& projectDir) {
  const StoreRuntime* r = FindRuntime(runtime);
  if (r == nullptr) return UnsupportedRuntime(runtime);
  return r->root(scope == kScopeGlobal, projectDir);
}

// Trimming comes before both the lookup and the duplicate test, so {" codex", "codex"} gives
// {"codex"}. The first unsupported value ends the check and no partial list is returned.
Result<std::vector<std::string>> CheckRuntimes(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& v : values) {
    std::string id(strutil::TrimSpace(v));
    if (FindRuntime(id) == nullptr) return UnsupportedRuntime(id);
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

Error CheckScope(std::string_view scope) {
  if (scope == kScopeProject || scope == kScopeGlobal) return {};
  return ValidationErrorf("--scope {} is not supported; use {} or {}", strutil::Quote(scope),
                          strutil::Quote(kScopeProject), strutil::Quote(kScopeGlobal));
}

Error RequireSkillStore(const ctx::Context& ctx) {
  if (skillstore::EnabledContext(ctx)) return {};
  return ValidationErrorf("changing Vendra skills needs the skill store; {}", SkillStoreHint(ctx));
}

// The branches run from the most specific cause to the most general, and the first match decides
// the advice. An explicit opt-out comes first, because advice to upgrade would not address a
// switch the user has set to off.
std::string SkillStoreHint(const ctx::Context& ctx) {
  const featureflags::Flag& flag = skillstore::SkillStoreFlag();
  featureflags::ExplicitState st = skillstore::ExplicitFeature(flag);
  if (st.is_explicit && !st.on) {
    std::string hint = flag.OptOutHint();
    // With no opt-out text to offer, control falls through to the mode explanation, so the caller
    // still gets a usable hint.
    if (!hint.empty()) return hint + " to turn it on";
  }
  skillstore::ModeExplanation m = skillstore::ExplainModeContext(ctx);
  if (m.HomeRolledBack)
    return "this Zolvane home was rolled back to v2; run `zv update --ssot` to return to the skill "
           "store, or set ZOLVANE_SKILL_STORE=1";
  if (m.Global)
    return "run `zv update --ssot` to turn it on for the global scope, or set "
           "ZOLVANE_SKILL_STORE=1";
  if (m.HasProjectInstall())
    return "run `zv update --ssot` in this project to move its Zolvane install into the store, or "
           "set ZOLVANE_SKILL_STORE=1";
  if (m.GlobalCommitted)
    return "it is on for the global scope, and this directory has no Zolvane project install to "
           "upgrade; rerun with --scope global, or set ZOLVANE_SKILL_STORE=1";
  return "this directory has no Zolvane project install to upgrade; run `zv update --ssot` to turn "
         "the store on for the global scope and rerun with --scope global, or set "
         "ZOLVANE_SKILL_STORE=1";
}

// ---- the kit lifecycle lock ----------------------------------------------

std::chrono::nanoseconds SetVendraLockWaitForTest(std::chrono::nanoseconds wait) {
  std::chrono::nanoseconds prev = LockWait();
  LockWait() = wait;
  return prev;
}

// On success the caller owns the lock until it calls release, and should pass the returned context
// to nested work, since that is the one marked as holding the lock. Unsupported locking and a busy
// lock both become exit 4 with different envelope codes; other failures are returned unclassified.
Result<HeldVendraLock> AcquireVendraLock(const ctx::Context& ctx, const std::string& home) {
  const std::string path = lockhome::KitLifecycleLockPath(home);
  auto lock = lockhome::AcquirePath(ctx, path, LockWait());
  if (!lock.ok()) {
    if (errors::Is(lock.error(), lockhome::ErrUnsupported()))
      return NewVendraError(
          4, "tool_missing",
          skillstore::NewError("lock.unsupported", path,
                               "this filesystem cannot lock the kit lifecycle lock, and the skill "
                               "store needs it; nothing was written. Move ZOLVANE_HOME to a local "
                               "filesystem, or unset ZOLVANE_SKILL_STORE"));
    if (errors::Is(lock.error(), lockhome::ErrLocked())) {
      // Kept as an error of its own so that the wrapped result has both the readable reason and
      // the lock error as causes.
      Error busy =
          Error::New("another Zolvane operation is already modifying skills or kit installs");
      return NewVendraError(4, "lock_held",
                            Error::Wrapping(fmt::format("{} (lock: {}); retry in a few seconds",
                                                        busy.Message(), path),
                                            {busy, lock.error()}));
    }
    return lock.error();
  }
  // std::function needs a copyable callable, so the lock is moved into shared ownership. Copies of
  // release then refer to the same lock.
  auto held = std::make_shared<lockhome::Lock>(std::move(lock).value());
  return HeldVendraLock{lockhome::WithKitLifecycleLockHeld(ctx), [held] { (void)held->Unlock(); }};
}

// ---- the loaded scope ----------------------------------------------------

bool PathWithin(const std::string& path, const std::string& base) {
  auto rel = pathx::Rel(base, path);
  if (!rel.ok()) return false;
  return *rel != ".." && !rel->starts_with("../") && !pathx::IsAbs(*rel);
}

std::vector<skillstate::RootEntry> RegisteredProjects(const skillstate::Roots& roots) {
  std::vector<skillstate::RootEntry> out;
  for (skillstate::RootEntry& e : roots.Entries()) {
    // A relative root would depend on the directory zv happens to run in, so it is skipped.
    if (!pathx::IsAbs(e.Root)) continue;
    auto id = skillstore::IdentityOf(pathx::Clean(e.Root));
    // An entry whose directory is gone, unreadable or replaced by another is dropped without an
    // error, so one stale project does not stop recovery for the rest.
    if (id.ok() && *id == e.RootIdentity) out.push_back(std::move(e));
  }
  return out;
}

// A runtime whose root cannot be determined is skipped, so the list can be shorter than the
// runtime table. RecoverStore passes this function to the store as its way to find project
// targets.
std::vector<std::string> ProjectSkillsRoots(const std::string& dir) {
  std::vector<std::string> out;
  for (const StoreRuntime& r : RuntimeTable())
    if (auto root = r.root(false, dir); root.ok()) out.push_back(pathx::Clean(*root));
  return out;
}

std::vector<std::string> TrustedRootsFor(const std::vector<std::string>& dirs) {
  // The set both sorts and removes repeats. Two directories and two runtimes make up to eight
  // insertions, but global roots that come out the same for both directories are kept once.
  std::set<std::string> out;
  for (const std::string& d : dirs) {
    if (d.empty()) continue;
    for (const StoreRuntime& r : RuntimeTable()) {
      if (auto g = r.root(true, d); g.ok()) out.insert(pathx::Clean(*g));
      if (auto p = r.root(false, d); p.ok()) out.insert(pathx::Clean(*p));
    }
  }
  return {out.begin(), out.end()};
}

// Fills the mutable cache on the first call, even through a const scope. The reference points into
// this scope and must not outlive it, and installs that change afterwards are not seen.
const std::vector<skillstate::LegacyKitInstall>& VendraScope::LegacyRecords() const {
  if (!legacy) legacy = skillstate::LegacyRecords(env.home, env.projectDir);
  return *legacy;
}

std::string VendraScope::LockPath() const { return Below(stateRoot, lockRel); }
// The relative path is set by OpenTarget once the root exists, so this is meaningful only for a
// target with an identity.
std::string VendraScope::ReceiptPath(const VendraTarget& t) const {
  return Below(stateRoot, t.receiptRel);
}
std::string VendraScope::RootsPath() const { return Below(env.home, skillstate::kRootsPath); }

Result<VendraScope> LoadVendraScope(const std::string& home, const std::string& projectDir,
                                    std::string_view scope) {
  // Loaded ahead of the scope's own files because the recorded hashes and CheckTrusted below both
  // read the registry.
  ZV_ASSIGN_OR_RETURN(skillstate::Roots roots, skillstate::LoadRoots(home));
  VendraScope sc;
  sc.env = {home, projectDir};
  sc.scope = std::string(scope);
  sc.roots = std::move(roots);
  if (scope == kScopeGlobal) {
    sc.stateRoot = home;
    sc.lockRel = std::string(skillstate::kGlobalLockPath);
    sc.receiptsRel = std::string(skillstate::kGlobalReceiptsDir);
  } else if (scope == kScopeProject) {
    sc.stateRoot = projectDir;
    sc.lockRel = std::string(skillstate::kProjectLockPath);
    sc.receiptsRel = std::string(skillstate::kProjectReceiptsDir);
    // The identity is the key for the registry's recorded hashes, and the resolved path is the
    // boundary that OpenTarget and EnsureRoot test skills roots against. Both must be set before a
    // target is opened.
    auto id = skillstore::IdentityOf(projectDir);
    if (!id.ok()) return Errorf("skills: identify project root {}: {}", projectDir, id.error());
    sc.projectIdentity = *id;
    ZV_ASSIGN_OR_RETURN(sc.projectResolved, fsutil::Realpath(projectDir));
    // A project the registry does not know gets an empty map here. Loading still succeeds if it
    // has no lock file, since there is then no content to distrust.
    sc.recorded =
        sc.roots.StateHashes(sc.projectIdentity).value_or(std::map<std::string, std::string>{});
  } else {
    // Neither scope matched, so this returns the validation error for the flag.
    return CheckScope(scope);
  }
  ZV_ASSIGN_OR_RETURN(sc.lock, skillstate::LoadLock(sc.stateRoot, sc.lockRel, scope));
  // The raw bytes as read are checked, not the parsed lock, so a change of formatting alone is
  // enough to have the file refused.
  ZV_TRY_STATUS(sc.CheckTrusted(sc.lockRel, sc.lock.Raw()));
  return sc;
}

Result<skillstore::Store> RecoverVendraStore(const ctx::Context& ctx, const std::string& home,
                                             const std::string& projectDir) {
  // Recovery reads no more of the scope than the registered roots.
  VendraScope sc;
  // The home locates the store and the project directory heads the list of trusted roots. The
  // scope name and lock stay unset, which RecoverStore does not read.
  sc.env = {home, projectDir};
  ZV_ASSIGN_OR_RETURN(sc.roots, skillstate::LoadRoots(home));
  return sc.RecoverStore(ctx);
}

// Global state passes unchecked; the registry comparison applies to project files, which may
// arrive with a checkout.
Error VendraScope::CheckTrusted(std::string_view rel, const std::string& raw) const {
  // An absent file has no bytes: a present document always has some.
  if (scope != kScopeProject || raw.empty()) return {};
  if (roots.Trusted(projectIdentity, rel, raw)) return {};
  return NewLifecycleError(
      "ownership.unowned_path",
      fmt::format("{} is not recorded with this content in {}; Zolvane never acts on project "
                  "skill state it did not write, so it is preserved",
                  Below(stateRoot, rel), RootsPath()));
}

// Targets are shared, so planned edits made through one pointer are seen by later callers asking
// for the same runtime.
Result<TargetPtr> VendraScope::ResolveTarget(const std::string& runtime) {
  for (const TargetPtr& t : targets)
    if (t->runtime == runtime) return t;
  ZV_ASSIGN_OR_RETURN(std::string root, SkillsRoot(runtime, scope, env.projectDir));
  auto t = std::make_shared<VendraTarget>();
  t->runtime = runtime;
  t->root = pathx::Clean(root);
  // The target joins the list after it opens, so a refused root is not cached and a later call
  // tries again. A missing root does open, with an empty identity, and is cached in that state
  // until EnsureRoot fills it in.
  ZV_TRY_STATUS(OpenTarget(*t));
  targets.push_back(t);
  return t;
}

Error VendraScope::OpenTarget(VendraTarget& t) const {
  auto id = skillstore::IdentityOf(t.root);
  if (!id.ok()) {
    // Absence is a normal state: the target keeps an empty identity and no receipt, which
    // EnsureRoot takes as the sign that there is something to create.
    if (fsutil::IsNotExist(id.error())) return {};
    return Errorf("skills: open skills root {}: {}", t.root, id.error());
  }
  ZV_ASSIGN_OR_RETURN(std::string resolved, fsutil::Realpath(t.root));
  // The comparison uses the path with links followed. If the project is /p and its skills root
  // links to /q, the resolved path /q falls outside and the root is refused before its receipt is
  // read.
  if (scope == kScopeProject && !PathWithin(resolved, projectResolved))
    return NewLifecycleError(
        "ownership.unowned_path",
        fmt::format("the {} project skills root {} resolves to {}, outside the project {}",
                    t.runtime, t.root, resolved, projectResolved));
  t.resolved = resolved;
  t.identity = *id;
  // The root's identity goes into the receipt id, so a directory replaced by another looks for a
  // different receipt and does not inherit the old one.
  t.receiptRel =
      receiptsRel + "/" + skillstate::ReceiptID(t.runtime, scope, kDeliveryNative, *id) + ".json";
  ZV_ASSIGN_OR_RETURN(std::optional<skillstate::Receipt> receipt,
                      skillstate::LoadReceipt(stateRoot, t.receiptRel));
  if (receipt) {
    ZV_TRY_STATUS(CheckTrusted(t.receiptRel, receipt->Raw()));
    skillstate::ReceiptTarget rt = receipt->Target();
    // A receipt that passes the content check may still have been written for another directory,
    // runtime or scope, so its own target fields must agree with this one.
    if (rt.RootIdentity != *id || rt.Runtime != t.runtime || rt.Scope != scope)
      return NewLifecycleError("ownership.unowned_path",
                               fmt::format("receipt {} names another target", ReceiptPath(t)));
  }
  t.receipt = std::move(receipt);
  return {};
}

// Suppose the root is /p/a/b and only /p exists. The walk stops at /p, rel is "a/b", and the loop
// makes "a" and then "a/b", leaving createdDirs as {"a/b", "a"}. A target that already has an
// identity is left untouched.
Error VendraScope::EnsureRoot(VendraTarget& t) const {
  if (!t.identity.empty()) return {};
  std::string anc = t.root;
  for (;;) {
    // Lstat does not follow links, so a dangling link counts as existing and ends the walk.
    // Realpath then fails on it, instead of directories being made around it.
    auto info = fsutil::Lstat(anc);
    if (info.ok()) break;
    if (!fsutil::IsNotExist(info.error())) return info.error();
    std::string parent = pathx::Dir(anc);
    // The parent of a filesystem root is itself, and without this test the loop would never end.
    if (parent == anc) return Errorf("skills: no existing ancestor of {}", t.root);
    anc = parent;
  }
  ZV_ASSIGN_OR_RETURN(std::string rel, pathx::Rel(anc, t.root));
  ZV_ASSIGN_OR_RETURN(std::string resolved_anc, fsutil::Realpath(anc));
  const std::string to_be = pathx::Join({resolved_anc, rel});
  // Containment is tested on the path about to be made, so a refusal leaves no directories behind.
  if (scope == kScopeProject && !PathWithin(to_be, projectResolved))
    return NewLifecycleError(
        "ownership.unowned_path",
        fmt::format("the {} project skills root {} resolves to {}, outside the project {}",
                    t.runtime, t.root, to_be, projectResolved));
  auto anchor = fsutil::Root::Open(resolved_anc);
  if (!anchor.ok()) return Errorf("skills: create skills root {}: {}", t.root, anchor.error());
  // The entries of createdDirs are relative to this directory, so the two must be used together.
  t.createdAnchor = resolved_anc;
  std::string sofar;
  for (const std::string& part : pathx::Elements(rel)) {
    sofar = sofar.empty() ? part : sofar + "/" + part;
    if (Error e = anchor->Mkdir(sofar, 0755)) {
      (void)anchor->Close();
      return Errorf("skills: create skills root {}: {}", t.root, e);
    }
    // Each directory is recorded as soon as it exists, so after a failure further down the list
    // still names the ones already made. Inserting at the front puts children before parents, the
    // order in which empty directories can be removed.
    t.createdDirs.insert(t.createdDirs.begin(), sofar);
  }
  // Reopening reads the new root's identity and receipt path and repeats the containment check on
  // the directory that now exists.
  Error opened = OpenTarget(t);
  (void)anchor->Close();
  return opened;
}

// The current project is included even if the registry has no entry for it, which is its state
// before a first install is recorded.
std::vector<std::string> VendraScope::TrustedRoots() const {
  std::vector<std::string> dirs{env.projectDir};
  for (const skillstate::RootEntry& e : RegisteredProjects(roots))
    dirs.push_back(pathx::Clean(e.Root));
  return TrustedRootsFor(dirs);
}

Result<skillstore::Store> VendraScope::RecoverStore(const ctx::Context& ctx) const {
  ZV_ASSIGN_OR_RETURN(skillstore::Store store, skillstore::Store::New(env.home));
  skillstore::RecoverOptions opts;
  opts.TrustedRoots = TrustedRoots();
  opts.ProjectTargets = ProjectSkillsRoots;
  skillstore::RecoveryReport report;
  // A failed recovery returns its error in place of the store, so callers cannot go on with one
  // whose recovery did not finish. The report is not passed on.
  ZV_TRY_STATUS(skillstore::Recover(store, ctx, opts, &report));
  return store;
}

}  // namespace zv::skilltransition
