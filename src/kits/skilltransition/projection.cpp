/*
 * Builds the projection of a release, the file list and digest meant for an alias directory, and
 * finds out who already holds such a directory. ReleaseFromProvider fills a release from provider
 * data, and Prepare checks its alias and computes the projection. The other functions serve
 * planning: SharedProjections and LegacyKitRecord look up claims outside the scope's own receipt,
 * VerifyRecorded and FindFoldedVariant compare records and names with the disk, and OtherKitOwner
 * combines both lookups with the target's receipt.
 */
#include "kits/skilltransition/projection.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/pathx/pathx.h"
#include "install/skillstate/document.h"
#include "install/skilltree/identity.h"
#include "install/skilltree/tree.h"
#include "platform/fsutil/listing.h"

namespace zv::skilltransition {

std::vector<std::string> SortedUnique(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

std::string AliasPath(const std::string& root, std::string_view alias, std::string_view rel) {
  return pathx::Join({root, alias, rel});
}

// Takes what follows the first slash, after one leading @: @team/notes gives notes, @team/a/b
// gives a/b, and a name without a slash gives an empty string.
std::string IdentitySlug(std::string_view identity) {
  if (identity.starts_with('@')) identity.remove_prefix(1);
  size_t slash = identity.find('/');
  if (slash == std::string_view::npos) return "";
  return std::string(identity.substr(slash + 1));
}

Result<VendraProjection> NewVendraProjection(std::string_view alias,
                                             const std::vector<skillsource::File>& files) {
  std::vector<skilltree::Entry> entries;
  entries.reserve(files.size());
  for (const skillsource::File& f : files) {
    skilltree::Entry e;
    e.Path = f.Path;
    // Each file gets the one projected mode, so the digest does not depend on source modes, and
    // equal contents at equal paths give the same digest.
    e.Mode = std::string(kProjectedMode);
    e.Size = f.Size;
    e.SHA256 = f.SHA256;
    entries.push_back(std::move(e));
  }
  ZV_ASSIGN_OR_RETURN(skilltree::Manifest m, skilltree::Build(entries));
  VendraProjection p;
  p.alias = std::string(alias);
  p.digest = m.Digest;
  for (const skilltree::Entry& e : m.Files)
    p.files.push_back({e.Path, std::string(kProjectedMode), e.SHA256});
  return p;
}

Error VendraRelease::Prepare() {
  // The alias is checked first; if that fails, proj is left as it was.
  ZV_TRY_STATUS(skilltree::CheckDirectoryAlias(identity, alias));
  ZV_ASSIGN_OR_RETURN(proj, NewVendraProjection(alias, files));
  return {};
}

// Returns the release together with the error, so on failure the caller still has its identity and
// warnings; proj is only usable when the error is empty.
std::pair<ReleasePtr, Error> ReleaseFromProvider(const skillsource::Resolution& res,
                                                 const skillsource::Metadata& meta) {
  auto r = std::make_shared<VendraRelease>();
  r->res = res;
  r->identity = res.Identity;
  r->version = res.Version;
  r->digest = res.TreeDigest;
  r->trust = res.Trust;
  r->source = res.Source;
  r->alias = IdentitySlug(res.Identity);
  r->exposure = meta.Exposure;
  r->declared = meta.DeclaredScripts;
  r->files = meta.Files;
  std::vector<std::string> w = res.Warnings;
  w.insert(w.end(), meta.Warnings.begin(), meta.Warnings.end());
  r->warnings = SortedUnique(std::move(w));
  Error err = r->Prepare();
  return {r, err};
}

// ---- shared projections ----------------------------------------------------

namespace {

struct ReceiptDir {
  std::string root;       // the state root; NOLINT(readability-identifier-naming)
  std::string rel;        // the receipts directory below it; NOLINT(readability-identifier-naming)
  std::string trustedBy;  // the registry identity vouching for it; "" for the home; NOLINT(readability-identifier-naming)
};

// These two codes pass over one receipts directory; any other listing error ends the whole search,
// since a claim could be missed.
bool SkippableListing(const Error& err) {
  std::string code = skillstate::CodeOf(err);
  return code == skillstate::kCodeLinkRefused || code == skillstate::kCodeUnownedPath;
}

}  // namespace

Result<std::vector<SharedProjection>> SharedProjections(const VendraScope& sc,
                                                        const VendraTarget& t,
                                                        const std::string& folded_alias) {
  std::vector<SharedProjection> out;
  // Without a root identity no receipt can be matched to the target, so the result is empty.
  if (t.identity.empty()) return out;
  // The home entry has no vouching identity and so skips the Trusted check below.
  std::vector<ReceiptDir> dirs{{sc.env.home, std::string(skillstate::kGlobalReceiptsDir), ""}};
  for (const skillstate::RootEntry& e : RegisteredProjects(sc.roots))
    dirs.push_back(
        {pathx::Clean(e.Root), std::string(skillstate::kProjectReceiptsDir), e.RootIdentity});
  const std::string own = sc.ReceiptPath(t);
  for (const ReceiptDir& d : dirs) {
    auto names = skillstate::ListDocuments(d.root, d.rel);
    if (!names.ok()) {
      if (SkippableListing(names.error())) continue;
      return names.error();
    }
    if (!*names) continue;
    for (const std::string& name : **names) {
      const std::string rel = d.rel + "/" + name;
      const std::string where = pathx::Join({d.root, rel});
      // PlanInstall judges the scope's own receipt itself under looser rules, so it must not turn
      // up here as another scope's.
      if (where == own) continue;
      auto receipt = skillstate::LoadReceipt(d.root, rel);
      if (!receipt.ok() || !*receipt) continue;
      if (!d.trustedBy.empty() && !sc.roots.Trusted(d.trustedBy, rel, (*receipt)->Raw())) continue;
      skillstate::ReceiptTarget rt = (*receipt)->Target();
      if (rt.RootIdentity != t.identity) continue;
      // The file name must be the one derived from the receipt's own target, so a copy under
      // another name does not count as a second claim.
      if (name !=
          skillstate::ReceiptID(rt.Runtime, rt.Scope, rt.Delivery, rt.RootIdentity) + ".json")
        continue;
      if (const skillstate::Object* p = (*receipt)->Projection(folded_alias))
        out.push_back({*p, where});
    }
  }
  return out;
}

// ---- legacy records ----------------------------------------------------------

LegacyKitRecordResult LegacyKitRecord(const VendraScope& sc, const std::string& dir) {
  skillstate::RecordedDir matcher(dir);
  auto inside = std::make_shared<std::set<std::string>>();
  LegacyKitRecordResult out;
  for (const skillstate::LegacyKitInstall& in : sc.LegacyRecords()) {
    bool any = false;
    for (const auto& [folded, written] : in.Written) {
      auto [rel, ok] = matcher.Rel(folded, written);
      if (!ok) continue;
      inside->insert(rel);
      any = true;
    }
    // The first kit with a file inside dir is named as the holder, but inside gathers paths from
    // all kits, so records also answers for files of later ones.
    if (any && out.install == nullptr) out.install = &in;
  }
  // Captures by value, so the predicate does not depend on the locals of this call.
  out.records = [inside, matcher](const std::string& path) {
    const std::string folded = skillstate::FoldPath(path);
    auto [rel, ok] = matcher.Rel(folded, path);
    return ok && inside->contains(rel);
  };
  return out;
}

// ---- disk checks -------------------------------------------------------------

Result<std::vector<std::string>> VerifyRecorded(const std::string& root, const std::string& alias,
                                                const std::vector<skillstate::ReceiptFile>& files) {
  std::vector<std::string> missing;
  for (const skillstate::ReceiptFile& f : files) {
    ZV_ASSIGN_OR_RETURN(std::optional<std::string> data,
                        skillstate::ReadFile(root, alias + "/" + f.Path, kMaxSkillFileBytes));
    if (!data) {
      missing.push_back(f.Path);
      continue;
    }
    // The first changed file ends the check with an error; missing files are collected, as they
    // can be written again without losing anything.
    if (skillstate::SHA256Hex(*data) != f.Sha256)
      return NewLifecycleError(
          "ownership.modified",
          fmt::format("{} was changed after it was installed; it is preserved. Restore or move "
                      "it, then re-run",
                      AliasPath(root, alias, f.Path)));
  }
  return missing;
}

std::string FindFoldedVariant(const std::string& root, const std::string& alias) {
  fsutil::ListOptions opts;
  opts.by_name = true;
  auto names = fsutil::ListDirNames(root, opts);
  // A root that cannot be listed counts as having no variant.
  if (!names.ok()) return "";
  const std::string key = skillstate::AliasKey(alias);
  // The exact spelling is passed over: for alias notes, an entry Notes is returned and notes is
  // not.
  for (const std::string& n : *names)
    if (n != alias && skillstate::AliasKey(n) == key) return n;
  return "";
}

std::string OtherKitOwner(const VendraScope& sc, const VendraTarget& t, const std::string& identity,
                          const std::string& alias, const std::string& except) {
  const std::string folded = skillstate::AliasKey(alias);
  std::vector<skillstate::Object> records;
  if (t.receipt)
    if (const skillstate::Object* p = t.receipt->Projection(folded)) records.push_back(*p);
  // Another scope's receipt of the same root counts too; one that cannot
  // be read only leaves its projections out.
  if (auto shared = SharedProjections(sc, t, folded); shared.ok())
    for (const SharedProjection& sp : *shared) records.push_back(sp.projection);
  // In receipts a kit counts only for the same identity; the legacy check below goes by the
  // directory alone.
  for (const skillstate::Object& p : records)
    for (const skillstate::ReceiptOwner& o : skillstate::ProjectionOwners(p))
      if (o.Owner.starts_with("kit:") && o.Owner != except && o.Identity == identity)
        return o.Owner;
  LegacyKitRecordResult legacy = LegacyKitRecord(sc, AliasPath(t.root, alias));
  if (legacy.install != nullptr && legacy.install->Owner() != except)
    return legacy.install->Owner();
  return {};
}

}  // namespace zv::skilltransition
