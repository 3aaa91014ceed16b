/*
 * Runs the emitted bridge module in real Node processes and tries the retirement of an inactive
 * bridge on small folder trees. The fixture writes the module and the sentinel into an assets
 * folder and passes its path through ZV_BRIDGE_ASSETS, so that setup has to come before a Node
 * run. Its tests then either give a case file to Node's test runner and judge the exit code, or
 * have Node print the module's exported tables as JSON for comparison with the C++ ones. The
 * retirement tests need no Node and build their own folders.
 */
#include "adapters/pi/bridge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adapters/pi/emitter.h"
#include "adapters/pi/hookpolicy.h"
#include "base/ctx/context.h"
#include "base/json/json.h"
#include "platform/procx/procx.h"
#include "support/agent_programs.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::pi {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

// Runs the bridge module that zv emits under Node, through the stand-in Pi
// host next to this file. The assets folder holds exactly the bytes the
// emitter writes.
class BridgeModule : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = zv::testing::TestNode();
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so the bodies can rely
    // on node_ being set.
    if (node_.empty()) GTEST_SKIP() << "node is not installed";
    WriteFile(dir_.Join("assets/index.ts"), std::string(HookBridgeModule()));
    WriteFile(dir_.Join("assets/security-sentinel.cjs"), std::string(SecuritySentinelModule()));
    // Node picks the module format by file name, so the same bytes also go out as .mjs, the copy
    // that the policy test imports.
    WriteFile(dir_.Join("assets/index.mjs"), std::string(HookBridgeModule()));
    env_.Set("ZV_BRIDGE_ASSETS", dir_.Join("assets"));
    env_.Set("TMPDIR", dir_.path());
  }

  // ASSERT macros cannot be used in a function that returns a value, so a failed start is recorded
  // with EXPECT and yields a default RunOutput.
  procx::RunOutput Node(const std::vector<std::string>& args, std::chrono::seconds timeout) {
    procx::RunSpec spec;
    spec.program = node_;
    spec.args = args;
    spec.timeout = timeout;
    spec.combine_output = true;
    spec.output_cap = 4 * 1024 * 1024;
    auto out = procx::Run(ctx::Context::Background(), spec);
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().Message());
    return out.ok() ? *out : procx::RunOutput{};
  }

  // Runs one file of cases with Node's test runner.
  void RunCases(const std::string& file) {
    auto out = Node({"--test", "--test-reporter=spec",
                     zv::testing::SourceDir() + "/tests/adapters/pi/" + file},
                    std::chrono::seconds(240));
    // Checked apart from the exit code, so that a hung case file is told from a failing one.
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.exit_code, 0) << out.out;
  }

  zv::testing::ScopedHome home_;
  zv::testing::ScopedEnv env_;
  TempDir dir_;
  std::string node_;
};

TEST_F(BridgeModule, ConfigurationChecksAndFallbackGate) { RunCases("bridge_config_cases.mjs"); }

TEST_F(BridgeModule, HandlerRunsLimitsAndNode) { RunCases("bridge_runs_cases.mjs"); }

TEST_F(BridgeModule, EventsTurnContextRulesAndTools) { RunCases("bridge_events_cases.mjs"); }

// The bridge carries its own copy of the reviewed policy; it must equal
// zv's table row for row, matchers in order, and so must the floor.
TEST_F(BridgeModule, PolicyCopyEqualsTheReviewedTable) {
  // The script needs --input-type=module for its top-level await, and it prints one JSON document,
  // since the whole output is decoded below.
  auto out = Node({"--input-type=module", "-e",
                   "const m = await import(process.env.ZV_BRIDGE_ASSETS + '/index.mjs');"
                   "console.log(JSON.stringify({policy: m.EVENT_POLICY, floor: "
                   "m.REQUIRED_SECURITY_COVERAGE}));"},
                  std::chrono::seconds(30));
  ASSERT_EQ(out.exit_code, 0) << out.out;
  auto v = json::Decode(out.out);
  ASSERT_TRUE(v.ok()) << out.out;
  const json::Value* policy = v->Get("policy");
  ASSERT_NE(policy, nullptr);

  // The loop proves that zv's rows are in the bridge; comparing the totals afterwards proves the
  // other direction, as one extra bridge row makes bridgeRows larger than rows.
  size_t rows = 0;
  for (const ReviewedPolicy& p : ReviewedHookPolicies()) {
    SCOPED_TRACE(p.Event + "/" + p.ID);
    const json::Value* event = policy->Get(p.Event);
    ASSERT_NE(event, nullptr);
    const json::Value* row = event->Get(p.ID);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->GetString("failureMode"), p.FailureMode);
    std::vector<std::string> matchers;
    // Missing matchers leave the list empty, which passes only for a policy that has none itself.
    if (const json::Value* m = row->Get("matchers"); m && m->is_array())
      for (const json::Value& s : m->as_array()) matchers.push_back(s.as_string());
    EXPECT_EQ(matchers, p.Matchers);
    ++rows;
  }
  size_t bridgeRows = 0;
  for (const auto& [event, ids] : policy->as_object()) bridgeRows += ids.as_object().size();
  EXPECT_EQ(bridgeRows, rows) << "the bridge reviews handlers zv does not";

  // The entry is created by the first push_back, so a gate listed with no tools does not show up
  // in this map.
  std::map<std::string, std::vector<std::string>> floor;
  for (const auto& [id, tools] : v->Get("floor")->as_object())
    for (const json::Value& t : tools.as_array()) floor[id].push_back(t.as_string());
  EXPECT_EQ(floor, RequiredSecurityCoverage());
}

// Only a byte-identical copy of this build's module is retired.
TEST(RetireInactiveBridge, RemovesOnlyThisBuildsModule) {
  struct Case {
    const char* label;
    std::optional<std::string> before;  // nullopt: no index.ts
    bool kept;
  };
  const std::string module(HookBridgeModule());
  const std::vector<Case> cases = {
      {"this build's module", module, false},
      {"an edited module", module + "// mine\n", true},
      {"an older module", "export default function () {}\n", true},
      {"no module", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string root = dir.Join(".pi/extensions/zolvane-hooks-demo");
    WriteFile(root + "/hooks.json", "{}\n");
    if (c.before) WriteFile(root + "/index.ts", *c.before);
    // A true result is a refusal; having no index.ts to retire counts as success.
    ASSERT_FALSE(RetireInactiveBridge(dir.path(), root));
    EXPECT_EQ(std::filesystem::exists(root + "/index.ts"), c.kept);
    if (c.kept) {
      EXPECT_EQ(zv::testing::ReadFile(root + "/index.ts"), *c.before);
    }
    EXPECT_TRUE(std::filesystem::exists(root + "/hooks.json"));
  }
}

// The root lies beside the project folder, not below it, so matching bytes are not enough to have
// the module deleted.
TEST(RetireInactiveBridge, RefusesAPathOutsideTheExtension) {
  TempDir dir;
  const std::string root = dir.Join("elsewhere/zolvane-hooks-demo");
  WriteFile(root + "/index.ts", std::string(HookBridgeModule()));
  EXPECT_TRUE(RetireInactiveBridge(dir.Join("project"), root));
  EXPECT_TRUE(std::filesystem::exists(root + "/index.ts"));
}

}  // namespace
}  // namespace zv::pi
