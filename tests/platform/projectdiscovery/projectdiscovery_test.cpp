#include "platform/projectdiscovery/projectdiscovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/errors/error.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::projectdiscovery {
namespace {

namespace fs = std::filesystem;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

class DiscoverTest : public ::testing::Test {
 protected:
  void SetUp() override { base_ = fs::canonical(tmp_.path()).string(); }
  std::string P(const std::string& rel) const { return base_ + "/" + rel; }
  Result<std::string> Find(const std::string& rel) {
    return Discover(ctx::Context::Background(), P(rel));
  }
  bool NoProject(const Result<std::string>& r) {
    return !r.ok() && errors::Is(r.error(), ErrNoProject());
  }

  ScopedHome home_;
  TempDir tmp_;
  std::string base_;
};

// Only the manifest marks a project here: a repository or a configuration
// folder nearer the start is walked past.
TEST_F(DiscoverTest, OnlyTheManifestMarksAProject) {
  WriteFile(P("proj/.zolvane/ownership.json"), "{}\n");
  fs::create_directories(P("proj/vendor/lib/.git"));
  WriteFile(P("proj/vendor/.zolvane/config.yaml"), "{}\n");
  fs::create_directories(P("proj/vendor/lib/src"));
  auto r = Find("proj/vendor/lib/src");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, P("proj"));
}

// Above the start a manifest counts only behind a real .zolvane folder; in
// the start itself a linked .zolvane is the user's own choice.
TEST_F(DiscoverTest, LinkedZolvaneCountsOnlyInTheStart) {
  WriteFile(P("records/ownership.json"), "{}\n");
  fs::create_directories(P("proj/sub"));
  fs::create_directory_symlink(P("records"), P("proj/.zolvane"));
  EXPECT_TRUE(NoProject(Find("proj/sub")));
  auto r = Find("proj");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, P("proj"));
}

// The walk goes on above the start to the home and past it: the project
// the user names may be the home itself, which the command then guards.
TEST_F(DiscoverTest, TheWalkReachesTheHomeAndBeyond) {
  ScopedEnv env;
  env.Set("HOME", P("users/me"));
  WriteFile(P("users/me/.zolvane/ownership.json"), "{}\n");
  fs::create_directories(P("users/me/work/a"));
  auto r = Find("users/me/work/a");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, P("users/me"));

  fs::remove_all(P("users/me/.zolvane"));
  WriteFile(P("users/.zolvane/ownership.json"), "{}\n");
  r = Find("users/me/work/a");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, P("users"));
}

TEST_F(DiscoverTest, BadInputs) {
  EXPECT_EQ(Discover(ctx::Context::Background(), "").error().Message(), "projects: empty dir");
  EXPECT_TRUE(NoProject(Find("missing/deeper")));
}

}  // namespace
}  // namespace zv::projectdiscovery
