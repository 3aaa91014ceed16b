// The doctor's engine: it assembles every health check in one fixed order
// (the order of the report and of the JSON), narrows the list by runtime
// suite and by name, hands it to doctor::RunAll, runs the fixes of failing
// checks after asking, and lays the outcome out in five groups with
// suggested fixes. Runtime detection and the suites come from the runtime
// table's doctor facts, and a check of a runtime's suite comes from that
// runtime's Behaviour; a check whose subsystem this build lacks answers
// "skip" saying so, never "ok". The doctor command and the diagnostics
// bundle run it.
//
// Fixes never start a shell: several fixes carry text read from disk, and a
// shell would run it. A fix is split at " && " into commands, each command
// is split into words with simple quoting and run directly, in order,
// stopping at the first failure; any other shell operator refuses the fix.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "cli/flags/universal.h"
#include "cli/term/theme.h"
#include "install/doctor/doctor.h"

namespace zv::doctorreport {

// Reads one answer line; nullopt at the end of input.
using LineReader = std::function<std::optional<std::string>()>;


// ---- the run ----------------------------------------------------------------

struct DoctorOptions {
  std::vector<std::string> CheckNames;
  std::string Adapter;
  bool Fix = false;
  bool Yes = false;
  bool Offline = false;
  std::string Version;
  // Left empty by the command: each check then uses its own default.
  std::string InstallRoot, CodexSkillsRoot, CodexConfigPath;
  // Whether each runtime with a doctor suite is enabled, by runtime id.
  std::map<std::string, bool> RuntimeEnabled;
  io::Writer* Diagnostics = nullptr;  // the command's standard error
  flags::UniversalFlags Flags;
  bool Verbose = false;
  // Fix prompts and the fix commands' output; empty: the process's streams.
  LineReader ReadAnswer;
  io::Writer* PromptOut = nullptr;
  // Replaces the check list (tests); empty: BuildChecks.
  std::function<std::vector<doctor::CheckPtr>(const DoctorOptions&)> Checks;
};

struct ResultSummary {
  int Total = 0, OK = 0, Warn = 0, Fail = 0, Skip = 0;
};

struct DoctorResult {
  int SchemaVersion = 1;
  std::vector<doctor::CheckResult> Checks;
  ResultSummary Summary;
  bool Healthy = true;

  json::Value ToJSON() const;
};

// The runtime rows with a doctor suite, in table order ("claude-code",
// "codex", "cursor").
std::vector<std::string> DoctorAdapterIDs();

// The enabled flags of the rows with a suite, from their doctor facts.
// look_path finds a program (empty: PATH); read_env reads a variable.
using EnvFn = std::function<std::string(const std::string&)>;
using LookFn = std::function<bool(const std::string&)>;
bool DetectEnabled(const std::string& runtime_id, const EnvFn& read_env, const LookFn& look_path);
std::map<std::string, bool> DetectRuntimes(const EnvFn& read_env = {},
                                           const LookFn& look_path = {});

// Every check, in the report's order. 43 always, the vendra and sandbox
// checks when their preview features are on.
std::vector<doctor::CheckPtr> BuildChecks(const DoctorOptions& o);

// The suite a check id belongs to: the row whose prefix it carries, else
// the row without a prefix.
std::string SuiteOf(const std::string& check_id);

Result<std::vector<doctor::CheckPtr>> SelectChecksByAdapter(
    const std::vector<doctor::CheckPtr>& checks, const std::string& adapter);
std::vector<std::string> SuiteCheckNames(const std::vector<doctor::CheckPtr>& checks);
std::vector<std::string> UnknownCheckNames(const std::vector<doctor::CheckPtr>& checks,
                                           const std::vector<std::string>& names);

Result<DoctorResult> RunDoctor(const ctx::Context& ctx, const DoctorOptions& o);
Result<std::vector<std::string>> CheckListNames(const DoctorOptions& o);

ResultSummary Summarise(const std::vector<doctor::CheckResult>& results);

std::vector<doctor::CheckResult> ApplyFixes(const ctx::Context& ctx,
                                            std::vector<doctor::CheckResult> results,
                                            const std::vector<doctor::CheckPtr>& checks,
                                            const DoctorOptions& o);

// Splits a fix into its commands and their words; an error names what is
// refused. Each inner vector is one command's program and arguments.
Result<std::vector<std::vector<std::string>>> ParseFixCommand(const std::string& command);
// Runs a fix: each command directly, in order, stopping at the first
// failure. The children's output goes to out.
Error RunFixCmd(const ctx::Context& ctx, const std::string& command, io::Writer& out);

// The "--check" value as names: split at ",", trimmed, empties dropped.
std::vector<std::string> SplitCheckNames(const std::string& value);

// ---- the report --------------------------------------------------------------

struct ReportRow {
  std::string Name, Status, Message, Path, Suggestion;
};
struct CheckGroup {
  std::string Title;
  std::vector<ReportRow> Checks;
};
struct QuickCmd {
  std::string Cmd, Desc;
};
struct ReportCounts {
  int Passed = 0, Warnings = 0, Failures = 0, Notes = 0, HiddenNotes = 0;
};
struct RenderModel {
  std::vector<CheckGroup> Groups;
  ReportCounts Counts;
  std::vector<QuickCmd> Quick;
};

RenderModel DoctorRenderModel(bool verbose, bool explicit_check, const DoctorResult& result);
std::string DoctorGroupTitle(const std::string& id);
std::string DoctorCheckName(const std::string& id);
ReportRow DoctorRenderCheck(const doctor::CheckResult& r);
std::string NormaliseEvidence(const std::string& evidence);
// (path, message)
std::pair<std::string, std::string> SplitDoctorPath(const std::string& id,
                                                    const std::string& evidence);
std::vector<QuickCmd> DoctorQuickCommands(const std::vector<doctor::CheckResult>& shown);
std::string DoctorQuickCommandDesc(const std::string& command);
std::string StripANSIText(const std::string& text);
std::string RenderReport(const RenderModel& model, const term::Theme& theme);
term::Theme PlainTheme();

// The report as the doctor's JSON output carries it: the "doctor.report"
// envelope around the result.
Result<json::Value> ReportEnvelope(const DoctorResult& result);

}  // namespace zv::doctorreport
