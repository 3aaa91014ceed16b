// The plan command group: the command-line face of the plan index.
//
// Each subcommand reads the universal flags, picks the renderer, does its
// work against the per-user plan index (opened anew and closed on every way
// out) and renders one view model pretty, plain, as a JSON envelope or not
// at all. Failures carry their exit code: 2 for input the subcommand
// refuses, 1 for every failure of the work. When the index cannot be
// opened the error keeps the index's own sentinel in its chain and adds a
// hint on what to do, so callers can still tell an unusable index apart.
//
// The helpers below (opening the index, the JSON plan summary, the exit
// code wrapper, the current-plan pointer and the phase-number check) are
// shared by every plan subcommand, including those that come later.
#pragma once

#include <memory>
#include <string>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "cli/cmdtree/command.h"
#include "state/planstore/planstore.h"

namespace zv::plancmd {

std::unique_ptr<cmdtree::Command> NewCmd();

// The error with the exit code the process ends with; its text is the
// cause's.
Error ExitErr(int code, const Error& err);

// The plan index of the default home, with the hint for an index that is
// too new or cannot be written.
Result<planstore::Store> OpenPlanStore();
extern const char* const kHintSchemaNewer;
extern const char* const kHintUnavailable;

json::Value ToJSONPlanSummary(const planstore::Plan& p);
// "YYYY-MM-DDTHH:MM:SSZ"
std::string WholeSecondsUTC(planstore::TimePoint t);

Result<int64_t> ParsePhaseNumber(const std::string& text);

// Pins plan_dir as the current plan of the worktree holding cwd.
Error SetCurrentPlanPointer(const std::string& cwd, const std::string& plan_dir);
// The plan directory of a plan id on this checkout, and the id.
Result<std::pair<std::string, std::string>> ResolvePlanDirByID(const ctx::Context& ctx,
                                                               const std::string& cwd,
                                                               const std::string& plan_id);

}  // namespace zv::plancmd
