// The plan of a folder left holding only a kept ownership index (every
// runtime's own share of a plan is its row's uninstall hook). It plans
// only what the records prove is still exactly the kit's; every other byte
// stays, and a record that still protects something left behind stays
// with it.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "kits/kituninstall/kituninstall.h"
#include "install/installtxn/lifecycletargets.h"

namespace zv::kituninstall {

// --- mutation boundary ---
// The mutation roots the root's runtime declares for this kind of root (a
// project's own folder or one outside projects), into the plan's external
// roots and anchors; whether the runtime declared any.
Result<bool> PlanMutationBoundary(const Intent& intent, const std::string& root,
                                  const installtxn::LifecycleRegistry& lifecycle, Plan& plan);

// --- kept ownership index ---
// A lifecycle folder that holds only plain files, all named like the index
// or its companion record (none when ""), the index among them.
bool OnlyKeptRecords(const std::string& folder, const std::string& index,
                     const std::string& companion);
// Plans a lifecycle folder without manifests that an earlier uninstall left
// holding only the ownership index its runtime's row keeps: false when it is
// not such a folder, or when a file the index claims is still the kit's
// (with a warning saying what to do).
Result<bool> PlanKeptIndexUninstall(const ctx::Context& ctx, const Services& svc, Plan& plan,
                                    const Intent& intent, const std::string& root,
                                    const std::string& runtime);

}  // namespace zv::kituninstall
