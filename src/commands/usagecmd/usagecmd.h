// `zv usage`: local token usage per provider window (`usage limits`), with
// the providers' own reports laid over it when polling is on, and the token
// totals of the current UTC day, week or month (`usage summary`).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "insight/usagelimits/query.h"
#include "insight/usagelimits/summary.h"

namespace zv::usagecmd {

// The lines of `usage limits` in pretty or plain form; marker gives the
// theme's marker text of a kind ("info", "warn").
std::string LimitsText(const usagelimits::LocalResult& r,
                       const std::function<std::string(std::string_view)>& marker);

// The lines of `usage summary`.
std::string SummaryText(const usagelimits::SummaryResult& r,
                        const std::function<std::string(std::string_view)>& marker);

// Table cells.
std::string TokensCell(const usagelimits::SnapshotDTO& row);
std::string UsedPercentCell(const usagelimits::SnapshotDTO& row);
std::string CostCell(const usagelimits::SnapshotDTO& row);

// The version (first text when not blank, else "dev") is the one provider
// requests name themselves with.
std::unique_ptr<cmdtree::Command> NewCmd(const std::vector<std::string>& versions);

}  // namespace zv::usagecmd
