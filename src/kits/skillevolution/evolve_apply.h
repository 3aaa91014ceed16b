// The apply of a recorded skill evolution candidate into a personal kit,
// and its undo: planning, approval, the commit and the rollback, with the
// one plan record every one of them shows.
//
// A foundation kit is never changed: the improved skill lands in a
// personal kit as an overlay of a kit skill, a local fork of a shared one,
// or a direct edit of a skill the personal kit defines. Planning reads and
// proves, in memory, that the new file set composes back to exactly the
// candidate's tree; it binds what a person reviewed in a plan token. The
// commit writes in a fixed order so that an undo always exists before the
// first kit file changes: the rollback record, then the kit files in one
// skill-store transaction, then the candidate's slots. A failed kit write
// that changed nothing frees the record again, so the candidate applies
// once more; anything else leaves the record pending for the rollback,
// which restores only files that still hold what the apply wrote.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "core/personalkit/resolve.h"
#include "core/skillevolve/applyrecord.h"
#include "core/skillevolve/evaluate.h"
#include "install/skillstore/store.h"
#include "kits/personalkitengine/personalkitengine.h"

namespace zv::skillevolution {

struct EvolveKits;  // skillevolution.h

inline constexpr std::string_view kPlanSchema = "zolvane.skill-evolution-plan/v1";

struct EvolutionChange {
  std::string Path;
  std::string Action;  // "write", "create" or "remove"
};

struct EvolutionApproval {
  std::vector<std::string> Required;
  std::string PlanToken;
  std::string Refused;  // left out when empty
  std::vector<std::string> Reasons;
};

struct EvolutionPlanData {
  std::string Schema = std::string(kPlanSchema);
  std::string Action = "apply";
  std::string Status = "preview";
  std::string CandidateID;
  std::string PersonalKit;  // "local/<name>"
  bool Created = false;
  std::string Identity;
  std::string Kind;
  std::string OverlayDir;
  std::optional<skillevolve::Evaluation> Evaluation;
  std::vector<skillevolve::FileDiff> Diff;
  std::vector<skillevolve::PermissionChange> PermissionDelta;
  std::vector<EvolutionChange> Changes;
  std::optional<EvolutionApproval> Approval;
  std::string Backup;  // left out when empty
  std::vector<std::string> Next;
  skillevolve::SideEffects SideEffects;

  json::Value ToJSON() const;
  // The plain view; pretty output is the same text.
  std::string Plain() const;
};

// The short id of messages and suggested commands: the digits, cut to 12.
std::string ShortCandidateID(std::string_view id);

// One file's diff as a report shows it: a "--- path (op)" line and the diff
// with its layout kept and control characters neutralized (binary or oversized
// files get one line saying so). Every line ends with a newline.
std::string RenderFileDiff(const skillevolve::FileDiff& d);

class EvolveApplyPlan {
 public:
  EvolutionPlanData Data;
  std::string Name;    // bare personal kit name
  std::string KitDir;  // <home>/kits/personal/<name>
  personalkitengine::kitFiles Files;   // the kit as planned against
  personalkitengine::kitFiles Edited;  // the kit after the apply
  std::vector<skillstore::Change> Changes;
  skillevolve::Evaluation Evaluation;
  std::vector<std::string> Reasons;

  // Fills the approval and the next command; never fails.
  void Approve();
  // Succeeds without review reasons; else needs the preview's token.
  Error CheckPlanToken(std::string_view given, const std::string& previewCmd) const;
  // Rollback record, kit files, evaluation slot, apply slot, in that order.
  Error Commit(const ctx::Context& ctx, const std::string& home, const std::function<void(const std::string&)>& warn);
};

Result<EvolveApplyPlan> PlanEvolveApply(const ctx::Context& ctx, const std::string& home,
                                        const EvolveKits& kits,
                                        const std::string& id, const std::string& into);

// The review reasons, in their fixed order.
std::vector<std::string> ApplyReasons(bool handWritten, const std::string& dir, const skillevolve::Candidate& c,
                                      const skillevolve::Evaluation& e);
// The tree with its SKILL.md name set to the fork alias when the name is
// one reserved for the product's own skills; otherwise unchanged.
skilloverlay::Tree RenameForFork(const std::string& forkIdentity, const std::string& forkAlias,
                                 const skilloverlay::Tree& tree);
Result<personalkit::Plan> ResolveKitFiles(const ctx::Context& ctx,
                                          const EvolveKits& kits,
                                          const personalkitengine::kitFiles& files);
Result<std::string> EvolvePlanToken(const std::string& name,
                                    const personalkitengine::kitFiles& files,
                                    const std::vector<skillstore::Change>& changes,
                                    const skillevolve::Candidate& c,
                                    const skillevolve::Evaluation& e);

std::string EvolveApplyPreviewCmd(std::string_view prefix, std::string_view id, std::string_view into,
                                  std::string_view kitsDir);
// One argument ready to paste into the named system's shell ("windows",
// or any other name for the POSIX shells).
std::string QuoteHintArgFor(std::string_view os, std::string_view arg);
bool HintSafeRune(std::string_view os, char32_t c);
// The running system's name for QuoteHintArgFor.
std::string_view HintOS();

struct RollbackStateOf {
  bool AtBefore = false;
  bool AtAfter = false;
};
RollbackStateOf RollbackState(const personalkitengine::kitFiles& files,
                              const skillevolve::RollbackChange& c);

// "<command>   # <note>", and "; needs ..." for every flag that is off.
std::string KitHint(const std::string& command, const std::string& note, const std::vector<std::string>& flags);
bool FeatureOn(std::string_view flag);

// After a failed kit write: frees the record when no file reached its
// after-state; otherwise leaves it pending.
Error ReleaseUnwritten(const ctx::Context& ctx, const std::string& home, const std::string& kitDir,
                       const skillevolve::RollbackRecord& built);

// Coded evolution failures through ImproveError, the rest through kitError.
Error EvolveFail(const Error& err);

// The plain lines of an evaluation, every recorded text neutralized.
void WriteEvaluation(io::Writer& out, const skillevolve::Evaluation& e);

}  // namespace zv::skillevolution
