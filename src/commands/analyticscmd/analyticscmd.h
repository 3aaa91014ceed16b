// `zv analytics`: the status of the private local analytics index and its
// five lifecycle changes, each previewed as a plan and applied only on an
// explicit yes.
#pragma once

#include <memory>
#include <string>

#include "cli/cmdtree/command.h"
#include "insight/analyticsindex/lifecycle.h"

namespace zv::analyticscmd {

std::unique_ptr<cmdtree::Command> NewCmd();

// "Analytics: index (ready)\n".
std::string StatusText(const analyticsindex::Status& s);
// The preview or the applied line of a plan, and the scan's roots.
std::string PlanText(const analyticsindex::Plan& plan, bool applied,
                     const analyticsindex::Status& applied_status,
                     const analyticsindex::ScanResult* scan);
// "present  1 file", "absent", "present  10000 files (bounded)".
std::string ScanRootDetail(const analyticsindex::ScanRoot& r);

}  // namespace zv::analyticscmd
