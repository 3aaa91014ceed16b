// The interactive face of a bare `zv update` on a terminal: three steps in
// a fixed order (the zv program itself, the kits at user scope, the kits
// of the project in the working directory), each asked before it acts and
// defaulting to no; --yes accepts them all without asking.
//
// A kit step never runs against an outdated program: when the user
// declined the program step but accepts a kit step, the gate checks the
// program again and asks once more. The steps and the questions go through
// the replaceable wizardSteps, so the flow is exercised with stand-in
// steps on a real terminal. All of the wizard's own lines go to standard
// error; the kit steps render their results on standard output.
//
// The notice about unsigned beta builds on Windows lives here as well:
// every non-settings `update` run may print it, once per process tree.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "cli/cmdtree/command.h"
#include "cli/flags/universal.h"
#include "cli/render/renderer.h"
#include "commands/updatecmd/project.h"
#include "commands/updatecmd/update.h"
#include "commands/updatecmd/updatecmd.h"

namespace zv::updatecmd {

// Whether this `update` invocation runs the wizard.
bool RunsUnifiedWizard(cmdtree::Command& c, const std::vector<std::string>& args);

// The released-value redactor a kit step loaded and the note to show when
// it could not be loaded.
struct UpdateDynamicRedaction {
  kitupdate::Redactor dyn;  // NOLINT(readability-identifier-naming)
  std::string note;
  // Formerly `set`.
  bool IsSet() const { return dyn != nullptr || !note.empty(); }
};

// What one kit step tells the wizard.
struct WizardStepOutcome {
  bool applied = false;
  bool failed = false;
  std::vector<kitupdate::GlobalKitUpdateResult> rows;  // NOLINT(readability-identifier-naming)
  std::string note;
  UpdateDynamicRedaction redaction;  // NOLINT(readability-identifier-naming)
  Error err;
};

Error RunUnifiedWizard(cmdtree::Command& c, render::Renderer& r, const flags::UniversalFlags& uf,
                       const ProjectUpdateOptions& o);

bool ShouldOfferBetaKitChannel(const ProjectUpdateOptions& o);
Result<binaryupdate::LifecycleProbe> ProbeUnifiedLifecycleCLI(const ctx::Context& ctx,
                                                              const ProjectUpdateOptions& o);
std::string ProjectQuitFollowUp(const ProjectUpdateOptions& o);
// Asks on the command's error stream and reads one answer line.
Result<promptChoice> PromptWizardStep(cmdtree::Command& c, const std::string& question);

// The notice text on goos for this version and channel, or "".
std::string UnsignedWindowsBetaNotice(const std::string& goos, const std::string& version,
                                      const std::string& channel);
void MaybeWarnUnsignedWindowsBeta(io::Writer& w, bool json, bool quiet, const std::string& version,
                                  const std::string& channel);

// ---- the kit steps ---------------------------------------------------------------------

WizardStepOutcome ApplyUnifiedGlobal(cmdtree::Command& c, render::Renderer& r,
                                     const flags::UniversalFlags& uf,
                                     const ProjectUpdateOptions& o);
WizardStepOutcome ApplyUnifiedProject(cmdtree::Command& c, render::Renderer& r,
                                      const flags::UniversalFlags& uf,
                                      const ProjectUpdateOptions& o);

struct UnifiedProjectPlan {
  std::string projectDir;
  kitupdate::ProjectRuntimeSelection selection;  // NOLINT(readability-identifier-naming)
  kitupdate::ProjectRuntimePlan runtimePlan;  // NOLINT(readability-identifier-naming)
  bool treePresent = false;
  Error manifestErr;
  std::string kits;
  std::string treeRuntime;
  bool remote = true;
};
Result<UnifiedProjectPlan> PlanUnifiedProjectStep(const ctx::Context& ctx,
                                                  const std::string& project_dir,
                                                  const ProjectUpdateOptions& o);
std::vector<std::string> UnifiedProjectRuntimeLabels(const ctx::Context& ctx,
                                                     const ProjectUpdateOptions& o);

// The wizard's seams; the defaults are the real steps.
struct WizardSteps {
  std::function<Result<binaryupdate::LifecycleProbe>(const ctx::Context&,
                                                     const ProjectUpdateOptions&)>
      probe;
  // The lifecycle check in "latest-first" mode with no kit requirement.
  // NOLINTNEXTLINE(readability-identifier-naming)
  std::function<Error(const ctx::Context&, const ProjectUpdateOptions&)> ensureCLI;
  std::function<WizardStepOutcome(cmdtree::Command&, render::Renderer&,
                                  const flags::UniversalFlags&, const ProjectUpdateOptions&)>
      global;
  std::function<WizardStepOutcome(cmdtree::Command&, render::Renderer&,
                                  const flags::UniversalFlags&, const ProjectUpdateOptions&)>
      project;
  std::function<std::vector<std::string>(const ctx::Context&, const ProjectUpdateOptions&)>
      projectLabels;
  std::function<Result<promptChoice>(cmdtree::Command&, const std::string&)> prompt;
};
// Formerly `wizardSteps`.
WizardSteps& WizardStepsSlot();

}  // namespace zv::updatecmd
