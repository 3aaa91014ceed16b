#include "secrets/zvv1/crypto_internal.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdlib>

namespace zv::zvv1::internal {

void EnsureSodium() {
  static const bool ready = [] {
    // sodium_init fails only when the system offers no random source, and
    // then nothing of the library is safe to use.
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ready;
}

std::string RandomBytes(size_t n) {
  EnsureSodium();
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

bool HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info, size_t n, std::string& out) {
  // The fetched algorithm is kept for the life of the process: fetching it
  // costs a provider look-up per call otherwise.
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (!ctx) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  size_t i = 0;
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size());
  // An empty salt is left out: HKDF then uses HashLen zero bytes.
  if (!salt.empty())
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[i] = OSSL_PARAM_construct_end();
  out.assign(n, '\0');
  bool ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), n, params) == 1;
  EVP_KDF_CTX_free(ctx);
  if (!ok) out.clear();
  return ok;
}

}  // namespace zv::zvv1::internal
