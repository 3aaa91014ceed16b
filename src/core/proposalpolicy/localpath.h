// The "local-path" content rule: whether a text reveals a path on the
// author's machine (drive paths, shares, file URLs, home directories,
// machine roots, and absolute paths the system allow-list does not cover).
// The answer never carries the path that was found.
#pragma once

#include <string_view>

namespace zv::proposalpolicy {

inline constexpr std::string_view kRuleLocalPath = "local-path";

bool HasLocalPath(std::string_view text);

}  // namespace zv::proposalpolicy
