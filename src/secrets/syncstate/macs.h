// The keyed MACs by which the sync state knows a local secret without
// holding its name, value or metadata: HMAC-SHA256 under the device's local
// state key (32 bytes) over a domain label and the data, written as
// unpadded base64url (43 characters).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "secrets/secrets/store.h"

namespace zv::syncstate {

inline constexpr std::string_view kNameMACLabel = "zvv1-name\n";
inline constexpr std::string_view kValueMACLabel = "zvv1-value\n";
inline constexpr std::string_view kMetaMACLabel = "zvv1-meta\n";

// The local state key with its HMAC pads hashed once: a detection takes
// a name and a metadata MAC of every secret, and each MAC under this copies the keyed state
// instead of hashing the key again. The state is wiped when it goes.
class LocalMACKey {
 public:
  // The size of libsodium's HMAC-SHA256 state (checked where it is used),
  // held here as bytes so that the header needs no libsodium.
  static constexpr size_t kStateBytes = 208;

  // A key of another length than 32 bytes is invalid input.
  static Result<LocalMACKey> New(std::string_view key);
  LocalMACKey(const LocalMACKey& o) = default;
  LocalMACKey& operator=(const LocalMACKey& o) = default;
  ~LocalMACKey();

  // HMAC-SHA256 over the label followed by each part, nothing in between.
  std::string MAC(std::string_view label, std::initializer_list<std::string_view> parts) const;
  std::string MAC(std::string_view label, const std::vector<std::string_view>& parts) const;

 private:
  LocalMACKey() = default;
  std::string Over(std::string_view label, const std::string_view* parts, size_t n) const;
  alignas(8) unsigned char keyed_[kStateBytes] = {};
};

// HMAC-SHA256 under key over the label followed by each part, nothing in
// between. A key of another length than 32 bytes is invalid input.
Result<std::string> LocalMac(std::string_view key, std::string_view label,
                             const std::vector<std::string_view>& parts);
// The MAC of a secret's ref and value; the ref's length goes first, so the
// boundary between the two stays unambiguous.
Result<std::string> ValueMAC(std::string_view key, std::string_view ref, std::string_view value);
std::string ValueMAC(const LocalMACKey& key, std::string_view ref, std::string_view value);
// The MAC of the metadata that syncs: ref, creator, creation and rotation
// times, rotation interval and the profile's field values. Exposure, source,
// hint and the profile's provenance stay out of it.
Result<std::string> MetaMAC(std::string_view key, const secrets::Metadata& md);
Result<std::string> MetaMAC(const LocalMACKey& key, const secrets::Metadata& md);

}  // namespace zv::syncstate
