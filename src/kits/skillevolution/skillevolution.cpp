// The kits source and the base resolver of the skill improvement commands.
#include "kits/skillevolution/skillevolution.h"

#include <algorithm>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitsource/kitsource.h"
#include "core/personalkit/errors.h"
#include "core/remote_registry/registry.h"
#include "core/skillevolve/errors.h"
#include "core/skillevolve/propose.h"
#include "core/skillevolve/store.h"
#include "core/skilloverlay/apply.h"
#include "kits/personalkitengine/kit_foundations.h"
#include "kits/personalkitengine/kit_transition.h"
#include "kits/routecatalog/routecatalog.h"
#include "kits/skilltransition/apply.h"
#include "kits/skilltransition/projection.h"
#include "kits/skilltransition/scope.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"

namespace zv::skillevolution {

namespace {

namespace se = skillevolve;
using DirSource = std::shared_ptr<const personalkit::KitsDirSource>;

bool IsDirectory(const std::string& path) {
  auto st = fsutil::Stat(path);
  return st.ok() && st->IsDir();
}

// Turns the uniquely owned source into a shared one, because the composed source points many kits
// at the same opened directory.
Result<DirSource> OpenKitsDir(const std::string& dir) {
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<personalkit::KitsDirSource> src,
                      personalkit::KitsDirSource::New(dir));
  return DirSource(std::move(src));
}

// A manifest with a single extend makes the cache lookup answer for exactly this kit and version.
personalkit::Manifest OnePin(const std::string& kit, const std::string& version) {
  personalkit::Manifest m;
  personalkit::Extend e;
  e.Kit = kit;
  e.Version = version;
  m.Extends.push_back(e);
  return m;
}

Error NotAvailable(std::string_view kit) {
  return BaseUnresolved("kit " + std::string(kit) + " is not available");
}

}  // namespace

// ---- the composed source ---------------------------------------------------

Status EvolveKitsSource::Add(const ctx::Context& ctx, DirSource dir) {
  // Kits already held keep the directory they have, so the order of Add calls decides which
  // directory answers for a kit found in several.
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> ids, dir->InstallableKits(ctx));
  for (const std::string& id : ids)
    if (!Holds(id)) Pin(id, dir);
  return {};
}

void EvolveKitsSource::Pin(const std::string& kit, DirSource dir) {
  // emplace leaves an existing entry alone, and the name is listed only when the insert took
  // place, so kits_ holds no duplicates and matches the keys of by_.
  if (by_.emplace(kit, std::move(dir)).second) kits_.push_back(kit);
}

// Names are listed in order of arrival until this runs, so the builders call it last, after every
// Pin and Add.
void EvolveKitsSource::Sort() { std::sort(kits_.begin(), kits_.end()); }

Result<std::vector<std::string>> EvolveKitsSource::InstallableKits(const ctx::Context&) const {
  return kits_;
}

Result<personalkit::KitInfo> EvolveKitsSource::Kit(const ctx::Context& ctx,
                                                   std::string_view id) const {
  auto it = by_.find(id);
  if (it == by_.end()) return NotAvailable(id);
  return it->second->Kit(ctx, id);
}

Result<skilloverlay::Tree> EvolveKitsSource::SkillTree(const ctx::Context& ctx,
                                                       std::string_view kit,
                                                       std::string_view identity) const {
  auto it = by_.find(kit);
  if (it == by_.end()) return NotAvailable(kit);
  return it->second->SkillTree(ctx, kit, identity);
}

// ---- the kits choice ---------------------------------------------------------

EvolveKits NewEvolveKits(const std::string& flag) {
  // The flag wins over the environment variable, and a variable set to nothing counts as unset.
  // Only the fallback sets Defaulted, which is what opens the search of cached builds in Dirs and
  // ForManifest.
  if (!flag.empty()) return EvolveKits{flag, false};
  if (std::string v = env::Get("ZOLVANE_KITS_DIR"); !v.empty()) return EvolveKits{v, false};
  return EvolveKits{"./kits", true};
}

std::string EvolveKits::Where() const {
  return Defaulted ? "the kits directory or the cached installed kit builds" : "the kits directory";
}

std::vector<std::string> EvolveKits::Dirs() const {
  // A directory the user named is the whole answer, there or not.
  if (!Defaulted) return {Dir};
  // The local directory goes first and cached builds follow in name order. A cache root that
  // cannot be found or listed ends the search with what was collected so far instead of an error.
  std::vector<std::string> out;
  if (IsDirectory(Dir)) out.push_back(Dir);
  auto root = remote_registry::CacheBaseDir();
  if (!root.ok()) return out;
  auto names = fsutil::ListDirNames(*root);
  if (!names.ok()) return out;
  std::vector<std::string> sorted = *names;
  std::sort(sorted.begin(), sorted.end());
  for (const std::string& kit : sorted) {
    // A kit the local directory already holds is passed over, so its local copy is used and its
    // cached build is not offered beside it.
    if (!kitsource::IsValidKitID(kit) || !IsDirectory(pathx::Join({*root, kit})) ||
        personalkitengine::HasKit(Dir, kit))
      continue;
    const std::string version = personalkitengine::InstalledKitVersionSlot()(kit);
    if (version.empty()) continue;
    std::string dir = personalkitengine::CachedFoundationKitsDir(Dir, OnePin(kit, version));
    // Getting Dir back means no cached build was picked; pushing it would list the local directory
    // twice, or list it although it does not exist.
    if (dir != Dir) out.push_back(std::move(dir));
  }
  return out;
}

Result<std::unique_ptr<EvolveKitsSource>> EvolveKits::Source(const ctx::Context& ctx) const {
  const std::vector<std::string> dirs = Dirs();
  if (dirs.empty())
    return BaseUnresolved(
        "no kits directory was found and no globally installed kit has a cached build; install one "
        "with `zv kit "
        "init <kit> --global` (or restore the build of an installed kit with `zv kit refresh <kit> "
        "--global`), or "
        "pass --kits-dir <dir> (or set ZOLVANE_KITS_DIR) pointing at an Zolvane checkout's kits/");
  auto src = std::make_unique<EvolveKitsSource>();
  // Directories are added in the order of Dirs, so the earlier one wins for a kit in both. One
  // that cannot be opened or listed fails the whole call.
  for (const std::string& dir : dirs) {
    ZV_ASSIGN_OR_RETURN(DirSource opened, OpenKitsDir(dir));
    ZV_TRY_STATUS(src->Add(ctx, opened));
  }
  src->Sort();
  return src;
}

Result<std::unique_ptr<personalkit::FoundationSource>> EvolveKits::ForManifest(
    const ctx::Context& ctx, const personalkit::Manifest& m) const {
  // A directory the user named serves every extend as it is; the cached builds are not consulted.
  if (!Defaulted) {
    ZV_ASSIGN_OR_RETURN(std::unique_ptr<personalkit::KitsDirSource> plain,
                        personalkit::KitsDirSource::New(Dir));
    return std::unique_ptr<personalkit::FoundationSource>(std::move(plain));
  }
  auto src = std::make_unique<EvolveKitsSource>();
  std::map<std::string, DirSource> opened;  // each directory once per call
  std::vector<DirSource> order;
  // The local directory is opened and queued but pins nothing yet, so that the manifest's pins are
  // placed before its kits are added.
  if (IsDirectory(Dir)) {
    ZV_ASSIGN_OR_RETURN(DirSource d, OpenKitsDir(Dir));
    opened[Dir] = d;
    order.push_back(d);
  }
  for (const personalkit::Extend& e : m.Extends) {
    // A registry foundation is not a kit; the first pin of a kit wins.
    if (e.Kit.empty() || src->Holds(e.Kit)) continue;
    // Each extend is looked up alone, so two pinned kits can come from two different cached
    // directories.
    personalkit::Manifest one;
    one.Extends.push_back(e);
    const std::string dir = personalkitengine::CachedFoundationKitsDir(Dir, one);
    // Falling back to the local directory is accepted only when it really holds the kit; otherwise
    // the call stops here with the way to restore the build.
    if (dir == Dir && !personalkitengine::HasKit(Dir, e.Kit))
      return BaseUnresolved(
          "kit " + e.Kit + "@" + e.Version + ", which local/" + m.Name +
          " extends, has no cached installed build and no ./kits holds it; restore its build with "
          "`zv kit refresh " +
          e.Kit +
          " --global`, or pass --kits-dir <dir> pointing at a kits "
          "directory that holds " +
          e.Kit + "@" + e.Version);
    auto it = opened.find(dir);
    if (it == opened.end()) {
      ZV_ASSIGN_OR_RETURN(DirSource d, OpenKitsDir(dir));
      it = opened.emplace(dir, d).first;
      order.push_back(d);
    }
    src->Pin(e.Kit, it->second);
  }
  // Runs after all pins, since Add skips kits already held: a pinned kit keeps its directory, and
  // the opened directories only supply the kits no extend pinned.
  for (const DirSource& d : order) ZV_TRY_STATUS(src->Add(ctx, d));
  src->Sort();
  return std::unique_ptr<personalkit::FoundationSource>(std::move(src));
}

// ---- the base resolver ------------------------------------------------------------

Error BaseUnresolved(std::string_view detail) {
  return se::MakeError(se::kCodeBaseUnresolved, detail);
}

// Trims, lowers the case, strips outer slashes and turns colons into dashes: " /Core:Review/ "
// becomes "core-review". Inner slashes stay, because the resolver splits kit from skill there. A
// reference of nothing but slashes or blanks gives an empty string.
std::string NormalizeSkillRef(std::string_view ref) {
  std::string s = strutil::ToLower(strutil::TrimSpace(ref));
  size_t b = s.find_first_not_of('/');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of('/');
  s = s.substr(b, e - b + 1);
  std::replace(s.begin(), s.end(), ':', '-');
  return s;
}

se::BaseResolver EvolveBase(EvolveKits kits, std::string home, bool shared) {
  // The resolver owns its copies of kits and home, so it may be called after the caller's values
  // are gone.
  return [kits = std::move(kits), home = std::move(home), shared](
             const ctx::Context& ctx, const std::string& ref) -> Result<se::Base> {
    auto base = ResolveEvolveBase(ctx, kits, home, ref, shared);
    // Errors that already carry an evolution code pass unchanged; any other is reworded below.
    if (base.ok() || !se::CodeOf(base.error()).empty()) return base;
    // The cause may name folders of the user; only its code is kept.
    std::string code = personalkit::CodeOf(base.error());
    return BaseUnresolved("the base of " + ref + " could not be read (" +
                          (code.empty() ? "unreadable" : code) + ")");
  };
}

// Looks for the reference among the skills that personal kits define themselves. A result with
// neither Err nor Decided set means nothing matched, and the caller goes on to the foundation
// kits; it must check Err first, since a failed root lookup sets Err without Decided.
LocalDecision ResolveLocalEvolveBase(const std::string& normalized) {
  LocalDecision d;
  auto root = personalkitengine::PersonalKitsRoot();
  if (!root.ok()) {
    d.Err = root.error();
    return d;
  }
  auto names = fsutil::ListDirNames(*root);
  // A root that cannot be listed counts as having no personal kits, so foundation skills still
  // resolve.
  if (!names.ok()) return d;
  std::vector<std::string> sorted = *names;
  std::sort(sorted.begin(), sorted.end());
  std::vector<se::Base> kept;
  for (const std::string& name : sorted) {
    if (personalkit::ValidateName(name) || !IsDirectory(pathx::Join({*root, name}))) continue;
    auto kit = personalkitengine::OpenPersonalKit(name);
    if (!kit.ok()) continue;
    for (const personalkit::LocalSkill& s : kit->manifest.Skills) {
      if (s.Identity != normalized && s.Alias != normalized) continue;
      auto tree = personalkit::LoadLocalSkill(*kit->root, s);
      // A matching skill that cannot be read settles the search with its error. Going on could
      // resolve a foundation skill of the same name in its place.
      if (!tree.ok()) {
        d.Decided = true;
        d.Err = tree.error();
        return d;
      }
      se::Base b;
      b.Identity = s.Identity;
      b.Alias = s.Alias;
      b.Kit = name;
      // The digest is taken before the tree is moved out on the next line.
      b.FoundationTreeDigest = tree->Digest();
      b.Tree = std::move(*tree);
      b.PriorPersonalKit = name;
      kept.push_back(std::move(b));
    }
  }
  if (kept.empty()) return d;
  d.Decided = true;
  // Several matches are refused rather than settled by name order, as a silent pick could change
  // the wrong skill.
  if (kept.size() > 1)
    d.Err = BaseUnresolved(normalized + " is a new skill of more than one personal kit");
  else
    d.Base = std::move(kept.front());
  return d;
}

// Looks in the global install records for a current overlay of this skill. If there is one, its
// stored composition replaces the tree, so a further improvement builds on what is running and not
// on the bare foundation skill. Without one the base returns unchanged.
Result<se::Base> WithPriorOverlay(const std::string& home, se::Base base) {
  ZV_ASSIGN_OR_RETURN(skilltransition::VendraScope sc,
                      skilltransition::LoadVendraScope(home, "", "global"));
  ZV_ASSIGN_OR_RETURN(auto records, personalkitengine::ReadKitRecords(sc));
  // The records are keyed "local/<name>", so they come in name order.
  for (const auto& [key, record] : records)
    for (const personalkitengine::KitRevisionPackage& p : record.current.packages) {
      if (p.identity != base.Identity || p.kind != "overlay") continue;
      const std::string name = key.starts_with("local/") ? key.substr(6) : key;
      ZV_ASSIGN_OR_RETURN(std::optional<skilltransition::StoredTree> stored,
                          skilltransition::ReleaseFromStore(home, p.compositionDigest));
      if (!stored)
        return BaseUnresolved("the running composition of " + base.Identity + " in " + name +
                              " is not in the skill store");
      ZV_ASSIGN_OR_RETURN(base.Tree, personalkitengine::TreeOf(*stored));
      base.PriorOverlayDigest = p.overlayDigest;
      base.PriorPersonalKit = name;
      // From here the digest names the foundation tree the overlay was built on, while Tree holds
      // the composition, so the two no longer belong together as they do in a plain base.
      base.FoundationTreeDigest = p.baseTreeDigest;
      return base;
    }
  return base;
}

// Returns the first other owner found for the skill across the global and project scopes. Scopes
// that do not load and runtimes without a target are skipped, so an empty string means that none
// was found in the rest.
std::string InstalledByOtherKit(const std::string& home, const std::string& kit,
                                const std::string& identity, const std::string& alias) {
  const std::string own = "kit:" + kit;
  auto wd = pathx::Abs(".");
  for (std::string_view scope : {"global", "project"}) {
    // Without a working directory the project scope has no place to load from; the global one is
    // still searched, with an empty path.
    if (scope == "project" && !wd.ok()) continue;
    auto sc = skilltransition::LoadVendraScope(home, wd.ok() ? *wd : std::string(), scope);
    if (!sc.ok()) continue;
    // The runtimes the skill store projects into.
    for (const std::string& runtime : skilltransition::StoreRuntimes()) {
      auto t = sc->ResolveTarget(runtime);
      if (!t.ok() || !*t) continue;
      if (std::string other = skilltransition::OtherKitOwner(*sc, **t, identity, alias, own);
          !other.empty())
        return other;
    }
  }
  return {};
}

Result<se::Base> ResolveEvolveBase(const ctx::Context& ctx, const EvolveKits& kits,
                                   const std::string& home, const std::string& ref, bool shared) {
  const std::string norm = NormalizeSkillRef(ref);
  if (norm.starts_with("local/"))
    return BaseUnresolved(
        ref + " is a personal kit skill; improve the foundation skill it overlays instead");
  // Personal kits are asked before foundation kits, so a skill defined there wins over a
  // foundation skill with the same alias.
  LocalDecision local = ResolveLocalEvolveBase(norm);
  if (local.Err) return local.Err;
  if (local.Decided) return local.Base;

  std::string kitPart, name = norm;
  // "core/review" splits into kit "core" and name "review". A reference starting with "@" is an
  // identity whose slash belongs to it, so it stays whole.
  if (size_t slash = norm.rfind('/'); slash != std::string::npos && !norm.starts_with("@")) {
    kitPart = norm.substr(0, slash);
    name = norm.substr(slash + 1);
  }
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<EvolveKitsSource> src, kits.Source(ctx));
  struct Hit {
    std::string Kit, Version;
    personalkit::SkillRef Skill;
  };
  std::vector<Hit> hits;
  std::map<std::string, int> counted;
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> ids, src->InstallableKits(ctx));
  for (const std::string& id : ids) {
    ZV_ASSIGN_OR_RETURN(personalkit::KitInfo info, src->Kit(ctx, id));
    for (const personalkit::SkillRef& s : info.Skills) {
      // Counted before the kit filter, so a skill that two kits ship is seen as shared even when
      // the reference names one of them.
      ++counted[s.Identity];
      if (!kitPart.empty() && kitPart != id) continue;
      // The "zv-" prefix may be left out: "review" finds the alias "zv-review". With a kit part,
      // norm still contains the slash, so the next line compares the bare name as well.
      bool match = s.Alias == norm || s.Identity == norm || s.Alias == "zv-" + norm;
      if (!kitPart.empty()) match = match || s.Alias == name || s.Alias == "zv-" + name;
      if (match) hits.push_back(Hit{id, info.Version, s});
    }
  }
  // The same identity shipped by several kits is one skill with several hits; only different
  // identities make the reference ambiguous.
  std::vector<std::string> distinct;
  for (const Hit& h : hits)
    if (std::find(distinct.begin(), distinct.end(), h.Skill.Identity) == distinct.end())
      distinct.push_back(h.Skill.Identity);
  if (distinct.empty()) {
    std::string detail = "no installable kit in " + kits.Where() + " ships " + ref;
    if (norm.starts_with("@") && !norm.starts_with("@zolvane/") && !norm.starts_with("@local/"))
      detail += "; evolution does not support Vendra packages yet";
    return BaseUnresolved(detail);
  }
  if (distinct.size() > 1) return BaseUnresolved(ref + " names more than one skill; use kit/alias");
  // The source lists its kits sorted, so among several kits shipping the skill the first by name
  // supplies the tree and version.
  const Hit& hit = hits.front();
  ZV_ASSIGN_OR_RETURN(skilloverlay::Tree tree, src->SkillTree(ctx, hit.Kit, hit.Skill.Identity));
  // Any one of these makes the skill shared: the caller's word, ownership by "core", or a second
  // kit shipping it. The install state is read only when none of them holds.
  bool isShared = shared || hit.Skill.OwnerKit == "core" || counted[hit.Skill.Identity] > 1;
  if (!isShared)
    isShared = !InstalledByOtherKit(home, hit.Kit, hit.Skill.Identity, hit.Skill.Alias).empty();
  se::Base b;
  b.Identity = hit.Skill.Identity;
  b.Alias = hit.Skill.Alias;
  b.Kit = hit.Kit;
  b.Version = hit.Version;
  b.Shared = isShared;
  b.FoundationTreeDigest = tree.Digest();
  b.Tree = std::move(tree);
  // An unshared skill is improved as an overlay, so an earlier overlay matters; a shared one skips
  // that lookup and gets a fork target instead.
  if (!isShared) return WithPriorOverlay(home, std::move(b));
  // "zv-review" gives the fork alias "review" and the identity "@local/review". If the check
  // rejects that target, Fork stays unset and the base is still returned.
  const std::string fork = b.Alias.starts_with("zv-") ? b.Alias.substr(3) : b.Alias;
  if (!personalkit::CheckForkTarget("@local/" + fork, fork))
    b.Fork = se::ForkTarget{"@local/" + fork, fork};
  return b;
}

se::BaseResolver RecordedBase(EvolveKits kits, std::string home, std::string_view id) {
  // An unreadable record is the engine's to report when it loads it.
  auto rec = se::LoadCandidate(home, id);
  const bool shared = rec.ok() && rec->Skill.Shared;
  return EvolveBase(std::move(kits), std::move(home), shared);
}

Result<se::Report> ProposeCandidate(const ctx::Context& ctx, const std::string& draftDir,
                                    const EvolveKits& kits, bool dryRun,
                                    const se::CollectRequest& req) {
  auto view = skilloverlay::OpenDirView(draftDir);
  if (!view.ok())
    return se::MakeError(se::kCodeCandidateInvalid, "the draft directory cannot be opened");
  se::ProposeRequest p;
  p.Collect = req;
  p.Draft = std::shared_ptr<const skilloverlay::DirView>(std::move(*view));
  // No sharing is assumed for a new draft; the resolver works it out from the kits and the install
  // state.
  p.ResolveBase = EvolveBase(kits, req.Home, false);
  p.DryRun = dryRun;
  p.Catalog = EvaluationCatalog(ctx, kits);
  return se::Propose(ctx, p);
}

// Offers the skills of every directory in Dirs as available routing entries. A catalog that cannot
// be read gives an empty list, not an error, so the proposal goes ahead without entries to compare
// with.
std::vector<skillroute::Entry> EvaluationCatalog(const ctx::Context& ctx, const EvolveKits& kits) {
  std::vector<routecatalog::catalogRoot> roots;
  for (const std::string& dir : kits.Dirs())
    roots.push_back(routecatalog::catalogRoot{"kits", dir, routecatalog::RootLayout::layoutKits,
                                              "available", "", "", ""});
  auto answer = routecatalog::LocalCatalog(std::move(roots), false).Entries(ctx);
  if (!answer.ok()) return {};
  return std::move(answer->entries);
}

}  // namespace zv::skillevolution
