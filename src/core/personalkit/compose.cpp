#include "core/personalkit/compose.h"

#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/personalkit/errors.h"
#include "core/skilloverlay/apply.h"
#include "core/skilloverlay/errors.h"
#include "core/skilloverlay/overlay.h"
#include "core/skilloverlay/surface.h"
#include "core/skillroute/skilldoc.h"

namespace zv::personalkit {

namespace {

constexpr std::string_view kProfile = "profile";

zv::Error Conflict(std::string message) {
  return skilloverlay::MakeError(skilloverlay::kCodeConflict, "", "", std::move(message));
}

skilloverlay::Overlay EmptyOn(const skilloverlay::Tree& t) {
  return {std::string(skilloverlay::kOverlaySchema), t.Digest(), {}};
}

void SortByIdentity(std::vector<ComposedPackage>& list) {
  std::stable_sort(list.begin(), list.end(), [](const ComposedPackage& a, const ComposedPackage& b) {
    return a.Package.Identity < b.Package.Identity;
  });
}

std::vector<skilloverlay::Finding> WithIdentity(std::vector<skilloverlay::Finding> list,
                                                const std::string& identity) {
  for (skilloverlay::Finding& f : list) f.Identity = identity;
  return list;
}

// The overlay a resolution brings: edit-overlay's own, else none.
Result<skilloverlay::Overlay> ChosenOverlay(const skilloverlay::Resolution& r,
                                            const skilloverlay::Tree& base) {
  if (r.Choice != skilloverlay::kChoiceEditOverlay) return EmptyOn(base);
  if (!r.Overlay)
    return skilloverlay::MakeError(skilloverlay::kCodeInvalid, skilloverlay::kDetailBadField,
                                   r.Path, "an edit-overlay resolution carries an overlay");
  return *r.Overlay;
}

class Composer {
 public:
  Composer(const skilloverlay::Proposal* proposal, const Plan& plan, const RebasePlan& preview)
      : proposal_(proposal), plan_(plan), preview_(preview) {}

  Result<Composition> Run() {
    if (preview_.PersonalKit != plan_.PersonalKit)
      return MakeError(kCodeInvalid, fmt::format("rebase preview is for {}, not {}",
                                                 preview_.PersonalKit, plan_.PersonalKit));
    if (proposal_) {
      Result<ProposalPreview> eval = EvaluateProposal(plan_, preview_, *proposal_);
      if (!eval) return eval.error();
      if (!eval->Complete)
        return Conflict(fmt::format("the proposal leaves {} review findings unresolved",
                                    eval->Unresolved.size()));
      for (const skilloverlay::Resolution& r : proposal_->Resolutions)
        chosen_.emplace(r.Identity, &r);
    } else if (preview_.Status != skilloverlay::kStatusClean) {
      return Conflict(fmt::format(
          "the rebase of {} onto {} {} needs review; resolve every finding with a proposal",
          plan_.PersonalKit, preview_.Kit, preview_.ToVersion));
    }
    out_.PersonalKit = plan_.PersonalKit;
    out_.Owner = plan_.Owner;
    out_.InputsDigest = preview_.InputsDigest;
    for (FoundationRef f : plan_.Foundations) {
      if (f.Kit == preview_.Kit) {
        f.Version = preview_.ToVersion;
        kit_trust_ = f.Trust;
        kit_origin_ = f.Origin;
      }
      out_.Foundations.push_back(std::move(f));
    }
    for (const Package& p : plan_.Packages)
      if (Status s = Compose(p)) return s;
    if (Status s = AddUpstream()) return s;
    SortByIdentity(out_.Packages);
    return std::move(out_);
  }

 private:
  const skilloverlay::Resolution* ResolutionOf(const std::string& identity) const {
    auto it = chosen_.find(identity);
    return it == chosen_.end() ? nullptr : it->second;
  }

  void Keep(const Package& p, std::string resolution_digest = "") {
    Package kept = p;
    if (!resolution_digest.empty()) kept.ResolutionDigest = std::move(resolution_digest);
    const Inputs* in = plan_.Inputs(p.Identity);
    out_.Packages.push_back(FinishPackage(std::move(kept), in ? in->Composition : skilloverlay::Tree()));
  }

  Status Moved(const Package& p, const skilloverlay::Resolution& r) {
    Result<ComposedPackage> c = OnNewBase(p, preview_.NewBase(p.Identity), r);
    if (!c) return c.error();
    out_.Packages.push_back(FinishPackage(std::move(c->Package), std::move(c->Tree)));
    return {};
  }

  std::string resolutionDigest(const std::string& identity) const {
    auto it = preview_.resolutionDigests.find(identity);
    return it == preview_.resolutionDigests.end() ? std::string() : it->second;
  }

  Status Compose(const Package& p) {
    if (p.Foundation != preview_.Kit || p.PinnedBy == kChoiceFork) {
      Keep(p);
      return {};
    }
    if (const skilloverlay::Resolution* r = ResolutionOf(p.Identity)) {
      if (r->Choice == skilloverlay::kChoiceKeepOld) {
        Keep(p);
        return {};
      }
      if (r->Choice == skilloverlay::kChoiceFork) return fork(p, *r);
      return Moved(p, *r);
    }
    if (preview_.pinned.contains(p.Identity)) {
      Keep(p, resolutionDigest(p.Identity));
      return {};
    }
    const skilloverlay::RebaseResult* result = preview_.Result(p.Identity);
    auto merged = result ? result->Merged() : std::pair<skilloverlay::Tree, bool>{};
    if (!result || merged.first.Digest().empty())
      return Conflict(fmt::format("{} has no clean merge onto {} {}", p.Identity, preview_.Kit,
                                  preview_.ToVersion));
    Package next = p;
    next.BaseTreeDigest = result->BaseTo;
    next.OverlayDigest = result->CandidateDigest;
    next.ResolutionDigest = resolutionDigest(p.Identity);
    next.PinnedBy.clear();
    if (next.Kind != kKindFork)
      next.Kind = result->Candidate && !result->Candidate->Ops.empty() ? kKindOverlay : kKindFoundation;
    out_.Packages.push_back(FinishPackage(std::move(next), std::move(merged.first)));
    return {};
  }

  Status fork(const Package& p, const skilloverlay::Resolution& r) {
    Package copy = p;
    copy.Identity = r.Fork->Identity;
    copy.Alias = r.Fork->Alias;
    copy.Kind = kKindFork;
    if (p.Kind != kKindFork) copy.From = p.Identity;
    copy.Trust = kTrustLocalUnverified;
    copy.Origin = kOriginLocalDev;
    const Inputs* in = plan_.Inputs(p.Identity);
    out_.Packages.push_back(FinishPackage(std::move(copy), in ? in->Composition : skilloverlay::Tree()));
    if (!preview_.NewBase(p.Identity)) return {};
    skilloverlay::Resolution upstream = r;
    upstream.Choice = skilloverlay::kChoiceUseUpstream;
    upstream.Overlay.reset();
    upstream.Fork.reset();
    return Moved(p, upstream);
  }

  Status AddUpstream() {
    if (!proposal_) return {};
    for (const auto& [identity, ref] : preview_.added) {
      const skilloverlay::Resolution* r = ResolutionOf(identity);
      if (!r || r->Choice == skilloverlay::kChoiceKeepOld) continue;
      Package p;
      p.Identity = identity;
      p.Alias = ref.Alias;
      p.OwnerKit = ref.OwnerKit;
      p.Kind = kKindFoundation;
      p.Foundation = preview_.Kit;
      p.Providers = {preview_.Kit};
      p.Owner = plan_.Owner;
      p.Trust = kit_trust_;
      p.Origin = kit_origin_;
      auto exposure = plan_.exposure().find(identity);
      if (exposure != plan_.exposure().end()) {
        p.Exposure = exposure->second;
        p.ExposureSource = kProfile;
      } else {
        p.ExposureSource = "skill";
      }
      if (Status s = Moved(p, *r)) return s;
    }
    return {};
  }

  const skilloverlay::Proposal* proposal_;
  const Plan& plan_;
  const RebasePlan& preview_;
  std::map<std::string, const skilloverlay::Resolution*> chosen_;  // first per identity
  std::string kit_trust_, kit_origin_;
  Composition out_;
};

class Evaluator {
 public:
  Evaluator(const Plan& plan, const RebasePlan& preview) : plan_(plan), preview_(preview) {}

  Result<ResolutionPreview> Evaluate(const skilloverlay::Resolution& r) const {
    const Inputs* in = plan_.Inputs(r.Identity);
    if (!in) {
      if (preview_.added.contains(r.Identity)) return EvaluateAdded(r);
      return MakeError(kCodeInvalid, fmt::format("proposal names {}, which the personal kit does "
                                                 "not provide",
                                                 r.Identity));
    }
    ResolutionPreview e{r.Identity, r.Choice, "", "", "", "", {}};
    const skilloverlay::Tree* base = preview_.NewBase(r.Identity);
    skilloverlay::Tree tree = in->Composition;
    if (r.Choice == skilloverlay::kChoiceUseUpstream || r.Choice == skilloverlay::kChoiceEditOverlay) {
      if (!base)
        return MakeError(kCodeUnresolved,
                         fmt::format("the new base no longer ships {}; keep-old or fork it",
                                     r.Identity));
      Result<skilloverlay::Tree> next = TryOverlay(r, *base, e);
      if (!next) return next.error();
      e.Review = WithIdentity(skilloverlay::ReviewSurface(in->Composition, *next), r.Identity);
      tree = std::move(*next);
    } else if (r.Choice == skilloverlay::kChoiceFork) {
      if (plan_.Package(r.Fork->Identity))
        return MakeError(kCodeAliasCollision,
                         fmt::format("fork identity {} is already provided", r.Fork->Identity));
      for (const Package& p : plan_.Packages)
        if (p.Alias == r.Fork->Alias)
          return MakeError(kCodeAliasCollision,
                           fmt::format("alias {} is provided twice", r.Fork->Alias));
      e.ForkIdentity = r.Fork->Identity;
      e.ForkAlias = r.Fork->Alias;
    }
    e.CompositionDigest = tree.Digest();
    return e;
  }

 private:
  // The new base, or the resolution's overlay applied to it.
  static Result<skilloverlay::Tree> TryOverlay(const skilloverlay::Resolution& r,
                                               const skilloverlay::Tree& base,
                                               ResolutionPreview& e) {
    if (r.Choice != skilloverlay::kChoiceEditOverlay) return base;
    Result<skilloverlay::Overlay> overlay = ChosenOverlay(r, base);
    if (!overlay) return overlay.error();
    Result<skilloverlay::Tree> applied = skilloverlay::Apply(*overlay, base);
    if (!applied) return applied.error();
    Result<std::string> digest = skilloverlay::Digest(*overlay);
    if (!digest) return digest.error();
    e.OverlayDigest = std::move(*digest);
    return applied;
  }

  Result<ResolutionPreview> EvaluateAdded(const skilloverlay::Resolution& r) const {
    ResolutionPreview e{r.Identity, r.Choice, "", "", "", "", {}};
    if (r.Choice == skilloverlay::kChoiceKeepOld) return e;
    if (r.Choice != skilloverlay::kChoiceUseUpstream && r.Choice != skilloverlay::kChoiceEditOverlay)
      return MakeError(kCodeInvalid,
                       fmt::format("{} is new in the target version; keep it out (keep-old) or take "
                                   "it (use-upstream, edit-overlay)",
                                   r.Identity));
    Result<skilloverlay::Tree> tree = TryOverlay(r, *preview_.NewBase(r.Identity), e);
    if (!tree) return tree.error();
    e.Review = WithIdentity(skilloverlay::ReviewSurface(skilloverlay::Tree(), *tree), r.Identity);
    e.CompositionDigest = tree->Digest();
    return e;
  }

  const Plan& plan_;
  const RebasePlan& preview_;
};

std::string CoverKey(std::string_view identity, std::string_view path, std::string_view category) {
  std::string k(identity);
  k.push_back('\0');
  k += path;
  k.push_back('\0');
  k += category;
  return k;
}

}  // namespace

Composition CompositionOf(const Plan& plan) {
  Composition c{plan.PersonalKit, plan.Owner, plan.InputsDigest, plan.Foundations, {}};
  for (const Package& p : plan.Packages) {
    const Inputs* in = plan.Inputs(p.Identity);
    c.Packages.push_back({p, in ? in->Composition : skilloverlay::Tree()});
  }
  return c;
}

Result<Composition> Rebased(const skilloverlay::Proposal* proposal, const Plan& plan,
                            const RebasePlan& preview) {
  return Composer(proposal, plan, preview).Run();
}

Result<ComposedPackage> OnNewBase(Package pkg, const skilloverlay::Tree* new_base,
                                  const skilloverlay::Resolution& resolution) {
  if (!new_base || new_base->Digest().empty())
    return MakeError(kCodeUnresolved,
                     fmt::format("the new base no longer ships {}", pkg.Identity));
  Result<skilloverlay::Overlay> overlay = ChosenOverlay(resolution, *new_base);
  if (!overlay) return overlay.error();
  Result<skilloverlay::Tree> tree = skilloverlay::Apply(*overlay, *new_base);
  if (!tree) return tree.error();
  Result<std::string> digest = skilloverlay::Digest(*overlay);
  if (!digest) return digest.error();
  pkg.BaseTreeDigest = new_base->Digest();
  pkg.OverlayDigest = std::move(*digest);
  pkg.PinnedBy.clear();
  if (pkg.Kind != kKindFork) pkg.Kind = overlay->Ops.empty() ? kKindFoundation : kKindOverlay;
  return ComposedPackage{std::move(pkg), std::move(*tree)};
}

ComposedPackage FinishPackage(Package pkg, skilloverlay::Tree tree) {
  pkg.CompositionDigest = tree.Digest();
  pkg.Scripts = ScriptsOf(tree);
  if (pkg.ExposureSource != kProfile) {
    pkg.Exposure = skillroute::kExposureAuto;
    pkg.ExposureSource = "skill";
    if (const std::string* md = tree.DataRef("SKILL.md"))
      pkg.Exposure = skillroute::ParseSkillMarkdown(*md).Exposure;
  }
  return {std::move(pkg), std::move(tree)};
}

json::Value ProposalPreview::ToJSON() const {
  json::Array resolutions;
  for (const ResolutionPreview& r : Resolutions) {
    json::Object o{{"identity", r.Identity}, {"choice", r.Choice}};
    if (!r.ForkIdentity.empty()) o.Set("forkIdentity", r.ForkIdentity);
    if (!r.ForkAlias.empty()) o.Set("forkAlias", r.ForkAlias);
    if (!r.OverlayDigest.empty()) o.Set("overlayDigest", r.OverlayDigest);
    o.Set("compositionDigest", r.CompositionDigest);
    o.Set("review", skilloverlay::ToJSON(r.Review));
    resolutions.push_back(std::move(o));
  }
  return json::Object{{"applied", Applied},
                      {"author", Author},
                      {"complete", Complete},
                      {"resolutions", std::move(resolutions)},
                      {"unresolved", skilloverlay::ToJSON(Unresolved)}};
}

Result<ProposalPreview> EvaluateProposal(const Plan& plan, const RebasePlan& preview,
                                         const skilloverlay::Proposal& proposal) {
  if (Status s = skilloverlay::ValidateProposal(proposal)) return s;
  if (Status s = skilloverlay::CheckProposal(preview.PersonalKit, preview.PlanToken,
                                             preview.Findings, proposal))
    return s;
  ProposalPreview out;
  out.Author = proposal.Author;
  Evaluator eval(plan, preview);
  std::set<std::string> covered, done;
  for (const skilloverlay::Resolution& r : proposal.Resolutions) {
    covered.insert(CoverKey(r.Identity, r.Path, r.Category));
    if (!done.insert(r.Identity).second) continue;
    Result<ResolutionPreview> e = eval.Evaluate(r);
    if (!e) return e.error();
    out.Resolutions.push_back(std::move(*e));
  }
  for (const skilloverlay::Finding& f : preview.Findings)
    if (!skilloverlay::IsClean(f) && !covered.contains(CoverKey(f.Identity, f.Path, f.Category)))
      out.Unresolved.push_back(f);
  out.Complete = out.Unresolved.empty();
  return out;
}

}  // namespace zv::personalkit
