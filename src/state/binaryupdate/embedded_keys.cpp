// The release keys built into the program: one key id and its public key
// (standard base64 of 32 bytes) from the build's cache values
// ZV_RELEASE_KEY_ID and ZV_RELEASE_PUBLIC_KEY. A build without them trusts
// no built-in key. This file defines nothing else, so that a test program
// can link its own definition in its place.
#include <sodium.h>

#include <string_view>

#include "state/binaryupdate/client.h"

#ifndef ZV_RELEASE_KEY_ID
#define ZV_RELEASE_KEY_ID ""
#endif
#ifndef ZV_RELEASE_PUBLIC_KEY
#define ZV_RELEASE_PUBLIC_KEY ""
#endif

namespace zv::binaryupdate {

PublicKeys EmbeddedPublicKeys() {
  constexpr std::string_view id = ZV_RELEASE_KEY_ID;
  constexpr std::string_view b64 = ZV_RELEASE_PUBLIC_KEY;
  if (id.empty() || b64.empty() || sodium_init() < 0) return {};
  unsigned char raw[64];
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(raw, sizeof raw, b64.data(), b64.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size() || len != crypto_sign_PUBLICKEYBYTES)
    return {};
  return {{std::string(id), std::string(reinterpret_cast<const char*>(raw), len)}};
}

}  // namespace zv::binaryupdate
