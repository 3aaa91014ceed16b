// The per-home release manifest key: 32 random bytes in manifest.key, from
// which the key id, the value-digest key and the prefix-tag cipher key are
// derived. No file under the home ever holds a plain digest of a value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/result.h"

namespace zv::secrets {

class ManifestKey {
 public:
  const std::string& Id() const { return id_; }  // 16 lower-case hex digits
  // HMAC-SHA-256 under the value-digest key, as 64 lower-case hex digits.
  std::string Mac(std::string_view data) const;
  // Raw 32-byte digest.
  std::string MacRaw(std::string_view data) const;
  // The keyed 16-bit tag of the first 8 bytes; none for shorter data.
  std::optional<uint16_t> PrefixTag(std::string_view data) const;
  // Tags of the 8 bytes at each of `count` consecutive positions of text
  // (text must hold count + 7 bytes), computed as one batch of AES blocks.
  void PrefixTags(const unsigned char* text, size_t count, uint16_t* tags) const;
  const std::string& MacKey() const { return mac_key_; }

 private:
  friend std::shared_ptr<const ManifestKey> DeriveManifestKey(std::string_view raw);
  std::string id_, mac_key_, tag_key_;
};
using ManifestKeyRef = std::shared_ptr<const ManifestKey>;

// Derives (and interns by id) the key of 32 raw bytes.
ManifestKeyRef DeriveManifestKey(std::string_view raw);

// The keyless tag for rows that carry a plain SHA-256: fmix64 of the first
// 8 bytes read little-endian, top 16 bits.
uint16_t KeylessPrefixTag(const unsigned char* eight);

// "%04x", empty for data shorter than 8 bytes.
std::string FormatPrefixTag(std::optional<uint16_t> tag);
// Valid only for four hex digits on a row of length 8 or more.
std::optional<uint16_t> ParsePrefixTag(std::string_view text, int64_t len);

inline constexpr const char* kManifestKeyFile = "manifest.key";

// Loads manifest.key from dir (never creates it). Failures:
// ErrManifestKeyMissing, "secrets: read release manifest key: %w",
// ErrManifestKeyInvalid.
Result<ManifestKeyRef> LoadManifestKey(const std::string& dir);
// Loads the key, creating dir (0700) and the key under its lock when it is
// missing. An invalid key is never replaced.
Result<ManifestKeyRef> EnsureManifestKey(const std::string& dir);

}  // namespace zv::secrets
