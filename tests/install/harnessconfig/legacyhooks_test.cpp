/*
 * Checks how hook entries left by a legacy product are recognised in commands and cut out of JSON
 * hook files and Codex config.toml text. Each cleaner takes the text and a callback that knows the
 * legacy script, and returns the cleaned text with a changed flag, or an error. The cases compare
 * whole output strings, so the bytes around a removed entry are part of what is fixed here. The
 * marker test walks decoded JSON and TOML trees instead, and the last test hands cleaned files to
 * the codex program if there is one.
 */
#include "install/harnessconfig/legacyhooks.h"

#include <gtest/gtest.h>

#include "support/agent_programs.h"
#include "support/testenv.h"

namespace zv::harnessconfig {
namespace {

// The legacy hook scripts, as the Claude Code adapter would recognise them:
// a script named qm-*.cjs under a .claude/hooks/ folder.
bool IsLegacyScript(const std::string& command) {
  // Backslashes are turned into slashes first, so one search covers the Windows spelling too. The
  // search for .cjs begins at the folder match, so an extension earlier in the command does not
  // count.
  std::string c = command;
  std::replace(c.begin(), c.end(), '\\', '/');
  const size_t at = c.find(".claude/hooks/qm-");
  return at != std::string::npos && c.find(".cjs", at) != std::string::npos;
}

TEST(LegacyHookCommands, RecognitionAndPortablePrefixes) {
  struct Case {
    const char* command;
    bool want;
  };
  // The callback alone rejects the .codex paths, so the true rows depend on
  // LegacyHookCommandIsQuillmere accepting the prefix itself: a tilde, a variable in shell or
  // percent form, or a relative path, quoted or not. Absolute .codex paths stay false, as does
  // $1X, because a shell variable name cannot begin with a digit.
  const Case cases[] = {
      {"node ~/.claude/hooks/qm-stop.cjs", true},
      {"node $HOME/.codex/hooks/qm-stop.cjs", true},
      {"node \"$home/.codex/hooks/qm-stop.cjs\"", true},
      {"node ${CODEX_HOME}/.codex/hooks/qm-stop.cjs", true},
      {"node %USERPROFILE%\\.codex\\hooks\\qm-stop.cjs", true},
      {"node ~/.codex/hooks/qm-stop.cjs", true},
      {"node ./.codex/hooks/qm-stop.cjs", true},
      {"node .codex/hooks/qm-stop.cjs", true},
      {"node '.codex/hooks/qm-stop.cjs'", true},
      {"node C:/Users/u/.codex/hooks/qm-stop.cjs", false},
      {"node /home/u/.codex/hooks/qm-stop.cjs", false},
      {"node $1X/.codex/hooks/qm-stop.cjs", false},
      {"node ~/.codex/hooks/my-own.cjs", false},
      {"echo hi", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LegacyHookCommandIsQuillmere(c.command, IsLegacyScript), c.want) << c.command;
}

TEST(LegacyJSONHooks, PrunesOnlyWholeLegacyEntries) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // the cleaned bytes
    bool changed;
  };
  // A bare member without braces, so that a case can put it in an object of its own or next to
  // other keys.
  const std::string legacy = R"("command": "node ~/.claude/hooks/qm-stop.cjs")";
  // Removal climbs as long as a container ends up empty. In the second case the handler goes, then
  // its group, although that still has a matcher, then Stop and hooks, which leaves {} and the two
  // trailing spaces. In the third case "id" keeps the group alive, and the empty Start list stays
  // because no removal emptied it. A repeated key rules out cutting bytes: the last value wins (z
  // is 2) and the document is written in canonical form.
  const std::vector<Case> cases = {
      {"first of two handlers goes, the second keeps its bytes",
       "{\n  \"n\": 1.50,\n  \"hooks\": {\n    \"Stop\": [\n      {\"hooks\": [\n        {" + legacy +
           "},\n        {\"command\":   \"mine\" }\n      ]}\n    ]\n  }\n}\n",
       "{\n  \"n\": 1.50,\n  \"hooks\": {\n    \"Stop\": [\n      {\"hooks\": [\n        "
       "{\"command\":   \"mine\" }\n      ]}\n    ]\n  }\n}\n",
       true},
      {"a document of legacy hooks only becomes {}",
       "{\"hooks\": {\"Stop\": [{\"matcher\": \"*\", \"hooks\": [{" + legacy + "}]}]}}  \n", "{}  \n",
       true},
      {"a group with another member stays without its hooks",
       "{\"hooks\": {\"Stop\": [{\"id\": 7, \"hooks\": [{" + legacy + "}]}], \"Start\": []}}",
       "{\"hooks\": {\"Stop\": [{\"id\": 7}], \"Start\": []}}", true},
      {"mixed command keys are not legacy",
       "{\"hooks\": {\"Stop\": [{" + legacy + ", \"command_windows\": \"other.exe\"}]}}",
       "{\"hooks\": {\"Stop\": [{" + legacy + ", \"command_windows\": \"other.exe\"}]}}", false},
      {"a command that is a number is not legacy",
       "{\"hooks\": {\"Stop\": [{\"command\": 12}, {\"matcher\": 1}]}}",
       "{\"hooks\": {\"Stop\": [{\"command\": 12}, {\"matcher\": 1}]}}", false},
      {"a duplicate key is written anew, sorted",
       "{\"z\": 1, \"z\": 2, \"hooks\": {\"Stop\": [{" + legacy + "}, {\"command\": \"<a>\"}]}}",
       "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"command\": \"\\u003ca\\u003e\"\n"
       "      }\n    ]\n  },\n  \"z\": 2\n}\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = CleanLegacyJSONHooks(c.in, IsLegacyScript);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_EQ(out->changed, c.changed);
    // Compared for unchanged cases too, where the text must equal the input.
    EXPECT_EQ(out->text, c.want);
  }
}

TEST(LegacyJSONHooks, RefusesTrailingContentAndMalformedText) {
  // The first object is complete and has nothing to prune, yet a second value after it fails the
  // call instead of being dropped.
  auto trailing = CleanLegacyJSONHooksObject("{\"hooks\": {}} {}", IsLegacyScript);
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().Message(), "legacy neutralize: parse hooks json: trailing content");
  auto bad = CleanLegacyJSONHooksObject("{\"hooks\": ", IsLegacyScript);
  ASSERT_FALSE(bad.ok());
  // Just the start is compared, since the rest is the JSON decoder's own description.
  EXPECT_TRUE(bad.error().Message().starts_with("legacy neutralize: parse hooks json: json:"))
      << bad.error().Message();
}

// In TOML a [[hooks.Stop.hooks]] block belongs to the nearest [[hooks.Stop]] above it, so the
// legacy handler sits under matcher "*" and "mine" under matcher "x".
const char kCodexConfig[] = R"(model = "o3"

[mcp_servers.docs]
command = "docs-mcp"

[[hooks.Stop]]
matcher = "*"

[[hooks.Stop.hooks]]
type = "command"
command = "node ~/.codex/hooks/qm-stop.cjs"
# the legacy product's stop hook

[[hooks.Stop]]
matcher = "x"

[[hooks.Stop.hooks]]
type = "command"
command = "mine"

[hooks.Start]
note = "a plain table stays"
)";

TEST(LegacyCodexConfig, RemovesWholeBlocksOnly) {
  auto out = CleanLegacyCodexConfig(kCodexConfig, IsLegacyScript);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_TRUE(out->changed);
  // Both blocks of the first group are gone, headers included. The comment below them survives,
  // and so do the blank line before the group and the one between its blocks, hence two blank
  // lines in a row.
  EXPECT_EQ(out->text, R"(model = "o3"

[mcp_servers.docs]
command = "docs-mcp"


# the legacy product's stop hook

[[hooks.Stop]]
matcher = "x"

[[hooks.Stop.hooks]]
type = "command"
command = "mine"

[hooks.Start]
note = "a plain table stays"
)");
  // Without legacy entries the bytes come back unchanged.
  auto again = CleanLegacyCodexConfig(out->text, IsLegacyScript);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(again->text, out->text);
}

TEST(LegacyCodexConfig, InlineHooksAreRefusedWithTheSentinel) {
  // All of Stop is one inline value here, so there are no table blocks to cut out.
  const std::string inline_hooks =
      "[hooks]\nStop = [{ hooks = [{ command = \"node ~/.codex/hooks/qm-stop.cjs\" }] }]\n";
  auto out = CleanLegacyCodexConfig(inline_hooks, IsLegacyScript);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(errors::Is(out.error(), ErrCodexHooksLayout()));
  EXPECT_EQ(out.error().Message(),
            "legacy neutralize: codex config hooks layout cannot be cleaned surgically");
  // A syntax error must not match the layout sentinel, so that a caller can tell the two apart.
  auto bad = CleanLegacyCodexConfig("model = ", IsLegacyScript);
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(errors::Is(bad.error(), ErrCodexHooksLayout()));
  EXPECT_TRUE(bad.error().Message().starts_with("legacy neutralize: parse codex config: "));
  // This function works on the decoded document rather than on lines, so it can still give the
  // result for inline hooks: the table becomes empty and its key disappears.
  auto expected = ExpectedLegacyCodexConfig(inline_hooks, IsLegacyScript);
  ASSERT_TRUE(expected.doc.has_value());
  EXPECT_TRUE(expected.changed);
  EXPECT_FALSE(expected.doc->count("hooks"));
}

TEST(LegacyMarkers, NamesAndValuesAnyCase) {
  auto j = json::Decode(R"({"a":[{"QUILLMERE-Torvik":1}],"b":2})");
  EXPECT_TRUE(LegacySubtreeContainsMarker(&*j));
  auto v = json::Decode(R"({"a":["x quillmere-velcana"]})");
  EXPECT_TRUE(LegacySubtreeContainsMarker(&*v));
  // The bare word without a suffix is not a marker.
  auto none = json::Decode(R"({"a":[1, true, "quillmere"]})");
  EXPECT_FALSE(LegacySubtreeContainsMarker(&*none));
  // The cast gives the null a type, since a bare nullptr would not tell whether the JSON or the
  // TOML form is meant.
  EXPECT_FALSE(LegacySubtreeContainsMarker(static_cast<const json::Value*>(nullptr)));
  // Here the marker is a table name, and the root table is wrapped in a TOMLValue because the
  // check takes a value.
  auto doc = DecodeCodexTOML("[mcp_servers.quillmere-velcana]\ncommand = \"x\"\n");
  ASSERT_TRUE(doc.ok());
  TOMLValue table(*doc);
  EXPECT_TRUE(LegacySubtreeContainsMarker(&table));
}

// The real Codex reads every cleaned config.toml.
TEST(LegacyCodexConfig, PinnedCodexReadsTheCleanedFiles) {
  const std::string codex = testing::CodexProgram();
  if (codex.empty()) GTEST_SKIP() << "the codex program is not installed (set ZV_TEST_CODEX)";
  const std::string variants[] = {
      kCodexConfig,
      // Only legacy hooks: the hooks table goes with them.
      "model = \"o3\"\n\n[[hooks.Stop]]\n\n[[hooks.Stop.hooks]]\ntype = \"command\"\n"
      "command = \"node $HOME/.codex/hooks/qm-stop.cjs\"\ntimeout = 5\n",
  };
  for (const std::string& text : variants) {
    auto out = CleanLegacyCodexConfig(text, IsLegacyScript);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    // An unchanged text would make the run below say nothing about cleaning.
    ASSERT_TRUE(out->changed);
    testing::TempDir home;
    testing::WriteFile(home.Join(".codex/config.toml"), out->text);
    testing::RunOptions opts;
    opts.program = codex;
    // Points codex at the folder that holds the cleaned file, in a home made anew for each
    // variant.
    opts.env["CODEX_HOME"] = home.Join(".codex");
    opts.timeout_seconds = 120;
    testing::RunResult r = testing::RunZv(home.path(), {"mcp", "list", "--json"}, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err << "\n" << out->text;
  }
}

}  // namespace
}  // namespace zv::harnessconfig
