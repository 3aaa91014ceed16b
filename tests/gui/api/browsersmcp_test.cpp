/*
 * Exercises discovery, linking, verification and editing of MCP server settings against real files
 * in a private home. The fixture moves the process into a project folder, because the project's
 * settings are found from the working directory. Tests write the settings files first, call the
 * API, then compare the reply with the files on disk and with the activity feed. The feed shows
 * which calls count as writes: dry runs, previews and conflicts leave it empty, while finished and
 * failed writes each add one event.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "gui/api/browsersapi.h"
#include "insight/activitylog/activitylog.h"
#include "install/mcpcatalog/mcpcatalog.h"
#include "platform/digest/sha256.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::api {
namespace {

// Returns at most 100 events. A failed read marks the test as failed but still returns an empty
// list, so a caller that expects no events can't pass by accident.
std::vector<activitylog::Event> Feed(const std::string& home) {
  auto events = activitylog::ReadSince(ctx::Context::Background(), home, "", 100);
  EXPECT_TRUE(events.ok());
  return events.ok() ? *events : std::vector<activitylog::Event>{};
}

// A private home (Claude Code's and Codex's homes inside it) and a working
// folder of its own, where the project's .mcp.json is looked for.
class McpConfigTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, and the paths and the API below are
  // built from this one. Keep it first.
  testing::ScopedHome home;
  testing::ScopedEnv env;
  std::string user = home.home();
  std::string zv = home.zolvane_home();
  std::string project = user + "/work";
  std::string codex = user + "/.codex/config.toml";
  std::string old_cwd;
  // The kits folder is never created, so no kit adds anything to the results.
  BrowsersAPI api{user + "/no-kits", zv};

  void SetUp() override {
    // A value from the outer shell could point discovery away from the private home.
    env.Unset("ZOLVANE_CLAUDE_HOME");
    ASSERT_EQ(::mkdir(project.c_str(), 0750), 0);
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    old_cwd = buf;
    // The working directory belongs to the whole process, so these tests can't share it with
    // others running at the same time in the same process.
    ASSERT_EQ(::chdir(project.c_str()), 0);
  }
  // Runs before the fixture's members are destroyed, so the process has left the project folder by
  // the time the scoped home is torn down.
  void TearDown() override { EXPECT_EQ(::chdir(old_cwd.c_str()), 0); }

  // Puts one server in each of three sources: db in the user settings, files in the project and
  // search in the TOML file. The user-level .mcp.json stays absent. The tests depend on this
  // split, for example for the two additions and one kept server in a link plan.
  void WriteServers() {
    testing::WriteFile(user + "/.claude/settings.json",
                       R"({"mcpServers": {"db": {"command": "node", "args": ["db.js"],)"
                       R"( "env": {"DB_TOKEN": "s3cret-value"}}}})");
    testing::WriteFile(project + "/.mcp.json",
                       R"({"mcpServers": {"files": {"command": "npx", "args": ["-y", "fs"]}}})");
    // The comment and the model setting are there to show that a link keeps content it doesn't
    // own.
    testing::WriteFile(codex, "# mine\nmodel = \"o3\"\n\n[mcp_servers.search]\ncommand = \"srch\"\n");
  }
};

TEST_F(McpConfigTest, SourcesAndServers) {
  // With no settings file present, the result is an empty list and not an error.
  Result<json::Value> none = api.ListMcpConfigServers();
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_EQ(json::Compact(*none), "[]");

  Result<json::Value> sources = api.ListMcpSources();
  ASSERT_TRUE(sources.ok());
  std::vector<std::pair<std::string, std::string>> got;
  for (const json::Value& s : sources->as_array())
    got.emplace_back(s.GetString("description"), s.GetString("path"));
  // Sources are listed in this fixed order even though none of the files exists yet.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"user claude settings", user + "/.claude/settings.json"},
                     {"user mcp.json", user + "/.claude/.mcp.json"},
                     {"project mcp.json", project + "/.mcp.json"},
                     {"codex config.toml", codex}}));

  WriteServers();
  Result<json::Value> servers = api.ListMcpConfigServers();
  ASSERT_TRUE(servers.ok()) << servers.error().Message();
  const std::string text = json::Compact(*servers);
  // Searches the whole reply, not one field: a server's environment is reported by key only, so
  // the value must not appear anywhere.
  EXPECT_EQ(text.find("s3cret-value"), std::string::npos);
  // The rows follow the order of the sources, which puts db at 0 and search at 2.
  ASSERT_EQ(servers->as_array().size(), 3u);
  EXPECT_EQ(json::Compact(*servers->At(0)),
            json::Compact(json::Value(json::Object{{"name", "db"},
                                                   {"command", "node"},
                                                   {"args", json::Array{json::Value("db.js")}},
                                                   {"envKeys", json::Array{json::Value("DB_TOKEN")}},
                                                   {"source", user + "/.claude/settings.json"},
                                                   {"sourceDescription", "user claude settings"},
                                                   {"harness", "claude"},
                                                   {"enabled", true}})));
  const json::Value& search = *servers->At(2);
  EXPECT_EQ(search.GetString("harness"), "codex");
  // The TOML entry sets neither args nor env, and both must still come out as arrays rather than
  // null.
  EXPECT_EQ(json::Compact(*search.Get("args")), "[]");
  EXPECT_EQ(json::Compact(*search.Get("envKeys")), "[]");
}

TEST_F(McpConfigTest, KnownServersSortedWithTheirListRules) {
  Result<json::Value> known = api.ListMcpKnownServers();
  ASSERT_TRUE(known.ok());
  std::vector<mcpcatalog::Entry> all = mcpcatalog::All();
  // Equal counts, strictly rising names and a successful lookup for each name together show that
  // the list matches the catalog one to one.
  ASSERT_EQ(known->as_array().size(), all.size());
  std::string last;
  for (const json::Value& k : known->as_array()) {
    const std::string name = k.GetString("name");
    // Strictly less, so a duplicate name fails as well as a wrong order. The first comparison is
    // against an empty string, which also rules out an empty name.
    EXPECT_LT(last, name);
    last = name;
    mcpcatalog::Entry e;
    ASSERT_TRUE(mcpcatalog::Lookup(name, &e)) << name;
    // Empty args and requiredEnv are sent as null, whereas optionalEnv and warnings are arrays
    // even when empty. A reader of this document has to handle both forms.
    EXPECT_EQ(k.Get("args")->is_null(), e.Args.empty()) << name;
    EXPECT_EQ(k.Get("requiredEnv")->is_null(), e.RequiredEnv.empty()) << name;
    EXPECT_TRUE(k.Get("optionalEnv")->is_array()) << name;
    EXPECT_TRUE(k.Get("warnings")->is_array()) << name;
    EXPECT_EQ(k.GetString("docsUrl"), e.DocsURL) << name;
  }
}

TEST_F(McpConfigTest, LinkPlansThenWritesCodexWithABackup) {
  WriteServers();
  const std::string before = testing::ReadFile(codex);
  // An empty request falls back to the codex target and to a dry run, so a caller must ask
  // explicitly before anything is written.
  Result<json::Value> plan = api.LinkMcp(json::Value(json::Object{}));
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_TRUE(plan->Get("dryRun")->as_bool());
  EXPECT_TRUE(plan->Get("changed")->as_bool());
  EXPECT_EQ(plan->GetString("target"), codex);
  // A null pointer from Get means that the key is absent, which is different from a key holding
  // JSON null.
  EXPECT_EQ(plan->Get("backupPath"), nullptr);
  EXPECT_EQ(json::Compact(*plan->Get("schemaVersion")), "1");
  const json::Value& p = *plan->Get("plan");
  EXPECT_EQ(p.GetString("source"), "merged MCP discovery sources");
  // db and files are missing from the TOML file and would be added. search is already there, so it
  // is listed as kept.
  ASSERT_EQ(p.Get("adds")->as_array().size(), 2u);
  EXPECT_EQ(p.Get("adds")->At(0)->GetString("name"), "db");
  EXPECT_EQ(p.Get("kept")->At(0)->GetString("name"), "search");
  EXPECT_TRUE(p.Get("updates")->is_array());
  // The plan reported a change, yet neither the file nor the feed may show one.
  EXPECT_EQ(testing::ReadFile(codex), before);
  EXPECT_TRUE(Feed(zv).empty());

  Result<json::Value> applied =
      api.LinkMcp(json::Value(json::Object{{"target", " codex "}, {"dryRun", false}}));
  ASSERT_TRUE(applied.ok()) << applied.error().Message();
  EXPECT_FALSE(applied->Get("dryRun")->as_bool());
  EXPECT_TRUE(applied->Get("changed")->as_bool());
  const std::string backup = applied->GetString("backupPath");
  EXPECT_TRUE(backup.starts_with(zv + "/backups/mcp-link/")) << backup;
  // The backup has to hold the bytes from before the write, or it couldn't be used to restore the
  // file.
  EXPECT_EQ(testing::ReadFile(backup), before);
  const std::string after = testing::ReadFile(codex);
  EXPECT_NE(after.find("[mcp_servers.db]"), std::string::npos);
  EXPECT_NE(after.find("# mine"), std::string::npos);
  std::vector<activitylog::Event> feed = Feed(zv);
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].Kind, "write.completed");
  EXPECT_EQ(feed[0].Operation, "mcp.link");
  // A link counts no files and names its target in the detail. An applied mutation, tested further
  // down, reports one file and its action instead.
  EXPECT_EQ(feed[0].FileCount, 0);
  EXPECT_EQ(feed[0].Detail, "codex");
}

TEST_F(McpConfigTest, LinkRefusesOtherTargetsBeforeReading) {
  // A settings file that does not parse would fail discovery.
  testing::WriteFile(user + "/.claude/settings.json", "{broken");
  Result<json::Value> got = api.LinkMcp(json::Value(json::Object{{"target", "cursor"}}));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "unsupported MCP link target \"cursor\"");
  // With the default target the same broken file does make the call fail. That gives the check
  // above its meaning: the target was refused before discovery could stumble on the file.
  EXPECT_FALSE(api.LinkMcp(json::Value(json::Object{})).ok());
}

TEST_F(McpConfigTest, VerifyNamesAndAServerThatNeverAnswers) {
  // One that answers the initialize request as soon as it reads it, one
  // that never does.
  testing::WriteFile(
      user + "/.claude/settings.json",
      R"({"mcpServers": {"sleeper": {"command": "sleep", "args": ["30"]},)"
      R"( "answerer": {"command": "sh", "args": ["-c",)"
      R"( "read l; echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}'; sleep 30"]}}})");
  // Blank and unknown names are errors of the call itself. A server that is found but doesn't
  // answer gives a successful call whose result says failed.
  Result<json::Value> blank = api.VerifyMcpServer("   ");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Message(), "name is required");
  Result<json::Value> ghost = api.VerifyMcpServer("ghost");
  ASSERT_FALSE(ghost.ok());
  EXPECT_EQ(ghost.error().Message(), "mcp server \"ghost\" not found");

  Result<json::Value> answered = api.VerifyMcpServer("answerer");
  ASSERT_TRUE(answered.ok()) << answered.error().Message();
  // The script sleeps for 30 seconds after replying, so the check has to succeed on the reply
  // without waiting for the process to end.
  EXPECT_TRUE(answered->Get("result")->Get("ok")->as_bool())
      << answered->Get("result")->GetString("message");
  EXPECT_EQ(answered->Get("result")->GetString("status"), "ok");

  // The name is trimmed before the lookup, and the reply carries the configured name.
  Result<json::Value> got = api.VerifyMcpServer(" sleeper ");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const json::Value& r = *got->Get("result");
  EXPECT_FALSE(r.Get("ok")->as_bool());
  EXPECT_EQ(r.GetString("status"), "failed");
  int64_t ms = 0;
  ASSERT_TRUE(r.Get("durationMs")->GetInt64(&ms));
  // Shows that the check really waited for an answer. Had the process failed to start, the result
  // would also be "failed", but far sooner.
  EXPECT_GE(ms, 4000);
  EXPECT_EQ(r.Get("server")->GetString("name"), "sleeper");
  EXPECT_EQ(json::Compact(*got->Get("schemaVersion")), "1");
}

TEST_F(McpConfigTest, MutationRequestsThatCannotRun) {
  WriteServers();
  struct Case {
    json::Object req;
    std::string error;
  } cases[] = {
      {{{"action", "  "}, {"name", "db"}}, "action is required"},
      {{{"action", "upsert"}, {"name", "fresh"}, {"sourceDescription", "project mcp.json"}},
       "mcp mutation: command is required"},
      {{{"action", "delete"}, {"name", "ghost"}}, "mcp mutation: server \"ghost\" not found"},
      {{{"action", "rename"}, {"name", "db"}}, "mcp mutation: unsupported action \"rename\""},
  };
  for (const Case& c : cases) {
    // The reply holds a document and an error side by side, unlike the Result type the other
    // methods return, so the error is tested directly.
    McpReply got = api.PreviewMcpMutation(json::Value(c.req));
    ASSERT_TRUE(got.Err) << c.error;
    EXPECT_EQ(got.Err.Message(), c.error);
  }
  EXPECT_TRUE(Feed(zv).empty());
}

TEST_F(McpConfigTest, ApplyWithAStalePreviewIsAConflictAndWritesNothing) {
  WriteServers();
  const std::string file = project + "/.mcp.json";
  // Changes fs to fs@2 in the project file. The command is padded on purpose, and
  // sourceDescription selects which file is edited.
  json::Object req{{"action", "upsert"},
                   {"name", "files"},
                   {"sourceDescription", "project mcp.json"},
                   {"command", "  npx  "},
                   {"args", json::Array{json::Value("-y"), json::Value("fs@2")}}};
  McpReply preview = api.PreviewMcpMutation(json::Value(req));
  ASSERT_FALSE(preview.Err) << preview.Err.Message();
  EXPECT_EQ(preview.Document.GetString("path"), file);
  EXPECT_TRUE(preview.Document.Get("changed")->as_bool());
  EXPECT_NE(preview.Document.GetString("after").find("fs@2"), std::string::npos);
  const std::string fp = preview.Document.GetString("fingerprint");
  // The fingerprint is the SHA-256 of the file's current bytes. Sent back with the apply, it ties
  // the write to the exact content that was previewed.
  EXPECT_EQ(fp, digest::Sha256Hex(testing::ReadFile(file)));

  // Edited by hand after the page saw the preview.
  const std::string by_hand =
      R"({"mcpServers": {"files": {"command": "npx", "args": ["-y", "fs@3"]}}})";
  testing::WriteFile(file, by_hand);
  // Now out of date: it describes the file before the hand edit, so the apply must refuse to
  // overwrite fs@3.
  req.Set("fingerprint", fp);
  McpReply stale = api.ApplyMcpMutation(json::Value(req));
  ASSERT_TRUE(stale.Err);
  EXPECT_EQ(stale.Document.GetString("errorKind"), "Conflict");
  EXPECT_EQ(testing::ReadFile(file), by_hand);
  EXPECT_TRUE(Feed(zv).empty());

  // The same request goes through once it carries the hash of the edited file, so the fingerprint
  // alone caused the conflict.
  req.Set("fingerprint", digest::Sha256Hex(by_hand));
  McpReply done = api.ApplyMcpMutation(json::Value(req));
  ASSERT_FALSE(done.Err) << done.Err.Message();
  EXPECT_TRUE(done.Document.Get("changed")->as_bool());
  EXPECT_EQ(done.Document.GetString("path"), file);
  // The backup holds the hand-edited version, the last content before this write, and not the one
  // first previewed.
  EXPECT_EQ(testing::ReadFile(done.Document.GetString("backupPath")), by_hand);
  EXPECT_EQ(json::Compact(*done.Document.Get("server")->Get("args")), R"(["-y","fs@2"])");
  EXPECT_NE(testing::ReadFile(file).find("fs@2"), std::string::npos);
  std::vector<activitylog::Event> feed = Feed(zv);
  // One event after two apply calls: the conflict left no trace, and only the completed write is
  // recorded.
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].Operation, "mcp.link");
  EXPECT_EQ(feed[0].FileCount, 1);
  EXPECT_EQ(feed[0].Detail, "upsert");
}

TEST_F(McpConfigTest, AFailedApplyOnAKnownFileIsRecorded) {
  WriteServers();
  const std::string file = user + "/.claude/settings.json";
  const std::string before = testing::ReadFile(file);
  // A masked value, with no stored secret behind it, sent as the value.
  McpReply got = api.ApplyMcpMutation(json::Value(json::Object{
      {"action", "upsert"},
      {"name", "db"},
      {"sourceDescription", "user claude settings"},
      {"command", "node"},
      {"env", json::Object{{"NEW_TOKEN", "********wxyz"}}}}));
  ASSERT_TRUE(got.Err);
  // The document is filled in even though the call failed, so a caller can tell the kind of
  // failure and the file concerned.
  EXPECT_EQ(got.Document.GetString("errorKind"), "SecretMask") << got.Err.Message();
  EXPECT_EQ(got.Document.GetString("path"), file);
  EXPECT_EQ(testing::ReadFile(file), before);
  std::vector<activitylog::Event> feed = Feed(zv);
  ASSERT_EQ(feed.size(), 1u);
  // Unlike a conflict, this refusal reaches the feed, as a failed write with the action as its
  // detail.
  EXPECT_EQ(feed[0].Kind, "write.failed");
  EXPECT_EQ(feed[0].Detail, "upsert");
}

TEST_F(McpConfigTest, BoundMethods) {
  std::shared_ptr<BoundObject> obj = BindBrowsersAPI(std::make_shared<BrowsersAPI>(api));
  for (const char* m : {"ListMcpConfigServers", "ListMcpKnownServers", "ListMcpSources", "LinkMcp",
                        "VerifyMcpServer", "PreviewMcpMutation", "ApplyMcpMutation"})
    EXPECT_EQ(obj->Methods.count(m), 1u) << m;
  // No argument at all is treated like an empty request, so the bound method also defaults to a
  // dry run. No servers were written here, and a plan is still returned.
  Result<json::Value> plan = obj->Methods["LinkMcp"](json::Array{});
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_TRUE(plan->Get("dryRun")->as_bool());
  Result<json::Value> bad = obj->Methods["ApplyMcpMutation"](json::Array{json::Value(3)});
  ASSERT_FALSE(bad.ok());
  // The type is checked before the request is used, and the message counts arguments from 1.
  EXPECT_EQ(bad.error().Message(), "ApplyMcpMutation: argument 1 must be an object");
}

}  // namespace
}  // namespace zv::api
