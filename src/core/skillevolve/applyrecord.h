// What the apply and rollback of a recorded candidate share: reloading the
// record against the base as it is now, re-evaluating it, the apply slot
// of candidate.json, and rollback.json beside it.
//
// LoadRecorded refuses a candidate whose base moved since it was recorded
// ("evolve.base_changed"): an overlay drafted for one tree is never laid
// on another. The rollback record keeps the whole before-image of every
// file an apply changes, so a rollback needs no other source, and it is
// written before any kit file changes: WriteRollback with the new-apply
// flag refuses while an earlier apply of the candidate is still in force,
// under the store lock, so two applies can never both open a record. An
// apply whose kit write failed releases its record with Release.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/skilloverlay/overlay.h"
#include "core/skilloverlay/tree.h"
#include "core/skillroute/catalog.h"
#include "core/skillevolve/base.h"
#include "core/skillevolve/evaluate.h"
#include "core/skillevolve/evidence.h"
#include "core/skillevolve/store.h"

namespace zv::skillevolve {

inline constexpr std::string_view kApplySchema = "zolvane.skill-evolution-apply/v1";
inline constexpr std::string_view kRollbackSchema = "zolvane.skill-evolution-rollback/v1";

struct Recorded {
  skillevolve::Candidate Candidate;
  skillevolve::Base Base;
  skilloverlay::Overlay Overlay;
  skilloverlay::Tree Tree;  // re-composed from the overlay and the base
  Report Evidence;
};

struct ApplySlot {
  std::string Schema = std::string(kApplySchema);
  std::string State;
  std::string PersonalKit;  // "local/<name>"
  std::string Identity;
  std::string Kind;
  std::string OverlayDir;
  std::string EvaluationDigest;
  std::string Verdict;
  int64_t Changes = 0;
  std::string Backup;          // left out when empty
  std::string RollbackBackup;  // left out when empty

  json::Value ToJSON() const;
};

struct RollbackChange {
  std::string Path;
  bool BeforeAbsent = false;
  std::string Before;  // bytes; base64 in the file
  bool BeforeExecutable = false;
  bool AfterAbsent = false;
  std::string AfterSha256;
  bool AfterExecutable = false;
};

struct RollbackRecord {
  std::string Schema = std::string(kRollbackSchema);
  std::string CandidateID;
  std::string PersonalKit;  // bare name
  std::string Identity;
  std::string Kind;
  std::string OverlayDir;
  bool RolledBack = false;
  std::string RollbackBackup;
  std::vector<RollbackChange> Changes;

  json::Value ToJSON() const;
};

Result<Recorded> LoadRecorded(const ctx::Context& ctx, const std::string& home, std::string_view id,
                              const BaseResolver& resolver);
Result<Evaluation> EvaluateRecorded(const ctx::Context& ctx, const std::string& home,
                                    const std::vector<skillroute::Entry>& catalog, const Recorded& rec);

// Replaces the apply slot whatever it held.
Status UpdateApplySlot(const ctx::Context& ctx, const std::string& home, std::string_view id, const ApplySlot& slot);
// The slot of this schema in any state; false for anything else.
std::pair<ApplySlot, bool> ParseApplySlot(std::string_view bytes);

// Writes rollback.json under the store lock. With newApply, an earlier
// record that is not rolled back refuses the write ("evolve.apply_conflict").
Status WriteRollback(const ctx::Context& ctx, const std::string& home, bool newApply, RollbackRecord rec);
Result<RollbackRecord> LoadRollback(const std::string& home, std::string_view id);
// After a failed kit write: when rollback.json is still exactly the
// pending record the apply wrote and none of its changes shows as written
// (written(change) false for each), marks it rolled back so that a later
// apply is not blocked. Returns whether it released the record.
Result<bool> ReleaseUnwritten(const ctx::Context& ctx, const std::string& home, const RollbackRecord& written,
                              const std::function<bool(const RollbackChange&)>& changeWritten);

}  // namespace zv::skillevolve
