// What the orchestrate command files share: the home, the command errors
// and the view helpers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "cli/cmdtree/command.h"
#include "cli/help/helpspec.h"
#include "core/orchestrate/runstore.h"
#include "core/orchestrateplan/engine.h"

namespace zv::orchestratecmd {

// ZOLVANE_HOME unchanged when set and not empty, else "<user home>/.zolvane".
Result<std::string> ResolveZVHome();

// A command failure with its exit code; without a cause it reads "exit N".
Error CommandError(int code, const Error& cause);
// The cause with the JSON error code "not_found" or "conflict".
Error NotFoundError(const Error& cause);
Error StaleRecoveryError(const Error& cause);

// The plain and pretty lines of a plan command's result.
std::string PlanResultText(const orchestrateplan::RunResult& r);

// An engine error as a result carries it: secrets, e-mail addresses and
// local paths masked, at most 2048 bytes.
std::string ResultErrorText(const Error& err);

// Data as indented JSON with a closing line feed.
std::string IndentedJSON(const json::Value& v);

// Renders an observation (events, output, diagnose, probe): the data alone
// as indented JSON in plain and pretty form, the envelope with --json.
using ObservationRead = std::function<Result<json::Value>(const std::string& home)>;
Error RenderObservation(cmdtree::Command& c, const std::string& kind, const ObservationRead& read);

// The run view of a record.
json::Value RunView(const orchestrate::RunRecord& rec);
// "[OK]", "[!]" or "[i]" for a marker kind.
std::string PlainMarker(std::string_view kind);
// The plain lines of a run view, with the marker text for its status.
std::string RunTable(const json::Value& view,
                     const std::function<std::string(std::string_view kind)>& marker);

void ConfigureCommand(cmdtree::Command& c, help::HelpSpec spec, bool universal = true);

void AddObservationCommands(cmdtree::Command& group);
void AddRunCommands(cmdtree::Command& group);
void AddHiddenCommands(cmdtree::Command& group);
void AddPlanCommands(cmdtree::Command& group);
void AddProbeCommand(cmdtree::Command& group);

}  // namespace zv::orchestratecmd
