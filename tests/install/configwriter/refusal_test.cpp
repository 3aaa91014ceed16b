#include <gtest/gtest.h>
#include <unistd.h>

#include "install/configwriter/projectrefusal.h"
#include "install/configwriter/schemagate.h"
#include "support/testenv.h"

namespace zv::configwriter {
namespace {

using projectroot::ProjectScope;

TEST(ProjectWriteRefusal, UntrustedConfigCausesAndSteps) {
  struct Case {
    int64_t owner;
    bool dir;
    bool owns_cwd;
    std::string cause;
    size_t steps;
  };
  const std::vector<Case> cases = {
      {-1, true, false, "its .zolvane is a link or not a directory", 1},
      {1234, true, true, "its .zolvane is owned by uid 1234, not by you or root", 2},
      {-1, false, false, "its .zolvane is a link or its owner is not trusted", 1},
      {99, false, false, "it is owned by uid 99, not by you or root", 1},
  };
  for (const Case& c : cases) {
    ProjectScope s;
    s.Root = "/r";
    s.Start = "/r/sub";
    s.UntrustedConfig = "/r/.zolvane/config.yaml";
    s.UntrustedConfigOwner = c.owner;
    s.UntrustedConfigDir = c.dir;
    s.UntrustedConfigOwnsCwd = c.owns_cwd;
    Error e = ProjectWriteRefusal("agents model", s);
    ASSERT_TRUE(e);
    EXPECT_EQ(
        e.Message(),
        "agents model: refusing to use the project config /r/.zolvane/config.yaml: " + c.cause);
    EXPECT_EQ(errors::JSONErrorCode(e), "conflict");
    auto rem = errors::RemediationOf(e);
    ASSERT_TRUE(rem.has_value());
    EXPECT_EQ(rem->reason, "config.prefs.untrusted_project_config");
    ASSERT_EQ(rem->steps.size(), c.steps);
    EXPECT_EQ(rem->steps[0],
              "inspect /r/.zolvane; if you did not put it there, remove it (or ask its owner or "
              "root to) and re-run the same command");
    EXPECT_TRUE(UntrustedProjectConfigRefusal("", s));
  }
}

TEST(ProjectWriteRefusal, StrayMarkerAndNoRefusal) {
  ProjectScope s;
  s.Root = "/work/sub";
  s.Start = "/work/sub";
  s.SkippedMarker = "/work/.zolvane/config.yaml";
  s.SkippedOwner = 1000;
  s.SkippedOwnsCwd = true;
  Error e = ProjectWriteRefusal("", s);
  ASSERT_TRUE(e);
  EXPECT_EQ(
      e.Message(),
      "config prefs: refusing to write the project config in /work/sub: the repository marker "
      "/work/.zolvane/config.yaml was ignored because it is owned by uid 1000, not by you or "
      "root, so the write would scaffold a stray config in a subdirectory");
  auto rem = errors::RemediationOf(e);
  ASSERT_TRUE(rem.has_value());
  EXPECT_EQ(rem->reason, "config.prefs.untrusted_project_marker");
  EXPECT_EQ(errors::PublicHint(e).empty(), false);

  zv::testing::TempDir dir;
  ProjectScope fine;
  fine.Root = dir.path();
  fine.Start = dir.path();
  EXPECT_FALSE(ProjectWriteRefusal("", fine)) << "a project of the current user";
  EXPECT_FALSE(ProjectWriteRefusal("", ProjectScope{}));
}

TEST(SchemaGate, WarningsPassErrorsJoin) {
  Validation gate = SchemaGate("/x/config.yaml");
  EXPECT_FALSE(gate("codingLevel: 2\n"));
  Error e = gate("opted_in: true\nzzz_unknown: 1\n");
  ASSERT_TRUE(e);
  const std::string prefix = "config prefs: result fails the config schema: ";
  ASSERT_EQ(e.Message().rfind(prefix, 0), 0u) << e.Message();
  EXPECT_NE(e.Message().find("; "), std::string::npos) << e.Message();
}

}  // namespace
}  // namespace zv::configwriter
