// The hook bridge module in an emitted extension folder: written for a kit
// whose gates cover every tool they must guard, retired when that coverage
// is lost, and loadable by Pi from the folder as emitted.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "adapters/framework/sha.h"
#include "adapters/pi/bridge.h"
#include "adapters/pi/emitter.h"
#include "base/json/json.h"
#include "pi_fixture.h"
#include "platform/procx/procx.h"
#include "support/agent_programs.h"

namespace zv::pi {
namespace {

using testing::Bg;
using testing::Exists;
using testing::ModeOf;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

const char* kKitYAML =
    "name: demo\nversion: \"1.0.0\"\ndescription: demo\nexports:\n"
    "  hooks:\n"
    "    - {name: gate, path: hooks/sensitive-file-gate.cjs}\n"
    "    - {name: bulk, path: hooks/bulk-dir-gate.cjs}\n";

// Both gates on every tool they must guard.
const std::string kCovered = testing::CoveredHooksManifest();

// The file gate on two of its four tools only.
const std::string kPartial = R"({"hooks": {"PreToolUse": [{"matcher": "Read|Write", "hooks": [)" +
                             testing::NodeHookHandler("sensitive-file-gate.cjs") + "]}]}}";

class PiBridgeEmitTest : public testing::PiFixture {
 protected:
  void WriteDemo(const std::string& manifest) {
    WriteKit("demo", {{"kit.yaml", kKitYAML},
                      {"hooks/hooks.json", manifest},
                      {"hooks/sensitive-file-gate.cjs", "process.exit(0);\n"},
                      {"hooks/bulk-dir-gate.cjs",
                       "process.stderr.write('bulk says no'); process.exit(2);\n"}});
  }

  Result<framework::EmitReport> Emit() {
    Emitter e;
    return e.Emit(Bg(), Request("demo"));
  }

  static bool NotActivated(const framework::EmitReport& rep) {
    return std::any_of(rep.Warnings.begin(), rep.Warnings.end(), [](const std::string& w) {
      return w.rfind("pi emitter: hook bridge not activated", 0) == 0;
    });
  }

  std::string module() const { return ext("demo") + "/index.ts"; }
};

TEST_F(PiBridgeEmitTest, ACoveredKitGetsTheModuleAsALeaf) {
  WriteDemo(kCovered);
  auto rep = Emit();
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_EQ(ReadFile(module()), std::string(HookBridgeModule()));
  EXPECT_EQ(ModeOf(module()), 0600u);
  EXPECT_FALSE(NotActivated(*rep));
  EXPECT_NE(std::find(rep->WrittenPaths.begin(), rep->WrittenPaths.end(), module()),
            rep->WrittenPaths.end());
  auto leaves = json::Decode(ReadFile(ext("demo") + "/.zolvane/extension-hashes.json"));
  ASSERT_TRUE(leaves.ok());
  EXPECT_EQ(leaves->GetString("index.ts"), framework::SHA256Hex(HookBridgeModule()));
  // The module sits beside what it reads.
  for (const char* rel : {"hooks.json", "security-sentinel.cjs", "hooks/sensitive-file-gate.cjs",
                          "hooks/bulk-dir-gate.cjs", "hooks/.zolvane-runtime.json"})
    EXPECT_TRUE(Exists(ext("demo") + "/" + rel)) << rel;

  // A second emission finds it unchanged; it writes only the ownership index
  // (its two files), as every emission that claims a file does.
  auto again = Emit();
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->FilesWritten, 2);
  EXPECT_NE(std::find(again->WrittenPaths.begin(), again->WrittenPaths.end(), module()),
            again->WrittenPaths.end());
  EXPECT_EQ(ReadFile(module()), std::string(HookBridgeModule()));
}

TEST_F(PiBridgeEmitTest, LostCoverageRetiresTheModuleOnly) {
  WriteDemo(kCovered);
  ASSERT_TRUE(Emit().ok());
  ASSERT_TRUE(Exists(module()));

  WriteKit("demo", {{"hooks/hooks.json", kPartial}});
  auto rep = Emit();
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_FALSE(Exists(module()));
  EXPECT_TRUE(NotActivated(*rep));
  EXPECT_TRUE(Exists(ext("demo") + "/hooks.json"));
  EXPECT_TRUE(Exists(ext("demo") + "/security-sentinel.cjs"));
  auto leaves = json::Decode(ReadFile(ext("demo") + "/.zolvane/extension-hashes.json"));
  ASSERT_TRUE(leaves.ok());
  EXPECT_EQ(leaves->Get("index.ts"), nullptr);

  // Coverage restored: the module comes back.
  WriteKit("demo", {{"hooks/hooks.json", kCovered}});
  ASSERT_TRUE(Emit().ok());
  EXPECT_EQ(ReadFile(module()), std::string(HookBridgeModule()));
}

TEST_F(PiBridgeEmitTest, AnInactiveBridgeLeavesAnotherIndexAlone) {
  WriteDemo(kPartial);
  WriteFile(module(), "// the user's own extension\n");
  auto rep = Emit();
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_EQ(ReadFile(module()), "// the user's own extension\n");
  EXPECT_TRUE(NotActivated(*rep));
}

// Pi loads the emitted folder: the bridge accepts the emitted hooks.json
// (not its fallback gate) and runs the kit's gates on Pi's tool calls.
TEST_F(PiBridgeEmitTest, TheEmittedFolderLoadsAndGuardsToolCalls) {
  const std::string& node = zv::testing::TestNode();
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  WriteDemo(kCovered);
  ASSERT_TRUE(Emit().ok());
  // Node picks the module format by file name; the bytes are the same.
  WriteFile(ext("demo") + "/index.mjs", ReadFile(module()));
  const std::string script = R"JS(
const dir = process.argv[1];
const mod = await import(dir + '/index.mjs');
const handlers = {};
const pi = { on: (name, fn) => { (handlers[name] ||= []).push(fn); }, sendMessage() {} };
mod.default(pi);
const ctx = { cwd: process.argv[2], sessionManager: { getSessionId: () => 's1' } };
const out = {};
for (const tool of ['read', 'write', 'grep']) {
  const answer = await handlers.tool_call[0]({ toolName: tool, toolCallId: 'c', input: { path: 'a' } }, ctx);
  out[tool] = answer === undefined ? null : answer;
}
console.log(JSON.stringify(out));
)JS";
  procx::RunSpec spec;
  spec.program = node;
  spec.args = {"--input-type=module", "-e", script, ext("demo"), project()};
  spec.timeout = std::chrono::seconds(60);
  auto out = procx::Run(Bg(), spec);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  ASSERT_EQ(out->exit_code, 0) << out->err;
  auto v = json::Decode(out->out);
  ASSERT_TRUE(v.ok()) << out->out;
  // bulk-dir-gate.cjs guards read and refuses; write passes both gates.
  ASSERT_NE(v->Get("read"), nullptr);
  EXPECT_EQ(v->Get("read")->GetString("reason"), "bulk says no");
  EXPECT_TRUE(v->Get("write")->is_null());
  EXPECT_TRUE(v->Get("grep")->is_null());
}

}  // namespace
}  // namespace zv::pi
