// zv config: the dashboard entry and the prefs group that shows, validates
// and edits the preference leaves of the user and project config.yaml.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "cli/cmdtree/command.h"
#include "install/configwriter/configwriter.h"
#include "platform/projectroot/projectroot.h"
#include "state/dashboardserver/server.h"

namespace zv::configcmd {

// Adds the dashboard's route families that live above the state layer;
// src/app fills it (gui/dashboardroutes). Empty: health and the page only.
using DashboardRoutesFunc =
    std::function<void(dashboardserver::Mux&, const dashboardserver::Config&)>;
DashboardRoutesFunc& DashboardRoutesSlot();

// The config command; version is the program's ("" gives "dev").
std::unique_ptr<cmdtree::Command> NewCmd(std::string_view version = "");

// The gate every preference write passes: the candidate content must have
// no error finding against the config schema. Failure: "config prefs: result
// fails the config schema: <messages joined by "; ">".
configwriter::Validation SchemaGate(const std::string& path);

// Why a write into the project of scope must not happen, or no error. The
// command name starts each message ("config prefs" when empty). Refusals
// carry the JSON error code "conflict", a public summary and hint and the
// remediation.
Error ProjectWriteRefusal(std::string_view command, const projectroot::ProjectScope& scope);
// Only the refusal of an untrusted project configuration.
Error UntrustedProjectConfigRefusal(std::string_view command,
                                    const projectroot::ProjectScope& scope);

}  // namespace zv::configcmd
