// Black-box tests of `zv kit install --target opencode`: what a project and
// a global install write into OpenCode's folders (and that the pinned
// OpenCode program itself loads the agents, commands, skills and MCP
// servers from them), the hook bridge plugin script and its folder, the
// records in the product home, and that a failing install leaves every file
// as it was. What OpenCode runs of them in a session is in
// kit_opencode_session_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "support/agent_programs.h"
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

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

uint32_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

const char* kSkill = "---\nname: hello\ndescription: Greets the user\n---\nSay hello.\n";
const char* kManifest =
    R"({"hooks":{"PreToolUse":[{"matcher":"Edit|Write","hooks":[{"type":"command","command":"${CLAUDE_PLUGIN_ROOT}/hooks/guard.sh"}]}],)"
    R"("Notification":[{"hooks":[{"type":"command","command":"echo hi"}]}]}})";
const char* kUserConfig =
    "// the user's own settings\n{\n  \"$schema\": \"https://opencode.ai/config.json\",\n"
    "  \"mcp\": {\n    // theirs\n    \"mine\": {\"type\": \"remote\", \"url\": \"https://mine.example\"}\n"
    "  }\n}\n";

// A kit with every kind OpenCode takes natively, its hooks, and an MCP
// server.
void WriteKit(const std::string& kits) {
  const std::string k = kits + "/demo";
  WriteFile(k + "/kit.yaml",
            "name: demo\nversion: \"1.0.0\"\ndescription: demo kit\nexports:\n"
            "  agents:\n    - {path: agents/reviewer.md}\n"
            "  commands:\n    - {path: commands/greet.md}\n"
            "  skills:\n    - {path: skills/hello/, name: hello}\n"
            "  rules:\n    - {path: rules/style.md}\n"
            "  hooks:\n    - {path: hooks/hooks.json}\n    - {path: hooks/guard.sh}\n"
            "  mcp_servers:\n    - {name: fs, path: mcp/servers.json}\n");
  WriteFile(k + "/agents/reviewer.md",
            "---\nname: reviewer\ndescription: Reviews changes\n---\nReview the change.\n");
  WriteFile(k + "/commands/greet.md", "---\ndescription: Greet someone\n---\nGreet $ARGUMENTS.\n");
  WriteFile(k + "/skills/hello/SKILL.md", kSkill);
  WriteFile(k + "/rules/style.md", "Be terse.\n");
  WriteFile(k + "/hooks/hooks.json", kManifest);
  WriteFile(k + "/hooks/guard.sh", "#!/bin/sh\nexit 0\n");
  WriteFile(k + "/mcp/servers.json",
            R"({"mcpServers":{"fs":{"command":"fs-server","args":["--root","."]}}})");
}

std::vector<std::string> Install(const std::string& kits, std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {"kit",      "install", "demo",       "--target",
                                "opencode", "--local", "--kits-dir", kits,       "--yes"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

std::map<std::string, std::string> Contents(const std::vector<std::string>& roots) {
  std::map<std::string, std::string> out;
  for (const std::string& root : roots)
    for (auto& [path, data] : zv::testing::TreeContents(root))
      out[path] = std::to_string(ModeOf(path)) + ":" + data;
  return out;
}

// The files of the demo kit in an OpenCode folder (native) whose
// AGENTS.md and configuration file lie in dir.
void ExpectOpenCodeFiles(const std::string& native, const std::string& dir,
                         const std::string& config) {
  EXPECT_EQ(ReadFile(native + "/skills/hello/SKILL.md"), kSkill);
  EXPECT_TRUE(Contains(ReadFile(native + "/agents/reviewer.md"), "Review the change."));
  EXPECT_TRUE(Contains(ReadFile(native + "/commands/greet.md"), "Greet $ARGUMENTS."));
  EXPECT_EQ(ModeOf(native + "/agents/reviewer.md"), 0600u);
  EXPECT_TRUE(Contains(ReadFile(dir + "/AGENTS.md"), "Be terse."));
  const std::string text = ReadFile(config);
  EXPECT_TRUE(Contains(text, "\"fs-server\"")) << text;
}

// What OpenCode itself resolved from its folders: the agent, the command
// and both MCP servers in its configuration, the skill in its skill list.
void ExpectOpenCodeLoads(const std::string& home, const std::string& cwd) {
  // The pinned OpenCode; "" (the test skips) when it is not there.
  const std::string program = zv::testing::OpenCodeProgram();
  if (program.empty()) GTEST_SKIP() << "the pinned OpenCode is not installed";
  auto config = zv::json::Decode(
      zv::testing::RunOpenCode(program, home, cwd, {"debug", "config"}));
  ASSERT_TRUE(config.ok());
  const zv::json::Value* agent = config->Get("agent") ? config->Get("agent")->Get("reviewer") : nullptr;
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->GetString("description"), "Reviews changes");
  EXPECT_TRUE(Contains(agent->GetString("prompt"), "Review the change."));
  const zv::json::Value* command = config->Get("command") ? config->Get("command")->Get("greet") : nullptr;
  ASSERT_NE(command, nullptr);
  EXPECT_TRUE(Contains(command->GetString("template"), "Greet $ARGUMENTS."));
  const zv::json::Value* mcp = config->Get("mcp");
  ASSERT_NE(mcp, nullptr);
  ASSERT_NE(mcp->Get("fs"), nullptr);
  EXPECT_EQ(mcp->Get("fs")->GetString("type"), "local");
  EXPECT_NE(mcp->Get("mine"), nullptr);
  auto skills = zv::json::Decode(
      zv::testing::RunOpenCode(program, home, cwd, {"debug", "skill"}));
  ASSERT_TRUE(skills.ok());
  bool found = false;
  for (const zv::json::Value& s : skills->as_array())
    if (s.GetString("name") == "hello") found = s.GetString("description") == "Greets the user";
  EXPECT_TRUE(found);
}

TEST(ZvKitInstallOpenCode, ProjectInstallIsWhatOpenCodeLoads) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  const std::string proj = work.Join("proj");
  WriteKit(kits);
  WriteFile(proj + "/opencode.jsonc", kUserConfig);
  RunOptions opts;
  opts.cwd = proj;
  opts.env["ZOLVANE_OPENCODE_HOME"] = work.Join("elsewhere");
  opts.env["ZOLVANE_OPENCODE_MAJOR"] = "1";

  RunResult r = RunZv(home.home(), Install(kits, {"--json"}), opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  ExpectOpenCodeFiles(proj + "/.opencode", proj, proj + "/opencode.jsonc");
  EXPECT_TRUE(ReadFile(proj + "/opencode.jsonc").rfind("// the user's own settings\n{\n", 0) == 0);
  const std::string records = proj + "/.zolvane/adapters/opencode/demo";
  EXPECT_TRUE(fs::exists(records + "/opencode-ownership.json"));
  EXPECT_TRUE(fs::exists(records + "/opencode-mcp-ownership.json"));
  // The hooks are bridged through a plugin script OpenCode loads, whatever
  // its version says.
  EXPECT_TRUE(fs::exists(proj + "/.opencode/plugins/zolvane-demo.js"));
  EXPECT_EQ(ReadFile(proj + "/.opencode/plugins/zolvane-demo/hooks/guard.sh"), "#!/bin/sh\nexit 0\n");
  EXPECT_FALSE(fs::exists(records + "/sidecars/hooks"));
  EXPECT_FALSE(Contains(r.out + r.err, "hook assets sidecar-preserved")) << r.out << r.err;
  EXPECT_FALSE(fs::exists(work.Join("elsewhere")));

  ExpectOpenCodeLoads(work.Join("oc-home"), proj);
}

TEST(ZvKitInstallOpenCode, GlobalInstallWritesTheConfigRootWithRecordsInTheProductHome) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  WriteKit(kits);
  // OpenCode's own home: its configuration root is <home>/.config/opencode.
  const std::string oc_home = work.Join("oc-home");
  const std::string root = oc_home + "/.config/opencode";
  WriteFile(root + "/opencode.jsonc", kUserConfig);
  RunOptions opts;
  opts.cwd = work.path();
  opts.env["ZOLVANE_OPENCODE_HOME"] = root;
  opts.env["ZOLVANE_OPENCODE_MAJOR"] = "1";

  RunResult r = RunZv(home.home(), Install(kits, {"--global"}), opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  ExpectOpenCodeFiles(root, root, root + "/opencode.jsonc");
  EXPECT_FALSE(fs::exists(root + "/opencode.json"));
  const std::string records = home.zolvane_home() + "/adapters/opencode/demo";
  EXPECT_TRUE(fs::exists(records + "/opencode-ownership.json"));
  EXPECT_TRUE(fs::exists(records + "/opencode-mcp-ownership.json"));
  EXPECT_TRUE(fs::exists(records + "/.zolvane/install-manifest.json"));
  EXPECT_FALSE(fs::exists(oc_home + "/.config/.zolvane"));
  EXPECT_FALSE(fs::exists(work.Join(".opencode")));

  fs::create_directories(work.Join("somewhere"));
  ExpectOpenCodeLoads(oc_home, work.Join("somewhere"));
}

TEST(ZvKitInstallOpenCode, TheHooksBecomeAPluginScriptBesideTheirFolder) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  WriteKit(kits);
  const std::string root = work.Join("oc");
  RunOptions opts;
  opts.cwd = work.path();
  opts.env["ZOLVANE_OPENCODE_HOME"] = root;

  RunResult r = RunZv(home.home(), Install(kits, {"--global"}), opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // OpenCode loads the scripts directly in its plugins folder.
  EXPECT_TRUE(Contains(ReadFile(root + "/plugins/zolvane-demo.js"), "Zolvane hook bridge for OpenCode."));
  const std::string plugin = root + "/plugins/zolvane-demo";
  EXPECT_FALSE(fs::exists(plugin + "/index.js"));
  EXPECT_EQ(ReadFile(plugin + "/hooks.json"), kManifest);
  EXPECT_EQ(ReadFile(plugin + "/hooks/guard.sh"), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(ModeOf(plugin + "/hooks/guard.sh"), 0750u);
  EXPECT_TRUE(Contains(ReadFile(plugin + "/hooks/.zolvane-runtime.json"), "\"opencode\""));
  EXPECT_TRUE(Contains(r.out + r.err,
                       "opencode: 1 Notification hook group(s) not bridged: OpenCode has no "
                       "equivalent plugin hook, so they never run"))
      << r.out << r.err;
  EXPECT_FALSE(fs::exists(home.zolvane_home() + "/adapters/opencode/demo/sidecars/hooks"));
}

// A failure part way through the emission (after the agent, the command,
// the AGENTS.md section and the MCP splice were written, at the skills
// folder whose place a file holds) rolls the whole install back: every
// file is as it was.
TEST(ZvKitInstallOpenCode, AFailedInstallLeavesEveryFileAsItWas) {
  for (bool global : {false, true}) {
    SCOPED_TRACE(global ? "global" : "project");
    ScopedHome home;
    TempDir work;
    const std::string kits = work.Join("kits");
    const std::string proj = work.Join("proj");
    const std::string root = work.Join("oc");
    WriteKit(kits);
    const std::string native = global ? root : proj + "/.opencode";
    const std::string dir = global ? root : proj;
    WriteFile(dir + "/opencode.jsonc", kUserConfig);
    WriteFile(dir + "/AGENTS.md", "# Mine\n");
    WriteFile(native + "/skills", "not a folder\n");
    fs::create_directories(proj);
    fs::create_directories(home.zolvane_home());
    const auto before = Contents({work.path(), home.home()});
    RunOptions opts;
    opts.cwd = proj;
    opts.env["ZOLVANE_OPENCODE_HOME"] = root;
    opts.env["ZOLVANE_OPENCODE_MAJOR"] = "1";
    std::vector<std::string> extra;
    if (global) extra.push_back("--global");
    RunResult r = RunZv(home.home(), Install(kits, extra), opts);
    EXPECT_NE(r.exit_code, 0) << r.err << r.out;
    EXPECT_TRUE(Contains(r.err, "init: emit target \"opencode\" failed: ")) << r.err;
    auto now = Contents({work.path(), home.home()});
    now.erase(home.zolvane_home() + "/locks");
    EXPECT_EQ(now, before);
  }
}

}  // namespace
