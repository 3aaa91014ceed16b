// Compositions: what a personal kit delivers, each package with the skill
// tree it composes to. The current composition of a plan, the composition
// of a personal kit moved onto a new version of one foundation kit (from
// its rebase preview and, when that needs review, the user's proposal),
// and the evaluation of such a proposal before anything is composed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/personalkit/rebase.h"
#include "core/personalkit/resolve.h"
#include "core/skilloverlay/findings.h"
#include "core/skilloverlay/proposal.h"
#include "core/skilloverlay/tree.h"

namespace zv::personalkit {

struct ComposedPackage {
  personalkit::Package Package;
  skilloverlay::Tree Tree;
};

struct Composition {
  std::string PersonalKit;
  std::string Owner;
  std::string InputsDigest;
  std::vector<FoundationRef> Foundations;
  std::vector<ComposedPackage> Packages;
};

// The plan's composition as it stands: its packages in plan order, each
// with its current composed tree.
Composition CompositionOf(const Plan& plan);

// The personal kit on the preview's target version. Refuses while any
// review finding is open: without a proposal the preview must be clean,
// with one the proposal must resolve every finding.
Result<Composition> Rebased(const skilloverlay::Proposal* proposal, const Plan& plan,
                            const RebasePlan& preview);

// The package moved onto new_base (null when the target no longer ships
// it) with the resolution's overlay or none, and its composed tree.
Result<ComposedPackage> OnNewBase(personalkit::Package pkg, const skilloverlay::Tree* new_base,
                                  const skilloverlay::Resolution& resolution);
// Composition digest, scripts and exposure from the tree the package
// enters the composition with.
ComposedPackage FinishPackage(personalkit::Package pkg, skilloverlay::Tree tree);

struct ResolutionPreview {
  std::string Identity;
  std::string Choice;
  std::string ForkIdentity;
  std::string ForkAlias;
  std::string OverlayDigest;
  std::string CompositionDigest;
  std::vector<skilloverlay::Finding> Review;
};

struct ProposalPreview {
  bool Applied = false;
  std::string Author;
  bool Complete = false;
  std::vector<ResolutionPreview> Resolutions;
  std::vector<skilloverlay::Finding> Unresolved;

  json::Value ToJSON() const;
};

// The proposal checked against the plan and that very preview, and each
// resolved package tried with its choice.
Result<ProposalPreview> EvaluateProposal(const Plan& plan, const RebasePlan& preview,
                                         const skilloverlay::Proposal& proposal);

}  // namespace zv::personalkit
