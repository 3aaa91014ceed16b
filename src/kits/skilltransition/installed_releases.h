// The registry releases the skill store's locks pin, in the global scope and
// in the project scope of the working directory, each judged against what the
// registry says of it now. The health checks report the listing. It reads
// only: no lock, no write, no prompt, and the registry is opened at most once
// per listing.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "kits/skilltransition/driver.h"

namespace zv::skilltransition {

struct InstalledVendraRelease {
  std::string Scope, Identity, Version, TreeDigest, Status, Detail;
  json::Value ToValue() const;  // detail left out when empty
};

// Opens the registry for the listing.
using InstalledOpener = std::function<Result<ProviderPtr>()>;

// Resolves the home and the working directory; only a failure there is an
// error. Opens the registry without prompts, messages or a request trace.
Result<std::vector<InstalledVendraRelease>> InstalledVendraReleases(const ctx::Context& ctx,
                                                                    bool offline);

// The listing itself: every failure becomes an entry.
// Formerly `installedVendraReleases`.
std::vector<InstalledVendraRelease> ListInstalledVendraReleases(const ctx::Context& ctx,
                                                            const std::string& home,
                                                            const std::string& projectDir,
                                                            bool offline,
                                                            const InstalledOpener& open);

// The status and detail of one pinned release.
std::pair<std::string, std::string> ReleaseState(
    const ctx::Context& ctx, skillsource::Provider& provider, const std::string& identity,
    const std::string& digest, const std::string& version, const std::string& host);

}  // namespace zv::skilltransition
