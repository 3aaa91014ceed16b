/*
 * Checks how the registry address is chosen and handled as text, with no request made. Resolve
 * picks between an explicit address, the environment and a default that ConfigureForVersion sets
 * for the whole process. Join builds request addresses, and the userinfo helpers find, remove or
 * mask credentials.
 */
#include "platform/registryurl/registryurl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scoped_env.h"

namespace zv::registryurl {
namespace {

TEST(Resolve, PrefersExplicitThenEnvironmentThenDefault) {
  zv::testing::ScopedEnv env;
  // Cleared so that a value from the caller's environment cannot take the place of the default.
  env.Unset("ZOLVANE_REGISTRY_URL");
  EXPECT_EQ(Resolve("  https://a.example/  "), "https://a.example");
  EXPECT_EQ(Resolve("https://user:pw@a.example/x/"), "https://a.example/x");
  EXPECT_EQ(Resolve(""), Default());
  // The blanks, the userinfo and both trailing slashes must all go, the same cleaning an explicit
  // address gets.
  env.Set("ZOLVANE_REGISTRY_URL", " https://tok@env.example// ");
  EXPECT_EQ(Resolve(""), "https://env.example");
  EXPECT_EQ(Resolve("https://a.example"), "https://a.example");
}

// An address with a query keeps it whole: every request goes to the path
// below the address, with the address's query joined to its own.
TEST(Join, KeepsTheAddressQueryIntact) {
  // The request's own query comes first and the address's query follows: "x=1" and "tenant=a&b=2"
  // give "x=1&tenant=a&b=2". A fragment is dropped.
  struct Case {
    std::string base, path, want;
  };
  for (const Case& c : std::vector<Case>{
           {"https://r.example", "/v1/kits?x=1", "https://r.example/v1/kits?x=1"},
           {"https://r.example/api/", "/v1", "https://r.example/api/v1"},
           {"https://r.example/r?tenant=a", "/v1/kits", "https://r.example/r/v1/kits?tenant=a"},
           {"https://r.example/r?tenant=a&b=2", "/v1/kits?x=1",
            "https://r.example/r/v1/kits?x=1&tenant=a&b=2"},
           {"https://r.example/r/?tenant=a#frag", "/v1", "https://r.example/r/v1?tenant=a"},
       }) {
    EXPECT_EQ(Join(c.base, c.path), c.want) << c.base << " + " << c.path;
  }
  zv::testing::ScopedEnv env;
  env.Unset("ZOLVANE_REGISTRY_URL");
  // The slash ending the path is cut, but the one ending the query is part of its value and stays.
  EXPECT_EQ(Resolve("https://r.example/r/?tenant=a/"), "https://r.example/r?tenant=a/");
}

TEST(ConfigureForVersion, PicksTheServiceByBuild) {
  // The calls share process-wide state, so their order matters: the blank version below is checked
  // against what the call before it recorded.
  ConfigureForVersion("v1.4.0");
  EXPECT_EQ(Version(), "v1.4.0");
  EXPECT_EQ(Default(), kProductionURL);
  ConfigureForVersion("v1.5.0-staging.2");
  EXPECT_EQ(Default(), kStagingURL);
  ConfigureForVersion("   ");  // keeps the recorded version
  EXPECT_EQ(Version(), "v1.5.0-staging.2");
  ConfigureForVersion("dev");
  EXPECT_EQ(Version(), "dev");
  EXPECT_EQ(Default(), kStagingURL);
}

TEST(Userinfo, IsFoundStrippedAndMasked) {
  struct Case {
    const char* in;
    bool has;
    const char* stripped;
    const char* masked;
  };
  const Case cases[] = {
      {"https://u:p@h.example/x", true, "https://h.example/x", "https://***@h.example/x"},
      {" https://h.example ", false, "https://h.example", "https://h.example"},
      {"https://h.example/a@b", true, "https://h.example/a@b", "https://***@b"},
      {"not a url", false, "not a url", "(unparsable url)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasUserinfo(c.in), c.has) << c.in;
    EXPECT_EQ(StripUserinfo(c.in), c.stripped) << c.in;
    EXPECT_EQ(MaskUserinfo(c.in), c.masked) << c.in;
  }
}

}  // namespace
}  // namespace zv::registryurl
