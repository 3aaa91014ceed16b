// Replacing an unreadable analytics database, discarding an interrupted
// set-up, and deleting the whole store, all under the exclusive lease.
//
// Nothing is deleted unless it is an empty file or begins with the SQLite
// header, and a foreign database only when nothing was ever written to it.
// While files are removed, copies wait in <home>/analytics-recovery, so a
// failure half-way puts the old files back.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "insight/analyticsstore/database.h"

namespace zv::analyticsstore {

Verdict RebuildUnreadableIfLifecycle(const ctx::Context& ctx, const std::string& home,
                                     std::chrono::nanoseconds wait, Lifecycle expected);
Error DiscardInterruptedSetup(const ctx::Context& ctx, const std::string& home,
                              std::chrono::nanoseconds wait);
// Success is the verdict "disabled", with the lifecycle "deleted".
Verdict DeleteStore(const ctx::Context& ctx, const std::string& home,
                    std::chrono::nanoseconds wait, std::optional<Lifecycle> expected);

bool DeletableUnreadable(const ctx::Context& ctx, State verdict, const StorePaths& paths);
bool OwnsRawContent(const std::string& path);
bool PristineDatabase(const ctx::Context& ctx, const StorePaths& paths);
Result<std::string> CopySidecars(const StorePaths& paths);
Error EachSidecarCopy(
    const std::string& token,
    const std::function<Error(const std::string& copy, const std::string& name)>& action,
    const StorePaths& paths);
Error PurgeRecoverySnapshots(const StorePaths& paths);

}  // namespace zv::analyticsstore
