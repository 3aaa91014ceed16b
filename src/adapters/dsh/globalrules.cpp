/*
 * Merges one kit's rules into the user-wide AGENTS.md. MergeGlobalRules builds the body, inspects
 * the file, and lets Decide weigh the block found there against the kit's earlier claim: write,
 * settle the claim without writing, or leave the file alone. A write goes in a fixed order: the
 * pending claim is saved, the file is checked again, the new text replaces it atomically, and only
 * then is the claim made final. That order lets a later run recognise the kit's block after a stop
 * in between. Claims, warnings and counts collect in the WritePolicy passed in.
 */
#include "adapters/dsh/globalrules.h"

#include <optional>

#include "adapters/dsh/rulesblock.h"
#include "adapters/dsh/writepolicy.h"
#include "adapters/framework/marker.h"
#include "adapters/writefamily/lifecycle.h"
#include "adapters/writefamily/stale.h"
#include "base/fault/fault.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::dsh {
namespace {

using strutil::Quote;
using writefamily::OwnershipClaim;
using writefamily::WritePolicy;

void TrimLineEnds(std::string& s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
}

// The rules body: each single-file entry's normalised bytes, a blank line
// between files, no line break at the end.
std::string RulesBody(const ctx::Context& ctx, const std::vector<writefamily::ExportEntry>& entries,
                      const framework::EmitRequest& req, WritePolicy& wp) {
  std::string body;
  for (const writefamily::ExportEntry& e : entries) {
    auto files = writefamily::PlanEntryFiles(ctx, e.name, e.path, req);
    if (!files.ok()) {
      wp.warnings.push_back("dsh: could not read rule " + Quote(e.path) + ": " +
                            files.error().Message());
      continue;
    }
    if (files->size() != 1) {
      wp.warnings.push_back("dsh: rule " + Quote(e.path) + " must be a single file");
      continue;
    }
    // Testing body and not the index means a skipped entry leaves no blank lines behind.
    if (!body.empty()) body += "\n\n";
    body += writefamily::NormalizeContent((*files)[0].data);
  }
  // Line breaks at the end must go because BuildRulesBlock adds its own. A body of nothing else
  // becomes empty, which MergeGlobalRules takes as no rules at all.
  TrimLineEnds(body);
  return body;
}

enum class Decision { kWrite, kFinalize, kStop };

struct Decided {
  Decision what = Decision::kStop;
  // Tells whether the bytes about to be replaced were proven to be the kit's. It goes into the
  // pending claim, where a later run needs it before it accepts previousSHA256 as proof.
  bool previouslyOwned = false;
};

// Whether the kit may put its block in the file, by what its claim proves.
Decided Decide(WritePolicy& wp, const OwnershipClaim* owned, const ClassifiedRules& c,
               const std::string& body_digest, bool forced) {
  const bool present = c.State == RulesBlockState::WellFormed;
  const std::string& current = c.Digest;
  // Keeping the old claim in next means a refused block stays on record, so a later run can still
  // judge it. It needs owned to be non-null.
  auto carry = [&](const std::string& warning) {
    wp.next.Append(*owned);
    wp.warnings.push_back(warning);
    return Decided{Decision::kStop, false};
  };
  if (owned == nullptr) {
    if (!present || forced) return {Decision::kWrite, false};
    wp.warnings.push_back(
        "dsh: existing unowned rules block preserved; snapshot-authorized --force is required");
    return {Decision::kStop, false};
  }
  if (!owned->pending) {
    if (present && current == owned->sha256) return {Decision::kWrite, true};
    // No block stands there any more, so there are no bytes to protect and a new one is added.
    if (!present) return {Decision::kWrite, false};
    if (forced) return {Decision::kWrite, false};
    return carry(
        "dsh: rules block modified by user; preserved; snapshot-authorized --force is required");
  }
  // A pending claim comes from a run that stopped between saving it and settling it. If the block
  // has the claimed digest, that run's write went through: the same body needs only settling, a
  // newer body a fresh write.
  if (present && current == owned->sha256) {
    if (current == body_digest) return {Decision::kFinalize, false};
    return {Decision::kWrite, true};
  }
  // The stopped run's block is not there and the older one, proven the kit's at that time, still
  // stands.
  if (present && current == owned->previousSHA256 && owned->previousOwned)
    return {Decision::kWrite, true};
  if (present || !owned->previousSHA256.empty())
    return carry("dsh: pending rules block with unprovable bytes; preserved");
  // No block now and none before the stopped run, so nothing can be lost.
  return {Decision::kWrite, false};
}

void RecordFinal(WritePolicy& wp, OwnershipClaim claim) {
  claim.pending = false;
  claim.previousSHA256.clear();
  claim.previousOwned = false;
  // The receipt is settled before the move, which leaves claim without its contents.
  wp.SettleInReceipt(claim);
  wp.next.Append(std::move(claim));
}

}  // namespace

Error MergeGlobalRules(const ctx::Context& ctx, const std::string& native_root,
                       const std::vector<writefamily::ExportEntry>& entries, WritePolicy& wp,
                       const framework::EmitRequest& req, const AfterSnapshotFn& after_snapshot) {
  const std::string body = RulesBody(ctx, entries, req, wp);
  if (body.empty()) return {};
  const std::string digest = RulesBodyDigest(body);
  const std::string root = pathx::Clean(native_root);
  const std::string path = pathx::Clean(pathx::Join({root, "AGENTS.md"}));
  const std::string anchor = pathx::Dir(root);
  const OwnershipClaim* owned = nullptr;
  if (auto it = wp.prior.find(path);
      it != wp.prior.end() && it->second.cls == writefamily::kClassRulesBlock)
    owned = &it->second;

  if (Error e = fsutil::ValidateNoLinkPath(anchor, pathx::Dir(path), false))
    return Errorf("dsh emitter: unsafe AGENTS.md path: {}", e);
  auto [link_target, linked] = framework::LinkedLeaf(path);
  if (linked) {
    wp.warnings.push_back(framework::LinkedAgentsMDWarning("dsh", path, link_target, true));
    if (owned != nullptr) wp.next.Append(*owned);
    return {};
  }

  auto look = fsutil::Lstat(path);
  const bool existed = look.ok();
  std::string text;
  if (!existed) {
    if (!fsutil::IsNotExist(look.error()))
      return Errorf("dsh emitter: inspect AGENTS.md: {}", look.error());
  } else {
    if (look->IsSymlink() || !look->IsRegular())
      return Error::New("dsh emitter: refusing rules merge over non-regular or linked AGENTS.md");
    auto read = fsutil::ReadFile(path);
    if (!read.ok()) return Errorf("dsh emitter: read AGENTS.md: {}", read.error());
    text = std::move(read).value();
  }

  const std::string kit = wp.KitName();
  const std::string start = RulesStartMarker(kit);
  const std::string end = RulesEndMarker(kit);
  const ClassifiedRules classified = ClassifyRulesBlock(text, start, end);
  if (classified.State == RulesBlockState::Malformed) {
    wp.warnings.push_back("dsh: rules block malformed; preserved");
    if (owned != nullptr) wp.next.Append(*owned);
    return {};
  }
  const bool forced = req.Force && req.DestructiveForceAuthorized;
  const Decided d = Decide(wp, owned, classified, digest, forced);
  if (d.what == Decision::kStop) return {};

  OwnershipClaim claim;
  claim.path = path;
  claim.sha256 = digest;
  claim.kind = writefamily::kClassRulesBlock;
  claim.kit = kit;
  claim.cls = writefamily::kClassRulesBlock;
  // The path is listed as written even when only the claim is settled; writeCount goes up only for
  // a real write.
  wp.written.push_back(path);
  if (d.what == Decision::kFinalize) {
    claim.separator = owned->separator;
    RecordFinal(wp, std::move(claim));
    return {};
  }

  // The user's bytes before and after the block stay as they are: a block
  // standing there is replaced in place, a new one appended after a
  // separator that ends the user's last line and leaves a blank line.
  const std::string block = BuildRulesBlock(start, body, end);
  std::string next;
  if (classified.State == RulesBlockState::WellFormed) {
    RulesBlockLocation at = LocateRulesBlock(text, start, end);
    next = text.substr(0, at.Start) + block + text.substr(at.End);
    // A block replaced in place keeps the separator recorded when it was appended, so
    // StripOwnedRulesBlock can still take it out. Without a claim none is recorded, since the
    // blank lines before the block may be the user's.
    claim.separator = owned != nullptr ? owned->separator : std::string();
  } else {
    claim.separator = RulesSeparatorFor(text);
    next = text + claim.separator + block;
  }

  // The claim holds both digests while the file's state is uncertain: going from an owned block A
  // to B, a stopped run leaves either A or B in the file, and Decide recognises both. With no
  // block before, previousSHA256 is empty.
  OwnershipClaim pending = claim;
  pending.pending = true;
  pending.previousSHA256 = classified.Digest;
  pending.previousOwned = d.previouslyOwned;
  wp.MergeIntoReceipt(pending);
  if (Error e = wp.SaveReceipt(ctx))
    return Errorf("dsh emitter: persist pending rules ownership for {}: {}", Quote(path), e);
  if (Error e = fault::Hit(kFaultRulesReceiptSaved)) return e;
  if (after_snapshot) {
    if (Error e = after_snapshot(path)) return Errorf("dsh emitter: after-snapshot seam: {}", e);
  }

  // The user or DSH may have changed the file since it was read.
  if (Error e = fsutil::ValidateNoLinkPath(anchor, pathx::Dir(path), false))
    return Errorf("dsh emitter: AGENTS.md became unsafe before write: {}", e);
  if (existed) {
    if (!writefamily::UnchangedSince(path, *look, text))
      return Error::New("dsh emitter: AGENTS.md changed before write");
  } else {
    auto now = fsutil::Lstat(path);
    if (now.ok() || !fsutil::IsNotExist(now.error()))
      return Error::New("dsh emitter: AGENTS.md appeared before write");
  }
  // An existing file keeps its permissions plus owner write, so 0444 becomes 0644; a new one is
  // private to the user.
  const uint32_t mode = existed ? (look->Perm() | 0200) : 0600;
  const writefamily::Member& m = DshMember();
  if (Error e = writefamily::BeforeMutation(ctx, m, path))
    return Errorf("dsh emitter: prepare AGENTS.md mutation: {}", e);
  if (Error e = fsutil::MkdirAll(root, writefamily::kDirMode))
    return Errorf("dsh emitter: create AGENTS.md directory: {}", e);
  if (Error e = fsutil::WriteFileAtomicNoFollow(path, next, mode))
    return Errorf("dsh emitter: write AGENTS.md: {}", e);
  if (Error e = writefamily::AfterMutation(ctx, m, path, next, mode))
    return Errorf("dsh emitter: record AGENTS.md mutation: {}", e);
  if (Error e = fault::Hit(kFaultRulesWritten)) return e;
  ++wp.writeCount;
  RecordFinal(wp, std::move(claim));
  wp.notices.push_back("dsh: merged rules into AGENTS.md under zv-managed-rules sentinels");
  return {};
}

}  // namespace zv::dsh
