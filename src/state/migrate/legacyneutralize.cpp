/*
 * Turns one planned legacy artifact inert, and later either undoes that change or clears up after
 * it. Config kinds take their new bytes from the digest-checked archive copy passed through a
 * registered cleaner; pristine files get a tombstone built from the plan id, relative path and
 * preimage digest. Neutralizing runs in a fixed order: settle an interrupted swap, accept a
 * finished result, check identity and preimage, then write. Revert and release keep no record of
 * their own; both rebuild the same leaf names and bytes from the plan and the archive, so these
 * derivations must stay identical on every path.
 */
#include "state/migrate/legacyneutralize.h"

#include <fcntl.h>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/resolve.h"
#include "state/migrate/legacyarchive.h"
#include "state/migrate/legacybound.h"
#include "state/migrate/legacystatusline.h"
#include "state/migrate/legacyswap.h"
#include "state/migrate/paths.h"

namespace zv::migrate {
namespace {

// Prefixes the message with the plan-stale error, which marks disk contents that no longer match
// the plan.
Error Stale(std::string_view what) { return Errorf("{}: {}", ErrPlanStale(), what); }

// These kinds must match the branches in LegacyConfigExpectedPostimage; a kind added only here
// ends in its unsupported-kind error.
bool IsConfigKind(std::string_view kind) {
  return kind == "hook" || kind == "settings" || kind == "codex-config";
}
// The kind alone is not enough: a plugin or native-skill operation in another mutation state gets
// no tombstone. Callers test ArtifactRoot separately, because the relative path is computed from
// it.
bool IsPristineKind(const LegacyOperation& op) {
  return (op.ArtifactKind == "plugin" || op.ArtifactKind == "native-skill") &&
         op.MutationState == kMutationPristine;
}

// The document with its member key set to v, or removed when v is null.
std::string WithMember(json::Value doc, const std::string& key, const json::Value& v) {
  json::Object& o = const_cast<json::Object&>(doc.as_object());
  if (v.is_null())
    o.Erase(key);
  else
    o.Set(key, v);
  return json::Indented(doc);
}

// Removes both hooks and the status line from settings bytes. A missing cleaner is an error, not
// "nothing to remove", since that answer would let the operation pass with the legacy entries
// still in place.
Result<LegacyConfigPostimage> CleanSettings(std::string_view bytes) {
  const auto& clean = LegacyServices().cleanClaudeSettings;
  if (!clean) return Error::New("legacy neutralize: no Claude Code settings cleaner is registered");
  auto r = clean(bytes);
  if (!r.ok()) return r.error();
  // Nothing changed, so the input goes back byte for byte. Going through WithMember would
  // re-indent the whole document and alter a file that needs no edit.
  if (r->changed.empty()) return LegacyConfigPostimage{std::string(bytes), false};
  auto doc = json::Decode(bytes);
  if (!doc.ok() || !doc->is_object()) return Error::New("settings file is not a JSON object");
  std::string out = WithMember(*doc, "hooks", r->hooks);
  // The second edit starts from the text of the first, so both add up. Applying it to the original
  // doc would bring the old hooks back. A null hooks or statusLine from the cleaner drops that
  // member.
  auto again = json::Decode(out);
  if (!again.ok()) return again.error();
  out = WithMember(*again, "statusLine", r->statusLine);
  return LegacyConfigPostimage{out, true};
}

// Works like CleanSettings but replaces only the hooks member; other members are carried over from
// the decoded document.
Result<LegacyConfigPostimage> CleanHooks(std::string_view bytes) {
  const auto& clean = LegacyServices().cleanHooksJSON;
  if (!clean) return Error::New("legacy neutralize: no hooks cleaner is registered");
  auto r = clean(bytes);
  if (!r.ok()) return r.error();
  if (!r->changed) return LegacyConfigPostimage{std::string(bytes), false};
  auto doc = json::Decode(bytes);
  if (!doc.ok() || !doc->is_object()) return Error::New("hooks file is not a JSON object");
  return LegacyConfigPostimage{WithMember(*doc, "hooks", r->hooks), true};
}

// Codex config.toml only ever loses whole lines, so the postimage is the
// cleaner's text itself; a layout it cannot clean by lines is refused, never
// rewritten.
Result<LegacyConfigPostimage> CleanCodexConfig(std::string_view bytes) {
  const auto& clean = LegacyServices().cleanCodexConfig;
  if (!clean) return Error::New("legacy neutralize: no Codex config.toml cleaner is registered");
  auto r = clean(bytes);
  if (!r.ok()) return r.error();
  if (!r->Changed) return LegacyConfigPostimage{std::string(bytes), false};
  return LegacyConfigPostimage{std::move(r->Text), true};
}

// Gives the path that the tombstone text and the private leaf names are derived from. With root
// /h/skills/a and file /h/skills/a/SKILL.md it is SKILL.md; a file equal to its root gives "." and
// is refused, as no leaf would remain to replace.
Result<std::string> RelBelowArtifact(const LegacyOperation& op) {
  auto rel = LegacyRelativePath(op.ArtifactRoot, op.ArtifactPath);
  if (!rel.ok() || *rel == ".") return Stale("interrupted mutation artifact binding changed");
  return rel;
}

// Replaces one pristine file with its tombstone through directory handles opened step by step:
// scope root, artifact root, parent, leaf. The info taken at each level is kept and compared again
// before and after the swap, so a folder exchanged midway is noticed. An absent leaf counts as
// done, and so does one already holding the tombstone.
Error NeutralizePristineFile(const LegacyPlan& plan, const LegacyOperation& op) {
  const std::string root = pathx::Clean(op.Root), trusted = pathx::Clean(op.TrustedRoot),
                    aroot = pathx::Clean(op.ArtifactRoot), path = pathx::Clean(op.ArtifactPath);
  const Error escape = Errorf("{}: legacy file {} escapes artifact root {}", ErrPathTraversal(),
                              path, aroot);
  // Containment is checked on cleaned absolute paths before anything is opened. The artifact root
  // may equal the scope root, which later yields arel ".", but the file may not equal the artifact
  // root.
  if (op.TrustedRoot.empty() || !pathx::IsAbs(root) || !pathx::IsAbs(trusted) ||
      !pathx::IsAbs(aroot) || !pathx::IsAbs(path) || !IsUnderBase(root, aroot) ||
      !IsUnderBase(aroot, path) || aroot == path)
    return escape;
  auto scope = OpenLegacyAbsoluteRootNoFollow(trusted);
  if (!scope.ok())
    return Errorf("{}: reopen legacy scope root {}: {}", ErrPlanStale(), trusted,
                  scope.error().Message());
  auto scope_info = scope->Lstat(".");
  if (!scope_info.ok())
    return Errorf("{}: inspect legacy scope root {}: {}", ErrPlanStale(), trusted,
                  scope_info.error().Message());
  if (Error err = VerifyLegacyLogicalScope(root, trusted, *scope_info))
    return Errorf("{}: logical legacy scope {} changed: {}", ErrPlanStale(), root, err.Message());
  auto arel = LegacyRelativePath(root, aroot);
  if (!arel.ok()) return arel.error();
  // "." means the artifact root is the scope root itself, so the handle is duplicated instead of
  // descending.
  auto artifact = *arel == "." ? scope->Dup() : OpenLegacyDescendantRootNoFollow(*scope, *arel);
  if (!artifact.ok())
    return Errorf("{}: reopen legacy artifact root {}: {}", ErrPlanStale(), aroot,
                  artifact.error().Message());
  auto artifact_info = artifact->Lstat(".");
  if (!artifact_info.ok())
    return Errorf("{}: inspect legacy artifact root {}: {}", ErrPlanStale(), aroot,
                  artifact_info.error().Message());
  auto rel = LegacyRelativePath(aroot, path);
  if (!rel.ok() || *rel == ".") return escape;
  // For rel docs/a.md, dir is docs and leaf is a.md; for a.md, dir is "." and the parent is the
  // artifact root itself.
  const std::string dir = pathx::Dir(*rel), leaf = pathx::Base(*rel);
  auto parent = dir == "." ? artifact->Dup() : OpenLegacyDescendantRootNoFollow(*artifact, dir);
  if (!parent.ok())
    return Errorf("{}: reopen legacy file parent {}: {}", ErrPlanStale(), pathx::Dir(path),
                  parent.error().Message());
  auto parent_info = parent->Lstat(".");
  if (!parent_info.ok())
    return Errorf("{}: inspect legacy file parent {}: {}", ErrPlanStale(), pathx::Dir(path),
                  parent_info.error().Message());
  auto look = parent->Lstat(leaf);
  if (!look.ok() && fsutil::IsNotExist(look.error())) return {};
  if (!look.ok() || !look->IsRegular() || look->size > kLegacyLeafReadLimit)
    return Errorf("{}: inspect legacy file {}: {}", ErrPlanStale(), path,
                  !look.ok() ? look.error().Message()
                             : std::string(look->IsRegular() ? "file exceeds the size limit"
                                                             : "not a regular file"));
  // O_NOFOLLOW refuses a link put under the name since the Lstat, and O_NONBLOCK keeps the open
  // from hanging if the name has become a FIFO.
  auto file = parent->OpenFile(leaf, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
  if (!file.ok())
    return Errorf("{}: open pristine legacy file {}: {}", ErrPlanStale(), path,
                  file.error().Message());
  auto opened = file->Stat();
  // Compares the open handle with the earlier Lstat, so the type and size checks above apply to
  // the file that is actually read.
  if (!opened.ok() || !opened->IsRegular() || !fsutil::SameFile(*opened, *look))
    return Errorf("{}: legacy file {} changed while opening", ErrPlanStale(), path);
  // Another hard link would be a second name for the same file, which replacing this name would
  // not reach.
  if (Error err = RequireSingleLegacyLink(*file))
    return Errorf("{}: legacy file {} has unsafe aliases: {}", ErrPlanStale(), path, err.Message());
  auto bytes = ReadOpenedLegacyFile(*file, look->size);
  if (!bytes.ok())
    return Errorf("{}: read pristine legacy file {}: {}", ErrPlanStale(), path,
                  bytes.error().Message());
  const std::string tomb = LegacyNeutralizedTombstone(plan.PlanID, *rel, op.PreimageSHA256);
  // Rechecks the whole path against the infos captured above. Only the leaf differs between calls:
  // the opened original before the swap, the installed tombstone after it.
  auto chain = [&](const fsutil::FileInfo& leaf_info) {
    return VerifyLegacyOpenedPathChain(root, trusted, *arel, dir, leaf, *scope_info,
                                       *artifact_info, *parent_info, leaf_info);
  };
  // Tested before the digest, because a tombstone left by an earlier run can never match the
  // preimage digest and would be reported as a changed file.
  if (*bytes == tomb) {
    if (Error err = chain(*opened))
      return Errorf("{}: replayed legacy tombstone moved from {}: {}", ErrPlanStale(), path,
                    err.Message());
    return {};
  }
  if (digest::Sha256Hex(*bytes) != strutil::ToLower(op.PreimageSHA256))
    return Errorf("{}: preimage changed for {}", ErrPlanStale(), path);
  // Reading and hashing took time, so the name, the link count and the path chain are checked once
  // more right before the swap. Without this the swap could replace a file other than the one
  // hashed.
  auto again = parent->Lstat(leaf);
  if (!again.ok() || !again->IsRegular() || !fsutil::SameFile(*again, *opened))
    return Errorf("{}: legacy file {} changed before neutralization", ErrPlanStale(), path);
  if (Error err = RequireSingleLegacyLink(*file))
    return Errorf("{}: legacy file {} gained unsafe aliases: {}", ErrPlanStale(), path,
                  err.Message());
  if (Error err = chain(*opened))
    return Errorf("{}: legacy path chain changed before neutralizing {}: {}", ErrPlanStale(),
                  path, err.Message());
  auto swap = ReplaceLegacyLeafWithTombstone(*parent, *file, leaf, plan.PlanID, *rel,
                                             op.PreimageSHA256, tomb);
  if (!swap.ok())
    return Errorf("{}: neutralize pristine legacy file {}: {}", ErrPlanStale(), path,
                  swap.error().Message());
  // The disk has changed from here on. Failures are collected in post instead of returned, so that
  // each one reaches the rollback below.
  Error post;
  if (Error err = chain(swap->Installed))
    post = Errorf("{}: legacy path chain changed while neutralizing {}: {}", ErrPlanStale(), path,
                  err.Message());
  if (!post) {
    auto f = parent->OpenFile(leaf, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
    auto back = f.ok() ? f->ReadAll() : Result<std::string>(f.error());
    if (!back.ok() || *back != tomb)
      post = Errorf("{}: tombstone verification failed for {}", ErrPlanStale(), path);
  }
  // The read-back opened the leaf by name, so the chain is compared again to show the path did not
  // move while the content was being verified.
  if (!post)
    if (Error err = chain(swap->Installed))
      post = Errorf("{}: legacy path chain changed after verifying {}: {}", ErrPlanStale(), path,
                    err.Message());
  if (post) {
    // Puts the preserved preimage back. The operation still fails after a successful rollback; if
    // the rollback fails too, the message carries both causes.
    if (Error undo = RollbackLegacyTombstoneSwap(*parent, leaf, swap->PreservedLeaf, swap->Installed))
      return Errorf("{}; preserved-preimage rollback failed: {}", post.Message(), undo);
    return post;
  }
  return {};
}

}  // namespace

// The plan line holds a digest made from the plan id and relative path, not the plan id itself.
// Recognition of finished work compares the full text, so changing any byte of this format makes
// tombstones already on disk unrecognisable. The digest is lower-cased so that its spelling in the
// plan does not matter.
std::string LegacyNeutralizedTombstone(std::string_view plan_id, std::string_view rel,
                                       std::string_view sha256) {
  return "# Zolvane neutralized pristine Quillmere file\nplan: " +
         LegacyLeafDigest16(plan_id, rel) + "\npreimage-sha256: " + strutil::ToLower(sha256) +
         "\n";
}

// Resolves the root and the file, walks down from the root handle without following links, and
// hashes what it read. The caller gets bytes only if they match the planned preimage digest.
Result<std::string> ReadVerifiedLegacyArchiveBytes(const LegacyPlan& plan,
                                                   const LegacyOperation& op) {
  if (Error err = ValidateArchivePath(plan.ArchiveRoot, op.ArchivePath)) return err;
  auto root = fsutil::Realpath(plan.ArchiveRoot);
  if (!root.ok())
    return Errorf("{}: resolve archive root: {}", ErrPlanStale(), root.error().Message());
  auto path = fsutil::Realpath(op.ArchivePath);
  // Both sides are resolved first, so a link inside the archive that leads elsewhere fails the
  // containment test even when its written path looks right.
  if (!path.ok() || !IsUnderBase(pathx::Clean(*root), pathx::Clean(*path)))
    return Stale("archive path no longer resolves inside its root");
  auto handle = OpenLegacyAbsoluteRootNoFollow(*root);
  if (!handle.ok())
    return Errorf("{}: reopen archive root: {}", ErrPlanStale(), handle.error().Message());
  auto rel = LegacyRelativePath(*root, *path);
  if (!rel.ok() || *rel == ".") return Stale("archive binding changed");
  const std::string dir = pathx::Dir(*rel), leaf = pathx::Base(*rel);
  auto parent = dir == "." ? handle->Dup() : OpenLegacyDescendantRootNoFollow(*handle, dir);
  if (!parent.ok())
    return Errorf("{}: reopen archive parent: {}", ErrPlanStale(), parent.error().Message());
  auto look = parent->Lstat(leaf);
  if (!look.ok() || !look->IsRegular() || look->size > kLegacyLeafReadLimit)
    return Stale("archived preimage is unavailable or exceeds its bound");
  auto f = parent->OpenFile(leaf, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
  if (!f.ok())
    return Errorf("{}: open archived preimage: {}", ErrPlanStale(), f.error().Message());
  auto opened = f->Stat();
  if (!opened.ok() || !opened->IsRegular() || !fsutil::SameFile(*opened, *look))
    return Stale("archived preimage changed while opening");
  auto bytes = ReadOpenedLegacyFile(*f, opened->size);
  if (!bytes.ok())
    return Errorf("{}: read archived preimage: {}", ErrPlanStale(), bytes.error().Message());
  if (digest::Sha256Hex(*bytes) != strutil::ToLower(op.PreimageSHA256))
    return Stale("archived preimage changed");
  return bytes;
}

// Always starts from the archive, so the result does not depend on what the live file holds now.
// Removed false means the bytes are the unchanged preimage and no swap is due.
Result<LegacyConfigPostimage> LegacyConfigExpectedPostimage(const LegacyPlan& plan,
                                                            const LegacyOperation& op) {
  auto bytes = ReadVerifiedLegacyArchiveBytes(plan, op);
  if (!bytes.ok()) return bytes.error();
  if (op.ArtifactKind == "settings") return CleanSettings(*bytes);
  if (op.ArtifactKind == "hook") return CleanHooks(*bytes);
  if (op.ArtifactKind == "codex-config") return CleanCodexConfig(*bytes);
  return Errorf("unsupported selector mutation kind {}", strutil::Quote(op.ArtifactKind));
}

// Read failures and underivable paths give false rather than an error, leaving the caller's later
// checks to report the cause. A config with nothing to remove also gives false, though it needs no
// write.
bool LegacyOperationAlreadyNeutralized(const LegacyPlan& plan, const LegacyOperation& op) {
  if (IsConfigKind(op.ArtifactKind)) {
    auto post = LegacyConfigExpectedPostimage(plan, op);
    if (!post.ok() || !post->Removed) return false;
    auto live = fsutil::ReadRegularIfPresent(op.ArtifactPath);
    return live.ok() && live->has_value() && **live == post->Bytes;
  }
  if (op.MutationState == kMutationPristine && !op.ArtifactRoot.empty()) {
    auto live = fsutil::ReadRegularIfPresent(op.ArtifactPath);
    auto rel = LegacyRelativePath(op.ArtifactRoot, op.ArtifactPath);
    return live.ok() && live->has_value() && rel.ok() && *rel != "." &&
           **live == LegacyNeutralizedTombstone(plan.PlanID, *rel, op.PreimageSHA256);
  }
  return false;
}

// Performs one operation and can be repeated after an interruption. Everything before the
// already-neutralized test deals with earlier runs; everything after it assumes the file still
// holds its preimage.
Error NeutralizeLegacyArtifact(const LegacyPlan& plan, const LegacyOperation& op) {
  // A named archive copy must exist before the live file is touched, since undoing depends on it.
  // An empty ArchivePath skips this check.
  if (!op.ArchivePath.empty())
    if (auto look = fsutil::Lstat(op.ArchivePath); !look.ok())
      return Errorf("legacy neutralize: archive missing for {}: {}", op.ArtifactPath,
                    look.error());
  if (IsConfigKind(op.ArtifactKind)) {
    auto post = LegacyConfigExpectedPostimage(plan, op);
    if (!post.ok()) return Stale("interrupted configuration postimage is unavailable");
    if (post->Removed) {
      const std::string& rel = op.FilesystemIdentity ? op.FilesystemIdentity->RelativePath : "";
      // The leaf names and bytes passed here must equal those NeutralizeSwapOf derives, or an
      // interrupted swap would be looked for under names that were never used.
      if (Error err = RecoverLegacyInterruptedSwap(LegacyConfigPreservedLeaf(plan.PlanID, rel),
                                                   LegacyConfigTempLeaf(plan.PlanID, rel),
                                                   post->Bytes, plan, op))
        return err;
    }
  }
  if (IsPristineKind(op) && !op.ArtifactRoot.empty()) {
    auto rel = RelBelowArtifact(op);
    if (!rel.ok()) return rel.error();
    if (Error err = RecoverLegacyInterruptedSwap(
            LegacyPreservedPreimageLeaf(plan.PlanID, *rel), LegacyTombstoneTempLeaf(plan.PlanID, *rel),
            LegacyNeutralizedTombstone(plan.PlanID, *rel, op.PreimageSHA256), plan, op))
      return err;
  }
  // Must come before the identity and preimage checks: a finished file holds the new bytes, not
  // the preimage those checks expect.
  if (LegacyOperationAlreadyNeutralized(plan, op)) return {};
  if (Error err = VerifyLegacyOperationIdentity(op))
    return Errorf("{}: filesystem identity for {}: {}", ErrPlanStale(), op.ArtifactPath,
                  err.Message());
  if (Error err = RequireLegacyPreimage(op)) return err;
  if (IsConfigKind(op.ArtifactKind)) {
    auto post = LegacyConfigExpectedPostimage(plan, op);
    if (!post.ok()) return post.error();
    // The archived copy holds no legacy entries, so the operation succeeds without writing.
    if (!post->Removed) return {};
    return ReplaceLegacyConfigWithPostimage(post->Bytes, plan, op);
  }
  // Succeeds without a write, but only after the identity and preimage checks above have passed.
  if (op.ArtifactKind == "marker") return {};
  if (op.ArtifactKind == "plugin" || op.ArtifactKind == "native-skill") {
    if (op.MutationState == kMutationPristine && !op.ArtifactRoot.empty() &&
        !op.PreimageSHA256.empty())
      return NeutralizePristineFile(plan, op);
    return Stale("directory neutralization requires pristine per-file evidence");
  }
  return Errorf("legacy neutralize: unsupported artifact kind {}", strutil::Quote(op.ArtifactKind));
}

namespace {

// The swap a neutralize operation makes and the verified preimage, or none
// when it makes none (its archive copy was never taken, or the file holds
// nothing of the legacy product).
struct NeutralizeSwap {
  // Filled in the order preserved leaf, temporary leaf, installed bytes; both branches of
  // NeutralizeSwapOf must keep it.
  LegacySwapLeaves Leaves;
  std::string Preimage;
};
// Rebuilds the swap from the plan and the archive alone, for revert and release. An empty optional
// means there is nothing to undo or clear up, while an error means this could not be determined.
Result<std::optional<NeutralizeSwap>> NeutralizeSwapOf(const LegacyPlan& plan,
                                                       const LegacyOperation& op) {
  const bool config = IsConfigKind(op.ArtifactKind);
  if (op.Op != kLegacyOpNeutralize || op.ArchivePath.empty() ||
      (!config && !(IsPristineKind(op) && !op.ArtifactRoot.empty())))
    return std::optional<NeutralizeSwap>{};
  // Neutralization runs only after the archive copy exists.
  if (auto look = fsutil::Lstat(op.ArchivePath); !look.ok()) {
    // Only a missing archive copy proves that neutralization never ran. Other lookup failures,
    // such as denied access, are returned so that a swap which did happen is not passed over.
    if (fsutil::IsNotExist(look.error())) return std::optional<NeutralizeSwap>{};
    return look.error();
  }
  auto pre = ReadVerifiedLegacyArchiveBytes(plan, op);
  if (!pre.ok()) return pre.error();
  NeutralizeSwap out;
  out.Preimage = std::move(pre).value();
  if (config) {
    auto post = LegacyConfigExpectedPostimage(plan, op);
    if (!post.ok()) return post.error();
    if (!post->Removed) return std::optional<NeutralizeSwap>{};
    const std::string rel = op.FilesystemIdentity ? op.FilesystemIdentity->RelativePath : "";
    out.Leaves = {LegacyConfigPreservedLeaf(plan.PlanID, rel), LegacyConfigTempLeaf(plan.PlanID, rel),
                  std::move(post->Bytes)};
  } else {
    auto rel = RelBelowArtifact(op);
    if (!rel.ok()) return rel.error();
    out.Leaves = {LegacyPreservedPreimageLeaf(plan.PlanID, *rel),
                  LegacyTombstoneTempLeaf(plan.PlanID, *rel),
                  LegacyNeutralizedTombstone(plan.PlanID, *rel, op.PreimageSHA256)};
  }
  return std::optional<NeutralizeSwap>{std::move(out)};
}

}  // namespace

// An empty note covers both no swap and a swap fully undone. Only kKept, a live file with later
// content, goes on to the status line repair and the note.
Result<std::string> RevertLegacyNeutralization(const LegacyPlan& plan, const LegacyOperation& op) {
  auto swap = NeutralizeSwapOf(plan, op);
  if (!swap.ok()) return Errorf("legacy neutralize: undo {}: {}", op.ArtifactPath, swap.error());
  if (!*swap) return std::string();
  auto done = RevertLegacySwap((*swap)->Leaves, (*swap)->Preimage, plan, op);
  if (!done.ok()) return Errorf("legacy neutralize: undo {}: {}", op.ArtifactPath, done.error());
  if (*done != LegacySwapRevert::kKept) return std::string();
  // Only settings files lose a status line to neutralization, so the other kinds need no repair
  // here. The old value is taken from the archived preimage.
  if (op.ArtifactKind == "settings")
    if (Error err = PutLegacyStatuslineBack(op.ArtifactPath, (*swap)->Preimage))
      return Errorf("legacy neutralize: restore the status line of {}: {}", op.ArtifactPath, err);
  return fmt::format("{} changed after the transition began, so its later content was kept; "
                     "its content from before is in the archive at {}",
                     op.ArtifactPath, op.ArchivePath);
}

// Needs the archive to be still in place: with the copy gone NeutralizeSwapOf reports no swap, and
// this returns success without removing any leaf. Run it before any removal of the archive.
Error ReleaseLegacyNeutralization(const LegacyPlan& plan, const LegacyOperation& op) {
  auto swap = NeutralizeSwapOf(plan, op);
  if (!swap.ok()) return Errorf("legacy neutralize: release {}: {}", op.ArtifactPath, swap.error());
  if (!*swap) return {};
  if (Error err = ReleaseLegacySwapLeaves((*swap)->Leaves, (*swap)->Preimage, plan, op))
    return Errorf("legacy neutralize: release {}: {}", op.ArtifactPath, err);
  return {};
}

}  // namespace zv::migrate
