// The keyed MACs by which the sync state knows a local secret without
// holding its name, value or metadata: HMAC-SHA256 under the device's local
// state key (32 bytes) over a domain label and the data, written as
// unpadded base64url (43 characters).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "secrets/secrets/store.h"

namespace zv::syncstate {

inline constexpr std::string_view kNameMACLabel = "zvv1-name\n";
inline constexpr std::string_view kValueMACLabel = "zvv1-value\n";
inline constexpr std::string_view kMetaMACLabel = "zvv1-meta\n";

// HMAC-SHA256 under key over the label followed by each part, nothing in
// between. A key of another length than 32 bytes is invalid input.
Result<std::string> localMAC(std::string_view key, std::string_view label,
                             const std::vector<std::string_view>& parts);
// The MAC of a secret's ref and value; the ref's length goes first, so the
// boundary between the two stays unambiguous.
Result<std::string> ValueMAC(std::string_view key, std::string_view ref, std::string_view value);
// The MAC of the metadata that syncs: ref, creator, creation and rotation
// times, rotation interval and the profile's field values. Exposure, source,
// hint and the profile's provenance stay out of it.
Result<std::string> MetaMAC(std::string_view key, const secrets::Metadata& md);

}  // namespace zv::syncstate
