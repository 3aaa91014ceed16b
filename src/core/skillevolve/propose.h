// From session evidence to a recorded improvement candidate, in two steps
// that call no model and open no connection.
//
// CollectBrief collects a skill's evidence and adds a drafting brief for
// the host agent (the coding agent that runs the command): the base to
// overlay, the layout of a draft directory, the evidence excerpts that are
// not held out, and the constraints a draft must keep. The host agent
// writes the draft. Propose collects the same evidence again, compiles the
// draft into an overlay of the base, applies it, runs the content gate,
// builds and evaluates the candidate offline and records it, or in a dry
// run only returns it. Every Propose reads the sessions anew, so a draft
// is always judged against what the transcripts say now.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/skilloverlay/apply.h"
#include "core/skilloverlay/overlay.h"
#include "core/skillroute/catalog.h"
#include "core/skillevolve/base.h"
#include "core/skillevolve/evidence.h"
#include "core/skillevolve/store.h"

namespace zv::skillevolve {

inline constexpr std::string_view kBriefSchema = "zolvane.skill-evolution-brief/v1";
inline constexpr std::string_view kBriefNotice =
    "Dry run with a drafting brief: Zolvane made no model call or network access, ran no script, and wrote, "
    "uploaded or changed nothing. The brief hands the redacted evidence excerpts to the host agent that reads this "
    "output. Redaction is best-effort: review the excerpts before you pass the brief on.";
inline constexpr std::string_view kRecordNotice =
    "Candidate recorded on this machine only: no model call or network access happened, no script ran, no skill was "
    "changed and nothing was uploaded. The record is under ZOLVANE_HOME/state/skill-evolve. The content gate is "
    "best-effort: review the diff before you evaluate or apply it.";

struct BriefRequest {
  CollectRequest Collect;
  BaseResolver ResolveBase;
};

struct ProposeRequest {
  CollectRequest Collect;  // its home is also the store's
  std::shared_ptr<const skilloverlay::DirView> Draft;  // none: no draft
  BaseResolver ResolveBase;
  bool DryRun = false;
  std::vector<skillroute::Entry> Catalog;
};

struct BriefTarget {
  std::string Identity, Alias, Kit, Version, BaseTreeDigest, PriorOverlayDigest, PriorPersonalKit;
  bool Shared = false;
  std::optional<ForkTarget> Fork;
};

struct Brief {
  std::string Schema = std::string(kBriefSchema);
  BriefTarget Target;
  std::vector<std::string> Layout;
  std::vector<Item> Evidence;
  int64_t Holdout = 0;
  std::string Untrusted;
  std::vector<std::string> Constraints;
  std::string Next;

  json::Value ToJSON() const;
};

Result<Report> CollectBrief(const ctx::Context& ctx, const BriefRequest& req);
Brief BuildBrief(const Report& report, const Base& base);
Result<Report> Propose(const ctx::Context& ctx, const ProposeRequest& req);

// The candidate document of a compiled, applied and gated draft.
Result<Candidate> BuildCandidate(const skilloverlay::Overlay& overlay, const Report& report, const Base& base,
                                 const skilloverlay::Tree& candidate, const std::vector<FileDiff>& diffs,
                                 const std::vector<Finding>& findings);
// The largest number of sessions of one task category that cite a failure
// or a correction.
int SystematicSessions(const Report& report);
std::string Classify(const Report& report);
std::string ConfidenceOf(std::string_view classification, const Report& report);
// The stored copy of a report: a dry run's report, without brief or
// candidate, indented, one newline.
Result<std::string> EncodeEvidence(const Report& report);

}  // namespace zv::skillevolve
