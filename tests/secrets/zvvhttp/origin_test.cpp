/*
 * Checks the rules for naming a vault by its origin: the one spelling an accepted URL is reduced
 * to, which hosts count as loopback, and which vault belongs to a registry when none is
 * configured. The parts build on one another, since plain http is accepted for loopback hosts
 * alone and an explicit vault setting is held to the same parsing rules. Failures are matched by
 * error identity, so that a malformed origin can be told from an unknown registry.
 */
#include "secrets/zvvhttp/origin.h"

#include <gtest/gtest.h>

#include "base/errors/error.h"
#include "platform/registryurl/registryurl.h"

namespace zv::zvvhttp {
namespace {

// Accepted input is trimmed, its scheme and host are lower-cased, and a lone trailing slash and
// the scheme's default port are dropped: 443 goes from https and 80 from http, while 8443 stays.
TEST(ParseOrigin, CanonicalFormsAndRefusals) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"HTTPS://Vault.Example.COM:443/", "https://vault.example.com"},
      {"http://127.0.0.1:80", "http://127.0.0.1"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://LOCALHOST", "http://localhost"},
      {"https://[::1]:8443", "https://[::1]:8443"},
      {"http://[::1]:9000/", "http://[::1]:9000"},
      {"  https://vault.example.com \n", "https://vault.example.com"},
      {"https://vault.example.com:8443", "https://vault.example.com:8443"},
      {"http://vault.example.com", nullptr},        // plain http off loopback
      {"https://vault.example.com/v1", nullptr},    // a path
      {"https://vault.example.com?", nullptr},      // a bare, empty query
      {"https://vault.example.com/?a=1", nullptr},  // a query
      {"https://vault.example.com#top", nullptr},   // a fragment
      {"https://user@vault.example.com", nullptr},  // user information
      {"https://vault.example.com.", nullptr},      // host ending in "."
      {"https://vault.example.com:", nullptr},      // ":" without a port
      {"https://vault.example.com:0443", nullptr},  // port with a leading 0
      {"https://vault.example.com:44x", nullptr},
      {"ftp://vault.example.com", nullptr},
      {"https://vault example.com", nullptr},
      {"https://vault.example.com/\xc3\xa9", nullptr},
      {"https://", nullptr},
      {"vault.example.com", nullptr},
      {"mailto:someone@example.com", nullptr},
      {"https://[::1", nullptr},
      {"", nullptr},
      {"   ", nullptr},
  };
  for (const Case& c : cases) {
    auto got = ParseOrigin(c.in);
    if (c.want == nullptr) {
      // The streamed text is evaluated just when the assertion fails, which is when got holds a
      // value, so *got is not read from an error.
      ASSERT_FALSE(got.ok()) << c.in << " gave " << *got;
      EXPECT_TRUE(errors::Is(got.error(), ErrInvalidOrigin())) << c.in;
      // Comparing the whole message also pins that the refused input is not repeated in it.
      EXPECT_EQ(got.error().Message(), "zvvhttp: invalid origin") << c.in;
    } else {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(OriginHosts, LoopbackHostsAndOrigins) {
  for (const char* h : {"localhost", "LocalHost", "127.0.0.1", "127.9.8.7", "::1", "[::1]"})
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  for (const char* h : {"128.0.0.1", "localhost.example.com", "::2", "[::2]", "", "example.com"})
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  EXPECT_TRUE(OriginIsLoopback("http://127.0.0.1:8080"));
  EXPECT_TRUE(OriginIsLoopback("https://[::1]:8443"));
  EXPECT_FALSE(OriginIsLoopback("https://vault.example.com"));
  // Text that does not parse counts as not loopback instead of raising an error.
  EXPECT_FALSE(OriginIsLoopback("not a url"));
}

TEST(VaultOriginForRegistry, ExplicitOriginsBuiltInPairsAndOtherRegistries) {
  const std::string prod(registryurl::kProductionURL), staging(registryurl::kStagingURL);
  struct Case {
    std::string registry, vault;
    // Rows take this from data(), so the origin constants have to end in a null character for the
    // comparison to work.
    const char* want;  // nullptr: no known vault origin
  } cases[] = {
      {prod, "", kProductionVaultOrigin.data()},
      {prod + "/", "  ", kProductionVaultOrigin.data()},
      {"HTTPS://REGISTRY.ZOLVANE.COM:443", "", kProductionVaultOrigin.data()},
      {staging, "", kStagingVaultOrigin.data()},
      {"https://registry.example.com", "", nullptr},
      {"not a url", "", nullptr},
      {"https://registry.example.com", "HTTP://127.0.0.1:9000/", "http://127.0.0.1:9000"},
      {prod, "https://vault.example.com", "https://vault.example.com"},
  };
  for (const Case& c : cases) {
    auto got = VaultOriginForRegistry(c.registry, c.vault);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.ok()) << c.registry;
      EXPECT_TRUE(errors::Is(got.error(), ErrNoKnownVaultOrigin())) << c.registry;
    } else {
      ASSERT_TRUE(got.ok()) << c.registry << " " << c.vault << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // An explicit origin that does not parse is refused as such, not as an
  // unknown registry.
  auto bad = VaultOriginForRegistry(prod, "http://vault.example.com");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(errors::Is(bad.error(), ErrInvalidOrigin()));
}

}  // namespace
}  // namespace zv::zvvhttp
