/*
 * Builds the restore plan for a project deactivation and guards the ownership record from reading
 * to deletion. PrepareProjectRuntimeRestore settles a leftover record tombstone, opens the record,
 * checks it against project, plugin and boundary, and has PlanTargets compare the recorded paths
 * with what is on disk. The plan owns the open record handle and borrows the boundary.
 * PruneCreatedDirs and CommitRemoval prove the record unchanged through that handle before they
 * remove anything, so the plan must stay open until both are done.
 */
#include "adapters/claude_code/projectruntime_restore.h"

#include <algorithm>
#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "adapters/framework/abspath.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"

namespace zv::claude_code {

namespace {

constexpr std::string_view kSettingsRel = ".claude/settings.json";

// Letter case is folded whatever the file system does, so /p/A and /p/a count as one target.
std::string PathKey(std::string_view path) { return ProjectRuntimeConflictKey(path); }

Error ChangedDuringCleanup() {
  return Error::New("project runtime ownership: record changed during cleanup");
}

Error DuplicateRecordTarget(const std::string& abs, const std::string& first,
                            const std::string& second) {
  return Error::New(
      fmt::format("project runtime ownership: duplicate record target {} via {} and {}",
                  strutil::Quote(abs), strutil::Quote(first), strutil::Quote(second)));
}

Error DuplicateExistingTarget(const std::string& abs, const std::string& first,
                              const std::string& second) {
  return Error::New(
      fmt::format("project runtime ownership: duplicate existing target {} via {} and {}",
                  strutil::Quote(abs), strutil::Quote(first), strutil::Quote(second)));
}

// A live target met earlier, with the record path that named it, so that a later hard link to the
// same file can be reported under both names.
struct ExistingTarget {
  std::string recordPath;
  fsutil::FileInfo identity;
};

// Two record paths may not name one target, neither by name (letter case
// aside) nor by identity (hard links): restoring one would undo the other.
class TargetClaims {
 public:
  Status Claim(const std::string& abs, const std::string& record_path) {
    // emplace keeps the first claimant on a collision, which is how the error can name both record
    // paths.
    auto [it, fresh] = claimed_.emplace(PathKey(abs), record_path);
    if (!fresh) return DuplicateRecordTarget(abs, it->second, record_path);
    return {};
  }
  Status Exists(const std::string& abs, const std::string& record_path,
                const fsutil::FileInfo& identity) {
    // Identities can only be compared in pairs through SameFile, hence a scan and not a map
    // lookup.
    for (const auto& t : existing_)
      if (fsutil::SameFile(t.identity, identity))
        return DuplicateExistingTarget(abs, t.recordPath, record_path);
    existing_.push_back({record_path, identity});
    return {};
  }

 private:
  std::map<std::string, std::string> claimed_;
  std::vector<ExistingTarget> existing_;
};

struct MappedPath {
  std::string abs;
  std::string rel;  // boundary-relative
};

// Resolves the recorded path under the project, puts it through the path check before anything is
// opened there, and turns it into the boundary-relative form that the Root calls take.
Result<MappedPath> MapOwnedPath(const ProjectRuntimeBoundary& boundary,
                                const std::string& project_dir, const std::string& canonical) {
  ZV_ASSIGN_OR_RETURN(std::string abs, ResolveRuntimeOwnedPath(project_dir, canonical));
  ZV_TRY_STATUS(EnsureProjectRuntimePathSafe(project_dir, abs));
  ZV_ASSIGN_OR_RETURN(std::string rel, boundary.Rel(abs));
  return MappedPath{std::move(abs), std::move(rel)};
}

bool MatchesInstalled(const ProjectRuntimeLeafCapture& live,
                      const ProjectRuntimeOwnershipEntry& entry) {
  // Absence is a match when the activation left nothing there. With installedExists false, a
  // missing target matches and a present one does not, whatever it holds.
  if (live.exists != entry.installedExists) return false;
  return !live.exists || RuntimeFingerprint(live.state) == entry.installedFingerprint;
}

// The record's own project folder must be the one being deactivated.
Status CheckRecordProject(const std::string& recorded, const std::string& canonical) {
  // A blank, relative, unresolvable or foreign folder gives this same error; the cause of a failed
  // canonicalisation is not passed on.
  Error mismatch = Error::New("project runtime ownership: record project mismatch");
  std::string dir(strutil::TrimSpace(recorded));
  // A relative folder would depend on the working directory of the process, so it cannot identify
  // the project.
  if (dir.empty() || !pathx::IsAbs(dir)) return mismatch;
  auto canon = CanonicalProjectRuntimeDir(dir);
  if (!canon.ok()) return mismatch;
  if (PathKey(*canon) != PathKey(canonical)) return mismatch;
  return {};
}

// Steps 12 to 14 of the preparation: the created folders and the entries.
Status PlanTargets(ProjectRuntimeRestorePlan& plan) {
  const ProjectRuntimeBoundary& boundary = *plan.boundary;
  const fsutil::Root& root = boundary.RootHandle();
  const ProjectRuntimeOwnership& record = plan.record.record;
  TargetClaims claims;

  for (const std::string& dir : record.createdDirs) {
    ZV_ASSIGN_OR_RETURN(std::string canonical, CanonicalRuntimeOwnedRelPath(dir));
    ZV_ASSIGN_OR_RETURN(MappedPath target, MapOwnedPath(boundary, plan.projectDir, canonical));
    ZV_ASSIGN_OR_RETURN(RuntimePathRead live, ReadRuntimePathStateRoot(root, target.rel));
    if (live.exists && live.state.kind != "dir")
      return Error::New(
          fmt::format("project runtime ownership: created directory target {} is not a directory",
                      strutil::Quote(canonical)));
    // Only a live folder has an identity to compare. An absent one is claimed by name alone and is
    // still planned, because pruning passes over a folder that is gone.
    if (live.exists) {
      ZV_ASSIGN_OR_RETURN(fsutil::FileInfo info, root.Lstat(target.rel));
      ZV_TRY_STATUS(claims.Exists(target.abs, dir, info));
    }
    ZV_TRY_STATUS(claims.Claim(target.abs, dir));
    plan.dirs.push_back(canonical);
  }
  // Children must go before their parents, or a parent would still hold its child and be kept as
  // not empty: a, a/b, a/b/c becomes a/b/c, a/b, a. Folders of equal depth stay in record order.
  std::stable_sort(
      plan.dirs.begin(), plan.dirs.end(),
      [](const std::string& a, const std::string& b) { return PathDepth(a) > PathDepth(b); });

  const std::string settings_key = RuntimeOwnedRelKey(kSettingsRel);
  for (const ProjectRuntimeOwnershipEntry& recorded : record.entries) {
    ZV_ASSIGN_OR_RETURN(std::string canonical, CanonicalRuntimeOwnedRelPath(recorded.path));
    ZV_TRY_STATUS(ValidateProjectRuntimeOwnershipEntry(recorded));
    ZV_ASSIGN_OR_RETURN(MappedPath target, MapOwnedPath(boundary, plan.projectDir, canonical));
    // The claim comes before the settings exception below, so a second entry for the settings file
    // is refused even when the entry itself is then skipped.
    ZV_TRY_STATUS(claims.Claim(target.abs, recorded.path));
    ProjectRuntimeOwnershipEntry entry = recorded;
    entry.path = canonical;
    // A settings file the lifecycle created is removed by its own ticketed
    // rule, never by the guarded restore.
    if (RuntimeOwnedRelKey(canonical) == settings_key && !entry.beforeExists) continue;
    ZV_ASSIGN_OR_RETURN(ProjectRuntimeLeafCapture live,
                        CaptureProjectRuntimeLeaf(root, target.rel));
    if (live.exists) {
      if (live.state.kind == "dir")
        return Error::New(fmt::format("project runtime ownership: entry target {} is a directory",
                                      strutil::Quote(canonical)));
      ZV_TRY_STATUS(claims.Exists(target.abs, recorded.path, live.identity));
    }
    // An absent target is chosen in either case: with beforeExists true by the last test, with
    // beforeExists false by the preimage test. A present target must match the installed or the
    // previous fingerprint. So a file the user deleted gets its before-image back, while one the
    // user edited falls through to preserved.
    bool chosen = MatchesInstalled(live, entry) ||
                  ProjectRuntimeEntryMatchesPreimage(live.state, entry, live.exists) ||
                  (!live.exists && entry.beforeExists);
    if (!chosen) {
      // Content nobody recorded: a user's or another tool's. It stays.
      plan.preserved.push_back(canonical);
      continue;
    }
    // Both lists grow in the same pass and nothing may skip between the two pushes, since the
    // index is the only link between an entry and its leaf.
    plan.leaves.push_back(ProjectRuntimeRestoreLeaf{target.rel, std::move(live), std::nullopt});
    plan.entries.push_back(std::move(entry));
  }
  return {};
}

}  // namespace

bool IsDirectoryNotEmpty(const Error& err) {
  // POSIX lets rmdir report a folder that is not empty with either code.
  int e = fsutil::ErrnoOf(err);
  return e == ENOTEMPTY || e == EEXIST;
}

std::string ProjectRuntimeConflictKey(std::string_view path) {
  // Cleaning comes first, so that spellings such as /Proj/x/../A and /proj/a end in the same key.
  // Lookups in the plan's conflicts must use this function too.
  return strutil::ToLower(pathx::Clean(path));
}

bool ProjectRuntimeEntryMatchesPreimage(const ProjectRuntimePathState& live,
                                        const ProjectRuntimeOwnershipEntry& entry,
                                        bool live_exists) {
  // Two absences match without looking at the state. For a present file the fingerprint is
  // recomputed from the recorded before fields, since the entry stores a ready fingerprint only
  // for the installed side.
  if (live_exists != entry.beforeExists) return false;
  if (!live_exists) return true;
  return RuntimeFingerprint(live) == RuntimeFingerprint(entry.beforeKind, entry.beforeMode,
                                                        entry.beforeData, entry.beforeLink,
                                                        entry.beforeLinkDir);
}

// ---- the record handle ----

Result<ProjectRuntimeRecordHandle> OpenProjectRuntimeRecordHandle(const std::string& record_path) {
  // The folder is anchored first, and the record is then inspected and read through that anchor.
  // The identity and bytes kept here are what ValidateUnchanged later compares with the live file.
  ProjectRuntimeRecordHandle h;
  h.path = record_path;
  h.snapshot.path = record_path;
  ZV_TRY_STATUS(CaptureActivationSnapshot(&h.snapshot));
  if (!h.snapshot.exists)
    return Error::New(fmt::format("project runtime ownership: record missing: {}", record_path));
  // Anchoring may have opened the folder root, so the failures from here on close it before the
  // handle is dropped.
  auto fail = [&](Error err) -> Result<ProjectRuntimeRecordHandle> {
    Close(&h);
    return err;
  };
  auto anchor = AnchorExistingActivationParent(&h.snapshot);
  if (!anchor.ok())
    return fail(
        Errorf("project runtime ownership: anchor record {}: {}", record_path, anchor.error()));
  // Anchoring can succeed without giving a root when the record folder is missing; the Lstat below
  // would then go through an unset root.
  if (!h.snapshot.Anchored())
    return fail(Errorf("project runtime ownership: anchor record {}: record folder is missing",
                       record_path));
  auto info = h.snapshot.root->Lstat(h.snapshot.rel);
  if (!info.ok())
    return fail(Errorf("project runtime ownership: inspect {}: {}", record_path, info.error()));
  // Lstat does not follow links, so a link shows up as one here. Its own identity would say
  // nothing about the file whose bytes are read.
  if (info->IsSymlink() || !info->IsRegular())
    return fail(Error::New(
        fmt::format("project runtime ownership: record is not a regular file: {}", record_path)));
  h.identity = *info;
  auto image = CaptureActivationFileImage(&h.snapshot, true);
  if (!image.ok())
    return fail(Errorf("project runtime ownership: read {}: {}", record_path, image.error()));
  h.input = std::move(image).value();
  auto decoded = DecodeProjectRuntimeOwnership(record_path, h.input.data);
  if (!decoded.ok()) return fail(decoded.error());
  h.record = std::move(decoded).value();
  return h;
}

Status ValidateUnchanged(const ProjectRuntimeRecordHandle* h) {
  if (h == nullptr) return {};
  auto wrap = [&](const Error& cause) {
    return Errorf("project runtime ownership: validate record {}: {}", h->path, cause);
  };
  // Close drops the root, so a closed handle ends here with an error and is not used to reach the
  // file.
  if (!h->snapshot.Anchored()) return wrap(Error::New("record handle is closed"));
  if (Error err = ValidateAnchor(&h->snapshot)) return wrap(err);
  auto live = CaptureRootedRegularFileLeaf(*h->snapshot.root, h->snapshot.rel, h->path);
  if (!live.ok()) return wrap(live.error());
  // The anchor is checked on both sides of the read, so that a folder swapped while the file was
  // being read is noticed as well.
  if (Error err = ValidateAnchor(&h->snapshot)) return wrap(err);
  // Both tests are needed: the identity catches another file with equal bytes, the image catches
  // an edit made in place.
  if (!fsutil::SameFile(live->identity, h->identity) || !(live->image == h->input))
    return ChangedDuringCleanup();
  return {};
}

Status CommitRemoval(const ProjectRuntimeRecordHandle* h) {
  if (h == nullptr) return {};
  ZV_TRY_STATUS(ValidateUnchanged(h));
  // The file could still change after the check above, so the expected identity and image go along
  // with the removal.
  ZV_TRY_STATUS(QuarantineAndRemoveRootedRegularFile(*h->snapshot.root, h->snapshot.rel, h->path,
                                                     h->identity, h->input));
  // The kit folder, its project hash folder and the folder of all records,
  // each only while empty; whatever stays is harmless.
  RemoveEmptyRuntimeOwnershipParents(pathx::Dir(pathx::Clean(h->path)));
  return {};
}

void Close(ProjectRuntimeRecordHandle* h) {
  // Resetting the root below makes a second Close do nothing.
  if (h == nullptr || !h->snapshot.root) return;
  (void)h->snapshot.root->Close();
  h->snapshot.root.reset();
}

// ---- the plan ----

Result<std::unique_ptr<ProjectRuntimeRestorePlan>> PrepareProjectRuntimeRestore(
    const std::string& project_dir, const std::string& record_path, const std::string& plugin_name,
    const ProjectRuntimeBoundary* boundary) {
  using Plan = std::unique_ptr<ProjectRuntimeRestorePlan>;
  if (strutil::TrimSpace(record_path).empty()) return Plan();

  ZV_ASSIGN_OR_RETURN(std::string project, CanonicalProjectRuntimeDir(project_dir));
  ZV_ASSIGN_OR_RETURN(std::string expected_rel, ProjectRuntimeOwnershipPath(project, plugin_name));
  ZV_ASSIGN_OR_RETURN(std::string expected, framework::AbsPath(expected_rel));
  ZV_ASSIGN_OR_RETURN(std::string given, framework::AbsPath(record_path));
  // The record's place follows from project and plugin name. A path to some other record is
  // refused here, before the recovery below acts on it.
  if (PathKey(given) != PathKey(expected))
    return Error::New("project runtime ownership: record path mismatch");

  // Recovery must come before the existence check: an interrupted removal may have left the record
  // only under its tombstone name, and looking first would report that there is nothing to
  // restore.
  ZV_TRY_STATUS(RecoverProjectRuntimeTombstoneAtPath(given));
  if (auto look = fsutil::Lstat(given); !look.ok()) {
    if (fsutil::IsNotExist(look.error())) return Plan();
    return look.error();
  }

  ZV_ASSIGN_OR_RETURN(ProjectRuntimeRecordHandle handle, OpenProjectRuntimeRecordHandle(given));
  auto plan = std::make_unique<ProjectRuntimeRestorePlan>();
  plan->projectDir = project;
  plan->record = std::move(handle);
  // The plan owns the handle from here on, so a failure closes the record through the plan.
  auto fail = [&](Error err) -> Result<Plan> {
    Close(plan.get());
    return err;
  };

  if (Error err = CheckRecordProject(plan->record.record.projectDir, project)) return fail(err);
  // The right location does not prove the right content, so the kit name stored inside the record
  // is compared too.
  if (plan->record.record.kitName != plugin_name)
    return fail(Error::New("project runtime ownership: record kit mismatch"));
  if (Error err = EnsureProjectRuntimeRootsSafe(project)) return fail(err);
  // A boundary of another project would make the relative paths below point into the wrong tree.
  if (boundary == nullptr || PathKey(boundary->ProjectDir()) != PathKey(project))
    return fail(Error::New("project runtime ownership: restore boundary mismatch"));
  if (Error err = boundary->Validate()) return fail(err);
  if (Error err = ValidateUnchanged(&plan->record)) return fail(err);

  // PlanTargets, and later ApplyEntries and PruneCreatedDirs, use this pointer without a null
  // check, so it must be set before the plan is used or returned.
  plan->boundary = boundary;
  if (Error err = PlanTargets(*plan)) return fail(err);
  return plan;
}

void Close(ProjectRuntimeRestorePlan* plan) {
  if (plan == nullptr) return;
  // The boundary belongs to the caller and is left open.
  Close(&plan->record);
}

Status PruneCreatedDirs(ProjectRuntimeRestorePlan* plan) {
  if (plan == nullptr) return {};
  ZV_TRY_STATUS(plan->boundary->Validate());
  ZV_TRY_STATUS(ValidateUnchanged(&plan->record));
  const fsutil::Root& root = plan->boundary->RootHandle();
  // One folder that cannot be removed does not stop the rest; the failures are gathered and
  // returned together.
  std::vector<Error> failures;
  for (const std::string& dir : plan->dirs) {
    // Mapping again repeats the path check against the project as it is now, which may differ from
    // what planning saw.
    auto target = MapOwnedPath(*plan->boundary, plan->projectDir, dir);
    if (!target.ok()) {
      failures.push_back(target.error());
      continue;
    }
    // Only a real, empty folder goes: a folder that holds anything, or a
    // file or link that took the folder's place, stays as it is.
    std::string parent_rel = pathx::Dir(target->rel);
    // The folder is removed by its last name inside its parent, opened without following links.
    // For a/b/c that opens a/b and removes c; for a the parent is the boundary root itself.
    std::optional<fsutil::Root> parent;
    if (parent_rel != ".") {
      auto opened = fsutil::OpenDescendantRootNoFollow(root, parent_rel, false, 0750);
      if (!opened.ok()) {
        // A missing parent means the folder is gone too, which is the wanted end state.
        if (!fsutil::IsNotExist(opened.error()))
          failures.push_back(Errorf("project runtime ownership: remove directory {}: {}",
                                    target->abs, opened.error()));
        continue;
      }
      parent = std::move(opened).value();
    }
    Error err = fsutil::RemoveRootDir(parent ? *parent : root, pathx::Base(target->rel));
    if (!err || fsutil::IsNotExist(err) || IsDirectoryNotEmpty(err) ||
        fsutil::ErrnoOf(err) == ENOTDIR)
      continue;
    failures.push_back(
        Errorf("project runtime ownership: remove directory {}: {}", target->abs, err));
  }
  // A boundary that no longer holds is reported even when the removals above went through.
  if (Error err = plan->boundary->Validate()) failures.push_back(err);
  return JoinActivationErrors(failures);
}

}  // namespace zv::claude_code
