// The release key the release test build of zv carries as its built-in key
// (tests/CMakeLists.txt compiles it in): a key for tests only, derived from
// a fixed seed so that a test can sign what that build must trust.
#pragma once

#include <sodium.h>

#include <cstdlib>
#include <string>

namespace zv::testing {

inline constexpr const char* kEmbeddedTestKeyID = "bootstrap-test";
// Must match ZV_RELEASE_PUBLIC_KEY of zv_release_test_build.
inline constexpr const char* kEmbeddedTestPublicKey = "FzLa4oz63UIitskUc21vQUsAFNawW2Rw7CLdb0MqUYU=";

// The 64-byte secret key of that pair.
inline std::string EmbeddedTestSecretKey() {
  if (sodium_init() < 0) std::abort();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk,
                           reinterpret_cast<const unsigned char*>("zv-bootstrap-test-only-seed-0001"));
  return std::string(reinterpret_cast<const char*>(sk), sizeof sk);
}

}  // namespace zv::testing
