/*
 * Builds throwaway homes holding kit manifests, Markdown, TOML and JSON files, runs the listing
 * calls over them and compares the rows with tables written by hand. A Home is made first and
 * supplies the paths; the tests write their files under it and then pass the kits folder, the
 * product home and often a log to a List call. Rows come from three places, namely the kits, the
 * product home and the folders of the installed runtimes, and the Origin, Runtime and Path fields
 * tell them apart. The smaller helpers for previews, front matter, TOML values and names are
 * tested directly, with strings in place of a listing.
 */
#include "core/browsers/browsers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::browsers {
namespace {

const ctx::Context kBg = ctx::Context::Background();

// A private user home whose product home is the default one, so the
// runtimes' folders are shown unless a test moves the home elsewhere; none
// of the variables that switch them on is set.
struct Home {
  // Members initialise in the order they are declared, so home has to stay ahead of user and zv,
  // which read from it, and user ahead of kits.
  testing::ScopedHome home;
  testing::ScopedEnv env;
  std::string user = home.home();
  std::string zv = home.zolvane_home();
  std::string kits = user + "/kits";
  Home() {
    // Any one of these three is enough to bring in the runtimes' folders, so a value inherited
    // from the shell that runs the tests would add rows or look in the wrong place.
    for (const char* v : {"CODEX_HOME", "ZOLVANE_CLAUDE_HOME", "ZOLVANE_PLUGIN_DIR"}) env.Unset(v);
  }
  void Write(const std::string& rel, const std::string& text) const {
    testing::WriteFile(user + "/" + rel, text);
  }
};

// Two kits (one extends the other, adding an agent), one whose agents are
// no list of entries, and one that does not parse.
void WriteKits(const Home& h) {
  // Has no exports, so it is a kit that loads and yields no rows.
  h.Write("kits/core/kit.yaml", "name: core\nversion: 1.0.0\ndescription: c\n");
  // Two of the four agent entries give rows: code-reviewer, and no-path with an empty Path and
  // empty Content. The entry without a name and the bare string give none.
  h.Write("kits/torvik/kit.yaml",
          "name: torvik\nversion: 1.0.0\ndescription: t\n"
          "exports:\n"
          "  agents:\n"
          "    - {name: code-reviewer, path: agents/code-reviewer.md}\n"
          "    - {path: agents/anon.md}\n"
          "    - {name: no-path}\n"
          "    - plain\n"
          "  commands:\n"
          "    - {name: git-commit, path: commands/git-commit.md}\n"
          "    - {name: escape, path: ../../secret.md}\n");
  // The description is there to be left out: the row's Description is expected to be empty while
  // its Content still holds the front matter.
  h.Write("kits/torvik/agents/code-reviewer.md",
          "---\ndescription: kit rows carry none\n---\nreview\n");
  h.Write("kits/torvik/commands/git-commit.md", "commit it");
  // From kits/torvik, the path ../../secret.md leads exactly here. Because the file exists, empty
  // Content for the escape command shows a refusal and not a missing file.
  h.Write("secret.md", "outside the kit");
  // Through extends, velcana also lists torvik's two agents under its own ID prefix; with planner
  // appended it has three agent rows.
  h.Write("kits/velcana/kit.yaml",
          "name: velcana\nversion: 1.0.0\ndescription: v\nextends: torvik\n"
          "appends:\n  agents:\n    - {name: planner, path: agents/planner.md}\n");
  h.Write("kits/velcana/agents/planner.md", "plan");
  // Valid YAML with a scalar where a list belongs, so the kit itself loads and must not be named
  // in the log.
  h.Write("kits/stringy/kit.yaml",
          "name: stringy\nversion: 1.0.0\ndescription: s\nexports:\n  agents: just-a-string\n");
  h.Write("kits/broken/kit.yaml", "name: [unclosed\n");
}

// The ID alone is not unique: user/review is listed once with an empty runtime and once for
// claude-code. The result points into rows, so it is good only while that vector is alive and
// unchanged; null means no such pair.
template <typename Row>
const Row* Find(const std::vector<Row>& rows, const std::string& id, const std::string& runtime) {
  for (const Row& r : rows) {
    if (r.ID == id && r.Runtime == runtime) return &r;
  }
  return nullptr;
}

TEST(BrowsersAgents, RowsOfEveryKind) {
  Home h;
  WriteKits(h);
  h.Write(".zolvane/agents/review.md", "---\ndescription: home rows carry none\n---\n");
  h.Write(".zolvane/agents/notes.txt", "not an agent");
  // The folder's own name ends in .md, so a filter on the extension alone would let it through.
  h.Write(".zolvane/agents/sub.md/x.md", "a folder, skipped");
  h.Write(".claude/agents/review.md", "---\ndescription: \"Reviews code\"\n---\nbody");
  h.Write(".codex/agents/planner.toml", "name = 'p'\ndescription = 'Plans work'\n");
  // Without spaces around the equals sign the value is not picked up; the row is still listed,
  // with an empty description.
  h.Write(".codex/agents/tight.toml", "description='no spaces'\n");
  h.Write(".claude/plugins/zv-torvik/agents/helper.md", "---\ndescription: Helps\n---\n");
  // A .codex folder inside a plugin makes the row a codex one, though the plugin sits under
  // .claude. The description is found below a table header.
  h.Write(".claude/plugins/zv-torvik/.codex/agents/runner.toml",
          "[agent]\ndescription = \"Runs\"\n");
  // Nothing follows the zv- prefix, so the kit name is empty and the ID has two slashes in a row,
  // claude-code//bare. The plugin named other has no prefix to cut, and its whole folder name
  // becomes the kit.
  h.Write(".claude/plugins/zv-/agents/bare.md", "x");
  h.Write(".claude/plugins/other/agents/o.md", "x");

  io::StringWriter log;
  Result<std::vector<AgentSummary>> rows = ListAgents(kBg, h.kits, h.zv, {.Log = &log});
  ASSERT_TRUE(rows.ok());

  struct Want {
    std::string id, runtime, name, description, path, kit, source, origin;
  };
  // Path has a different base for each kind of row. Kit rows are relative to the kit folder,
  // plugin rows start with the plugin's folder name, and the codex home rows keep .codex/ in
  // front. The two user/review rows come from different folders yet share the path
  // agents/review.md.
  const std::vector<Want> want = {
      {"torvik/code-reviewer", "", "code reviewer", "", "agents/code-reviewer.md", "torvik", "kit",
       "catalog"},
      {"torvik/no-path", "", "no path", "", "", "torvik", "kit", "catalog"},
      {"velcana/code-reviewer", "", "code reviewer", "", "agents/code-reviewer.md", "velcana",
       "kit", "catalog"},
      {"velcana/no-path", "", "no path", "", "", "velcana", "kit", "catalog"},
      {"velcana/planner", "", "planner", "", "agents/planner.md", "velcana", "kit", "catalog"},
      {"user/review", "", "review", "", "agents/review.md", "", "user", "user"},
      {"user/review", "claude-code", "review", "Reviews code", "agents/review.md", "", "user",
       "user"},
      {"codex/global/planner", "codex", "planner", "Plans work", ".codex/agents/planner.toml", "",
       "user", "installed"},
      {"codex/global/tight", "codex", "tight", "", ".codex/agents/tight.toml", "", "user",
       "installed"},
      {"claude-code/torvik/helper", "claude-code", "helper", "Helps", "zv-torvik/agents/helper.md",
       "torvik", "kit", "installed"},
      {"codex/torvik/runner", "codex", "runner", "Runs", "zv-torvik/.codex/agents/runner.toml",
       "torvik", "kit", "installed"},
      {"claude-code//bare", "claude-code", "bare", "", "zv-/agents/bare.md", "", "kit",
       "installed"},
      {"claude-code/other/o", "claude-code", "o", "", "other/agents/o.md", "other", "kit",
       "installed"},
  };
  // With thirteen distinct ID and runtime pairs wanted, an equal count plus a hit for each pair
  // leaves no room for an extra row. This is what proves that notes.txt, anon.md and the sub.md
  // folder are absent.
  EXPECT_EQ(rows->size(), want.size());
  for (const Want& w : want) {
    const AgentSummary* r = Find(*rows, w.id, w.runtime);
    // ASSERT leaves the test on null, which keeps the field checks below from reading through a
    // null pointer.
    ASSERT_NE(r, nullptr) << w.id << " " << w.runtime;
    EXPECT_EQ(r->Name, w.name) << w.id;
    EXPECT_EQ(r->Description, w.description) << w.id;
    EXPECT_EQ(r->Path, w.path) << w.id;
    EXPECT_EQ(r->Kit, w.kit) << w.id;
    EXPECT_EQ(r->Source, w.source) << w.id;
    EXPECT_EQ(r->Origin, w.origin) << w.id;
    EXPECT_TRUE(r->Tags.empty());
  }
  // Content is the whole file, front matter included. The unchecked dereferences here lean on the
  // loop above, which has already found these pairs.
  EXPECT_EQ(Find(*rows, "torvik/code-reviewer", "")->Content,
            "---\ndescription: kit rows carry none\n---\nreview\n");
  EXPECT_EQ(Find(*rows, "torvik/no-path", "")->Content, "");
  EXPECT_EQ(Find(*rows, "velcana/planner", "")->Content, "plan");
  // Compares neighbours with less-or-equal, not strictly less, because the two user/review rows
  // have equal IDs.
  for (size_t i = 1; i < rows->size(); ++i) EXPECT_LE((*rows)[i - 1].ID, (*rows)[i].ID);
  // The kit that does not load is named; the kits that load are not, and
  // agents that are no list give no rows.
  EXPECT_NE(log.str().find("[browsers] load kit \"broken\": "), std::string::npos) << log.str();
  EXPECT_EQ(log.str().find("velcana"), std::string::npos);
  EXPECT_EQ(log.str().find("stringy"), std::string::npos);
}

TEST(BrowsersCommands, RowsMetadataAndOverrides) {
  Home h;
  WriteKits(h);
  h.Write(".zolvane/commands/git-commit.md", "---\ndescription: 'Commit staged work'\n---\n");
  h.Write(".zolvane/commands/empty.md", "");
  // The byte order mark comes before the opening dashes, so the block is not taken as front matter
  // and the row has no description.
  h.Write(".zolvane/commands/bom.md", "\xEF\xBB\xBF---\ndescription: hidden\n---\n");
  h.Write(".zolvane/commands/locked-file.md", "has bytes");
  // With all permission bits cleared, an ordinary user can list the name but not open the file,
  // which tests that one failed read still leaves a row.
  ASSERT_EQ(::chmod((h.zv + "/commands/locked-file.md").c_str(), 0), 0);
  const std::string harness = h.user + "/elsewhere/claude";
  const std::string plugins = h.user + "/elsewhere/plugins";
  // The spaces around the value must be trimmed before use, or the deploy-prod row below would not
  // be found.
  h.env.Set("ZOLVANE_CLAUDE_HOME", " " + harness + " ");
  h.env.Set("ZOLVANE_PLUGIN_DIR", plugins);
  // The expected Path still reads .claude/commands/deploy-prod.md, although the file is read from
  // the folder named by the variable.
  h.Write("elsewhere/claude/commands/deploy-prod.md", "---\ndescription: Ship\n---\n");
  h.Write(".claude/commands/ignored.md", "the default harness home is overridden");
  h.Write("elsewhere/plugins/zv-torvik/commands/lint.md", "x");
  // Within a plugin, commands under .zolvane are listed for codex and those directly under
  // commands for claude-code.
  h.Write("elsewhere/plugins/zv-torvik/.zolvane/commands/fmt.md", "y");

  io::StringWriter log;
  Result<std::vector<CommandSummary>> rows = ListCommands(kBg, h.kits, h.zv, {.Log = &log});
  ASSERT_TRUE(rows.ok());
  struct Want {
    std::string id, runtime, description, category, path, kit, source, origin;
  };
  // Category is filled in on the user rows alone: user/git-commit gets git and deploy-prod gets
  // deploy, while torvik/git-commit stays empty. A user command without a hyphen, such as bom, has
  // none either.
  std::vector<Want> want = {
      {"torvik/git-commit", "", "", "", "commands/git-commit.md", "torvik", "kit", "catalog"},
      {"torvik/escape", "", "", "", "../../secret.md", "torvik", "kit", "catalog"},
      {"velcana/git-commit", "", "", "", "commands/git-commit.md", "velcana", "kit", "catalog"},
      {"velcana/escape", "", "", "", "../../secret.md", "velcana", "kit", "catalog"},
      {"user/git-commit", "", "Commit staged work", "git", "commands/git-commit.md", "", "user",
       "user"},
      {"user/empty", "", "", "", "commands/empty.md", "", "user", "user"},
      {"user/bom", "", "", "", "commands/bom.md", "", "user", "user"},
      {"user/deploy-prod", "claude-code", "Ship", "deploy", ".claude/commands/deploy-prod.md", "",
       "user", "user"},
      {"claude-code/torvik/lint", "claude-code", "", "", "zv-torvik/commands/lint.md", "torvik",
       "kit", "installed"},
      {"codex/torvik/fmt", "codex", "", "", "zv-torvik/.zolvane/commands/fmt.md", "torvik", "kit",
       "installed"},
  };
  // A root user reads the locked file anyway; its row is then ordinary.
  const bool locked = ::geteuid() != 0;
  // A failed read replaces both derived fields: the message becomes the description, and the
  // category is flagged in place of the locked that the name locked-file would give.
  want.push_back({"user/locked-file", "", locked ? "Unable to read command file" : "",
                  locked ? "flagged" : "locked", "commands/locked-file.md", "", "user", "user"});
  // Ten rows in the table and the locked one make eleven. The count is also what shows that
  // ignored.md, in the overridden default folder, was not listed.
  EXPECT_EQ(rows->size(), want.size());
  for (const Want& w : want) {
    const CommandSummary* r = Find(*rows, w.id, w.runtime);
    ASSERT_NE(r, nullptr) << w.id << " " << w.runtime;
    EXPECT_EQ(r->Description, w.description) << w.id;
    EXPECT_EQ(r->Category, w.category) << w.id;
    EXPECT_EQ(r->Path, w.path) << w.id;
    EXPECT_EQ(r->Kit, w.kit) << w.id;
    EXPECT_EQ(r->Source, w.source) << w.id;
    EXPECT_EQ(r->Origin, w.origin) << w.id;
  }
  EXPECT_EQ(Find(*rows, "torvik/git-commit", "")->Content, "commit it");
  // The kit source refuses a path out of the kit folder.
  EXPECT_EQ(Find(*rows, "torvik/escape", "")->Content, "");
  EXPECT_NE(log.str().find("[browsers] load kit \"broken\" for commands: "), std::string::npos);
  // The standard logger's date and time lead the line.
  EXPECT_TRUE(log.str().size() > 20 && log.str()[4] == '/' && log.str()[19] == ' ') << log.str();
}

TEST(BrowsersGlobal, OnlyForTheDefaultHomeOrAVariable) {
  Home h;
  h.Write(".claude/agents/a.md", "x");
  h.Write("other/agents/b.md", "x");
  struct Case {
    std::string home, var;
    bool global;
  };
  // The first three spell the same default folder in different ways, so the comparison must ignore
  // a trailing slash and resolve the dot-dot. The rest use another home, where one variable at a
  // time has to be enough.
  const std::vector<Case> cases = {
      {h.zv, "", true},
      {h.zv + "/", "", true},
      {h.user + "/.zolvane/../.zolvane", "", true},
      {h.user + "/other", "", false},
      {h.user + "/other", "ZOLVANE_CLAUDE_HOME", true},
      {h.user + "/other", "CODEX_HOME", true},
      {h.user + "/other", "ZOLVANE_PLUGIN_DIR", true},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that each case has its own guard; a variable left over from one
    // case would let the next pass without its own.
    testing::ScopedEnv env;
    // One value serves all three variables. For CODEX_HOME and ZOLVANE_PLUGIN_DIR, agent a is
    // still found through the default .claude folder, since the harness variable stays unset.
    if (!c.var.empty()) env.Set(c.var, h.user + "/.claude");
    EXPECT_EQ(ShouldIncludeGlobalSurfaces(c.home), c.global) << c.home << " " << c.var;
    Result<std::vector<AgentSummary>> rows = ListAgents(kBg, "", c.home);
    ASSERT_TRUE(rows.ok());
    // Looks for agent a in particular and not for an empty list, because the other home has an
    // agent of its own, b.md.
    EXPECT_EQ(Find(*rows, "user/a", "claude-code") != nullptr, c.global) << c.home << c.var;
  }
  // An empty home gives no home or user-level rows, and a missing kits
  // directory no kit rows, without failing.
  io::StringWriter log;
  // The .claude agent written above is still on disk, so an empty result shows that an empty home
  // does not count as the default one.
  Result<std::vector<AgentSummary>> none = ListAgents(kBg, h.user + "/no-kits", "", {.Log = &log});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  {
    testing::ScopedEnv env;
    // Without HOME there is no default to compare with or to build on: even the usual product home
    // is not recognised, and both resolvers return an error, as no variable overrides them.
    env.Unset("HOME");
    EXPECT_FALSE(ShouldIncludeGlobalSurfaces(h.zv));
    EXPECT_FALSE(ResolveClaudeHarnessHome().ok());
    EXPECT_FALSE(ResolvePluginsRoot().ok());
  }
}

TEST(BrowsersContent, PreviewsAreBoundedAndFreeOfNul) {
  Home h;
  std::string big(40000, 'a');
  big[10] = '\0';
  big[40] = '\0';
  // This is the last byte inside the limit, a marker that shows where the cut falls.
  big[32767] = 'z';
  h.Write(".zolvane/agents/big.md", big);
  std::string preview = ReadUserContent(h.zv + "/agents/big.md");
  // The text is cut first and the two zero bytes are removed afterwards, which gives 32768 - 2 =
  // 32766 bytes ending in z. Removing them first would let two more letters in and leave an a at
  // the end.
  EXPECT_EQ(preview.size(), kPreviewLimit - 2);
  EXPECT_EQ(preview.find('\0'), std::string::npos);
  EXPECT_EQ(preview.back(), 'z');
  // An empty path and a missing file both give empty text, so a caller cannot tell them from an
  // empty file.
  EXPECT_EQ(ReadUserContent(""), "");
  EXPECT_EQ(ReadUserContent(h.user + "/missing.md"), "");
  // A cut on bytes may split a character.
  std::string wide = std::string(kPreviewLimit - 1, 'a') + "\xC3\xA9";
  EXPECT_EQ(SanitizeContentPreview(wide), std::string(kPreviewLimit - 1, 'a') + "\xC3");
}

TEST(BrowsersContent, FrontMatterAndTomlValues) {
  struct Case {
    std::string content, key, front, toml;
  };
  // Each text goes through both readers. The front matter reader must find the block at the top,
  // allows spaces and carriage returns around the dashes, strips both layers of quotes from
  // "'quoted'" and does not join a value folded onto the next line. The TOML reader needs one
  // space before the equals sign, as none or two give nothing, and takes the first match whatever
  // table it is in.
  const std::vector<Case> cases = {
      {"---\ndescription: plain\n---\n", "description", "plain", ""},
      {"  ---  \n  description:   \"'quoted'\"  \n---\n", "description", "quoted", ""},
      {"---\nname: x\n---\ndescription: after the block\n", "description", "", ""},
      {"\xEF\xBB\xBF---\ndescription: bom\n---\n", "description", "", ""},
      {"---\ndescriptions: other key\n---\n", "description", "", ""},
      {"---\ndescription:\n  folded\n---\n", "description", "", ""},
      {"---\r\ndescription: crlf\r\n---\r\n", "description", "crlf", ""},
      {"description = 'single'\n", "description", "", "single"},
      {"description=\"tight\"\n", "description", "", ""},
      {"[a]\nx = 1\n[b]\n  description = \"in a table\"\ndescription = \"later\"\n",
       "description", "", "in a table"},
      {"description  = \"two spaces\"\n", "description", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FrontmatterValue(c.content, c.key), c.front) << c.content;
    EXPECT_EQ(TomlStringValue(c.content, c.key), c.toml) << c.content;
  }
}

TEST(BrowsersContent, NamesAndCategories) {
  struct Case {
    std::string in, display, category;
  };
  // Hyphens turn into spaces and the ends are trimmed, so -Edge- becomes Edge, but a--b keeps both
  // inner spaces. The category is the text before the first hyphen, which is empty for -Edge- and
  // also when there is no hyphen.
  const std::vector<Case> cases = {
      {"code-reviewer", "code reviewer", "code"},
      {"-Edge-", "Edge", ""},
      {"plain", "plain", ""},
      {"a--b", "a  b", "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DisplayName(c.in), c.display);
    EXPECT_EQ(CategoryFromCommandID(c.in), c.category);
  }
}

}  // namespace
}  // namespace zv::browsers

namespace zv::browsers {
namespace {

TEST(BrowsersMcp, KitAndHomeServersWithMaskedEnv) {
  Home h;
  h.Write("kits/core/kit.yaml", "name: core\nversion: 1.0.0\ndescription: c\n");
  // The file mcp/search.json is never written: the kit's row is built from the manifest entry
  // alone, hence the status declared and no command.
  h.Write("kits/torvik/kit.yaml",
          "name: torvik\nversion: 1.0.0\ndescription: t\n"
          "exports:\n  mcp_servers:\n    - {name: search, path: mcp/search.json}\n");
  h.Write(".zolvane/.mcp.json",
          R"({"mcpServers":{"gh":{"command":"gh-mcp","args":["serve"],)"
          R"("env":{"GITHUB_TOKEN":"t1","github_token":"t2","OPENAI_API_KEY":"k",)"
          R"("TOKEN":"plain","LOG_LEVEL":"debug"}},"bare":{"command":"x"}}})");
  io::StringWriter log;
  Result<std::vector<McpServerSummary>> rows = ListMcpServers(kBg, h.kits, h.zv, {.Log = &log});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 3u);
  // Fixed indexes work because the rows come in ID order: torvik/search, user/bare, user/gh,
  // although gh stands before bare in the file.
  EXPECT_EQ((*rows)[0], (McpServerSummary{.ID = "torvik/search", .Name = "search",
                                          .Status = "declared", .Origin = "kit", .Kit = "torvik"}));
  EXPECT_EQ((*rows)[1], (McpServerSummary{.ID = "user/bare", .Name = "bare", .Command = "x",
                                          .Status = "configured", .Origin = "user"}));
  EXPECT_EQ((*rows)[2].ID, "user/gh");
  EXPECT_EQ((*rows)[2].Args, std::vector<std::string>{"serve"});
  // Masking goes by the variable's name, in either letter case, and swaps the whole value for
  // three stars; the names themselves stay visible.
  EXPECT_EQ((*rows)[2].Env, (std::map<std::string, std::string>{{"GITHUB_TOKEN", "***"},
                                                                {"github_token", "***"},
                                                                {"OPENAI_API_KEY", "***"},
                                                                {"TOKEN", "plain"},
                                                                {"LOG_LEVEL", "debug"}}));
  EXPECT_EQ(log.str(), "");

  // A file of the wrong shape gives no home rows and one line; one without
  // mcpServers gives none and no line.
  struct Case {
    std::string text;
    bool logged;
  };
  // In the first text a number among the arguments spoils the whole file, so server a is not
  // listed even in part.
  for (const Case& c : std::vector<Case>{{R"({"mcpServers":{"a":{"args":[1]}}})", true},
                                         {"not json", true},
                                         {R"({"other":1})", false}}) {
    h.Write(".zolvane/.mcp.json", c.text);
    io::StringWriter l;
    Result<std::vector<McpServerSummary>> home_only = ListMcpServers(kBg, "", h.zv, {.Log = &l});
    ASSERT_TRUE(home_only.ok());
    EXPECT_TRUE(home_only->empty()) << c.text;
    // Compares found with expected as two booleans, so the same line checks that the message
    // appears for the first two texts and is absent for the third.
    EXPECT_EQ(l.str().find("[browsers] parse " + h.zv + "/.mcp.json: ") != std::string::npos,
              c.logged)
        << c.text << l.str();
  }
}

TEST(BrowsersWorkflows, HomeFilesOnly) {
  Home h;
  h.Write(".zolvane/workflows/review.md", "r");
  h.Write(".zolvane/workflows/plan.yaml", "p");
  // Both extensions come off, which makes the ID user/flow and not user/flow.yaml.
  h.Write(".zolvane/workflows/flow.yaml.md", "f");
  h.Write(".zolvane/workflows/notes.txt", "n");
  h.Write(".zolvane/workflows/sub/x.md", "s");
  Result<std::vector<WorkflowSummary>> rows = ListWorkflows(kBg, "", h.zv);
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> ids;
  for (const WorkflowSummary& w : *rows) ids.push_back(w.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"user/flow", "user/plan", "user/review"}));
  EXPECT_EQ((*rows)[1], (WorkflowSummary{.ID = "user/plan", .Name = "plan",
                                         .Path = "workflows/plan.yaml", .Content = "p",
                                         .Source = "user"}));
}

}  // namespace
}  // namespace zv::browsers
