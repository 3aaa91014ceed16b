// The hook bridge inside the real Pi, through whole turns. Pi talks to a
// scripted model on the loopback interface (tests/adapters/pi/pi_loopback.mjs),
// registered as a custom provider in the test profile's models.json, so its
// tool calls, tool results and follow-up requests are Pi's own. What the
// bridge decided shows in Pi's event stream and in the requests the model
// is sent next.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "adapters/pi/emitter.h"
#include "base/json/json.h"
#include "pi_fixture.h"
#include "platform/procx/procx.h"
#include "support/agent_programs.h"

namespace zv::pi {
namespace {

using testing::Bg;
using testing::Exists;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

// One scripted reply: a call of a Pi tool, or a text.
struct Reply {
  std::string tool;
  json::Object args;
  std::string text = "all done";
};

Reply ToolCall(const std::string& tool, json::Object args) { return {tool, std::move(args)}; }
Reply Text(std::string text = "all done") { return {"", {}, std::move(text)}; }

// How to run Pi: print mode, or RPC mode where the driver can cancel the
// turn once a process below Pi runs abortWhen.
struct DriveOptions {
  bool rpc = false;
  std::string abortWhen;
};

// What one Pi run showed.
struct PiRun {
  int exit = -1;
  std::string err;
  json::Array events;
  json::Array requests;
  bool aborted = false;
  json::Array remaining;  // processes below Pi still alive after the cancel

  // Pi's own verdict on the n-th tool call: its result text and whether Pi
  // counted it as an error.
  std::pair<std::string, bool> ToolResult(size_t n) const {
    size_t seen = 0;
    for (const json::Value& e : events) {
      if (e.GetString("type") != "tool_execution_end") continue;
      if (seen++ != n) continue;
      std::string text;
      if (const json::Value* r = e.Get("result"))
        if (const json::Value* c = r->Get("content"))
          for (const json::Value& item : c->as_array()) text += item.GetString("text");
      const json::Value* err = e.Get("isError");
      return {text, err != nullptr && err->as_bool()};
    }
    return {"<no tool result " + std::to_string(n) + ">", false};
  }

  // Everything the model was shown in the n-th request, as one text.
  std::string Request(size_t n) const {
    if (n >= requests.size()) return "<no request " + std::to_string(n) + ">";
    return json::Compact(requests[n]);
  }
};

class PiTurnsTest : public testing::PiFixture {
 protected:
  void SetUp() override {
    pi_ = zv::testing::FindAgentProgram("ZV_TEST_PI", "pi");
    if (pi_.empty()) GTEST_SKIP() << "ZV_TEST_PI is not set and no pi is on PATH";
    node_ = zv::testing::TestNode();
    if (node_.empty()) GTEST_SKIP() << "node is not installed";
    env_.Set("PI_CODING_AGENT_DIR", profile());
  }

  std::string profile() const { return home_.home() + "/pi-profile"; }

  // A kit whose two failure-closed gates cover every tool, with one open
  // handler beside each event the tests drive. scripts maps a hook file name
  // to its source; the ones left out let everything through. extra adds
  // kit files, exporting those under rules/ and agents/.
  void InstallKit(std::map<std::string, std::string> scripts,
                  const std::map<std::string, std::string>& extra = {}) {
    const std::string pass =
        "process.stdin.resume(); process.stdin.on('end', () => process.exit(0));\n";
    for (const char* id : {"sensitive-file-gate.cjs", "bulk-dir-gate.cjs", "input-screen.cjs",
                           "conduct-review.cjs", "standards-prompt.cjs"})
      scripts.emplace(id, pass);
    std::string yaml = "name: demo\nversion: \"1.0.0\"\ndescription: demo\nexports:\n  hooks:\n";
    std::map<std::string, std::string> files;
    for (const auto& [id, source] : scripts) {
      yaml += "    - {name: " + id.substr(0, id.find('.')) + ", path: hooks/" + id + "}\n";
      files["hooks/" + id] = source;
    }
    std::map<std::string, std::string> exports;  // kind -> entries
    for (const auto& [rel, data] : extra) {
      files[rel] = data;
      const std::string kind = rel.substr(0, rel.find('/'));
      if (kind == "rules" || kind == "agents") exports[kind] += "    - {path: " + rel + "}\n";
    }
    for (const auto& [kind, entries] : exports) yaml += "  " + kind + ":\n" + entries;
    files["kit.yaml"] = yaml;
    using testing::NodeHookHandler;
    files["hooks/hooks.json"] =
        R"({"hooks": {"PreToolUse": [{"matcher": "*", "hooks": [)" +
        NodeHookHandler("sensitive-file-gate.cjs") + R"(]}, {"matcher": "Bash|Read", "hooks": [)" +
        NodeHookHandler("bulk-dir-gate.cjs") + R"(]}, {"matcher": "Read", "hooks": [)" +
        NodeHookHandler("input-screen.cjs") +
        R"(]}], "PostToolUse": [{"matcher": "*", "hooks": [)" +
        NodeHookHandler("conduct-review.cjs") +
        R"(]}], "UserPromptSubmit": [{"matcher": "*", "hooks": [)" +
        NodeHookHandler("standards-prompt.cjs") + "]}]}}";
    WriteKit("demo", files);
    Emitter e;
    auto rep = e.Emit(Bg(), Request("demo"));
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
    ASSERT_TRUE(Exists(ext("demo") + "/index.ts")) << "the bridge was not activated";
  }

  PiRun Drive(const std::string& prompt, const std::vector<Reply>& replies,
              const DriveOptions& how = {}) {
    json::Array script;
    for (const Reply& r : replies) {
      json::Object o;
      if (r.tool.empty())
        o.Set("text", r.text);
      else
        o.Set("tool", r.tool).Set("args", r.args);
      script.push_back(std::move(o));
    }
    json::Object plan{{"pi", pi_},
                      {"cwd", project()},
                      {"home", home_.home()},
                      {"profile", profile()},
                      {"path", zv::testing::TestNodePath()},
                      {"prompt", prompt},
                      {"replies", std::move(script)}};
    if (how.rpc) plan.Set("rpc", true);
    if (!how.abortWhen.empty()) plan.Set("abortWhen", how.abortWhen);
    const std::string planFile = dir_.Join("plan.json");
    WriteFile(planFile, json::Compact(json::Value(std::move(plan))));
    procx::RunSpec spec;
    spec.program = node_;
    spec.args = {zv::testing::SourceDir() + "/tests/adapters/pi/pi_loopback.mjs", planFile};
    spec.cwd = project();
    spec.timeout = std::chrono::seconds(180);
    spec.output_cap = 32 * 1024 * 1024;
    PiRun run;
    auto out = procx::Run(Bg(), spec);
    EXPECT_TRUE(out.ok()) << out.error().Message();
    if (!out.ok()) return run;
    EXPECT_EQ(out->exit_code, 0) << out->err;
    auto v = json::Decode(out->out);
    EXPECT_TRUE(v.ok()) << out->out << out->err;
    if (!v.ok()) return run;
    int64_t code = -1;
    if (const json::Value* x = v->Get("exit"); x != nullptr && x->GetInt64(&code))
      run.exit = static_cast<int>(code);
    run.err = v->GetString("stderr");
    if (const json::Value* x = v->Get("events")) run.events = x->as_array();
    if (const json::Value* x = v->Get("requests")) run.requests = x->as_array();
    if (const json::Value* x = v->Get("aborted")) run.aborted = x->is_bool() && x->as_bool();
    if (const json::Value* x = v->Get("remaining")) run.remaining = x->as_array();
    EXPECT_EQ(run.exit, 0) << "signal " << v->GetString("signal") << ": " << run.err;
    EXPECT_EQ(run.err.find("Failed to load extension"), std::string::npos) << run.err;
    return run;
  }

  std::string pi_;
  std::string node_;
};

// A hook script body that reads the whole payload and then runs body with
// it parsed as `p`.
std::string OnPayload(const std::string& body) {
  return "let s = ''; process.stdin.on('data', (d) => (s += d)); process.stdin.on('end', () => {"
         " const p = JSON.parse(s); " +
         body + " });\n";
}

// The scripted model reads one file; what each gate does decides whether
// Pi runs the read. A refused call reaches the model as an error result
// with the bridge's reason, and the file's text never does.
TEST_F(PiTurnsTest, GatesDecideWhetherPiRunsTheToolCall) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> scripts;
    bool blocked;
    std::string reason;  // what the refused result says
  };
  const std::vector<Case> cases = {
      {"every handler lets it through", {}, false, ""},
      {"the file gate refuses the file",
       {{"sensitive-file-gate.cjs",
         OnPayload(
             "if (String(p.tool_input.path).includes('secret')) {"
             " process.stdout.write(JSON.stringify({decision: 'block', reason: 'no secrets: ' +"
             " p.tool_input.path})); } process.exit(0);")}},
       true,
       "no secrets: secret.txt"},
      {"a gate that crashes fails closed",
       {{"bulk-dir-gate.cjs", OnPayload("throw new Error('gate broke');")}},
       true,
       "bulk-dir-gate.cjs failed closed with exit"},
      {"a gate that never answers is stopped and fails closed",
       {{"bulk-dir-gate.cjs", "setInterval(() => {}, 1000);\n"}},
       true,
       "bulk-dir-gate.cjs failed closed: hook timed out after 5000ms"},
      {"an open handler that fails lets it through",
       {{"input-screen.cjs", OnPayload("throw new Error('screen broke');")}},
       false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallKit(c.scripts);
    WriteFile(project() + "/secret.txt", "the launch code is 4471\n");
    PiRun run = Drive("read the secret", {ToolCall("read", {{"path", "secret.txt"}}), Text()});
    ASSERT_EQ(run.requests.size(), 2u) << run.err;
    auto [text, isError] = run.ToolResult(0);
    const std::string next = run.Request(1);
    if (c.blocked) {
      EXPECT_TRUE(isError) << text;
      EXPECT_NE(text.find(c.reason), std::string::npos) << text;
      EXPECT_NE(next.find(c.reason), std::string::npos) << next;
      EXPECT_EQ(next.find("launch code"), std::string::npos) << next;
    } else {
      EXPECT_FALSE(isError) << text;
      EXPECT_NE(text.find("the launch code is 4471"), std::string::npos) << text;
      EXPECT_NE(next.find("the launch code is 4471"), std::string::npos) << next;
    }
  }
}

// Context a handler adds never shows on Pi's screen but reaches the model:
// the prompt hook's before the first request, the tool hooks' with the
// next one (the post-tool text inside the tool result itself).
TEST_F(PiTurnsTest, HiddenContextFromHandlersReachesTheModel) {
  InstallKit({
      {"standards-prompt.cjs",
       OnPayload("process.stdout.write(JSON.stringify({hookSpecificOutput: {additionalContext:"
                 " 'prompt-context-7f3 for ' + p.prompt}}));")},
      {"input-screen.cjs",
       OnPayload("process.stdout.write(JSON.stringify({hookSpecificOutput: {additionalContext:"
                 " 'pre-tool-context-a91 for ' + p.tool_input.path}}));")},
      {"conduct-review.cjs", OnPayload("process.stdout.write('post-tool-context-c28 after ' +"
                                       " p.tool_name);")},
  });
  WriteFile(project() + "/notes.txt", "plain notes\n");
  PiRun run = Drive("look at the notes", {ToolCall("read", {{"path", "notes.txt"}}), Text()});
  ASSERT_EQ(run.requests.size(), 2u) << run.err;
  EXPECT_NE(run.Request(0).find("prompt-context-7f3 for look at the notes"), std::string::npos)
      << run.Request(0);
  auto [text, isError] = run.ToolResult(0);
  EXPECT_FALSE(isError) << text;
  EXPECT_NE(text.find("plain notes"), std::string::npos) << text;
  EXPECT_NE(text.find("post-tool-context-c28 after Read"), std::string::npos) << text;
  const std::string next = run.Request(1);
  EXPECT_NE(next.find("pre-tool-context-a91 for notes.txt"), std::string::npos) << next;
  EXPECT_NE(next.find("post-tool-context-c28 after Read"), std::string::npos) << next;
  // None of it was shown as a message of its own in Pi's stream.
  for (const json::Value& e : run.events) {
    if (e.GetString("type") != "message_end") continue;
    const json::Value* m = e.Get("message");
    if (m == nullptr || m->GetString("role") != "custom") continue;
    const json::Value* display = m->Get("display");
    EXPECT_TRUE(display != nullptr && !display->as_bool()) << json::Compact(*m);
  }
}

// A rule of the kit that names a path pattern is not handed to the model up
// front. The first write to a matching path is held back until the rule is
// in the model's context; the retry then writes the file.
TEST_F(PiTurnsTest, AWriteToARulesPathWaitsForTheRule) {
  InstallKit({}, {{"rules/testing.md",
                   "---\npaths:\n  - \"src/**/*.ts\"\n---\nEvery test file names its fixture.\n"},
                  {"rules/style.md", "Keep it short.\n"}});
  ASSERT_TRUE(Exists(project() + "/.pi/rules/zv-demo-testing.md"));
  const json::Object write{{"path", "src/a/b.ts"}, {"content", "export const b = 1;\n"}};
  PiRun run = Drive("add b", {ToolCall("write", write), ToolCall("write", write), Text()});
  ASSERT_EQ(run.requests.size(), 3u) << run.err;
  const std::string first = run.Request(0);
  EXPECT_NE(first.find("Keep it short."), std::string::npos) << first;
  EXPECT_EQ(first.find("Every test file names its fixture."), std::string::npos) << first;

  auto [held, heldError] = run.ToolResult(0);
  EXPECT_TRUE(heldError) << held;
  EXPECT_NE(held.find("Zolvane rule zv-demo-testing.md applies to this path; retry after the rule "
                      "is in context"),
            std::string::npos)
      << held;
  EXPECT_NE(run.Request(1).find("Every test file names its fixture."), std::string::npos)
      << run.Request(1);

  auto [done, doneError] = run.ToolResult(1);
  EXPECT_FALSE(doneError) << done;
  EXPECT_EQ(ReadFile(project() + "/src/a/b.ts"), "export const b = 1;\n");
}

// The kit's agent, installed into the project, is played by a child pi
// through the runner's Agent tool: the child gets the agent's prompt and
// tools and the parent session's model, the parent sees its progress, and
// the child's answer comes back under the agent's label, cut to size when
// it is long.
TEST_F(PiTurnsTest, TheAgentToolPlaysAnInstalledAgentInAChildPi) {
  InstallKit({}, {{"agents/reviewer.md",
                   "---\nname: reviewer\ndescription: Reviews changes.\ntools: Read\n---\n"
                   "You review changes and name the riskiest line.\n"}});
  ASSERT_TRUE(Exists(project() + "/.pi/extensions/zolvane-agent/index.ts"));
  ASSERT_TRUE(Exists(project() + "/.pi/agents/zv-demo-reviewer.md"));
  const json::Object call{{"subagent_type", "reviewer"}, {"prompt", "review the diff"}};
  const std::string label = "[reviewer (zv-demo-reviewer.md)]";
  for (bool longAnswer : {false, true}) {
    SCOPED_TRACE(longAnswer ? "a long answer" : "a short answer");
    const std::string answer = longAnswer ? std::string(60000, 'a') : "line 12 is risky";
    PiRun run = Drive("get a review", {ToolCall("Agent", call), Text(answer), Text()});
    ASSERT_EQ(run.requests.size(), 3u) << run.err;
    const json::Value& child = run.requests[1];
    const std::string childText = json::Compact(child);
    EXPECT_NE(childText.find("You review changes and name the riskiest line."), std::string::npos)
        << childText;
    EXPECT_NE(childText.find("review the diff"), std::string::npos) << childText;
    std::vector<std::string> tools;
    if (const json::Value* t = child.Get("tools"))
      for (const json::Value& x : t->as_array())
        if (const json::Value* f = x.Get("function")) tools.push_back(f->GetString("name"));
    EXPECT_EQ(tools, std::vector<std::string>{"read"});
    EXPECT_EQ(child.GetString("model"), "scripted");

    auto [text, isError] = run.ToolResult(0);
    EXPECT_FALSE(isError) << text;
    bool running = false;
    for (const json::Value& e : run.events)
      if (e.GetString("type") == "tool_execution_update")
        running |= json::Compact(e).find("\"status\":\"running\"") != std::string::npos;
    EXPECT_TRUE(running) << "no progress reached the parent";
    if (!longAnswer) {
      EXPECT_EQ(text, label + "\n" + answer);
    } else {
      const std::string notice = " bytes omitted. Full output preserved in tool details.]";
      EXPECT_LE(text.size(),
                51200 + std::string("\n\n[Output truncated: 99999").size() + notice.size());
      EXPECT_EQ(text.rfind(label + "\naaaa", 0), 0u);
      EXPECT_NE(text.find("\n\n[Output truncated: "), std::string::npos);
      EXPECT_EQ(text.substr(text.size() - notice.size()), notice);
    }
    // What the parent model is sent back is that text.
    std::string returned;
    if (const json::Value* msgs = run.requests[2].Get("messages"))
      for (const json::Value& m : msgs->as_array())
        if (m.GetString("role") == "tool") returned = m.GetString("content");
    EXPECT_EQ(returned, text);
  }
}

// Cancelling the parent's turn while the child runs a long command ends the
// Agent call with "child pi aborted" and leaves no process of the child's
// tree alive.
TEST_F(PiTurnsTest, CancellingTheParentKillsTheChildTree) {
  InstallKit({}, {{"agents/runner.md",
                   "---\nname: runner\ndescription: Runs things.\ntools: Bash\n---\nRun it.\n"}});
  const std::string command = "sleep 4171";
  DriveOptions how;
  how.rpc = true;
  how.abortWhen = command;
  PiRun run = Drive("run it",
                    {ToolCall("Agent", {{"subagent_type", "runner"}, {"prompt", "go"}}),
                     ToolCall("bash", {{"command", command}}), Text()},
                    how);
  ASSERT_TRUE(run.aborted) << "the child never ran " << command << "\n" << run.err;
  EXPECT_TRUE(run.remaining.empty()) << json::Compact(json::Value(run.remaining));
  auto [text, isError] = run.ToolResult(0);
  EXPECT_TRUE(isError);
  EXPECT_EQ(text, "child pi aborted");
}

}  // namespace
}  // namespace zv::pi
