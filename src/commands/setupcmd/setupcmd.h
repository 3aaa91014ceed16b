// zv setup: the guided first-run configuration of the user's config.yaml.
// It probes which runtimes are installed and signed in, then asks the setup
// steps in a terminal form or takes them from flags, an answers file and the
// current configuration, saves config.yaml once, and lets the affected
// runtime adapters write their own configuration files. It never installs
// kit content. A failure the user cannot fix alone leaves a redacted support
// report under the home.
//
// The steps come from the one table of state/config/steps; every way into
// setup ends in RunSetup, which validates all answers before anything is
// saved, so a cancelled form writes nothing.
//
// Design: docs/design/kit-commands.md
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/error.h"
#include "base/io/writer.h"
#include "cli/cmdtree/command.h"
#include "cli/flags/universal.h"
#include "state/config/config.h"

namespace zv::setupcmd {

std::unique_ptr<cmdtree::Command> NewCmd();

// The adapter ids setup can configure (the step table's registered setup
// adapters), read from the adapter registry at every call.
std::vector<std::string> RegisteredAdapterIDs();

// A basic full scripted run (enabled_adapters and default_kit) with these
// answers, no answers file and no sign-in detection; for onboarding without
// a console.
Error RunBasicSetup(const ctx::Context& ctx, const std::string& config_path,
                    const std::map<std::string, std::string>& answers, io::Writer* warnings,
                    const flags::UniversalFlags& flags);

// Detects sign-in, then runs the basic form on the console and saves its
// answers; for onboarding on a console.
Error RunBasicTUI(const ctx::Context& ctx, const std::string& config_path, io::Writer& out,
                  io::Writer* warnings, const config::Config& cfg,
                  const flags::UniversalFlags& flags);

// One runtime's sign-in state, as setup and the health checks read it.
struct RuntimeAuthStatus {
  std::string Adapter;
  std::string State;   // "authenticated", "logged_out", "missing" or "unknown"
  std::string Action;  // what the user should do; empty when nothing
};
RuntimeAuthStatus DetectNativeRuntimeAuth(const ctx::Context& ctx, const std::string& runtime_id);

// The default install target an adapters.enabled value names: its first
// entry, canonicalised, that is a registered setup adapter; "" when none.
std::string InstallTargetFromEnabled(const std::string& enabled);

// The user cancelled: the wizard's cancel, the form's abort or time-out, or
// a cancelled context, anywhere in the chain.
bool IsUserCancel(const Error& err);

// After a failed setup or onboard: writes the support report and tells the
// user how to report the failure (see support_report.cpp).
void OfferSupportOnFailure(cmdtree::Command* cmd, const flags::UniversalFlags& flags,
                           const std::string& version, const Error& err);

}  // namespace zv::setupcmd
