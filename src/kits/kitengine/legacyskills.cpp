/*
 * Removes skills left under names from before the "zv-" prefix, once a non-empty "zv-" folder
 * stands in their place. One pass follows the paths and hashes recorded in lifecycle folders; the
 * other scans the user-level skill roots for unrecorded folders whose SKILL.md declares a "zv:"
 * name. Both built-in removals move the file into a temporary folder, check it again there and
 * only then delete it, so a file changed meanwhile is put back. SnapshotGlobalNativeSkillRoots
 * should run before the scan, because its unverified list decides whether the scan may run.
 */
#include "kits/kitengine/legacyskills.h"

#include <dirent.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "adapters/framework/homes.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/uninstallplan/evidence.h"
#include "install/installtxn/nativepaths.h"
#include "platform/env/env.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "state/backups/capture.h"
#include "state/backups/store.h"
#include "state/backups/verify.h"

namespace zv::kitengine {

namespace {

namespace fs = std::filesystem;

// Names that are never treated as leftovers: current ones, hidden ones and those starting with an
// underscore. The temporary folders made by QuarantineIn start with a dot, so one left behind is
// not taken for an old skill.
bool LegacyPrefixed(std::string_view name) {
  return strutil::HasPrefix(name, "zv-") || strutil::HasPrefix(name, ".") ||
         strutil::HasPrefix(name, "_");
}

struct Entry {
  std::string name;
  bool dir = false;  // a real folder, not a link to one
};
struct Listing {
  bool absent = false;
  std::vector<Entry> entries;
};

Result<Listing> List(const std::string& dir) {
  auto listed = fsutil::ListDir(dir, {.by_name = true, .typed = true});
  if (!listed.ok()) {
    const auto* failed = errors::As<fsutil::PathError>(listed.error());
    // Only a failure to open a folder that does not exist counts as absent. Other errors are
    // returned, so callers do not mistake an unreadable folder for a missing one.
    if (failed != nullptr && failed->op == "open" && fsutil::IsNotExist(listed.error()))
      return Listing{true, {}};
    return Error::New(fmt::format("{}: {}", dir, fsutil::ErrnoText(listed.error())));
  }
  Listing out;
  for (fsutil::ListedEntry& e : *listed)
    out.entries.push_back({std::move(e.name), e.type == DT_DIR});
  return out;
}

// The identity of the file through a handle opened on it for reading.
Result<fsutil::FileInfo> EagerLeafIdentity(const std::string& path) {
  // O_NOFOLLOW makes the open fail if the last path component has become a symlink, and fstat on
  // the descriptor describes the file actually opened, even if the name is pointed elsewhere
  // afterwards.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fsutil::NewPathError("open", path, fsutil::Errno(errno));
  struct stat st;
  int rc = ::fstat(fd, &st);
  // Saved at once because close may overwrite errno.
  int saved = errno;
  ::close(fd);
  if (rc != 0) return fsutil::NewPathError("fstat", path, fsutil::Errno(saved));
  return fsutil::detail::InfoFromStat(&st, pathx::Base(path));
}

// mkdtemp replaces the X characters in templ with a unique suffix and creates the folder with
// access for its owner only. The caller removes the folder when it is done.
Result<std::string> QuarantineIn(const std::string& root) {
  std::string templ = pathx::Join({root, ".zv-legacy-cleanup-XXXXXX"});
  if (::mkdtemp(templ.data()) == nullptr)
    return fsutil::NewPathError("mkdtemp", templ, fsutil::Errno(errno));
  return templ;
}

Error Join2(const Error& a, const Error& b) {
  return Error::Wrapping(a.Message() + "\n" + b.Message(), {a, b});
}

// Puts the quarantined file back when its place is still free.
Error Restore(const std::string& quarantined, const std::string& qdir, const std::string& source,
              const Error& cause) {
  // Each outcome is an error built on cause, so callers return the result directly. If the source
  // path is occupied again, or cannot be examined, the file stays in its temporary folder and the
  // message says where, so newer content is not overwritten.
  auto fi = fsutil::Lstat(source);
  if (!fi.ok() && fsutil::IsNotExist(fi.error())) {
    if (Error e = fsutil::RenameReplacing(quarantined, source))
      return Join2(cause, Errorf("restore legacy skill from {}: {}", quarantined, e));
    (void)::rmdir(qdir.c_str());
    return cause;
  }
  return Join2(cause, Error::New(fmt::format(
                          "preserved displaced legacy skill at {} because {} was concurrently "
                          "recreated",
                          quarantined, source)));
}

}  // namespace

// The first "skills" component that has a successor decides: ".claude/skills/deploy/SKILL.md" is
// legacy, ".claude/skills/zv-deploy/SKILL.md" is not. A path that ends in "skills" names no skill
// and gives false.
bool IsLegacyNativeSkillPath(const std::string& path) {
  std::vector<std::string> parts = strutil::Split(pathx::Clean(path), "/");
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] != "skills") continue;
    return !parts[i + 1].empty() && !LegacyPrefixed(parts[i + 1]);
  }
  return false;
}

bool IsLegacySkillCandidate(const std::string& name) {
  return !name.empty() && !LegacyPrefixed(name);
}

// An old "qm-" prefix is replaced and a bare name is extended, so "qm-review" and "review" both
// map to "zv-review".
std::string LegacySkillCounterpart(const std::string& name) {
  return "zv-" + (strutil::HasPrefix(name, "qm-") ? name.substr(3) : name);
}

// A line scan rather than a YAML parse. The first name key before the closing "---" decides, with
// surrounding quotes removed: name: "zv:plan" gives true, name: plan gives false. Content that
// does not start with "---" has no frontmatter and gives false.
bool SkillFrontmatterNameIsZV(const std::string& content) {
  if (!strutil::HasPrefix(content, "---")) return false;
  std::vector<std::string> lines = strutil::Split(content, "\n");
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string line(strutil::TrimSpace(lines[i]));
    if (line == "---") break;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (strutil::TrimSpace(line.substr(0, colon)) != "name") continue;
    std::string value(strutil::TrimSpace(line.substr(colon + 1)));
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.pop_back();
    return strutil::HasPrefix(value, "zv:");
  }
  return false;
}

Result<std::vector<std::string>> GlobalNativeSkillRoots() {
  auto claude = framework::ResolveClaudeHome("");
  if (!claude.ok()) return claude.error();
  // The environment override replaces the default folder entirely, and the home directory is
  // looked up only when the override is blank.
  std::string codex = env::Trimmed("ZOLVANE_CODEX_SKILLS_ROOT");
  if (codex.empty()) {
    auto home = backups::UserHomeDir();
    if (!home.ok()) return home.error();
    codex = pathx::Join({*home, ".agents", "skills"});
  }
  std::vector<std::string> out = {pathx::Clean(pathx::Join({*claude, "skills"}))};
  // When both runtimes use the same folder it is listed once, so it is neither snapshotted nor
  // scanned twice.
  if (pathx::Clean(codex) != out[0]) out.push_back(pathx::Clean(codex));
  return out;
}

Result<NativeSkillRootSnapshots> SnapshotGlobalNativeSkillRoots(
    const ctx::Context& ctx, const std::vector<std::string>& run_ids) {
  auto roots = GlobalNativeSkillRoots();
  if (!roots.ok()) return roots.error();
  NativeSkillRootSnapshots out;
  // Starts with the run's earlier snapshot ids and grows with each one taken here, so every later
  // snapshot is told through RetainIDs which ones this run still needs.
  std::vector<std::string> keep = run_ids;
  for (const std::string& root : *roots) {
    auto listing = List(root);
    if (!listing.ok()) return Errorf("snapshot native skills root {}: {}", root, listing.error());
    // An absent or empty root has nothing to lose, so it needs no snapshot.
    if (listing->absent || listing->entries.empty()) continue;
    std::string last;
    bool verified = false;
    // A snapshot that fails verification is retaken once. If the first fails and the second
    // passes, both ids are in taken and the root counts as verified; if both fail, the second id
    // goes into unverified.
    for (int attempt = 0; attempt < 2 && !verified; ++attempt) {
      backups::SnapshotDirOptions opts;
      opts.Label = "pre-orphan-legacy-skill cleanup: " + root;
      opts.RetainIDs = keep;
      auto id = backups::SnapshotDir(ctx, root, opts);
      if (!id.ok()) return Errorf("snapshot native skills root {}: {}", root, id.error());
      // An empty id means no snapshot was made, so there is nothing to verify or to retry.
      if (id->empty()) break;
      last = *id;
      out.taken.push_back(*id);
      keep.push_back(*id);
      backups::VerifyResult v = backups::Verify(ctx, *id);
      verified = !v.err && v.status == backups::Status::OK;
    }
    if (!last.empty() && !verified) out.unverified.push_back(last);
  }
  return out;
}

// A folder qualifies only if SKILL.md is its single entry. An extra file beside it may be the
// user's, and removing the folder would take that along. A leaf that is a link or cannot be
// examined gives false, while a failed read is an error.
Result<bool> ShouldRemoveLegacySkillDir(const std::string& dir) {
  auto listing = List(dir);
  if (!listing.ok()) return Errorf("read legacy native skill dir {}: {}", dir, listing.error());
  if (listing->absent || listing->entries.size() != 1) return false;
  const Entry& only = listing->entries[0];
  const std::string leaf = pathx::Join({dir, "SKILL.md"});
  if (only.name != "SKILL.md") return false;
  auto fi = fsutil::Lstat(leaf);
  if (!fi.ok() || !fi->IsRegular() || fi->IsSymlink()) return false;
  auto data = fsutil::ReadFile(leaf);
  if (!data.ok()) return Errorf("read legacy native skill {}: {}", leaf, data.error());
  return SkillFrontmatterNameIsZV(*data);
}

// Repeats the ownership test instead of relying on the earlier scan, since the file may have
// changed in between. Mode, content and file identity are noted before the move and compared after
// it.
Error RemoveOwnedLegacySkillDir(const std::string& dir) {
  const std::string leaf = pathx::Join({dir, "SKILL.md"});
  auto before = fsutil::Lstat(leaf);
  if (!before.ok()) return before.error();
  if (!before->IsRegular() || before->IsSymlink())
    return Error::New(fmt::format("legacy skill leaf is no longer a regular file: {}", leaf));
  auto data = fsutil::ReadFile(leaf);
  if (!data.ok()) return data.error();
  if (!SkillFrontmatterNameIsZV(*data))
    return Error::New(fmt::format("legacy skill ownership changed before removal: {}", leaf));
  auto identity = EagerLeafIdentity(leaf);
  if (!identity.ok()) return identity.error();
  // Made beside the skill folder, not inside it, because the final rmdir needs that folder empty.
  // Sharing a parent also normally keeps the move a rename within one filesystem.
  auto qdir = QuarantineIn(pathx::Dir(pathx::Clean(dir)));
  if (!qdir.ok()) return qdir.error();
  const std::string moved = pathx::Join({*qdir, "SKILL.md"});
  if (Error e = fsutil::RenameReplacing(leaf, moved)) {
    (void)::rmdir(qdir->c_str());
    return e;
  }
  auto after = fsutil::Lstat(moved);
  if (!after.ok()) return Restore(moved, *qdir, leaf, after.error());
  auto now = fsutil::ReadFile(moved);
  if (!now.ok()) return Restore(moved, *qdir, leaf, now.error());
  // The moved file must be the same file on disk, with the same permission bits and the same
  // bytes. Identity alone would miss an edit in place; content alone would miss a replacement.
  const bool same = fsutil::SameFile(*after, *identity) &&
                    (after->mode & 0777) == (before->mode & 0777) && *now == *data;
  if (!same) {
    return Restore(moved, *qdir, leaf,
                   Error::New(fmt::format("legacy skill changed concurrently before removal: {}", leaf)));
  }
  // rmdir succeeds only on an empty folder, so a file added since the scan makes it fail and the
  // skill goes back to its place. The moved copy is deleted only after this step succeeds.
  if (::rmdir(dir.c_str()) != 0)
    return Restore(moved, *qdir, leaf, fsutil::NewPathError("remove", dir, fsutil::Errno(errno)));
  (void)::unlink(moved.c_str());
  (void)::rmdir(qdir->c_str());
  return {};
}

Result<bool> CleanupLegacySkillDirsInRoot(const std::string& root, const LegacyPathCallback& prepare,
                                          const LegacyPathCallback& record,
                                          const LegacyPathCallback& remover,
                                          const OwnedSkillAliases& owned_reader) {
  auto listing = List(root);
  if (!listing.ok()) return Errorf("read native skills root {}: {}", root, listing.error());
  if (listing->absent) return false;
  // Without a readable list of owned aliases, a leftover cannot be told from a skill still in use,
  // so the root is left untouched and this is not reported as an error.
  if (!owned_reader) return false;
  auto owned = owned_reader(root);
  if (!owned.ok()) return false;
  bool removed = false;
  for (const Entry& e : listing->entries) {
    if (!e.dir || !IsLegacySkillCandidate(e.name)) continue;
    // The lookup uses the lower-cased folder name, so the reader must supply its aliases in lower
    // case; otherwise an owned skill would not be recognised.
    if (owned->count(strutil::ToLower(e.name)) != 0) continue;
    const std::string dir = pathx::Join({root, e.name});
    auto counterpart = List(pathx::Join({root, LegacySkillCounterpart(e.name)}));
    // The old folder goes only if its replacement is present and not empty; a counterpart that
    // cannot be listed also keeps it.
    if (!counterpart.ok() || counterpart->absent || counterpart->entries.empty()) continue;
    auto should = ShouldRemoveLegacySkillDir(dir);
    if (!should.ok()) return should.error();
    if (!*should) continue;
    if (prepare) {
      if (Error pe = prepare(dir)) return Errorf("prepare orphan legacy skill removal {}: {}", dir, pe);
    }
    // Recorded before the removal, as an attempt, so an interrupted run still leaves a trace. A
    // failure in prepare or record stops the pass with this folder still in place.
    if (record) {
      if (Error re = record(dir)) return Errorf("record orphan legacy skill removal attempt {}: {}", dir, re);
    }
    // A caller's remover replaces the built-in one entirely, including its checks around the move.
    Error rm = remover ? remover(dir) : RemoveOwnedLegacySkillDir(dir);
    if (rm) return Errorf("remove legacy native skill dir {}: {}", dir, rm);
    removed = true;
  }
  return removed;
}

namespace {
// The "zv-" folder beside the older skill folder that holds path exists and
// is not empty.
bool HasCurrentCounterpart(const std::string& path) {
  std::vector<std::string> parts = strutil::Split(pathx::Clean(path), "/");
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] != "skills") continue;
    // Keeps everything up to and including "skills", then adds the new name:
    // "/h/skills/qm-plan/SKILL.md" leads to "/h/skills/zv-plan".
    std::vector<std::string> head(parts.begin(), parts.begin() + static_cast<long>(i) + 1);
    const std::string counterpart =
        strutil::Join(head, "/") + "/" + LegacySkillCounterpart(parts[i + 1]);
    auto listing = List(counterpart);
    return listing.ok() && !listing->absent && !listing->entries.empty();
  }
  return false;
}
}  // namespace

// The single-file counterpart of RemoveOwnedLegacySkillDir: the recorded hash proves ownership
// instead of the frontmatter, and the folder that held the file is left for the caller to clean
// up.
Error QuarantineAndRemoveIndexedLegacySkill(const std::string& path,
                                            const std::string& recorded_hash) {
  auto before = fsutil::Lstat(path);
  if (!before.ok()) return before.error();
  if (!before->IsRegular() || before->IsSymlink())
    return Error::New("legacy skill leaf is no longer a regular file");
  auto identity = EagerLeafIdentity(path);
  if (!identity.ok()) return identity.error();
  auto qdir = QuarantineIn(installtxn::NativeSkillsStopDir(path));
  if (!qdir.ok()) return qdir.error();
  const std::string moved = pathx::Join({*qdir, pathx::Base(path)});
  if (Error e = fsutil::RenameReplacing(path, moved)) {
    (void)::rmdir(qdir->c_str());
    return e;
  }
  auto after = fsutil::Lstat(moved);
  if (!after.ok()) return Restore(moved, *qdir, path, after.error());
  auto hash = uninstallplan::HashPath(moved);
  if (!hash.ok()) return Restore(moved, *qdir, path, hash.error());
  // The hash is taken from the moved file, so an edit made after the caller's own hash check is
  // still noticed and the file is put back.
  if (!fsutil::SameFile(*after, *identity) || *hash != recorded_hash)
    return Restore(moved, *qdir, path,
                   Error::New("legacy native skill file changed before removal"));
  // Looks for a new file that appeared at the old path after the move. The verified old file is
  // deleted either way, but a recreated one is left in place and reported as an error, so the
  // caller does not record the path as removed.
  auto source = fsutil::Lstat(path);
  if (!source.ok() && !fsutil::IsNotExist(source.error()))
    return Restore(moved, *qdir, path, source.error());
  (void)::unlink(moved.c_str());
  (void)::rmdir(qdir->c_str());
  if (source.ok()) return Error::New("legacy native skill file was concurrently recreated");
  return {};
}

Result<bool> CleanupLegacyNativeSkillPathsFromIndex(const std::string& lifecycle_dir,
                                                    const LegacyPathCallback& prepare,
                                                    const LegacyPathCallback& record,
                                                    const LegacyMissingNote& missing) {
  auto paths = uninstallplan::ReadRecordedNativeSkillIndex(lifecycle_dir, false);
  if (!paths.ok()) return paths.error();
  if (paths->empty()) return false;
  auto hashes = uninstallplan::ReadNativeSkillHashIndex(lifecycle_dir, false);
  if (!hashes.ok()) return hashes.error();
  // Without recorded hashes there is no proof that a file is still as installed, so nothing is
  // removed. For the same reason, a path that has no hash of its own is skipped below.
  if (hashes->empty()) return false;
  bool removed = false;
  for (const std::string& raw : *paths) {
    const std::string path = pathx::Clean(raw);
    if (!IsLegacyNativeSkillPath(path)) continue;
    auto recorded = hashes->find(path);
    if (recorded == hashes->end()) continue;
    // Stale only where the current folder has taken its place: a skill a
    // kit still installs under its own name is today's file, not a leftover.
    if (!HasCurrentCounterpart(path)) continue;
    auto fi = fsutil::Lstat(path);
    // A file already gone is not an error; it is passed to the missing callback so that the caller
    // can drop its record.
    if (!fi.ok() && fsutil::IsNotExist(fi.error())) {
      if (missing) missing(path);
      continue;
    }
    auto hash = uninstallplan::HashPath(path);
    if (!hash.ok()) {
      // The file can still vanish between the Lstat above and the hashing, so absence is handled
      // here in the same way.
      if (fsutil::IsNotExist(hash.error())) {
        if (missing) missing(path);
        continue;
      }
      return Errorf("hash legacy native skill file {}: {}", path, hash.error());
    }
    if (*hash != recorded->second) continue;  // changed since: the user's now
    if (prepare) {
      if (Error e = prepare(path)) return Errorf("prepare legacy native skill removal {}: {}", path, e);
    }
    if (Error e = QuarantineAndRemoveIndexedLegacySkill(path, recorded->second))
      return Errorf("remove legacy native skill file {}: {}", path, e);
    // Here the record is made after the removal, unlike in the folder scan. With a record
    // callback, emptied parent folders are left to the caller; without one they are pruned here,
    // up to the skills stop folder.
    if (record) {
      if (Error e = record(path)) return Errorf("record legacy native skill removal {}: {}", path, e);
    } else {
      installtxn::CleanupEmptyParents(pathx::Dir(path), installtxn::NativeSkillsStopDir(path));
    }
    removed = true;
  }
  return removed;
}

Result<bool> CleanupStaleLegacyNativeSkillSlugs(const std::vector<std::string>& lifecycle_dirs,
                                                const LegacyPathCallback& prepare,
                                                const LegacyPathCallback& record,
                                                const LegacyMissingNote& missing) {
  std::vector<std::string> adapters_dirs;
  for (const std::string& raw : lifecycle_dirs) {
    const std::string dir = pathx::Clean(raw);
    // Climbs two levels, so ".../adapters/claude-code/kitA" leads to ".../adapters". The pass then
    // covers each runtime and kit folder below it, not just the folders given, which also reaches
    // leftovers recorded by other kits. Input folders of another shape are ignored.
    const std::string grand = pathx::Dir(pathx::Dir(dir));
    if (pathx::Base(grand) != "adapters") continue;
    // Several kits usually share one adapters folder; it is scanned once.
    if (std::find(adapters_dirs.begin(), adapters_dirs.end(), grand) == adapters_dirs.end())
      adapters_dirs.push_back(grand);
  }
  bool removed = false;
  for (const std::string& adapters : adapters_dirs) {
    auto runtimes = List(adapters);
    if (!runtimes.ok()) return Errorf("read adapters root {}: {}", adapters, runtimes.error());
    if (runtimes->absent) continue;
    for (const Entry& rt : runtimes->entries) {
      if (!rt.dir) continue;
      const std::string runtime_dir = pathx::Join({adapters, rt.name});
      auto kits = List(runtime_dir);
      if (!kits.ok()) return Errorf("read adapter target {}: {}", runtime_dir, kits.error());
      if (kits->absent) continue;
      for (const Entry& kit : kits->entries) {
        if (!kit.dir) continue;
        auto r = CleanupLegacyNativeSkillPathsFromIndex(pathx::Join({runtime_dir, kit.name}),
                                                        prepare, record, missing);
        // The first failure ends the pass; removals already made stay made.
        if (!r.ok()) return r.error();
        removed = removed || *r;
      }
    }
  }
  return removed;
}

Result<std::string> CleanupOrphanLegacyNativeSkillDirsIfRecoverable(
    const std::vector<std::string>& unverified, const LegacyPathCallback& prepare,
    const LegacyPathCallback& record, const OwnedSkillAliases& owned) {
  // One unverified snapshot holds back the whole pass, for all roots. The skip is returned as a
  // non-empty text rather than an error, so the caller can show it and carry on; an empty string
  // means the pass ran to its end.
  if (!unverified.empty()) {
    return fmt::format(
        "skipped orphan legacy native skill directory cleanup: snapshot {} failed verification "
        "after a retake, so the removal would not be recoverable; the next refresh retries it",
        strutil::Join(unverified, ", "));
  }
  auto roots = GlobalNativeSkillRoots();
  if (!roots.ok()) return roots.error();
  for (const std::string& root : *roots) {
    // The null remover selects RemoveOwnedLegacySkillDir, with its checks before and after the
    // move.
    auto r = CleanupLegacySkillDirsInRoot(root, prepare, record, nullptr, owned);
    if (!r.ok()) return r.error();
  }
  return std::string();
}

}  // namespace zv::kitengine
