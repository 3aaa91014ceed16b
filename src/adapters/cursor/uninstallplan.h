// Cursor's share of a kit uninstall's plan (the row's
// Behaviour::uninstall_planner): it replaces the generic plan of a Cursor
// lifecycle folder, from the kit's Cursor ownership index.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "adapters/framework/uninstallplan.h"
#include "adapters/writefamily/keyedclaims.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::cursor {

Error PlanUninstall(const ctx::Context& ctx, framework::UninstallPlan& plan,
                    const framework::UninstallIntent& intent, const std::string& root,
                    const framework::UninstallScope& scope);

// What the other kits of the same Cursor root record for one key: the
// hashes, and whether one lists it without a hash (which keeps it whatever
// it holds).
using CursorClaims = writefamily::KeyedClaims;
struct CursorStripPlan {
  bool changed = false;
  framework::ConfigStripOp op;
};
// The kit's entries out of hooks.json (own: hook ownership key to hash at
// install) and out of mcp.json (own: server name to hash); a missing file
// is no change. anchor is where the link check of the file starts.
Result<CursorStripPlan> PlanCursorHooksStrip(const std::string& path, const std::string& anchor,
                                             const std::map<std::string, std::string>& own,
                                             const CursorClaims& siblings,
                                             std::vector<std::string>& warnings);
Result<CursorStripPlan> PlanCursorMCPStrip(const std::string& path, const std::string& anchor,
                                           const std::map<std::string, std::string>& own,
                                           const CursorClaims& siblings,
                                           std::vector<std::string>& warnings);

}  // namespace zv::cursor
