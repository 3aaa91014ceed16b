/*
 * Checks the platform test and the home directory lookup of the GUI command in process, steering
 * the second through environment variables.
 */
#include "commands/guicmd/guicmd.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::guicmd {
namespace {

// Matching is case sensitive: "linux" with arm64 passes while "Linux" with arm64 does not.
TEST(Unpackaged, OnlyTheArmBuildsOfLinuxAndWindows) {
  struct Case {
    const char *os, *arch;
    bool want;
  } cases[] = {{"linux", "arm64", true},    {"windows", "arm64", true},
               {"linux", "amd64", false},   {"windows", "amd64", false},
               {"darwin", "arm64", false},  {"Linux", "arm64", false}};
  for (const Case& c : cases) EXPECT_EQ(Unpackaged(c.os, c.arch), c.want) << c.os << "/" << c.arch;
}

TEST(ResolveZolvaneHome, ZolvaneHomeThenTheUserHome) {
  testing::ScopedHome home;
  testing::ScopedEnv env;
  env.Set("ZOLVANE_HOME", "/elsewhere/zv");
  EXPECT_EQ(ResolveZolvaneHome(), "/elsewhere/zv");
  // An empty value counts as unset, so the lookup falls back to the user home.
  env.Set("ZOLVANE_HOME", "");
  EXPECT_EQ(ResolveZolvaneHome(), home.home() + "/.zolvane");
}

}  // namespace
}  // namespace zv::guicmd
