// After a batch of refreshes the skill store records the refreshed skill
// projections again, so its receipts match the disk. It never fails the
// update: a problem becomes one line with the command that repairs it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "kits/kitupdate/result.h"

namespace zv::kitupdate {

// What the skill-store migration reports: each re-recorded projection.
struct SkillMigrationReport {
  std::vector<std::string> Changes;
  bool Changed() const { return !Changes.empty(); }
};
struct SkillMigrationRequest {
  std::string home;  // NOLINT(readability-identifier-naming)
  std::string projectDir;  // NOLINT(readability-identifier-naming)
  std::string scope;  // "global" or "project" NOLINT(readability-identifier-naming)
  bool dryRun = false;  // NOLINT(readability-identifier-naming)
};
using SkillMigrator =
    std::function<Result<SkillMigrationReport>(const ctx::Context&, const SkillMigrationRequest&)>;

// project_dir "" is the global scope; an unset migrate (a build without the
// migration) is reported as the repair line.
void ReconcileSkillReceipts(const ctx::Context& ctx,
                            const std::vector<kitupdate::GlobalKitUpdateResult>& rows,
                            const std::string& project_dir, io::Writer* progress,
                            const SkillMigrator& migrate);

}  // namespace zv::kitupdate
