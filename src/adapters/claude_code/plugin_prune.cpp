#include "adapters/claude_code/plugin_prune.h"

#include <fcntl.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "adapters/claude_code/plugin_activation_files.h"
#include "adapters/framework/manifest.h"
#include "adapters/framework/nativeownership.h"
#include "adapters/framework/observer.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"

namespace zv::claude_code {

namespace {

std::string Q(std::string_view s) { return strutil::Quote(s); }

bool Excluded(const std::string& rel) {
  return rel == kPluginManifestRel || framework::IsLifecycleMetadataRelPath(rel) ||
         !framework::InstallManifestRelPathIsSafe(rel);
}

}  // namespace

std::map<std::string, std::string> LoadPriorPluginManifestHashes(const PluginTree& tree) {
  std::map<std::string, std::string> out;
  if (!tree.Anchored()) return out;
  auto f = fsutil::OpenFileNoFollow(tree.AnchoredRoot(), framework::kInstallManifestRelPath);
  if (!f.ok()) return out;
  auto data = f->file.ReadAll();
  if (!data.ok()) return out;
  auto m = framework::DecodeInstallManifest(*data);
  if (!m.ok() || m->Version != 1) return out;
  for (const auto& e : m->Files) out[pathx::Clean(e.RelPath)] = e.SHA256;
  return out;
}

bool PluginFileUnchanged(const fsutil::FileInfo* a, const fsutil::FileInfo* b) {
  return a != nullptr && b != nullptr && fsutil::SameFile(*a, *b) && a->size == b->size &&
         a->mtime == b->mtime;
}

std::vector<std::string> PluginFilePruner::KeepRels(
    const std::vector<std::vector<std::string>>& lists) const {
  std::vector<std::string> out;
  for (const auto& list : lists)
    for (const auto& p : list)
      if (auto rel = tree_.RelativePath(p); rel.ok()) out.push_back(*rel);
  return out;
}

Status PluginFilePruner::PruneStale(const framework::MutationObserver& obs,
                                    const std::vector<std::string>& dests,
                                    const std::vector<std::string>& written,
                                    const std::vector<std::string>& preserved) {
  if (!tree_.Anchored() || prior_.empty()) return {};
  std::vector<std::string> keep_list = KeepRels({dests, written, preserved});
  std::set<std::string> keep(keep_list.begin(), keep_list.end());
  if (keep.empty()) return {};
  std::vector<std::string> candidates;
  for (const auto& [rel, hash] : prior_)
    if (!keep.count(rel) && !Excluded(rel)) candidates.push_back(rel);
  std::sort(candidates.begin(), candidates.end());
  const bool external = obs.before && obs.afterRemoval;
  for (const auto& rel : candidates) {
    auto r = PruneOne(rel, prior_.at(rel), nullptr, external, obs);
    if (!r.ok()) return Errorf("remove stale plugin file {}: {}", Q(rel), r.error());
  }
  return {};
}

Result<std::vector<std::string>> PluginFilePruner::PruneFreshReset(
    const framework::MutationObserver& obs, const std::vector<std::string>& dests,
    const std::vector<std::string>& written, const std::vector<std::string>& preserved,
    const std::map<std::string, framework::FreshResetFile>& files,
    std::vector<std::string>* removed_on_failure) {
  std::vector<std::string> removed;
  if (!tree_.Anchored() || files.empty()) return removed;
  std::set<std::string> keep;
  std::vector<fsutil::FileInfo> kept_files;
  for (const auto* list : {&dests, &written}) {
    for (const auto& p : *list) {
      auto rel = tree_.RelativePath(p);
      if (!rel.ok()) continue;
      keep.insert(*rel);
      if (auto info = fsutil::Lstat(p); info.ok() && info->IsRegular()) kept_files.push_back(*info);
    }
  }
  std::vector<std::string> preserved_prefixes;
  for (const auto& p : preserved) {
    auto rel = tree_.RelativePath(p);
    if (!rel.ok()) continue;
    keep.insert(*rel);
    preserved_prefixes.push_back(*rel + "/");
  }
  if (keep.empty()) return removed;
  struct Candidate {
    std::string path, rel;
    const framework::FreshResetFile* file;
  };
  std::vector<Candidate> candidates;
  for (const auto& [path, file] : files) {
    if (file.Info.dev == 0 && file.Info.ino == 0) continue;  // no file information
    auto rel = tree_.RelativePath(path);
    if (!rel.ok() || keep.count(*rel) || Excluded(*rel)) continue;
    bool under_preserved = false;
    for (const auto& prefix : preserved_prefixes)
      if (rel->rfind(prefix, 0) == 0) under_preserved = true;
    if (under_preserved) continue;
    bool same_as_kept = false;
    for (const auto& k : kept_files)
      if (fsutil::SameFile(k, file.Info)) same_as_kept = true;
    if (same_as_kept) continue;
    candidates.push_back({path, *rel, &file});
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.rel < b.rel; });
  const bool external = obs.before && obs.afterRemoval;
  for (const auto& c : candidates) {
    auto r = PruneOne(c.rel, c.file->SHA256, &c.file->Info, external, obs);
    if (!r.ok()) {
      if (removed_on_failure) *removed_on_failure = removed;
      return Errorf("remove plugin file the fresh reset discards {}: {}", Q(c.rel), r.error());
    }
    if (*r) removed.push_back(c.path);
  }
  return removed;
}

Result<bool> PluginFilePruner::PruneOne(const std::string& rel_in, const std::string& hash,
                                        const fsutil::FileInfo* planned, bool external,
                                        const framework::MutationObserver& obs) {
  const std::string rel = pathx::Clean(rel_in);
  if (tree_.ValidateRelativePath(rel)) return false;
  const fsutil::Root& root = tree_.AnchoredRoot();
  auto info = root.Lstat(rel);
  if (!info.ok()) {
    if (fsutil::IsNotExist(info.error())) return false;
    return info.error();
  }
  if (!info->IsRegular()) return false;
  if (planned != nullptr && !PluginFileUnchanged(planned, &*info)) return false;
  ZV_ASSIGN_OR_RETURN(fsutil::OpenedFile f, fsutil::OpenFileNoFollow(root, rel));
  ZV_ASSIGN_OR_RETURN(std::string data, f.file.ReadAll());
  if (hash.empty()) return false;
  auto rh = framework::OwnershipHash(data, framework::AcceptHashes({hash}, {}), {}, lineEndings_);
  if (rh.Hash != hash) return false;
  const std::string full = pathx::Join({tree_.LifecycleRoot(), rel});
  if (external) ZV_TRY_STATUS(obs.before(full));
  Error err = root.Remove(rel);
  if (err && fsutil::IsNotExist(err)) return false;
  removals.push_back({rel, data, info->Perm() & 0777, external});
  if (err) return err;
  if (external) {
    ZV_TRY_STATUS(obs.afterRemoval(full));
  }
  return true;
}

Status PluginFilePruner::Rollback() {
  if (removals.empty()) return {};
  if (!tree_.Anchored())
    return Error::New("restore stale plugin files: plugin root is unavailable");
  std::vector<Error> errs;
  for (auto it = removals.rbegin(); it != removals.rend(); ++it) {
    if (it->external) continue;
    if (Error err =
            WriteRootFileAtomicWithPolicy(tree_.AnchoredRoot(), it->rel, it->data, it->mode, true))
      errs.push_back(Errorf("restore stale plugin file {}: {}", Q(it->rel), err));
  }
  removals.clear();
  return JoinActivationErrors(errs);
}

void PluginFilePruner::PruneEmptyParents() {
  if (!tree_.Anchored()) return;
  for (const auto& r : removals) {
    if (r.external) continue;
    std::string dir = pathx::Dir(r.rel);
    while (dir != "." && !dir.empty()) {
      auto info = tree_.AnchoredRoot().Lstat(dir);
      if (!info.ok() || !info->IsDir() || info->IsSymlink()) break;
      if (tree_.AnchoredRoot().Remove(dir)) break;
      dir = pathx::Dir(dir);
    }
  }
}

}  // namespace zv::claude_code
