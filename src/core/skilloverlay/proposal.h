// Overlay proposals: the answer to a rebase preview under review.
//
// A proposal resolves findings of one personal kit's preview, named by its
// plan token, each with one of four choices. It is decoded strictly,
// validated on its own, and checked against the current preview: the same
// kit, the same plan token, resolutions that answer findings the preview
// really has and that agree with each other per skill. What each choice
// does to the composition belongs to the personal kit.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/skilloverlay/findings.h"
#include "core/skilloverlay/overlay.h"

namespace zv::skilloverlay {

inline constexpr std::string_view kProposalSchema = "zolvane.skill-overlay-proposal/v1";
inline constexpr std::string_view kChoiceKeepOld = "keep-old";
inline constexpr std::string_view kChoiceUseUpstream = "use-upstream";
inline constexpr std::string_view kChoiceEditOverlay = "edit-overlay";
inline constexpr std::string_view kChoiceFork = "fork";
inline constexpr size_t kMaxResolutions = 1000;

// A fork keeps the old version as a separate local skill.
struct ProposedFork {
  std::string Identity;
  std::string Alias;
  bool operator==(const ProposedFork&) const = default;
};

struct Resolution {
  std::string Identity;
  std::string Path;
  std::string Category;
  std::string Choice;
  std::optional<skilloverlay::Overlay> Overlay;  // only with "edit-overlay"
  std::optional<skilloverlay::ProposedFork> Fork;  // only with "fork"
  std::string Rationale;
  bool operator==(const Resolution&) const = default;
};

struct Proposal {
  std::string Schema;
  std::string PersonalKit;  // "local/<name>"
  std::string PlanToken;
  std::string Author;
  std::string Note;
  std::vector<Resolution> Resolutions;
  bool operator==(const Proposal&) const = default;
};

json::Value ToJSON(const Proposal& p);

// Strict decoding, then ValidateProposal; *out is set once strict decoding
// succeeds, so a validation failure hands the decoded proposal back.
Status DecodeProposal(std::string_view bytes, Proposal* out);
Status ValidateProposal(const Proposal& p);
// The first mismatch between the proposal and the current preview.
Status CheckProposal(std::string_view personalKit, std::string_view planToken,
                     const std::vector<Finding>& findings, const Proposal& p);

// Identity, path, category in byte order.
bool CompareResolution(const Resolution& a, const Resolution& b);
// The choice; "edit-overlay <digest>"; "fork <identity> <alias>".
Result<std::string> ResolutionKey(const Resolution& r);

}  // namespace zv::skilloverlay
