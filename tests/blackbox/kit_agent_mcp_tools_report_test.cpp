// Black-box test of what a Claude Code install says of an agent whose only
// tools come from the kit's MCP server: the server is not added, so the
// agent would start with no tool at all (Claude Code refuses to spawn it),
// and the report names that agent beside the gap; an agent with a tool of
// Claude Code's own, or without a tools list, is not named.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/testenv.h"

namespace {

using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::WriteFile;

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

TEST(KitAgentMcpTools, TheReportNamesEachAgentLeftWithoutATool) {
  zv::testing::ScopedHome home;
  zv::testing::TempDir work;
  const std::string k = work.Join("kits/pings");
  WriteFile(k + "/kit.yaml",
            "name: pings\nversion: \"1.0.0\"\ndescription: agents and an MCP server\nexports:\n"
            "  agents:\n    - {path: agents/pinger.md}\n    - {path: agents/mixed.md}\n"
            "    - {path: agents/free.md}\n"
            "  mcp_servers:\n    - {name: kitmcp, path: mcp/servers.json}\n");
  WriteFile(k + "/agents/pinger.md",
            "---\nname: pinger\ndescription: Pings\ntools:\n  - mcp__kitmcp__ping\n---\nPing.\n");
  WriteFile(k + "/agents/mixed.md",
            "---\nname: mixed\ndescription: Pings and reads\ntools: Read, mcp__kitmcp__ping\n---\n"
            "Read.\n");
  WriteFile(k + "/agents/free.md", "---\nname: free\ndescription: Any tool\n---\nWork.\n");
  WriteFile(k + "/mcp/servers.json", R"({"mcpServers":{"kitmcp":{"command":"true"}}})");
  const std::string proj = work.Join("proj");
  std::filesystem::create_directories(proj);
  for (bool global : {false, true}) {
    SCOPED_TRACE(global ? "global" : "project");
    RunOptions o;
    o.cwd = proj;
    RunResult in = RunZv(home.home(),
                         {"kit", "install", "pings", "--target", "claude-code",
                          global ? "--global" : "--local", "--local", "--kits-dir",
                          work.Join("kits"), "--yes"},
                         o);
    ASSERT_EQ(in.exit_code, 0) << in.err << in.out;
    const std::string report = in.err + in.out;
    EXPECT_TRUE(Contains(report, "MCP server export(s) from kit \"pings\" not installed")) << report;
    EXPECT_TRUE(Contains(report, "agent \"pinger\" is left without a tool: its only tools "
                                 "(mcp__kitmcp__ping) come from the kit's MCP servers"))
        << report;
    EXPECT_FALSE(Contains(report, "agent \"mixed\" is left")) << report;
    EXPECT_FALSE(Contains(report, "agent \"free\" is left")) << report;
  }
}

}  // namespace
