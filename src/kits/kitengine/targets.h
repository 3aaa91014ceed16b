// Install targets: the --target list of `kit init`, the --zip rule, the test
// for export-only target lists, the refusal to install over occupied target
// directories, and the runtime filter of the global update with its typed
// error for unknown runtimes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/emit.h"
#include "base/errors/result.h"

namespace zv::kitengine {

// Finds the emitter of a target id; null when none is registered.
using EmitterLookup = std::function<std::shared_ptr<framework::Emitter>(std::string_view)>;
// The kit ids that hold a user-level install for a target.
using GlobalInstallLookup = std::function<std::vector<std::string>(const std::string& target)>;

// The lookups of this build: the process-wide adapter registry, and no
// discovered user-level installs.
EmitterLookup DefaultEmitterLookup();
GlobalInstallLookup DefaultGlobalInstallLookup();

// The target list of `kit init`: blank means claude-code alone; otherwise
// the comma-separated pieces through CanonicalTargetID, empty ones and
// repeats dropped, in order of first appearance. Unknown ids pass; the
// install run refuses them when it looks up their emitters.
Result<std::vector<std::string>> ParseTargetList(std::string_view text);

// --zip needs the single target portable.
Error ValidateZipSkillTargets(bool zip, const std::vector<std::string>& targets);

// Every target is an export-only emitter that is not a global export (with
// this system's runtimes: lists made of portable). False for an empty list.
bool AllExportOnlyProjectTargets(const std::vector<std::string>& targets,
                                 const EmitterLookup& lookup = DefaultEmitterLookup());

// Without force: the first occupied directory is a conflict (exit 6).
Error RejectOccupiedTargets(const std::vector<std::string>& dirs, bool force);
// The same over the directories that are not file targets.
Error RejectOccupiedInstallTargets(const std::vector<std::string>& dirs, bool force);
// The install run's entry: a user-level install into pi alone (the active Pi
// profile always has content) is not checked unless forced.
Error RejectOccupiedInstallTargetsOfRun(const std::vector<std::string>& dirs, bool force,
                                        bool global, const std::vector<std::string>& targets);

// The valid entries of the update runtime filter, sorted.
const std::vector<std::string>& GlobalRefreshTargetIDs();

struct ProjectionGuidance {
  std::string id;    // canonical target id
  std::string kind;  // "out" or "global"
  bool installed = false;
  std::vector<std::string> steps;
};

// Unknown entries of a runtime filter, with guidance for the export
// projections that the update never refreshes.
struct UnknownRuntimeTargetError {
  std::vector<std::string> Inputs;
  std::vector<std::string> Valid;
  std::vector<ProjectionGuidance> guidance;

  std::string Message() const;
  // Reason "update.projection_target" and every guidance step; empty when
  // no guidance has a step.
  std::pair<std::string, std::vector<std::string>> RemediationInfo() const;
  // The error value: this record as its payload, its remediation attached.
  Error ToError() const;
};

// "out" for an export-only projection, "global" for a global export, else
// empty (also for every valid id).
std::string ProjectionKind(const std::string& id, const std::vector<std::string>& valid,
                           const EmitterLookup& lookup = DefaultEmitterLookup());

UnknownRuntimeTargetError NewUnknownRuntimeTargetError(
    std::vector<std::string> inputs, std::vector<std::string> valid,
    const EmitterLookup& lookup = DefaultEmitterLookup(),
    const GlobalInstallLookup& installs = DefaultGlobalInstallLookup());

// The runtime filter of `update --global`: comma-separated ids, trimmed, no
// aliases; unknown ones fail with UnknownRuntimeTargetError.
Result<std::vector<std::string>> ParseTargetFilter(
    std::string_view text, const EmitterLookup& lookup = DefaultEmitterLookup(),
    const GlobalInstallLookup& installs = DefaultGlobalInstallLookup());

}  // namespace zv::kitengine
