/*
 * Checks how a kit's MCP servers get into the user's OpenCode configuration and out again. Each
 * run reads the kit, merges its servers into the config file and keeps an ownership record of what
 * it added. Later runs and the uninstall plan compare the file with that record, which is how they
 * tell the kit's own entries from those the user wrote or edited. Most tests therefore emit once,
 * change the kit or the config, and then run again.
 */
#include "adapters/opencode/mcp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "adapters/opencode/emitter.h"
#include "adapters/opencode/fixture.h"
#include "base/json/json.h"
#include "base/strutil/strutil.h"

namespace zv::opencode {

// The write-policy family OpenCode builds on.
using namespace ::zv::writefamily;
namespace {

using testing::Bg;
using testing::Exists;
using testing::Get;
using testing::ModeOf;
using testing::Put;

// Fixture for a kit named "srv". Kit or NoMCPKit defines the kit, Emit installs it, and Config and
// Record name the two files the tests then inspect.
class OpenCodeMCP : public testing::KitsFixture {
 protected:
  // The argument is the raw inside of the mcpServers object, without its braces. A later call
  // rewrites the kit, so the next Emit sees a new version of it.
  void Kit(const std::string& servers) {
    File("srv", "kit.yaml",
         "name: srv\nversion: \"1\"\ndescription: s\nexports:\n  mcp_servers:\n"
         "    - {name: tools, path: mcp.json}\n");
    File("srv", "mcp.json", "{\"mcpServers\": {" + servers + "}}\n");
  }
  // Drops the export from the manifest but leaves any mcp.json from an earlier Kit call in place.
  // It is the missing declaration that makes the next run withdraw the servers.
  void NoMCPKit() {
    File("srv", "kit.yaml", "name: srv\nversion: \"1\"\ndescription: s\n");
  }
  // Sets both force flags together, since an edited server is replaced only when force is also
  // authorized. The Emitter is new on each call, so no state inside the object carries over
  // between runs.
  Result<framework::EmitReport> Emit(bool authorized = false) {
    framework::EmitRequest req = Request("srv");
    req.Force = authorized;
    req.DestructiveForceAuthorized = authorized;
    Emitter em;
    return em.Emit(Bg(), req);
  }
  std::string Config() const { return out_ + "/opencode.json"; }
  std::string Record() const {
    return out_ + "/.zolvane/adapters/opencode/srv/opencode-mcp-ownership.json";
  }
};

TEST_F(OpenCodeMCP, CreatesTheConfigThenTakesItAwayAgain) {
  // Covers one good server of each type and two that must be skipped: "timeout" has a forbidden
  // name and "empty" has nothing to start or connect to. The loader variable is stripped from
  // "local", the numeric header from "web", and the upper-case URL scheme is accepted and kept as
  // written.
  Kit("\"local\": {\"command\": \"node\", \"args\": [\"srv.js\"], "
      "\"env\": {\"LD_PRELOAD\": \"x.so\", \"TOKEN\": \"t\"}},"
      "\"web\": {\"url\": \"HTTPS://h.example/mcp\", \"headers\": {\"A\": \"b\", \"N\": 1}},"
      "\"timeout\": {\"command\": \"x\"},"
      "\"empty\": {\"args\": [\"a\"]}");
  auto rep = Emit();
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_EQ(Get(Config()),
            "{\n  \"mcp\": {\n    \"local\": {\n      \"type\": \"local\",\n"
            "      \"command\": [\n        \"node\",\n        \"srv.js\"\n      ],\n"
            "      \"environment\": {\n        \"TOKEN\": \"t\"\n      }\n    },\n"
            "    \"web\": {\n      \"type\": \"remote\",\n      \"url\": \"HTTPS://h.example/mcp\",\n"
            "      \"headers\": {\n        \"A\": \"b\"\n      }\n    }\n  }\n}\n");
  EXPECT_EQ(ModeOf(Config()), 0600u);
  // The warnings follow the server names in alphabetical order, not the order in the kit. The
  // dropped header N gets none.
  EXPECT_EQ(rep->Warnings,
            (std::vector<std::string>{
                "opencode: MCP server \"empty\" skipped: has neither a command nor a url",
                "opencode: stripped dynamic-loader env vars from MCP server \"local\": LD_PRELOAD",
                "opencode: MCP server name \"timeout\" is not valid in opencode.json; skipped"}));
  EXPECT_NE(std::find(rep->WrittenPaths.begin(), rep->WrittenPaths.end(), Config()),
            rep->WrittenPaths.end());
  const std::string record = Get(Record());
  EXPECT_NE(record.find("\"layout\": \"flat\""), std::string::npos) << record;
  // These two flags are what later permits removing the whole file and the "mcp" object. Without
  // them a run could not tell its own empty file from one the user had made.
  EXPECT_NE(record.find("\"created_file\": true"), std::string::npos);
  EXPECT_NE(record.find("\"created_mcp\": true"), std::string::npos);
  EXPECT_TRUE(Exists(out_ + "/.zolvane/adapters/opencode/srv/sidecars/mcp/export.json"));

  // Unchanged: nothing written to the config.
  const std::string before = Get(Config());
  auto again = Emit();
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(Get(Config()), before);
  // Matching content must not be reported as written, even though the run itself succeeded.
  EXPECT_EQ(std::find(again->WrittenPaths.begin(), again->WrittenPaths.end(), Config()),
            again->WrittenPaths.end());

  NoMCPKit();
  auto gone = Emit();
  ASSERT_TRUE(gone.ok()) << gone.error().Message();
  // The file held only the kit's servers and was created for them, so it goes completely instead
  // of staying behind as an empty object, and the record goes with it.
  EXPECT_FALSE(Exists(Config()));
  EXPECT_FALSE(Exists(Record()));
}

// OpenCode substitutes only {env:...} in its configuration: the kit's root
// token becomes the folder its scripts export lands in, and a server whose
// command names a file the kit does not install is named in a warning.
TEST_F(OpenCodeMCP, TheKitRootBecomesTheFolderItsScriptsLieIn) {
  File("srv", "kit.yaml",
       "name: srv\nversion: \"1\"\ndescription: s\nexports:\n  mcp_servers:\n"
       "    - {name: tools, path: mcp.json}\n  scripts:\n    - {path: scripts/}\n");
  File("srv", "mcp.json",
       R"({"mcpServers": {"tool": {"command": "python3", "args": ["${CLAUDE_PLUGIN_ROOT}/scripts/server.py"],)"
       R"( "env": {"DATA": "${CLAUDE_PLUGIN_ROOT}/data"}},)"
       R"( "lost": {"command": "${CLAUDE_PLUGIN_ROOT}/bin/missing", "args": ["--x"]}}})");
  File("srv", "scripts/server.py", "print('hi')\n");
  auto rep = Emit();
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  const std::string root = out_ + "/.opencode/plugins/zolvane-srv";
  auto config = json::Decode(Get(Config()));
  ASSERT_TRUE(config.ok());
  const json::Value* tool = config->Get("mcp")->Get("tool");
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(json::Compact(*tool->Get("command")),
            "[\"python3\",\"" + root + "/scripts/server.py\"]");
  // The token is replaced in environment values as well. This path is not installed by the kit
  // either, yet it draws no warning; only a command is checked for that.
  EXPECT_EQ(tool->Get("environment")->GetString("DATA"), root + "/data");
  EXPECT_EQ(Get(root + "/scripts/server.py"), "print('hi')\n");
  // The installed script carries execute permission for its owner and group.
  EXPECT_EQ(ModeOf(root + "/scripts/server.py"), 0750u);
  // The server with the missing command is still written, with its token replaced. The warning
  // informs the user but does not hold the entry back.
  EXPECT_EQ(json::Compact(*config->Get("mcp")->Get("lost")->Get("command")),
            "[\"" + root + "/bin/missing\",\"--x\"]");
  EXPECT_EQ(rep->Warnings,
            (std::vector<std::string>{
                "opencode: MCP server \"lost\" will not start: its command names "
                "${CLAUDE_PLUGIN_ROOT}/bin/missing, which the kit's scripts export does not "
                "install"}));
}

TEST_F(OpenCodeMCP, KeepsTheUsersCommentsAndServers) {
  Put(out_ + "/opencode.jsonc",
      "{\n  // my settings\n  \"theme\": \"dark\",\n  \"mcp\": {\n"
      "    \"mine\": {\"type\": \"local\", \"command\": [\"me\"]} // keep\n  }\n}\n");
  // "kit" is new, while "mine" clashes with a server already in the file that the kit does not
  // own. The command may be given as a list as well as a string.
  Kit("\"kit\": {\"command\": [\"k\"]}, \"mine\": {\"command\": [\"other\"]}");
  auto rep = Emit();
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  // An existing opencode.jsonc is edited in place, so no second config file may appear next to it.
  EXPECT_FALSE(Exists(Config()));
  EXPECT_EQ(Get(out_ + "/opencode.jsonc"),
            "{\n  // my settings\n  \"theme\": \"dark\",\n  \"mcp\": {\n"
            "    \"mine\": {\"type\": \"local\", \"command\": [\"me\"]}, // keep\n"
            "    \"kit\": {\n      \"type\": \"local\",\n      \"command\": [\n        \"k\"\n"
            "      ]\n    }\n  }\n}\n");
  EXPECT_EQ(rep->Warnings,
            (std::vector<std::string>{"opencode: preserving MCP server \"mine\" in " + out_ +
                                      "/opencode.jsonc; it was not added by this kit (rename it, "
                                      "or remove it and rerun `zv kit init`)"}));
  EXPECT_EQ(rep->PreservedPaths, (std::vector<std::string>{out_ + "/opencode.jsonc"}));
}

TEST_F(OpenCodeMCP, AnEditedServerIsKeptUnlessForceIsAuthorized) {
  Kit("\"kit\": {\"command\": [\"k\"]}");
  ASSERT_TRUE(Emit().ok());
  // Edits the server on disk behind the record's back, so the entry no longer matches what the
  // last run stored.
  Put(Config(), strutil::ReplaceAll(Get(Config()), "\"k\"", "\"edited\""));
  // The kit changes too, so there is a real update to hold back. Otherwise keeping the edit would
  // prove little.
  Kit("\"kit\": {\"command\": [\"k2\"]}");
  auto kept = Emit();
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  EXPECT_NE(Get(Config()).find("edited"), std::string::npos);
  EXPECT_EQ(kept->Warnings,
            (std::vector<std::string>{"opencode: preserving edited MCP server \"kit\" in " +
                                      Config() +
                                      "; rerun with snapshot-authorized --force to replace it"}));
  auto forced = Emit(true);
  ASSERT_TRUE(forced.ok()) << forced.error().Message();
  EXPECT_NE(Get(Config()).find("\"k2\""), std::string::npos);
}

TEST_F(OpenCodeMCP, AFileThatCannotBeEditedSafelyIsLeftAlone) {
  // This is valid JSON, but "mcp" is a list, so there is no object to put a server into.
  Put(Config(), "{\"mcp\": [1, 2]}\n");
  Kit("\"kit\": {\"command\": [\"k\"]}");
  auto rep = Emit();
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_EQ(Get(Config()), "{\"mcp\": [1, 2]}\n");
  // The run still succeeds and counts the servers as an exclusion. No record is written, because
  // nothing in the file belongs to the kit.
  EXPECT_EQ(rep->CapabilityExclusions, 1);
  EXPECT_EQ(rep->CapabilityExclusionSummaries,
            (std::vector<std::string>{"OpenCode MCP servers were not activated because " +
                                      Config() +
                                      " could not be edited safely; the export is kept as a "
                                      "sidecar"}));
  EXPECT_FALSE(Exists(Record()));
  // Here the text cannot be parsed at all, which gives a warning with the parser's reason and
  // again no failed run.
  Put(Config(), "{ not json");
  auto broken = Emit();
  ASSERT_TRUE(broken.ok());
  ASSERT_EQ(broken->Warnings.size(), 1u);
  EXPECT_TRUE(strutil::HasPrefix(broken->Warnings[0], "opencode: " + Config() +
                                                          " could not be parsed ("))
      << broken->Warnings[0];
}

TEST_F(OpenCodeMCP, InterruptedWriteIsSettledByTheFilesDigest) {
  Kit("\"kit\": {\"command\": [\"k\"]}");
  ASSERT_TRUE(Emit().ok());
  auto rec = LoadMCPOwnership(out_ + "/.zolvane/adapters/opencode/srv", "srv");
  ASSERT_TRUE(rec.ok() && *rec);
  MCPOwnership staged = **rec;
  // Imitates a run that stopped between staging its record and confirming it. The pending part
  // holds the digest the config should have after the write; here that is the digest of the file
  // as it stands, so the write counts as done.
  staged.pending = MCPOwnershipPending{HashBytes(Get(Config())), "servers", {}, false, false};
  staged.servers = {};
  Put(Record(), EncodeMCPOwnership(staged));
  auto landed = LoadMCPOwnership(out_ + "/.zolvane/adapters/opencode/srv", "srv");
  ASSERT_TRUE(landed.ok() && *landed);
  // The digest matches, so the staged layout "servers" replaces "flat" and the pending part is
  // cleared.
  EXPECT_EQ((*landed)->layout, "servers");
  EXPECT_FALSE((*landed)->pending);
  // One extra space changes the digest, so the staged write counts as not done and the old layout
  // "flat" holds. It also shows that the load above settled the record only in memory: had it been
  // saved, "servers" would come back here.
  Put(Config(), Get(Config()) + " ");
  auto notLanded = LoadMCPOwnership(out_ + "/.zolvane/adapters/opencode/srv", "srv");
  ASSERT_TRUE(notLanded.ok() && *notLanded);
  EXPECT_EQ((*notLanded)->layout, "flat");

  // A stored server digest must be lower-case hex. The same digest in upper case makes the whole
  // record invalid instead of being converted.
  Put(Record(), strutil::ReplaceAll(EncodeMCPOwnership(**rec), (*rec)->servers.at("kit"),
                                    strutil::ToUpper((*rec)->servers.at("kit"))));
  auto bad = LoadMCPOwnership(out_ + "/.zolvane/adapters/opencode/srv", "srv");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "opencode: invalid MCP ownership entry \"kit\"");
}

TEST(OpenCodeMCPNames, ServerNameRule) {
  // Names may have up to 64 characters, so 64 passes and 65 fails.
  for (const std::string& ok : std::vector<std::string>{"a", "A.b_c-9", std::string(64, 'x')})
    EXPECT_TRUE(ValidMCPServerName(ok)) << ok;
  // "servers" and "timeout" consist of permitted characters but are refused as whole names.
  for (const std::string& bad : std::vector<std::string>{"", "-a", "servers", "timeout", std::string(65, 'x'), "a b", "a/b"})
    EXPECT_FALSE(ValidMCPServerName(bad)) << bad;
}

TEST(OpenCodeMCPNames, Definitions) {
  // The same list is passed to every call and only added to, so the check near the end also proves
  // that the earlier definitions dropped nothing.
  std::vector<std::string> dropped;
  auto ftp = json::Decode(R"({"url": "ftp://h/x"})");
  auto got = ToOpenCodeMCPServer(&*ftp, &dropped);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "url \"ftp://h/x\" is not an http(s) URL");
  // The scheme alone is not enough: a URL without a host is refused as well.
  auto nohost = json::Decode(R"({"url": "http:///x"})");
  EXPECT_FALSE(ToOpenCodeMCPServer(&*nohost, &dropped).ok());
  // With both present the URL wins, and the command is left out rather than carried along.
  auto both = json::Decode(R"({"url": "http://h", "command": "x"})");
  auto remote = ToOpenCodeMCPServer(&*both, &dropped);
  ASSERT_TRUE(remote.ok());
  EXPECT_EQ(remote->type, "remote");
  EXPECT_TRUE(remote->command.empty());
  // An empty "env" does not hide the values in "environment". Names starting with DYLD_ are
  // removed like LD_PRELOAD and reported through the list.
  auto env = json::Decode(R"({"command": ["x"], "env": {}, "environment": {"DYLD_X": "1", "A": "2"}})");
  auto local = ToOpenCodeMCPServer(&*env, &dropped);
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local->environment, (std::map<std::string, std::string>{{"A", "2"}}));
  EXPECT_EQ(dropped, (std::vector<std::string>{"DYLD_X"}));
  EXPECT_FALSE(ToOpenCodeMCPServer(nullptr, &dropped).ok());
}

}  // namespace
}  // namespace zv::opencode

namespace zv::opencode {
namespace {

TEST_F(OpenCodeMCP, UninstallPlanTakesOnlyTheKitsUneditedServers) {
  // The plan gets only the folder of the ownership record; the config file and its root are worked
  // out from there.
  const std::string lifecycle = out_ + "/.zolvane/adapters/opencode/srv";
  Kit("\"a\": {\"command\": [\"a\"]}, \"b\": {\"command\": [\"b\"]}");
  ASSERT_TRUE(Emit().ok());
  // Only the kit's servers in a file it created: the file goes.
  auto whole = PlanMCPConfigStrip(lifecycle, "srv");
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  ASSERT_TRUE(whole->plan);
  // Nothing would be left of a file the kit created, so the plan asks for removal and carries no
  // next content.
  EXPECT_TRUE(whole->plan->Remove);
  EXPECT_TRUE(whole->plan->NextBytes.empty());
  EXPECT_EQ(whole->plan->Root, out_);
  EXPECT_EQ(whole->recordPath, Record());

  // An edited server stays and is named; the other goes.
  Put(Config(), strutil::ReplaceAll(Get(Config()), "\"b\"\n", "\"edited\"\n"));
  // The line break in the replaced text limits the edit to the command's list element; the key "b"
  // is followed by a colon and stays. The entry then differs from the record and must be kept.
  auto edited = PlanMCPConfigStrip(lifecycle, "srv");
  ASSERT_TRUE(edited.ok()) << edited.error().Message();
  EXPECT_EQ(edited->kept, (std::vector<std::string>{"b"}));
  ASSERT_TRUE(edited->plan);
  EXPECT_FALSE(edited->plan->Remove);
  EXPECT_EQ(edited->plan->NextBytes.find("\"a\""), std::string::npos);
  EXPECT_NE(edited->plan->NextBytes.find("\"edited\""), std::string::npos);
  EXPECT_EQ(Get(Config()), edited->plan->Current);  // planning writes nothing

  // With the config gone there is nothing to strip, but the record's path is still returned so
  // that the leftover record can be cleaned up.
  std::filesystem::remove(Config());
  auto missing = PlanMCPConfigStrip(lifecycle, "srv");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->plan);
  EXPECT_EQ(missing->recordPath, Record());
  // A kit without a record is no error. The empty path tells the caller that there is nothing to
  // clean up.
  auto none = PlanMCPConfigStrip(out_ + "/.zolvane/adapters/opencode/other", "other");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->recordPath, "");
}

}  // namespace
}  // namespace zv::opencode
