#include "kits/doctorchecks/registryconfig.h"

#include <gtest/gtest.h>

#include "core/remote_registry/registry.h"
#include "support/scoped_env.h"

namespace zv::doctorchecks {
namespace {

// 32 zero bytes, and 31 and 33, in standard base64.
constexpr const char* kKey32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
constexpr const char* kKey31 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";
constexpr const char* kKey33 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

TEST(RemoteRegistryConfigCheck, AddressAndKeys) {
  struct Case {
    std::string url, key_id, key;
    const char* status;
    std::string evidence;
  };
  const std::string creds_note =
      "; ZOLVANE_REGISTRY_URL https://***@reg.example.com carries credentials that Zolvane "
      "ignores, remove them and sign in with `zv login`";
  const std::vector<Case> cases = {
      {"https://reg.example.com/", "k1", kKey32, "ok", "registry https://reg.example.com/, key k1 configured"},
      {"https://ada:pw@reg.example.com", "k1", kKey32, "warn",
       "registry https://reg.example.com, key k1 configured" + creds_note},
      {"http://reg.example.com", "k1", kKey32, "fail", "ZOLVANE_REGISTRY_URL must be an https URL"},
      {"http://ada:pw@reg.example.com", "k1", kKey32, "fail",
       "ZOLVANE_REGISTRY_URL must be an https URL; ZOLVANE_REGISTRY_URL http://***@reg.example.com "
       "carries credentials that Zolvane ignores, remove them and sign in with `zv login`"},
      {"https://reg.example.com", "k1", kKey31, "fail",
       "ZOLVANE_REGISTRY_PUBLIC_KEY must be base64 32-byte Ed25519 public key"},
      {"https://reg.example.com", "k1", kKey33, "fail",
       "ZOLVANE_REGISTRY_PUBLIC_KEY must be base64 32-byte Ed25519 public key"},
  };
  for (const Case& c : cases) {
    zv::testing::ScopedEnv env;
    env.Set("ZOLVANE_REGISTRY_URL", c.url);
    env.Set("ZOLVANE_REGISTRY_KEY_ID", c.key_id);
    env.Set("ZOLVANE_REGISTRY_PUBLIC_KEY", c.key);
    doctor::CheckResult r;
    EXPECT_FALSE(RemoteRegistryConfigCheck{}.Run(ctx::Context::Background(), r));
    EXPECT_EQ(r.Status, c.status) << c.url << " " << c.key;
    EXPECT_EQ(r.Evidence, c.evidence);
    EXPECT_EQ(r.Evidence.find(c.key), std::string::npos);
    EXPECT_EQ(r.Evidence.find("pw"), std::string::npos);
  }
}

TEST(RemoteRegistryConfigCheck, HalfAPairFallsBackToTheBuiltInKeys) {
  zv::testing::ScopedEnv env;
  env.Set("ZOLVANE_REGISTRY_URL", "https://reg.example.com");
  env.Set("ZOLVANE_REGISTRY_KEY_ID", "k1");
  env.Unset("ZOLVANE_REGISTRY_PUBLIC_KEY");
  doctor::CheckResult r;
  EXPECT_FALSE(RemoteRegistryConfigCheck{}.Run(ctx::Context::Background(), r));
  if (remote_registry::PublicKeysFromEnv().empty()) {
    EXPECT_EQ(r.Status, "fail");
    EXPECT_EQ(r.Evidence,
              "embedded registry public key or ZOLVANE_REGISTRY_KEY_ID/ZOLVANE_REGISTRY_PUBLIC_KEY "
              "is required to verify remote kit manifests");
  } else {
    EXPECT_EQ(r.Status, "ok");
    EXPECT_EQ(r.Evidence, "registry https://reg.example.com, embedded public key set configured");
  }
}

}  // namespace
}  // namespace zv::doctorchecks
