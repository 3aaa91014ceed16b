#include "adapters/claude_code/doctor_noderunner.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "doctor_fixture.h"

namespace zv::claude_code {
namespace {

using testfixture::DoctorHomes;
using zv::testing::TempDir;
using zv::testing::WriteFile;

std::string Hooks(const std::vector<std::string>& commands) {
  std::string body = R"({"hooks":{"PreToolUse":[{"matcher":"*","hooks":[)";
  for (size_t i = 0; i < commands.size(); ++i)
    body += (i ? "," : "") + json::Encode(json::Value(json::Object{
                                 {"type", json::Value("command")}, {"command", json::Value(commands[i])}}));
  return body + "]}]}}";
}

struct Lookups {
  bool on_path = false;
  std::string resolved;  // "" : the resolution fails too
};

doctor::CheckResult RunNative(const std::string& claude, const Lookups& l) {
  NativeHookNodeRunnerCheck c;
  c.ClaudeHome = claude;
  c.LookPathFn = [&](const std::string& name) -> Result<std::string> {
    EXPECT_EQ(name, "node");
    if (l.on_path) return std::string("/usr/bin/node");
    return Error::New("not found");
  };
  c.ResolveFn = [&]() -> Result<std::string> {
    if (l.resolved.empty()) return Error::New("no node");
    return l.resolved;
  };
  doctor::CheckResult r;
  EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
  return r;
}

TEST(NativeHookNodeRunner, StepTable) {
  TempDir tmp;
  const std::string present = tmp.Join("My Tools/node.exe");
  WriteFile(present, "");
  const std::string shell = tmp.Join("fnm_multishells/123/bin/node");
  WriteFile(shell, "");
  const std::string gone = tmp.Join("gone/bin/node");
  struct Case {
    std::string name;
    std::string settings;  // "" writes none
    Lookups lookups;
    std::string status, evidence_start, fix;
  };
  const std::string reinstall = "zv kit init torvik --target claude-code --force";
  const Case cases[] = {
      {"no settings", "", {}, "skip", "", ""},
      {"bad json", "{nope", {}, "fail", "parse ", ""},
      {"wrong shape", R"({"hooks":{"Stop":{"hooks":[]}}})", {}, "fail", "parse ", ""},
      {"missing runner", Hooks({gone + " a.js"}), {true}, "fail",
       "Claude settings hooks pin a Node runner that is missing or per-shell (" + gone + ").",
       "zv update --target claude-code"},
      {"per-shell runner that exists", Hooks({shell + " a.js"}), {true}, "fail",
       "Claude settings hooks pin a Node runner that is missing or per-shell (" + shell + ").",
       "zv update --target claude-code"},
      {"status line only", R"({"statusLine":{"command":")" + gone + R"( s.js"}})", {true}, "fail",
       "Claude settings hooks pin a Node runner that is missing or per-shell (" + gone + ").",
       "zv update --target claude-code"},
      {"no hooks", R"({"hooks":{}})", {true}, "skip", "Claude settings.json has no hooks", ""},
      {"shim", Hooks({R"(run-hook "C:\Users\Me\.CLAUDE\Node" x.js)"}), {true}, "fail",
       "Claude settings hook command resolves to a nonexistent .claude/node shim (", reinstall},
      {"other programs", Hooks({"python3 a.py", "bash b.sh"}), {true}, "skip",
       "Claude settings hooks do not invoke a Node runner", ""},
      {"quoted present runner", Hooks({"\"" + present + "\" \"" + tmp.Join("s p/a.js") + "\""}),
       {true}, "ok", "Claude hook Node runner available on PATH: /usr/bin/node", ""},
      {"bare node on PATH", Hooks({"node a.js"}), {true}, "ok",
       "Claude hook Node runner available on PATH: /usr/bin/node", ""},
      {"bare node nowhere", Hooks({"node a.js"}), {false, ""}, "fail",
       "node not found on PATH — Claude Code Zolvane hooks require Node.js.", reinstall},
      {"bare node by resolution only", Hooks({"node a.js"}), {false, "/opt/nvm/node"}, "warn",
       "node not found on PATH — Claude Code's hook command resolves node through its own "
       "inherited PATH and will not see the version-manager shim at /opt/nvm/node.",
       reinstall},
  };
  for (const Case& c : cases) {
    DoctorHomes h;
    if (!c.settings.empty()) WriteFile(h.claude + "/settings.json", c.settings);
    doctor::CheckResult r = RunNative(h.claude, c.lookups);
    EXPECT_EQ(r.Status, c.status) << c.name << ": " << r.Evidence;
    EXPECT_EQ(r.Evidence.rfind(c.evidence_start, 0), 0u) << c.name << ": " << r.Evidence;
    EXPECT_EQ(r.FixCmd, c.fix) << c.name;
    EXPECT_TRUE(r.Details.empty()) << c.name;
    if (c.name == "no settings") {
      EXPECT_EQ(r.Evidence,
                h.claude + "/settings.json not found — Claude Code settings hooks not configured");
    }
  }
}

TEST(NativeHookNodeRunner, SameMissingRunnerListedOnce) {
  DoctorHomes h;
  const std::string gone = h.home() + "/gone/node";
  const std::string other = h.home() + "/other/node";
  WriteFile(h.claude + "/settings.json",
            Hooks({gone + " a.js", gone + " b.js", "'" + gone + "' c.js", gone, gone + " e.js",
                   other + " f.js"}));
  doctor::CheckResult r = RunNative(h.claude, {true});
  EXPECT_EQ(r.Status, "fail");
  EXPECT_NE(r.Evidence.find("(" + gone + ", " + other + ")"), std::string::npos) << r.Evidence;
}

TEST(NodeRunnerWords, Table) {
  EXPECT_EQ(HookCommandTokens(R"(  "C:\Program Files\node.exe" 'a b' "" c"d e"f )"),
            (std::vector<std::string>{R"(C:\Program Files\node.exe)", "a b", "cd ef"}));
  EXPECT_EQ(HookCommandTokens("node \"unclosed run"), (std::vector<std::string>{"node", "unclosed run"}));
  struct Case {
    std::string text;
    bool runner, bare;
  };
  const Case cases[] = {
      {"node", true, true},          {" NODE.EXE ", true, true},     {"/usr/bin/node", true, false},
      {R"(C:\x\Node.exe)", true, false}, {"node a.js", false, false}, {"nodejs", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsNodeRunner(c.text), c.runner) << c.text;
    EXPECT_EQ(IsBareNodeCommand(c.text), c.bare) << c.text;
  }
}

// A plugin kit whose hooks run the given commands.
void PluginWithHooks(const std::string& root, const std::string& name,
                     const std::vector<std::string>& commands, const std::string& author = "Zolvane") {
  WriteFile(root + "/" + name + "/.claude-plugin/plugin.json",
            R"({"name":")" + name + R"(","author":{"name":")" + author + R"("}})");
  WriteFile(root + "/" + name + "/hooks/hooks.json", Hooks(commands));
}

doctor::CheckResult RunPlugin(const std::string& root, const Lookups& l) {
  PluginHookNodeRunnerCheck c;
  c.InstallRoot = root;
  c.LookPathFn = [&](const std::string&) -> Result<std::string> {
    if (l.on_path) return std::string("/usr/bin/node");
    return Error::New("not found");
  };
  c.ResolveFn = [&]() -> Result<std::string> {
    if (l.resolved.empty()) return Error::New("no node");
    return l.resolved;
  };
  doctor::CheckResult r;
  EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
  return r;
}

TEST(PluginHookNodeRunner, BareRunnersAndLookups) {
  TempDir tmp;
  const std::string root = tmp.Join("plugins");
  EXPECT_EQ(RunPlugin(root, {}).Evidence,
            "plugin install root " + root + " does not exist — no plugin-mode hooks to check");

  PluginWithHooks(root, "zv-full", {"/usr/local/bin/node.exe"});
  PluginWithHooks(root, "zv-script", {"node script.js"});
  PluginWithHooks(root, "zv-foreign", {"node"}, "Someone");
  PluginWithHooks(root, ".claude-plugin", {"node"});
  doctor::CheckResult r = RunPlugin(root, {true});
  EXPECT_EQ(r.Status, "skip");
  EXPECT_EQ(r.Evidence, "no installed Zolvane plugin uses a bare exec-form node hook runner");

  PluginWithHooks(root, "zv-upper", {"NODE.EXE"});
  PluginWithHooks(root, "zv-bare", {"python3 x", " node "});
  r = RunPlugin(root, {true});
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence,
            "Zolvane plugin hooks use a bare exec-form node runner (zv-bare, zv-upper); node "
            "resolves to /usr/bin/node on PATH");

  r = RunPlugin(root, {false, "/home/u/.nvm/versions/node/v20/bin/node"});
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence.rfind("node not found on PATH (only reachable via a non-PATH fallback such "
                             "as an nvm/asdf/mise shim at /home/u/.nvm/versions/node/v20/bin/node) "
                             "but installed Zolvane plugin hooks use a bare exec-form node runner "
                             "(zv-bare, zv-upper).",
                             0),
            0u)
      << r.Evidence;
  r = RunPlugin(root, {false, ""});
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence,
            "node not found on PATH but installed Zolvane plugin hooks use a bare exec-form node "
            "runner (zv-bare, zv-upper). Claude Code plugin hooks may fail to start if it cannot "
            "resolve node from its launch PATH. Install Node.js on the system PATH, or switch to "
            "native delivery (zv kit init --target claude-code).");
  EXPECT_TRUE(r.FixCmd.empty());
}

}  // namespace
}  // namespace zv::claude_code
