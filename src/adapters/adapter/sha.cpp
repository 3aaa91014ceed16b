/*
 * Hashes a byte string with OpenSSL's one-shot digest call and spells it in lowercase hex, high
 * nibble first, so a SHA-256 digest becomes 64 characters.
 */
#include "adapters/adapter/sha.h"

#include <openssl/evp.h>

namespace zv::adapter {

std::string SHA256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xf]);
  }
  return out;
}

}  // namespace zv::adapter
