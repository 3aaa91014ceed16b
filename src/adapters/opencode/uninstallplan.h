// OpenCode's share of a kit uninstall's plan (the row's Behaviour::uninstall_augmenter).
#pragma once

#include <string>

#include "adapters/framework/uninstallplan.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::opencode {

Error PlanUninstall(const ctx::Context& ctx, framework::UninstallPlan& plan,
                    const framework::UninstallIntent& intent, const std::string& root,
                    const framework::UninstallScope& scope);

// The ownership index a kit uninstall keeps while a file it claims is
// still the kit's, with the MCP record that may lie beside it.
framework::KeptIndex KeptIndex(const framework::UninstallIntent& intent);

}  // namespace zv::opencode
