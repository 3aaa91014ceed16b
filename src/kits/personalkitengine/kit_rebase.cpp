/*
 * Computes a personal kit's move to a new foundation version and the tokens that approve it.
 * RebaseKit resolves the kit, loads the moved foundations through RebaseTarget, previews the
 * result and, given a proposal file, evaluates it too. The KitRebaseData it returns feeds both
 * RebaseTransition, which composes the change to apply, and ConflictToken. Whether rawProposal is
 * set decides in both if the token also covers the proposal bytes.
 */
#include "kits/personalkitengine/kit_rebase.h"

#include <fmt/format.h>

#include <fstream>

#include "core/personalkit/errors.h"
#include "core/skilloverlay/canonical.h"
#include "core/skilloverlay/rebase.h"
#include "install/skillstate/document.h"
#include "install/skillstore/mode.h"
#include "kits/personalkitengine/kit_foundations.h"

namespace zv::personalkitengine {
namespace {

constexpr int64_t kMaxProposalBytes = 67108864;

Result<std::string> DigestOf(json::Object o) { return skilloverlay::CanonicalDigest(json::Value(std::move(o))); }

Result<std::string> ReadBounded(const std::string& path, int64_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open {}: cannot read the file", path);
  // One byte more than the limit is requested, so an oversized file shows itself without being
  // read to its end: a file of exactly limit bytes passes, one more byte fails.
  std::string data(static_cast<size_t>(limit) + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // Reaching the end of a shorter file sets the stream's eof and fail bits, which is the normal
  // case here; only bad() means a real read error.
  if (in.bad()) return Errorf("read {}: input stream failed", path);
  data.resize(static_cast<size_t>(in.gcount()));
  if (static_cast<int64_t>(data.size()) > limit) return Errorf("{} exceeds {} bytes", path, limit);
  return data;
}

}  // namespace

// The foundation to rebase onto: the kit in the target folder, or the
// pinned registry release of that version.
Result<KitFoundations> RebaseTarget(const KitResolver& env, const std::string& kit, const std::string& version,
                                const std::string& toKitsDir, const personalkit::Manifest& manifest,
                                std::string* releaseDigest) {
  // Works on a copy, so the caller's manifest keeps its old versions.
  personalkit::Manifest moved = manifest;
  for (personalkit::Extend& e : moved.Extends) {
    // A registry kit is named by its prefix plus the Vendra field: Vendra "@a/b" matches kit
    // "vendra:@a/b". Other entries keep the version they have.
    const bool registry = kit.starts_with("vendra:") && "vendra:" + e.Vendra == kit;
    if (e.Kit != kit && !registry) continue;
    e.Version = version;
    if (registry) {
      auto digest = env.vendra->ResolveReleaseDigest(env.ctx, e.Vendra, version);
      if (!digest.ok()) return digest.error();
      // The digest must move together with the version, or the entry would pair the new version
      // with the old release's pin. For a kit from a folder releaseDigest is left as the caller
      // set it.
      e.ReleaseDigest = *digest;
      *releaseDigest = *digest;
    }
  }
  return env.LoadFoundations(toKitsDir.empty() ? env.kitsDir : toKitsDir, moved);
}

// Hashes the raw bytes and not the decoded proposal, so even a change of whitespace in the file
// needs a new approval.
Result<std::string> KitApprovalToken(const std::string& token, const std::string& raw) {
  return DigestOf({{"schema", "zolvane.personal-kit-rebase-approval/v1"},
                   {"planToken", token},
                   {"proposalDigest", "sha256:" + skillstate::SHA256Hex(raw)}});
}

// The scope is part of the digest, so a token for "project" does not approve the report for
// "global". With a proposal the plan token is first replaced by its approval token.
Result<std::string> ConflictToken(const std::string& scope, const KitRebaseData& d) {
  std::string plan = d.rebase.PlanToken;
  if (d.rawProposal) {
    ZV_ASSIGN_OR_RETURN(plan, KitApprovalToken(plan, *d.rawProposal));
  }
  return DigestOf({{"schema", "zolvane.personal-kit-conflict-report/v1"}, {"planToken", plan}, {"scope", scope}});
}


Result<KitRebaseData> RebaseKit(const KitResolver& env, const std::string& name, const std::string& kit,
                                const std::string& version, const std::string& toKitsDir,
                                const std::string& proposalPath) {
  ZV_ASSIGN_OR_RETURN(resolvedKit resolved, env.ResolveManifest(name));
  std::string releaseDigest;
  auto target = RebaseTarget(env, kit, version, toKitsDir, resolved.manifest, &releaseDigest);
  if (!target.ok()) return MapKitError(target.error());
  auto preview = personalkit::RebasePreview(env.ctx, *target->source, kit, version, resolved.plan);
  if (!preview.ok()) return MapKitError(preview.error());
  KitRebaseData d;
  d.rebase = std::move(*preview);
  // Moved only now because RebasePreview above still reads resolved.plan.
  d.plan = std::move(resolved.plan);
  d.releaseDigest = releaseDigest;
  // Without a proposal the preview is the whole result; decoded and rawProposal stay empty, and
  // the later steps read that as no proposal.
  if (proposalPath.empty()) return d;
  auto raw = ReadBounded(proposalPath, kMaxProposalBytes);
  if (!raw.ok()) return skilltransition::ValidationError(raw.error());
  skilloverlay::Proposal proposal;
  if (Error e = skilloverlay::DecodeProposal(*raw, &proposal))
    return MapKitError(e);
  auto evaluated = personalkit::EvaluateProposal(d.plan, d.rebase, proposal);
  if (!evaluated.ok()) return MapKitError(evaluated.error());
  // The results are stored only after the proposal has been decoded and evaluated, so a bad
  // proposal returns an error and no half-filled data.
  d.proposal = std::move(*evaluated);
  d.decoded = std::move(proposal);
  d.rawProposal = std::move(*raw);
  return d;
}

Result<KitTransition> RebaseTransition(const skilltransition::VendraEnv& venv,
                                                          const std::string& name,
                                                          const std::vector<std::string>& runtimes,
                                                          const KitRebaseData& d) {
  auto composed = personalkit::Rebased(d.decoded ? &*d.decoded : nullptr, d.plan, d.rebase);
  if (!composed.ok()) return composed.error();
  KitTransition t = NewComposedTransition(
      venv, name, kOpKitRebaseApply, *composed, runtimes);
  t.review.reset();
  t.fixed = d.rebase.Findings;
  t.clearReport = true;
  // Copied into locals and captured by value because t can outlive d, which is only a reference
  // here.
  const std::string planToken = d.rebase.PlanToken;
  const std::vector<skilloverlay::Finding> findings = d.rebase.Findings;
  const std::optional<std::string> raw = d.rawProposal;
  // Builds the token in the same order as the preview side: the plan token first, now bound to the
  // transaction's planDigest and the findings, then the approval over the proposal bytes if there
  // is one. The signature has no room for an error, so a failed digest comes out as an empty
  // string.
  t.tokenOf = [planToken, findings, raw](const std::string& planDigest) -> std::string {
    auto token = skilloverlay::PlanToken(planToken, planDigest, findings);
    if (!token.ok()) return {};
    if (!raw) return *token;
    auto approved = KitApprovalToken(*token, *raw);
    return approved.ok() ? *approved : std::string();
  };
  return t;
}

}  // namespace zv::personalkitengine
