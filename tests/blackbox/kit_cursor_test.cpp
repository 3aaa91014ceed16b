// Black-box tests of `zv kit install --target cursor`: what a project and a
// global install write into Cursor's files (checked against what Cursor
// reads: .mdc rules, skill folders, agent files, hooks.json with version 1,
// mcp.json's mcpServers), the ownership records, what a later install keeps
// of the user's, and that a failing install leaves every file as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "support/dirlist.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;

using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Builds a demo kit and a user's own Cursor files in temporary folders, runs the install on them
// and compares what is on disk afterwards. The project and the global install share one set of
// checks, ExpectCursorFiles, which relies on WriteKit with its old rule and on WriteUserFiles
// having run before the install. The failure test instead lists whole trees before and after and
// wants them equal. Each test makes its own home and work folder, but the steps inside a test
// build on one another. Modes are read with lstat, so a link is reported as itself and not as its
// target.
uint32_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Bad JSON is recorded as a failure but does not stop the test: the caller goes on with a null
// value.
zv::json::Value Parse(const std::string& text) {
  auto v = zv::json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : zv::json::Value();
}

// A missing member or one that is no array reads as an empty list, so it shows up as a failed
// comparison and not as a crash.
std::vector<std::string> Strings(const zv::json::Value* list) {
  std::vector<std::string> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const zv::json::Value& v : list->as_array()) out.push_back(v.as_string());
  return out;
}

const char* kAgentSource =
    "---\nname: reviewer\nmodel: sonnet\ntools:\n  - Read\n  - Bash\ndescription: Reviews\n---\n"
    "Review the change.\n";
// Against the source, the tools list is gone and the model sonnet has become claude-sonnet-5-high;
// the other lines and the body must come through unchanged.
const char* kAgentWritten =
    "---\nname: reviewer\nmodel: claude-sonnet-5-high\ndescription: Reviews\n---\n"
    "Review the change.\n";
const char* kSkill = "---\nname: hello\ndescription: Greets\n---\nSay hello.\n";
// After the install the event is expected as preToolUse, the matcher Bash|Edit as Shell|Write, and
// the plugin root variable replaced by a relative hooks folder.
const char* kManifest =
    R"({"hooks":{"PreToolUse":[{"matcher":"Bash|Edit","hooks":[{"type":"command","command":"${CLAUDE_PLUGIN_ROOT}/hooks/guard.sh"}]}]}})";

// A kit with every kind Cursor takes natively: an agent, a skill folder,
// two rules, hooks with their script, and MCP servers.
void WriteKit(const std::string& kits, bool with_old_rule = true) {
  const std::string k = kits + "/demo";
  std::string rules = "  rules:\n    - {path: rules/style.md}\n";
  if (with_old_rule) rules += "    - {path: rules/old.md}\n";
  WriteFile(k + "/kit.yaml",
            "name: demo\nversion: \"1.0.0\"\ndescription: demo kit\nexports:\n"
            "  agents:\n    - {path: agents/reviewer.md}\n"
            "  skills:\n    - {path: skills/hello/, name: hello}\n" +
                rules +
                "  hooks:\n    - {path: hooks/hooks.json}\n    - {path: hooks/guard.sh}\n"
                "  mcp_servers:\n    - {name: fs, path: mcp/servers.json}\n");
  WriteFile(k + "/agents/reviewer.md", kAgentSource);
  WriteFile(k + "/skills/hello/SKILL.md", kSkill);
  WriteFile(k + "/skills/hello/refs/greetings.md", "Hi.\n");
  WriteFile(k + "/rules/style.md", "Be terse.\n");
  // Written even when with_old_rule is false: what makes the rule stale on a refresh is that
  // kit.yaml no longer lists it, not that its source is gone.
  WriteFile(k + "/rules/old.md", "Old rule.\n");
  WriteFile(k + "/hooks/hooks.json", kManifest);
  WriteFile(k + "/hooks/guard.sh", "#!/bin/sh\nexit 0\n");
  // The two env entries are a pair: LD_PRELOAD must be stripped with a warning, while TOKEN must
  // reach mcp.json.
  WriteFile(k + "/mcp/servers.json",
            R"({"mcpServers":{"fs":{"command":"fs-server","args":["--root","."],"env":{"LD_PRELOAD":"x","TOKEN":"t"}}}})");
}

// Extra flags follow the fixed ones, so a global install passes --global after --local.
std::vector<std::string> Install(const std::string& kits, std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {"kit",    "install", "demo",       "--target",
                                "cursor", "--local", "--kits-dir", kits,       "--yes"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// Every file and folder below the roots with its mode and bytes.
std::map<std::string, std::string> Contents(const std::vector<std::string>& roots) {
  std::map<std::string, std::string> out;
  // The mode goes in front of the bytes, in decimal: a 0600 file holding "Hi." becomes "384:Hi.".
  // A change of mode alone therefore makes two listings differ.
  for (const std::string& root : roots)
    for (auto& [path, data] : zv::testing::TreeContents(root))
      out[path] = std::to_string(ModeOf(path)) + ":" + data;
  return out;
}

// What Cursor reads from a .cursor folder after the demo kit's install,
// and the records of it; the user's own entries are there too.
void ExpectCursorFiles(const std::string& cursor, const std::string& records,
                       const std::string& hook_root) {
  EXPECT_EQ(ReadFile(cursor + "/rules/style.mdc"), "Be terse.\n");
  EXPECT_EQ(ReadFile(cursor + "/skills/hello/SKILL.md"), kSkill);
  EXPECT_EQ(ReadFile(cursor + "/skills/hello/refs/greetings.md"), "Hi.\n");
  EXPECT_EQ(ReadFile(cursor + "/agents/reviewer.md"), kAgentWritten);
  EXPECT_EQ(ReadFile(cursor + "/hooks/guard.sh"), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(ModeOf(cursor + "/rules/style.mdc"), 0600u);

  zv::json::Value hooks = Parse(ReadFile(cursor + "/hooks.json"));
  // An ASSERT in this helper ends only the helper; the test that called it goes on with its own
  // checks.
  ASSERT_NE(hooks.Get("version"), nullptr);
  EXPECT_EQ(hooks.Get("version")->number_text(), "1");
  const zv::json::Value* pre = hooks.Get("hooks") ? hooks.Get("hooks")->Get("preToolUse") : nullptr;
  ASSERT_NE(pre, nullptr) << ReadFile(cursor + "/hooks.json");
  // The kit nests its command in a matcher group with a hooks list; here one flat entry holds both
  // command and matcher.
  ASSERT_EQ(pre->as_array().size(), 1u);
  // The script lies in the hooks folder under .cursor in both scopes, but the command differs: a
  // project install writes it relative to the project (.cursor/hooks), a global one relative to
  // the .cursor folder (./hooks).
  EXPECT_EQ(pre->as_array()[0].GetString("command"), hook_root + "/guard.sh");
  EXPECT_EQ(pre->as_array()[0].GetString("matcher"), "Shell|Write");
  const zv::json::Value* stop = hooks.Get("hooks")->Get("stop");
  ASSERT_NE(stop, nullptr) << "the user's hook";
  EXPECT_EQ(stop->as_array()[0].GetString("command"), "./my-stop.sh");

  zv::json::Value mcp = Parse(ReadFile(cursor + "/mcp.json"));
  const zv::json::Value* servers = mcp.Get("mcpServers");
  ASSERT_NE(servers, nullptr);
  // The whole server is compared as one line of text, so an extra member would fail too. The
  // expected text has args before command, although the kit's own file has command first.
  EXPECT_EQ(zv::json::Compact(*servers->Get("fs")),
            R"({"args":["--root","."],"command":"fs-server","env":{"TOKEN":"t"}})");
  EXPECT_EQ(servers->Get("mine")->GetString("url"), "https://mine");
  EXPECT_NE(mcp.Get("theme"), nullptr) << "the user's other settings";

  const std::string index_text = ReadFile(records + "/cursor-ownership.json");
  zv::json::Value index = Parse(index_text);
  std::vector<std::string> paths = Strings(index.Get("paths"));
  // The index holds full paths of the files the kit brought. What it merged into the shared
  // hooks.json and mcp.json is recorded by hook id and server name, as checked below. The old rule
  // is in the list, so the helper fits only a kit written with it.
  for (const char* rel : {"/agents/reviewer.md", "/hooks/guard.sh", "/rules/old.mdc",
                          "/rules/style.mdc", "/skills/hello/SKILL.md",
                          "/skills/hello/refs/greetings.md"}) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), cursor + rel), paths.end()) << rel;
  }
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  EXPECT_EQ(index.Get("path_hashes")->as_object().size(), paths.size());
  // Only the kit's server is recorded; the user's "mine" sits in the same mcp.json and must not be
  // claimed.
  EXPECT_EQ(Strings(index.Get("mcp_servers")), std::vector<std::string>{"fs"});
  EXPECT_EQ(Strings(index.Get("hook_ids")).size(), 1u);
  // The members in their order, two-space indented, a newline at the end.
  size_t at = 0;
  for (const char* key : {"\n  \"paths\": [", "\n  \"path_hashes\": {", "\n  \"mcp_servers\": [",
                          "\n  \"mcp_hashes\": {", "\n  \"hook_ids\": [", "\n  \"hook_hashes\": {"}) {
    // Each search starts where the last key was found, so a key that comes too early in the file
    // is not found. If mcp_servers stood before path_hashes, the search for it would start after
    // it and fail.
    size_t next = index_text.find(key, at);
    EXPECT_NE(next, std::string::npos) << key << "\n" << index_text;
    // A missing key leaves the position as it was, so the keys after it are still checked.
    at = next == std::string::npos ? at : next;
  }
  EXPECT_EQ(index_text.back(), '\n');
  EXPECT_EQ(ModeOf(records + "/cursor-ownership.json"), 0600u);
}

// None of these entries clashes with the kit, which brings a preToolUse hook and a server named
// fs. They must be in place before the install, since ExpectCursorFiles looks for the stop hook,
// the "mine" server and the theme.
void WriteUserFiles(const std::string& cursor) {
  WriteFile(cursor + "/hooks.json", R"({"version":1,"hooks":{"stop":[{"command":"./my-stop.sh"}]}})");
  WriteFile(cursor + "/mcp.json", R"({"theme":"dark","mcpServers":{"mine":{"url":"https://mine"}}})");
}

TEST(ZvKitInstallCursor, ProjectInstallWritesWhatCursorReadsAndKeepsTheUsersOnRefresh) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  const std::string proj = work.Join("proj");
  WriteKit(kits);
  const std::string cursor = proj + "/.cursor";
  WriteUserFiles(cursor);
  RunOptions opts;
  opts.cwd = proj;
  // This names a folder that does not exist. A project install must ignore the variable, and the
  // check further down that the folder is still absent proves it.
  opts.env["ZOLVANE_CURSOR_HOME"] = work.Join("elsewhere");

  RunResult r = RunZv(home.home(), Install(kits, {"--json"}), opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  zv::json::Value env = Parse(r.out);
  ASSERT_NE(env.Get("data"), nullptr) << r.out;
  EXPECT_EQ(env.Get("data")->GetString("scope"), "project");
  const std::string records = proj + "/.zolvane/adapters/cursor/demo";
  ExpectCursorFiles(cursor, records, ".cursor/hooks");
  // The output is searched as raw JSON text, so the quotes around the server name are expected
  // with their backslashes.
  EXPECT_TRUE(Contains(r.out, "stripped env vars with dynamic-loader prefixes from server "
                              "\\\"fs\\\": LD_PRELOAD"))
      << r.out;
  // The install's receipt beside the records; nothing in the Cursor home.
  EXPECT_TRUE(fs::exists(records + "/.zolvane/install-manifest.json"));
  EXPECT_FALSE(fs::exists(work.Join("elsewhere")));
  EXPECT_FALSE(fs::exists(home.home() + "/.cursor"));

  // The user edits a rule, adds a hook and a server; the kit drops a rule.
  WriteFile(cursor + "/rules/style.mdc", "Be terse, mine.\n");
  // The edits start from the files as the install left them, so the kit's entries stay in beside
  // the user's new ones.
  zv::json::Value hooks = Parse(ReadFile(cursor + "/hooks.json"));
  hooks.as_object().Find("hooks")->as_object().Set(
      "sessionStart", Parse(R"([{"command":"./my-start.sh"}])"));
  WriteFile(cursor + "/hooks.json", zv::json::Compact(hooks));
  zv::json::Value mcp = Parse(ReadFile(cursor + "/mcp.json"));
  mcp.as_object().Find("mcpServers")->as_object().Set("second", Parse(R"({"command":"s"})"));
  WriteFile(cursor + "/mcp.json", zv::json::Compact(mcp));
  WriteKit(kits, false);

  RunResult again = RunZv(home.home(), Install(kits, {"--force", "--no-backup"}), opts);
  ASSERT_EQ(again.exit_code, 0) << again.err << again.out;
  // A forced install is authorised to replace the edit (a snapshot would
  // hold it; --no-backup said none is wanted).
  EXPECT_EQ(ReadFile(cursor + "/rules/style.mdc"), "Be terse.\n");
  // The user never touched this file and the first install recorded it as the kit's, so the
  // refresh may delete it.
  EXPECT_FALSE(fs::exists(cursor + "/rules/old.mdc"));
  EXPECT_TRUE(Contains(again.out + again.err, "removed stale owned file \".cursor/rules/old.mdc\""))
      << again.out << again.err;
  zv::json::Value hooks_after = Parse(ReadFile(cursor + "/hooks.json"));
  EXPECT_NE(hooks_after.Get("hooks")->Get("sessionStart"), nullptr);
  EXPECT_NE(hooks_after.Get("hooks")->Get("stop"), nullptr);
  // Still one entry: the refresh has to recognise its earlier hook in the file the user rewrote,
  // and not add a second.
  EXPECT_EQ(hooks_after.Get("hooks")->Get("preToolUse")->as_array().size(), 1u);
  zv::json::Value mcp_after = Parse(ReadFile(cursor + "/mcp.json"));
  EXPECT_NE(mcp_after.Get("mcpServers")->Get("second"), nullptr);
  EXPECT_NE(mcp_after.Get("mcpServers")->Get("mine"), nullptr);
  std::vector<std::string> paths = Strings(Parse(ReadFile(records + "/cursor-ownership.json")).Get("paths"));
  // The record must drop the path together with the file.
  EXPECT_EQ(std::find(paths.begin(), paths.end(), cursor + "/rules/old.mdc"), paths.end());
}

// A forced re-install may replace a file the user edited in .cursor, and
// then names it; the recovery snapshot it took holds the user's bytes, and
// restoring it puts them back.
TEST(ZvKitInstallCursor, AForcedInstallSnapshotsTheCursorFilesItReplaces) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  const std::string proj = work.Join("proj");
  WriteKit(kits);
  const std::string cursor = proj + "/.cursor";
  // No user files are written in this test, so the folder the runs start in has to be made by
  // hand.
  fs::create_directories(proj);
  RunOptions opts;
  opts.cwd = proj;
  ASSERT_EQ(RunZv(home.home(), Install(kits), opts).exit_code, 0);
  WriteFile(cursor + "/rules/style.mdc", "Be terse, mine.\n");

  RunResult r = RunZv(home.home(), Install(kits, {"--force", "--json"}), opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(ReadFile(cursor + "/rules/style.mdc"), "Be terse.\n");
  zv::json::Value env = Parse(r.out);
  const zv::json::Value* data = env.Get("data");
  ASSERT_NE(data, nullptr) << r.out;
  // The forced run installs the whole kit again, but only the edited file is listed; those that
  // still matched the kit do not count as replaced.
  EXPECT_EQ(Strings(data->Get("forcedOverwrites")),
            std::vector<std::string>{cursor + "/rules/style.mdc"});
  const std::string snapshot = data->GetString("forceSnapshot");
  ASSERT_FALSE(snapshot.empty()) << r.out;
  EXPECT_TRUE(Contains(r.out, "--force replaced 1 file(s)")) << r.out;

  // The project lies outside the home, so the restore is given both folders the install wrote to:
  // .cursor and the records.
  RunResult restore = RunZv(home.home(),
                            {"backups", "restore", snapshot, "--yes", "--allow-root", cursor,
                             "--allow-root", proj + "/.zolvane/adapters/cursor/demo"},
                            opts);
  ASSERT_EQ(restore.exit_code, 0) << restore.err << restore.out;
  EXPECT_EQ(ReadFile(cursor + "/rules/style.mdc"), "Be terse, mine.\n");
}

TEST(ZvKitInstallCursor, GlobalInstallWritesTheCursorHomeWithRecordsInTheProductHome) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  WriteKit(kits);
  const std::string base = work.Join("cursor-base");
  const std::string cursor = base + "/.cursor";
  WriteUserFiles(cursor);
  RunOptions opts;
  opts.cwd = work.path();
  // The variable names the parent folder; the install adds .cursor to it.
  opts.env["ZOLVANE_CURSOR_HOME"] = base;

  RunResult r = RunZv(home.home(), Install(kits, {"--global"}), opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const std::string records = home.zolvane_home() + "/adapters/cursor/demo";
  ExpectCursorFiles(cursor, records, "./hooks");
  EXPECT_TRUE(fs::exists(records + "/.zolvane/install-manifest.json"));
  // The work folder is also the current directory, so these three checks catch records put beside
  // the Cursor files, a project install made by mistake, and a write to the home that ignored the
  // variable.
  EXPECT_FALSE(fs::exists(base + "/.zolvane"));
  EXPECT_FALSE(fs::exists(work.Join(".cursor")));
  EXPECT_FALSE(fs::exists(home.home() + "/.cursor"));
}

// A failure part way through the emission (after the agent, hooks.json and
// mcp.json were written, at a rule whose place is a folder) rolls the whole
// install back: every file is as it was, byte for byte and mode for mode.
TEST(ZvKitInstallCursor, AFailedInstallLeavesEveryFileAsItWas) {
  for (bool global : {false, true}) {
    SCOPED_TRACE(global ? "global" : "project");
    ScopedHome home;
    TempDir work;
    const std::string kits = work.Join("kits");
    const std::string proj = work.Join("proj");
    const std::string base = work.Join("cursor-base");
    WriteKit(kits);
    const std::string cursor = global ? base + "/.cursor" : proj + "/.cursor";
    WriteUserFiles(cursor);
    // A folder now stands where the rule file belongs, so the emitter refuses that write and the
    // install fails.
    fs::create_directories(cursor + "/rules/style.mdc");
    // In the global pass nothing else creates the project folder, and the run needs it as its
    // current directory.
    fs::create_directories(proj);
    // Made before the first listing, because the run leaves a locks folder in it; otherwise the
    // product home itself would show up as new.
    fs::create_directories(home.zolvane_home());
    // Taken after all the setup. The two roots cover the kits, both possible Cursor folders and
    // the records, so a leftover in the scope not asked for is noticed too.
    const auto before = Contents({work.path(), home.home()});
    RunOptions opts;
    opts.cwd = proj;
    opts.env["ZOLVANE_CURSOR_HOME"] = base;
    std::vector<std::string> extra;
    if (global) extra.push_back("--global");
    RunResult r = RunZv(home.home(), Install(kits, extra), opts);
    EXPECT_EQ(r.exit_code, 1) << r.err << r.out;
    EXPECT_TRUE(Contains(r.err, "init: emit target \"cursor\" failed: cursor emitter: refusing "
                                "write over non-regular file \"" +
                                    cursor + "/rules/style.mdc\""))
        << r.err;
    auto now = Contents({work.path(), home.home()});
    // The locks folder is the one trace a failed run may leave. Only its own entry is taken out,
    // so a file left inside it would still fail the comparison.
    now.erase(home.zolvane_home() + "/locks");
    EXPECT_EQ(now, before);
  }
}

}  // namespace
