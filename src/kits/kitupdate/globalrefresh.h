// The user-level update's refresh of one kit at one location: the
// parameters of the kit and of the kits of its runtime refreshed with it,
// from the run's request.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "kits/kitchannel/kitchannel.h"
#include "kits/kitengine/kitengine.h"
#include "kits/kitupdate/result.h"
#include "platform/diagnostics/redact.h"

namespace zv::kitupdate {

struct GlobalRuntimeKit {
  std::string KitID;
  std::string Location;
  bool operator==(const GlobalRuntimeKit&) const = default;
};

// One user-level runtime's refresh of a run: the run's source and
// versions, and what it reads per kit and location, which the caller
// fills.
struct GlobalRefreshRequest {
  std::string runtime;                     // NOLINT(readability-identifier-naming)
  bool remote = false;                     // NOLINT(readability-identifier-naming)
  std::string kitsDir;                     // NOLINT(readability-identifier-naming)
  std::string registryURL;                 // NOLINT(readability-identifier-naming)
  std::string version;                     // NOLINT(readability-identifier-naming)
  std::string cliVersion;                  // NOLINT(readability-identifier-naming)
  bool allowLegacyCodexMigration = false;  // NOLINT(readability-identifier-naming)
  bool noBackup = false;                   // NOLINT(readability-identifier-naming)
  // NOLINTNEXTLINE(readability-identifier-naming)
  std::shared_ptr<const diagnostics::DynamicRedactor> redactor;
  // The channel of the kit installed at location; unset: the default.
  std::function<kitchannel::KitChannelChoice(const std::string& kit, const std::string& location)>
      channelAt;  // NOLINT(readability-identifier-naming)
  // The kit's channel receipt at location: a kit installed from a local
  // source has none and refreshes from it even in a remote run. Unset:
  // none.
  std::function<kitchannel::KitChannelReceipt(const std::string& kit, const std::string& location)>
      kitChannelReceipt;  // NOLINT(readability-identifier-naming)
  // Unset runs the kit engine's refresh.
  std::function<Result<kitengine::InstallOutcome>(const ctx::Context&,
                                                  const kitengine::RefreshInstalledKitParams&)>
      refresh;  // NOLINT(readability-identifier-naming)
};

kitengine::RefreshInstalledKitParams GlobalRefreshParams(const std::string& kit,
                                                         const std::string& location,
                                                         const GlobalRefreshRequest& req);
GlobalKitUpdateResult RefreshGlobalKitRuntime(const ctx::Context& ctx, const std::string& kit,
                                              const std::string& location,
                                              const std::vector<GlobalRuntimeKit>& plan_kits,
                                              const GlobalRefreshRequest& req);

}  // namespace zv::kitupdate
