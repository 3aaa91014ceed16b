// Masking the secrets of configuration files before they are shown:
// environment values and request headers of MCP servers, and the
// credentials, path tails and query values of their URLs.
//
// A masked value that comes back in an edit stands for the stored secret,
// which is kept in its place; a masked URL that differs from the stored one
// is refused, since it cannot stand for it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "install/harnessconfig/harnessconfig.h"

namespace zv::harnessconfig {

// "" stays ""; one to four bytes become that many "*"; a longer value
// becomes (length - 4) "*" followed by its last four bytes.
std::string MaskEnvDisplayValue(std::string_view value);

// The shape the mask gives a value longer than four bytes: longer than four
// bytes, and every byte before the last four is "*".
bool LooksMaskedValue(std::string_view value);

using StringMap = std::map<std::string, std::string>;

// The stored map with the written values laid over it. A written value that
// is masked (see above, or exactly the mask of the stored value, whatever its
// length) keeps the stored value; a masked value with no stored value to
// stand for fails with SecretMaskError naming the key; a blank key fails with
// a ValidationError carrying empty_key_message. Stored keys the written map
// does not name stay. Nothing is merged on a failure (formerly `mergeMasked`).
Result<StringMap> MergeMasked(const std::optional<StringMap>& stored,
                              const std::optional<StringMap>& written,
                              std::string_view empty_key_message);

// The URL as it may be shown: scheme, "://", "***@" for any user
// information, the host with its port, the first path segment when it looks
// like a plain name (else "/***") with "/***" for anything after it, and the
// query with every value masked ("***" for a query that does not read).
// Anything that is not an http(s) URL with a host is "(unparsable url)".
std::string SanitizeDisplayURL(std::string_view url);

// Whether a URL carries the display masks: user information that is exactly
// "***", a path segment that is "***", or a masked query value.
bool LooksSanitizedURL(std::string_view url);

// Masks a Claude JSON preview: every "env" object's string values, and inside
// "mcpServers" also "headers" values and "url" strings. Writes the document
// again with members sorted at every level, two-space indentation and a
// final line feed. Fails only for a payload that is not JSON (formerly
// `redactEnvInJSON`).
Result<std::string> RedactEnvInJSON(std::string_view payload);

// The text of a preview (Before or After) that may be shown, by the source's
// format. A Claude JSON payload that does not parse is returned unchanged.
std::string RedactPreviewPayload(std::string_view payload, Format format);

// The line shown in place of a line of a TOML preview that cannot be read.
inline constexpr std::string_view kHiddenTOMLLine = "# (line hidden: not readable as TOML)";

}  // namespace zv::harnessconfig
