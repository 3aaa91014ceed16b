/*
 * Runs whole emissions through the shared project fixture and compares the files, the report and
 * the ownership index they leave, for rules, agents, sidecars, scripts, stale files and MCP
 * servers. Many tests emit once, change the kit, the exports or a user's file, and emit again,
 * because the second run must tell the kit's own untouched output from edits by what the first one
 * recorded. The exports map decides which kit files take part, so dropping an entry there makes
 * its output stale. Front matter and model mapping are also tested directly on strings.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "adapters/cursor/agents.h"
#include "adapters/cursor/emission.h"
#include "adapters/framework/sha.h"
#include "emitter_fixture.h"

namespace zv::cursor {
namespace {

using testfixture::Contains;
using testfixture::CursorProject;
using testfixture::Entry;
using testfixture::List;

class CursorContent : public CursorProject {};

TEST_F(CursorContent, RulesLandAsMdcFiles) {
  Kit("rules/a.md", "A\n");
  Kit("rules/b.mdc", "B\n");
  // The second argument names the output, so a.md lands as Alpha.mdc. Without it the file's own
  // name is used and .md becomes .mdc. The trailing slash marks the third entry as a directory,
  // which is skipped with a warning and does not fail the emission.
  exports = {{"rules", List({Entry("rules/a.md", "Alpha"), Entry("rules/b.mdc"),
                             Entry("rules/")})}};
  framework::EmitReport r = MustEmit();
  EXPECT_EQ(Read(cursor + "/rules/Alpha.mdc"), "A\n");
  EXPECT_EQ(Read(cursor + "/rules/b.mdc"), "B\n");
  EXPECT_TRUE(Contains(r.Warnings,
                       "cursor: directory rule entry \"rules/\" skipped (rules are individual "
                       ".mdc files)"));
  // The two rules and the ownership index; the skipped directory does not count.
  EXPECT_EQ(r.FilesWritten, 3);
}

TEST_F(CursorContent, MissingRuleFailsWithItsPathAndKit) {
  exports = {{"rules", List({Entry("rules/none.md")})}};
  auto r = Emit();
  ASSERT_FALSE(r.ok());
  // Checked as a prefix, since the system's reason for the failed read follows.
  EXPECT_EQ(r.error().Message().rfind(
                "cursor emitter: read rule \"rules/none.md\" from kit \"demo\": ", 0),
            0u)
      << r.error().Message();
}

TEST_F(CursorContent, ParentKitSuppliesFilesTheKitLacks) {
  // The third argument puts the file into the kit "base". The kit being emitted has no such rule
  // and reaches it through extends alone.
  Kit("rules/base.md", "from parent\n", "base");
  extends = "base";
  exports = {{"rules", List({Entry("rules/base.md")})}};
  MustEmit();
  EXPECT_EQ(Read(cursor + "/rules/base.mdc"), "from parent\n");
}

TEST_F(CursorContent, AgentsLoseToolListsAndGetCursorModels) {
  Kit("agents/cr.md",
      "---\nname: cr\ntools:\n  - Read\n  - Bash\nmodel: sonnet\n---\nReview code.\n");
  Kit("agents/fast.md", "---\nmodel: fast\n---\nGo.\n");
  exports = {{"agents", List({Entry("agents/cr.md", "Code Reviewer"), Entry("agents/fast.md")})}};
  framework::EmitRequest req = Request();
  // The override key is the display name "Code Reviewer" in lower case with a dash. Neither the
  // file name cr.md nor the name in the front matter is used for it.
  req.AgentModelOverrides =
      std::map<std::string, agentmodel::Override>{{"code-reviewer", {"gpt-5", ""}}};
  framework::EmitReport r = MustEmit(req);
  // The file keeps the display name with its space, the tool list is gone, and the override gpt-5
  // wins over what the tier sonnet would have given.
  EXPECT_EQ(Read(cursor + "/agents/Code Reviewer.md"),
            "---\nname: cr\nmodel: gpt-5\n---\nReview code.\n");
  EXPECT_EQ(Read(cursor + "/agents/fast.md"), "---\nmodel: fast\n---\nGo.\n");
  EXPECT_TRUE(Contains(r.Warnings,
                       "cursor: agent \"agents/fast.md\": model \"fast\" is not a known kit tier "
                       "or Cursor model ID; leaving unchanged"));
}

class CursorAgentModels : public CursorProject {
 protected:
  void SetUp() override {
    CursorProject::SetUp();
    Kit("agents/cr.md", "---\nname: cr\nmodel: sonnet\n---\nReview code.\n");
    exports = {{"agents", List({Entry("agents/cr.md")})}};
    agent = cursor + "/agents/cr.md";
  }
  // An empty Reconcile is enough to get model records and to let a user's model survive. A request
  // without it returns no records and treats the edit as a modified file.
  framework::EmitRequest Reconciling() {
    framework::EmitRequest req = Request();
    req.AgentModelReconcile = agentmodel::Reconcile{};
    return req;
  }
  std::string agent;
};

TEST_F(CursorAgentModels, ARecordNamesTheModelAndItsOwner) {
  framework::EmitReport r = MustEmit(Reconciling());
  EXPECT_EQ(Read(agent), "---\nname: cr\nmodel: claude-sonnet-5-high\n---\nReview code.\n");
  ASSERT_EQ(r.AgentModelRecords.size(), 1u);
  const agentmodel::AgentRecord& rec = r.AgentModelRecords[0];
  EXPECT_EQ(rec.Kit, "demo");
  EXPECT_EQ(rec.Agent, "cr");
  // KitTier keeps the word from the kit's source, while AdapterDefault and Final hold the Cursor
  // model it was mapped to. They agree here because nothing has overridden the model.
  EXPECT_EQ(rec.KitTier, "sonnet");
  EXPECT_EQ(rec.AdapterDefault.Model, "claude-sonnet-5-high");
  EXPECT_EQ(rec.Final.Model, "claude-sonnet-5-high");
  EXPECT_TRUE(rec.Materialized);
  EXPECT_FALSE(rec.Drift);
  ASSERT_TRUE(rec.Owner.has_value());
  EXPECT_EQ(rec.Owner->Index, lifecycle + "/cursor-ownership.json");
  // Index and key together lead back to the entry in the ownership index that claims this file,
  // which is keyed by the path of the agent file.
  EXPECT_EQ(rec.Owner->Key, agent);
}

TEST_F(CursorAgentModels, AModelEditedInCursorSurvivesARefresh) {
  MustEmit(Reconciling());
  // The edit touches the model line alone. A change elsewhere in the file would be a different
  // situation from the one tested here.
  zv::testing::WriteFile(agent, "---\nname: cr\nmodel: gpt-5\n---\nReview code.\n");
  // The kit changes its body; the user's model stays, the rest follows.
  Kit("agents/cr.md", "---\nname: cr\nmodel: sonnet\n---\nReview code well.\n");
  framework::EmitReport r = MustEmit(Reconciling());
  EXPECT_EQ(Read(agent), "---\nname: cr\nmodel: gpt-5\n---\nReview code well.\n");
  ASSERT_EQ(r.AgentModelRecords.size(), 1u);
  // Drift says that the model in the file is not the one the kit would have written, while
  // Materialized stays true because the file was still written.
  EXPECT_TRUE(r.AgentModelRecords[0].Drift);
  EXPECT_TRUE(r.AgentModelRecords[0].Materialized);
  EXPECT_EQ(r.AgentModelRecords[0].Final.Model, "gpt-5");
  bool kept = false;
  for (const std::string& w : r.Warnings)
    kept = kept || w.find("cursor: agent \"cr\" keeps model gpt-5") != std::string::npos;
  EXPECT_TRUE(kept) << ::testing::PrintToString(r.Warnings);
  // The recorded digest is that of the merged text, with the user's model and the kit's new body.
  // A digest of the kit's own rendering would make the next run see a file that differs from its
  // record.
  EXPECT_EQ(Index().Get("path_hashes")->GetString(agent),
            framework::SHA256Hex("---\nname: cr\nmodel: gpt-5\n---\nReview code well.\n"));
}

TEST_F(CursorAgentModels, WithoutReconcileAModelEditIsAModifiedFile) {
  MustEmit();
  zv::testing::WriteFile(agent, "---\nname: cr\nmodel: gpt-5\n---\nReview code.\n");
  framework::EmitReport r = MustEmit();
  // Without reconciling, the edited file is kept as a whole, model line included, and the user is
  // told how to overwrite it.
  EXPECT_EQ(Read(agent), "---\nname: cr\nmodel: gpt-5\n---\nReview code.\n");
  EXPECT_TRUE(r.AgentModelRecords.empty());
  EXPECT_TRUE(Contains(r.Warnings,
                       "cursor: preserving modified file \"agents/cr.md\" (use "
                       "snapshot-authorized --force to overwrite)"));
}

TEST(CursorAgents, FrontMatterAndTierMapping) {
  struct Case {
    const char* name;
    std::string in;
    std::map<std::string, std::string> tiers;
    std::string out;
    std::string warning;
    bool config = false;
  };
  // Dropping tools takes the indented items below it along, whether indented by spaces or a tab;
  // an item at the margin no longer belongs to the key and stays. The final newline goes when a
  // key was dropped and the body is empty, but survives when nothing was dropped. CRLF front
  // matter keeps its tools line, yet haiku is still mapped. Tier names match in any case, so Opus
  // finds the override for "opus". An override that is itself a tier name, "opus" for sonnet, is
  // refused in favour of the default.
  std::vector<Case> cases = {
      {"tools and their list go, tier maps",
       "---\ntools:\n  - Read\n\t- Bash\nmodel: sonnet\n---\nBody\n", {},
       "---\nmodel: claude-sonnet-5-high\n---\nBody\n", ""},
      {"an unindented item after a dropped key stays; nothing follows an empty body",
       "---\ntools:\n- Read\nmodel: Opus\n---\n", {},
       "---\n- Read\nmodel: claude-opus-4-8-thinking-high\n---", ""},
      {"inherit stays", "---\nmodel: inherit\n---\nx", {}, "---\nmodel: inherit\n---\nx", ""},
      {"model id stays", "---\nmodel: gpt-5\n---\n", {}, "---\nmodel: gpt-5\n---\n", ""},
      {"no front matter is untouched", "model: sonnet\n", {}, "model: sonnet\n", ""},
      {"CRLF front matter keeps its keys but maps the model",
       "---\r\ntools: x\r\nmodel: haiku\r\n---\r\n", {},
       "---\r\ntools: x\r\nmodel: composer-2.5-fast\r\n---\r\n", ""},
      {"tier override", "---\nmodel: Opus\n---\n", {{"opus", "my-model-1"}},
       "---\nmodel: my-model-1\n---\n", ""},
      {"unusable tier override", "---\nmodel: sonnet\n---\n", {{"sonnet", "opus"}},
       "---\nmodel: claude-sonnet-5-high\n---\n", "config agent_models.cursor.sonnet = \"opus\"",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stripping comes first and the model is then set on its result, so each expected text shows
    // both steps together.
    std::string stripped = StripUnsupportedAgentFrontmatter(c.in);
    AppliedModel a = ApplyCursorAgentModel(stripped, c.tiers, "x", "", "");
    EXPECT_EQ(a.Content, c.out);
    if (c.warning.empty()) {
      EXPECT_EQ(a.Warning, "");
    } else {
      // The text after the prefix explains the refusal and is left open. ConfigWarning separates a
      // faulty setting from a remark about the agent file.
      EXPECT_EQ(a.Warning.rfind(c.warning, 0), 0u) << a.Warning;
      EXPECT_EQ(a.ConfigWarning, c.config);
    }
  }
}

TEST(CursorAgents, RefusedOverrideFallsBackToTheTier) {
  // The slash makes openai/gpt-5 unusable, so the tier model is tried next. That is "fast", which
  // is not a known tier either, so the content stays as it was and one warning joins both reasons.
  AppliedModel a = ApplyCursorAgentModel("---\nmodel: fast\n---\n", {}, "cr", "openai/gpt-5", "");
  EXPECT_EQ(a.Content, "---\nmodel: fast\n---\n");
  EXPECT_FALSE(a.ConfigWarning);
  EXPECT_EQ(a.Warning.rfind("config agent_models.cursor.agents.cr.model = \"openai/gpt-5\" is "
                            "unusable (",
                            0),
            0u)
      << a.Warning;
  EXPECT_NE(a.Warning.find("; using the tier model; model \"fast\" is not a known kit tier"),
            std::string::npos)
      << a.Warning;
  // With no model line to replace, the new one is inserted as the first key, ahead of name.
  AppliedModel inserted = ApplyCursorAgentModel("---\nname: a\n---\n", {}, "a", "gpt-5", "");
  EXPECT_EQ(inserted.Content, "---\nmodel: gpt-5\nname: a\n---\n");
  // The three ids show the shape expected: dashes and dots pass, gpt5 fails for lack of a dash,
  // and a/b-1 has a dash but fails on the slash.
  EXPECT_TRUE(LooksLikeCursorModelID("claude-4.5-sonnet"));
  EXPECT_FALSE(LooksLikeCursorModelID("gpt5"));
  EXPECT_FALSE(LooksLikeCursorModelID("a/b-1"));
}

TEST_F(CursorContent, SidecarsGoToTheLifecycleFolderUnclaimed) {
  Kit("commands/git/commit.md", "Commit.\n");
  Kit("docs/push.md", "Push.\n");
  Kit("schemas/s.json", "{}\n");
  Kit("output-styles/terse.md", "Terse.\n");
  // A command below commands/ keeps its subfolder, while docs/push.md comes from elsewhere and
  // lands under its bare file name. The missing command does not stop the emission.
  exports = {{"commands", List({Entry("commands/git/commit.md"), Entry("docs/push.md"),
                                Entry("commands/missing.md")})},
             {"schemas", List({Entry("schemas/s.json")})},
             {"output-styles", List({Entry("output-styles/terse.md")})}};
  framework::EmitReport r = MustEmit();
  EXPECT_EQ(Read(lifecycle + "/commands/git/commit.md"), "Commit.\n");
  EXPECT_EQ(Read(lifecycle + "/commands/push.md"), "Push.\n");
  EXPECT_EQ(Read(lifecycle + "/schemas/s.json"), "{}\n");
  EXPECT_EQ(Read(lifecycle + "/output-styles/terse.md"), "Terse.\n");
  // The count is that of the exported entries, so it includes the missing command although two
  // files were written.
  EXPECT_TRUE(Contains(r.Notices,
                       "cursor: 3 command(s) sidecar-preserved under .zolvane/commands/ "
                       "(unsupported: Cursor has no native command surface)"));
  // Sidecars live in the lifecycle folder and are not claimed, so the index records no paths even
  // though files were written.
  EXPECT_TRUE(IndexPaths().empty());
  // Two commands, one schema, one output style and the ownership index.
  EXPECT_EQ(r.FilesWritten, 5);
}

TEST_F(CursorContent, ScriptsBecomeRunnableOnlyWithAHooksExport) {
  Kit("scripts/run.sh", "#!/bin/sh\n");
  Kit("tools/x.sh", "#!/bin/sh\nx\n");
  exports = {{"scripts", List({Entry("scripts/run.sh"), Entry("tools/x.sh")})}};
  MustEmit();
  EXPECT_EQ(Read(lifecycle + "/scripts/run.sh"), "#!/bin/sh\n");
  EXPECT_FALSE(Exists(cursor + "/scripts"));

  // The export holds no hooks at all; the presence of the key is enough to put the scripts where
  // Cursor can run them.
  exports["hooks"] = List({});
  MustEmit();
  EXPECT_EQ(Read(cursor + "/scripts/run.sh"), "#!/bin/sh\n");
  // The tools/ folder of the source is lost: the script lands in scripts/ under its bare name.
  EXPECT_EQ(Read(cursor + "/scripts/x.sh"), "#!/bin/sh\nx\n");
  // Unlike the sidecar copies, scripts below the Cursor folder are claimed, so that a later run
  // can recognise them as the kit's.
  EXPECT_TRUE(Contains(IndexPaths(), cursor + "/scripts/x.sh"));
}

TEST_F(CursorContent, StaleRuleIsRemovedWithItsDisplayPath) {
  Kit("rules/a.md", "A\n");
  exports = {{"rules", List({Entry("rules/a.md")})}};
  MustEmit();
  // The key stays with an empty list, so a.mdc is no longer wanted while the index still claims
  // it. The file is unchanged since the first run, which is why it may be deleted.
  exports = {{"rules", List({})}};
  framework::EmitReport r = MustEmit();
  EXPECT_FALSE(Exists(cursor + "/rules/a.mdc"));
  EXPECT_TRUE(Contains(r.Notices, "cursor: removed stale owned file \".cursor/rules/a.mdc\""));
}

TEST_F(CursorContent, StaleClaimOutsideTheRootIsReleasedUntouched) {
  zv::testing::WriteFile(project + "/keep.txt", "x\n");
  // The index is written by hand with the file's correct digest. By content the file would count
  // as the kit's own, so its place outside the Cursor folder is all that keeps it from being
  // deleted.
  zv::testing::WriteFile(lifecycle + "/cursor-ownership.json",
                         "{\"paths\":[\"" + project + "/keep.txt\"],\"path_hashes\":{\"" + project +
                             "/keep.txt\":\"" + framework::SHA256Hex("x\n") + "\"}}");
  framework::EmitReport r = MustEmit();
  EXPECT_TRUE(Exists(project + "/keep.txt"));
  EXPECT_TRUE(Contains(r.Warnings, "cursor: releasing stale ownership claim \"" + project +
                                       "/keep.txt\" outside cursor root \"" + cursor + "\""));
  // The claim is given up for good, so later runs do not come across it again.
  EXPECT_TRUE(IndexPaths().empty());
}

TEST_F(CursorContent, StaleFileBehindALinkIsKept) {
  Kit("rules/a.md", "A\n");
  exports = {{"rules", List({Entry("rules/a.md")})}};
  MustEmit();
  zv::testing::TempDir outside;
  // The bytes equal those the emission wrote, so a digest check alone would pass and a file
  // outside the project would be deleted through the link.
  zv::testing::WriteFile(outside.path() + "/a.mdc", "A\n");
  // The real folder is moved aside so that a link can take its name. The claimed path then leads
  // to the other folder without any change to the index.
  ASSERT_EQ(::rename((cursor + "/rules").c_str(), (project + "/old-rules").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (cursor + "/rules").c_str()), 0);
  exports = {{"rules", List({})}};
  framework::EmitReport r = MustEmit();
  EXPECT_EQ(Read(outside.path() + "/a.mdc"), "A\n");
  EXPECT_TRUE(Contains(r.Warnings,
                       "cursor: preserving stale linked or non-regular path "
                       "\".cursor/rules/a.mdc\" (no longer emitted by this kit; remove it "
                       "manually if unneeded)"));
  // The claim survives, unlike one outside the Cursor root, so a later run can still deal with the
  // path once it is an ordinary file again.
  EXPECT_TRUE(Contains(IndexPaths(), cursor + "/rules/a.mdc"));
}

class CursorMCP : public CursorProject {
 protected:
  void SetUp() override {
    CursorProject::SetUp();
    // The environment mixes a loader variable, a harmless one and a lower-case ld_ok, and args is
    // empty. Together they show what cleaning a server removes and what it leaves.
    Kit("mcp.json",
        R"({"mcpServers":{"fs":{"command":"fs-server","args":[],"env":{"LD_PRELOAD":"x","PATH":"/bin","ld_ok":"1"}},"web":{"url":"https://x"}}})");
    exports = {{"mcp", List({Entry("mcp.json")})}};
  }
  // Reads the file anew on each call, so the value shows the latest emission or hand edit and not
  // an earlier state.
  json::Value MCP() {
    auto v = json::Decode(Read(cursor + "/mcp.json"));
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : json::Value();
  }
};

TEST_F(CursorMCP, ServersAreWrittenSanitisedAndClaimed) {
  // The user's theme and server are there before the first run, so the merge has something to
  // keep.
  zv::testing::WriteFile(cursor + "/mcp.json", R"({"theme":1,"mcpServers":{"mine":{"command":"m"}}})");
  framework::EmitReport r = MustEmit();
  // LD_PRELOAD is stripped while ld_ok stays, as the prefix is matched in upper case. The empty
  // args list is left out, and members come out sorted, which puts theme last.
  EXPECT_EQ(json::Compact(MCP()),
            R"({"mcpServers":{"fs":{"command":"fs-server","env":{"PATH":"/bin","ld_ok":"1"}},)"
            R"("mine":{"command":"m"},"web":{"url":"https://x"}},"theme":1})");
  EXPECT_TRUE(Contains(r.Warnings,
                       "cursor mcp: stripped env vars with dynamic-loader prefixes from server "
                       "\"fs\": LD_PRELOAD"));
  EXPECT_TRUE(Contains(r.WrittenPaths, cursor + "/mcp.json"));
  json::Value idx = Index();
  // The user's server "mine" is in the file but not claimed, so a later run will not retire it.
  EXPECT_EQ(json::Compact(*idx.Get("mcp_servers")), R"(["fs","web"])");
}

TEST_F(CursorMCP, UserServersAndEditsArePreservedRetiredOnesRemoved) {
  // This server has the name of one the kit exports, but no record claims it, so the user's
  // version wins and the kit's is not written.
  zv::testing::WriteFile(cursor + "/mcp.json", R"({"mcpServers":{"web":{"url":"https://mine"}}})");
  framework::EmitReport first = MustEmit();
  EXPECT_TRUE(Contains(first.Warnings, "cursor mcp: preserving unowned server \"web\""));
  EXPECT_EQ(MCP().Get("mcpServers")->Get("web")->GetString("url"), "https://mine");

  // The user adds a member to the kit's fs server.
  json::Value doc = MCP();
  // as_object gives access to the document itself, so Set changes doc in place. The added member
  // makes fs differ from the digest recorded in the first run.
  doc.as_object().Find("mcpServers")->as_object().Find("fs")->as_object().Set("headers",
                                                                              json::Value(1));
  zv::testing::WriteFile(cursor + "/mcp.json", json::Compact(doc));
  framework::EmitReport second = MustEmit();
  EXPECT_TRUE(Contains(second.Warnings, "cursor mcp: preserving modified server \"fs\""));

  // The kit drops fs: the changed server stays with a warning.
  Kit("mcp.json", R"({"mcpServers":{}})");
  framework::EmitReport third = MustEmit();
  EXPECT_TRUE(Contains(third.Warnings, "cursor mcp: preserving modified retired server \"fs\""));
  // An edited server is kept even after the kit stops exporting it, since deleting it would take
  // the user's change along.
  EXPECT_NE(MCP().Get("mcpServers")->Get("fs"), nullptr);
}

TEST_F(CursorMCP, MergeWithoutMCPExportRemovesUnchangedOwnedServers) {
  MustEmit();
  // No export mentions MCP any more, so the servers recorded in the index are the one thing that
  // still leads the run to mcp.json.
  exports.clear();
  MustEmit();
  // Both servers are unchanged and therefore go, but the empty map and the file stay.
  EXPECT_EQ(json::Compact(MCP()), R"({"mcpServers":{}})");
  EXPECT_EQ(json::Compact(*Index().Get("mcp_servers")), "[]");
}

// A kit may export "mcp" and "mcp_servers": the second merge into the same
// mcp.json owns what the first wrote, and both keep their servers claimed.
TEST_F(CursorMCP, BothExportKeysMergeIntoOneFileAndOwnBothSets) {
  Kit("servers.json", R"({"mcpServers":{"db":{"command":"db-server"}}})");
  exports = {{"mcp", List({Entry("mcp.json")})}, {"mcp_servers", List({Entry("servers.json")})}};
  framework::EmitReport first = MustEmit();
  // A "preserving" warning here would mean that one merge took servers written by the other for
  // the user's.
  for (const std::string& w : first.Warnings)
    EXPECT_EQ(w.find("preserving"), std::string::npos) << w;
  EXPECT_EQ(json::Compact(*MCP().Get("mcpServers")),
            R"({"db":{"command":"db-server"},"fs":{"command":"fs-server","env":{"PATH":"/bin","ld_ok":"1"}},"web":{"url":"https://x"}})");
  // The index holds the union of both exports, sorted. Had the second merge replaced the list, fs
  // and web would have lost their claims.
  EXPECT_EQ(json::Compact(*Index().Get("mcp_servers")), R"(["db","fs","web"])");

  // A refresh rewrites nothing and keeps every claim; a server dropped from
  // one of the files is retired by its own merge.
  framework::EmitReport again = MustEmit();
  for (const std::string& w : again.Warnings)
    EXPECT_EQ(w.find("preserving"), std::string::npos) << w;
  EXPECT_EQ(json::Compact(*Index().Get("mcp_servers")), R"(["db","fs","web"])");
  // The export itself stays and its file becomes empty, so db alone is retired; fs and web come
  // from the other file and must survive.
  Kit("servers.json", R"({"mcpServers":{}})");
  MustEmit();
  EXPECT_EQ(MCP().Get("mcpServers")->Get("db"), nullptr);
  EXPECT_NE(MCP().Get("mcpServers")->Get("fs"), nullptr);
  EXPECT_EQ(json::Compact(*Index().Get("mcp_servers")), R"(["fs","web"])");
}

TEST_F(CursorMCP, FallbackPathsAndErrors) {
  // The kit has no file of this name, but it does have an mcp.json, which is used instead.
  exports = {{"mcp", List({Entry("missing.json")})}};
  MustEmit();  // falls back to mcp.json
  EXPECT_NE(MCP().Get("mcpServers")->Get("web"), nullptr);

  ::unlink((kits + "/demo/mcp.json").c_str());
  // With the fallback gone as well there is no source left to read, and the emission fails with an
  // error that names the kit.
  auto r = Emit();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("cursor mcp: read desired config for kit \"demo\": ", 0), 0u)
      << r.error().Message();

  // The text is valid JSON, but args has to be a list. Such a config costs a warning and the
  // emission goes on, whereas an unreadable one stops it.
  Kit("mcp.json", R"({"mcpServers":{"x":{"args":"nope"}}})");
  framework::EmitReport bad = MustEmit();
  ASSERT_FALSE(bad.Warnings.empty());
  EXPECT_EQ(bad.Warnings[0].rfind("cursor: kit \"demo\" mcp config is invalid JSON: ", 0), 0u)
      << bad.Warnings[0];
}

}  // namespace
}  // namespace zv::cursor
