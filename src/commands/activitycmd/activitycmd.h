// `zv activity`: the local activity feed listed, followed, and summarised
// as skill usage (from the analytics index when it is fresh, else live).
#pragma once

#include <memory>
#include <string>

#include "cli/cmdtree/command.h"
#include "insight/activitylog/activitylog.h"
#include "insight/skillstats/skillstats.h"

namespace zv::activitycmd {

std::unique_ptr<cmdtree::Command> NewCmd();

// "<id>  <kind> <skill> <ts>" with the columns padded.
std::string EventLine(const activitylog::Event& e);
std::string StatsText(const skillstats::Result& r, std::string_view info_marker);

}  // namespace zv::activitycmd
