// The one road of every store-backed skill transition (install, remove, the
// locked sync, and outside this package the migration, personal kits and
// the MCP apply tool): resolve and prefetch without any lock, then take the
// kit lifecycle lock (once per process: a caller that holds it marks its
// context), load the scope, recover the store, plan every native skills
// root, check a confirmed plan digest, load or stage content and activate
// the plan in one store transaction. A dry run takes no lock, runs no
// recovery and creates nothing, not even a skills root. Every error run()
// returns carries its exit code and JSON error code.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/skillsource/provider.h"
#include "kits/skilltransition/apply.h"
#include "kits/skilltransition/plan_report.h"
#include "kits/skilltransition/scope.h"

namespace zv::skilltransition {

using ProviderPtr = std::shared_ptr<skillsource::Provider>;

struct VendraDriver {
  std::string home;
  std::string projectDir;
  std::string operation;
  std::string scope;
  std::vector<std::string> runtimes;  // as asked for, before defaults
  bool dryRun = false;
  std::string confirm;  // a confirmed plan digest, or ""
  // Builds the plan on a loaded scope into apply; applying is true only for
  // the plan that is applied. A failure may leave a partial apply.
  std::function<Error(VendraScope& sc, bool applying, VendraApply& apply)>
      prepare;                                // NOLINT(readability-identifier-naming)
  std::function<Result<ProviderPtr>()> open;  // may be empty; NOLINT(readability-identifier-naming)
  std::function<Error(const ctx::Context&, const skillstore::Store&, VendraApply&)>
      stage;  // NOLINT(readability-identifier-naming)
  std::function<void(const std::string&)> warn;

  Result<VendraPlanData> Run(const ctx::Context& ctx);
  // The locked half of run: ctx carries the held mark.
  Result<VendraPlanData> apply(const ctx::Context& ctx);  // NOLINT(readability-identifier-naming)
  Error CheckConfirmed(const VendraApply& apply) const;
};

struct VendraMutateOptions {
  std::string scope = std::string(kScopeProject);
  std::vector<std::string> runtimes;
  bool dryRun = false;
  std::string confirmDigest;
};

struct VendraInstallRequest {
  skillsource::Reference ref;
  std::string scope;
  std::vector<std::string> runtimes;
  bool dryRun = false;
  std::string confirm;
};

using WarnFn = std::function<void(const std::string&)>;

Result<ReleasePtr> ResolveForInstall(const ctx::Context& ctx, skillsource::Provider& provider,
                                     const skillsource::Reference& ref);
Error RefuseCachedOrYanked(const std::string& identity, const std::string& version,
                           const std::vector<std::string>& warnings);
Result<VendraPlanData> RunVendraInstall(const ctx::Context& ctx, const std::string& home,
                                        const std::string& projectDir, const ProviderPtr& provider,
                                        const WarnFn& warn, const VendraInstallRequest& req);
Result<VendraPlanData> RunVendraRemove(const ctx::Context& ctx, const std::string& home,
                                       const std::string& projectDir, const std::string& identity,
                                       const WarnFn& warn, const std::string& scope,
                                       const std::vector<std::string>& runtimes, bool dryRun,
                                       const std::string& confirm);
// Whether a target of the scope still projects identity for the user once
// the planned edits apply.
bool UserStillProjects(const VendraScope& sc, std::string_view identity);
Result<std::string> ParseVendraIdentity(const std::string& arg);
Error CheckInstallRef(const skillsource::Reference& ref);
// The validated entry of an install (command line and MCP apply tool).
Result<VendraPlanData> VendraInstallRun(const ctx::Context& ctx, const std::string& ref,
                                        const std::function<Result<ProviderPtr>()>& opener,
                                        const WarnFn& warn, const VendraMutateOptions& options);

}  // namespace zv::skilltransition
