// zv config: the dashboard entry and the prefs group that shows, validates
// and edits the preference leaves of the user and project config.yaml.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "cli/cmdtree/command.h"
#include "state/dashboardserver/server.h"

namespace zv::configcmd {

// Adds the dashboard's route families that live above the state layer;
// src/app fills it (gui/dashboardroutes). Empty: health and the page only.
using DashboardRoutesFunc =
    std::function<void(dashboardserver::Mux&, const dashboardserver::Config&)>;
DashboardRoutesFunc& DashboardRoutesSlot();

// The config command; version is the program's ("" gives "dev").
std::unique_ptr<cmdtree::Command> NewCmd(std::string_view version = "");

}  // namespace zv::configcmd
