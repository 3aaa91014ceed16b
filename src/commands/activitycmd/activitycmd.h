// `zv activity`: the local activity feed listed, followed, and summarised
// as skill usage (from the analytics index when it is fresh, else live).
//
// zv activity tail follows the feed on one helper thread that hands events to
// the command's loop through a bounded queue (full: dropped); the loop alone
// writes output, cancels the follower and joins it before it returns.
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
std::string StatsText(const skillstats::Stats& r, std::string_view info_marker);

}  // namespace zv::activitycmd
