// The kit registry client: resolves a kit release to its signed manifest
// and downloads the artifact the manifest names. The HTTP interface is
// described in docs/registry-protocol.md.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/remote_registry/manifest.h"
#include "core/remote_registry/registry.h"

namespace zv::remote_registry {

struct Client {
  std::string BaseURL;
  std::string Token;  // sent only to BaseURL, never to artifact hosts
  PublicKeys Keys;
  // The running program's version; releases needing a newer one are refused.
  // A development version ("dev", not a valid version) skips that check.
  std::string CurrentCLIVersion;
  // A fresh manifest for the same release, used when an artifact address
  // has expired (403 or 410).
  std::function<Result<Manifest>(const Manifest&)> Reresolve;

  int Attempts = 3;
  std::chrono::milliseconds RetryBackoff{500};
  // A download that delivers no byte for this long fails with ErrNoProgress.
  std::chrono::milliseconds IdleTimeout{30000};
  std::chrono::milliseconds RequestTimeout{30000};
  std::chrono::milliseconds DownloadTimeout{600000};

  // Resolves and verifies the release for installing: the given version, or
  // the channel's current release when version is empty.
  Result<Manifest> ResolveRuntime(const ctx::Context& ctx, std::string_view kit,
                                  std::string_view runtime, std::string_view channel,
                                  std::string_view version) const;
  // The verified manifest of the channel's current release, metadata only;
  // it is not refused for its required program version.
  Result<Manifest> ResolveRuntimeManifest(const ctx::Context& ctx, std::string_view kit,
                                          std::string_view runtime, std::string_view channel) const;
  // The artifact's bytes (at most limit), checked against the manifest's
  // size and digest, after up to Attempts tries.
  Result<std::string> Download(const ctx::Context& ctx, int64_t limit, const Manifest& m) const;

  // Formerly `resolve`.
  Result<Manifest> ResolveManifest(const ctx::Context& ctx, std::string_view kit,
                                   std::string_view runtime, std::string_view channel,
                                   std::string_view version, std::string_view intent) const;
};

// A client for Resolve(url) with the token and the keys of PublicKeysFromEnv.
Client NewClient(std::string_view url, std::string_view token);

// The error checks the requires-newer rule: required above current.
Error CheckRequiredCLIVersion(const Manifest& m, std::string_view current);

}  // namespace zv::remote_registry
