/*
 * Checks how stdio servers found in other configs are linked into the Codex config.toml. PlanCodex
 * compares the entries with the target and sorts the outcome into adds, updates, kept servers and
 * warnings without writing; ApplyCodex then backs up the target and writes the plan. Because time
 * passes between the two steps, apply must refuse a target that changed after planning. The tests
 * run in a temporary home with a fixed clock, so backup names are predictable.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "install/mcplink/mcplink.h"
#include "support/testenv.h"

namespace zv::mcplink {
namespace {

using mcpdiscovery::ServerEntry;
using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Builds an entry as if read from a Claude project file. The Source path matters, because skip
// warnings quote it, and an entry whose source is the target itself is ignored.
ServerEntry Stdio(std::string name, std::string command, std::vector<std::string> args = {}) {
  ServerEntry e;
  e.Name = std::move(name);
  e.Command = std::move(command);
  e.Args = std::move(args);
  e.Transport = "stdio";
  e.Harness = "claude";
  e.Source = "/project/.mcp.json";
  return e;
}

std::chrono::system_clock::time_point FixedTime() {
  return std::chrono::system_clock::from_time_t(1767000000);  // 2025-12-29T09:20:00Z
}

class Link : public ::testing::Test {
 protected:
  std::string target() const { return home_.home() + "/.codex/config.toml"; }
  std::string backups() const { return home_.home() + "/.zolvane/backups/mcp-link"; }
  // Passes FixedTime as a function, the clock from which the plan derives the timestamp in the
  // backup name.
  Result<Plan> PlanFor(const std::vector<ServerEntry>& entries) {
    return PlanCodex("test", target(), home_.home(), backups(), FixedTime, entries);
  }
  ScopedHome home_;
};

TEST_F(Link, AddsAndUpdatesLineByLineKeepingCommentsAndOtherKeys) {
  const std::string base =
      "# my codex config\nmodel = \"o3\"\n\n[mcp_servers.db] # the database\ncommand = \"old\"\n"
      "args = [\"a\"]\nenabled = false\nenv = { TOKEN = \"secret\" }\n\n[mcp_servers.only_here]\ncommand = \"keep\"\n";
  WriteFile(target(), base);
  ServerEntry with_env = Stdio("fresh", "npx", {"-y", "pkg"});
  with_env.EnvKeys = {"KEY"};
  // The server db exists, so it becomes an update that replaces command and args but leaves
  // enabled and env alone. The server fresh is not in the target and becomes an add, and
  // only_here, which no entry names, is kept.
  auto plan = PlanFor({Stdio("db", "node", {"server.js"}), with_env});
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  ASSERT_EQ(plan->Adds.size(), 1u);
  EXPECT_EQ(plan->Adds[0].Name, "fresh");
  ASSERT_EQ(plan->Updates.size(), 1u);
  ASSERT_EQ(plan->Kept.size(), 1u);
  EXPECT_EQ(plan->Kept[0].Name, "only_here");
  // The table of only_here has no args key, which the plan records separately from an empty list.
  EXPECT_TRUE(plan->Kept[0].NullArgs);
  EXPECT_TRUE(plan->Changed);
  EXPECT_EQ(plan->BackupPath, backups() + "/config.toml-20251229T092000Z.toml");
  ASSERT_EQ(plan->Warnings.size(), 1u);
  EXPECT_EQ(plan->Warnings[0], "server \"fresh\" has env keys [KEY]; Codex MCP env values are not copied by this linker");
  EXPECT_EQ(ReadFile(target()), base);  // planning writes nothing

  auto applied = ApplyCodex(plan.value());
  ASSERT_TRUE(applied.ok()) << applied.error().Message();
  EXPECT_TRUE(applied->Changed);
  EXPECT_EQ(ReadFile(applied->BackupPath), base);
  std::string now = ReadFile(target());
  // The list mixes text that must survive from the old file with the new values for db and the
  // header of the added server.
  for (const char* kept : {"# my codex config", "# the database", "enabled = false", "TOKEN = \"secret\"",
                           "command = \"keep\"", "command = \"node\"", "args = [\"server.js\"]",
                           "[mcp_servers.fresh]"}) {
    EXPECT_NE(now.find(kept), std::string::npos) << kept << " in\n" << now;
  }
  // Not even the name of the env key reaches the target; the warning is the one place that
  // mentions it.
  EXPECT_EQ(now.find("KEY"), std::string::npos);

  // Linking the same servers again changes nothing and plans no backup.
  auto again = PlanFor({Stdio("db", "node", {"server.js"}), with_env});
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->Changed);
  EXPECT_TRUE(again->BackupPath.empty());
  auto noop = ApplyCodex(again.value());
  ASSERT_TRUE(noop.ok());
  EXPECT_FALSE(noop->Changed);
}

TEST_F(Link, LeavesOutWhatCodexCannotRunAndSaysWhy) {
  WriteFile(target(), "[mcp_servers.remote]\nurl = \"https://example.com/mcp\"\n");
  ServerEntry http = Stdio("web", "");
  http.Transport = "http";
  ServerEntry sse = Stdio("stream", "");
  sse.Transport = "sse";
  ServerEntry dotted = Stdio("a.b c", "");
  ServerEntry own = Stdio("self", "x");
  own.Source = target();  // read from the target itself: ignored
  // Only dataforseo can be linked. The entry remote is stdio here but has a url in the target, and
  // switching its transport is refused.
  auto plan = PlanFor({Stdio("remote", "node"), http, sse, dotted, own, Stdio("dataforseo", "npx")});
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  const std::string t = target();
  // Skip warnings come sorted by server name, not in input order, and the note about required env
  // keys follows them although dataforseo would sort before remote.
  std::vector<std::string> want = {
      "server \"a.b c\" was skipped: its source config sets no command; set command in /project/.mcp.json, then link again",
      "server \"remote\" was skipped: " + t +
          " already defines it as a remote (url) server and link does not change a server's transport; edit or "
          "remove [mcp_servers.remote] there, then link again",
      "server \"stream\" was skipped: it uses SSE, which Codex does not support; if it also serves streamable "
      "HTTP, add it to " + t + " by hand as [mcp_servers.stream] with url",
      "server \"web\" was skipped: link copies stdio servers only and this one is http; add it to " + t +
          " by hand as [mcp_servers.web] with url (and bearer_token_env_var for a token), or from the Codex MCP "
          "editor in the desktop app or dashboard",
      "known server \"dataforseo\" requires env keys [DATAFORSEO_USERNAME DATAFORSEO_PASSWORD]; configure Codex "
      "env or env_vars after linking",
  };
  EXPECT_EQ(plan->Warnings, want);
  ASSERT_EQ(plan->Adds.size(), 1u);
  EXPECT_EQ(plan->Adds[0].Name, "dataforseo");
  EXPECT_TRUE(plan->Updates.empty());
  EXPECT_TRUE(plan->Kept.empty());  // "remote" is named by a Claude server

  ServerEntry quoted = http;
  quoted.Name = "a.b";
  // A dot separates tables in a TOML header, so the suggested header has to quote a.b to name one
  // server.
  auto q = PlanFor({quoted});
  ASSERT_TRUE(q.ok());
  EXPECT_NE(q->Warnings[0].find("[mcp_servers.\"a.b\"]"), std::string::npos) << q->Warnings[0];
}

TEST_F(Link, AMissingTargetIsCreatedWithAnEmptyBackup) {
  auto plan = PlanFor({Stdio("memory", "npx", {"-y", "@modelcontextprotocol/server-memory"})});
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  auto applied = ApplyCodex(plan.value());
  ASSERT_TRUE(applied.ok()) << applied.error().Message();
  // The empty backup records that there was no earlier content.
  EXPECT_EQ(ReadFile(applied->BackupPath), "");
  struct stat st {};
  ASSERT_EQ(::stat(target().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: a new target is readable and
  // writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(ReadFile(target()).find("[mcp_servers.memory]"), std::string::npos);
}

TEST_F(Link, RefusesTargetsOutsideTheHomeAndTargetsThatChanged) {
  TempDir outside;
  auto far = PlanCodex("test", outside.Join("config.toml"), home_.home(), backups(), FixedTime,
                       {Stdio("m", "x")});
  ASSERT_FALSE(far.ok());
  EXPECT_EQ(far.error().Message(), "mcp link: target \"" + outside.Join("config.toml") +
                                       "\" resolves outside home \"" + home_.home() + "\"");
  WriteFile(outside.Join("config.toml"), "");
  // The path now lies inside the home, but the link leads out of it, so the check has to follow
  // links and not just compare the path text.
  ASSERT_EQ(::mkdir((home_.home() + "/.codex").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(outside.Join("config.toml").c_str(), target().c_str()), 0);
  auto linked = PlanFor({Stdio("m", "x")});
  ASSERT_FALSE(linked.ok());
  EXPECT_NE(linked.error().Message().find("resolves outside home"), std::string::npos);
  // The link must go first, or the next write would follow it to the outside file.
  ASSERT_EQ(::unlink(target().c_str()), 0);

  WriteFile(target(), "# v1\n");
  auto plan = PlanFor({Stdio("m", "x")});
  ASSERT_TRUE(plan.ok());
  WriteFile(target(), "# v2, edited meanwhile\n");
  auto applied = ApplyCodex(plan.value());
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().Message(),
            "mcp link: " + target() +
                " changed after the link plan was built and was left as it is; run the link again to plan "
                "from its current content");
  EXPECT_EQ(ReadFile(target()), "# v2, edited meanwhile\n");
  EXPECT_NE(::access(backups().c_str(), F_OK), 0);  // no backup either
  // A default Plan, which PlanCodex did not build, is refused as well.
  EXPECT_FALSE(ApplyCodex(Plan{}).ok());
}

TEST_F(Link, RefusesTargetsItCannotEditSafely) {
  WriteFile(target(), "[mcp_servers\n");
  auto bad = PlanFor({Stdio("m", "x")});
  ASSERT_FALSE(bad.ok());
  // Only the start of the message is compared, since the parser's own detail follows it.
  EXPECT_EQ(bad.error().Message().rfind("mcp link: target \"" + target() + "\" is not valid TOML: TOML syntax error", 0), 0u)
      << bad.error().Message();
  // This is valid TOML, yet a number cannot hold server tables, so it needs a check of its own
  // after parsing.
  WriteFile(target(), "mcp_servers = 3\n");
  auto scalar = PlanFor({Stdio("m", "x")});
  ASSERT_FALSE(scalar.ok());
  EXPECT_NE(scalar.error().Message().find("mcp_servers is not a table of servers"), std::string::npos);
  EXPECT_EQ(PlanCodex("t", "  ", home_.home(), "", {}, {}).error().Message(), "mcp link: target path is required");
}

}  // namespace
}  // namespace zv::mcplink
