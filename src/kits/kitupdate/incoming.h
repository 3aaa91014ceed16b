// The incoming kit content of an update: the kit files a project's tree
// is refreshed to, read from a local kits directory or from the signed
// registry releases (with the verified cache when the registry cannot be
// reached), and the registry resolution with one session renewal.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/kitsource/kitsource.h"
#include "core/remote_registry/client.h"
#include "kits/kitupdate/guidance.h"
#include "kits/kitupdate/result.h"
#include "platform/diagnostics/redact.h"
#include "secrets/auth/store.h"

namespace zv::kitupdate {

// Largest kit archive the update reads from the registry or the cache.
inline constexpr int64_t kIncomingArchiveLimit = 104857600;

// ---- incoming kit content ----------------------------------------------------------

struct IncomingOptions {
  std::string kitsDir;  // NOLINT(readability-identifier-naming)
  std::string kits;  // NOLINT(readability-identifier-naming)
  bool remote = false;  // NOLINT(readability-identifier-naming)
  std::string registryURL;  // NOLINT(readability-identifier-naming)
  std::string channel;  // NOLINT(readability-identifier-naming)
  std::string version;  // NOLINT(readability-identifier-naming)
  std::string runtime;  // blank: claude-code NOLINT(readability-identifier-naming)
  std::string currentCLIVersion;  // NOLINT(readability-identifier-naming)
  // NOLINTNEXTLINE(readability-identifier-naming)
  std::vector<kitupdate::GlobalKitUpdateResult>* skipRows = nullptr;
  // NOLINTNEXTLINE(readability-identifier-naming)
  std::function<std::string(const std::string&)> installedVersionOf;
  // NOLINTNEXTLINE(readability-identifier-naming)
  std::map<std::string, std::string>* resolvedVersions = nullptr;

  // The installed version to keep, or "" (none known, or a version pinned).
  std::string InstalledVersion(const std::string& kit) const;
};

// "kits/<id>/<path>" to the file's bytes.
using IncomingTree = std::map<std::string, std::string>;

Result<std::vector<std::string>> ParseUpdateKitIDs(const std::string& list);
Result<std::vector<std::string>> InferUpdateKitsFromManifest(const ctx::Context& ctx,
                                                             const std::string& project_dir);
std::string FormatUpdateKitIDs(const std::vector<std::string>& ids);

struct kitSource {  // NOLINT(readability-identifier-naming)
  std::shared_ptr<const kitsource::Source> source;  // NOLINT(readability-identifier-naming)
  std::string name;  // NOLINT(readability-identifier-naming)
};
// The source and its name; on failure the name and the error.
std::pair<kitSource, Error> ResolveUpdateKitSource(const std::string& kits_dir);

Result<IncomingTree> BuildIncoming(const ctx::Context& ctx, const IncomingOptions& o);
Result<IncomingTree> BuildLocalIncoming(const ctx::Context& ctx, const std::string& kits_dir,
                                        const std::vector<std::string>& ids);
Result<IncomingTree> BuildRemoteIncoming(const ctx::Context& ctx,
                                         const std::vector<std::string>& ids,
                                         const IncomingOptions& o);
Result<IncomingTree> ReadIncomingFromSource(const ctx::Context& ctx,
                                            const kitsource::Source& source,
                                            const std::string& name,
                                            const std::vector<std::string>& ids);
Result<IncomingTree> ReadIncomingFromCachedRemote(const ctx::Context& ctx,
                                                  const std::string& cache_root,
                                                  const std::string& id);

using ManifestResolver =
    std::function<Result<remote_registry::Manifest>(const std::string& version)>;
Result<remote_registry::Manifest> ResolveTreeKit(const std::string& id,
                                                 const ManifestResolver& resolve,
                                                 const IncomingOptions& o);
// The "installed_version_newer" row of a resolution error, when it is one.
std::pair<kitupdate::GlobalKitUpdateResult, bool> TreeSkipRow(const std::string& id,
                                                              const std::string& runtime,
                                                              const std::string& pinned,
                                                              const Error& err);

struct RemoteResolveRequest {
  std::string currentCLIVersion;  // NOLINT(readability-identifier-naming)
  std::string kit;  // NOLINT(readability-identifier-naming)
  std::string runtime;  // NOLINT(readability-identifier-naming)
  std::string channel;  // NOLINT(readability-identifier-naming)
  std::string version;  // NOLINT(readability-identifier-naming)
};
struct ResolvedRemote {
  remote_registry::Manifest manifest;  // NOLINT(readability-identifier-naming)
  remote_registry::Client client;  // NOLINT(readability-identifier-naming)
};
Result<ResolvedRemote> ResolveRemoteManifestWithReauth(const ctx::Context& ctx,
                                                       const auth::Store& store,
                                                       const std::string& registry_url,
                                                       const RemoteResolveRequest& req);
Result<remote_registry::Manifest> ResolveRemoteManifestForLifecycleWithReauth(
    const ctx::Context& ctx, const auth::Store& store, const std::string& registry_url,
    const std::string& kit, const std::string& runtime, const std::string& channel,
    const std::string& version);

// Removes control characters and released secret values from an error text
// shown on the terminal; redactor may be null.
std::string SanitizeTerminalErrorWith(const Error& err,
                                      const diagnostics::DynamicRedactor* redactor);

}  // namespace zv::kitupdate
