// Origins of the vault service and the account registry: one canonical
// text per origin, compared byte for byte wherever the sync client names
// one (request proofs, token audiences and issuers, the meta document).
#pragma once

#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "secrets/zvvhttp/errors.h"

namespace zv::zvvhttp {

// The vault origins that serve the built-in registries.
inline constexpr std::string_view kProductionVaultOrigin = "https://vault.zolvane.com";
inline constexpr std::string_view kStagingVaultOrigin = "https://vault.staging.zolvane.com";

// scheme "://" host [":" port]: scheme and host in lower case, the
// default port dropped, nothing after the authority but an optional "/".
// Only https, or http on a loopback host. Surrounding white space is
// trimmed; anything else fails with ErrInvalidOrigin.
Result<std::string> ParseOrigin(std::string_view text);

// "localhost" in any case, 127.0.0.0/8 or ::1 (bracketed or not).
bool IsLoopbackHost(std::string_view host);

// Whether the origin's host is a loopback host; false for text that does
// not parse as a URL.
bool OriginIsLoopback(std::string_view origin);

// The explicit vault URL's origin when it is not blank; otherwise the vault
// origin paired with the (canonicalised) registry URL, or
// ErrNoKnownVaultOrigin for any other registry.
Result<std::string> VaultOriginForRegistry(std::string_view registry_url,
                                           std::string_view vault_url);

}  // namespace zv::zvvhttp
