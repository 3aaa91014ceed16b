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

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/result.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "cli/cmdtree/command.h"
#include "cli/flags/universal.h"
#include "cli/tui/tui.h"
#include "state/planfile/planfile.h"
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

// ---- Plan files --------------------------------------------------------

// "plancmd: ambiguous plan match": several active plans tie for a folder
// no record owns.
const Error& ErrAmbiguousPlanMatch();

// "[###.....]": done of total over width cells, rounded down; all dots
// without tasks.
std::string ProgressBar(int done, int total, int width);
// The title cut to 29 code points and "~" when longer than 30.
std::string PhaseDisplayTitle(const std::string& title);
// The text padded with spaces to width code points.
std::string PadRunes(const std::string& text, size_t width);
std::string IgnoredPhaseFileError(const std::string& name);
// Whether the plan directory is valid, and every message found, in order.
std::pair<bool, std::vector<std::string>> ValidatePlan(const std::string& path);

// The record id of a newly created plan directory.
Result<std::string> RecordPlanInStore(const ctx::Context& ctx, const std::string& root,
                                      const std::string& dir);
// Re-syncs the record owning the phase file's folder; every failure is a
// diagnostic on w, never the caller's failure.
void SyncPhaseFileToStore(const ctx::Context& ctx, io::Writer& w, const flags::UniversalFlags& flags,
                          const std::string& path);
// The id of the record that owns dir: by its stored folder, else the one
// best active plan of the context when it is unlinked or linked to dir;
// empty when none matches.
Result<std::string> ResolveOwningPlanID(const ctx::Context& ctx, planstore::Store& store,
                                        const std::string& dir, const planstore::PlanIdentity& id,
                                        const planstore::GitContext& git);

// ---- Files-first reading -------------------------------------------------

// Where the current project's plan files lie, and the identity that stamps
// every plan read from them.
struct ScanRoot {
  std::string Root;
  planstore::PlanIdentity Identity;
};
ScanRoot FallbackScanRoot(const std::string& dir);
std::string FallbackPlansDirName(const planstore::PlanIdentity& id);
// The project's plans read from files, newest first; none without a plans
// folder.
Result<std::vector<planstore::Plan>> ListPlansFromFiles(const std::string& dir);
// Copies the index-owned fields of each plan's record; on error the plans
// may be partly overlaid and the caller keeps its own copy.
Error EnrichPlansFromIndex(const ctx::Context& ctx, planstore::Store& store, std::vector<planstore::Plan>& plans,
                           const planstore::PlanIdentity& id);
// The plan folder a plan argument names: a bare name as it is, else its
// last segment, a bare stamp expanded to the one folder carrying it.
Result<std::string> ResolveFilesFirstArg(const std::string& root, const std::string& plans_dir,
                                         const std::string& arg);
// plan.md's whole text, or empty when it is missing or escapes dir.
std::string ReadPlanMDBody(const std::string& dir);
struct FilesPlan {
  bool Found = false;
  planstore::Plan Plan;
  std::vector<planstore::Phase> Phases;
  std::string Body;
  planstore::PlanIdentity Identity;
};
// The plan an argument (or, without one, the current-plan pointer) names
// among the project's plan files.
Result<FilesPlan> ShowPlanFromFiles(const std::string& dir, const std::vector<std::string>& args);
Error EnrichPlanFromIndex(const ctx::Context& ctx, planstore::Store& store, const planstore::PlanIdentity& id,
                          planstore::Plan& p);
Error EnrichPhasesFromIndex(const ctx::Context& ctx, planstore::Store& store, const std::string& plan_id,
                            std::vector<planstore::Phase>& phases);
// The diagnostic that the index could not be used for scope.
void FilesFallbackWarn(io::Writer& w, const flags::UniversalFlags& flags, const Error& open_err,
                       const std::string& scope);
json::Value ToJSONStorePhaseSummary(const planstore::Phase& ph);
// The plan of the current context: the pointer's record, else the best
// active plan that matches.
Result<std::optional<planstore::Plan>> ResolveContextPlan(const ctx::Context& ctx, planstore::Store& store,
                                                          const planstore::GitContext& git);

// ---- Plan targets ----------------------------------------------------------

// How a target argument is read: the project root (git top level, else the
// working directory), its plans folder name and its identity.
struct PlanTargetScope {
  std::string Root;
  std::string PlansDir;
  planstore::PlanIdentity Identity;
};
Result<PlanTargetScope> CurrentPlanTargetScope();
// The record a plan id or plan folder argument names; never indexes.
Result<planstore::Plan> ResolvePlanTarget(const ctx::Context& ctx, planstore::Store& store, const std::string& arg);
// The plan folder name of an argument: a bare name, or one below the plans
// folder or the project slug.
std::optional<std::string> PlanFolderName(const std::string& arg, const PlanTargetScope& scope);
// As ResolvePlanTarget, indexing a never-indexed folder first (with a
// notice on w).
Result<planstore::Plan> ResolveOrIndexPlanTarget(const ctx::Context& ctx, io::Writer& w,
                                                 const flags::UniversalFlags& flags, planstore::Store& store,
                                                 const std::string& arg);
// Writes the status to plan.md and re-syncs; index-only (with a notice)
// for a record without a folder.
Result<planstore::Plan> ApplyStatusUpdate(const ctx::Context& ctx, io::Writer& w, const flags::UniversalFlags& flags,
                                          planstore::Store& store, const planstore::Plan& rec,
                                          const std::string& status);
// The one phase file of the folder that carries number n.
Result<std::string> ResolvePhaseFileByNumber(const std::string& dir, int64_t n);
// "--title", "--status", "--content" when given, in that order.
std::vector<std::string> ChangedFileOwnedPhaseFlags(cmdtree::Command& c);

// ---- Kanban board ------------------------------------------------------------

// The phases by status: Todo, In Progress, Done, each in plan order.
std::array<std::vector<planfile::Phase>, 3> KanbanColumns(const planfile::Plan& plan);
std::string KanbanPlain(const planfile::Plan& plan);
json::Value KanbanJSON(const planfile::Plan& plan);

// The interactive board: a cursor over the three columns; every way out
// counts as a cancellation.
class KanbanModel final : public tui::Model, public tui::Canceller {
 public:
  explicit KanbanModel(planfile::Plan plan);
  tui::Cmd Init() override { return {}; }
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() const override;
  bool Cancelled() const override { return cancelled_; }
  int Cursor() const { return cursor_; }

 private:
  planfile::Plan plan_;
  std::array<std::vector<planfile::Phase>, 3> columns_;
  int cursor_ = 0;
  bool cancelled_ = false;
};

}  // namespace zv::plancmd
