#include <gtest/gtest.h>

#include "adapters/grok/hooks.h"
#include "base/ctx/context.h"
#include "base/json/json.h"
#include "platform/procx/procx.h"
#include "support/testenv.h"

namespace zv::grok {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

// Runs the shim the way Grok Build runs a wrapped handler: node, the shim,
// then the real command and its arguments, with the event on standard input.
class ShimRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto node = procx::LookPath("node");
    if (!node.ok()) GTEST_SKIP() << "node is not installed";
    node_ = *node;
    shim_ = dir_.Join(std::string(kShimFileName));
    WriteFile(shim_, std::string(ShimScript()));
    // Echoes its input, or blocks the way a Claude Code guard does.
    WriteFile(dir_.Join("hook.js"), R"JS(
const input = require('fs').readFileSync(0, 'utf8');
if (process.argv[2] === 'block') { process.stderr.write('  no pushes today \n'); process.exit(2); }
if (process.argv[2] === 'decide') { console.log('{"decision":"approve"}'); process.exit(2); }
process.stdout.write(input);
)JS");
  }

  procx::RunOutput Run(const std::string& input, const std::vector<std::string>& real) {
    procx::RunSpec spec;
    spec.program = node_;
    spec.args = {shim_};
    spec.args.insert(spec.args.end(), real.begin(), real.end());
    spec.stdin_data = input;
    spec.timeout = std::chrono::seconds(20);
    auto out = procx::Run(ctx::Context::Background(), spec);
    EXPECT_TRUE(out.ok());
    return out.ok() ? *out : procx::RunOutput{};
  }

  TempDir dir_;
  std::string node_, shim_;
};

TEST_F(ShimRun, AddsClaudeNamesBesideGrokOnes) {
  auto out = Run(R"({"hookEventName":"pre_tool_use","toolName":"run_terminal_command",
                     "toolInput":{"toolName":"x"},"sessionId":"s1","session_id":"mine"})",
                 {"node", dir_.Join("hook.js")});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  auto v = json::Decode(out.out);
  ASSERT_TRUE(v.ok()) << out.out;
  EXPECT_EQ(v->GetString("hook_event_name"), "PreToolUse");
  EXPECT_EQ(v->GetString("hookEventName"), "pre_tool_use");
  EXPECT_EQ(v->GetString("tool_name"), "Bash");
  EXPECT_EQ(v->GetString("session_id"), "mine");  // an existing member wins
  EXPECT_EQ(v->Get("tool_input")->GetString("toolName"), "x");
  EXPECT_EQ(v->Get("tool_input")->Get("tool_name"), nullptr);
}

TEST_F(ShimRun, ToolNames) {
  struct Case {
    std::string grok, claude;
  };
  const Case cases[] = {
      {"search_replace", "Edit"},
      {"list_dir", "Glob"},
      {"github__create_issue", "mcp__github__create_issue"},
      {"mcp__github__create_issue", "mcp__github__create_issue"},
      {"custom_tool", "custom_tool"},
  };
  for (const Case& c : cases) {
    auto out = Run(R"({"toolName":")" + c.grok + R"("})", {"node", dir_.Join("hook.js")});
    auto v = json::Decode(out.out);
    ASSERT_TRUE(v.ok()) << out.out;
    EXPECT_EQ(v->GetString("tool_name"), c.claude) << c.grok;
  }
}

TEST_F(ShimRun, PreToolUseExitTwoBecomesADenyDecision) {
  auto out = Run(R"({"hookEventName":"pre_tool_use"})", {"node", dir_.Join("hook.js"), "block"});
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_EQ(out.out, "{\"decision\":\"deny\",\"reason\":\"no pushes today\"}\n");
  EXPECT_EQ(out.err, "  no pushes today \n");

  // A decision the script printed itself stands.
  out = Run(R"({"hookEventName":"pre_tool_use"})", {"node", dir_.Join("hook.js"), "decide"});
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_EQ(out.out, "{\"decision\":\"approve\"}\n");

  // Other events pass the script's output through as it is.
  out = Run(R"({"hookEventName":"post_tool_use"})", {"node", dir_.Join("hook.js"), "block"});
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "  no pushes today \n");
}

TEST_F(ShimRun, FailsOpen) {
  // A payload that is not JSON reaches the script unchanged.
  auto out = Run("not json", {"node", dir_.Join("hook.js")});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.out, "not json");
  // A program that cannot start, or no program at all, never blocks.
  out = Run("{}", {dir_.Join("missing-program")});
  EXPECT_EQ(out.exit_code, 0);
  out = Run("{}", {});
  EXPECT_EQ(out.exit_code, 0);
}

}  // namespace
}  // namespace zv::grok
