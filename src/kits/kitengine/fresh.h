// The fresh reset of one installed target: `zv kit init <kit> --fresh`
// returns the target's lifecycle folder to what the kit writes, after a
// verified recovery snapshot. Deleting files whose ownership cannot be
// proven is only done once the user has seen the plan and accepted its
// safety risks, at the terminal or by the token a previous run printed.
//
// This package holds the plan and its risks, the acceptance token and the
// rule that decides whether an accepted set still covers a new plan, the
// printed form of the plan, the confirmation, the sweep that removes what
// the emission did not write again, and the result (the plan's view for
// the command is in report.h). Under the
// lock freshrun.h plans again, re-checks acceptance and snapshots before
// the emission; every removal is re-checked right before it happens.
//
// Design: docs/design/kit-commands.md
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "adapters/framework/emit.h"
#include "adapters/framework/freshplan.h"
#include "adapters/framework/installreport.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "install/installtxn/conflicts.h"
#include "install/installtxn/routes.h"
#include "kits/kitengine/reconcile.h"

namespace zv::kitengine {

using framework::FreshInventory;
using framework::FreshPlan;
using framework::FreshRisk;
using framework::kFreshOtherKitOwnership;
using framework::kFreshSnapshotUnverified;
using framework::kFreshUnprovenOwnership;

// ---- Adjustments before planning ----------------------------------------

// What a fresh request turns into before anything is planned: a forced
// refresh where kit output and runtime files share one folder, or a reset
// that keeps Claude Code plugin delivery where the kit is delivered as a
// plugin (a plain run would switch it to native). The caller prints each
// notice as "[i] <notice>".
struct FreshAdjustment {
  bool useForce = false;
  bool keepPlugin = false;
  std::vector<std::string> notices;
};
// The delivery-mode change a plain install of the kit would make now
// ("plugin-to-native", "native-to-plugin", or empty for none).
using FreshModeDetector = std::function<Result<std::string>()>;
// detect is only asked when Claude Code is a target and plugin delivery was
// not asked for; its error comes back marked not attempted.
Result<FreshAdjustment> FreshAutoAdjust(const std::string& kit,
                                        const std::vector<std::string>& targets,
                                        bool switch_to_plugin, const FreshModeDetector& detect);
// A delivery-mode change still pending once the adjustment was made: a
// reset only resets an install in the mode it has (exit 1, not attempted).
Error FreshModeTransitionError(const std::string& kind, const std::string& kit);

// ---- Acceptance ----------------------------------------------------------

// The first 10 hex digits of the SHA-256 of the risks' sorted lines (kind,
// path, sorted files, owner); empty for no risks. Details and effects take
// no part, so rewording them does not invalidate a token.
std::string FreshRiskToken(const std::vector<FreshRisk>& risks);
FreshRisk FreshSnapshotRisk(const FreshPlan& plan);
std::vector<FreshRisk> WithFreshSnapshotRisk(const FreshPlan& plan);
struct FreshAcceptance {
  bool accepted = false;
  bool withSnapshot = false;  // the token also accepts an unverified snapshot
};
FreshAcceptance FreshRisksAccepted(const std::string& token, const FreshPlan& plan);
std::vector<FreshRisk> FreshAcceptedRiskSet(const std::string& token, const FreshPlan& plan);
// Every current risk is covered by an accepted one of the same kind, path
// and owner whose files include all of the current risk's.
bool FreshRisksWithin(const std::vector<FreshRisk>& current, const std::vector<FreshRisk>& accepted);
// A listed ownership risk names dir.
bool FreshOwnershipRisk(const std::string& dir, const FreshPlan& plan);

// ---- Errors --------------------------------------------------------------

const Error& ErrFreshRisksNotAccepted();
const Error& ErrFreshNotConfirmed();
const Error& ErrFreshSnapshotUnverified();

// The run needs a new confirmation of this plan (reason "risks-changed" or
// "snapshot-unverified"); it matches ErrFreshRisksNotAccepted.
struct FreshPlanRequired {
  FreshPlan plan;
  std::string reason;
};
Error FreshPlanRequiredError(FreshPlan plan, std::string reason);
const FreshPlanRequired* AsFreshPlanRequired(const Error& err);

// The reset cannot run cleanly here: a snapshot-backed forced refresh is
// the caller's answer, with this notice.
struct FreshUseForce {
  std::string notice;
};
Error FreshUseForceError(std::string notice);
const FreshUseForce* AsFreshUseForce(const Error& err);

// ---- Planning ------------------------------------------------------------

// Files under the reset root that belong to the install records.
bool FreshProtectedMetadata(std::string_view rel);

// Plans the reset of the one route. keep_inventory keeps every file's
// digest and identity for the sweep. A file of earlier (an inventory an
// earlier plan kept) that still looks as it did when it was hashed there
// keeps that digest instead of being read again (digest::StillHolds).
Result<FreshPlan> PlanFreshReset(const std::string& kit,
                                 const std::vector<installtxn::InstallTargetRoute>& routes,
                                 bool keep_inventory, const FreshInventory* earlier = nullptr);

using framework::StaleDecider;

// An emission that declares a reset root, or a folder above it, as its own
// output cannot tell kit output from other files there (exit 1).
Error RefuseFreshOutputRootOverlap(const std::vector<std::string>& output_roots,
                                   const FreshPlan& plan);

// ---- Confirmation and output --------------------------------------------

void WriteFreshPlanPaths(io::Writer& w, const std::string& title,
                         const std::vector<std::string>& paths);
void WriteFreshRisks(io::Writer& w, const std::vector<FreshRisk>& risks);
void WriteFreshPlan(io::Writer& w, const FreshPlan& plan);

// "--yes" without risks, else "--yes --accept-risks <token>".
std::string FreshAcceptanceFlags(const FreshPlan& plan);

// Asks once on w, reads one line from in. "y"/"yes" (any case, spaces
// trimmed) accepts; anything else aborts with ErrInstallAborted.
Error PromptFreshReset(io::Writer& w, std::istream& in, size_t risks, const std::string& reason);

struct FreshConfirmRequest {
  FreshPlan plan;
  io::Writer* err = nullptr;
  std::istream* in = nullptr;
  bool stdinIsTerminal = false;
  bool yes = false;
  bool noInteractive = false;
  bool quiet = false;
  bool json = false;
  std::string acceptRisks;  // --accept-risks as given
  // From the acceptance flags text to the full command line; may be empty.
  std::function<std::string(const std::string&)> rerun;
};
// The accepted token, or ErrInstallAborted, ErrFreshNotConfirmed or
// ErrFreshRisksNotAccepted.
Result<std::string> ConfirmFreshReset(const FreshConfirmRequest& req);

// ---- Sweep and result ----------------------------------------------------

struct FreshSweepKeep {
  std::vector<std::string> exact;
  std::vector<std::string> roots;
  bool Contains(const std::string& path) const;
};
// The lower-cased clean path: keep sets compare by it on every system, so
// on a case-sensitive one they keep more, never less.
std::string FreshPathKey(const std::string& path);
FreshSweepKeep FreshSweepKeepPaths(const std::vector<std::string>& preserved,
                                   const std::vector<std::string>& native,
                                   const std::vector<std::string>& preexisting_postimages,
                                   const std::vector<std::string>& output_roots);

bool FreshFileUnchanged(const fsutil::FileInfo& planned, const fsutil::FileInfo& current);

using FreshPathCallback = std::function<Error(const std::string& path)>;
// Journals every candidate of one root at once before the first removal
// (one flush for thousands of files); prepare then finds each held.
using FreshBatchCallback = std::function<Error(const std::vector<std::string>& paths)>;
// Removes every inventoried file under the reset roots that the emission did
// not write (written: per reset root) and the keep set does not hold, but
// only while it is still the file the plan found. Returns the removed paths
// (so far, with an error).
std::pair<std::vector<std::string>, Error> SweepFreshResetRoots(
    const std::map<std::string, std::vector<std::string>>& written, const FreshSweepKeep& keep,
    const FreshPathCallback& prepare, const FreshPathCallback& record, const FreshPlan& plan,
    const FreshBatchCallback& prepare_all = {});

// Called for each candidate right before it is hashed again and removed;
// for tests that change a file at that moment. Returns the hook it
// replaced; an empty hook does nothing.
using FreshSweepHook = std::function<void(const std::string& path)>;
FreshSweepHook SetFreshSweepHook(FreshSweepHook hook);

// The adapters' fresh removals split by what the plan listed them as.
std::pair<std::vector<std::string>, std::vector<std::string>> ClassifyFreshRemoved(
    const FreshPlan& plan, const std::vector<std::string>& removed);

using framework::FreshResetResult;
// The result lines, each starting with marker.
std::string FreshResultLines(const std::string& marker, const std::string& kit,
                             const FreshResetResult& r);

// Sorted, cleaned and de-duplicated.
std::vector<std::string> SortedUniquePaths(std::vector<std::string> paths);

}  // namespace zv::kitengine
