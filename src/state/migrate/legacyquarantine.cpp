/*
 * Moves legacy folders between three places: their spot under the skills root, a private
 * quarantine path, and a ".delete-" name beside that path. Quarantine checks archive, identity and
 * digest, then renames; restore checks the digest and renames back; finalize renames again and
 * then deletes. The renames work between opened parent folders and carry the FileInfo of the
 * folder meant to move. Finalize keeps its progress in the journal's entries, and the journal has
 * to be written between isolating and deleting, because a resumed run decides from those flags
 * what is still to be done.
 */
#include "state/migrate/legacyquarantine.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "base/fault/fault.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/resolve.h"
#include "state/migrate/legacyarchive.h"
#include "state/migrate/legacybound.h"
#include "state/migrate/legacyfiles.h"
#include "state/migrate/paths.h"

namespace zv::migrate {
namespace {

// Upper bound on the entries RemoveContents deletes from one listing before it lists the folder
// again.
constexpr size_t kDeleteBatch = 256;

Error Stale(std::string_view what) { return Errorf("{}: {}", ErrPlanStale(), what); }
Error Escape(std::string_view what) { return Errorf("{}: {}", ErrPathTraversal(), what); }

bool IsRealDir(const fsutil::FileInfo& i) { return i.IsDir() && !i.IsSymlink(); }

// The folder rel below root ("" or "." is root itself).
Result<fsutil::Root> OpenRelativeParent(const fsutil::Root& root, const std::string& rel) {
  // Dup gives the caller a handle of its own, so both branches return a Root that can be closed
  // without touching the one passed in.
  if (rel.empty() || rel == ".") return root.Dup();
  return OpenLegacyDescendantRootNoFollow(root, rel);
}

// Removes everything inside dir through handles, never following a link;
// lists at most one batch of names at a time.
Error RemoveContents(const fsutil::Root& dir) {
  // Lists, deletes up to one batch and lists again until a listing comes back empty. With 600
  // entries the passes delete 256, 256 and 88, and the fourth listing ends the loop. Since the end
  // is decided by an empty listing, entries that appear during the work are deleted too.
  while (true) {
    auto names = dir.ReadDir(".");
    if (!names.ok()) return Errorf("legacy quarantine: enumerate isolated content: {}", names.error());
    if (names->empty()) return {};
    size_t done = 0;
    for (const auto& e : *names) {
      if (done++ == kDeleteBatch) break;
      auto look = dir.Lstat(e.name);
      if (!look.ok()) return Errorf("legacy quarantine: delete isolated content: {}", look.error());
      // A real folder is emptied through its own handle before it is removed, as a folder must be
      // empty to go. Anything else, a symbolic link included, is removed as a name, so a link's
      // target keeps its content.
      if (IsRealDir(*look)) {
        auto sub = fsutil::OpenDescendantRootNoFollow(dir, e.name, false, 0);
        if (!sub.ok()) return Errorf("legacy quarantine: delete isolated content: {}", sub.error());
        if (Error err = RemoveContents(*sub)) return err;
        if (Error err = fsutil::RemoveRootDir(dir, e.name))
          return Errorf("legacy quarantine: delete isolated content: {}", err);
      } else if (Error err = dir.Remove(e.name)) {
        return Errorf("legacy quarantine: delete isolated content: {}", err);
      }
    }
  }
}

// A copy of the operation bound to the isolated path's own folder.
LegacyOperation IsolatedOperation(const LegacyOperation& op, const std::string& isolated) {
  // The copy still carries the FilesystemIdentity of the original location, which does not
  // describe the isolated path. Callers therefore capture a new identity from the copy or put the
  // journal's recorded one in its place.
  LegacyOperation c = op;
  c.Root = pathx::Dir(isolated);
  auto trusted = fsutil::Realpath(c.Root);
  c.TrustedRoot = trusted.ok() ? pathx::Clean(*trusted) : "";
  c.ArtifactPath = isolated;
  return c;
}

}  // namespace

// Works in three walks: up from the folder to the nearest existing ancestor, down again to create
// what is missing, and up once more to check each level as far as the quarantine namespace root.
// An existing ancestor that is a link or a file ends the call before anything is created.
Error EnsureLegacyPrivateDirectory(const std::string& dir_in) {
  const std::string dir = pathx::Clean(dir_in);
  std::vector<std::string> missing;
  for (std::string p = dir;;) {
    auto look = fsutil::LstatIfPresent(p);
    if (!look.ok()) return Errorf("legacy quarantine: inspect ancestor: {}", look.error());
    if (look->has_value()) {
      if (!IsRealDir(**look))
        return Errorf("legacy quarantine: ancestor is not a direct directory: {}", p);
      break;
    }
    missing.push_back(p);
    const std::string parent = pathx::Dir(p);
    if (parent == p) return Errorf("legacy quarantine: no existing ancestor for {}", dir);
    p = parent;
  }
  // The missing list was filled from the deepest folder upwards, so going through it backwards
  // creates each parent before its child.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because the folder may have appeared since the first walk; the last walk
    // inspects whatever now stands there.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return Errorf("legacy quarantine: create private directory: {}",
                    fsutil::NewPathError("mkdir", *it, fsutil::Errno(errno)));
    // The mode given to mkdir is reduced by the process umask, so chmod sets the exact 0700.
    if (::chmod(it->c_str(), 0700) != 0)
      return Errorf("legacy quarantine: restrict private directory: {}",
                    fsutil::NewPathError("chmod", *it, fsutil::Errno(errno)));
  }
  std::string ns;
  // Finds the nearest folder, starting with dir itself, whose name is the quarantine name. For
  // /h/.zolvane-quarantine/t1 that is /h/.zolvane-quarantine, and the check below then covers both
  // levels but not /h.
  for (std::string p = dir;; p = pathx::Dir(p)) {
    if (pathx::Base(p) == kLegacyQuarantineDir) {
      ns = p;
      break;
    }
    if (pathx::Dir(p) == p) break;
  }
  if (ns.empty()) return Error::New("legacy quarantine: private namespace root is missing");
  for (std::string p = dir;; p = pathx::Dir(p)) {
    auto look = fsutil::Lstat(p);
    if (!look.ok()) return Errorf("legacy quarantine: verify private directory: {}", look.error());
    if (Error err = SecureLegacyPrivateDirectory(p, *look)) return err;
    if (p == ns) break;
  }
  return {};
}

Result<std::string> LegacyPhysicalArtifactPath(const LegacyOperation& op) {
  // Without a recorded identity there is no relative path to join, and the optional must not be
  // dereferenced.
  if (!op.FilesystemIdentity) return Stale("legacy filesystem identity is missing");
  const std::string rel = pathx::Clean(op.FilesystemIdentity->RelativePath);
  // A relative path of "." would name the skills root itself, and moving that would take every
  // skill with it.
  if (rel == "." || pathx::IsAbs(rel)) return Stale("legacy filesystem identity path is invalid");
  const std::string trusted = pathx::Clean(op.TrustedRoot);
  const std::string out = pathx::Clean(pathx::Join({trusted, rel}));
  // Catches paths that climb out after cleaning: with root /h/skills, a relative path of ../x
  // becomes /h/x and is refused.
  if (!IsUnderBase(trusted, out)) return Escape("legacy filesystem identity escapes its trusted root");
  return out;
}

// Has to run while the folders still exist, since it reads their current modes. For /h/skills/a/b
// under /h/skills it records /h/skills/a and then /h/skills. A level that cannot be read or is no
// real folder ends the walk, and the modes already recorded stay in the journal.
void RecordLegacyRestoreDirModes(LegacyTransitionJournal& journal, const LegacyOperation& op) {
  auto physical = LegacyPhysicalArtifactPath(op);
  const std::string trusted = pathx::Clean(op.TrustedRoot);
  if (!physical.ok() || trusted == "." || !pathx::IsAbs(trusted)) return;
  std::string p = pathx::Dir(*physical);
  if (!IsUnderBase(trusted, p)) return;
  while (true) {
    auto look = fsutil::Lstat(p);
    if (!look.ok() || !IsRealDir(*look)) return;
    journal.RestoreDirModes[p] = look->Perm() & 0777;
    if (p == trusted || pathx::Dir(p) == p) return;
    p = pathx::Dir(p);
  }
}

// Checks everything it can before the rename, which is the one step that moves the artifact. Until
// then a refusal leaves the legacy folder where it was, though the private quarantine folders may
// already have been created.
Error QuarantineLegacyDirectory(const LegacyPlan& plan, const LegacyOperation& op) {
  if (op.Op != kLegacyOpQuarantine || op.MutationAuthorization != kAuthorizationOwnerPolicy)
    return Error::New("legacy quarantine: operation is not owner-authorized");
  if (op.ArtifactPath.empty() || op.QuarantinePath.empty() || op.ArchivePath.empty())
    return Error::New("legacy quarantine: operation paths are incomplete");
  // The archive has to be there before the folder moves, because finalize later deletes the
  // quarantined copy.
  if (Error err = RequireLegacyArchivePresent(plan, op)) return err;
  if (Error err = VerifyLegacyOperationIdentity(op))
    return Errorf("{}: filesystem identity for {}: {}", ErrPlanStale(), op.ArtifactPath,
                  err.Message());
  if (Error err = RequireLegacyPreimage(op)) return err;
  const std::string trusted = pathx::Clean(op.TrustedRoot);
  const std::string parent = pathx::Dir(trusted);
  const std::string qpath = pathx::Clean(op.QuarantinePath);
  // The quarantine path must lie below the parent of the skills root but not inside the skills
  // root. For /h/c/skills, a path under /h/c/.zolvane-quarantine passes, while /h/c/skills/old and
  // /tmp/old are refused.
  if (!IsUnderBase(parent, qpath) || IsUnderBase(trusted, qpath))
    return Escape("quarantine path is outside the private sibling namespace");
  if (Error err = EnsureLegacyPrivateDirectory(pathx::Dir(qpath))) return err;
  auto dest = fsutil::LstatIfPresent(qpath);
  if (!dest.ok()) return Errorf("legacy quarantine: inspect destination: {}", dest.error());
  if (dest->has_value()) return Stale("quarantine destination is occupied");
  // Source and destination are both opened downwards from this one handle, so the two ends of the
  // rename share the same bound ancestor.
  auto p = OpenLegacyAbsoluteRootNoFollow(parent);
  if (!p.ok()) return Errorf("legacy quarantine: open common parent: {}", p.error());
  const std::string name = pathx::Base(trusted);
  if (name == "." || name == "/" || name.empty())
    return Stale("selected skills root cannot be bound below its parent");
  const LegacyFilesystemIdentity& id = *op.FilesystemIdentity;
  // Filled from the reopened target once its identity has matched the plan. It stands for the
  // folder that may move: the rename receives it, and the check afterwards compares against it.
  fsutil::FileInfo expected;
  {
    auto skills = OpenLegacyDescendantRootNoFollow(*p, name);
    if (!skills.ok()) return Errorf("legacy quarantine: bind selected skills root: {}", skills.error());
    auto info = skills->Lstat(".");
    if (!info.ok())
      return Errorf("legacy quarantine: inspect selected skills root: {}", info.error());
    if (Error err = VerifyLegacyOpenedRootIdentity(&id, *skills, *info))
      return Errorf("{}: selected skills root identity changed: {}", ErrPlanStale(), err.Message());
    auto re = ReopenLegacyFilesystemIdentity(id, trusted);
    if (!re.ok())
      return Errorf("{}: reopen legacy directory: {}", ErrPlanStale(), re.error().Message());
    if (Error err = VerifyLegacyOpenedTargetIdentity(&id, re->TargetInfo))
      return Errorf("{}: legacy directory identity changed: {}", ErrPlanStale(), err.Message());
    expected = re->TargetInfo;
  }
  // Paths are rebuilt relative to the common parent. With a skills root named skills and an
  // identity path of a/b, the source becomes skills/a/b, which splits into parent skills/a and
  // name b.
  const std::string src_rel = pathx::Clean(pathx::Join({name, id.RelativePath}));
  if (src_rel == ".") return Escape("legacy source escapes its bound parent");
  auto dst_rel = LegacyRelativePath(parent, qpath);
  if (!dst_rel.ok() || *dst_rel == ".") return Escape("quarantine destination escapes its bound parent");
  auto src_parent = OpenRelativeParent(*p, pathx::Dir(src_rel));
  if (!src_parent.ok()) return Errorf("legacy quarantine: bind source parent: {}", src_parent.error());
  auto dst_parent = OpenRelativeParent(*p, pathx::Dir(*dst_rel));
  if (!dst_parent.ok())
    return Errorf("legacy quarantine: bind destination parent: {}", dst_parent.error());
  const std::string src_base = pathx::Base(src_rel), dst_base = pathx::Base(*dst_rel);
  if (Error err = RenameLegacyBetweenRootsNoReplace(*src_parent, src_base, *dst_parent, dst_base,
                                                   &expected))
    return Errorf("legacy quarantine: atomic rename: {}", err);
  // An injected fault takes the same way out as a real mismatch, so the move back below can be
  // exercised.
  Error check = fault::Hit("migrate.quarantine.moved");
  if (!check) {
    auto moved = dst_parent->Lstat(dst_base);
    if (!moved.ok() || !IsRealDir(*moved) || !fsutil::SameFile(*moved, expected))
      check = Error::New("destination differs");
  }
  // The folder has already moved, so a failed check must undo the rename before returning. The
  // call reports an error even when the move back works, and a failed move back gets its own
  // message because the folder may then still be in quarantine.
  if (check) {
    if (Error back = RenameLegacyBetweenRootsNoReplace(*dst_parent, dst_base, *src_parent,
                                                      src_base, &expected))
      return Errorf("legacy quarantine: destination verification failed; restore failed: {}",
                    back.Message());
    return Error::New("legacy quarantine: destination verification failed");
  }
  // Here a failing Lstat is the expected result; success means that the old name is occupied
  // although the folder has moved.
  if (auto still = src_parent->Lstat(src_base); still.ok())
    return Error::New("legacy quarantine: source remains visible after rename");
  return {};
}

// Builds the chain from the trusted root down to dir, the trusted root included if it has gone.
// The parent of the trusted root is not created and must already be a real folder.
Error RecreateLegacyRestoreParent(const std::string& trusted_in, const std::string& dir_in,
                                  const std::map<std::string, uint32_t>& modes) {
  const std::string trusted = pathx::Clean(trusted_in), dir = pathx::Clean(dir_in);
  if (trusted == "." || !pathx::IsAbs(trusted) || !IsUnderBase(trusted, dir))
    return Errorf("{}: restore destination {} is outside trusted root {}", ErrPathTraversal(), dir,
                  trusted);
  auto real = [](const std::string& p) -> Error {
    auto look = fsutil::Lstat(p);
    if (!look.ok()) return look.error();
    if (!IsRealDir(*look))
      return Errorf("restore destination component is not a real directory: {}", p);
    return {};
  };
  if (Error err = real(pathx::Dir(trusted))) return err;
  auto rel = LegacyRelativePath(trusted, dir);
  if (!rel.ok()) return rel.error();
  std::vector<std::string> paths = {trusted};
  if (*rel != ".") {
    std::string cur = trusted;
    for (const auto& part : strutil::Split(*rel, "/")) {
      // With root /h/skills and dir /h/skills/a/b this yields /h/skills, /h/skills/a and
      // /h/skills/a/b, in the order in which they have to be created.
      cur = pathx::Join({cur, part});
      paths.push_back(cur);
    }
  }
  for (const auto& p : paths) {
    auto look = fsutil::LstatIfPresent(p);
    if (!look.ok()) return look.error();
    if (look->has_value()) {
      if (!IsRealDir(**look))
        return Errorf("restore destination component is not a real directory: {}", p);
      // An existing folder keeps its present mode; recorded bits are applied to newly made ones.
      continue;
    }
    auto m = modes.find(p);
    // Owner access is added because the next level, or the restored folder, must be created inside
    // this one. A recorded 0555 becomes 0755, and a folder without a record gets 0700.
    const uint32_t mode = m == modes.end() ? 0700 : ((m->second & 0777) | 0700);
    if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST)
      return fsutil::NewPathError("mkdir", p, fsutil::Errno(errno));
    ::chmod(p.c_str(), mode);
    // Looks again after mkdir, since EEXIST was accepted and the name may belong to something
    // other than a folder.
    if (Error err = real(p)) return err;
  }
  return {};
}

// Refuses an occupied target and a quarantined copy whose digest differs from the plan, both
// before any parent folder is recreated, so these refusals leave the disk unchanged.
Error RestoreLegacyQuarantine(const std::map<std::string, uint32_t>& modes,
                              const LegacyOperation& op) {
  if (op.QuarantinePath.empty() || op.ArtifactPath.empty())
    return Error::New("legacy quarantine: restore paths are incomplete");
  auto target = LegacyPhysicalArtifactPath(op);
  if (!target.ok()) return target.error();
  auto there = fsutil::LstatIfPresent(*target);
  if (!there.ok()) return there.error();
  if (there->has_value())
    return Errorf("legacy quarantine: restore target is occupied: {}", op.ArtifactPath);
  auto d = HashLegacyArtifactDigest(op.QuarantinePath);
  if (!d.ok() || d->SHA256 != op.PreimageSHA256)
    return Stale("quarantined legacy directory changed before restore");
  auto q = fsutil::Lstat(op.QuarantinePath);
  if (!q.ok() || !IsRealDir(*q)) return Stale("quarantined legacy directory identity is unavailable");
  auto src = OpenLegacyAbsoluteRootNoFollow(pathx::Dir(pathx::Clean(op.QuarantinePath)));
  if (!src.ok()) return Errorf("legacy quarantine: bind restore source: {}", src.error());
  const std::string target_parent = pathx::Dir(*target);
  // Parents are recreated if the target's parent is absent. When the lookup itself fails this step
  // is skipped, and opening the parent below has to succeed or the restore ends there.
  if (auto tp = fsutil::LstatIfPresent(target_parent); tp.ok() && !tp->has_value())
    if (Error err = RecreateLegacyRestoreParent(op.TrustedRoot, target_parent, modes))
      return Errorf("legacy quarantine: recreate restore destination: {}", err);
  auto dst = OpenLegacyAbsoluteRootNoFollow(target_parent);
  if (!dst.ok()) return Errorf("legacy quarantine: bind restore destination: {}", dst.error());
  if (Error err = RenameLegacyBetweenRootsNoReplace(*src, pathx::Base(pathx::Clean(op.QuarantinePath)),
                                                   *dst, pathx::Base(*target), &*q))
    return Errorf("legacy quarantine: restore directory: {}", err);
  return {};
}

Result<std::string> LegacyFinalizeIsolatedPath(const LegacyOperation& op) {
  // The isolated name carries the digest's first 12 digits; a shorter one
  // could collide with another folder's name and is no reviewed plan.
  const std::string digest = strutil::ToLower(op.PreimageSHA256);
  if (digest.size() < 12 || op.QuarantinePath.empty())
    return Stale("finalize digest is too short to name an isolated directory");
  const std::string q = pathx::Clean(op.QuarantinePath);
  // The name stays in the quarantined folder's own directory, so isolating needs one parent
  // handle. For /q/t1/old and a digest starting ABCDEF0123456789 the result is
  // /q/t1/.old.delete-abcdef012345.
  return pathx::Join({pathx::Dir(q), "." + pathx::Base(q) + ".delete-" + digest.substr(0, 12)});
}

// Which of the two paths exists tells how far an earlier run came. Quarantine alone means the
// rename is still due; isolated alone means it was done but the journal was not yet written; both
// or neither cannot be explained by this sequence and are refused.
Error IsolateLegacyQuarantineForFinalize(LegacyFinalizeEntry& entry, const LegacyOperation& op) {
  const std::string q = pathx::Clean(op.QuarantinePath), iso = pathx::Clean(entry.IsolatedPath);
  auto ql = fsutil::LstatIfPresent(q);
  auto il = fsutil::LstatIfPresent(iso);
  if (!ql.ok() || !il.ok()) return Stale("finalize paths are unavailable or ambiguous");
  const bool q_here = ql->has_value(), i_here = il->has_value();
  if (q_here && !i_here) {
    auto d = HashLegacyArtifactDigest(q);
    if (!d.ok() || d->SHA256 != op.PreimageSHA256 || !IsRealDir(**ql))
      return Stale("quarantined legacy directory changed before finalize");
    auto root = OpenLegacyAbsoluteRootNoFollow(pathx::Dir(q));
    if (!root.ok()) return Errorf("legacy quarantine: bind finalize parent: {}", root.error());
    if (Error err = RenameLegacyBetweenRootsNoReplace(*root, pathx::Base(q), *root,
                                                     pathx::Base(iso), &**ql))
      return Errorf("legacy quarantine: isolate finalized directory: {}", err);
  } else if (!q_here && i_here) {
    // The full digest can still be demanded here, because deletion starts after the journal
    // records the entry as isolated, and such an entry does not come back to this method.
    auto d = HashLegacyArtifactDigest(iso);
    if (!d.ok() || d->SHA256 != op.PreimageSHA256 || !IsRealDir(**il))
      return Stale("isolated legacy directory changed before recovery");
  } else if (q_here && i_here) {
    return Stale("quarantine and isolated finalize paths are both occupied");
  } else {
    return Stale("finalize paths are unavailable or ambiguous");
  }
  const LegacyOperation c = IsolatedOperation(op, iso);
  // The identity is captured at the new path, since the planned one describes the old location.
  // The entry changes in memory here; the caller must write the journal before it deletes.
  LegacyFilesystemIdentity id = CaptureLegacyOperationIdentity(c);
  if (id.Status != "verified")
    return Errorf("{}: bind isolated finalize directory: {}", ErrPlanStale(), id.Reason);
  entry.FilesystemIdentity = id;
  entry.Isolated = true;
  return {};
}

// Binds the deletion to the identity in the journal instead of the planned digest, which a folder
// partly emptied by an interrupted run could no longer match. Name, folder handle and file handle
// must all lead to the same folder before its content is removed.
Error DeleteBoundLegacyFinalizeDirectory(const LegacyFinalizeEntry& entry,
                                         const LegacyOperation& op) {
  if (!entry.Isolated || !entry.FilesystemIdentity)
    return Stale("isolated finalize identity is missing");
  const std::string iso = pathx::Clean(entry.IsolatedPath);
  LegacyOperation c = IsolatedOperation(op, iso);
  c.FilesystemIdentity = entry.FilesystemIdentity;
  auto there = fsutil::LstatIfPresent(iso);
  // An absent folder counts as success: an earlier run may have deleted it and stopped before
  // marking the entry completed.
  if (there.ok() && !there->has_value()) return {};
  if (Error err = VerifyLegacyOperationIdentity(c))
    return Errorf("{}: isolated finalize identity changed: {}", ErrPlanStale(), err.Message());
  auto parent = OpenLegacyAbsoluteRootNoFollow(c.TrustedRoot);
  if (!parent.ok()) return Errorf("legacy quarantine: bind isolated parent: {}", parent.error());
  const std::string base = pathx::Base(iso);
  auto a = parent->Lstat(base);
  if (!a.ok() || !IsRealDir(*a)) return Stale("isolated finalize directory is unavailable");
  auto dir = fsutil::OpenDescendantRootNoFollow(*parent, base, false, 0);
  if (!dir.ok()) return Errorf("legacy quarantine: open isolated finalize directory: {}", dir.error());
  auto b = dir->Lstat(".");
  if (!b.ok() || !fsutil::SameFile(*a, *b))
    return Stale("isolated finalize directory changed while opening");
  auto handle = parent->OpenFile(base, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (!handle.ok())
    return Errorf("legacy quarantine: open isolated finalize handle: {}", handle.error());
  auto hi = handle->Stat();
  if (!hi.ok() || !fsutil::SameFile(*hi, *b))
    return Stale("isolated finalize handle changed while opening");
  if (Error err = VerifyLegacyOpenedTargetIdentity(&*entry.FilesystemIdentity, *hi))
    return Errorf("{}: isolated finalize identity changed: {}", ErrPlanStale(), err.Message());
  if (Error err = fault::Hit("migrate.finalize.bound")) return err;
  // The name is looked up once more just before deletion, because the folder behind it could have
  // been swapped since the handles were opened.
  auto again = parent->Lstat(base);
  if (!again.ok() || !fsutil::SameFile(*again, *a))
    return Stale("isolated finalize path was replaced before deletion");
  if (Error err = RemoveContents(*dir)) return err;
  // The content was removed through the handle, but the empty folder is removed by name, so the
  // name must still lead to the same folder.
  auto after = parent->Lstat(base);
  if (!after.ok() || !fsutil::SameFile(*after, *a))
    return Stale("isolated finalize path changed after cleanup");
  if (Error err = fsutil::RemoveRootDir(*parent, base))
    return Errorf("legacy quarantine: remove empty isolated directory: {}", err);
  return {};
}

// Takes an entry from pending to isolated to completed and writes the journal after each change. A
// repeated call returns at once for a completed entry and skips the isolation for an isolated one.
Error FinalizeLegacyQuarantineEntry(const std::string& target, LegacyTransitionJournal& journal,
                                    size_t index) {
  if (index >= journal.FinalizeEntries.size())
    return Error::New("legacy quarantine: finalize entry is out of range");
  // A reference into the journal, so the changes made to the entry are part of what the journal
  // writes below store.
  LegacyFinalizeEntry& entry = journal.FinalizeEntries[index];
  if (entry.Completed) return {};
  // The index is signed, so negative values must be turned away before the cast to size_t would
  // make them huge.
  if (entry.OperationIndex < 0 ||
      entry.OperationIndex >= static_cast<int64_t>(journal.Plan.Operations.size()))
    return Stale("finalize operation index is invalid");
  const LegacyOperation& op = journal.Plan.Operations[static_cast<size_t>(entry.OperationIndex)];
  auto iso = LegacyFinalizeIsolatedPath(op);
  if (!iso.ok()) return iso.error();
  // The isolated path is derived afresh from the operation and must equal the stored one, so a
  // journal entry cannot direct the deletion to some other folder.
  if (op.Op != kLegacyOpQuarantine || op.QuarantinePath.empty() || entry.IsolatedPath != *iso)
    return Stale("finalize entry does not match its quarantine operation");
  if (!entry.Isolated) {
    if (Error err = IsolateLegacyQuarantineForFinalize(entry, op)) return err;
    // Must succeed before anything is deleted. Otherwise a resumed run would take the entry for
    // not yet isolated and demand the full digest from a partly deleted folder.
    if (Error err = WriteLegacyTransitionJournal(target, journal))
      return Errorf("legacy quarantine: persist isolated finalize state: {}", err);
  }
  if (Error err = DeleteBoundLegacyFinalizeDirectory(entry, op)) return err;
  entry.Completed = true;
  return WriteLegacyTransitionJournal(target, journal);
}

}  // namespace zv::migrate
