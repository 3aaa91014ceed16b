/*
 * Decides what may be written, lands it, and later clears out what the kit no longer produces.
 * WriteOwned sends one write through the family's GroupedWrites, which is given two steps:
 * DecideOwnedWrite stages a write or drops it, and LandOwned puts a staged write on disk and
 * records its claim. Both share the WritePolicy, whose next index collects the claims of this
 * emission. RemoveStale compares that index with the prior claims, so it has to run after the
 * emission's writes; run earlier, it would treat files still in use as stale.
 */
#include "adapters/opencode/writepolicy.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "adapters/framework/marker.h"
#include "adapters/opencode/agentsmd.h"
#include "adapters/writefamily/batch.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::opencode {

const writefamily::Member& OpenCodeMember() {
  // Built once, on first use, and kept for the life of the process, so callers may hold the
  // reference.
  static const writefamily::Member m = [] {
    writefamily::Member o{"opencode"};
    o.AnchoredLifecycle = false;
    o.StrictClaims = false;
    o.VerbatimExports = true;
    o.LowerCaseHashes = true;
    o.SectionHashes = true;
    o.AgentsMdSections = true;
    return o;
  }();
  return m;
}
namespace {

using strutil::Quote;

constexpr const char* kAgentsMD = "agents_md";

Error RemoveFile(const std::string& path) {
  // unlink removes a link itself and not its target. A path that is already gone counts as a
  // failure here, so callers check for existence first.
  if (::unlink(path.c_str()) != 0) return fsutil::NewPathError("remove", path, fsutil::Errno(errno));
  return {};
}

// The write itself, re-checking that D is what the decision saw.
Error ApplyMutation(const ctx::Context& ctx, const writefamily::WritePolicy& wp,
                    const writefamily::StagedWrite& s) {
  const writefamily::Member& m = wp.member;
  const std::string& dest = s.dest;
  const std::string dir = pathx::Dir(dest);
  // The folder path is checked before anything is created, so that missing folders are not made
  // through a link.
  if (Error e = fsutil::ValidateNoLinkPath(s.anchor, dir, false)) return e;
  if (Error e = fsutil::MkdirAll(dir, writefamily::kDirMode))
    return Errorf("opencode: create directory for {}: {}", Quote(dest), e);
  // The project's AGENTS.md is OMP's too: its write announces what it leaves.
  if (Error e = s.claim.kind == kAgentsMD
                    ? writefamily::BeforeSharedMutation(ctx, m, dest, s.data, s.mode)
                    : writefamily::BeforeMutation(ctx, m, dest))
    return e;
  // The announcement above runs other code and takes time, so the path is checked again, this time
  // with the destination itself included.
  if (Error e = fsutil::ValidateNoLinkPath(s.anchor, dest, false)) return e;
  auto now = fsutil::Lstat(dest);
  if (s.existed) {
    // Both the file's identity and its bytes must match what was seen at the decision. Another
    // file put in its place is refused even if its content is identical, and so is the same file
    // with edited content.
    bool same =
        now.ok() && now->IsRegular() && !now->IsSymlink() && fsutil::SameFile(*now, s.seen);
    if (same) {
      auto bytes = fsutil::ReadFile(dest);
      same = bytes.ok() && *bytes == s.snapshot;
    }
    if (!same) return Error::New("opencode: destination changed before write " + Quote(dest));
  } else if (now.ok() || !fsutil::IsNotExist(now.error())) {
    return Error::New("opencode: destination appeared before write " + Quote(dest));
  }
  if (Error e = fsutil::WriteFileAtomicNoFollow(dest, s.data, s.mode))
    return Errorf("opencode: commit file {}: {}", Quote(dest), e);
  // Reported only after the commit succeeded, with the same bytes and mode that were written.
  return writefamily::AfterMutation(ctx, m, dest, s.data, s.mode);
}

// AGENTS.md is left out of the native list although its claim may have the native class, because
// the kit owns just a section of it.
void AddNative(writefamily::WritePolicy& wp, const writefamily::OwnershipClaim& claim) {
  if (claim.cls == writefamily::kClassNative && claim.kind != kAgentsMD)
    wp.native.push_back(claim.path);
}

// Decides one write: kept, deferred, adopted, or staged to land. Formerly
// `stageOwned`.
Result<std::optional<writefamily::StagedWrite>> DecideOwnedWrite(writefamily::WritePolicy& wp,
                                                                 const std::string& dest,
                                                                 writefamily::OwnedWrite& w) {
  using Out = std::optional<writefamily::StagedWrite>;
  const std::string& kind = w.kind;
  writefamily::StagedWrite s = writefamily::StageWrite(dest, w, wp.KitName());
  writefamily::OwnershipClaim& claim = s.claim;
  const bool agents = kind == kAgentsMD;
  // The section hash covers the kit's own block, so that edits elsewhere in the shared file need
  // not count as changes to it. The claim's field stays as staged when the data holds no section
  // of this kit.
  if (agents) {
    if (auto section = AgentsMDSectionHash(s.data, claim.kit)) claim.sectionSHA256 = *section;
  }
  auto seen = writefamily::InspectDestination(wp, s);
  if (!seen.ok()) return seen.error();
  // A sibling holds the file only if it claims the bytes now on disk; a claim on older content
  // does not count.
  seen->siblingHeld = seen->exists && wp.siblings.Has(dest, seen->current);

  // The kit's AGENTS.md block is its own inside a file others write too:
  // it always lands.
  if (!writefamily::StageOwned(wp, claim, *seen, kind, w.relPath, agents, {}, &s.pending))
    return Out();
  return Out(std::move(s));
}

// The claim enters the receipt and the next index only after the write has landed, so a failed
// write leaves neither naming bytes that were never written.
Error LandOwned(const ctx::Context& ctx, writefamily::WritePolicy& wp,
                const writefamily::StagedWrite& s) {
  if (Error e = ApplyMutation(ctx, wp, s)) return e;
  wp.SettleInReceipt(s.claim);
  wp.next.Append(s.claim);
  AddNative(wp, s.claim);
  ++wp.writeCount;
  return {};
}

}  // namespace

const writefamily::WriteSteps& OpenCodeWriteSteps() {
  static const writefamily::WriteSteps steps{
      DecideOwnedWrite, LandOwned,
      // The receipt's save error comes back as it is.
      [](const std::vector<writefamily::StagedWrite>&, const Error& e) { return e; }};
  return steps;
}

Error WriteOwned(const ctx::Context& ctx, writefamily::WritePolicy& wp, const std::string& base,
                 const std::string& root, std::string_view rel, const std::string& kind,
                 const std::string& cls, std::string_view data, uint32_t mode) {
  writefamily::GroupedWrites one(ctx, wp, OpenCodeWriteSteps());
  if (Error e = one.Add(writefamily::OwnedWrite{base, root, std::string(rel), kind, cls,
                                                std::string(data), mode}))
    return e;
  return one.Flush();
}

Error WriteSidecar(const ctx::Context& ctx, writefamily::WritePolicy& wp, std::string_view rel,
                   const std::string& kind, uint32_t mode, std::string_view data) {
  // The base is the parent of the lifecycle folder and not the folder itself, so the link checks
  // cover the lifecycle folder too.
  return WriteOwned(ctx, wp, pathx::Dir(wp.lifecycle), wp.lifecycle, rel, kind,
                    writefamily::kClassSidecar, data, mode);
}

Error LinkedPathComponent(const std::string& base, const std::string& path) {
  // A path outside the base gives no error, so an empty result does not prove containment.
  // RemoveStale tests that separately before it relies on this check.
  if (!fsutil::IsUnderBase(pathx::Clean(base), pathx::Clean(path))) return {};
  return fsutil::ValidateNoLinkPath(pathx::Clean(base), pathx::Clean(path), false);
}

Error RemoveStale(const ctx::Context& ctx, writefamily::WritePolicy& wp, const std::string& base) {
  const writefamily::Member& m = wp.member;
  const bool global = wp.req.Global && !wp.req.SkipActivation;
  // Paths are cleaned so that they compare equal to the keys of the prior claims.
  std::set<std::string> kept;
  for (const writefamily::OwnershipClaim& c : wp.next.claims) kept.insert(pathx::Clean(c.path));
  for (const auto& [path, claim] : wp.prior) {
    // Three kinds of claim are passed over: those written again in this emission, those released,
    // and those whose recorded bytes a sibling kit also claims.
    if (kept.count(path) != 0 || wp.released.count(path) != 0 ||
        wp.siblings.Has(path, claim.sha256))
      continue;
    const std::string q = Quote(path);
    // The index is read back from disk and may have been edited or planted:
    // a recorded path outside the folders this kit writes to is never
    // stripped or removed, and its claim is dropped. Likewise a section
    // claim names only an AGENTS.md, as nothing else is merged into.
    const std::string home =
        claim.cls == writefamily::kClassSidecar ? wp.lifecycle : pathx::Clean(base);
    if (path == home || !fsutil::IsUnderBase(home, path)) {
      wp.warnings.push_back("opencode: preserving stale path " + q + " outside " + Quote(home));
      continue;
    }
    if (claim.kind == kAgentsMD && pathx::Base(path) != "AGENTS.md") {
      wp.warnings.push_back("opencode: preserving stale path " + q +
                            "; its AGENTS.md section claim names another file");
      continue;
    }
    auto look = fsutil::Lstat(path);
    if (!look.ok()) {
      if (fsutil::IsNotExist(look.error())) {
        // The user or another tool may have deleted the file already; that is noted and is no
        // failure.
        writefamily::NoteMissingStale(ctx, m, path);
        continue;
      }
      return Errorf("opencode: stat stale {}: {}", q, look.error());
    }
    const bool agents = claim.kind == kAgentsMD;
    if (agents && look->IsSymlink()) {
      // The claim is carried into the next index, because the section behind the link is still
      // there and a later run needs the claim to find it.
      wp.next.Append(claim);
      wp.preserved.push_back(path);
      wp.warnings.push_back(framework::LinkedStaleAgentsMDWarning("opencode", path, global));
      continue;
    }
    if (look->IsSymlink() || !look->IsRegular()) {
      wp.Preserve(path, "opencode: preserving stale non-regular path " + q);
      continue;
    }
    // Sidecars are checked from the parent of the lifecycle folder, as in WriteSidecar, so a
    // linked lifecycle folder is noticed as well.
    const std::string cbase =
        claim.cls == writefamily::kClassSidecar ? pathx::Dir(wp.lifecycle) : base;
    if (!agents && LinkedPathComponent(cbase, path)) {
      wp.next.Append(claim);
      wp.Preserve(path, "opencode: preserving stale file " + q + " behind a linked path component");
      continue;
    }
    auto bytes = fsutil::ReadFile(path);
    if (!bytes.ok()) return Errorf("opencode: read stale file {}: {}", q, bytes.error());
    if (agents) {
      // What remains after the kit's section is taken out decides the outcome: other text is
      // written back with a newline at its end, and an empty rest means the file is removed.
      const std::string rest = StripOpenCodeAgentsMD(*bytes, wp.KitName());
      if (!rest.empty()) {
        const std::string out = rest + "\n";
        // Checked on both sides of the announcement, since the path could be redirected while the
        // observers run.
        if (Error e = fsutil::ValidateNoLinkPath(cbase, path, false)) return e;
        if (Error e = writefamily::BeforeSharedMutation(ctx, m, path, out, writefamily::kFileMode))
          return e;
        if (Error e = fsutil::ValidateNoLinkPath(cbase, path, false)) return e;
        auto again = fsutil::Lstat(path);
        // The strip was computed from the bytes read earlier; writing it over a file that has
        // changed since would lose the newer text.
        bool same = again.ok() && again->IsRegular() && !again->IsSymlink() &&
                    fsutil::SameFile(*again, *look);
        if (same) {
          auto now = fsutil::ReadFile(path);
          same = now.ok() && *now == *bytes;
        }
        if (!same) return Error::New("opencode: AGENTS.md changed before strip " + q);
        if (Error e = fsutil::WriteFileAtomicNoFollow(path, out, writefamily::kFileMode))
          return Errorf("opencode: commit AGENTS.md on uninstall: {}", e);
        if (Error e = writefamily::AfterMutation(ctx, m, path, out, writefamily::kFileMode))
          return e;
      } else {
        // No content and a mode of 0 announce that the shared file will be gone.
        if (Error e = writefamily::BeforeSharedMutation(ctx, m, path, std::nullopt, 0)) return e;
        if (Error e = RemoveFile(path)) return Errorf("opencode: remove empty AGENTS.md: {}", e);
        if (Error e = writefamily::AfterRemoval(ctx, m, path)) return e;
      }
      continue;
    }
    const std::string h = writefamily::HashBytes(*bytes);
    // The earlier sibling check used the recorded hash, this one uses the bytes on disk. If the
    // claim says A, the disk holds B and a sibling claims B, the file stays for the sibling.
    if (wp.siblings.Has(path, h)) continue;
    // Only bytes that still match the kit's claim are deleted; an edited file falls through to the
    // warning at the end.
    if (h == claim.sha256) {
      if (Error e = writefamily::BeforeMutation(ctx, m, path)) return e;
      if (Error e = LinkedPathComponent(cbase, path))
        return Errorf("opencode: stale file path changed before removal {}: {}", q, e);
      if (Error e = RemoveFile(path)) return Errorf("opencode: remove stale file {}: {}", q, e);
      if (Error e = writefamily::AfterRemoval(ctx, m, path)) return e;
      continue;
    }
    wp.Preserve(path, "opencode: preserving modified stale file " + q);
  }
  return {};
}

}  // namespace zv::opencode
