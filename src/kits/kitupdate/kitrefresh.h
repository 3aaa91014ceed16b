// The refresh of one kit on one runtime destination turned into one result
// row: the install's facts on success, and on failure a row that says what
// was refused or failed, why, and the next step, with released values,
// secrets and absolute paths masked.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "kits/kitengine/kitengine.h"
#include "kits/kitupdate/guidance.h"
#include "kits/kitupdate/incoming.h"
#include "kits/kitupdate/result.h"
#include "platform/diagnostics/redact.h"

namespace zv::kitupdate {

struct KitRuntimeRefresh {
  kitengine::RefreshInstalledKitParams params;  // NOLINT(readability-identifier-naming)
  std::string location;  // NOLINT(readability-identifier-naming)
  std::string channel;  // NOLINT(readability-identifier-naming)
  std::string channelSource;  // NOLINT(readability-identifier-naming)
  std::string channelWarning;  // NOLINT(readability-identifier-naming)
  std::string rerunPrefix;  // "--global " or "" NOLINT(readability-identifier-naming)
  bool versionAligned = false;  // NOLINT(readability-identifier-naming)
  // Runs the refresh; unset runs the kit engine's.
  std::function<Result<kitengine::InstallOutcome>(const ctx::Context&,
                                                  const kitengine::RefreshInstalledKitParams&)>
      refresh;  // NOLINT(readability-identifier-naming)
};

using Redactor = std::shared_ptr<const diagnostics::DynamicRedactor>;

kitupdate::GlobalKitUpdateResult RefreshKitRuntime(const ctx::Context& ctx,
                                                   const Redactor& redactor,
                                                   const KitRuntimeRefresh& req);
// The Why of a row as the terminal may show it: released values, secrets
// and absolute paths masked.
std::string CleanWhy(const std::string& why, const Redactor& redactor);
// The rows of a batch of refreshes, whether one failed, and the redaction
// their texts went through.
struct AppliedRows {
  std::vector<GlobalKitUpdateResult> rows;  // NOLINT(readability-identifier-naming)
  bool failed = false;  // NOLINT(readability-identifier-naming)
  // NOLINTNEXTLINE(readability-identifier-naming)
  bool accepted = false;  // interactive: the user accepted a runtime
  Redactor redactor;  // NOLINT(readability-identifier-naming)
  std::string note;  // NOLINT(readability-identifier-naming)
};
bool IsStableReleaseUnavailableFor(const Error& err, const std::string& pinned,
                                   const std::string& channel);

}  // namespace zv::kitupdate
