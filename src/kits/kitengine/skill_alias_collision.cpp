/*
 * Decides before an install writes whether the skills it plans can share their place on disk with
 * the other owners of that place. CollectSkillProjectionPlan gathers the plans, and a Preflight
 * groups them by physical root and lower-cased alias. AddLegacyRecord then adds the claims of the
 * ownership records that LegacyRecordDirs and ReadLegacyRecords find. Plans have to go in first,
 * because a record counts only where it maps onto a planned alias.
 * RunSkillAliasPreflightWithCoPlans weighs the result: owners that disagree are refused in every
 * mode, while files that differ from their record are refused or returned as aliases for
 * SnapshotSkillAliasOverwrites to save.
 */
#include "kits/kitengine/skill_alias_collision.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "adapters/framework/behaviour.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/kitengine/apply.h"
#include "kits/kitpreflight/kitpreflight.h"
#include "install/skillstore/errors.h"
#include "install/skillstore/store.h"
#include "install/skilltree/tree.h"
#include "kits/kitengine/errors.h"
#include "kits/kitengine/paths.h"
#include "kits/kitengine/projectroute.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "platform/fsutil/winnames.h"
#include "platform/registryurl/registryurl.h"
#include "state/backups/capture.h"
#include "state/backups/scope.h"

namespace zv::kitengine {

namespace {

std::string Lower(std::string_view s) { return strutil::ToLower(s); }

std::string Slashes(std::string_view p) { return strutil::ReplaceAll(p, "\\", "/"); }

// Works on the text of the path, so links stay unresolved; PhysicalKey is what finds out that two
// paths mean one folder.
std::string AbsClean(const std::string& p) {
  if (pathx::IsAbs(p)) return pathx::Clean(p);
  std::error_code ec;
  return pathx::Join({std::filesystem::current_path(ec).string(), p});
}

bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The refusal of a link below a skills root.
Error LinkRefusal(const std::string& path) {
  return kitengine::CommandError(
      6, skillstore::NewError(skillstore::kCodeLinkRefused, path,
                              "skill alias preflight: a link below the skills "
                              "root is refused"));
}

}  // namespace

// ---- Plans ----------------------------------------------------------------

std::vector<SkillPlanSource> SkillPlanSourcesOf(const std::vector<PreparedTarget>& targets) {
  // The sources borrow raw pointers from targets, so they must not be used after targets is gone
  // or changed.
  std::vector<SkillPlanSource> out;
  out.reserve(targets.size());
  for (const PreparedTarget& t : targets)
    out.push_back({t.target, t.emitter.get(), t.prepared.get()});
  return out;
}

// True only for an emitter that is export-only and not also a global export. An emitter without
// the first interface gives false; one that is export-only but lacks the second gives true.
bool WritesOutsideRuntimeRoots(const framework::Emitter& emitter) {
  auto* eo = dynamic_cast<const framework::ExportOnlyEmitter*>(&emitter);
  if (eo == nullptr || !eo->ExportOnly()) return false;
  auto* ge = dynamic_cast<const framework::GlobalExportEmitter*>(&emitter);
  return ge == nullptr || !ge->GlobalExport();
}

std::string UnplannedSkillWriterError::Message() const {
  return fmt::format(
      "{}: the skill aliases kit {} writes for runtime {} cannot be checked: the runtime does not "
      "plan its skill projections. Install order, --force, --fresh and refresh never choose a "
      "winner. Install the kit for another runtime, or report this runtime as missing skill "
      "projections",
      kCodeSkillAliasCollision, Kit, Target);
}

Error NewUnplannedSkillWriterError(std::string kit, std::string target) {
  UnplannedSkillWriterError rec{std::move(kit), std::move(target)};
  // Built before rec is moved into the typed error, since the order in which call arguments are
  // evaluated would not guarantee it.
  std::string msg = rec.Message();
  return kitengine::CommandError(6, Error::Typed(std::move(msg), std::move(rec))
                                        .WithContractCode(std::string(kCodeSkillAliasCollision)));
}

// Asks the prepared targets one by one for the skills they would write. The first target that
// cannot be checked, or whose listing fails, ends the collection, so a returned plan covers every
// source that has skills to weigh.
Result<SkillProjectionPlan> CollectSkillProjectionPlan(const ctx::Context& ctx,
                                                       const std::string& kit,
                                                       const std::vector<std::string>& skill_names,
                                                       const std::string& project_dir,
                                                       const std::vector<SkillPlanSource>& sources) {
  SkillProjectionPlan plan;
  plan.Kit = kit;
  plan.ProjectDir = project_dir;
  for (const SkillPlanSource& s : sources) {
    auto* lister = dynamic_cast<const framework::PreparedSkillProjections*>(s.prepared);
    if (lister != nullptr) {
      auto listed = lister->SkillProjections(ctx);
      if (!listed.ok()) return Errorf("skill alias preflight: plan projections: {}", listed.error());
      for (framework::SkillProjection& p : *listed) plan.Projections.push_back(std::move(p));
      continue;
    }
    // A target that cannot list its projections passes only if the kit has no skills or the
    // emitter writes outside the runtime roots. Otherwise its files would go unchecked, so the
    // install is refused.
    if (skill_names.empty() || (s.emitter != nullptr && WritesOutsideRuntimeRoots(*s.emitter)))
      continue;
    return NewUnplannedSkillWriterError(kit, s.target);
  }
  return plan;
}

// Compares two plans by a text per root and alias. File entries are sorted and hashes lower-cased,
// so neither the order of files nor the case of a digest counts as a change, whereas a different
// size, mode or flat-file flag does.
Error SameSkillProjections(const SkillProjectionPlan& a, const SkillProjectionPlan& b) {
  auto texts = [](const SkillProjectionPlan& plan) {
    std::map<std::string, std::string> out;
    for (const framework::SkillProjection& p : plan.Projections) {
      std::vector<std::string> files;
      for (const framework::SkillProjectionFile& f : p.Files)
        files.push_back(fmt::format("{}|{}|{}", Slashes(f.Path), f.Size, Lower(f.SHA256)));
      std::sort(files.begin(), files.end());
      // Appends rather than assigns, because two runtimes may plan the same alias in the same
      // root. Such a key holds two texts, each ended by ";", and losing one of them shows up as a
      // change.
      out[pathx::Clean(p.Root) + "|" + p.Alias] += fmt::format(
          "{}|{}|{};", p.File ? "true" : "false", p.ModeClass, strutil::Join(files, ","));
    }
    return out;
  };
  const auto ta = texts(a), tb = texts(b);
  auto shown = [](const std::string& key) { return strutil::ReplaceAll(key, "|", " "); };
  // This pass finds aliases that changed or are gone from b, and both are reported as changed; the
  // pass after it finds those that only b has.
  for (const auto& [key, text] : ta) {
    auto it = tb.find(key);
    if (it == tb.end() || it->second != text)
      return Error::New(fmt::format("skill alias {} changed", shown(key)));
  }
  for (const auto& [key, text] : tb)
    if (!ta.contains(key)) return Error::New(fmt::format("skill alias {} was added", shown(key)));
  return {};
}

// ---- The request ----------------------------------------------------------

SkillAliasRequest SkillAliasRequestFor(const InstallRequest& p,
                                       const std::set<std::string>& handed_over) {
  // Fresh is tested first and wins over force. Force counts only when the user gave it and the run
  // is no refresh; in the remaining cases the default mode of SkillAliasRequest stands.
  SkillAliasRequest r;
  if (p.fresh)
    r.mode = SkillAliasMode::Fresh;
  else if (p.force && p.userForce && !p.refresh)
    r.mode = SkillAliasMode::ExplicitForce;
  r.noBackup = p.noBackup;
  r.forceCommand = SkillAliasForceCommand(p);
  r.handedOverSkills = handed_over;
  return r;
}

// The result ends up in a command shown to the user, so the user info goes first and then
// everything from the first "?" or "#": a URL ending in /kits?x=1#top is shown ending in /kits.
std::string DisplayRegistryURL(std::string_view url) {
  std::string s = registryurl::StripUserinfo(url);
  size_t cut = s.find_first_of("?#");
  if (cut != std::string::npos) s.resize(cut);
  return s;
}

// An argument made of plain characters stays as it is. Others, the empty one included, are put in
// double quotes with inner quotes doubled: my kits becomes "my kits", and a"b becomes "a""b".
std::string CommandArg(std::string_view arg) {
  static constexpr std::string_view kPlain = "-_.,/:=@+";
  bool plain = !arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kPlain.find(c) != std::string_view::npos;
  });
  if (plain) return std::string(arg);
  return "\"" + strutil::ReplaceAll(arg, "\"", "\"\"") + "\"";
}

// Gives the entry directly below the root that holds rel: review/scripts/run.sh leads to
// root/review, and a flat review.md to root/review.md. This path is what handedOverSkills is
// matched against and what the snapshot saves.
std::string AliasEntryPath(const std::string& root, std::string_view rel) {
  std::string clean = pathx::Clean(Slashes(rel));
  return pathx::Join({root, clean.substr(0, clean.find('/'))});
}

// Builds the command that a refusal advises, from the same request the install runs on.
// LifecycleContinuationArgs supplies the common part; the skill selection is not in the request it
// gets, so those flags are appended here, followed by --force.
std::string SkillAliasForceCommand(const InstallRequest& p) {
  kitpreflight::LifecycleRequest r;
  r.kitName = p.kitName;
  r.targets = p.targets;
  r.global = p.global;
  r.switchToPlugin = p.capabilityOptions.PluginDelivery.SwitchToPlugin;
  r.buildOnly = p.buildOnly;
  r.outDir = p.outDir;
  r.neutralPackages = p.neutralPackages;
  std::string kits_dir;
  // Picks the kits folder to show. A remote install has none, a snapshot is replaced by the folder
  // it was taken from, and a folder found by default is left out so that the rerun finds it again.
  if (p.remote || p.verifiedRemoteSource) {
    kits_dir.clear();
  } else if (!p.kitsDirSnapshotOf.empty()) {
    kits_dir = p.kitsDirSnapshotOf;
  } else if (!p.kitsDirAutoResolved) {
    kits_dir = p.kitsDir;
  }
  r.kitsDir = kits_dir;
  // A local install whose kits folder was found by default reruns as a
  // local install from that default, not from the registry.
  r.remote = p.remote || p.verifiedRemoteSource;
  r.registryURL = DisplayRegistryURL(p.registryURL);
  r.lifecycleChannel = p.lifecycleChannel;
  r.version = p.version;
  std::vector<std::string> args = kitpreflight::LifecycleContinuationArgs(r);
  // The first argument is the program; it is set to the command name and is the one argument that
  // skips CommandArg.
  if (!args.empty()) args[0] = "zv";
  if (!p.skillSelection.Include.empty()) {
    args.push_back("--skills");
    args.push_back(strutil::Join(p.skillSelection.Include, ","));
  }
  if (!p.skillSelection.Exclude.empty()) {
    args.push_back("--exclude-skills");
    args.push_back(strutil::Join(p.skillSelection.Exclude, ","));
  }
  args.push_back("--force");
  std::string out = args.empty() ? "" : args[0];
  for (size_t i = 1; i < args.size(); ++i) out += " " + CommandArg(args[i]);
  return out;
}

// ---- The preflight state ----------------------------------------------------

namespace {

struct OwnerFile {
  std::string mode, sha256;
};

// One party that claims an alias. The kind is "planned", with the manifest digest as source, or
// "legacy record", with the record paths as source. Files are keyed by their path inside the
// alias, which is empty for a flat skill. Lifecycle is set only for a planned owner whose
// lifecycle folder exists.
struct AliasOwner {
  std::string kit, kind, source;
  std::map<std::string, OwnerFile> files;
  std::optional<fsutil::FileInfo> lifecycle;
  std::string Describe() const { return fmt::format("kit:{} ({} {})", kit, kind, source); }
};

// Equal counts plus finding each path of a in b make the two path sets equal. An empty hash means
// unknown and matches whatever the other side has. Agreement therefore does not carry over: a file
// with hash x agrees with an unknown one, and that one with hash y, yet x and y disagree.
bool Agree(const AliasOwner& a, const AliasOwner& b) {
  if (a.files.size() != b.files.size()) return false;
  for (const auto& [path, f] : a.files) {
    auto it = b.files.find(path);
    if (it == b.files.end() || it->second.mode != f.mode) return false;
    if (!f.sha256.empty() && !it->second.sha256.empty() && f.sha256 != it->second.sha256)
      return false;
  }
  return true;
}

struct AliasGroup {
  std::string alias, root, modeClass;
  bool file = false;
  std::vector<AliasOwner> owners;

  // Compares every pair, not just neighbours, because an unknown hash between two different ones
  // would hide the conflict. Owners are sorted for a stable message, and kits go through a set, so
  // one kit that collides with itself through two runtimes is named once.
  std::optional<SkillAliasCollision> Collision() const {
    bool agree = true;
    for (size_t i = 0; i < owners.size() && agree; ++i)
      for (size_t j = i + 1; j < owners.size() && agree; ++j) agree = Agree(owners[i], owners[j]);
    if (agree) return std::nullopt;
    SkillAliasCollision c{alias, root, {}, {}};
    std::set<std::string> kits;
    for (const AliasOwner& o : owners) {
      c.Owners.push_back(o.Describe());
      kits.insert(o.kit);
    }
    std::sort(c.Owners.begin(), c.Owners.end());
    c.Kits.assign(kits.begin(), kits.end());
    return c;
  }

  // Tells whether a record folder is the very folder a planned projection of the same kit uses, by
  // file identity and not by path text. AddLegacyRecord then adds no second owner; otherwise a
  // refresh that ships new bytes would collide with the record of its own earlier install.
  bool AdoptedBy(const std::string& kit, const std::optional<fsutil::FileInfo>& info) const {
    if (!info) return false;
    for (const AliasOwner& o : owners)
      if (o.kind == "planned" && o.kit == kit && o.lifecycle && fsutil::SameFile(*o.lifecycle, *info))
        return true;
    return false;
  }

  // Accepts a file that already holds bytes this run plans for that path, even if its record says
  // otherwise. The record's kit must have a planned owner in the group, but the matching bytes may
  // come from another planned owner.
  bool WrittenByPlan(const std::string& kit, const std::string& path,
                     const std::string& digest) const {
    const std::string p = Slashes(path);
    bool kit_plans = false, plans_bytes = false;
    for (const AliasOwner& o : owners) {
      if (o.kind != "planned") continue;
      kit_plans = kit_plans || o.kit == kit;
      auto it = o.files.find(p);
      plans_bytes = plans_bytes || (it != o.files.end() && it->second.sha256 == digest);
    }
    return kit_plans && plans_bytes;
  }
};

// One physical skills root. It is displayed with the spelling of the first projection that reached
// it, even if later ones come by another path.
struct RootGroup {
  std::string key, display;
  std::map<std::string, AliasGroup> aliases;  // by lower-cased alias
};

// The alias here is the entry path built by AliasEntryPath, not the alias name. The group points
// into the maps of a Preflight and is valid as long as that object lives.
struct ModifiedLegacyFile {
  std::string path, owner, reason, alias;
  const AliasGroup* group = nullptr;
};

// A listing mapped onto a planned alias.
struct LegacyFileRef {
  // The path is kept twice: rel counts from the skills root, inAlias from the alias folder, and
  // inAlias is empty for a flat skill. A file may match sha256 or one of also; once it is
  // accepted, sha256 holds the digest found on disk.
  std::string root, rel, inAlias, sha256;
  std::vector<std::string> also;
  AliasGroup* group = nullptr;
};

struct AliasClaim {
  std::map<std::string, OwnerFile> files;
  std::set<std::string> records;
};

// What a classified file did for a claim.
enum class Counted { No, Yes };

// The state of one preflight run. AliasGroup pointers are kept in primaryGroups_, in modified
// files and in references while more groups are added; this works because inserting into a
// std::map does not move its nodes. Copying is deleted, since a copy would hold pointers into the
// maps of the original.
class Preflight {
 public:
  explicit Preflight(bool track_primary) {
    // No set and an empty set differ: without a set every group is weighed, with one only the
    // groups marked as primary are.
    if (track_primary) primaryGroups_.emplace();
  }
  ~Preflight() {
    for (auto& [path, root] : openedRoots_)
      if (root) (void)root->Close();
  }
  Preflight(const Preflight&) = delete;
  Preflight& operator=(const Preflight&) = delete;

  Result<std::string> PhysicalKey(const std::string& path);
  Result<AliasGroup*> AddPlanned(const std::string& kit, const framework::SkillProjection& p);
  void MarkPrimary(const AliasGroup* g) {
    if (primaryGroups_) primaryGroups_->insert(g);
  }
  bool Empty() const { return roots_.empty(); }
  std::vector<SkillAliasCollision> Collisions() const;
  Error AddLegacyRecord(const std::string& dir);

  std::vector<ModifiedLegacyFile>& Modified() { return modified_; }
  const std::optional<std::set<const AliasGroup*>>& PrimaryGroups() const { return primaryGroups_; }

 private:
  Result<std::optional<std::pair<std::string, std::string>>> FindRecordRoot(
      const std::string& path);
  Result<std::optional<LegacyFileRef>> MapListing(const LegacyListing& l);
  Result<std::optional<LegacyFileRef>> MapFlatListing(const LegacyListing& l);
  Result<const fsutil::Root*> OpenRoot(const std::string& root);
  Result<Counted> ClassifyLegacyFile(LegacyFileRef& ref, const std::string& kit,
                                     const std::string& owner);
  Result<Counted> ClassifyBlockedParent(const fsutil::Root& root, const LegacyFileRef& ref,
                                        const std::string& parent, const std::string& owner);
  void ModifiedAt(const std::string& owner, const std::string& reason, const LegacyFileRef& ref) {
    modified_.push_back({pathx::Join({ref.root, ref.rel}), owner, reason,
                         AliasEntryPath(ref.root, ref.rel), ref.group});
  }

  std::optional<std::set<const AliasGroup*>> primaryGroups_;
  std::map<std::string, RootGroup> roots_;
  std::map<std::string, std::string> physicalKeys_;
  // An entry without a value records that the root does not exist, so the open is not tried again.
  std::map<std::string, std::optional<fsutil::Root>> openedRoots_;
  std::vector<ModifiedLegacyFile> modified_;
  // Lower-cased flat alias to the roots it is planned in. MapFlatListing looks here first and
  // skips unrelated files before it touches the disk.
  std::map<std::string, std::set<std::string>> flatRoots_;
};

// A missing entry and a path that runs through a plain file both mean that nothing exists at that
// place.
bool NotExistLike(const Error& err) { return fsutil::IsNotExist(err) || IsNotDirectory(err); }

// Names a folder by its identity on disk, so that two paths to the same folder share one group.
// For a folder not made yet it climbs to the nearest existing ancestor and appends the missing
// parts in lower case: if /u has identity K and /u/.X/skills is missing, the key is K/.x/skills.
// The key is cached under the absolute path, which also lets OpenRoot notice a later change.
Result<std::string> Preflight::PhysicalKey(const std::string& path) {
  const std::string abs = AbsClean(path);
  if (auto it = physicalKeys_.find(abs); it != physicalKeys_.end()) return it->second;
  std::vector<std::string> missing;
  std::string cur = abs;
  std::string key;
  for (;;) {
    auto id = skillstore::IdentityOf(cur);
    if (id.ok()) {
      key = *id;
      break;
    }
    // Only a missing folder lets the climb go on. Another failure is returned, because a key
    // guessed from the parent could keep apart two paths that mean one folder.
    if (!fsutil::IsNotExist(id.error())) return id.error();
    const std::string parent = pathx::Dir(cur);
    // Even the top has no identity, so the key falls back to the path text. The prefix keeps it
    // apart from identities, and the collected parts are dropped because abs already contains
    // them.
    if (parent == cur) {
      key = "path:" + abs;
      missing.clear();
      break;
    }
    missing.push_back(pathx::Base(cur));
    cur = parent;
  }
  if (!missing.empty()) {
    // The parts were collected from the innermost outwards, so they are turned round before
    // joining.
    std::reverse(missing.begin(), missing.end());
    key += "/" + Lower(strutil::Join(missing, "/"));
  }
  physicalKeys_[abs] = key;
  return key;
}

// Adds one planned projection as an owner of its alias and returns the group. The owner is pushed
// only after the flat shape, duplicate paths and manifest are checked, so a failed call leaves no
// half-filled owner behind.
Result<AliasGroup*> Preflight::AddPlanned(const std::string& kit,
                                          const framework::SkillProjection& p) {
  auto key = PhysicalKey(p.Root);
  if (!key.ok())
    return Errorf("skill alias preflight: identify root {}: {}", p.Root, key.error());
  RootGroup& rg = roots_[*key];
  if (rg.key.empty()) {
    rg.key = *key;
    rg.display = pathx::Clean(p.Root);
  }
  const std::string mode = p.ModeClass.empty() ? "100644" : p.ModeClass;
  const std::string akey = Lower(p.Alias);
  // The first projection fixes the spelling, mode and flat flag of the group. Later ones change
  // none of these but keep their own mode in their owner entry, so two plans with different modes
  // are caught by Agree.
  auto [it, made] = rg.aliases.try_emplace(akey);
  AliasGroup& g = it->second;
  if (made) {
    g.alias = p.Alias;
    g.root = rg.display;
    g.modeClass = mode;
    g.file = p.File;
  }
  // A flat skill is one file that is itself the alias. Its path has to be empty because
  // MapFlatListing gives a recorded file the same empty path, and the two are compared by it.
  if (p.File) {
    if (p.Files.size() != 1 || !p.Files[0].Path.empty())
      return Error::New(fmt::format(
          "skill alias preflight: flat skill {}/{} must plan exactly one file with an empty path",
          p.Root, p.Alias));
    flatRoots_[akey].insert(pathx::Clean(p.Root));
  }
  AliasOwner owner{kit, "planned", "", {}, std::nullopt};
  std::vector<skilltree::Entry> entries;
  for (const framework::SkillProjectionFile& f : p.Files) {
    const std::string path = Slashes(f.Path);
    if (owner.files.contains(path))
      return Error::New(
          fmt::format("skill alias preflight: {}/{} plans {} twice", p.Root, p.Alias, path));
    owner.files[path] = {mode, Lower(f.SHA256)};
    skilltree::Entry e;
    // A flat file has an empty path, so the alias stands in for it in the manifest.
    e.Path = p.File ? p.Alias : path;
    e.Mode = mode;
    e.Size = f.Size;
    e.SHA256 = Lower(f.SHA256);
    entries.push_back(std::move(e));
  }
  auto manifest = skilltree::Build(entries);
  if (!manifest.ok())
    return Errorf("skill alias preflight: digest {}/{}: {}", p.Root, p.Alias, manifest.error());
  owner.source = manifest->Digest;
  if (!p.LifecycleDir.empty()) {
    // A lifecycle folder that cannot be read leaves the field unset, and AdoptedBy then finds no
    // match through this owner.
    auto info = fsutil::Stat(p.LifecycleDir);
    if (info.ok()) owner.lifecycle = *info;
  }
  g.owners.push_back(std::move(owner));
  return &g;
}

std::vector<SkillAliasCollision> Preflight::Collisions() const {
  std::vector<SkillAliasCollision> out;
  for (const auto& [key, rg] : roots_)
    for (const auto& [akey, g] : rg.aliases) {
      // With co-plans present, a conflict between co-plans alone is left out; it has to touch an
      // alias that the primary plans write.
      if (primaryGroups_ && !primaryGroups_->contains(&g)) continue;
      if (auto c = g.Collision()) out.push_back(std::move(*c));
    }
  return out;
}

}  // namespace

std::string SkillAliasCollisionError::Message() const {
  std::vector<std::string> descs;
  std::set<std::string> kits;
  for (const SkillAliasCollision& c : Collisions) {
    descs.push_back(fmt::format("skill alias {} in {} from {}", strutil::Quote(c.Alias), c.Root,
                                strutil::Join(c.Owners, ", ")));
    kits.insert(c.Kits.begin(), c.Kits.end());
  }
  const std::string joined = strutil::Join(std::vector<std::string>(kits.begin(), kits.end()), ", ");
  std::string advice;
  // The advice depends on how many kits are involved. Refreshing kits together cannot help when a
  // single kit differs between runtimes, so that case is told to separate the roots instead.
  if (kits.size() == 1) {
    advice = fmt::format(
        "Every owner is kit {}, projected into one physical skills root by different runtimes or "
        "scopes that ship different bytes. Give each runtime its own skills root (for example do "
        "not link the Codex skills root to the Claude skills root), or uninstall the kit from one "
        "runtime",
        joined);
  } else {
    advice = fmt::format(
        "Refresh {} together from one release so they ship the same skill (`zv update` "
        "refreshes every installed kit of a runtime together; add --global for user-level "
        "installs), or uninstall one of them from this root, or install it at another scope or "
        "delivery mode",
        joined);
  }
  return fmt::format(
      "{}: {} divergent skill alias projection(s): {}. Install order, --force, --fresh and "
      "refresh never choose a winner. {}",
      kCodeSkillAliasCollision, Collisions.size(), strutil::Join(descs, "; "), advice);
}

namespace {

std::string DescribeModifiedFiles(std::vector<ModifiedLegacyFile>& files) {
  std::sort(files.begin(), files.end(),
            [](const ModifiedLegacyFile& a, const ModifiedLegacyFile& b) { return a.path < b.path; });
  std::vector<std::string> parts;
  for (const ModifiedLegacyFile& f : files)
    parts.push_back(fmt::format("{} ({}: {})", f.path, f.owner, f.reason));
  return strutil::Join(parts, ", ");
}

Error ModifiedError(const std::string& force_command, std::vector<ModifiedLegacyFile> files,
                    bool co_owned) {
  // Has to run before the return below, because it sorts files in place; files.front() is then the
  // first path in order, which makes the path on the error stable.
  const std::string described = DescribeModifiedFiles(files);
  std::string detail;
  if (co_owned) {
    detail = fmt::format(
        "{} legacy-owned skill file(s) do not match their ownership record and are preserved: {}; "
        "--fresh resets only skill aliases the selected kit owns alone, and these aliases have "
        "another owner; to overwrite them after a snapshot, run `{}` separately, without --fresh",
        files.size(), described, force_command);
  } else {
    detail = fmt::format(
        "{} legacy-owned skill file(s) do not match their ownership record and are preserved: {}; "
        "to overwrite them after a snapshot, rerun as `{}` (without --fresh); a force that "
        "--fresh, `zv kit refresh`, `zv update` or a migration sets never overwrites them",
        files.size(), described, force_command);
  }
  return kitengine::CommandError(
      6, skillstore::NewError(skillstore::kCodeModified, files.front().path, std::move(detail)));
}

Result<std::vector<std::string>> LegacyRecordDirs(const std::vector<const SkillProjectionPlan*>& plans);

}  // namespace

// Returns the alias entries to save before they are overwritten; an empty list means nothing needs
// saving. The checks run in a fixed order: collisions first, then the mode, then the backup
// option. A caller that gets a non-empty list has therefore passed all three.
Result<std::vector<std::string>> RunSkillAliasPreflightWithCoPlans(
    const std::vector<SkillProjectionPlan>& primary, const std::vector<SkillProjectionPlan>& co,
    const SkillAliasRequest& req) {
  // Primary groups are tracked only when there are co-plans; otherwise every planned group is
  // primary anyway.
  Preflight st(!co.empty());
  for (const SkillProjectionPlan& plan : primary)
    for (const framework::SkillProjection& p : plan.Projections) {
      ZV_ASSIGN_OR_RETURN(AliasGroup * g, st.AddPlanned(plan.Kit, p));
      st.MarkPrimary(g);
    }
  // Co-plans are added as owners but not marked, so they can conflict with a primary alias without
  // having their own aliases judged. Both loops have to finish before the records are read,
  // because a record for an alias not yet planned would be dropped.
  for (const SkillProjectionPlan& plan : co)
    for (const framework::SkillProjection& p : plan.Projections) {
      ZV_ASSIGN_OR_RETURN(AliasGroup * g, st.AddPlanned(plan.Kit, p));
      (void)g;
    }
  // With no skills planned there is nothing to collide with, and the record folders are not read
  // at all.
  if (st.Empty()) return std::vector<std::string>();

  std::vector<const SkillProjectionPlan*> all;
  for (const SkillProjectionPlan& p : primary) all.push_back(&p);
  for (const SkillProjectionPlan& p : co) all.push_back(&p);
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> dirs, LegacyRecordDirs(all));
  for (const std::string& d : dirs) ZV_TRY_STATUS(st.AddLegacyRecord(d));

  // Tested before the mode is looked at, so neither force nor fresh can get past owners that
  // disagree.
  if (std::vector<SkillAliasCollision> found = st.Collisions(); !found.empty()) {
    SkillAliasCollisionError rec{std::move(found)};
    std::string msg = rec.Message();
    return kitengine::CommandError(6, Error::Typed(std::move(msg), std::move(rec))
                                          .WithContractCode(std::string(kCodeSkillAliasCollision)));
  }

  std::vector<ModifiedLegacyFile> modified;
  for (const ModifiedLegacyFile& m : st.Modified()) {
    // Left out are files of aliases that only co-plans write, and aliases the caller has handed
    // over.
    if (st.PrimaryGroups() && !st.PrimaryGroups()->contains(m.group)) continue;
    if (req.handedOverSkills.contains(m.alias)) continue;
    modified.push_back(m);
  }
  if (modified.empty()) return std::vector<std::string>();

  const bool single = all.size() == 1;
  const std::string single_kit = single ? all[0]->Kit : "";
  std::string force_command = req.forceCommand;
  if (force_command.empty() && !all.empty())
    force_command = fmt::format("zv kit init {} --force", all[0]->Kit);

  // The plain mode refuses as soon as one file differs from its record, and the message carries
  // the command that would overwrite it.
  if (req.mode == SkillAliasMode::NoOverwrite) return ModifiedError(force_command, modified, false);
  if (req.mode == SkillAliasMode::Fresh) {
    std::vector<ModifiedLegacyFile> co_owned;
    for (const ModifiedLegacyFile& m : modified) {
      // Fresh may reset an alias only if the one planned kit owns it alone. With two plans in the
      // run every modified file counts as co-owned; with one plan, an owner from a legacy record
      // that was not adopted is enough. Only the co-owned files are listed in the refusal.
      bool other = !single;
      if (!other && m.group != nullptr)
        for (const AliasOwner& o : m.group->owners)
          other = other || o.kind != "planned" || o.kit != single_kit;
      if (other) co_owned.push_back(m);
    }
    if (!co_owned.empty()) return ModifiedError(force_command, co_owned, true);
  }
  // Reached only when the mode would allow the overwrite. Without a backup the old bytes could not
  // be brought back, so the run stops; sorting makes it name the same file each time.
  if (req.noBackup) {
    std::sort(modified.begin(), modified.end(),
              [](const ModifiedLegacyFile& a, const ModifiedLegacyFile& b) { return a.path < b.path; });
    return kitengine::CommandError(
        1, fmt::format("init: --no-backup cannot overwrite modified skill file {}; omit "
                       "--no-backup or drop --force",
                       modified.front().path));
  }
  // The set folds files of one alias together: two modified files below review yield the single
  // entry root/review.
  std::set<std::string> aliases;
  for (const ModifiedLegacyFile& m : modified)
    if (!m.alias.empty()) aliases.insert(m.alias);
  return std::vector<std::string>(aliases.begin(), aliases.end());
}

// Drops the list of aliases to save, so a forced run that would need a snapshot passes here.
// Errors are marked as an install that was not attempted.
Error CheckSkillAliasCollisions(const std::vector<SkillProjectionPlan>& plans,
                                const SkillAliasRequest& req) {
  auto r = RunSkillAliasPreflightWithCoPlans(plans, {}, req);
  if (r.ok()) return {};
  return kitengine::MarkInstallNotAttempted(r.error());
}

Error PreflightSkillAliasesBeforeConfirmation(const ctx::Context& ctx, const InstallRequest& p) {
  SkillAliasRequest req = SkillAliasRequestFor(p);
  InstallRequest copy = p;
  // Makes RunInstall work out the skill plan for this copy of the request, with progress reporting
  // off. When no plan comes back there is nothing to weigh and the check passes.
  copy.skillProjectionPlanOnly = true;
  copy.progress = nullptr;
  auto vm = RunInstall(ctx, std::move(copy));
  if (!vm.ok()) return vm.error();
  if (!vm->skillProjectionPlan) return {};
  // The same weighing as the install run's own preflight, so a refusal
  // here is the one the run would make.
  auto r = RunSkillAliasPreflightWithCoPlans({*vm->skillProjectionPlan}, p.coRefreshPlans, req);
  if (r.ok()) return {};
  return kitengine::MarkInstallNotAttempted(r.error());
}

// ---- The --force snapshot -------------------------------------------------

Result<SkillAliasSnapshotEntries> SkillAliasSnapshotEntriesOf(
    const std::vector<std::string>& aliases) {
  // Uses Lstat, so a link is sorted with the files and not followed. An alias that is gone by now
  // is skipped, as it holds nothing to save.
  SkillAliasSnapshotEntries out;
  for (const std::string& a : aliases) {
    auto info = fsutil::Lstat(a);
    if (!info.ok()) {
      if (fsutil::IsNotExist(info.error())) continue;
      return Errorf("inspect skill alias {} before snapshot: {}", a, info.error());
    }
    (info->IsDir() ? out.dirs : out.files).push_back(a);
  }
  return out;
}

Result<ForceSnapshotResult> SnapshotSkillAliasOverwrites(const ctx::Context& ctx,
                                                         const std::string& kit,
                                                         const std::vector<std::string>& aliases,
                                                         const std::vector<std::string>& run_ids) {
  auto entries = SkillAliasSnapshotEntriesOf(aliases);
  if (!entries.ok()) return Errorf("init: --force: {}", entries.error());
  ForceSnapshotResult out;
  // When none of the aliases exists any more, no snapshot is taken and the result carries no ID.
  if (entries->dirs.empty() && entries->files.empty()) return out;
  out.RestoreInScope = true;
  // Turns false as soon as one entry lies outside the restore scope, so true means that the whole
  // set can be restored.
  for (const std::string& d : entries->dirs)
    out.RestoreInScope = out.RestoreInScope && backups::PathInRestoreScope(d);
  for (const std::string& f : entries->files)
    out.RestoreInScope = out.RestoreInScope && backups::PathInRestoreScope(f);
  backups::SnapshotBundleOptions opts;
  opts.Roots = entries->dirs;
  // A folder alias is saved as a root of its own. For a flat file the parent folder is given as a
  // file root and the file itself as an exact file; the set names a parent once, however many flat
  // files it holds.
  std::set<std::string> parents;
  for (const std::string& f : entries->files) parents.insert(pathx::Dir(f));
  opts.FileRoots.assign(parents.begin(), parents.end());
  opts.ExactFiles = entries->files;
  opts.Label = "pre-kit-init --force skill alias overwrite: " + kit;
  for (const std::string& id : run_ids) opts.RetainIDs.emplace_back(id);
  auto id = backups::SnapshotBundle(ctx, opts);
  if (!id.ok())
    return Errorf(
        "init: --force: snapshot of modified skill aliases before overwrite failed; nothing was "
        "overwritten: {}",
        id.error());
  out.ID = std::string(*id);
  return out;
}

// ---- The adapters' ownership records --------------------------------------

Error LegacyRecordRepairError(const std::string& dir, const std::string& record,
                              const Error& cause) {
  // The kit is read from the folder name, because the record may be the very thing that cannot be
  // parsed.
  const std::string kit = LegacyRecordKit(dir);
  return Errorf(
      "skill alias preflight: legacy ownership record {} of kit {} is unusable ({}); repair it by "
      "refreshing kit {} (zv kit init {} --force) or uninstalling it (zv kit uninstall {})",
      record, kit, cause, kit, kit, kit);
}

bool IsNotDirectory(const Error& err) { return fsutil::ErrnoOf(err) == ENOTDIR; }

// Climbs to the nearest entry that exists and tells whether it is something other than a folder or
// link. If /s/a is a plain file, /s/a/b gives true: b cannot be inspected, and a is found to be a
// file. An inspection that fails for another reason gives false, so the caller reports its own
// error.
bool UnderNonDirectory(const std::string& path) {
  for (std::string cur = pathx::Clean(path);; cur = pathx::Dir(cur)) {
    auto info = fsutil::Lstat(cur);
    if (info.ok()) return !info->IsDir() && !info->IsSymlink();
    if (!fsutil::IsNotExist(info.error()) && !IsNotDirectory(info.error())) return false;
    if (pathx::Dir(cur) == cur) return false;
  }
}

Result<std::vector<std::string>> ReadDirEntries(const std::string& dir) {
  auto root = fsutil::Root::Open(dir);
  if (!root.ok()) {
    // Only a missing folder counts as empty. Other failures are returned, since treating them as
    // empty would skip the owners recorded there.
    if (fsutil::IsNotExist(root.error())) return std::vector<std::string>();
    return Errorf("skill alias preflight: read lifecycle records {}: {}", dir, root.error());
  }
  auto entries = root->ReadDir(".");
  (void)root->Close();
  if (!entries.ok())
    return Errorf("skill alias preflight: read lifecycle records {}: {}", dir, entries.error());
  std::vector<std::string> names;
  for (const fsutil::DirEntry& e : *entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

// Recovers the kit from its lifecycle folder, with or without the hook prefix: both review and
// zolvane-hooks-review give review.
std::string LegacyRecordKit(const std::string& dir) {
  std::string name = pathx::Base(dir);
  constexpr std::string_view kHooks = "zolvane-hooks-";
  if (name.starts_with(kHooks)) name.erase(0, kHooks.size());
  return name;
}

namespace {

// The bytes of the record file rel below dir; none when dir or the file is
// missing.
Result<std::optional<std::string>> ReadLegacyRecordFile(const std::string& dir,
                                                        const std::string& rel,
                                                        const std::string& full) {
  using Bytes = std::optional<std::string>;
  // Goes down from the opened folder without following links, so a link in place of a parent or of
  // the record itself is reported as an unusable record. Missing parts give no bytes and no error;
  // the two outcomes must stay apart, because a record that cannot be used stops the preflight.
  auto root = fsutil::Root::Open(dir);
  if (!root.ok()) {
    if (NotExistLike(root.error())) return Bytes();
    return Errorf("skill alias preflight: open lifecycle records {}: {}", dir, root.error());
  }
  auto [parent, name] = skillstore::SplitRel(rel);
  Result<fsutil::Root> sub = parent == "." ? root->Dup()
                                           : fsutil::OpenDescendantRootNoFollow(*root, parent,
                                                                                false, 0);
  (void)root->Close();
  if (!sub.ok()) {
    if (NotExistLike(sub.error())) return Bytes();
    if (errors::Is(sub.error(), fsutil::ErrPathTraversal()))
      return LegacyRecordRepairError(dir, full, Error::New("not a regular file"));
    return Errorf("skill alias preflight: read legacy record {}: {}", full, sub.error());
  }
  auto info = sub->Lstat(name);
  if (!info.ok()) {
    (void)sub->Close();
    if (NotExistLike(info.error())) return Bytes();
    return Errorf("skill alias preflight: read legacy record {}: {}", full, info.error());
  }
  // Looked at before the open, so a folder or a link under the record's name gets the repair
  // advice and not a plain read error.
  if (!info->IsRegular()) {
    (void)sub->Close();
    return LegacyRecordRepairError(dir, full, Error::New("not a regular file"));
  }
  auto opened = fsutil::OpenFileNoFollow(*sub, name);
  (void)sub->Close();
  if (!opened.ok()) {
    if (NotExistLike(opened.error())) return Bytes();
    if (errors::Is(opened.error(), fsutil::ErrPathTraversal()))
      return LegacyRecordRepairError(dir, full, Error::New("not a regular file"));
    return Errorf("skill alias preflight: read legacy record {}: {}", full, opened.error());
  }
  // Asks for one byte more than the limit: a record of exactly the limit passes, and a longer one
  // is recognized without reading the rest of it.
  auto data = opened->file.ReadAll(static_cast<size_t>(kMaxLegacyRecordBytes) + 1);
  (void)opened->file.Close();
  if (!data.ok()) return Errorf("skill alias preflight: read legacy record {}: {}", full, data.error());
  if (static_cast<int64_t>(data->size()) > kMaxLegacyRecordBytes)
    return LegacyRecordRepairError(
        dir, full, Error::New(fmt::format("exceeds {} bytes", kMaxLegacyRecordBytes)));
  return Bytes(std::move(*data));
}

// The record document rel below dir parsed as JSON; none when missing.
Result<std::optional<json::Value>> ReadLegacyRecordJSON(const std::string& dir,
                                                        const std::string& rel,
                                                        const std::string& full) {
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> data, ReadLegacyRecordFile(dir, rel, full));
  if (!data) return std::optional<json::Value>();
  auto v = json::Decode(*data);
  if (!v.ok()) return LegacyRecordRepairError(dir, full, v.error());
  return std::optional<json::Value>(std::move(*v));
}

Error NotShaped(const std::string& dir, const std::string& full, std::string_view want) {
  return LegacyRecordRepairError(dir, full,
                                 Error::New(fmt::format("the document is not {}", want)));
}

// The listings of one record folder, by cleaned path.
class Listings {
 public:
  // Merges what several records say about one path. Empty hashes only add the record's name, and
  // repeats are dropped. From the second set on, only hashes common to both are kept: {a, b}
  // followed by {b, c} leaves b. If nothing is common the listing is marked as conflicting, keeps
  // what it had, and ignores later hashes.
  void Add(const std::string& path, const std::vector<std::string>& hashes,
           const std::string& record) {
    LegacyListing& l = by_[pathx::Clean(path)];
    l.path = pathx::Clean(path);
    l.records.insert(record);
    std::vector<std::string> given;
    for (const std::string& h : hashes) {
      std::string low = Lower(h);
      if (!low.empty() && std::find(given.begin(), given.end(), low) == given.end())
        given.push_back(std::move(low));
    }
    if (given.empty() || l.conflict) return;
    if (l.sha256.empty()) {
      l.sha256 = given[0];
      l.also.assign(given.begin() + 1, given.end());
      return;
    }
    std::vector<std::string> kept;
    std::vector<std::string> had{l.sha256};
    had.insert(had.end(), l.also.begin(), l.also.end());
    for (const std::string& h : had)
      if (std::find(given.begin(), given.end(), h) != given.end()) kept.push_back(h);
    if (kept.empty()) {
      l.conflict = true;
      return;
    }
    l.sha256 = kept[0];
    l.also.assign(kept.begin() + 1, kept.end());
  }
  // Moves the listings out in path order, so the object is spent after this call.
  std::vector<LegacyListing> Sorted() {
    std::vector<LegacyListing> out;
    for (auto& [p, l] : by_) out.push_back(std::move(l));
    return out;
  }

 private:
  std::map<std::string, LegacyListing> by_;
};

constexpr const char* kSidecars[] = {"cursor-ownership.json", "dsh-ownership.json",
                                     "grok-ownership.json", "omp-ownership.json",
                                     "opencode-ownership.json"};

struct Sidecar {
  std::string path;
  std::optional<json::Value> record;
};

// Leaves out untouched when the member is missing or not a string. Callers that ignore the result
// rely on this and go on with an empty string.
bool Str(const json::Value& v, std::string_view name, std::string* out) {
  const json::Value* m = v.Get(name);
  if (m == nullptr || !m->is_string()) return false;
  *out = m->as_string();
  return true;
}

}  // namespace

// Reads the records of one lifecycle folder into one listing per path. The sidecars are parsed
// first, since the paths they claim decide which entries of the two native skill files count. A
// record that is absent is skipped, but one that does not parse or has the wrong outer shape fails
// the whole folder.
Result<std::vector<LegacyListing>> ReadLegacyRecords(const std::string& dir) {
  Listings listings;
  std::vector<Sidecar> sidecars;
  std::set<std::string> claimed;
  for (const char* name : kSidecars) {
    const std::string full = pathx::Join({dir, name});
    ZV_ASSIGN_OR_RETURN(std::optional<json::Value> v, ReadLegacyRecordJSON(dir, name, full));
    if (v && !v->is_object()) return NotShaped(dir, full, "an ownership record object");
    if (v)
      if (const json::Value* claims = v->Get("claims"); claims && claims->is_array())
        for (const json::Value& c : claims->as_array()) {
          std::string p;
          // A claimed path is described by its sidecar. Leaving it out of the native hash and path
          // files below keeps an older hash there from clashing with the claim.
          if (Str(c, "path", &p) && pathx::IsAbs(p)) claimed.insert(pathx::Clean(p));
        }
    sidecars.push_back({full, std::move(v)});
  }
  {
    const std::string rel = ".zolvane/native-skill-hashes.json";
    const std::string full = pathx::Join({dir, rel});
    ZV_ASSIGN_OR_RETURN(std::optional<json::Value> v, ReadLegacyRecordJSON(dir, rel, full));
    if (v) {
      if (!v->is_object()) return NotShaped(dir, full, "an object of paths to digests");
      for (const auto& [path, hash] : v->as_object()) {
        if (!hash.is_string()) return NotShaped(dir, full, "an object of paths to digests");
        if (pathx::IsAbs(path) && !claimed.contains(pathx::Clean(path)))
          listings.Add(path, {hash.as_string()}, full);
      }
    }
  }
  {
    const std::string rel = ".zolvane/native-skill-paths.json";
    const std::string full = pathx::Join({dir, rel});
    ZV_ASSIGN_OR_RETURN(std::optional<json::Value> v, ReadLegacyRecordJSON(dir, rel, full));
    if (v) {
      if (!v->is_array()) return NotShaped(dir, full, "a list of paths");
      for (const json::Value& p : v->as_array()) {
        if (!p.is_string()) return NotShaped(dir, full, "a list of paths");
        // This list carries no hashes. A path that no other record gives a hash for stays without
        // one, and ClassifyLegacyFile then reports it as modified if the file exists.
        if (pathx::IsAbs(p.as_string()) && !claimed.contains(pathx::Clean(p.as_string())))
          listings.Add(p.as_string(), {}, full);
      }
    }
  }
  {
    const std::string rel = ".zolvane/install-manifest.json";
    const std::string full = pathx::Join({dir, rel});
    ZV_ASSIGN_OR_RETURN(std::optional<json::Value> v, ReadLegacyRecordJSON(dir, rel, full));
    if (v) {
      if (!v->is_object()) return NotShaped(dir, full, "an install manifest object");
      const json::Value* files = v->Get("files");
      if (files != nullptr && !files->is_null()) {
        if (!files->is_array()) return NotShaped(dir, full, "an install manifest object");
        for (const json::Value& f : files->as_array()) {
          std::string rel_path, sha;
          if (!Str(f, "rel_path", &rel_path) || rel_path.empty()) continue;
          (void)Str(f, "sha256", &sha);
          const std::string local = Slashes(rel_path);
          // Manifest paths count from the record folder. One that would lead out of it, such as
          // ../x, is skipped, as is one with a part that Windows reserves, such as aux.
          if (!pathx::IsLocal(local)) continue;
          bool reserved = false;
          for (const std::string& part : pathx::Elements(local))
            reserved = reserved || fsutil::IsWindowsReservedName(part);
          if (reserved) continue;
          listings.Add(pathx::Join({dir, local}), {sha}, full);
        }
      }
    }
  }
  for (const Sidecar& s : sidecars) {
    if (!s.record) continue;
    const json::Value& r = *s.record;
    const json::Value* hashes = r.Get("path_hashes");
    if (const json::Value* paths = r.Get("paths"); paths && paths->is_array())
      for (const json::Value& p : paths->as_array()) {
        if (!p.is_string() || !pathx::IsAbs(p.as_string())) continue;
        std::string h;
        // Hashes are looked up under the path exactly as listed; a path without one is still
        // added, with an empty hash that Add ignores.
        if (hashes != nullptr) (void)Str(*hashes, p.as_string(), &h);
        listings.Add(p.as_string(), {h}, s.path);
      }
    if (const json::Value* claims = r.Get("claims"); claims && claims->is_array())
      for (const json::Value& c : claims->as_array()) {
        std::string p, sha, prev;
        if (!Str(c, "path", &p) || !pathx::IsAbs(p)) continue;
        (void)Str(c, "sha256", &sha);
        std::vector<std::string> list{sha};
        const json::Value* pending = c.Get("pending");
        const json::Value* owned = c.Get("previous_owned");
        // While a claim is pending the file may hold the old or the new bytes. If the record says
        // the previous file was owned too and its digest is well-formed, both digests are
        // accepted; in other cases only sha256 counts.
        if (pending && pending->is_bool() && pending->as_bool() && owned && owned->is_bool() &&
            owned->as_bool() && Str(c, "previous_sha256", &prev) && IsHex64(prev))
          list.push_back(prev);
        listings.Add(p, list, s.path);
      }
  }
  return listings.Sorted();
}

namespace {

// Every folder two levels up named "adapters", the parents of lifecycle
// folders, their siblings, and the lifecycle folders the rows keep of their
// own (Pi's hook extensions), for the user and each planned project: the
// folders whose records may name the planned skills roots.
Result<std::vector<std::string>> LegacyRecordDirs(
    const std::vector<const SkillProjectionPlan*>& plans) {
  // Folders are collected in levels: an adapters root holds runtime folders, and these hold
  // lifecycle folders, which become candidates. A planned /p/.zolvane/adapters/r/k adds
  // /p/.zolvane/adapters/r as a runtime folder and /p/.zolvane/adapters as a root, so records of
  // other kits and runtimes beside it are found as well.
  std::set<std::string> adapter_roots, runtime_dirs, own_parents;
  const auto owning = framework::RowsOffering(&framework::Behaviour::own_lifecycle_folders);
  auto user_level = kitengine::ResolveUserAdaptersDir();
  if (!user_level.ok())
    return Errorf("skill alias preflight: resolve adapter records: {}", user_level.error());
  adapter_roots.insert(*user_level);
  for (const SkillProjectionPlan* plan : plans) {
    if (!plan->ProjectDir.empty()) {
      adapter_roots.insert(pathx::Join({plan->ProjectDir, ".zolvane/adapters"}));
      // The "x" only fills the place of a kit name; what is kept is the parent, where the folders
      // of real kits lie side by side.
      for (const auto& row : owning)
        own_parents.insert(pathx::Dir(row.Caps->ProjectLifecycleFolder(plan->ProjectDir, "x")));
    }
    for (const framework::SkillProjection& p : plan->Projections) {
      if (p.LifecycleDir.empty()) continue;
      const std::string life = pathx::Clean(p.LifecycleDir);
      runtime_dirs.insert(pathx::Dir(life));
      const std::string up2 = pathx::Dir(pathx::Dir(life));
      if (pathx::Base(up2) == "adapters") adapter_roots.insert(up2);
    }
  }
  // A row that cannot name its global folder is passed over and does not fail the preflight.
  for (const auto& row : owning)
    if (auto dir = row.Caps->GlobalInstallDir("x"); dir.ok()) own_parents.insert(pathx::Dir(*dir));

  auto subdirs = [](const std::string& dir) -> Result<std::vector<std::string>> {
    ZV_ASSIGN_OR_RETURN(std::vector<std::string> names, ReadDirEntries(dir));
    std::vector<std::string> out;
    for (const std::string& n : names) {
      const std::string full = pathx::Join({dir, n});
      // Lstat leaves out links to folders, and an entry that vanishes after the listing is dropped
      // without an error.
      auto info = fsutil::Lstat(full);
      if (info.ok() && info->IsDir()) out.push_back(full);
    }
    return out;
  };
  for (const std::string& root : adapter_roots) {
    ZV_ASSIGN_OR_RETURN(std::vector<std::string> subs, subdirs(root));
    runtime_dirs.insert(subs.begin(), subs.end());
  }
  std::vector<std::string> candidates;
  for (const std::string& d : runtime_dirs) {
    ZV_ASSIGN_OR_RETURN(std::vector<std::string> subs, subdirs(d));
    candidates.insert(candidates.end(), subs.begin(), subs.end());
  }
  for (const std::string& d : own_parents) {
    ZV_ASSIGN_OR_RETURN(std::vector<std::string> subs, subdirs(d));
    // These parents may hold folders that belong to something else, so a folder is taken only if
    // one of the rows recognizes it as its own.
    for (const std::string& s : subs)
      if (std::any_of(owning.begin(), owning.end(),
                      [&](const auto& row) { return row.Caps->OwnsLifecycleFolder(s); }))
        candidates.push_back(s);
  }
  std::vector<std::string> kept;
  std::vector<fsutil::FileInfo> seen;
  for (const std::string& c : candidates) {
    auto info = fsutil::Stat(c);
    if (!info.ok() || !info->IsDir()) continue;
    // The same folder can be reached by two paths. Compared by identity it is kept once; read
    // twice, its record would enter an alias as two owners.
    bool dup = std::any_of(seen.begin(), seen.end(),
                           [&](const fsutil::FileInfo& s) { return fsutil::SameFile(s, *info); });
    if (dup) continue;
    seen.push_back(*info);
    kept.push_back(c);
  }
  return kept;
}

// Finds the planned root above a recorded file. The climb starts two levels up, because a file in
// a skill folder lies at least at root/alias/name. For /u/skills/review/SKILL.md the candidates
// are /u/skills, /u and /, and they are tried from the outermost inwards, so the outermost planned
// root wins if roots are nested.
Result<std::optional<std::pair<std::string, std::string>>> Preflight::FindRecordRoot(
    const std::string& path) {
  using Found = std::optional<std::pair<std::string, std::string>>;
  std::vector<std::string> candidates;
  for (std::string cur = pathx::Dir(pathx::Dir(path));; cur = pathx::Dir(cur)) {
    candidates.push_back(cur);
    if (pathx::Dir(cur) == cur) break;
  }
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    auto key = PhysicalKey(*it);
    if (!key.ok()) {
      if (NotExistLike(key.error()) || UnderNonDirectory(*it)) continue;
      return Errorf("identify {}: {}", *it, key.error());
    }
    if (roots_.contains(*key)) return Found(std::pair(*it, *key));
  }
  return Found();
}

// Splits the path below the root into alias and rest: review/scripts/run.sh gives the alias review
// and the inner path scripts/run.sh. No result means that the file belongs to no planned alias and
// does not matter to this install. A path that fits no folder alias gets a second try as a flat
// skill.
Result<std::optional<LegacyFileRef>> Preflight::MapListing(const LegacyListing& l) {
  using Ref = std::optional<LegacyFileRef>;
  ZV_ASSIGN_OR_RETURN(auto found, FindRecordRoot(l.path));
  if (found) {
    auto rel = pathx::Rel(found->first, l.path);
    if (rel.ok()) {
      const std::string r = Slashes(*rel);
      const size_t cut = r.find('/');
      if (cut != std::string::npos && cut > 0 && cut + 1 < r.size()) {
        RootGroup& rg = roots_[found->second];
        auto g = rg.aliases.find(Lower(r.substr(0, cut)));
        if (g != rg.aliases.end() && !g->second.file)
          return Ref(LegacyFileRef{found->first, *rel, r.substr(cut + 1), l.sha256, l.also,
                                   &g->second});
      }
    }
  }
  return MapFlatListing(l);
}

Result<std::optional<LegacyFileRef>> Preflight::MapFlatListing(const LegacyListing& l) {
  using Ref = std::optional<LegacyFileRef>;
  const std::string akey = Lower(pathx::Base(l.path));
  auto flat = flatRoots_.find(akey);
  if (flat == flatRoots_.end()) return Ref();
  const std::string dir = pathx::Dir(l.path);
  auto key = PhysicalKey(dir);
  if (!key.ok()) {
    if (NotExistLike(key.error()) || UnderNonDirectory(dir)) return Ref();
    // An unreadable folder matters only if a flat skill with this name is planned in it; elsewhere
    // the listing is dropped.
    if (flat->second.contains(pathx::Clean(dir)))
      return Errorf("identify {}: {}", dir, key.error());
    return Ref();
  }
  auto rg = roots_.find(*key);
  if (rg == roots_.end()) return Ref();
  auto g = rg->second.aliases.find(akey);
  if (g == rg->second.aliases.end() || !g->second.file) return Ref();
  return Ref(LegacyFileRef{dir, pathx::Base(l.path), "", l.sha256, l.also, &g->second});
}

// Opens a skills root once and keeps it for later files. Null means the root does not exist, so
// none of the recorded files below it can exist either. The returned pointer stays valid until the
// Preflight is destroyed.
Result<const fsutil::Root*> Preflight::OpenRoot(const std::string& root) {
  if (auto it = openedRoots_.find(root); it != openedRoots_.end())
    return it->second ? &*it->second : nullptr;
  auto opened = skillstore::OpenTargetRoot(root);
  if (!opened.ok()) {
    if (fsutil::IsNotExist(opened.error())) {
      openedRoots_[root] = std::nullopt;
      return static_cast<const fsutil::Root*>(nullptr);
    }
    return Errorf("skill alias preflight: open skills root {}: {}", root, opened.error());
  }
  // Compares the folder just opened with the key it was planned under. They differ if the folder
  // was replaced in between, or was missing then and has been made since; the grouping would no
  // longer fit, so the run stops.
  auto key = PhysicalKey(root);
  if (!key.ok() || *key != opened->second) {
    (void)opened->first.Close();
    return Error::New(fmt::format(
        "skill alias preflight: skills root {} changed while it was planned; rerun the install",
        root));
  }
  auto& slot = openedRoots_[root];
  slot.emplace(std::move(opened->first));
  return &*slot;
}

Result<Counted> Preflight::ClassifyBlockedParent(const fsutil::Root& root,
                                                 const LegacyFileRef& ref,
                                                 const std::string& parent,
                                                 const std::string& owner) {
  // Called when the way down was blocked, to find out by what. The parents are checked from the
  // top, for review/scripts first review, then review/scripts. A link is refused, a plain file
  // makes the recorded file count as modified, and a part that has vanished means there is nothing
  // to claim. If no culprit turns up, the refusal stands.
  const std::string full = pathx::Join({ref.root, ref.rel});
  std::string cumulative;
  for (const std::string& part : pathx::Elements(parent)) {
    if (part.empty() || part == ".") continue;
    cumulative = cumulative.empty() ? part : cumulative + "/" + part;
    auto info = root.Lstat(cumulative);
    if (!info.ok()) {
      if (NotExistLike(info.error())) return Counted::No;
      return Errorf("skill alias preflight: inspect {}: {}", full, info.error());
    }
    if (info->IsSymlink()) return LinkRefusal(full);
    if (!info->IsDir()) {
      ModifiedAt(owner, "a parent path is not a directory", ref);
      return Counted::Yes;
    }
  }
  return LinkRefusal(full);
}

// Compares one recorded file with the disk. No means that the file is gone and the record claims
// nothing there. Yes means that it still counts for its owner, modified or not, so a modified file
// can also take part in a collision. Links are errors in every mode, not modifications that force
// could overwrite.
Result<Counted> Preflight::ClassifyLegacyFile(LegacyFileRef& ref, const std::string& kit,
                                              const std::string& owner) {
  const std::string full = pathx::Join({ref.root, ref.rel});
  ZV_ASSIGN_OR_RETURN(const fsutil::Root* root, OpenRoot(ref.root));
  if (root == nullptr) return Counted::No;
  const std::string rel = pathx::Clean(Slashes(ref.rel));
  auto [parent, name] = skillstore::SplitRel(rel);
  Result<fsutil::Root> dir = parent == "." ? root->Dup()
                                           : fsutil::OpenDescendantRootNoFollow(*root, parent,
                                                                                false, 0);
  if (!dir.ok()) {
    if (NotExistLike(dir.error())) return Counted::No;
    if (errors::Is(dir.error(), fsutil::ErrPathTraversal()))
      return ClassifyBlockedParent(*root, ref, parent, owner);
    return Errorf("skill alias preflight: inspect {}: {}", full, dir.error());
  }
  struct Closer {
    fsutil::Root& r;
    ~Closer() { (void)r.Close(); }
  } closer{*dir};
  auto info = dir->Lstat(name);
  if (!info.ok()) {
    if (NotExistLike(info.error())) return Counted::No;
    return Errorf("skill alias preflight: inspect {}: {}", full, info.error());
  }
  if (info->IsSymlink()) return LinkRefusal(full);
  if (!info->IsRegular()) {
    ModifiedAt(owner, "not a regular file", ref);
    return Counted::Yes;
  }
  // Without a recorded digest nothing shows that the file is unchanged, so it is treated as
  // modified.
  if (ref.sha256.empty()) {
    ModifiedAt(owner, "no recorded hash", ref);
    return Counted::Yes;
  }
  auto opened = fsutil::OpenFileNoFollow(*dir, name);
  if (!opened.ok()) {
    if (NotExistLike(opened.error())) return Counted::No;
    if (errors::Is(opened.error(), fsutil::ErrPathTraversal())) return LinkRefusal(full);
    return Errorf("skill alias preflight: read {}: {}", full, opened.error());
  }
  digest::Sha256 sum;
  int64_t total = 0;
  char buf[64 * 1024];
  for (;;) {
    // Reads up to one byte past the limit, in blocks of at most 64 KiB. A file of exactly the
    // limit is hashed in full, while for a larger one total ends at limit plus one and the loop
    // stops.
    const int64_t want = std::min<int64_t>(sizeof buf, kMaxSkillFileBytes + 1 - total);
    if (want <= 0) break;
    ssize_t n = ::read(opened->file.fd(), buf, static_cast<size_t>(want));
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = fsutil::NewPathError("read", full, fsutil::Errno(errno));
      (void)opened->file.Close();
      return Errorf("skill alias preflight: read {}: {}", full, e);
    }
    if (n == 0) break;
    sum.Update(buf, static_cast<size_t>(n));
    total += n;
  }
  (void)opened->file.Close();
  // Checked before the digest is used, because the hash of an oversized file covers only its
  // beginning.
  if (total > kMaxSkillFileBytes) {
    ModifiedAt(owner, "exceeds the skill file size limit", ref);
    return Counted::Yes;
  }
  const std::string got = sum.HexDigest();
  const bool accepted = got == ref.sha256 ||
                        std::find(ref.also.begin(), ref.also.end(), got) != ref.also.end() ||
                        (ref.group != nullptr && ref.group->WrittenByPlan(kit, ref.inAlias, got));
  // An accepted file takes the digest found on disk, so the owners are compared by the bytes that
  // are really there. A file that differs keeps its recorded digest and is noted as modified.
  if (accepted)
    ref.sha256 = got;
  else
    ModifiedAt(owner, "bytes differ from the record", ref);
  return Counted::Yes;
}

// Adds the claims of one lifecycle folder to the planned aliases. Files of an alias are first
// gathered into one claim, which then becomes one owner. Files no longer on disk are not in it, so
// an owner is compared by what it still has. The modified files noted on the way stay noted, even
// if the owner is not added.
Error Preflight::AddLegacyRecord(const std::string& dir) {
  ZV_ASSIGN_OR_RETURN(std::vector<LegacyListing> listings, ReadLegacyRecords(dir));
  const std::string kit = LegacyRecordKit(dir);
  std::optional<fsutil::FileInfo> lifecycle;
  if (auto info = fsutil::Stat(dir); info.ok()) lifecycle = *info;
  std::vector<AliasGroup*> order;
  std::map<AliasGroup*, AliasClaim> claims;
  for (const LegacyListing& l : listings) {
    const std::string records =
        strutil::Join(std::vector<std::string>(l.records.begin(), l.records.end()), ", ");
    auto mapped = MapListing(l);
    if (!mapped.ok()) return LegacyRecordRepairError(dir, records, mapped.error());
    if (!*mapped) continue;
    LegacyFileRef ref = std::move(**mapped);
    const std::string owner = fmt::format("kit:{} legacy record {}", kit, records);
    ZV_ASSIGN_OR_RETURN(Counted counted, ClassifyLegacyFile(ref, kit, owner));
    if (counted == Counted::No) continue;
    if (l.conflict) ModifiedAt(owner, "the record lists different hashes for it", ref);
    auto [it, made] = claims.try_emplace(ref.group);
    // The claims are keyed by pointer, whose order can differ between runs; this list keeps the
    // order of the listings instead.
    if (made) order.push_back(ref.group);
    AliasClaim& claim = it->second;
    const std::string in_alias = Slashes(ref.inAlias);
    auto existing = claim.files.find(in_alias);
    // Two listings can lead to one file when a root is reached by two paths, as Listings merges by
    // path text only. A known digest fills in for a missing one; of two different ones the first
    // is kept and the file is noted as modified.
    if (existing != claim.files.end() && !existing->second.sha256.empty()) {
      if (ref.sha256.empty()) {
        ref.sha256 = existing->second.sha256;
      } else if (ref.sha256 != existing->second.sha256) {
        ModifiedAt(owner, "the record lists different hashes for it", ref);
        ref.sha256 = existing->second.sha256;
      }
    }
    // The listing brings no mode, so the claim borrows that of the group and cannot differ from
    // the first planned owner by mode.
    claim.files[in_alias] = {ref.group->modeClass, ref.sha256};
    claim.records.insert(l.records.begin(), l.records.end());
  }
  for (AliasGroup* g : order) {
    // The record of the install being replaced adds no owner, so new bytes from the same kit are
    // not a collision.
    if (g->AdoptedBy(kit, lifecycle)) continue;
    const AliasClaim& claim = claims[g];
    g->owners.push_back(
        {kit, "legacy record",
         strutil::Join(std::vector<std::string>(claim.records.begin(), claim.records.end()), ", "),
         claim.files, std::nullopt});
  }
  return {};
}

}  // namespace

}  // namespace zv::kitengine
