// The rebase preview: moving a personal kit to a newer version of one of
// its foundation kits, previewed. Every package from that kit is rebased
// three ways onto the skill as the target ships it, skills the target adds
// are offered, file differences are listed, earlier recorded decisions are
// applied, and the whole is bound to a plan token that a proposal must
// name. Nothing is written.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/personalkit/resolve.h"
#include "core/personalkit/source.h"
#include "core/skilloverlay/findings.h"
#include "core/skilloverlay/rebase.h"
#include "core/skilloverlay/tree.h"

namespace zv::personalkit {

inline constexpr std::string_view kRebaseSchema = "zolvane.personal-kit-rebase/v1";
inline constexpr std::string_view kRebaseInputsSchema = "zolvane.personal-kit-rebase-inputs/v1";
inline constexpr std::string_view kConflictPinnedBaseChanged = "conflict.pinned_base_changed";
inline constexpr std::string_view kConflictForkSourceChanged = "conflict.fork_source_changed";
inline constexpr std::string_view kSideUpstream = "upstream";
inline constexpr std::string_view kSideResult = "result";

struct FileDiff {
  std::string Side;
  std::string Path;
  std::string Change;  // "added", "removed", "changed" or "mode"
  std::string OldMode;
  std::string NewMode;
  std::string Diff;
  bool Binary = false;
  bool operator==(const FileDiff&) const = default;
};
json::Value ToJSON(const FileDiff& d);

struct PackageRebase {
  std::string Identity;
  std::string Kind;
  std::string Status;
  std::string BaseFrom;
  std::string BaseTo;
  std::string OverlayDigest;
  std::string CandidateDigest;
  std::string CompositionDigest;
  std::string Skipped;
  std::vector<FileDiff> Diffs;
};
json::Value ToJSON(const PackageRebase& p);

struct ResolvedFinding {
  skilloverlay::Finding Finding;
  std::string Choice;
};

// One line of the digest inputs a preview binds: the resolved decisions.
struct ResolvedInput {
  std::string Identity, Path, Category, BaseFrom, BaseTo, BaseTreeFrom, BaseTreeTo, Choice,
      OverlayDigestAfter;
};

class RebasePlan {
 public:
  std::string Schema;
  std::string PersonalKit;
  std::string Kit;
  std::string FromVersion;
  std::string ToVersion;
  std::string Status;
  std::string RequiredApproval;
  std::string InputsDigest;
  std::string CandidateDigest;
  std::vector<PackageRebase> Packages;
  std::vector<skilloverlay::Finding> Findings;
  std::string PlanToken;
  std::vector<ResolvedFinding> Resolved;
  std::vector<ResolutionRecord> StaleResolutions;

  json::Value ToJSON() const;
  const skilloverlay::RebaseResult* Result(std::string_view identity) const;
  const skilloverlay::Tree* NewBase(std::string_view identity) const;

  // Identity -> "keep-old" for packages a recorded keep-old holds.
  std::map<std::string, std::string> pinned;
  // Identity -> the digest of the records applied to the package.
  std::map<std::string, std::string> resolutionDigests;
  std::map<std::string, skilloverlay::RebaseResult> results;
  std::map<std::string, skilloverlay::Tree> bases;
  // Skills new in the target that the personal kit would take.
  std::map<std::string, SkillRef> added;
};

// Previews moving the plan's foundation kit to the exact version the
// source serves.
Result<RebasePlan> RebasePreview(const ctx::Context& ctx, const FoundationSource& source,
                                 std::string_view kit, std::string_view version, const Plan& plan);

// The file differences from old to new, in path order (formerly `treeDiffs`).
std::vector<FileDiff> TreeDiffs(std::string_view side, const skilloverlay::Tree& old_tree,
                                const skilloverlay::Tree& new_tree);

// The old and new file bases that identify a finding in a record:
// "sha256:<hex>" or "absent".
std::pair<std::string, std::string> FindingBases(const skilloverlay::Finding& f,
                                                 const PackageRebase& entry);

// Settles the open findings that still-valid records cover; returns the
// resolved inputs in the order they were settled.
std::vector<ResolvedInput> ApplyRecords(RebasePlan& preview,
                                        const std::vector<ResolutionRecord>& records);
// The findings a keep-old record raises when the new version changes the
// skill it held on its base again (formerly `pinFindings`).
std::vector<skilloverlay::Finding> PinFindings(const std::vector<ResolutionRecord>& records,
                                               std::string_view kit, std::string_view version,
                                               const PackageRebase& entry,
                                               const skilloverlay::Tree& current,
                                               const skilloverlay::Tree& next);
std::vector<skilloverlay::Finding> SourceFindings(std::string_view upstream, std::string_view kit,
                                                  std::string_view version,
                                                  const PackageRebase& entry,
                                                  const loadedPin& pin,
                                                  const skilloverlay::Tree& next);

}  // namespace zv::personalkit
