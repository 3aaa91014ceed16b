/*
 * Turns a kit's exports into files below a Cursor root and keeps an index of content digests that
 * decides, on the next run, what may be replaced. Prepare checks the request and snapshots it;
 * Apply copies that snapshot, sets force and merge, and hands it to RunEmission, which loads the
 * ownership records, runs one step per export kind, clears stale paths and saves the index last.
 * The steps share one Emission, where Prior is what the last run claimed and Next is what this run
 * claims. SafeWriteOwned compares digests to choose between writing, claiming, preserving and
 * deferring, and GuardedWrite folds its outcome into the step's result.
 */
#include "adapters/cursor/emitter.h"

#include <cstdlib>

#include <fmt/format.h>

#include "adapters/agentmodel/models.h"
#include "adapters/cursor/emission.h"
#include "adapters/cursor/homes.h"
#include "adapters/cursor/hooks.h"
#include "adapters/framework/observer.h"
#include "base/io/writer.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitsource/kitsource.h"
#include "platform/env/env.h"
#include "platform/runtimeinfo/ids.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/links.h"
#include "platform/sanitize/sanitize.h"

namespace zv::cursor {
namespace {

using strutil::Quote;

// A build folder is not a place Cursor reads: a build-only install has no
// Cursor form in this build.
Error RefuseDestination(const framework::EmitRequest& req) {
  // Prepare calls this before it builds the prepared emission, so a refused request never reaches
  // RunEmission.
  if (req.Destination != runtimeinfo::Destination::kNone)
    return Errorf("cursor emitter: destination {} is not supported by this build",
                  Quote(runtimeinfo::DestinationName(req.Destination)));
  return {};
}

// A project install run from the folder that holds the Cursor home (the
// user's home, or ZOLVANE_CURSOR_HOME's folder), directly or through a link,
// would write the project's files and its ownership record into the global
// Cursor home, where a global install's records and the user's own settings
// live. Such a project is refused before anything is written.
Error RefuseProjectOnCursorHome(const framework::EmitRequest& req) {
  // A global request with SkipActivation set is handled as a project install by ResolveCursorRoot,
  // so it goes through the check below as well.
  if (req.Global && !req.SkipActivation) return {};
  // Nothing to compare yet; ResolveCursorRoot reports the missing OutDir when the emission is
  // applied.
  if (req.OutDir.empty()) return {};
  Result<CursorHomePaths> home = ResolveCursorHomePaths();
  // Without a resolvable Cursor home there is nothing the project folder could collide with, so
  // this is no reason to refuse a project install.
  if (!home.ok()) return {};
  // With OutDir /home/u the candidate is /home/u/.cursor, which is refused when the Cursor home is
  // that same folder.
  const std::string project_root = pathx::Join({pathx::Clean(req.OutDir), ".cursor"});
  if (!fsutil::SamePath(project_root, home->Home)) return {};
  return Errorf(
      "cursor emitter: the project's .cursor folder {} is the Cursor home {}; a project "
      "install there would overwrite the global Cursor setup: run it from the project's own "
      "folder, or install with --global",
      Quote(project_root), Quote(home->Home));
}

// Tests for the key alone: an export with an empty list still counts as present, which keeps the
// retirement passes in RunEmission from running for it.
bool ExportsKey(const framework::EmitRequest& req, const char* key) {
  return req.Kit->Exports.count(key) != 0;
}

// Formerly `append`.
void AppendAll(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Sums the StepResults of one run; the lists may hold repeats, and RunEmission passes the path
// lists through CleanReportPaths before reporting them.
struct Totals {
  int written = 0;
  std::vector<std::string> warnings, paths, native, preserved;
  // Formerly `add`.
  void AddStep(const StepResult& r) {
    written += r.Written;
    AppendAll(warnings, r.Warnings);
    AppendAll(paths, r.Paths);
    AppendAll(native, r.Owned);
    AppendAll(preserved, r.Preserved);
  }
};

// Validation, the occupied check and both ownership loads come before the first step, so a failure
// in any of them leaves the native files untouched. The steps then fill em.Next, stale removal
// reads the finished result, and the index is saved after everything else has succeeded.
Result<framework::EmitReport> RunEmission(const ctx::Context& ctx,
                                          const framework::EmitRequest& req) {
  const std::string& name = req.Kit->Name;
  if (Error e = kitsource::KitID(name).Validate())
    return Errorf("cursor emitter: invalid kit name {}: {}", Quote(name), e);
  Result<CursorRoots> roots = ResolveCursorRoot(req);
  if (!roots.ok()) return Errorf("cursor emitter: resolve cursor root: {}", roots.error());
  Emission em{.Ctx = ctx,
              .Req = req,
              .Root = roots->Root,
              .Anchor = roots->Anchor,
              .Lifecycle = ResolveLifecycleDir(roots->Root, req)};
  em.IndexPath = pathx::Join({em.Lifecycle, kOwnershipFile});

  // A path that does not exist yet is accepted, since a first install has no lifecycle folder; any
  // other error stops the run.
  if (Error e = ValidateCursorLifecycleFilePath(em.Lifecycle, em.IndexPath, true, nullptr);
      e && !fsutil::IsNotExist(e))
    return Errorf("cursor emitter: validate lifecycle root: {}", e);
  // A plain install expects a fresh lifecycle folder. Merge and force both skip this check because
  // they are meant to run over an earlier install.
  if (!req.Merge && !req.Force) {
    Result<bool> occupied = fsutil::DirIsOccupied(em.Lifecycle);
    if (!occupied.ok()) return Errorf("cursor emitter: check lifecycle dir: {}", occupied.error());
    if (*occupied)
      return framework::DestinationOccupied(
          fmt::format("cursor emitter: lifecycle dir {} already exists; use --force to overwrite",
                      Quote(em.Lifecycle)));
  }
  Result<OwnershipIndex> prior = LoadOwnership(em.IndexPath, em.Lifecycle);
  if (!prior.ok()) return Errorf("cursor emitter: load ownership index: {}", prior.error());
  em.Prior = std::move(prior).value();
  // Next starts as a copy so that claims other than paths, such as those for hooks and MCP
  // entries, carry over until a merge step changes them. Path claims are emptied and have to be
  // earned again: a path that no step adds back is missing from the saved index.
  em.Next = em.Prior;
  em.Next.Paths.clear();
  em.Next.PathHashes.clear();
  // Claims of other kits are loaded up front because SafeWriteOwned consults them for every
  // existing file whose content the kit cannot show to be its own.
  Result<SiblingOwnershipClaims> siblings = LoadSiblingOwnershipClaims(em.Lifecycle);
  if (!siblings.ok()) return Errorf("cursor emitter: load sibling ownership: {}", siblings.error());
  em.Siblings = std::move(siblings).value();

  Totals totals;
  bool hooksProcessed = false;
  for (const auto& [key, value] : req.Kit->Exports) {
    if (!value.is_list()) continue;
    std::vector<ExportEntry> entries = CollectEntries(value);
    // Hooks and MCP exports go on even with no usable entries, so an emptied list still reaches
    // the merge, with its flag false. For the other kinds an empty list means there is nothing to
    // write.
    bool always = key == "hooks" || key == "mcp" || key == "mcp_servers";
    if (entries.empty() && !always) continue;
    StepResult r;
    Error e;
    if (key == "agents") {
      e = WriteAgents(em, entries, r);
    } else if (key == "commands") {
      e = WriteSidecar(em, key, entries, r);
      if (!e)
        em.Notices.push_back(fmt::format(
            "cursor: {} command(s) sidecar-preserved under .zolvane/commands/ (unsupported: "
            "Cursor has no native command surface)",
            entries.size()));
    } else if (key == "hooks") {
      e = MergeHooks(em, entries, !entries.empty(), r);
      hooksProcessed = true;
    } else if (key == "mcp" || key == "mcp_servers") {
      auto second = req.Kit->Exports.find("mcp_servers");
      // Set only while the mcp export is merged and an mcp_servers list is present too, because
      // MergeMCP then runs a second time in this loop for the other key.
      em.MCPRetireLater =
          key == "mcp" && second != req.Kit->Exports.end() && second->second.is_list();
      e = MergeMCP(em, entries, !entries.empty(), r);
      // The shared file is reported as written only if the merge changed something; a merge that
      // writes nothing adds no path here.
      if (!e && r.Written > 0) r.Paths.push_back(pathx::Join({em.Root, "mcp.json"}));
    } else if (key == "output-styles" || key == "schemas") {
      e = WriteSidecar(em, key, entries, r);
    } else if (key == "rules") {
      e = WriteRules(em, entries, r);
    } else if (key == "scripts") {
      e = WriteSidecar(em, key, entries, r);
      // Scripts get a copy in the lifecycle folder in any case, and a runnable copy only if the
      // kit also exports hooks. OutputRoots applies the same condition, so the two must change
      // together.
      if (!e && ExportsKey(req, "hooks")) e = WriteRunnableScripts(em, entries, r);
    } else if (key == "skills") {
      e = WriteSkills(em, entries, r);
    } else {
      continue;  // kinds Cursor has no use for
    }
    // Leaving here skips SaveOwnership, so the index on disk still describes the previous run.
    if (e) return e;
    totals.AddStep(r);
  }
  // The loop sees only keys the kit still exports. When a merge finds hook claims from an earlier
  // run and the kit no longer has a hooks key, this call with no entries gives MergeHooks the
  // chance to retire them.
  if (req.Merge && em.Prior.HasHookClaims() && !ExportsKey(req, "hooks")) {
    StepResult r;
    if (Error e = MergeHooks(em, {}, false, r)) return e;
    totals.AddStep(r);
    hooksProcessed = true;
  }
  // The same retirement for MCP entries, which needs both spellings of the key to be gone: a kit
  // that moved from mcp to mcp_servers was already handled in the loop.
  if (req.Merge && em.Prior.HasMCPClaims() && !ExportsKey(req, "mcp") &&
      !ExportsKey(req, "mcp_servers")) {
    StepResult r;
    if (Error e = MergeMCP(em, {}, false, r)) return e;
    if (r.Written > 0) r.Paths.push_back(pathx::Join({em.Root, "mcp.json"}));
    totals.AddStep(r);
  }
  {
    // Has to follow every write step, because a path counts as stale by its absence from Next; run
    // earlier, it would take files that a later step still claims for leftovers. Only warnings and
    // preserved paths are folded in, so removals do not raise the written count.
    StepResult r;
    if (Error e = RemoveStaleOwnedPaths(em, hooksProcessed, r)) return e;
    AppendAll(totals.warnings, r.Warnings);
    AppendAll(totals.preserved, r.Preserved);
  }
  if (Error e = SaveOwnership(ctx, em.IndexPath, em.Next, em.Lifecycle))
    return Errorf("cursor emitter: persist ownership index: {}", e);

  framework::EmitReport report;
  // The extra one is the ownership index, which no step counts: three native files written give a
  // total of 4.
  report.FilesWritten = totals.written + 1;
  report.Warnings = std::move(totals.warnings);
  report.Notices = std::move(em.Notices);
  totals.paths.push_back(em.IndexPath);
  report.WrittenPaths = framework::CleanReportPaths(totals.paths);
  report.NativePaths = framework::CleanReportPaths(totals.native);
  report.PreservedPaths = framework::CleanReportPaths(totals.preserved);
  report.AgentModelRecords = std::move(em.AgentRecords);
  report.ForcedOverwrites = framework::CleanReportPaths(em.Forced);
  return report;
}

// Detects a change between the first look at a file and the moment of writing. A file that is
// missing, unreadable, replaced by another file or turned into a link counts as different, so
// doubt stops the write.
bool DiffersFrom(const std::string& path, const fsutil::FileInfo& before,
                 const std::string& bytes) {
  auto now = fsutil::Lstat(path);
  if (!now.ok() || now->IsSymlink() || !now->IsRegular() || !fsutil::SameFile(*now, before))
    return true;
  // An edit in place keeps the same file identity, so the bytes have to be compared too.
  auto data = fsutil::ReadFile(path);
  return !data.ok() || *data != bytes;
}

}  // namespace

// Observers are registered under the Cursor runtime id, the same id the Notify functions below
// pass, so the two sides find each other through the context.
ctx::Context WithMutationObserver(const ctx::Context& parent, BeforeMutationFunc before,
                                  AfterMutationFunc after, AfterRemovalFunc after_removal) {
  return framework::WithWriteObservers(parent, runtimeinfo::kCursor, std::move(before),
                                       std::move(after), std::move(after_removal));
}

ctx::Context WithMissingStaleObserver(const ctx::Context& parent,
                                      std::function<void(const std::string& path)> missing) {
  return framework::WithMissingStaleObserver(parent, runtimeinfo::kCursor, std::move(missing));
}

// Must be called before the change: an error from the observer makes SafeWriteOwned return with
// the destination untouched.
Error NotifyBeforeMutation(const ctx::Context& ctx, const std::string& path) {
  return framework::ObserveBeforeWrite(ctx, runtimeinfo::kCursor, path);
}

// Takes the bytes and mode as they were written, after scrubbing, so the observer's record matches
// the disk rather than the kit's source.
Error NotifyAfterMutation(const ctx::Context& ctx, const std::string& path, std::string_view data,
                          uint32_t mode) {
  return framework::ObserveAfterWrite(ctx, runtimeinfo::kCursor, path, data, mode);
}

Error NotifyAfterRemoval(const ctx::Context& ctx, const std::string& path) {
  return framework::ObserveAfterRemoval(ctx, runtimeinfo::kCursor, path);
}

// Returns nothing, so unlike the other notifications it cannot stop the emission.
void NoteMissingStale(const ctx::Context& ctx, const std::string& path) {
  framework::ObserveMissingStale(ctx, runtimeinfo::kCursor, path);
}

std::vector<ExportEntry> CollectEntries(const kitloader::Value& value) {
  std::vector<ExportEntry> out;
  for (const kitloader::Value& item : value.as_list()) {
    if (!item.is_map()) continue;
    const kitloader::Value* p = item.Get("path");
    if (p == nullptr || !p->is_string() || p->as_string().empty()) continue;
    const kitloader::Value* n = item.Get("name");
    out.push_back({n != nullptr && n->is_string() ? n->as_string() : "", p->as_string()});
  }
  return out;
}

// For a project, OutDir /work/app gives the root /work/app/.cursor and the anchor /work/app. The
// anchor is where link checks begin, so it sits above the root and the root folder itself is
// checked as well.
Result<CursorRoots> ResolveCursorRoot(const framework::EmitRequest& req) {
  if (req.Global && !req.SkipActivation) {
    Result<CursorHomePaths> home = ResolveCursorHomePaths();
    if (!home.ok()) return Errorf("resolve global cursor home: {}", home.error());
    return CursorRoots{home->Home, pathx::Dir(home->Base)};
  }
  if (req.OutDir.empty()) return Error::New("OutDir is required for project cursor emit");
  std::string project = pathx::Clean(req.OutDir);
  return CursorRoots{pathx::Join({project, ".cursor"}), project};
}

// The default folder sits beside the Cursor root, not in it: root /work/app/.cursor and kit demo
// give /work/app/.zolvane/adapters/cursor/demo.
std::string ResolveLifecycleDir(const std::string& cursor_root, const framework::EmitRequest& req) {
  if (!req.LifecycleDir.empty()) return pathx::Clean(req.LifecycleDir);
  return pathx::Join(
      {pathx::Dir(pathx::Clean(cursor_root)), ".zolvane", "adapters", "cursor", req.Kit->Name});
}

// Tries the named kit, then the single parent that the request's kit extends; it does not climb
// further. If both reads fail, the error of the first is returned, since it names the kit the
// caller asked for.
Result<std::string> ReadFromChain(const ctx::Context& ctx, const framework::EmitRequest& req,
                                  const std::string& kit, const std::string& path) {
  Result<std::string> data = req.Source->Read(ctx, kitsource::KitID(kit), path);
  if (data.ok()) return data;
  const std::string& parent = req.Kit->Extends;
  if (!parent.empty() && kitsource::IsValidKitID(parent)) {
    Result<std::string> up = req.Source->Read(ctx, kitsource::KitID(parent), path);
    if (up.ok()) return up;
  }
  return data;
}

Result<std::string> ReadFromChain(const Emission& em, const std::string& kit,
                                  const std::string& path) {
  return ReadFromChain(em.Ctx, em.Req, kit, path);
}

// Falls back to the parent without checking that the parent has the path, and treats an error from
// Exists like a missing file. A kit with no valid parent is named itself, so the caller gets a kit
// name in every case.
std::string SourceKitForEntry(const ctx::Context& ctx, const framework::EmitRequest& req,
                              const std::string& path) {
  Result<bool> has = req.Source->Exists(ctx, kitsource::KitID(req.Kit->Name), path);
  if (has.ok() && *has) return req.Kit->Name;
  const std::string& parent = req.Kit->Extends;
  if (!parent.empty() && kitsource::IsValidKitID(parent)) return parent;
  return req.Kit->Name;
}

// The result is used in the wording of the sibling notice and has no effect on what is written.
std::string CursorFileKind(const std::string& root, const std::string& path) {
  return fsutil::IsUnderBase(pathx::Join({pathx::Clean(root), "skills"}), pathx::Clean(path))
             ? "skill file"
             : "file";
}

// Returns the text to write and how many invisible characters were taken out. Labels that are not
// text paths pass through unchanged with a count of 0, so the label must carry the file's real
// extension or name.
std::pair<std::string, size_t> ScrubbedContent(std::string_view data, std::string_view label) {
  if (!IsTextPath(label)) return {std::string(data), 0};
  // A zero byte within the first 512 bytes marks the data as binary despite its text label;
  // normalizing it would corrupt it.
  if (data.substr(0, 512).find('\0') != std::string_view::npos) return {std::string(data), 0};
  sanitize::Normalized n = sanitize::Normalize(data);
  return {std::move(n.text), n.removed.size()};
}

// Same result as ScrubbedContent, with a line on stderr when something was removed. Setting
// ZOLVANE_QUIET_EMITTER to 1 silences the line but not the stripping.
std::string ScrubContent(std::string_view data, std::string_view label) {
  auto [text, removed] = ScrubbedContent(data, label);
  if (removed > 0 && env::Get("ZOLVANE_QUIET_EMITTER") != "1")
    (void)io::Stderr().Write(
        fmt::format("[!] cursor emit: stripped {} invisible chars from {}\n", removed, label));
  return text;
}

Result<std::string> SafeDest(const std::string& anchor, const std::string& root,
                             const std::string& rel) {
  std::string r = pathx::Clean(root);
  std::string dest = pathx::Join({r, rel});
  // The check on the path's text comes first and catches a relative path that climbs out with
  // "..". The link check after it catches a path that looks contained but passes through a link on
  // disk.
  if (!fsutil::IsUnderBase(r, dest))
    return Errorf("cursor emitter: native path {} escaped cursor root {}", Quote(dest), Quote(r));
  if (Error e = fsutil::ValidateNoLinkPath(pathx::Clean(anchor), dest, false))
    return Errorf("cursor emitter: refused write through symlink or outside root: {}", e);
  return dest;
}

// Compares three digests: d for the new bytes, e for the bytes on disk, and priorDigest for what
// the kit last recorded. An absent file is written; an existing one is replaced only if it is
// still the kit's own or a destructive force allows it.
Result<WriteOutcome> SafeWriteOwned(Emission& em, const std::string& destination,
                                    const std::string& label, std::string_view content,
                                    std::vector<std::string>* notices,
                                    const std::optional<agentmodel::Fields>& drift_emitted,
                                    uint32_t mode) {
  std::string root = pathx::Clean(em.Root);
  std::string dest = pathx::Clean(destination);
  if (!fsutil::IsUnderBase(root, dest))
    return Errorf("cursor emitter: native path {} escaped cursor root {}", Quote(dest),
                  Quote(root));
  if (Error e = fsutil::ValidateNoLinkPath(pathx::Clean(em.Anchor), dest, false))
    return Errorf("cursor emitter: refused write through symlink or outside root: {}", e);
  // Scrubbing comes before hashing, so the digest stored in the index is that of the bytes on
  // disk. Hashing the raw content would make each scrubbed file look modified on the next run.
  const std::string bytes = ScrubContent(content, label);
  const std::string d = HashCursorBytes(bytes);

  std::optional<fsutil::FileInfo> existing;
  std::string old;
  auto look = fsutil::Lstat(dest);
  if (!look.ok()) {
    if (!fsutil::IsNotExist(look.error()))
      return Errorf("cursor emitter: lstat {}: {}", Quote(dest), look.error());
  } else {
    if (look->IsSymlink())
      return Errorf("cursor emitter: refusing write through symlink at {}", Quote(dest));
    if (!look->IsRegular())
      return Errorf("cursor emitter: refusing write over non-regular file {}", Quote(dest));
    auto data = fsutil::ReadFile(dest);
    if (!data.ok()) return Errorf("cursor emitter: read collision {}: {}", Quote(dest), data.error());
    old = std::move(data).value();
    // The file's identity and old bytes are kept so that DiffersFrom can confirm, just before the
    // write, that the decision was made about the same file.
    existing = *look;
  }

  WriteOutcome out;
  bool forced = false;  // replacing what the kit did not last write
  if (existing) {
    const std::string e = HashCursorBytes(old);
    const std::string priorDigest = em.Prior.PathHash(dest);
    // The content already matches, so nothing is written. It is claimed only with earlier evidence
    // of ownership: the kit's own record or a sibling's claim on the same bytes. Otherwise a
    // user's identical file would become the kit's, and a later run could remove or replace it.
    if (e == d) {
      if ((!priorDigest.empty() && priorDigest == d) || em.Prior.HasPathClaim(dest) ||
          em.Siblings.Paths.Has(dest, d)) {
        em.Next.AddPath(dest, d);
        out.Owned = true;
      } else {
        out.Preserved = true;
        out.Warning = fmt::format(
            "cursor: preserving unowned file {} (identical content is not claimed without prior "
            "ownership)",
            Quote(label));
      }
      return out;
    }
    // The disk still holds what the kit last wrote, so an update loses no edits.
    bool overwrite = !priorDigest.empty() && e == priorDigest;
    // A second chance for files whose model fields were changed after the kit wrote them:
    // OwnedUnderFields judges the old text against the recorded digest, using the fields given by
    // the caller. It needs a recorded digest, so it cannot adopt an unknown file.
    if (!overwrite && drift_emitted && !priorDigest.empty())
      overwrite = agentmodel::OwnedUnderFields("cursor", old, drift_emitted->Model,
                                               drift_emitted->ReasoningEffort, priorDigest);
    if (!overwrite) {
      // Another kit claims exactly the bytes on disk, and even a destructive force does not
      // replace them.
      if (em.Siblings.Paths.Has(dest, e)) {
        if (em.DestructiveForce()) {
          if (!priorDigest.empty()) em.Next.AddPath(dest, priorDigest);
          out.Preserved = true;
          out.Warning = fmt::format("cursor: preserving sibling-owned file {}", Quote(label));
        } else {
          // Deferring is reported as a notice when the caller supplies a list and as a warning
          // otherwise. The outcome is neither owned nor preserved, and Next gets no claim on the
          // path.
          std::string notice = fmt::format(
              "cursor: deferring to sibling-owned {} {}; it updates when the owning kit refreshes",
              CursorFileKind(root, dest), Quote(label));
          if (notices != nullptr)
            notices->push_back(std::move(notice));
          else
            out.Warning = std::move(notice);
        }
        return out;
      }
      if (!em.DestructiveForce()) {
        out.Preserved = true;
        if (!priorDigest.empty()) {
          // Keeps the old digest rather than that of the edited file. With A recorded and B on
          // disk, the index still says A, so the next run again sees a mismatch and preserves B;
          // recording B would make the user's edit look like the kit's own output.
          em.Next.AddPath(dest, priorDigest);
          out.Warning = fmt::format(
              "cursor: preserving modified file {} (use snapshot-authorized --force to overwrite)",
              Quote(label));
        } else {
          out.Warning = fmt::format(
              "cursor: preserving unowned file {} (use snapshot-authorized --force to overwrite)",
              Quote(label));
        }
        return out;
      }
      // Reached only under a destructive force, for content that neither this kit nor a sibling is
      // known to have written. The path later appears in the report's ForcedOverwrites.
      forced = true;
    }
  }

  // The write itself. The observer hears of it before its folders are
  // made, so that a rollback knows which of them the install created.
  if (Error e = NotifyBeforeMutation(em.Ctx, dest))
    return Errorf("cursor emitter: prepare mutation {}: {}", Quote(dest), e);
  if (Error e = fsutil::MkdirAll(pathx::Dir(dest), 0750))
    return Errorf("cursor emitter: mkdir for {}: {}", Quote(dest), e);
  // Repeats the earlier link check because the observer and the folder creation have run since,
  // and the path may have changed meanwhile.
  if (Error e = fsutil::ValidateNoLinkPath(pathx::Clean(em.Anchor), dest, false))
    return Errorf("cursor emitter: native path {} changed before write: {}", Quote(dest), e);
  // The decision to write rested on the file being absent, so one that has appeared since then is
  // an error rather than something to overwrite.
  if (!existing) {
    auto again = fsutil::Lstat(dest);
    if (again.ok())
      return Errorf("cursor emitter: native path {} appeared before write", Quote(dest));
    if (!fsutil::IsNotExist(again.error()))
      return Errorf("cursor emitter: inspect new native path {}: {}", Quote(dest), again.error());
  } else if (DiffersFrom(dest, *existing, old)) {
    return Errorf("cursor emitter: native path {} changed before write", Quote(dest));
  }
  if (Error e = fsutil::WriteFileAtomicNoFollow(dest, bytes, mode))
    return Errorf("cursor emitter: write {}: {}", Quote(dest), e);
  if (Error e = NotifyAfterMutation(em.Ctx, dest, bytes, mode))
    return Errorf("cursor emitter: record mutation {}: {}", Quote(dest), e);
  // Claimed only after the write and its notification succeed, so a failed write never adds a
  // claim for bytes that did not land.
  em.Next.AddPath(dest, d);
  if (forced) em.Forced.push_back(dest);
  out.Written = true;
  out.Owned = true;
  return out;
}

// Runs SafeWriteOwned with the emission's notice list, so a deferral to a sibling shows up as a
// notice, not a warning. The outcome pointer may be null; when given, it is filled only on
// success.
Error GuardedWrite(Emission& em, const std::string& dest, const std::string& label,
                   std::string_view content, StepResult& out,
                   const std::optional<agentmodel::Fields>& drift_emitted, uint32_t mode,
                   WriteOutcome* outcome) {
  Result<WriteOutcome> w =
      SafeWriteOwned(em, dest, label, content, &em.Notices, drift_emitted, mode);
  if (w.ok() && !w->Warning.empty()) out.Warnings.push_back(w->Warning);
  if (!w.ok()) return w.error();
  if (w->Owned) out.Owned.push_back(dest);
  if (w->Preserved) out.Preserved.push_back(dest);
  // Added for every successful outcome, including preserved and deferred files, so Paths can be
  // longer than the Written count.
  out.Paths.push_back(dest);
  if (w->Written) ++out.Written;
  if (outcome != nullptr) *outcome = *w;
  return {};
}

PreparedCursorEmission::PreparedCursorEmission(framework::EmitRequest snapshot)
    : snapshot_(std::move(snapshot)) {}

Result<framework::EmitReport> PreparedCursorEmission::Apply(const ctx::Context& ctx,
                                                            const framework::ApplyOptions& opts) {
  // Works on a copy, so the snapshot keeps its own values. Force and merge come from the options
  // here, whatever the request held at Prepare time.
  framework::EmitRequest req = snapshot_;
  req.Force = opts.Force;
  req.Merge = opts.Merge;
  return RunEmission(ctx, req);
}

// Predicts destinations from the exports alone, so its naming and conditions have to follow the
// write steps: a target missing here would be absent from the recovery snapshot that a forced
// install relies on.
Result<std::vector<std::string>> PreparedCursorEmission::OutputRoots() const {
  Result<CursorRoots> roots = ResolveCursorRoot(snapshot_);
  if (!roots.ok()) return Errorf("cursor emitter: resolve cursor root: {}", roots.error());
  const std::string& root = roots->Root;
  const auto& exports = snapshot_.Kit->Exports;
  std::vector<std::string> out;
  // A missing key and a value that is not a list both give no entries, matching how RunEmission
  // skips such exports.
  auto entriesOf = [&](const char* key) {
    auto it = exports.find(key);
    return it == exports.end() || !it->second.is_list() ? std::vector<ExportEntry>{}
                                                         : CollectEntries(it->second);
  };
  auto add = [&](const std::string& rel) { out.push_back(pathx::Join({root, rel})); };
  // Entries ending in a slash name a folder and get no path here, for rules and agents alike.
  for (const ExportEntry& e : entriesOf("rules"))
    if (!strutil::HasSuffix(e.Path, "/")) add("rules/" + RuleDestName(e.Name, e.Path));
  for (const ExportEntry& e : entriesOf("agents"))
    if (!strutil::HasSuffix(e.Path, "/")) add("agents/" + AgentNameFromEntry(e.Name, e.Path) + ".md");
  if (std::vector<ExportEntry> skills = entriesOf("skills"); !skills.empty()) {
    std::vector<std::string> warnings;
    // Planning warnings are dropped here, since this call only needs the names; an error from
    // planning still fails the whole query.
    auto planned = PlanSkills(ctx::Context::Background(), snapshot_, skills, &warnings, false);
    if (!planned.ok()) return planned.error();
    for (const CursorSkillFile& f : *planned) add("skills/" + f.Alias + "/" + f.Path);
  }
  if (ExportsKey(snapshot_, "hooks")) {
    // A folder entry adds the whole scripts folder, because its files are not listed at this
    // point; a single file adds just its own destination.
    for (const ExportEntry& e : entriesOf("scripts"))
      add(strutil::HasSuffix(e.Path, "/") ? "scripts" : "scripts/" + ExportRelToKey("scripts", e.Path));
    for (const ExportEntry& e : entriesOf("hooks"))
      if (std::string dest = HookExportDest(e.Path); !dest.empty()) add(dest);
    // Added whenever the hooks key exists, even with no entries, because the merge may still
    // rewrite the file.
    add("hooks.json");
  }
  if (ExportsKey(snapshot_, "mcp") || ExportsKey(snapshot_, "mcp_servers")) add("mcp.json");
  std::vector<std::string> safe;
  // Paths that fall outside the root are left out of the answer, and repeats are folded, for
  // example when both a folder entry and another one lead to scripts.
  for (const std::string& p : out)
    if (fsutil::IsUnderBase(pathx::Clean(root), pathx::Clean(p))) safe.push_back(pathx::Clean(p));
  return DedupStrings(safe);
}

// Plans the skills as an emission would, but only returns the result. A kit with no usable skills
// gives an empty list before the root is resolved, so a missing OutDir is no error for it.
Result<std::vector<framework::SkillProjection>> PreparedCursorEmission::SkillProjections(
    const ctx::Context& ctx) const {
  std::vector<framework::SkillProjection> none;
  auto it = snapshot_.Kit->Exports.find("skills");
  if (it == snapshot_.Kit->Exports.end() || !it->second.is_list()) return none;
  std::vector<ExportEntry> entries = CollectEntries(it->second);
  if (entries.empty()) return none;
  Result<CursorRoots> roots = ResolveCursorRoot(snapshot_);
  if (!roots.ok()) return Errorf("cursor emitter: resolve cursor root: {}", roots.error());
  std::vector<std::string> warnings;
  auto planned = PlanSkills(ctx, snapshot_, entries, &warnings);
  if (!planned.ok()) return planned.error();
  std::vector<framework::PlannedSkillFile> files;
  // Uses ScrubbedContent directly, so the projected text is stripped like the written one but
  // nothing is printed to stderr.
  for (const CursorSkillFile& f : *planned)
    files.push_back({f.Alias, f.Path, ScrubbedContent(f.Data, f.ScrubPath).first});
  return framework::BuildSkillProjections(pathx::Join({roots->Root, "skills"}),
                                          ResolveLifecycleDir(roots->Root, snapshot_), files);
}

std::string Emitter::Target() const { return kTarget; }

Result<std::vector<std::string>> Emitter::GlobalMutationPaths() const {
  Result<CursorHomePaths> home = ResolveCursorHomePaths();
  if (!home.ok()) return home.error();
  return std::vector<std::string>{home->Home};
}

// The same folder ResolveCursorRoot returns as the anchor of a global request; the two have to
// stay equal for link checks to start at one place.
Result<std::vector<std::string>> Emitter::GlobalMutationAnchors() const {
  Result<CursorHomePaths> home = ResolveCursorHomePaths();
  if (!home.ok()) return home.error();
  return std::vector<std::string>{pathx::Dir(home->Base)};
}

// The kit pointer is checked first because the name check and the refusals below read through the
// request. The emission receives a snapshot, so Apply works from the request as it stood here.
Result<std::unique_ptr<framework::PreparedEmission>> Emitter::Prepare(
    const ctx::Context&, const framework::EmitRequest& req) {
  if (!req.Kit) return Error::New("cursor emitter: kit is required");
  if (Error e = kitsource::KitID(req.Kit->Name).Validate())
    return Errorf("cursor emitter: invalid kit name {}: {}", Quote(req.Kit->Name), e);
  if (!req.Source) return Error::New("cursor emitter: source is required");
  if (Error e = RefuseDestination(req)) return e;
  if (Error e = RefuseProjectOnCursorHome(req)) return e;
  return std::unique_ptr<framework::PreparedEmission>(
      std::make_unique<PreparedCursorEmission>(framework::SnapshotEmitRequest(req)));
}

}  // namespace zv::cursor
