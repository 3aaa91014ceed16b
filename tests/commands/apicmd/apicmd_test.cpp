/*
 * Checks where the API token comes from: the flag, then ZV_API_TOKEN, then the config, with an
 * empty string when none is set. A flag starting with @ names a file to read.
 */
#include "commands/apicmd/apicmd.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::apicmd {
namespace {

TEST(APIToken, FirstSourceThatAppliesWins) {
  zv::testing::TempDir dir;
  // Line endings at the end are stripped, but the spaces stay part of the token.
  zv::testing::WriteFile(dir.Join("token"), " spaced token \r\n\n");
  zv::testing::WriteFile(dir.Join("bare"), "abc");
  struct Case {
    std::string flag, env, config, want;
  };
  const Case cases[] = {
      {"raw", "from-env", "from-config", "raw"},
      {"@" + dir.Join("token"), "from-env", "from-config", " spaced token "},
      {"@" + dir.Join("bare"), "", "", "abc"},
      {"", "from-env", "from-config", "from-env"},
      {"", "", "from-config", "from-config"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    zv::testing::ScopedEnv env;
    if (c.env.empty()) env.Unset("ZV_API_TOKEN");
    else env.Set("ZV_API_TOKEN", c.env);
    Result<std::string> got = ResolveAuthToken(c.flag, c.config);
    ASSERT_TRUE(got.ok()) << c.flag << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.flag;
  }
  // A file that can't be read is an error; the config value is not used in its place.
  Result<std::string> missing = ResolveAuthToken("@" + dir.Join("nope"), "cfg");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message().rfind("read token file \"" + dir.Join("nope") + "\": ", 0), 0u)
      << missing.error().Message();
}

}  // namespace
}  // namespace zv::apicmd
