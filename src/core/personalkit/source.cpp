/*
 * Turns a skill folder on disk into a skilloverlay::Tree, and a folder of kits into records of
 * what each kit ships. KitsDirSource resolves a kit on first use and keeps two maps under one
 * mutex: its KitInfo, and the folder behind each skill identity. SkillTree looks a folder up there
 * and reads it through the view after letting the mutex go. Kit skills and local skills share
 * ReadSkillDir, which checks the folder's parents, walks it within the file and byte limits and
 * builds the tree; just the local path insists on a SKILL.md.
 */
#include "core/personalkit/source.h"

#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "core/kitloader/explain.h"
#include "core/kitloader/kitloader.h"
#include "core/personalkit/errors.h"
#include "install/skilltree/errors.h"
#include "install/skilltree/identity.h"
#include "install/skilltree/path.h"

namespace zv::personalkit {

namespace {

zv::Error Unresolved(std::string message) { return MakeError(kCodeUnresolved, std::move(message)); }
zv::Error Invalid(std::string message) { return MakeError(kCodeInvalid, std::move(message)); }
// Failures of reading and limits carry skilltree's codes, unlike Unresolved and Invalid, which
// carry this module's own.
zv::Error TreeCoded(std::string_view code, std::string message) {
  return skilltree::MakeError(std::string(code), "", std::move(message));
}

// An empty left side adds no slash, so a file at the top of a skill is "SKILL.md" and not
// "/SKILL.md"; the SKILL.md check in ReadSkillDir compares against exactly that.
std::string JoinSlash(std::string_view a, std::string_view b) {
  return a.empty() ? std::string(b) : std::string(a) + "/" + std::string(b);
}

// The folder and each parent up to the view's top must be plain folders.
// They are looked at from the top down, so a linked parent is named as the
// culprit rather than reported as a failed look through it.
Status CheckPlainDirs(const DirView& view, std::string_view dir, std::string_view identity) {
  size_t end = 0;
  while (end != std::string_view::npos) {
    // For "a/b/c" the passes look at "a", "a/b" and then, once find returns npos, the whole
    // string, which also ends the loop. A name without a slash gets a single pass.
    end = dir.find('/', end + 1);
    std::string_view path = dir.substr(0, end);
    Result<skilloverlay::ViewEntry> e = view.Describe(path);
    if (!e) return Invalid(fmt::format("skill dir {}: {}", dir, e.error().Message()));
    if (e->type == skilloverlay::EntryType::Missing)
      return Invalid(fmt::format("skill dir {} of {} does not exist", dir, identity));
    if (e->type != skilloverlay::EntryType::Dir)
      return Invalid(
          fmt::format("skill dir {} of {}: {} is not a plain directory", dir, identity, path));
  }
  return {};
}

// One depth-first pass over a skill folder. It holds a reference and string views, so it must not
// outlive the arguments of ReadSkillDir. Dir and Entry call each other, and the first error
// unwinds the whole walk, leaving no partial tree.
struct Walk {
  const DirView& view;
  std::string_view root;
  std::string_view identity;
  // Paths here are relative to root, as the tree needs them; root is put in front just for
  // reading.
  std::vector<skilloverlay::File> files;
  int64_t total = 0;

  Status Dir(const std::string& rel) {
    // The empty rel stands for the skill folder itself, which is where ReadSkillDir starts the
    // walk.
    std::string at = rel.empty() ? std::string(root) : JoinSlash(root, rel);
    Result<std::vector<skilloverlay::ViewEntry>> list = view.List(at);
    if (!list)
      return TreeCoded(skilltree::kCodeReadFailed,
                       fmt::format("read {}: {}", at, list.error().Message()));
    for (const skilloverlay::ViewEntry& e : *list)
      if (Status s = Entry(JoinSlash(rel, e.name), e)) return s;
    return {};
  }

  Status Entry(const std::string& rel, const skilloverlay::ViewEntry& e) {
    if (e.type == skilloverlay::EntryType::Dir) {
      // The folder is tested through a made-up child, "/x", so that a noise folder is skipped
      // before it is listed. Nothing inside it can then fail the walk or count towards the limits.
      if (skilltree::IsNoise(rel + "/x")) return {};
      return Dir(rel);
    }
    // This comes before the noise test for files, so a link is refused even under a name that
    // would be skipped as a plain file.
    if (e.type != skilloverlay::EntryType::Regular)
      return TreeCoded(skilltree::kCodeUnsupportedEntry,
                       fmt::format("skill {}: {} is a link or special file", identity, rel));
    if (skilltree::IsNoise(rel)) return {};
    // Checked before the read: with 4096 files held, the next one that is not noise is refused
    // without loading its bytes.
    if (files.size() >= kMaxSkillFiles)
      return TreeCoded(skilltree::kCodeLimitExceeded,
                       fmt::format("skill {} has more than {} files", identity, kMaxSkillFiles));
    std::string path = JoinSlash(root, rel);
    Result<std::string> data = ReadCapped(view, path, kMaxSkillFileBytes);
    if (!data) return data.error();
    total += static_cast<int64_t>(data->size());
    // Exactly the limit still passes: eight files of 33554432 bytes make 268435456, and one more
    // byte fails. The sum is tested after each read, so memory can overshoot by at most one file.
    if (total > kMaxSkillBytes)
      return TreeCoded(skilltree::kCodeLimitExceeded,
                       fmt::format("skill {} exceeds {} bytes", identity, kMaxSkillBytes));
    // Of the file's permissions just the executable bit survives, as one of two mode strings, so
    // other permission differences between machines don't reach the tree.
    files.push_back({rel, e.executable ? "100755" : "100644", std::move(*data)});
    return {};
  }
};

}  // namespace

// Declared ahead because SkillTree uses it before its definition. need_skill_md decides whether a
// folder without SKILL.md is an error.
Result<skilloverlay::Tree> ReadSkillDir(const DirView& view, std::string_view dir,
                                        std::string_view identity, bool need_skill_md);

json::Value KitInfo::ToJSON() const {
  json::Object o{{"id", ID}, {"version", Version}, {"origin", Origin}, {"trust", Trust}};
  if (!Tier.empty()) o.Set("tier", Tier);
  if (Revoked) o.Set("revoked", true);
  json::Array skills;
  for (const SkillRef& s : Skills)
    skills.push_back(
        json::Object{{"identity", s.Identity}, {"alias", s.Alias}, {"ownerKit", s.OwnerKit}});
  o.Set("skills", std::move(skills));
  return o;
}

Result<std::unique_ptr<KitsDirSource>> KitsDirSource::New(const std::string& dir) {
  std::error_code ec;
  // Made absolute once, so the kit source and the view start from the same folder and a later
  // change of the working directory moves neither.
  std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  if (ec) return Unresolved(fmt::format("kits directory: {}", ec.message()));
  Result<std::shared_ptr<const kitsource::Source>> src = kitsource::NewLocalFS(abs.string());
  if (!src) return Unresolved(fmt::format("kits directory: {}", src.error().Message()));
  Result<std::unique_ptr<DirView>> view = skilloverlay::OpenDirView(abs.string());
  if (!view) return Unresolved(fmt::format("kits directory: {}", view.error().Message()));
  return std::unique_ptr<KitsDirSource>(
      new KitsDirSource(abs.string(), std::move(*src), std::move(*view)));
}

Result<std::vector<std::string>> KitsDirSource::InstallableKits(const ctx::Context& ctx) const {
  Result<std::vector<kitsource::KitID>> ids = src_->List(ctx);
  if (!ids) return Unresolved(fmt::format("list kits: {}", ids.error().Message()));
  std::vector<std::string> out;
  // The validator returns an error for a bad id, so the negation keeps the ids that pass. Others
  // are dropped silently.
  for (const kitsource::KitID& id : *ids)
    if (!kitloader::ValidateInstallableKitID(id.str())) out.push_back(id.str());
  // Callers walk kits in this order, so sorting makes the lists of ShippedBy and the kit chosen by
  // a search repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// Fills *paths along with the returned record. After an error *paths may be half filled and must
// be thrown away, as loaded does.
Result<KitInfo> KitsDirSource::describe(const ctx::Context& ctx, const std::string& id,
                                        std::map<std::string, std::string>* paths) const {
  if (kitloader::ValidateInstallableKitID(id))
    return Unresolved(fmt::format("kit {} is not an installable kit", Q(id)));
  Result<bool> has = src_->Exists(ctx, id, "kit.yaml");
  // A failed look and a missing kit.yaml give the same answer.
  if (!has || !*has) return Unresolved(fmt::format("kit {} is not in the kits directory", id));
  Result<kitloader::ExplainResult> ex =
      kitloader::Explain(ctx, *src_, id, {kitloader::WithUserOverridesDir("")});
  if (!ex) return Unresolved(fmt::format("resolve kit {}: {}", id, ex.error().Message()));
  KitInfo info{id,
               ex->Kit.Version,
               std::string(kOriginLocalDev),
               std::string(kTrustLocalUnverified),
               "",
               false,
               {}};
  for (const kitloader::ExplainRecord& r : ex->Records) {
    if (r.ItemType != "skills") continue;
    std::string path = r.Path;
    if (path.ends_with('/')) path.pop_back();
    // Both parts are joined below into a path that is later read from the kits folder, so each is
    // validated first.
    if (kitsource::KitID(r.Kit).Validate() || skilltree::ValidatePath(path))
      return Invalid(fmt::format("kit {} lists skill {} at an unsafe path", id, Q(r.ItemKey)));
    // "skills/review/" has lost its slash by now and gives "review". Without any slash rfind
    // returns npos, and npos + 1 wraps to 0, which keeps the whole path.
    std::string folder = path.substr(path.rfind('/') + 1);
    Result<skilltree::KitSkill> skill = skilltree::KitIdentity(folder);
    if (!skill) return skill.error();
    // An identity maps to one folder, so a second entry is refused instead of replacing the first.
    if (paths->contains(skill->Identity))
      return MakeError(kCodeAliasCollision,
                       fmt::format("kit {} lists {} twice", id, skill->Identity));
    (*paths)[skill->Identity] = r.Kit + "/" + path;
    info.Skills.push_back({skill->Identity, skill->Folder, r.Kit});
  }
  std::sort(info.Skills.begin(), info.Skills.end(),
            [](const SkillRef& a, const SkillRef& b) { return a.Identity < b.Identity; });
  return info;
}

// Both maps are filled together, so success here guarantees an entry in paths_, which SkillTree
// relies on. The pointer stays valid because std::map doesn't move its nodes and nothing erases
// them. A failed description is not kept, so the next call tries again.
Result<const KitInfo*> KitsDirSource::loaded(const ctx::Context& ctx, std::string_view id) const {
  if (auto it = kits_.find(id); it != kits_.end()) return &it->second;
  std::map<std::string, std::string> paths;
  Result<KitInfo> info = describe(ctx, std::string(id), &paths);
  if (!info) return info.error();
  paths_.emplace(std::string(id), std::move(paths));
  return &kits_.emplace(std::string(id), std::move(info).value()).first->second;
}

Result<KitInfo> KitsDirSource::Kit(const ctx::Context& ctx, std::string_view id) const {
  // Held through a first description too, so other callers wait while a kit is being resolved.
  std::lock_guard<std::mutex> lock(mu_);
  ZV_ASSIGN_OR_RETURN(const KitInfo* info, loaded(ctx, id));
  return *info;
}

Result<skilloverlay::Tree> KitsDirSource::SkillTree(const ctx::Context& ctx, std::string_view kit,
                                                    std::string_view identity) const {
  std::string dir;
  {
    // Without a copy of the kit's record: a kit of many skills is read
    // skill by skill.
    std::lock_guard<std::mutex> lock(mu_);
    ZV_TRY_STATUS(loaded(ctx, kit).error());
    const auto& paths = paths_.find(kit)->second;
    if (auto it = paths.find(std::string(identity)); it != paths.end()) dir = it->second;
  }
  // A stored path contains at least the slash between kit and folder, so empty can only mean that
  // the identity wasn't found.
  if (dir.empty()) return Unresolved(fmt::format("kit {} does not ship {}", kit, identity));
  // The last look at the context: the walk takes none and runs to its end or its first error.
  if (ctx.Done()) return ctx.Err();
  return ReadSkillDir(*view_, dir, identity, false);
}

Result<Shipped> ShippedBy(const ctx::Context& ctx, const FoundationSource& source) {
  Result<std::vector<std::string>> ids = source.InstallableKits(ctx);
  if (!ids) return ids.error();
  Shipped out;
  for (const std::string& id : *ids) {
    Result<KitInfo> info = source.Kit(ctx, id);
    if (!info) return info.error();
    for (const SkillRef& s : info->Skills) {
      out.kits[s.Identity].push_back(id);
      // Tests the providing kit, not id: a kit that extends "core" lists core's skills with "core"
      // as their owner. The set absorbs the repeats.
      if (s.OwnerKit == "core") out.core_owned.insert(s.Identity);
    }
  }
  return out;
}

Result<std::string> ReadCapped(const DirView& view, std::string_view path, int64_t cap) {
  // One byte more than allowed is asked for, so a file of exactly cap bytes can be told from a
  // longer one. The cap must not be negative.
  Result<std::string> data = view.Read(path, static_cast<size_t>(cap) + 1);
  if (!data)
    return TreeCoded(skilltree::kCodeReadFailed,
                     fmt::format("read {}: {}", path, data.error().Message()));
  if (static_cast<int64_t>(data->size()) > cap)
    return TreeCoded(skilltree::kCodeLimitExceeded, fmt::format("{} exceeds {} bytes", path, cap));
  return data;
}

// The skill folder read whole in one pass: every file is read once and
// hashed once, when the tree is built from the bytes in hand, so the tree
// is consistent with itself whatever changes on disk meanwhile.
Result<skilloverlay::Tree> ReadSkillDir(const DirView& view, std::string_view dir,
                                        std::string_view identity, bool need_skill_md) {
  // Needed before the walk, which checks the entries below the folder but never the folder itself
  // or its parents.
  if (Status s = CheckPlainDirs(view, dir, identity)) return s;
  Walk walk{view, dir, identity, {}, 0};
  if (Status s = walk.Dir("")) return s;
  // The match is exact and at the top level: "docs/SKILL.md" or "skill.md" doesn't count.
  bool has_skill_md = std::any_of(walk.files.begin(), walk.files.end(),
                                  [](const skilloverlay::File& f) { return f.Path == "SKILL.md"; });
  if (need_skill_md && !has_skill_md)
    return Invalid(fmt::format("skill {} has no SKILL.md in {}", identity, dir));
  return skilloverlay::NewTree(walk.files);
}

Result<skilloverlay::Tree> LoadSkillDir(const DirView& view, std::string_view dir,
                                        std::string_view identity) {
  return ReadSkillDir(view, dir, identity, true);
}

Result<skilloverlay::Tree> LoadLocalSkill(const DirView& dir, const LocalSkill& skill) {
  // The entry is validated before its Dir is used to reach into the view.
  if (Status s = ValidateLocalSkill(skill.Identity, skill.Alias, skill.Dir)) return s;
  return LoadSkillDir(dir, skill.Dir, skill.Identity);
}

}  // namespace zv::personalkit
