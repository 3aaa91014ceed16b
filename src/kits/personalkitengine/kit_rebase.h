// A personal kit's rebase onto a new foundation version: the preview, its
// tokens and transition, shared by the rebase command's dry run and apply
// and by the resolve command.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "kits/personalkitengine/kit_env.h"
#include "core/personalkit/compose.h"
#include "core/personalkit/rebase.h"
#include "core/skilloverlay/proposal.h"
#include "kits/personalkitengine/kit_transition.h"
#include "kits/skilltransition/skilltransition.h"

namespace zv::personalkitengine {

struct KitRebaseData {
  personalkit::RebasePlan rebase;
  std::optional<personalkit::ProposalPreview> proposal;
  std::optional<skilltransition::VendraPlanData>
      transaction;  // NOLINT(readability-identifier-naming)
  std::string applyToken;
  std::string transactionRefusal;
  // Never shown: what the apply path builds on.
  personalkit::Plan plan;
  std::optional<skilloverlay::Proposal> decoded;
  std::optional<std::string> rawProposal;
  std::string releaseDigest;
};

// The foundations with kit moved to version: the kit from toKitsDir (else
// the kits directory), or the pinned registry release of that version,
// whose digest goes to releaseDigest.
Result<KitFoundations> RebaseTarget(const KitResolver& env, const std::string& kit, const std::string& version,
                                    const std::string& toKitsDir, const personalkit::Manifest& manifest,
                                    std::string* releaseDigest);
Result<KitRebaseData> RebaseKit(const KitResolver& env, const std::string& name, const std::string& kit,
                                const std::string& version, const std::string& toKitsDir,
                                const std::string& proposalPath);
Result<KitTransition> RebaseTransition(const skilltransition::VendraEnv& venv,
                                                          const std::string& name,
                                                          const std::vector<std::string>& runtimes,
                                                          const KitRebaseData& d);
// The digest of the approval document over token and the exact proposal bytes.
Result<std::string> KitApprovalToken(const std::string& token, const std::string& raw);
// The token that approves writing the conflict report of scope.
Result<std::string> ConflictToken(const std::string& scope, const KitRebaseData& d);

}  // namespace zv::personalkitengine
