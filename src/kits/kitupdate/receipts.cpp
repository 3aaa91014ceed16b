// The skill store's receipts recorded again after a batch of refreshes.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "kits/kitupdate/skillreceipts.h"
#include "install/skillstore/mode.h"

namespace zv::kitupdate {

namespace {

// Re-records the skill store's receipts after a batch of refreshes. ReconcileSkillReceipts stops
// silently when the store is off or no row was updated; later failures become a warning on the
// progress writer, and as it returns nothing, the caller's rows are unaffected. WorkingDir and
// Absolute supply the absolute directory that the migrator needs.
Result<std::string> WorkingDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr)
    return Error::New(fmt::format("getwd: {}", std::strerror(errno)));
  return std::string(buf);
}

// An absolute path never asks for the working directory, so it can't fail here.
Result<std::string> Absolute(const std::string& dir) {
  if (pathx::IsAbs(dir)) return pathx::Clean(dir);
  ZV_ASSIGN_OR_RETURN(std::string wd, WorkingDir());
  return pathx::Join({wd, dir});
}

}  // namespace

void ReconcileSkillReceipts(const ctx::Context& ctx,
                            const std::vector<kitupdate::GlobalKitUpdateResult>& rows,
                            const std::string& project_dir, io::Writer* progress,
                            const SkillMigrator& migrate) {
  // An empty project directory is what selects the global scope.
  const bool global = project_dir.empty();
  if (!skillstore::EnabledFor(global, project_dir)) return;
  bool any_updated = false;
  for (const kitupdate::GlobalKitUpdateResult& r : rows)
    any_updated = any_updated || r.Status == "updated";
  if (!any_updated) return;

  // Without a progress writer the error is dropped. The lambda returns void, which is why the
  // steps below can write "return warn(...)".
  auto warn = [&](const Error& err) {
    if (!progress) return;
    (void)progress->Write(fmt::format(
        "[!] skill store: could not re-record the refreshed skill projections ({}); run `{}` to "
        "repair them\n",
        err.Message(),
        global ? "zv skills migrate --scope global" : "zv skills migrate --scope project"));
  };
  auto home = skillstore::ModeHome();
  if (!home.ok()) return warn(home.error());
  // The global scope has no project directory, so the working directory takes its place.
  auto dir = global ? WorkingDir() : Result<std::string>(project_dir);
  if (!dir.ok()) return warn(dir.error());
  auto abs = Absolute(*dir);
  if (!abs.ok()) return warn(abs.error());
  ctx::Context scoped = skillstore::WithOperationScope(ctx, global, *abs);

  SkillMigrationRequest req;
  req.home = pathx::Clean(*home);
  req.projectDir = pathx::Clean(*abs);
  req.scope = global ? "global" : "project";
  // A missing migrator becomes an error and so ends in the same warning as a failed one.
  auto report = migrate ? migrate(scoped, req)
                        : Result<SkillMigrationReport>(Error::New(
                              "the skill store migration is not available in this build"));
  if (!report.ok()) return warn(report.error());
  if (report->Changed() && progress)
    (void)progress->Write(fmt::format(
        "[i] skill store: re-recorded {} refreshed skill projection(s)\n", report->Changes.size()));
}

}  // namespace zv::kitupdate
