/*
 * Moves a kit's Codex files out of a nested folder, the one at project/kit, into the lifecycle
 * folder that the project route names. Preparing detects the folder, reads its install manifest,
 * snapshots it and gathers its native skill records into one layout object; adopting merges those
 * records into the lifecycle index; retiring then deletes the files that still match the manifest.
 * Adopt must succeed before Retire, because Retire deletes the old index on the strength of what
 * was gathered, without checking that it was written elsewhere. Doubtful files are kept and
 * reported, not deleted. A separate report gives the project's runtime folder, hooks path and
 * trust state.
 */
#include "adapters/codex/projectlayout.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <fmt/format.h>
#include <mutex>
#include <set>

#include "adapters/codex/emitscope.h"
#include "adapters/codex/outputs.h"
#include "adapters/codex/trust.h"
#include "adapters/framework/manifest.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/installtxn/anchor.h"
#include "install/installtxn/nativepaths.h"
#include "install/installtxn/ownership.h"
#include "install/installtxn/rebuildplan.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "state/backups/capture.h"
#include "state/backups/restore.h"
#include "state/backups/scope.h"

namespace zv::codex {

namespace {

// The records of a legacy folder that describe the other files; retired
// last, and only when every native record moved.
const std::vector<std::string>& IndexFiles() {
  // The order here is the order of removal. codex-ownership.json comes last because
  // DetectLegacyCodexProjectLayout recognises the folder by it, so a retirement that stops halfway
  // is still found by the next run.
  static const std::vector<std::string> v = {
      ".zolvane/native-skill-paths.json", ".zolvane/native-skill-hashes.json",
      ".zolvane/install-manifest.json", "codex-ownership.json"};
  return v;
}
bool IsIndexFile(const std::string& rel) {
  const auto& v = IndexFiles();
  return std::find(v.begin(), v.end(), rel) != v.end();
}

// Guards the hook that StopHookRef returns; both reading and replacing it take this lock.
std::mutex g_stop_mu;
LegacyRetireStopHook& StopHookRef() {
  static LegacyRetireStopHook h;
  return h;
}
bool StopBefore(const std::string& rel) {
  // The hook is copied under the lock and called after the lock is released, so a hook that itself
  // calls SetLegacyRetireStopHook does not deadlock.
  LegacyRetireStopHook h;
  {
    std::lock_guard<std::mutex> l(g_stop_mu);
    h = StopHookRef();
  }
  // With no hook set, nothing stops the retirement.
  return h && h(rel);
}

// Resolves links where the path exists and falls back to a purely lexical cleanup where it does
// not, so a missing project still yields a comparable string.
std::string ResolvedOrClean(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) return pathx::Clean(buf);
  return pathx::Clean(path);
}

std::string Slashed(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// The path below the skills root in the root's own spelling, when it lies
// strictly below it.
std::optional<std::string> UnderSkillsRoot(const std::string& root, const std::string& path) {
  const std::string r = pathx::Clean(root);
  const std::string p = pathx::Clean(path);
  // The length test comes first so that the index below it stays in range. The separator test
  // keeps out siblings that share a prefix: with root "/p/.agents/skills" (17 characters),
  // "/p/.agents/skills-old/a" has '-' at index 17 and is refused, while "/p/.agents/skills/a" has
  // '/' there and passes. The root itself is refused as too short.
  if (p.size() <= r.size() + 1 || p[r.size()] != '/' || p.compare(0, r.size(), r) != 0)
    return std::nullopt;
  std::string out = r + p.substr(r.size());
  if (!installtxn::PathWithinRoot(out, r)) return std::nullopt;
  return out;
}

// The entries of the legacy folder other than folders, relative and
// "/"-separated, sorted; a linked or unreadable folder counts as an entry
// and is not entered. The walk goes through anchored roots, so nothing
// below a link is ever reached.
Error ListFiles(const fsutil::Root& root, const std::string& rel, std::vector<std::string>& out) {
  auto entries = root.ReadDir(rel.empty() ? "." : rel);
  if (!entries.ok()) return entries.error();
  for (const fsutil::DirEntry& e : *entries) {
    const std::string child = rel.empty() ? e.name : rel + "/" + e.name;
    auto fi = root.Lstat(child);
    // An entry that cannot be inspected is listed instead of dropped, so it shows up among the
    // preserved files.
    if (!fi.ok() || fi->IsSymlink() || !fi->IsDir()) {
      out.push_back(child);
      continue;
    }
    // A real folder that cannot be read ends the whole walk with an error. The names gathered so
    // far stay in out, and RetireLegacyFiles reports them as preserved and deletes nothing.
    if (Error err = ListFiles(root, child, out)) return err;
  }
  return {};
}

// The folders below rel (rel included) that are real folders, deepest
// last in the walk.
void CollectDirs(const fsutil::Root& root, const std::string& rel, std::vector<std::string>& out) {
  // The folder is added before it is read, so one that cannot be listed is still offered for
  // removal; the removal itself decides whether it goes.
  out.push_back(rel);
  auto entries = root.ReadDir(rel.empty() ? "." : rel);
  if (!entries.ok()) return;
  for (const fsutil::DirEntry& e : *entries) {
    const std::string child = rel.empty() ? e.name : rel + "/" + e.name;
    auto fi = root.Lstat(child);
    if (fi.ok() && fi->IsDir() && !fi->IsSymlink()) CollectDirs(root, child, out);
  }
}

// A regular file reached below the legacy folder without any link on the
// way (the anchored root refuses one).
bool RegularUnlinkedFile(const fsutil::Root& root, const std::string& rel) {
  auto fi = root.Lstat(rel);
  return fi.ok() && fi->IsRegular() && !fi->IsSymlink();
}

// The file's SHA-256, read from the very file the look found.
std::optional<std::string> HashUnlinked(const fsutil::Root& root, const std::string& rel) {
  // A failure to open or read gives no hash, which try_remove treats like a mismatch, so the file
  // stays.
  auto f = root.OpenFile(rel, O_RDONLY, 0);
  if (!f.ok()) return std::nullopt;
  auto data = f->ReadAll();
  if (!data.ok()) return std::nullopt;
  digest::Sha256 h;
  h.Update(*data);
  return h.HexDigest();
}

}  // namespace

// The name becomes a single path component directly below the project, so "a/b", "a\b", ".." and "
// a" are refused. Without this a kit name could point the migration, and its deletions, at another
// folder.
bool IsSafeKitPathSegment(const std::string& name) {
  if (name.empty() || name != strutil::TrimSpace(name)) return false;
  if (name == "." || name == "..") return false;
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return false;
  return pathx::IsLocal(name);
}

Result<std::optional<std::string>> DetectLegacyCodexProjectLayout(const std::string& project,
                                                                  const std::string& kit) {
  if (strutil::TrimSpace(project).empty() || !IsSafeKitPathSegment(kit))
    return std::optional<std::string>();
  const std::string candidate = pathx::Join({pathx::Clean(project), kit});
  auto fi = fsutil::Lstat(candidate);
  if (!fi.ok()) {
    if (fsutil::IsNotExist(fi.error())) return std::optional<std::string>();
    return Errorf("inspect legacy Codex layout {}: {}", candidate, fi.error());
  }
  // A linked folder is refused because its contents may lie outside the project, and retiring
  // would delete them there.
  if (!fi->IsDir() || fi->IsSymlink()) return std::optional<std::string>();
  auto codex = fsutil::Lstat(pathx::Join({candidate, ".codex"}));
  // .codex may be missing, but if present it must be a real folder.
  if (codex.ok()) {
    if (!codex->IsDir() || codex->IsSymlink()) return std::optional<std::string>();
  } else if (!fsutil::IsNotExist(codex.error())) {
    return std::optional<std::string>();
  }
  // The ownership file is what tells a kit's nested folder from a user folder that happens to bear
  // the same name.
  auto own = fsutil::Lstat(pathx::Join({candidate, "codex-ownership.json"}));
  if (own.ok() && own->IsRegular() && !own->IsSymlink()) return std::optional<std::string>(candidate);
  return std::optional<std::string>();
}

// Shortens a record to what follows ".agents/skills" for use in warnings:
// "/old/app/.agents/skills/demo/SKILL.md" becomes "demo/SKILL.md". A path without that pair gives
// its last element, and one with no elements gives an empty string.
std::string LegacySkillRecordLabel(const std::string& path) {
  std::vector<std::string> el;
  for (const std::string& e : strutil::Split(Slashed(pathx::Clean(path)), "/"))
    if (!e.empty()) el.push_back(e);
  // Searches from the end, so the innermost pair wins. The loop body sees i from size - 1 down to
  // 1, which keeps el[i - 1] in range.
  for (size_t i = el.size(); i-- > 1;) {
    if (strutil::ToLower(el[i]) != "skills" || strutil::ToLower(el[i - 1]) != ".agents") continue;
    // A path that ends at the skills folder has nothing after the pair to show, so the search goes
    // on towards the front.
    if (i + 1 >= el.size()) continue;
    return strutil::Join(std::vector<std::string>(el.begin() + static_cast<long>(i) + 1, el.end()),
                         "/");
  }
  return el.empty() ? std::string() : el.back();
}

// Translates a recorded skill path into the current spelling of the project. A record already
// below the skills root is returned cleaned; otherwise it must have been written through another
// path to the same project folder. With "/link" linked to "/work" and project "/work/app",
// "/link/app/.agents/skills/demo" becomes "/work/app/.agents/skills/demo". Relative records and
// records of other projects give nothing.
std::optional<std::string> RebaseLegacyCodexSkillRecord(const std::string& project,
                                                        const std::string& skills_root,
                                                        const std::string& record) {
  const std::string rec = pathx::Clean(record);
  if (!pathx::IsAbs(rec)) return std::nullopt;
  if (auto under = UnderSkillsRoot(skills_root, rec)) return under;
  const std::string proj = pathx::Clean(project);
  // A project of "." would resolve to the process's working directory, and the match would then
  // depend on where the command was started.
  if (proj == ".") return std::nullopt;
  const std::string resolved_project = ResolvedOrClean(proj);
  // Every folder that holds an ".agents" above the record was a project
  // root once; the one nearest the top is tried first.
  std::vector<std::string> candidates;
  // Climbs until a path is its own parent, so candidates are gathered from the deepest up and have
  // to be read in reverse below.
  for (std::string cur = rec; cur != pathx::Dir(cur); cur = pathx::Dir(cur)) {
    if (pathx::Base(cur) == ".agents") candidates.push_back(pathx::Dir(cur));
  }
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    char buf[PATH_MAX];
    // A former root that no longer exists cannot be compared with the project, so it is passed
    // over.
    if (::realpath(it->c_str(), buf) == nullptr) continue;
    if (pathx::Clean(buf) != resolved_project) continue;
    auto rel = pathx::Rel(*it, rec);
    if (!rel.ok()) return std::nullopt;
    // The first candidate that resolves to the project decides; if its path does not fall below
    // the skills root, no other candidate is tried.
    return UnderSkillsRoot(skills_root, pathx::Join({proj, *rel}));
  }
  return std::nullopt;
}

// Writes the two index files from one list, so the hash file holds entries for listed paths and
// hashes of other paths fall away. A path without a hash is still listed. The hashes map must be
// keyed by cleaned paths, since that is how it is searched.
Error WriteNativeIndexPair(const std::string& lifecycle, const std::vector<std::string>& paths,
                           const std::map<std::string, std::string>& hashes,
                           const NativeIndexWrite& write) {
  const std::string meta = pathx::Join({lifecycle, ".zolvane"});
  if (Error e = fsutil::MkdirAll(meta, 0750))
    return Errorf("init: create Codex lifecycle metadata dir: {}", e);
  json::Object hash_doc;
  json::Array list;
  for (const std::string& p : paths) {
    const std::string c = pathx::Clean(p);
    list.push_back(json::Value(p));
    auto it = hashes.find(c);
    if (it != hashes.end()) hash_doc.Set(c, it->second);
  }
  // Sorted keys make the bytes independent of the order of paths.
  hash_doc.SortKeys();
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  const std::string hash_bytes = json::Encode(json::Value(std::move(hash_doc)), opts);
  const std::string path_bytes = json::Encode(json::Value(std::move(list)), opts);
  auto put = [&](const std::string& p, const std::string& data) -> Error {
    // A caller's writer replaces the atomic write for both files and receives the same 0600 mode.
    if (write) return write(p, data, 0600);
    return fsutil::WriteFileAtomic(p, data, 0600);
  };
  // Hashes go first: if the second write fails, the folder has hashes whose paths are not yet
  // listed, not newly listed paths whose hashes are missing.
  if (Error e = put(pathx::Join({meta, "native-skill-hashes.json"}), hash_bytes))
    return Errorf("init: write Codex native skill hash index: {}", e);
  if (Error e = put(pathx::Join({meta, "native-skill-paths.json"}), path_bytes))
    return Errorf("init: write Codex native skill index: {}", e);
  return {};
}

// Sorts the recorded skills into those that can move and those that cannot, reading and changing
// nothing on the skills themselves beyond a stat. Movable ones land in nativePaths and
// nativeHashes under their rebased path, and the rest produce one warning for each reason.
void LegacyCodexProjectLayout::CollectNativeRecords(const std::string& project,
                                                    const std::string& skills_root) {
  auto paths = installtxn::ReadRecordedNativeSkillIndexWithMode(dir, true);
  auto hashes = installtxn::ReadRecordedNativeSkillHashesStrict(dir);
  // Both indexes are needed, as a path without its hash is not moved. This return comes before
  // nativeIndexCarried is set.
  if (!paths.ok() || !hashes.ok()) {
    std::vector<std::string> failures;
    if (!paths.ok()) failures.push_back(paths.error().Message());
    if (!hashes.ok()) failures.push_back(hashes.error().Message());
    warnings.push_back(fmt::format(
        "legacy Codex layout {}: native skill index unreadable ({}); its skill records were kept",
        dir, strutil::Join(failures, "\n")));
    return;
  }
  std::vector<std::string> no_hash, outside, uninspectable;
  for (const std::string& raw : paths->value_or(std::vector<std::string>{})) {
    const std::string rec = pathx::Clean(raw);
    auto rebased = RebaseLegacyCodexSkillRecord(project, skills_root, rec);
    if (!rebased) {
      // A relative record is skipped without a warning and does not hold back the old index.
      if (pathx::IsAbs(rec)) outside.push_back(LegacySkillRecordLabel(rec));
      continue;
    }
    auto fi = fsutil::Stat(*rebased);
    if (!fi.ok()) {
      // A skill that is gone needs no record.
      if (!fsutil::IsNotExist(fi.error())) uninspectable.push_back(LegacySkillRecordLabel(rec));
      continue;
    }
    // The hash is looked up under the path as recorded, since the old index knows nothing of the
    // rebased one; it is stored under the rebased path below.
    auto h = hashes->find(rec);
    if (h == hashes->end() || strutil::TrimSpace(h->second).empty()) {
      no_hash.push_back(LegacySkillRecordLabel(rec));
      continue;
    }
    nativePaths.push_back(*rebased);
    nativeHashes[pathx::Clean(*rebased)] = h->second;
  }
  // The null reason marks the group whose text has to be built from the skills root.
  const std::pair<const char*, const std::vector<std::string>*> groups[] = {
      {"have no hash", &no_hash}, {nullptr, &outside}, {"could not be inspected", &uninspectable}};
  for (const auto& [reason, labels] : groups) {
    if (labels->empty()) continue;
    const std::string why =
        reason ? std::string(reason) : "name paths outside project skills root " + skills_root;
    warnings.push_back(fmt::format(
        "legacy Codex layout {} was kept because native skill records {}: {}; restore the "
        "original project path and run `zv kit refresh {} --local` to migrate them, or remove "
        "those skills by hand and then delete {}",
        dir, why, strutil::Join(*labels, ", "), kit, dir));
  }
  // One record that could not move makes RetireLegacyFiles keep all the index files, although the
  // movable records are still adopted. Skills that no longer exist do not count against it, and an
  // empty index counts as carried.
  nativeIndexCarried = no_hash.empty() && outside.empty() && uninspectable.empty();
}

// Merges the gathered records into the index of the lifecycle folder. With no records it writes
// nothing. An existing index that cannot be read is an error, because writing over it would lose
// the records it holds.
Error LegacyCodexProjectLayout::AdoptNativeIndex(const std::string& lifecycle,
                                                 const NativeIndexWrite& write) const {
  if (nativePaths.empty()) return {};
  auto existing = installtxn::ReadRecordedNativeSkillIndexWithMode(lifecycle, true);
  if (!existing.ok())
    return Errorf("init: read Codex native skill index in {}: {}", lifecycle, existing.error());
  auto existing_hashes = installtxn::ReadRecordedNativeSkillHashesStrict(lifecycle);
  if (!existing_hashes.ok()) {
    return Errorf("init: read Codex native skill hash index in {}: {}", lifecycle,
                  existing_hashes.error());
  }
  std::map<std::string, std::string> merged = nativeHashes;
  // The lifecycle folder's own hashes win over the gathered ones: if the old index has "aa" for a
  // path and the lifecycle index has "bb", "bb" is written.
  for (const auto& [k, v] : *existing_hashes) merged[k] = v;
  std::vector<std::string> all = existing->value_or(std::vector<std::string>{});
  all.insert(all.end(), nativePaths.begin(), nativePaths.end());
  return WriteNativeIndexPair(lifecycle, installtxn::SortedUniquePaths(all), merged, write);
}

// Deletes what the manifest vouches for and reports the rest; problems become warnings, not
// errors. Call it after AdoptNativeIndex has succeeded, since nativeIndexCarried says that the
// records could be gathered, not that they were written.
std::pair<std::vector<std::string>, CodexLegacyMigrationReport>
LegacyCodexProjectLayout::RetireLegacyFiles() const {
  std::vector<std::string> warns = warnings;
  CodexLegacyMigrationReport rep;
  rep.LegacyDir = dir;
  rep.SnapshotID = snapshotID;
  rep.SnapshotDataDir = dataDir;

  std::vector<std::string> listed;
  auto root = fsutil::Root::Open(dir);
  Error walk = root.ok() ? ListFiles(*root, "", listed) : root.error();
  std::sort(listed.begin(), listed.end());
  if (walk) {
    warns.push_back(fmt::format("legacy Codex layout {}: inspect files: {}", dir, walk.Message()));
    rep.Preserved = listed;
    return {warns, rep};
  }
  // Without a manifest for this very kit there is no proof that the files came from it, so nothing
  // is removed.
  if (!manifest || strutil::TrimSpace(manifestKit) != kit) {
    warns.push_back(fmt::format("legacy Codex layout {} has no install manifest for kit {}; its "
                                "files were kept",
                                dir, strutil::Quote(kit)));
    rep.Preserved = listed;
    return {warns, rep};
  }
  bool stopped = false;
  // Removes one file if it is a regular file and, when a hash is given, its content still has that
  // hash. Once the hook has said stop, stopped stays set, so later files are kept without asking
  // the hook again.
  auto try_remove = [&](const std::string& rel, const std::optional<std::string>& expect) {
    if (stopped || StopBefore(rel)) {
      stopped = true;
      return false;
    }
    if (!RegularUnlinkedFile(*root, rel)) return false;
    if (expect) {
      auto got = HashUnlinked(*root, rel);
      if (!got || *got != *expect) return false;
    }
    // Remove returns an error that tests true on failure, so the negation means "removed".
    return !root->Remove(rel);
  };
  std::vector<std::string> kept;
  for (const std::string& rel : listed) {
    if (IsIndexFile(rel)) continue;
    auto it = manifest->find(rel);
    // A file the manifest does not list, or one changed since the install, ends up in kept.
    if (it != manifest->end() && try_remove(rel, it->second)) {
      ++rep.Removed;
    } else {
      kept.push_back(rel);
    }
  }
  for (const std::string& rel : IndexFiles()) {
    if (std::find(listed.begin(), listed.end(), rel) == listed.end()) continue;
    // Index files are removed without a hash check; the condition is that the native records could
    // be carried.
    if (nativeIndexCarried && try_remove(rel, std::nullopt)) {
      ++rep.Removed;
    } else {
      kept.push_back(rel);
    }
  }
  // After a stop even empty folders are left, so the state is that of an interrupted run.
  if (!stopped) {
    // Longest first, so a folder emptied by its children's removal goes
    // too; one still holding something stays.
    std::vector<std::string> dirs;
    CollectDirs(*root, "", dirs);
    // Length is enough for the order because a child's path is its parent's plus "/" and a name:
    // "a/b" (3) goes before "a" (1).
    std::sort(dirs.begin(), dirs.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& d : dirs) {
      // The empty path is the opened folder itself, which has to be removed through its parent
      // below.
      if (!d.empty()) (void)root->Remove(d);
    }
    // The legacy folder itself, once nothing is left in it.
    if (auto parent = fsutil::Root::Open(pathx::Dir(dir)); parent.ok())
      (void)fsutil::RemoveRootDir(*parent, pathx::Base(dir));
  }
  // Index files were appended after the others, so the list is sorted again.
  std::sort(kept.begin(), kept.end());
  rep.Preserved = std::move(kept);
  return {warns, rep};
}

LegacyLayoutServices DefaultLegacyLayoutServices() {
  LegacyLayoutServices s;
  s.snapshot = [](const ctx::Context& ctx, const std::string& dir,
                  const std::string& label) -> Result<std::string> {
    backups::SnapshotDirOptions opts;
    opts.Label = label;
    opts.AllowEmpty = true;
    return backups::SnapshotDir(ctx, dir, opts);
  };
  s.in_restore_scope = [](const std::string& p) { return backups::PathInRestoreScope(p); };
  s.data_dir = [](const std::string& id) { return backups::SnapshotDataDir(id); };
  return s;
}

namespace {
// Looks at the first "codex" route alone: if that one has no project folder or is a build
// destination, the answer is null even when a later codex route would fit. The pointer refers into
// routes and is valid as long as that vector is unchanged.
const installtxn::InstallTargetRoute* ProjectCodexRoute(
    const std::vector<installtxn::InstallTargetRoute>& routes) {
  const installtxn::InstallTargetRoute* route = nullptr;
  for (const auto& r : routes)
    if (r.Target == "codex" && route == nullptr) route = &r;
  if (route == nullptr || route->ProjectDir.empty() ||
      route->Destination == runtimeinfo::Destination::kBuild)
    return nullptr;
  return route;
}
}  // namespace

Result<std::optional<std::string>> FindLegacyCodexProjectLayout(
    const std::vector<installtxn::InstallTargetRoute>& routes, const std::string& kit) {
  const installtxn::InstallTargetRoute* route = ProjectCodexRoute(routes);
  if (route == nullptr) return std::optional<std::string>();
  auto found = DetectLegacyCodexProjectLayout(route->ProjectDir, kit);
  if (!found.ok() || !*found) return found;
  // When the route's lifecycle folder is the detected folder, it is the live layout and there is
  // nothing to move; retiring it would delete files in use.
  if (pathx::Clean(**found) == pathx::Clean(route->LifecycleDir)) return std::optional<std::string>();
  return found;
}

// Gathers what the later steps need and deletes nothing itself. An empty result means that there
// is no layout to move, while a failed manifest read, snapshot or skills root lookup is an error
// that stops the migration before any file is touched.
Result<std::optional<LegacyCodexProjectLayout>> PrepareLegacyCodexProjectLayout(
    const ctx::Context& ctx, const std::vector<installtxn::InstallTargetRoute>& routes,
    const std::string& kit, const LegacyLayoutServices& svc) {
  using Out = std::optional<LegacyCodexProjectLayout>;
  auto found = FindLegacyCodexProjectLayout(routes, kit);
  if (!found.ok()) return found.error();
  if (!*found) return Out();
  const installtxn::InstallTargetRoute* route = ProjectCodexRoute(routes);
  const std::string dir = **found;
  // Read before the snapshot, so an unreadable manifest ends the run without leaving a snapshot
  // behind.
  auto m = framework::ReadInstallManifest(dir);
  if (!m.ok()) return Errorf("init: read legacy Codex install manifest in {}: {}", dir, m.error());
  auto id = svc.snapshot(ctx, dir, "pre-codex-project-layout migration: " + kit);
  if (!id.ok()) return Errorf("init: snapshot legacy Codex layout {} before migration: {}", dir, id.error());
  LegacyCodexProjectLayout l;
  l.dir = dir;
  l.kit = kit;
  l.snapshotID = *id;
  l.restoreInScope = svc.in_restore_scope(dir);
  // The data folder is just for the report, so failing to find it does not stop the migration.
  if (auto d = svc.data_dir(*id); d.ok()) l.dataDir = *d;
  if (*m) {
    l.manifestKit = (*m)->Kit;
    std::map<std::string, std::string> files;
    for (const auto& f : (*m)->Files) {
      auto rel = installtxn::SafeManifestRelPath(Slashed(f.RelPath));
      // An entry with an unusable path or a blank hash is left out, which makes RetireLegacyFiles
      // treat its file as unlisted and keep it.
      if (!rel || strutil::TrimSpace(f.SHA256).empty()) continue;
      // Lower case, because try_remove compares the digest as an exact string.
      files[Slashed(*rel)] = strutil::ToLower(f.SHA256);
    }
    l.manifest = std::move(files);
  }
  // The same kit test as in RetireLegacyFiles: where the files will be kept anyway, their records
  // are not gathered either.
  if (l.manifest && strutil::TrimSpace(l.manifestKit) == kit) {
    auto skills = ResolveNativeSkillsRoot(false, route->ProjectDir, false);
    if (!skills.ok()) return Errorf("init: resolve project Codex skills root: {}", skills.error());
    l.CollectNativeRecords(route->ProjectDir, *skills);
  }
  return Out(std::move(l));
}

// Returns the previous hook, so a caller can put it back afterwards.
LegacyRetireStopHook SetLegacyRetireStopHook(LegacyRetireStopHook hook) {
  std::lock_guard<std::mutex> l(g_stop_mu);
  LegacyRetireStopHook old = std::move(StopHookRef());
  StopHookRef() = std::move(hook);
  return old;
}

// Gives nothing when there is no project route for Codex. An unreadable trust state does not fail
// the report: ProjectTrust is left unset and the guidance carries the error text with the advice
// for an unknown state.
std::optional<CodexRuntimeReport> BuildCodexProjectRuntimeReport(
    const std::vector<installtxn::InstallTargetRoute>& routes,
    const std::function<Result<std::string>(const std::string& project)>& trust_lookup) {
  const installtxn::InstallTargetRoute* route = ProjectCodexRoute(routes);
  if (route == nullptr) return std::nullopt;
  CodexRuntimeReport rep;
  rep.RuntimeDir = ProjectCodexRoot(route->ProjectDir);
  rep.HooksPath = pathx::Join({rep.RuntimeDir, "hooks.json"});
  // An empty lookup function falls back to the real trust lookup.
  auto level = trust_lookup ? trust_lookup(route->ProjectDir)
                            : LookupProjectTrust(route->ProjectDir);
  if (level.ok()) {
    rep.ProjectTrust = *level;
    rep.TrustGuidance = ProjectTrustGuidance(*level, route->ProjectDir);
  } else {
    rep.TrustGuidance = fmt::format(
        "could not read the Codex trust state ({}); {}", level.error().Message(),
        ProjectTrustGuidance(kTrustUnknown, route->ProjectDir));
  }
  return rep;
}

namespace {

// The prepared layout as the install run holds it: the records join the
// lifecycle folder of the project route that found it.
class NestedLayoutMoveOf : public framework::NestedLayoutMove {
 public:
  NestedLayoutMoveOf(LegacyCodexProjectLayout layout, std::string lifecycle)
      : layout_(std::move(layout)), lifecycle_(std::move(lifecycle)) {}
  const std::string& SnapshotID() const override { return layout_.snapshotID; }
  const std::string& LifecycleDir() const override { return lifecycle_; }
  Error Adopt(const framework::NativeIndexWrite& write) const override {
    return layout_.AdoptNativeIndex(lifecycle_, write);
  }
  std::pair<std::vector<std::string>, framework::CodexLegacyMigrationReport> Retire()
      const override {
    return layout_.RetireLegacyFiles();
  }

 private:
  LegacyCodexProjectLayout layout_;
  std::string lifecycle_;
};

}  // namespace

// A null pointer with no error means that there is no nested layout to move, so callers have to
// test both.
Result<std::shared_ptr<const framework::NestedLayoutMove>> PrepareNestedLayoutMove(
    const ctx::Context& ctx, const std::vector<installtxn::InstallTargetRoute>& routes,
    const std::string& kit) {
  auto prepared = PrepareLegacyCodexProjectLayout(ctx, routes, kit);
  if (!prepared.ok()) return prepared.error();
  if (!*prepared) return std::shared_ptr<const framework::NestedLayoutMove>();
  // The route cannot be null here, since a prepared layout exists only when ProjectCodexRoute
  // found one in the same routes. The lifecycle path is copied into the object, which may
  // therefore outlive routes.
  return std::shared_ptr<const framework::NestedLayoutMove>(std::make_shared<NestedLayoutMoveOf>(
      std::move(**prepared), ProjectCodexRoute(routes)->LifecycleDir));
}

std::optional<framework::CodexRuntimeReport> ProjectRuntimeReport(
    const std::vector<installtxn::InstallTargetRoute>& routes) {
  return BuildCodexProjectRuntimeReport(routes);
}

}  // namespace zv::codex
