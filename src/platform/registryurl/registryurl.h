// The address of the account and kit registry service, and the program
// version the registry client reports.
//
// The default address follows the build: development and staging builds
// talk to the staging service, every other build to production. An explicit
// address (a flag, ZOLVANE_REGISTRY_URL or configuration) always wins.
#pragma once

#include <string>
#include <string_view>

namespace zv::registryurl {

inline constexpr std::string_view kProductionURL = "https://registry.zolvane.com";
inline constexpr std::string_view kStagingURL = "https://registry.staging.zolvane.com";
// The release host's root: signed executable updates and their channels.
inline constexpr std::string_view kReleaseRootURL = "https://releases.zolvane.com";

// Called once at process start. Records the trimmed version (when not
// empty) and picks the default address for it. Never fails.
void ConfigureForVersion(std::string_view version);

// The version recorded by ConfigureForVersion; "dev" until set.
std::string Version();

// The built-in address for this build, without a trailing "/".
std::string Default();

// The explicit address when not blank, else ZOLVANE_REGISTRY_URL, else the
// built-in default; trimmed, without trailing "/" (before any query) and
// without credentials.
std::string Resolve(std::string_view explicit_url);

// The address of a request to the service at base: the path (with its own
// query, if any) goes after base's path, and a query base carries is kept
// and joined to the request's own, so that an address such as
// "https://host/r?tenant=a" reaches "https://host/r/v1/x?y=1&tenant=a" instead
// of putting the path inside its query. A fragment of base is dropped (it is
// never sent).
std::string Join(std::string_view base, std::string_view path_and_query);

// Whether a link the service sent may be offered to the user to open: https
// only, no user information, no IP-address host, and a host of the vendor's
// web domain (zolvane.com or any subdomain) or a path under the vendor's
// organisation on the code host (github.com/zolvane/...).
bool AllowedLinkURL(std::string_view url);

// The trimmed address without the user information of its authority.
std::string StripUserinfo(std::string_view url);

// After trimming, text lies between the first "://" and the last "@" after it.
bool HasUserinfo(std::string_view url);

// The address with its credentials shown as "***"; "(unparsable url)" when
// an address without credentials cannot be parsed.
std::string MaskUserinfo(std::string_view url);

}  // namespace zv::registryurl
