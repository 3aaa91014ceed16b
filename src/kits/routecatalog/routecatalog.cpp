/*
 * Builds the catalog of skills found on this machine and routes an intent over it.
 * RouteRootsFromEnv lists the directories to search, and LocalCatalog::Entries scans them in that
 * order with ScanRoot, which opens directories and files without following links and turns read
 * failures into diagnostics. For a native root the recorded projections are loaded before the
 * scan, because they decide the identity of each plain skill directory found there. ShadowNative
 * then compares names across native roots, using maps that Entries carries from one root to the
 * next, so root order decides which copy is routed. The path helpers at the end shorten
 * directories in text meant for display.
 */
#include "kits/routecatalog/routecatalog.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "adapters/framework/behaviour.h"
#include "adapters/framework/homes.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/skillroute/identity.h"
#include "core/skillroute/skilldoc.h"
#include "install/skillstate/state.h"
#include "install/skillstore/store.h"
#include "kits/skilltransition/scope.h"
#include "platform/env/env.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/root.h"
#include "state/featureflags/featureflags.h"

namespace zv::routecatalog {
namespace {

using skillroute::Diagnostic;
using skillroute::Entry;

constexpr std::string_view kLinkSkipped =
    "skipped a linked or non-directory skill path; links are never followed";
// ScanRoot reports this once for a whole root, with the skipped links as subjects, whereas
// kLinkSkipped is raised separately for each path.
constexpr std::string_view kLinkedLocal =
    "skipped linked skill directories; links are never followed, so these skills are not routed; "
    "replace a link with a copy of its skill directory to route it";
constexpr std::string_view kUnsafeSkill = "skipped a skill whose SKILL.md could not be read safely";
constexpr std::string_view kBadLocalName =
    "skipped a skill directory whose name cannot form a skill identity; rename it to 1-64 "
    "lowercase "
    "letters, digits, '.', '_' or '-' that starts with a letter or digit and is not a reserved "
    "Windows device name";
constexpr std::string_view kBadKitName =
    "skipped a skill directory whose name is not an zv- skill identity";
constexpr std::string_view kRootUnreadable =
    "a skill root could not be read; its skills are not routed";
constexpr std::string_view kKitUnreadable =
    "a kit's skills could not be read; that kit's skills are not routed";
constexpr std::string_view kNoHome =
    "the Zolvane home could not be resolved, so the skill state of this root was not read; its "
    "non-zv "
    "skills route as @local/<dir>; set ZOLVANE_HOME or HOME";
constexpr std::string_view kLockUnreadable =
    "the skill state of this root could not be read; its non-zv skills route as @local/<dir>, "
    "which "
    "may differ from the identity Zolvane recorded";
// Ends in a separator because RecordedProjections appends the error's own message.
constexpr std::string_view kLockUntrusted =
    "the skill state of this root is not trusted, so it is ignored and this root's non-zv skills "
    "route "
    "as @local/<dir>; ";
constexpr std::string_view kShadowedIdentity =
    "a skill directory shares its name with one in an earlier native root under another identity; "
    "the "
    "earlier copy is routed, as Claude Code lists it; rename one directory to route both";
constexpr std::string_view kShadowedUnread =
    "a skill directory shares its name with one in an earlier native root that the catalog does "
    "not "
    "read (linked, unreadable or not a valid identity); Claude Code may list that earlier copy, so "
    "this "
    "copy is not routed; rename one directory, or replace the link with a copy, to route it";
constexpr std::string_view kEmpty =
    "no local skills were found, so NONE only means the catalog is empty";
constexpr std::string_view kStoreUnavailable =
    "store-backed lock entries are not available in this build; routed over the user, project, "
    "plugin "
    "and kit roots only";
constexpr std::string_view kAvailable = "available";
// Splits skill directories in two: a name with this prefix gets a kit identity, while any other
// name directly under a native root is a plain local skill.
constexpr std::string_view kKitPrefix = "zv-";

Diagnostic Diag(std::string_view code, std::string_view message,
                std::vector<std::string> subjects = {}) {
  return Diagnostic{std::string(code), std::string(message), std::move(subjects)};
}

bool HiddenName(std::string_view name) {
  return !name.empty() && (name[0] == '.' || name[0] == '_');
}

std::string RootSubject(const catalogRoot& r) { return r.Name + " " + r.Dir; }

// A lock scope marks a root that has skill state to consult and takes part in shadowing.
// RouteRootsFromEnv sets one for the user and project roots and leaves it empty for plugin and
// kits.
bool NativeRoot(const catalogRoot& r) { return !r.LockScope.empty(); }

// The row of the runtime the local catalog routes for.
const framework::BehaviourEntry* RoutedRuntime() {
  // Takes the first row whose behaviour has both members set. RouteRootsFromEnv calls
  // store_skills_root without testing it again, so this check is its precondition.
  for (const framework::BehaviourEntry& e : framework::BehaviourEntries()) {
    const framework::Behaviour* b = framework::FindBehaviour(e.id);
    if (b != nullptr && b->local_skills != nullptr && b->store_skills_root != nullptr) return &e;
  }
  return nullptr;
}

// Empty when no row qualifies. The same id selects the lock target and is stamped on installed
// entries, so the two agree.
std::string RoutedRuntimeId() {
  const framework::BehaviourEntry* e = RoutedRuntime();
  return e == nullptr ? std::string() : std::string(e->id);
}

// A link, a device, a pipe or a socket: nothing a skill directory may be.
bool Irregular(const fsutil::FileInfo& fi) { return fi.IsSymlink() || fi.IsIrregular(); }

// Wraps the sentinel error so that refused() can still recognise it after the detail is added to
// the message.
Error Traversal(std::string detail) {
  return Error::Wrapping(fsutil::ErrPathTraversal().Message() + ": " + detail,
                         {fsutil::ErrPathTraversal()});
}

// Tells a path refused for its shape from an ordinary read failure. The kit scan reports the first
// as a skipped entry and the second as an unreadable kit.
bool refused(const Error& e) { return errors::Is(e, fsutil::ErrPathTraversal()); }

// The child directory name of parent, opened without following a link;
// the anchored open itself refuses a directory swapped for another (or for
// a link) between the look and the open.
Result<fsutil::Root> OpenRealDir(const fsutil::Root& parent, const std::string& name) {
  // Lstat describes a link itself rather than what it points to, so a link fails the test on the
  // next line. A missing name keeps its own error, which lets ScanKits pass over it quietly.
  ZV_ASSIGN_OR_RETURN(fsutil::FileInfo before, parent.Lstat(name));
  if (!before.IsDir() || Irregular(before)) return Traversal(name + " is not a plain directory");
  return fsutil::OpenDescendantRootNoFollow(parent, name, false, 0);
}

Result<std::string> ReadBoundedSkill(const fsutil::Root& dir) {
  ZV_ASSIGN_OR_RETURN(fsutil::FileInfo look, dir.Lstat("SKILL.md"));
  // A pipe in its place would hold the open below until someone writes.
  if (!look.IsRegular()) return Traversal("SKILL.md is not a regular file");
  ZV_ASSIGN_OR_RETURN(fsutil::OpenedFile opened, fsutil::OpenFileNoFollow(dir, "SKILL.md"));
  // Refuses a large file before any of it is loaded, using the size reported with the open file.
  if (opened.info.size > kMaxRouteSkillBytes)
    return Error::New(fmt::format("SKILL.md is larger than {} bytes", kMaxRouteSkillBytes));
  // Asks for one byte more than the limit. A result of limit + 1 bytes shows that the file grew
  // after its size was checked; a result of exactly the limit is accepted.
  ZV_ASSIGN_OR_RETURN(std::string text,
                      opened.file.ReadAll(static_cast<size_t>(kMaxRouteSkillBytes) + 1));
  if (static_cast<int64_t>(text.size()) > kMaxRouteSkillBytes)
    return Error::New(
        fmt::format("SKILL.md grew past {} bytes while reading", kMaxRouteSkillBytes));
  return text;
}

// Formerly `sideEffects`.
std::string SideEffectsOf(const fsutil::Root& dir) {
  // A missing, linked or unreadable scripts entry, or one that is a plain file, counts as
  // "instructions".
  auto look = dir.Lstat("scripts");
  return look.ok() && look->IsDir() && !Irregular(*look) ? "scripts" : "instructions";
}

struct RecordedSkill {
  std::string Identity, Provider, Kit;
};

// Finds the identity the skill state recorded for a directory. Each nullopt sends the caller back
// to the identity derived from the directory name, so any doubt about the record ends there rather
// than in an error.
std::optional<RecordedSkill> RecordedOwner(const skillstate::Lock* lock, const std::string& alias,
                                           const std::vector<skillstate::ReceiptOwner>& owners) {
  if (owners.empty() || strutil::HasPrefix(alias, kKitPrefix)) return std::nullopt;
  // Several owners may share one projected directory, but they must agree on its identity;
  // otherwise there is no single answer to give.
  for (const auto& o : owners)
    if (o.Identity != owners.front().Identity) return std::nullopt;
  const skillstate::ReceiptOwner* chosen = &owners.front();
  // A personal kit is preferred wherever it stands in the list. With owners "x" and
  // "personal:mine" the second is chosen, and the nine characters of "personal:" are cut to give
  // the kit "mine".
  for (const auto& o : owners) {
    if (strutil::HasPrefix(o.Owner, "personal:")) {
      chosen = &o;
      break;
    }
  }
  const std::string& identity = chosen->Identity;
  if (strutil::HasPrefix(identity, "@zolvane/")) return std::nullopt;
  // The identity comes from stored state, so it must be well formed and must fit the directory
  // alias before it replaces the derived one.
  if (skillroute::ValidateIdentity(identity).failed()) return std::nullopt;
  if (skillroute::ValidateDirectoryAlias(identity, alias).failed()) return std::nullopt;
  std::string kit = strutil::HasPrefix(chosen->Owner, "personal:") ? chosen->Owner.substr(9) : "";
  if (lock == nullptr) return std::nullopt;
  // The receipt alone is not enough: the lock must hold an entry for the same identity and owner,
  // and that entry must name a provider.
  auto hit = lock->OwnerEntry(identity, chosen->Owner);
  if (!hit) return std::nullopt;
  std::string provider = hit->source.Str("provider");
  if (provider.empty()) return std::nullopt;
  return RecordedSkill{identity, std::move(provider), std::move(kit)};
}

// Makes a path absolute against the working directory, so "./kits" in /work becomes /work/kits.
// The error_code overload returns a failure instead of throwing.
Result<std::string> AbsClean(const std::string& p) {
  if (pathx::IsAbs(p)) return pathx::Clean(p);
  std::error_code ec;
  std::filesystem::path wd = std::filesystem::current_path(ec);
  if (ec) return Error::New("resolve the working directory: " + ec.message());
  return pathx::Clean(pathx::Join({wd.string(), p}));
}

// Both members may stay empty: a root with no receipt, or with a receipt for another directory,
// has nothing recorded and nothing to report.
struct projections {
  std::map<std::string, RecordedSkill> locked;  // NOLINT(readability-identifier-naming)
  std::optional<Diagnostic> diagnostic;
};

// What the skill state recorded about the directories it projected into
// this native root; nothing when it describes another directory.
projections RecordedProjections(const catalogRoot& r) {
  projections out;
  const std::vector<std::string> subject{RootSubject(r)};
  // Without a home there is no state to load, so the root is still scanned and its plain skills
  // get identities derived from their names.
  if (r.LockHome.empty()) {
    out.diagnostic = Diag("catalog.lock_unreadable", kNoHome, subject);
    return out;
  }
  // An ownership failure gets its own diagnostic with the cause attached; other failures share the
  // general unreadable one. Neither stops the scan of the root.
  auto fail = [&](const Error& e) {
    if (skilltransition::LifecycleCode(e) == "ownership.unowned_path")
      out.diagnostic =
          Diag("catalog.lock_untrusted", std::string(kLockUntrusted) + e.Message(), subject);
    else
      out.diagnostic = Diag("catalog.lock_unreadable", kLockUnreadable, subject);
  };
  auto home = AbsClean(r.LockHome);
  if (!home.ok()) {
    fail(home.error());
    return out;
  }
  auto scope = skilltransition::LoadVendraScope(*home, pathx::Clean(r.LockProject), r.LockScope);
  if (!scope.ok()) {
    fail(scope.error());
    return out;
  }
  auto target = scope->ResolveTarget(RoutedRuntimeId());
  if (!target.ok()) {
    fail(target.error());
    return out;
  }
  const skilltransition::VendraTarget& t = **target;
  // No receipt means that nothing was projected here, which is a normal state and not worth a
  // warning.
  if (!t.receipt) return out;
  const std::string recorded = t.receipt->Target().RootIdentity;
  if (recorded.empty()) return out;
  auto now = skillstore::IdentityOf(r.Dir);
  if (!now.ok()) {
    out.diagnostic = Diag("catalog.lock_unreadable", kLockUnreadable, subject);
    return out;
  }
  // The receipt applies to the directory it was written for. If another directory now stands at
  // the same path, matching by alias would give recorded identities to unrelated skills.
  if (*now != recorded) return out;
  for (const skillstate::Object& proj : t.receipt->Projections()) {
    const std::string alias = proj.Str("alias");
    if (auto rec = RecordedOwner(&scope->lock, alias, skillstate::ProjectionOwners(proj)))
      out.locked[alias] = std::move(*rec);
  }
  return out;
}

struct RootScan {
  const catalogRoot* root = nullptr;
  std::vector<Entry> entries;
  std::vector<Diagnostic> diags;
  std::map<std::string, RecordedSkill> locked;  // NOLINT(readability-identifier-naming)
  // Names present in a native root but not routable, such as links or unreadable skills. Entries
  // uses them to hold back a same-named copy in a later root.
  std::vector<std::string> held;
  std::vector<std::string> linkedLocal;
};

// Sets *err on failure and leaves it alone otherwise. A caller that ignores it sees a failed
// listing as an empty directory.
std::vector<std::string> SortedNames(const fsutil::Root& dir, Error* err) {
  auto listed = dir.ReadDir(".");
  if (!listed.ok()) {
    *err = listed.error();
    return {};
  }
  std::vector<std::string> names;
  for (const auto& e : *listed) names.push_back(e.name);
  // Directory listings come in no guaranteed order; sorting keeps entries and diagnostics the same
  // from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

// Scans one root and writes into the caller's RootScan. It keeps references to the context, the
// scan and the root, so all three must outlive it.
class scanner {
 public:
  // Dereferences scan.root, so the caller must set that pointer before constructing the scanner.
  scanner(const ctx::Context& ctx, RootScan& scan) : ctx_(ctx), s_(scan), r_(*scan.root) {}

  // Fails on cancellation or when the directory cannot be listed.
  Error ScanSkills(const fsutil::Root& dir, const std::string& kit) {
    Error listErr;
    std::vector<std::string> names = SortedNames(dir, &listErr);
    if (listErr) return listErr;
    for (const std::string& name : names) {
      if (ctx_.Done()) return ctx_.Err();
      // A problem with a single skill becomes a diagnostic inside this call, so the remaining
      // names are still scanned.
      ScanSkillDir(dir, name, kit, true);
    }
    return {};
  }

  Error ScanKits(const fsutil::Root& dir) {
    Error listErr;
    std::vector<std::string> names = SortedNames(dir, &listErr);
    if (listErr) return listErr;
    // In the plugin root a link is reported if its name carries the kit prefix; other linked names
    // are passed over silently. In the other kits root each visible link is reported.
    const bool plugin = r_.Name == "plugin";
    for (const std::string& name : names) {
      if (ctx_.Done()) return ctx_.Err();
      if (HiddenName(name)) continue;
      auto look = dir.Lstat(name);
      if (!look.ok()) {
        // An entry that vanished between the listing and this look is not a fault of the kit, so
        // it gets no diagnostic.
        if (!fsutil::IsNotExist(look.error())) UnreadableKit(name);
        continue;
      }
      if (Irregular(*look)) {
        if (!plugin || strutil::HasPrefix(name, kKitPrefix))
          s_.diags.push_back(Diag("catalog.entry_skipped", kLinkSkipped, {name}));
        continue;
      }
      if (!look->IsDir()) continue;
      auto kitDir = OpenRealDir(dir, name);
      if (!kitDir.ok()) {
        if (fsutil::IsNotExist(kitDir.error())) continue;
        if (refused(kitDir.error()))
          s_.diags.push_back(Diag("catalog.entry_skipped", kLinkSkipped, {name}));
        else
          UnreadableKit(name);
        continue;
      }
      // A plugin directory "zv-foo" gives the kit name "foo", while a directory in the kits root
      // keeps its full name.
      std::string alias =
          plugin && strutil::HasPrefix(name, kKitPrefix) ? name.substr(kKitPrefix.size()) : name;
      Error e = ScanKitSkills(*kitDir, name, alias);
      (void)kitDir->Close();
      // ScanKitSkills returns an error for cancellation alone and turns its other failures into
      // diagnostics, so one unreadable kit does not end the scan of the rest.
      if (e) return e;
    }
    return {};
  }

 private:
  void UnreadableKit(const std::string& rel) {
    s_.diags.push_back(Diag("catalog.root_unreadable", kKitUnreadable,
                            {r_.Name + " " + pathx::Join({r_.Dir, rel})}));
  }

  Error ScanKitSkills(const fsutil::Root& kitDir, const std::string& kitName,
                      const std::string& alias) {
    const std::string rel = pathx::Join({kitName, "skills"});
    auto look = kitDir.Lstat("skills");
    if (!look.ok()) {
      // A kit without a skills directory simply has no skills; other look failures are reported.
      if (!fsutil::IsNotExist(look.error())) UnreadableKit(rel);
      return {};
    }
    if (Irregular(*look) || !look->IsDir()) {
      s_.diags.push_back(Diag("catalog.entry_skipped", kLinkSkipped, {alias + "/skills"}));
      return {};
    }
    auto skills = OpenRealDir(kitDir, "skills");
    if (!skills.ok()) {
      if (refused(skills.error()))
        s_.diags.push_back(Diag("catalog.entry_skipped", kLinkSkipped, {alias + "/skills"}));
      else
        UnreadableKit(rel);
      return {};
    }
    Error e = ScanSkills(*skills, alias);
    (void)skills->Close();
    if (e) {
      // ScanSkills returns the same kind of value for cancellation and for a failed listing, so
      // the context is asked which it was. A failed listing comes before any skill is added, so no
      // partial kit is left behind.
      if (ctx_.Done()) return ctx_.Err();
      UnreadableKit(rel);
    }
    return {};
  }

  // Examines one candidate directory. top is true for a direct child of a skills directory and
  // false for a skill found inside another skill, which limits the search to one nested level.
  void ScanSkillDir(const fsutil::Root& dir, const std::string& name, const std::string& kit,
                    bool top) {
    if (HiddenName(name)) return;
    const bool installed = r_.Location == skillroute::kLocationInstalled;
    // Inside an installed kit only prefixed directories count as skills, and others are left out
    // without a diagnostic. The kits root is not an installed location, so there a bad name
    // reaches AddSkill and is reported.
    if (installed && r_.Layout == RootLayout::layoutKits && !strutil::HasPrefix(name, kKitPrefix))
      return;
    const std::string rel = kit.empty() ? name : kit + "/" + name;
    // True for an unprefixed directory directly in a native root. Such a skill gets a recorded or
    // @local identity, can block its name for later roots, and is not searched for nested skills.
    const bool plainNative = r_.Layout == RootLayout::layoutSkills && installed && kit.empty() &&
                             top && !strutil::HasPrefix(name, kKitPrefix);
    auto look = dir.Lstat(name);
    if (!look.ok()) return;
    if (Irregular(*look)) {
      if (plainNative) {
        // The link is not followed, but its name is remembered, because a later root's copy might
        // not be the one that Claude Code lists.
        s_.held.push_back(name);
        s_.linkedLocal.push_back(r_.Name + " " + rel);
      } else {
        s_.diags.push_back(Diag("catalog.entry_skipped", kLinkSkipped, {rel}));
      }
      return;
    }
    if (!look->IsDir()) return;
    auto skillDir = OpenRealDir(dir, name);
    if (!skillDir.ok()) {
      if (plainNative) s_.held.push_back(name);
      s_.diags.push_back(Diag("catalog.entry_skipped", kLinkSkipped, {rel}));
      return;
    }
    // False means that the directory has a skill that could not be used. One without SKILL.md
    // returns true, so it does not block its name.
    if (!AddSkill(*skillDir, kit, name, rel, !top, plainNative) && plainNative)
      s_.held.push_back(name);
    if (top && !plainNative) {
      Error listErr;
      // A listing failure is ignored here: the parent skill has already been handled, and the
      // empty list just yields no nested skills.
      for (const std::string& child : SortedNames(*skillDir, &listErr))
        if (strutil::HasPrefix(child, kKitPrefix)) ScanSkillDir(*skillDir, child, kit, false);
    }
    (void)skillDir->Close();
  }

  bool AddSkill(const fsutil::Root& dir, const std::string& kit, const std::string& name,
                const std::string& rel, bool nested, bool plainNative) {
    Entry e;
    e.Alias = name;
    e.Kit = kit;
    // Held back until SKILL.md has been read, so a directory with an unsuitable name and no
    // SKILL.md is not reported as a bad skill.
    Error identityErr;
    std::string_view refusal;
    if (plainNative) {
      refusal = kBadLocalName;
      e.Provider = "local";
      // A recorded identity takes precedence over the one derived from the directory name, and
      // brings its provider and kit with it.
      if (auto rec = s_.locked.find(name); rec != s_.locked.end()) {
        e.Identity = rec->second.Identity;
        e.Provider = rec->second.Provider;
        e.Kit = rec->second.Kit;
      } else {
        auto id = skillroute::LocalSkillIdentity(name);
        if (id.ok())
          e.Identity = id->identity;
        else
          identityErr = id.error();
      }
    } else {
      refusal = kBadKitName;
      e.Provider = "kit";
      auto id = skillroute::KitSkillIdentity(name);
      if (id.ok())
        e.Identity = id->identity;
      else
        identityErr = id.error();
    }
    auto text = ReadBoundedSkill(dir);
    if (!text.ok()) {
      // Not a skill directory at all, so it is neither reported nor counted as held.
      if (fsutil::IsNotExist(text.error())) return true;
      s_.diags.push_back(Diag("catalog.entry_skipped", kUnsafeSkill, {rel}));
      return false;
    }
    if (identityErr) {
      s_.diags.push_back(Diag("catalog.entry_skipped", refusal, {rel}));
      return false;
    }
    skillroute::SkillDoc doc = skillroute::ParseSkillMarkdown(*text);
    if (doc.ExposureWarning)
      s_.diags.push_back(Diag("skill.exposure_unreadable",
                              "SKILL.md frontmatter could not be read reliably; treated as AUTO",
                              {rel}));
    e.Description = doc.Description;
    e.WhenToUse = doc.WhenToUse;
    e.Exposure = doc.Exposure;
    // A nested skill is lowered from AUTO to explicit exposure; any other declared exposure is
    // kept.
    if (nested && e.Exposure == skillroute::kExposureAuto)
      e.Exposure = std::string(skillroute::kExposureExplicit);
    e.SideEffects = SideEffectsOf(dir);
    const bool installed = r_.Location == skillroute::kLocationInstalled;
    if (installed) e.Runtime = RoutedRuntimeId();
    if (!installed) e.Origin = "local-dev";
    e.Location = r_.Location;
    e.Root = r_.Name;
    s_.entries.push_back(std::move(e));
    return true;
  }

  const ctx::Context& ctx_;
  RootScan& s_;
  const catalogRoot& r_;
};

// The skills state means that the root could be read, even if nothing was found; Entries then
// describes it as "no skills".
enum class rootState { missing, unreadable, skills };

struct scanResult {
  RootScan scan;  // NOLINT(readability-identifier-naming)
  rootState state = rootState::skills;
};

// Returns an error for cancellation alone. A missing or unreadable root yields a result with that
// state, so the other roots are still scanned.
Result<scanResult> ScanRoot(const ctx::Context& ctx, const catalogRoot& r) {
  if (ctx.Done()) return ctx.Err();
  scanResult out;
  out.scan.root = &r;
  auto root = fsutil::Root::Open(r.Dir);
  if (!root.ok()) {
    if (fsutil::IsNotExist(root.error())) {
      out.state = rootState::missing;
    } else {
      out.scan.diags.push_back(Diag("catalog.root_unreadable", kRootUnreadable, {RootSubject(r)}));
      out.state = rootState::unreadable;
    }
    return out;
  }
  // Must come before the scan, because AddSkill looks each plain name up in scan.locked.
  if (NativeRoot(r)) {
    projections p = RecordedProjections(r);
    if (p.diagnostic) out.scan.diags.push_back(std::move(*p.diagnostic));
    out.scan.locked = std::move(p.locked);
  }
  scanner sc(ctx, out.scan);
  Error e = r.Layout == RootLayout::layoutKits ? sc.ScanKits(*root) : sc.ScanSkills(*root, "");
  (void)root->Close();
  if (e) {
    if (ctx.Done()) return ctx.Err();
    out.scan.entries.clear();
    out.scan.diags.push_back(Diag("catalog.root_unreadable", kRootUnreadable, {RootSubject(r)}));
    out.state = rootState::unreadable;
    return out;
  }
  if (!out.scan.linkedLocal.empty())
    out.scan.diags.push_back(Diag("catalog.entry_skipped", kLinkedLocal, out.scan.linkedLocal));
  return out;
}

// The earlier native root wins, as Claude Code lists it.
std::vector<Entry> ShadowNative(std::map<std::string, Entry>& seen,
                                std::map<std::string, std::string>& unread,
                                std::vector<Entry> entries, std::vector<Diagnostic>& diags) {
  std::vector<Entry> kept;
  for (Entry& e : entries) {
    // Names are compared by group key rather than by raw spelling, and the held names in unread
    // are stored under the same key.
    const std::string key = skillroute::GroupKey(e.Alias);
    if (auto s = seen.find(key); s != seen.end()) {
      // A copy with the same identity in a later root is kept, and two entries from one root never
      // shadow each other. A later copy is dropped when both root and identity differ.
      if (s->second.Root != e.Root && s->second.Identity != e.Identity) {
        diags.push_back(Diag("catalog.shadowed", kShadowedIdentity,
                             {fmt::format("{}: {} ({}) over {} ({})", e.Alias, s->second.Identity,
                                          s->second.Root, e.Identity, e.Root)}));
        continue;
      }
    } else if (auto u = unread.find(key); u != unread.end()) {
      diags.push_back(Diag("catalog.shadowed", kShadowedUnread,
                           {fmt::format("{}: unread copy ({}) over {} ({})", e.Alias, u->second,
                                        e.Identity, e.Root)}));
      continue;
    }
    // Copies the entry before the next line moves it away. try_emplace keeps the first entry for a
    // key, so later roots are compared with the earliest copy.
    seen.try_emplace(key, e);
    kept.push_back(std::move(e));
  }
  return kept;
}

std::string CwdOrEmpty() {
  std::error_code ec;
  std::filesystem::path wd = std::filesystem::current_path(ec);
  return ec ? std::string() : wd.string();
}

}  // namespace

Result<skillroute::CatalogAnswer> LocalCatalog::Entries(const ctx::Context& ctx) const {
  skillroute::CatalogAnswer answer;
  if (storeRequested_) answer.warnings.push_back(Diag("store.unavailable", kStoreUnavailable));
  std::map<std::string, Entry> seen;
  std::map<std::string, std::string> unread;
  std::vector<std::string> states;
  for (size_t i = 0; i < roots_.size(); ++i) {
    const catalogRoot& r = roots_[i];
    ZV_ASSIGN_OR_RETURN(scanResult res, ScanRoot(ctx, r));
    for (Diagnostic& d : res.scan.diags) answer.warnings.push_back(std::move(d));
    std::vector<Entry> entries = std::move(res.scan.entries);
    if (NativeRoot(r)) {
      entries = ShadowNative(seen, unread, std::move(entries), answer.warnings);
      // Added after ShadowNative has run for this root, so its unread names affect later roots and
      // not its own entries.
      for (const std::string& name : res.scan.held)
        unread.try_emplace(skillroute::GroupKey(name), r.Name);
    }
    for (Entry& e : entries) {
      // The rank is the root's position in the list, so entries from earlier roots have lower
      // numbers.
      e.Rank = static_cast<int>(i);
      answer.entries.push_back(std::move(e));
    }
    // Gets one element per root, in step with roots_, because the empty-catalog warning pairs the
    // two by index.
    states.push_back(res.state == rootState::missing      ? "missing"
                     : res.state == rootState::unreadable ? "unreadable"
                                                          : "no skills");
  }
  if (answer.entries.empty()) {
    std::vector<std::string> subjects;
    for (size_t i = 0; i < roots_.size(); ++i)
      subjects.push_back(RootSubject(roots_[i]) + " (" + states[i] + ")");
    answer.warnings.push_back(Diag("catalog.empty", kEmpty, std::move(subjects)));
  }
  return answer;
}

// Keeps the first of several roots that name the same directory. If the user and project roots
// coincide, the user root stays and its skills are not listed twice.
std::vector<catalogRoot> UniqueRoots(std::vector<catalogRoot> roots) {
  std::vector<catalogRoot> out;
  std::set<std::string> keys;
  for (catalogRoot& r : roots) {
    std::string key = pathx::Clean(r.Dir);
    // Falls back to the cleaned path as the key when the working directory cannot be resolved.
    if (auto abs = AbsClean(r.Dir); abs.ok()) key = *abs;
    if (!keys.insert(key).second) continue;
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<catalogRoot>> RouteRootsFromEnv() {
  std::error_code ec;
  std::filesystem::path wdPath = std::filesystem::current_path(ec);
  if (ec) return Error::New("skills route: resolve the current project: " + ec.message());
  const std::string wd = wdPath.string();
  // The native roots are the ones the Claude Code row says it lists skills
  // from; its home follows the row's own variables.
  const framework::BehaviourEntry* routed = RoutedRuntime();
  if (routed == nullptr)
    return Error::New("skills route: resolve the Claude home: no runtime lists local skills");
  // FindBehaviour is dereferenced without a test because RoutedRuntime has already checked this
  // row and its store_skills_root.
  const auto skillsRootOf = framework::FindBehaviour(routed->id)->store_skills_root;
  auto user = skillsRootOf(true, wd);
  if (!user.ok()) return Errorf("skills route: resolve the Claude home: {}", user.error());
  auto project = skillsRootOf(false, wd);
  if (!project.ok())
    return Errorf("skills route: resolve the current project: {}", project.error());
  auto plugins = framework::ResolvePluginsRoot("");
  if (!plugins.ok()) return Errorf("skills route: resolve the plugin root: {}", plugins.error());
  // An unresolvable home is reported by the native roots themselves.
  const std::string home = env::ProductHome();
  std::string kits = env::Get("ZOLVANE_KITS_DIR");
  if (kits.empty()) kits = "./kits";
  const std::string installed(skillroute::kLocationInstalled);
  // The order matters: it becomes the rank of the entries, and with user ahead of project the user
  // copy wins in ShadowNative.
  std::vector<catalogRoot> roots{
      {"user", *user, RootLayout::layoutSkills, installed,
       std::string(skilltransition::kScopeGlobal), home, wd},
      {"project", *project, RootLayout::layoutSkills, installed,
       std::string(skilltransition::kScopeProject), home, wd},
      {"plugin", *plugins, RootLayout::layoutKits, installed, "", "", ""},
      {"kits", kits, RootLayout::layoutKits, std::string(kAvailable), "", "", ""},
  };
  return UniqueRoots(std::move(roots));
}

bool SkillStoreRequested() {
  const featureflags::Flag* flag = featureflags::Find("skill_store");
  if (flag == nullptr) return false;
  // The flag must be switched on explicitly; being on by default does not count as a request.
  const featureflags::ExplicitState st = flag->Explicit();
  return st.is_explicit && st.on;
}

skillroute::RouteResult RouteLocal(const ctx::Context& ctx, const std::vector<catalogRoot>& roots,
                                   std::string_view intent, std::string_view explicitName) {
  auto catalog = std::make_shared<const LocalCatalog>(roots, SkillStoreRequested());
  return skillroute::New(catalog).Route(ctx, intent, explicitName, "", 0);
}

// Returns a base that is fit for prefix replacement, or an empty string, which Shorten takes as
// nothing to replace. Relative paths and file system roots are turned away, since a root would
// match at the start of unrelated paths.
std::string CleanBase(std::string_view path) {
  if (path.empty()) return {};
  std::string p = pathx::Clean(path);
  if (!pathx::IsAbs(p) || p == "/") return {};
  // A volume root ("C:\").
  if (p.size() == 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) return {};
  return p;
}

// Replaces base where it stands as a whole path prefix. With base "/home/u" and replacement "~",
// "(/home/u/x)" becomes "(~/x)", while "/home/user/x" stays as it is because the match is followed
// by "s".
std::string ReplacePathPrefix(std::string_view text, std::string_view base, std::string_view repl) {
  // An empty base would match at each position without moving from forward, and the loop below
  // would not end.
  if (base.empty()) return std::string(text);
  auto before = [](char c) { return c == ' ' || c == '(' || c == '"' || c == '\''; };
  auto after = [](char c) {
    return c == '\\' || c == '/' || c == ' ' || c == ')' || c == ',' || c == ':' || c == '"' ||
           c == '\'';
  };
  std::string out;
  size_t from = 0;
  while (true) {
    const size_t at = text.find(base, from);
    if (at == std::string_view::npos) break;
    const size_t end = at + base.size();
    const bool okBefore = at == 0 || before(text[at - 1]);
    const bool okAfter = end == text.size() || after(text[end]);
    out.append(text.substr(from, at - from));
    out.append(okBefore && okAfter ? repl : base);
    // The search continues in the original text, so inserted replacements are not scanned again.
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

std::string DisplayPaths::Shorten(std::string_view text) const {
  std::string s(text);
  auto apply = [&](const std::string& base, std::string_view repl) {
    if (!base.empty()) s = ReplacePathPrefix(s, base, repl);
  };
  // The longer base goes first. With home /home/u and cwd /home/u/p, "/home/u/p/x" becomes "./x";
  // replacing home first would give "~/p/x", which cwd no longer matches. On equal lengths cwd
  // wins.
  if (home.size() > cwd.size()) {
    apply(home, "~");
    apply(cwd, ".");
  } else {
    apply(cwd, ".");
    apply(home, "~");
  }
  return s;
}

DisplayPaths DisplayPathsFromEnv() {
  return DisplayPaths{CleanBase(CwdOrEmpty()), CleanBase(env::UserHome())};
}

}  // namespace zv::routecatalog
