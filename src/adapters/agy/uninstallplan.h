// Antigravity's share of a kit uninstall's plan (the row's Behaviour::uninstall_augmenter).
#pragma once

#include <string>

#include "adapters/framework/uninstallplan.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::agy {

Error PlanUninstall(const ctx::Context& ctx, framework::UninstallPlan& plan,
                    const framework::UninstallIntent& intent, const std::string& root,
                    const framework::UninstallScope& scope);

}  // namespace zv::agy
