/*
 * Decides what an install or a drop will do to one alias directory, as a plan plus a pending
 * receipt edit, without writing to disk. PlanInstall first gathers conflicting owners from the
 * scope's own receipt and other scopes' receipts, then goes through PlanOwned if its receipt has
 * the alias, or else judges what lies on disk. PlanDrop takes the selected owners out of a
 * projection and lists files to delete only when no other owner or scope still needs them. Receipt
 * changes wait in the target's edits under the folded alias, so a plan and its edit belong
 * together.
 */
#include "kits/skilltransition/plan.h"

#include <fmt/format.h>

#include <dirent.h>

#include <algorithm>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/skillstate/document.h"
#include "platform/fsutil/listing.h"

namespace zv::skilltransition {
namespace {

using skillstate::ReceiptOwner;

bool SameOwner(const ReceiptOwner& a, const ReceiptOwner& b) {
  return a.Owner == b.Owner && a.Identity == b.Identity && a.TreeDigest == b.TreeDigest;
}

// Compares in order, so both lists must be sorted first; PlanInstall passes them through
// SortOwners.
bool SameOwners(const std::vector<ReceiptOwner>& a, const std::vector<ReceiptOwner>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), SameOwner);
}

// Whether the release replaces this owner recorded in the scope's own receipt.
bool Replaces(const VendraRelease& rel, const ReceiptOwner& o) {
  const std::string owner = rel.OwnerName();
  if (!rel.takesOver.empty() && o.Owner == rel.takesOver && o.Identity == rel.identity) return true;
  if (o.Owner == owner && o.Identity == rel.identity) return true;
  // A personal owner may replace its own projection even under another identity; other owners had
  // to match the identity above.
  return o.Owner == owner && owner.starts_with("personal:");
}

Error Collision(std::string detail, std::vector<std::string> owners = {}) {
  return NewLifecycleError("skill.alias_collision", std::move(detail), {}, std::move(owners));
}

Error Unowned(std::string detail) {
  return NewLifecycleError("ownership.unowned_path", std::move(detail));
}

Error SameAliasRefusal(const std::string& root, const std::string& entry,
                       const std::string& alias) {
  return Unowned(fmt::format("{} already holds {}, which is the same alias as {}; it is preserved",
                             root, strutil::Quote(entry), strutil::Quote(alias)));
}

// Works on a clone, so the recorded projection stays as it was; only the owners list is exchanged,
// while alias, digest and files carry over.
skillstate::Object WithOwners(const skillstate::Object& projection,
                              const std::vector<ReceiptOwner>& owners) {
  skillstate::Object p = projection.Clone();
  json::Array os;
  for (const ReceiptOwner& o : skillstate::SortOwners(owners)) {
    json::Object r;
    r.Append("owner", json::Value(o.Owner));
    r.Append("identity", json::Value(o.Identity));
    r.Append("treeDigest", json::Value(o.TreeDigest));
    os.emplace_back(std::move(r));
  }
  p.Set("owners", json::Value(std::move(os)));
  return p;
}

skillstate::Object NewEdit(const VendraTarget& t, const VendraRelease& rel,
                           const std::vector<ReceiptOwner>& owners) {
  return skillstate::NewProjection(rel.proj.alias, rel.proj.digest, ProjectionVersion(t.runtime),
                                   "copy", rel.proj.files, owners);
}

std::vector<std::string> ProjectedPaths(const VendraRelease& rel) {
  std::vector<std::string> out;
  for (const skillstate::ReceiptFile& f : rel.proj.files) out.push_back(f.Path);
  return out;
}

// Owned planning: the scope's own receipt already projects the alias.
Error PlanOwned(VendraScope& sc, const VendraTarget& t, VendraRelease& rel,
                const skillstate::Object& recorded, VendraTargetPlan& plan) {
  const std::string alias = rel.proj.alias;
  const std::string recorded_alias = recorded.Str("alias");
  // The receipt is searched by folded key, so a record for "Notes" is also found for "notes"; the
  // spelling must match exactly because it names the directory on disk.
  if (recorded_alias != alias)
    return Collision(fmt::format("alias {} in {} is recorded as {}", strutil::Quote(alias), t.root,
                                 strutil::Quote(recorded_alias)));
  const std::vector<skillstate::ReceiptFile> files = skillstate::ProjectionFiles(recorded);
  // Fails if a recorded file was changed on disk, so from here on each recorded file is either
  // intact or missing.
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> missing, VerifyRecorded(t.root, alias, files));
  const std::set<std::string> missing_set(missing.begin(), missing.end());
  for (const skillstate::ReceiptFile& f : files)
    if (!missing_set.contains(f.Path)) plan.present[f.Path] = f.Sha256;
  // Same content: only missing files need writing. With three recorded files and one gone, writes
  // holds that one path and the action is repair; with none gone it is unchanged.
  if (recorded.Str("projectionDigest") == rel.proj.digest) {
    plan.writes = missing;
    plan.action = std::string(missing.empty() ? kActionUnchanged : kActionRepair);
    return {};
  }
  const std::string dir = AliasPath(t.root, alias);
  LegacyKitRecordResult legacy = LegacyKitRecord(sc, dir);
  // New content would overwrite files that a kit's legacy record also claims, so this goes ahead
  // only when that kit is the owner the release takes over.
  if (legacy.install != nullptr && legacy.install->Owner() != rel.takesOver)
    return Collision(fmt::format(
        "alias {} in {} is also recorded by {} (legacy ownership record); nothing was written. "
        "Install into a separate skills root, or uninstall that kit's skill first",
        strutil::Quote(alias), t.root, legacy.install->Owner()));
  std::set<std::string> old_paths;
  for (const skillstate::ReceiptFile& f : files) old_paths.insert(f.Path);
  const std::vector<std::string> new_paths = ProjectedPaths(rel);
  const std::set<std::string> keep(new_paths.begin(), new_paths.end());
  // Every file of the release is written, but a path the old projection did not record must be
  // absent, or someone else's file would be overwritten. Going from a.md and b.md to b.md and c.md
  // checks c.md, writes b.md and c.md and removes a.md.
  for (const std::string& p : new_paths) {
    if (!old_paths.contains(p)) ZV_TRY_STATUS(RequireAbsent(t.root, alias + "/" + p));
    plan.writes.push_back(p);
  }
  for (const skillstate::ReceiptFile& f : files)
    if (!keep.contains(f.Path) && !missing_set.contains(f.Path)) plan.removes.push_back(f.Path);
  // The alias directory itself is not a candidate here, because the new files go into it.
  plan.dirs = RemovableDirs(t.root, alias, plan.removes, keep, false);
  plan.action = std::string(kActionReplace);
  return {};
}

}  // namespace

std::string ProjectionVersion(std::string_view runtime) {
  return std::string(runtime) + "/vendra-copy-1";
}

// Refusals return before the target's edit is set, so a failed plan adds no edit. The plan keeps a
// plain pointer to rel, which must outlive it.
Result<planPtr> PlanInstall(VendraScope& sc, const TargetPtr& tp, VendraRelease& rel) {
  VendraTarget& t = *tp;
  auto plan = std::make_shared<VendraTargetPlan>();
  plan->target = tp;
  plan->release = &rel;
  plan->alias = rel.proj.alias;
  plan->projectionDigest = rel.proj.digest;
  const std::string alias = rel.proj.alias;
  const std::string folded = skillstate::AliasKey(alias);

  const skillstate::Object* own = t.receipt ? t.receipt->Projection(folded) : nullptr;
  ZV_ASSIGN_OR_RETURN(std::vector<SharedProjection> shared, SharedProjections(sc, t, folded));

  // Conflicts: the own projection first, then every other scope's.
  std::vector<std::string> owners, descriptions;
  // Equal digests mean equal content, which owners can share, so that is no conflict. Otherwise
  // each owner is one, except those in the scope's own receipt that the release replaces; an owner
  // in another scope's receipt is not excused, even with the same name and identity.
  auto scan = [&](const skillstate::Object& p, const std::string& where, bool is_own) {
    if (p.Str("projectionDigest") == rel.proj.digest) return;
    for (const ReceiptOwner& o : skillstate::ProjectionOwners(p)) {
      if (is_own && Replaces(rel, o)) continue;
      owners.push_back(o.Owner);
      descriptions.push_back(fmt::format("{} {} (tree {}, projection {}, recorded in {})", o.Owner,
                                         o.Identity, o.TreeDigest, p.Str("projectionDigest"),
                                         where));
    }
  };
  if (own) scan(*own, sc.ReceiptPath(t), true);
  for (const SharedProjection& s : shared) scan(s.projection, s.where, false);
  if (!descriptions.empty())
    return Collision(
        fmt::format("alias {} in {} is owned with different content by {}; nothing was written. "
                    "Install into a separate skills root (another --scope or --runtime), or "
                    "remove that owner first",
                    strutil::Quote(alias), t.root, strutil::Join(descriptions, "; ")),
        owners);

  const ReceiptOwner mine{rel.OwnerName(), rel.identity, rel.digest};
  if (own) {
    ZV_TRY_STATUS(PlanOwned(sc, t, rel, *own, *plan));
    std::vector<ReceiptOwner> old = skillstate::SortOwners(skillstate::ProjectionOwners(*own));
    const bool same = own->Str("projectionDigest") == rel.proj.digest;
    std::vector<ReceiptOwner> next;
    // An older entry for the same owner and identity is left out, so a changed tree digest updates
    // it instead of adding a second one. With new content the scan has let through only owners the
    // release replaces, so just the new entry remains.
    for (const ReceiptOwner& o : old) {
      if (o.Owner == mine.Owner && o.Identity == mine.Identity) continue;
      if (!same && Replaces(rel, o)) continue;
      next.push_back(o);
    }
    next.push_back(mine);
    next = skillstate::SortOwners(std::move(next));
    if (!same) {
      t.edits[folded] = NewEdit(t, rel, next);
    } else if (!SameOwners(next, old)) {
      // The content stays, so only the owners change. An unchanged plan turns into co-own because
      // the receipt still needs writing; a repair keeps its name.
      t.edits[folded] = WithOwners(*own, next);
      if (plan->action == kActionUnchanged) plan->action = std::string(kActionCoOwn);
    }
    return plan;
  }

  ZV_ASSIGN_OR_RETURN(skillstate::Kind kind, skillstate::KindAt(t.root, alias));
  const std::vector<std::string> all = ProjectedPaths(rel);
  if (kind == skillstate::Kind::Absent) {
    // The exact name is free, yet a sibling spelled Notes has the same folded key as notes, and
    // receipts are looked up by that key.
    std::string variant = FindFoldedVariant(t.root, alias);
    if (!variant.empty()) return SameAliasRefusal(t.root, variant, alias);
    plan->action = std::string(kActionCreate);
    plan->writes = all;
  } else if (!shared.empty()) {
    // Past the scan, each shared projection has this release's digest, so the first one stands for
    // all. Files on disk must match it, and only missing ones are written.
    ZV_ASSIGN_OR_RETURN(
        std::vector<std::string> missing,
        VerifyRecorded(t.root, alias, skillstate::ProjectionFiles(shared.front().projection)));
    plan->writes = missing;
    plan->action = std::string(kActionCoOwn);
  } else {
    const std::string dir = AliasPath(t.root, alias);
    LegacyKitRecordResult legacy = LegacyKitRecord(sc, dir);
    if (legacy.install != nullptr)
      return Collision(
          fmt::format("alias {} in {} is owned by {} (legacy ownership record); nothing was "
                      "written. Install into a separate skills root, or uninstall that kit's "
                      "skill first",
                      strutil::Quote(alias), t.root, legacy.install->Owner()),
          {legacy.install->Owner()});
    // A directory tree without a single file or link may be adopted, since nothing in it can be
    // lost; a plain file, a link or a directory with content refuses the plan.
    if (kind != skillstate::Kind::Directory || !OnlyEmptyDirs(dir))
      return Unowned(fmt::format(
          "{} already exists and Zolvane does not own it; it is preserved. Move it away to "
          "install {}",
          dir, rel.identity));
    std::string variant = FindFoldedVariant(t.root, alias);
    if (!variant.empty()) return SameAliasRefusal(t.root, variant, alias);
    plan->action = std::string(kActionCreate);
    plan->writes = all;
  }
  t.edits[folded] = NewEdit(t, rel, {mine});
  return plan;
}

Result<planPtr> PlanDrop(VendraScope& sc, const TargetPtr& tp, const skillstate::Object& projection,
                         const OwnerMatcher& match) {
  VendraTarget& t = *tp;
  std::vector<ReceiptOwner> selected, rest;
  for (const ReceiptOwner& o : skillstate::ProjectionOwners(projection))
    (match(o) ? selected : rest).push_back(o);
  if (selected.empty()) return planPtr();
  const bool personal = std::all_of(selected.begin(), selected.end(), [](const ReceiptOwner& o) {
    return o.Owner.starts_with("personal:");
  });
  const std::string alias = projection.Str("alias");
  const std::string folded = skillstate::AliasKey(alias);
  auto plan = std::make_shared<VendraTargetPlan>();
  plan->target = tp;
  plan->alias = alias;
  if (!rest.empty()) {
    t.edits[folded] = WithOwners(projection, rest);
    plan->action = std::string(kActionRelease);
    plan->projectionDigest = projection.Str("projectionDigest");
    return plan;
  }
  // Another scope still projects the alias into this root: its files are
  // that scope's too, so only this scope's record goes.
  ZV_ASSIGN_OR_RETURN(std::vector<SharedProjection> shared, SharedProjections(sc, t, folded));
  if (!shared.empty()) {
    // An empty optional marks the record for removal, where a value would replace it.
    t.edits[folded] = std::nullopt;
    plan->action = std::string(kActionRelease);
    plan->projectionDigest = projection.Str("projectionDigest");
    return plan;
  }
  LegacyKitRecordResult legacy = LegacyKitRecord(sc, AliasPath(t.root, alias));
  if (legacy.install != nullptr) {
    const skillstate::LegacyKitInstall& in = *legacy.install;
    std::string cmd = "zv kit refresh " + in.Kit;
    if (in.Scope == kScopeGlobal) cmd += " --global";
    if (!in.Runtime.empty()) cmd += " --target " + in.Runtime;
    cmd += " --yes";
    plan->warnings.push_back(fmt::format(
        "alias {} in {} is also recorded by {}; the files it records are kept. Run `{}` if that "
        "kit's copy needs restoring",
        strutil::Quote(alias), t.root, in.Owner(), cmd));
  }
  std::set<std::string> kept;
  for (const skillstate::ReceiptFile& f : skillstate::ProjectionFiles(projection)) {
    ZV_ASSIGN_OR_RETURN(std::optional<std::string> data,
                        skillstate::ReadFile(t.root, alias + "/" + f.Path, kMaxSkillFileBytes));
    const std::string full = AliasPath(t.root, alias, f.Path);
    // A file the kit recorded too stays, unless PersonalTakeover shows that it holds the personal
    // skill's content. It is not listed as preserved; the warning above speaks for it.
    if (legacy.records && legacy.records(full) &&
        !PersonalTakeover(legacy.install, full, f.Sha256, data, personal)) {
      kept.insert(f.Path);
      continue;
    }
    if (!data) continue;
    // Only bytes that still match the receipt are deleted, and present hands on the expected hash.
    // Anything else counts as changed by the user and is reported.
    if (skillstate::SHA256Hex(*data) == f.Sha256) {
      plan->removes.push_back(f.Path);
      plan->present[f.Path] = f.Sha256;
    } else {
      kept.insert(f.Path);
      plan->preserved.push_back(full);
    }
  }
  plan->dirs = RemovableDirs(t.root, alias, plan->removes, kept, true);
  t.edits[folded] = std::nullopt;
  // With a kit's record and nothing to delete, just the ownership ends, so this is a release.
  // Without such a record the action is remove even if the files had all gone before.
  if (legacy.install != nullptr && plan->removes.empty()) {
    plan->action = std::string(kActionRelease);
    plan->projectionDigest = projection.Str("projectionDigest");
  } else {
    plan->action = std::string(kActionRemove);
  }
  return plan;
}

// Tries the projections in turn and returns the first plan, so one call drops one projection at
// most. Personal and kit owners do not match and stay.
Result<planPtr> PlanRemove(VendraScope& sc, const TargetPtr& t, std::string_view identity) {
  if (!t->receipt) return planPtr();
  const std::vector<skillstate::Object> projections = t->receipt->Projections();
  for (const skillstate::Object& p : projections) {
    ZV_ASSIGN_OR_RETURN(planPtr plan, PlanDrop(sc, t, p, [&](const ReceiptOwner& o) {
                          return o.Owner == kOwnerUser && o.Identity == identity;
                        }));
    if (plan) return plan;
  }
  return planPtr();
}

// Goes by owner and alias alone; the identity is not compared. An empty owner matches nothing.
bool KitInstalls(const VendraScope& sc, const VendraTarget& t, std::string_view owner,
                 std::string_view alias) {
  if (owner.empty()) return false;
  if (t.receipt)
    if (const skillstate::Object* p = t.receipt->Projection(skillstate::AliasKey(alias)))
      for (const ReceiptOwner& o : skillstate::ProjectionOwners(*p))
        if (o.Owner == owner) return true;
  LegacyKitRecordResult legacy = LegacyKitRecord(sc, AliasPath(t.root, alias));
  return legacy.install != nullptr && legacy.install->Owner() == owner;
}

skillstate::Object LockSource(const VendraRelease& rel) {
  skillstate::Object src;
  src.Set("provider", json::Value("vendra"));
  json::Object release;
  release.Append("host", json::Value(rel.source.Host));
  release.Append("version", json::Value(rel.version));
  src.Set("release", json::Value(std::move(release)));
  json::Object verified;
  verified.Append("keyId", json::Value(rel.source.KeyID));
  verified.Append("manifestDigest", json::Value(rel.source.ManifestDigest));
  src.Set("verified", json::Value(std::move(verified)));
  return src;
}

bool RecordInstall(VendraScope& sc, const VendraRelease& rel) {
  return sc.lock.SetOwner(rel.identity, rel.digest, kOwnerUser, LockSource(rel), rel.version,
                          rel.alias, rel.exposure, !rel.declared.empty(), rel.trust);
}

// Any kind other than absent refuses, an empty directory included; a failed check is passed on as
// its own error.
Error RequireAbsent(const std::string& root, const std::string& rel) {
  ZV_ASSIGN_OR_RETURN(skillstate::Kind kind, skillstate::KindAt(root, rel));
  if (kind == skillstate::Kind::Absent) return {};
  return Unowned(fmt::format("{} already exists and Zolvane does not own it; it is preserved",
                             pathx::Join({root, rel})));
}

// Walks down recursively and stops at the first entry not typed as a directory. A link, or an
// entry of unknown type, therefore counts as content and is not followed.
bool OnlyEmptyDirs(const std::string& dir) {
  fsutil::ListOptions opts;
  opts.typed = true;
  auto entries = fsutil::ListDir(dir, opts);
  if (!entries.ok()) return false;
  for (const fsutil::ListedEntry& e : *entries) {
    if (e.type != DT_DIR) return false;
    if (!OnlyEmptyDirs(pathx::Join({dir, e.name}))) return false;
  }
  return true;
}

// Works from the deepest directory up, adding each removable one to gone so that its parent can
// qualify too. Removing a/b/x.md and a/y.md gives the candidates a/b and a; if nothing else is
// there, a/b goes first, and a then holds only entries already gone.
std::vector<std::string> RemovableDirs(const std::string& root, const std::string& alias,
                                       const std::vector<std::string>& removed,
                                       const std::set<std::string>& stays, bool aliasMayGo) {
  std::set<std::string> candidates;
  for (const std::string& p : removed)
    for (std::string d = p; d.find('/') != std::string::npos;) {
      d = d.substr(0, d.rfind('/'));
      candidates.insert(d);
    }
  std::vector<std::string> order(candidates.begin(), candidates.end());
  auto depth = [](const std::string& s) { return std::count(s.begin(), s.end(), '/'); };
  std::stable_sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
    if (depth(a) != depth(b)) return depth(a) > depth(b);
    return a < b;
  });
  // The empty name stands for the alias directory and comes last, after its subdirectories were
  // judged.
  if (aliasMayGo) order.push_back("");
  std::set<std::string> gone(removed.begin(), removed.end());
  std::vector<std::string> out;
  for (const std::string& c : order) {
    fsutil::ListOptions opts;
    auto names = fsutil::ListDirNames(AliasPath(root, alias, c), opts);
    // A directory that cannot be listed stays, and so do its parents, because it does not enter
    // gone.
    if (!names.ok()) continue;
    bool removable = true;
    for (const std::string& n : *names) {
      const std::string rel = c.empty() ? n : c + "/" + n;
      if (!gone.contains(rel) || stays.contains(rel)) {
        removable = false;
        break;
      }
    }
    if (!removable) continue;
    gone.insert(c);
    out.push_back(c);
  }
  return out;
}

// True when the file holds what the receipt recorded while the kit's record has a different hash,
// so the content is not the kit's. With receipt and disk at A, a kit hash of B gives true; a kit
// hash of A, an empty one or none gives false, and the file is kept.
bool PersonalTakeover(const skillstate::LegacyKitInstall* install, const std::string& fullPath,
                      const std::string& recordedSha, const std::optional<std::string>& bytes,
                      bool personalDrop) {
  if (!personalDrop || install == nullptr || !bytes) return false;
  if (skillstate::SHA256Hex(*bytes) != recordedSha) return false;
  auto it = install->Hashes.find(skillstate::FoldPath(fullPath));
  return it != install->Hashes.end() && !it->second.empty() && it->second != recordedSha;
}

}  // namespace zv::skilltransition
