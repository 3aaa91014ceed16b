// The servers `claude mcp add` files in Claude Code's own state file are the
// ones discovery reports: user scope at its top, local scope under the
// project. Runs only where the claude program is installed; ZV_TEST_CLAUDE_BIN
// may name it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "install/mcpdiscovery/mcpdiscovery.h"
#include "support/agent_programs.h"
#include "support/testenv.h"

namespace zv::mcpdiscovery {
namespace {

TEST(ClaudeCodeServers, WhatClaudeMcpAddWritesIsDiscovered) {
  std::string program = zv::testing::ClaudeProgram();
  if (program.empty()) GTEST_SKIP() << "the claude program is not installed (ZV_TEST_CLAUDE_BIN names one)";
  zv::testing::ScopedHome home;
  const std::string project = home.home() + "/proj";
  ASSERT_EQ(::mkdir(project.c_str(), 0700), 0);
  const std::string config = home.home() + "/.claude";
  zv::testing::RunClaudeOffline(program, home.home(), config, project,
                                {"mcp", "add", "-s", "local", "mine", "--", "echo", "local"});
  zv::testing::RunClaudeOffline(program, home.home(), config, project,
                                {"mcp", "add", "-s", "user", "everywhere", "--", "echo", "user"});
  auto sources = DefaultSources("", project);
  ASSERT_TRUE(sources.ok());
  auto got = Discover(sources.value());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at(0).Name, "everywhere");
  EXPECT_EQ(got->at(0).SourceDescription, kUserClaudeJSON);
  EXPECT_EQ(got->at(0).Args, (std::vector<std::string>{"user"}));
  EXPECT_EQ(got->at(1).Name, "mine");
  EXPECT_EQ(got->at(1).SourceDescription, kLocalClaudeJSON);
  EXPECT_TRUE(got->at(1).ReadOnly);
}

}  // namespace
}  // namespace zv::mcpdiscovery
