// The homes of the runtimes by their rows' ids, each filled from the row's
// own home rule (the kit engine fills them from the runtimes' rows), so
// that an install's services ask for the home of a route's row and name no
// runtime. A row without an entry is an error that names it.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/errors/result.h"

namespace zv::installtxn {

struct RowHomes {
  std::map<std::string, std::function<Result<std::string>()>, std::less<>> ByRow;

  // The home of the row id; what names the home in the error.
  Result<std::string> Of(std::string_view id, std::string_view what = "home") const;
};

// The id of the row a plugin delivery goes to: the first of targets whose
// row takes plugins, else the first such row of the table; "" when no row
// takes plugins.
std::string PluginRowOf(std::span<const std::string> targets);

}  // namespace zv::installtxn
