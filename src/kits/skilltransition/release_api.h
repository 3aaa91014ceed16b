// What the registry's publisher operations (publish, visibility, unpublish,
// restore) share: the release API seam over the registry client, its
// opening, the argument checks, and the one mapping of registry answers to
// exit codes and envelope error codes with its hints. The commands' exit
// table and effects text are skillscmd's release_api.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/skillsource/provider.h"
#include "core/vendrasource/client.h"
#include "kits/skilltransition/registry_ref.h"

namespace zv::skilltransition {

// The vendor's account service and the registry's web pages, named once:
// the service by its host (the link service's build setting, which its own
// messages use too), the pages on the configured default registry host.
std::string AccountServiceName();
std::string VendraDashboardUrl();
std::string VendraSettingsUrl();

// The registry operations the publisher commands need.
class SkillReleaseAPI {
 public:
  virtual ~SkillReleaseAPI() = default;
  virtual Result<vendrasource::PackageDeletion> DeletePackage(const ctx::Context& ctx,
                                                              const std::string& identity) = 0;
  virtual std::string Host() const = 0;
  virtual Result<vendrasource::PackageReleases> PackageReleases(const ctx::Context& ctx,
                                                                const std::string& identity) = 0;
  virtual Result<vendrasource::PublishedRelease> PublishRelease(
      const ctx::Context& ctx, const std::string& identity,
      const vendrasource::PublishRequest& request) = 0;
  virtual Result<vendrasource::PackageRestoration> RestorePackage(const ctx::Context& ctx,
                                                                  const std::string& identity) = 0;
  virtual Result<vendrasource::VisibilityChange> SetPackageVisibility(const ctx::Context& ctx,
                                                                      const std::string& identity,
                                                                      const std::string& from,
                                                                      const std::string& to) = 0;
  virtual Result<vendrasource::ReleaseStateChange> YankRelease(const ctx::Context& ctx,
                                                               const std::string& identity,
                                                               const std::string& version) = 0;
};
using ReleaseAPIPtr = std::shared_ptr<SkillReleaseAPI>;

// The feature check, the opener (classified), then the release API of the
// source it opened; another source is "source.unsupported" (exit 2).
Result<ReleaseAPIPtr> OpenReleaseApi(const ProviderOpenFn& open);
// A provider that is the registry client, seen through the seam; null for
// any other provider. The seam keeps the provider alive.
ReleaseAPIPtr ReleaseApiOf(std::shared_ptr<skillsource::Provider> provider);

Error CheckPackageArg(const std::string& name);
Error CheckVisibilityFlag(std::string_view flag, const std::string& value);

enum class ReleaseOp { read, ownerChange, publish };  // NOLINT(readability-identifier-naming)
Error ReleaseApiError(const Error& err, const std::string& identity, ReleaseOp op);
std::string RegistryHint(std::string_view code, const std::string& identity, ReleaseOp op);

// "%w; %s": the message extended, the cause kept.
Error WithHint(const Error& err, const std::string& hint);

}  // namespace zv::skilltransition
