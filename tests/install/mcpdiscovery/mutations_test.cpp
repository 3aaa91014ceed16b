/*
 * Exercises edits to MCP server definitions in a temporary home and project: disable, enable,
 * upsert and delete, previewed or applied. Discover reads the source files into entries, FindEntry
 * or EntryForUpsert picks one, and Request wraps it for PreviewMutation or ApplyMutation. The
 * checks then look at the result, the files on disk and a fresh discovery. A disabled JSON
 * definition moves to a recipe under the zolvane home, while a Codex one stays in place with a
 * switch.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "install/mcpdiscovery/mutations.h"
#include "support/testenv.h"

namespace zv::mcpdiscovery {
namespace {

using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// The directories are members, so they exist before SetUp asks for the default sources that lie in
// them.
class Mutations : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = DefaultSources("", project_.path());
    ASSERT_TRUE(s.ok());
    sources_ = s.value();
  }
  std::string project_file() const { return project_.Join(".mcp.json"); }
  std::string codex_file() const { return home_.home() + "/.codex/config.toml"; }
  // Reads the files again on each call, so a test sees the state after its last edit. A discovery
  // error is recorded as a failure before the empty list is returned, so a check that expects no
  // entries cannot hide it.
  std::vector<ServerEntry> Entries() {
    auto e = Discover(sources_);
    EXPECT_TRUE(e.ok()) << e.error().Message();
    return e.ok() ? e.value() : std::vector<ServerEntry>{};
  }
  // Leaves Fingerprint unset, so the request is not tied to the file content the entry was read
  // from; a test that wants that guard sets the field itself.
  MutationRequest Request(std::string action, const ServerEntry& entry) {
    MutationRequest r;
    r.Action = std::move(action);
    r.Name = entry.Name;
    r.Home = home_.zolvane_home();
    r.Entry = entry;
    return r;
  }
  ScopedHome home_;
  TempDir project_;
  std::vector<Source> sources_;
};

TEST_F(Mutations, DisableMovesTheDefinitionIntoARecipeAndEnableBringsItBack) {
  const std::string original =
      R"({"mcpServers": {"db": {"command": "node", "args": ["s.js"], "env": {"TOKEN": "real-secret-value"}}}})";
  WriteFile(project_file(), original);
  auto entry = FindEntry(Entries(), "db", "");
  ASSERT_TRUE(entry.ok()) << entry.error().Message();

  MutationPreview preview;
  // An Error tests true when something went wrong, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(PreviewMutation(Request("disable", entry.value()), &preview));
  EXPECT_TRUE(preview.Changed);
  EXPECT_EQ(preview.Before.find("real-secret-value"), std::string::npos);
  // The mask keeps the length and the last four characters: the 17 characters of real-secret-value
  // become 13 stars and alue.
  EXPECT_NE(preview.Before.find("\"" + std::string(13, '*') + "alue\""), std::string::npos) << preview.Before;
  auto recipe = DisabledRecipePath(home_.zolvane_home(), project_file(), "db");
  ASSERT_TRUE(recipe.ok());
  EXPECT_NE(::access(recipe->c_str(), F_OK), 0);  // a preview stores nothing

  MutationResult result;
  ASSERT_FALSE(ApplyMutation(Request("disable", entry.value()), &result));
  EXPECT_TRUE(result.Changed);
  EXPECT_FALSE(result.Server.Enabled);
  // The recipe must hold the unmasked value, because enable rebuilds the definition from it.
  EXPECT_NE(ReadFile(recipe.value()).find("\"TOKEN\": \"real-secret-value\""), std::string::npos);
  EXPECT_EQ(ReadFile(recipe.value()).rfind("{\n  \"version\": 1,\n  \"source\": ", 0), 0u);
  EXPECT_TRUE(Entries().empty());

  ASSERT_FALSE(ApplyMutation(Request("enable", entry.value()), &result));
  EXPECT_TRUE(result.Server.Enabled);
  EXPECT_EQ(result.Server.EnvKeys, (std::vector<std::string>{"TOKEN"}));
  auto back = Entries();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].Args, (std::vector<std::string>{"s.js"}));
  EXPECT_NE(ReadFile(project_file()).find("real-secret-value"), std::string::npos);
  // Enabling uses up the recipe, so the second enable below finds nothing to restore and reports
  // an error.
  EXPECT_NE(::access(recipe->c_str(), F_OK), 0);

  Error again = ApplyMutation(Request("enable", entry.value()), &result);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message().rfind("mcp mutation: no disabled recipe for \"db\": ", 0), 0u) << again.Message();
}

TEST_F(Mutations, RecipesOfANewerVersionAndUnreadableServersAreRefused) {
  // The env value 5 is a number, not a string. Disable has to refuse before it touches the file,
  // or the definition would be gone with no recipe able to bring it back.
  WriteFile(project_file(), R"({"mcpServers": {"db": {"command": "node", "env": {"N": 5}}}})");
  const std::string before = ReadFile(project_file());
  auto entry = FindEntry(Entries(), "db", "project mcp.json");
  ASSERT_TRUE(entry.ok());
  MutationResult result;
  Error e = ApplyMutation(Request("disable", entry.value()), &result);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("mcp mutation: parse disable recipe server: ", 0), 0u) << e.Message();
  EXPECT_EQ(ReadFile(project_file()), before);

  // As if it had been disabled: gone from the file, its recipe stored.
  WriteFile(project_file(), R"({"mcpServers": {}})");
  auto recipe = DisabledRecipePath(home_.zolvane_home(), project_file(), "db");
  ASSERT_TRUE(recipe.ok());
  WriteFile(recipe.value(), R"({"version": 2, "server": {"command": "x"}})");
  e = ApplyMutation(Request("enable", entry.value()), &result);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(),
            "mcp mutation: disabled recipe for \"db\" was written by a newer Zolvane; upgrade to re-enable this server");
  // Version 0 is accepted where 2 was refused. The command from-recipe differs from the entry's
  // node, which shows that enable restores what the recipe holds and not what the request carries.
  WriteFile(recipe.value(), R"({"version": 0, "server": {"command": "from-recipe"}})");
  e = ApplyMutation(Request("enable", entry.value()), &result);
  EXPECT_FALSE(e) << e.Message();
  EXPECT_EQ(result.Server.Command, "from-recipe");
}

TEST_F(Mutations, CodexServersSwitchTheirOwnEnabledKey) {
  WriteFile(codex_file(), "# hand written\n[mcp_servers.cx]\ncommand = \"run\"\n");
  auto entry = FindEntry(Entries(), "cx", "");
  ASSERT_TRUE(entry.ok());
  MutationResult result;
  ASSERT_FALSE(ApplyMutation(Request("disable", entry.value()), &result));
  EXPECT_FALSE(result.Server.Enabled);
  EXPECT_EQ(result.Server.Name, "cx");
  EXPECT_NE(ReadFile(codex_file()).find("enabled = false"), std::string::npos);
  EXPECT_NE(ReadFile(codex_file()).find("# hand written"), std::string::npos);
  EXPECT_NE(::access((home_.zolvane_home() + "/mcp-disabled").c_str(), F_OK), 0);
  EXPECT_FALSE(Entries()[0].Enabled);
}

TEST_F(Mutations, FingerprintsGuardPreviewAndApply) {
  WriteFile(project_file(), R"({"mcpServers": {"db": {"command": "node"}}})");
  auto entry = FindEntry(Entries(), "db", "");
  ASSERT_TRUE(entry.ok());
  auto fp = ReadFingerprint(home_.zolvane_home(), entry.value());
  ASSERT_TRUE(fp.ok());
  EXPECT_EQ(fp->size(), 64u);
  WriteFile(project_file(), R"({"mcpServers": {"db": {"command": "changed"}}})");
  // The fingerprint was taken while the command was node and the file now says changed, so preview
  // and apply both stop with a Conflict. The preview still names the path but shows no old text.
  MutationRequest req = Request("delete", entry.value());
  req.Fingerprint = fp.value();
  MutationPreview preview;
  Error e = PreviewMutation(req, &preview);
  ASSERT_TRUE(e);
  EXPECT_EQ(preview.ErrorKind, "Conflict");
  EXPECT_EQ(preview.Path, project_file());
  EXPECT_TRUE(preview.Before.empty());
  MutationResult result;
  e = ApplyMutation(req, &result);
  ASSERT_TRUE(e);
  EXPECT_EQ(result.ErrorKind, "Conflict");
  EXPECT_NE(ReadFile(project_file()).find("changed"), std::string::npos);

  // An edit that changes no byte writes nothing and backs nothing up.
  MutationRequest same = Request("upsert", entry.value());
  same.Command = "changed";
  ASSERT_FALSE(ApplyMutation(same, &result));  // now in the editor's own layout
  ASSERT_FALSE(ApplyMutation(same, &result));
  EXPECT_FALSE(result.Changed);
  EXPECT_TRUE(result.BackupPath.empty());
}

TEST_F(Mutations, UpsertFindsItsTargetAndValidatesTheTransport) {
  WriteFile(home_.home() + "/.claude/.mcp.json", R"({"mcpServers": {"db": {"command": "user"}}})");
  WriteFile(codex_file(), "[mcp_servers.db]\ncommand = \"codex\"\n");
  // The name db now exists in the user file and in the Codex config, so a lookup by name alone
  // cannot choose between them.
  auto entries = Entries();
  auto ambiguous = EntryForUpsert(sources_, entries, "db", "");
  ASSERT_FALSE(ambiguous.ok());
  EXPECT_EQ(ambiguous.error().Message(), "mcp mutation: sourceDescription is required");
  EXPECT_EQ(FindEntry(entries, "db", "").error().Message(),
            "mcp mutation: server \"db\" is ambiguous; specify sourceDescription");
  auto user = EntryForUpsert(sources_, entries, " db ", "user mcp.json");
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user->Source, home_.home() + "/.claude/.mcp.json");

  // A new name in a file that does not exist yet.
  auto fresh = EntryForUpsert(sources_, entries, "new", "project mcp.json");
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->Source, project_file());
  // A file that does not exist has a fingerprint too, so creating it goes through the same guard
  // as editing it.
  auto fp = ReadFingerprint(home_.zolvane_home(), fresh.value());
  ASSERT_TRUE(fp.ok());
  EXPECT_EQ(fp.value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  MutationRequest sse = Request("upsert", fresh.value());
  sse.Transport = "sse";
  sse.URL = "https://example.com/sse";
  sse.Fingerprint = fp.value();
  MutationResult result;
  ASSERT_FALSE(ApplyMutation(sse, &result));
  // Three servers exist by now, the two named db and the new one; index 1 relies on the order in
  // which Discover returns them.
  EXPECT_EQ(Entries()[1].Transport, "sse");

  // A command or url of spaces counts as missing, an empty transport needs a command just as stdio
  // does, and transport names match by exact case, so HTTP is unsupported even with a url.
  struct Case {
    std::string transport, command, url, want;
  } cases[] = {
      {"stdio", "  ", "", "mcp mutation: command is required"},
      {"", "", "", "mcp mutation: command is required"},
      {"http", "x", " ", "mcp mutation: url is required"},
      {"HTTP", "x", "https://e.com", "mcp mutation: unsupported transport \"HTTP\""},
  };
  for (const Case& c : cases) {
    MutationRequest r = Request("upsert", fresh.value());
    r.Transport = c.transport;
    r.Command = c.command;
    r.URL = c.url;
    MutationPreview p;
    EXPECT_EQ(PreviewMutation(r, &p).Message(), c.want);
  }
  MutationPreview p;
  EXPECT_EQ(PreviewMutation(Request("rename", fresh.value()), &p).Message(),
            "mcp mutation: unsupported action \"rename\"");
  EXPECT_EQ(EntryForUpsert(sources_, entries, "x", "nowhere").error().Message(),
            "mcp mutation: unknown sourceDescription \"nowhere\"");
  EXPECT_EQ(FindEntry(entries, " ", "").error().Message(), "mcp mutation: server name is required");
}

TEST_F(Mutations, ClaudeCodesOwnStateFileIsNeverWritten) {
  const std::string state = home_.home() + "/.claude/.claude.json";
  const std::string text = R"({"mcpServers": {"mine": {"command": "x"}}})";
  WriteFile(state, text);
  auto entry = FindEntry(Entries(), "mine", "");
  ASSERT_TRUE(entry.ok());
  EXPECT_TRUE(entry->ReadOnly);
  for (const char* action : {"delete", "disable", "upsert"}) {
    MutationRequest r = Request(action, entry.value());
    // With a command set, the upsert cannot be refused merely for lacking one.
    r.Command = "y";
    MutationResult result;
    EXPECT_TRUE(ApplyMutation(r, &result)) << action;
  }
  EXPECT_EQ(ReadFile(state), text);
}

TEST(DisabledStore, SourceKeysAndNamesStayOnePathElement) {
  // Slash, backslash and colon each become one underscore, so the colon and backslash after C give
  // two in a row.
  EXPECT_EQ(DisabledSourceKey("C:\\Users\\me\\.mcp.json"), "C__Users_me_.mcp.json");
  EXPECT_EQ(DisabledSourceKey("/home/me/.mcp.json"), "_home_me_.mcp.json");
  auto ok = DisabledRecipePath("/h", "/p/.mcp.json", "db");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), "/h/mcp-disabled/_p_.mcp.json/db.json");
  // A server name with a separator is refused, not rewritten, whereas the separators of a source
  // path are replaced; there only the empty and dot values are refused.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) EXPECT_FALSE(DisabledRecipePath("/h", "/p", bad).ok()) << bad;
  for (const char* bad : {"", ".", ".."}) EXPECT_FALSE(DisabledRecipePath("/h", bad, "db").ok()) << bad;
  EXPECT_EQ(DisabledRecipePath(" ", "/p", "db").error().Message(), "mcp mutation: zolvane home is required");
}

}  // namespace
}  // namespace zv::mcpdiscovery
