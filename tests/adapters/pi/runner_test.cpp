// The agent runner: the module zv writes, run under Node against small
// stand-in children, and its place in every Pi emission, shared by the kits
// of one project.
#include "adapters/pi/runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "adapters/pi/emitter.h"
#include "base/ctx/context.h"
#include "pi_fixture.h"
#include "platform/procx/procx.h"
#include "support/agent_programs.h"

namespace zv::pi {
namespace {

using testing::Bg;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

bool Has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

class PiRunnerTest : public testing::PiFixture {
 protected:
  std::string runner() const { return project() + "/.pi/extensions/zolvane-agent/index.ts"; }

  void WriteKitNamed(const std::string& kit) {
    // Each kit its own skill, so that the runner is what they share.
    const std::string skill = kit + "-s";
    WriteKit(kit, {{"kit.yaml", "name: " + kit +
                                    "\nversion: \"1.0.0\"\ndescription: d\n"
                                    "exports:\n  skills:\n    - {path: skills/" +
                                    skill + "/}\n"},
                   {"skills/" + skill + "/SKILL.md",
                    "---\nname: " + skill + "\ndescription: S.\n---\nS.\n"}});
  }

  Result<framework::EmitReport> Emit(const std::string& kit, bool force = false,
                                     bool authorized = false) {
    framework::EmitRequest req = Request(kit);
    req.Force = force;
    req.DestructiveForceAuthorized = authorized;
    Emitter e;
    return e.Emit(Bg(), req);
  }
};

// The module's own behaviour, under Node with stand-in children.
TEST_F(PiRunnerTest, ModuleCasesUnderNode) {
  const std::string& node = zv::testing::TestNode();
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  WriteFile(dir_.Join("assets/runner.mjs"), std::string(AgentRunnerModule()));
  env_.Set("ZV_RUNNER_MODULE", dir_.Join("assets/runner.mjs"));
  env_.Set("TMPDIR", dir_.path());
  procx::RunSpec spec;
  spec.program = node;
  spec.args = {"--test", "--test-reporter=spec",
               zv::testing::SourceDir() + "/tests/adapters/pi/runner_cases.mjs"};
  spec.timeout = std::chrono::seconds(240);
  spec.combine_output = true;
  spec.output_cap = 4 * 1024 * 1024;
  auto out = procx::Run(ctx::Context::Background(), spec);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->exit_code, 0) << out->out;
}

// A kit without agents still writes the runner; a second kit finds the same
// bytes and claims the file too, so either can go without taking it away.
TEST_F(PiRunnerTest, EveryKitWritesAndClaimsTheSharedRunner) {
  WriteKitNamed("alpha");
  WriteKitNamed("beta");
  auto first = Emit("alpha");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(ReadFile(runner()), std::string(AgentRunnerModule()));
  EXPECT_TRUE(Has(first->NativePaths, runner()));
  auto second = Emit("beta");
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_TRUE(Has(second->NativePaths, runner()));
  EXPECT_FALSE(Has(second->PreservedPaths, runner()));
  for (const char* kit : {"alpha", "beta"}) {
    const std::string index = ReadFile(ext(kit) + "/.zolvane/native-skill-paths.json");
    EXPECT_NE(index.find(runner()), std::string::npos) << kit << ": " << index;
  }
}

// A runner the user edited is refused without --force, kept under --force
// alone, and replaced only with authorisation.
TEST_F(PiRunnerTest, AnEditedRunnerNeedsForceAndAuthorization) {
  WriteKitNamed("alpha");
  ASSERT_TRUE(Emit("alpha").ok());
  WriteFile(runner(), "// mine\n");
  auto refused = Emit("alpha");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find(runner()), std::string::npos)
      << refused.error().Message();
  EXPECT_EQ(ReadFile(runner()), "// mine\n");
  auto kept = Emit("alpha", true);
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  EXPECT_EQ(ReadFile(runner()), "// mine\n");
  EXPECT_TRUE(Has(kept->PreservedPaths, runner()));
  auto replaced = Emit("alpha", true, true);
  ASSERT_TRUE(replaced.ok()) << replaced.error().Message();
  EXPECT_EQ(ReadFile(runner()), std::string(AgentRunnerModule()));
}

}  // namespace
}  // namespace zv::pi
