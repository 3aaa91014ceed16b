/*
 * Checks how configured MCP servers are found: first the two parsers on literal text, JSON for
 * Claude and TOML for Codex, then Discover over files in a temporary home and project.
 * DefaultSources turns the overrides, the environment and the project path into an ordered list of
 * sources, and Discover reads and merges them. That order matters, since a later source replaces
 * an earlier one's server of the same name within a group.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "install/mcpdiscovery/mcpdiscovery.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::mcpdiscovery {
namespace {

using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Flattens each entry to harness:name@source, so that one comparison covers the order, the
// grouping and which source won.
std::vector<std::string> Names(const std::vector<ServerEntry>& entries) {
  std::vector<std::string> out;
  for (const ServerEntry& e : entries) out.push_back(e.Harness + ":" + e.Name + "@" + e.SourceDescription);
  return out;
}

// The servers are written out of name order on purpose: the indexes below follow the sorted names
// bare, local, odd, stream, web.
TEST(ParseMCPConfig, ReadsEachMemberAndTheTransport) {
  auto got = ParseMCPConfig(R"({
    "other": 1,
    "mcpServers": {
      "web": {"url": "https://user:pw@api.example.com/v1/secret/path?token=abcdef&x=1"},
      "stream": {"type": "sse", "url": "https://example.com/sse"},
      "odd": {"type": "WebSocket", "command": "x"},
      "local": {"command": "node", "args": ["a", "b"], "env": {"B": 5, "A": {"n": 1}},
                "headers": {"Z": "1", "Y": "2"}, "extra": true},
      "bare": {}
    }})");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 5u);
  const auto& v = got.value();
  EXPECT_EQ(v[0].Name, "bare");  // ascending names
  EXPECT_EQ(v[0].Transport, "stdio");
  EXPECT_TRUE(v[0].Args.empty());
  EXPECT_EQ(v[1].Name, "local");
  EXPECT_EQ(v[1].Args, (std::vector<std::string>{"a", "b"}));
  // Only the names of environment variables and headers are kept, sorted, whatever type the values
  // have: B holds a number and A an object.
  EXPECT_EQ(v[1].EnvKeys, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(v[1].HeaderKeys, (std::vector<std::string>{"Y", "Z"}));
  EXPECT_TRUE(v[1].Enabled);
  EXPECT_EQ(v[1].Harness, "claude");
  EXPECT_EQ(v[2].Transport, "WebSocket");  // a type passes through as written
  EXPECT_EQ(v[3].Transport, "sse");
  // No type is given, so the url alone makes it http; `bare`, with neither, falls back to stdio.
  EXPECT_EQ(v[4].Transport, "http");
  // The password and the token's value must be gone from the URL, with *** standing where the user
  // and password were.
  EXPECT_EQ(v[4].URL.find("pw"), std::string::npos);
  EXPECT_EQ(v[4].URL.find("abcdef"), std::string::npos);
  EXPECT_NE(v[4].URL.find("***@"), std::string::npos);
  // Values never reach the JSON form.
  std::string encoded = json::Compact(EntriesJSON(v));
  EXPECT_EQ(encoded.find("abcdef"), std::string::npos);
  EXPECT_EQ(encoded.find("\"n\""), std::string::npos);
}

// A fault in the document as a whole gives the general message, while a fault inside one server
// names that server. One bad server fails the whole parse.
TEST(ParseMCPConfig, RefusesMalformedDocumentsAndServers) {
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {"", "parse MCP config JSON: "},
      {"[]", "parse MCP config JSON: "},
      {R"({"mcpServers": 3})", "parse MCP config JSON: "},
      {R"({"mcpServers": {"a": 1}})", "parse server \"a\": "},
      {R"({"mcpServers": {"a": {"command": 1}}})", "parse server \"a\": "},
      {R"({"mcpServers": {"a": {"args": ["x", 2]}}})", "parse server \"a\": "},
      {R"({"mcpServers": {"a": {"env": []}}})", "parse server \"a\": "},
  };
  for (const Case& c : cases) {
    auto got = ParseMCPConfig(c.doc);
    ASSERT_FALSE(got.ok()) << c.doc;
    EXPECT_EQ(got.error().Message().rfind(c.want, 0), 0u) << got.error().Message();
  }
  // A missing or null mcpServers means no servers and is not an error, unlike the number in the
  // table above.
  for (const char* none : {"{}", R"({"mcpServers": null})"}) {
    auto got = ParseMCPConfig(none);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->empty());
  }
}

// This parser is more lenient than the JSON one: a value of the wrong type is treated as not
// given, where the JSON parser refuses the document.
TEST(ParseCodexMCPConfig, KeepsFileOrderAndReadsOnlyTypedKeys) {
  auto got = ParseCodexMCPConfig(R"(
[mcp_servers.zeta]
command = "z"
args = ["a", 1]
enabled = "no"

[mcp_servers.alpha]
command = "a"
url = "https://example.com/mcp"
enabled = false
env = { SECRET = "v" }

[mcp_servers.remote]
url = "https://example.com/mcp"
bearer_token_env_var = "TOKEN"

[mcp_servers]
plain = 3
)");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // `plain` under mcp_servers is a number and not a table, so it is passed over and three servers
  // remain.
  ASSERT_EQ(got->size(), 3u);
  const auto& v = got.value();
  EXPECT_EQ(v[0].Name, "zeta");
  EXPECT_TRUE(v[0].Args.empty());  // one non-string element empties the list
  EXPECT_TRUE(v[0].Enabled);       // a string is not a boolean
  EXPECT_EQ(v[1].Name, "alpha");
  EXPECT_FALSE(v[1].Enabled);
  EXPECT_EQ(v[1].Transport, "stdio");  // a command wins over the url
  // The names in the env table are not listed; for Codex the key comes from bearer_token_env_var,
  // as the remote server shows.
  EXPECT_TRUE(v[1].EnvKeys.empty());
  EXPECT_EQ(v[2].Transport, "http");
  EXPECT_EQ(v[2].EnvKeys, (std::vector<std::string>{"TOKEN"}));
  // The parser leaves the harness empty, whereas the JSON parser fills in "claude". Entries that
  // come through Discover do carry "codex", as the merge test below shows.
  EXPECT_TRUE(v[2].Harness.empty());

  auto number = ParseCodexMCPConfig("mcp_servers = 3\n");
  ASSERT_TRUE(number.ok());
  EXPECT_TRUE(number->empty());
  // Broken TOML syntax, on the other hand, is an error.
  auto bad = ParseCodexMCPConfig("[mcp_servers\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("parse Codex config TOML: TOML syntax error", 0), 0u)
      << bad.error().Message();
}

// Gives each test its own home and project folder. claude() is the default Claude folder inside
// that home, which is where DefaultSources looks when nothing overrides it.
class McpDiscovery : public ::testing::Test {
 protected:
  ScopedHome home_;
  TempDir project_;
  std::string claude() const { return home_.home() + "/.claude"; }
};

// The name m stands in all four files. Among the Claude sources the project's file beats the
// user's .mcp.json, which comes after settings.json, so the project's m is the one left. The Codex
// m is in a group of its own and is listed as well, after the Claude entries.
TEST_F(McpDiscovery, MergesTheClaudeSourcesByNameAndListsCodexApart) {
  WriteFile(claude() + "/settings.json", R"({"mcpServers": {"s": {"command": "settings"}, "m": {"command": "settings"}}})");
  WriteFile(claude() + "/.mcp.json", R"({"mcpServers": {"m": {"command": "user"}, "u": {"command": "user"}}})");
  WriteFile(project_.Join(".mcp.json"), R"({"mcpServers": {"m": {"command": "project"}}})");
  WriteFile(home_.home() + "/.codex/config.toml", "[mcp_servers.m]\ncommand = \"codex\"\n");
  auto sources = DefaultSources("", project_.path());
  ASSERT_TRUE(sources.ok());
  auto got = Discover(sources.value());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Names(got.value()),
            (std::vector<std::string>{"claude:m@project mcp.json", "claude:s@user claude settings",
                                      "claude:u@user mcp.json", "codex:m@codex config.toml"}));
  EXPECT_EQ(got->front().Command, "project");
  EXPECT_EQ(got->front().Source, project_.Join(".mcp.json"));
}

TEST_F(McpDiscovery, ReadsClaudeCodesOwnUserAndProjectLocalServers) {
  // Claude Code keeps `claude mcp add` servers in <config>/.claude.json:
  // user scope at the top, local scope under the project's folder.
  WriteFile(claude() + "/.claude.json",
            R"({"numStartups": 3, "mcpServers": {"shared": {"command": "user-json"}, "mine": {"command": "user-json"}},
                "projects": {")" + project_.path() +
                R"(": {"mcpServers": {"shared": {"command": "local"}}},
                             "/elsewhere": {"mcpServers": {"other": {"command": "x"}}}}})");
  // `shared` is now in all three scopes and `mine` in two, so the result shows both steps of the
  // order: local beats project, and project beats user. `other` belongs to another project's
  // folder and must not appear.
  WriteFile(project_.Join(".mcp.json"), R"({"mcpServers": {"shared": {"command": "project"}, "mine": {"command": "project"}}})");
  auto sources = DefaultSources("", project_.path());
  ASSERT_TRUE(sources.ok());
  auto got = Discover(sources.value());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // Local over project over user, as Claude Code loads them.
  EXPECT_EQ(Names(got.value()), (std::vector<std::string>{"claude:mine@project mcp.json",
                                                          "claude:shared@local claude.json"}));
  EXPECT_EQ(got->at(1).Command, "local");
  // The scope holds the keys that lead to the mcpServers object inside the file, here the
  // project's entry under `projects`.
  EXPECT_EQ(got->at(1).Scope, (std::vector<std::string>{"projects", project_.path()}));
  // Both sources that read .claude.json must be read-only, and no other source may be.
  for (const Source& s : sources.value()) {
    EXPECT_EQ(s.ReadOnly, s.Path == claude() + "/.claude.json") << s.Description;
  }
}

TEST_F(McpDiscovery, MissingFilesAreEmptyAndBrokenOnesFailNamingTheFile) {
  auto sources = DefaultSources("", project_.path());
  ASSERT_TRUE(sources.ok());
  // The source list is made once and reused through this test, since Discover reads the files anew
  // on each call.
  auto none = Discover(sources.value());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  WriteFile(claude() + "/settings.json", R"({"theme": "dark"})");
  // An empty file is not the same as a missing one: it fails to parse. The settings file above has
  // no mcpServers and is accepted, so the error has to come from this file.
  WriteFile(project_.Join(".mcp.json"), "");
  auto broken = Discover(sources.value());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Message().rfind("mcp discovery: project mcp.json \"" + project_.Join(".mcp.json") +
                                               "\": parse MCP config JSON: ",
                                           0),
            0u)
      << broken.error().Message();
  EXPECT_NE(broken.error().Message().find("; fix the syntax in that file, then run the command again"),
            std::string::npos);

  // Makes the project file valid again, so that the next failure can only come from the Codex
  // source.
  WriteFile(project_.Join(".mcp.json"), "{}");
  ASSERT_EQ(::mkdir((home_.home() + "/.codex").c_str(), 0700), 0);
  // A folder in place of the file exists but cannot be read as one, which must be reported and not
  // taken for a missing file.
  ASSERT_EQ(::mkdir((home_.home() + "/.codex/config.toml").c_str(), 0700), 0);
  auto unreadable = Discover(sources.value());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().Message().rfind("mcp discovery: read \"", 0), 0u);
}

TEST_F(McpDiscovery, HomesFollowOverridesAndTheEnvironment) {
  ScopedEnv env;
  // A variable set to nothing counts as not set, so the path under the home is used.
  env.Set("ZOLVANE_CLAUDE_HOME", "");
  auto defaults = DefaultSources("", project_.path());
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->front().Path, home_.home() + "/.claude/settings.json");
  env.Set("ZOLVANE_CLAUDE_HOME", "/zc");
  env.Set("CODEX_HOME", "/cx");
  auto moved = DefaultSources("", project_.path());
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->front().Path, "/zc/settings.json");
  EXPECT_EQ(moved->back().Path, "/cx/config.toml");
  // ZOLVANE_CLAUDE_HOME is still /zc here, so this shows that the explicit argument wins over the
  // environment. A relative project path is joined as given and not made absolute.
  auto flag = DefaultSources("/flag", "rel");
  ASSERT_TRUE(flag.ok());
  EXPECT_EQ(flag->front().Path, "/flag/settings.json");
  // The position is part of the check: the project's file is fourth in the list, and its place
  // decides which sources it overrides.
  EXPECT_EQ(flag->at(3).Path, "rel/.mcp.json");
}

TEST(DiscoverSources, ACallersOwnFileFormsTheDefaultGroup) {
  TempDir dir;
  WriteFile(dir.Join("a.json"), R"({"mcpServers": {"x": {"command": "a"}}})");
  WriteFile(dir.Join("b.json"), R"({"mcpServers": {"x": {"command": "b"}}})");
  // Only the path and the description are set. Both sources therefore share the default group,
  // where the later one wins for the same name, and their entries are reported as claude.
  Source a{dir.Join("a.json"), "a"};
  Source b{dir.Join("b.json"), "b"};
  auto got = Discover({a, b});
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().Command, "b");
  EXPECT_EQ(got->front().Harness, "claude");
}

}  // namespace
}  // namespace zv::mcpdiscovery
