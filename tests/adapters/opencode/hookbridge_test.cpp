/*
 * Checks how a kit's hooks reach OpenCode through a plugin. With activation on and a manifest in
 * the export, an emission writes a script into the plugins folder and, beside it, a folder with
 * the manifest, the hook files and a runtime marker. It claims each of them in the ownership
 * record and reports the hooks it cannot bridge. Otherwise the hooks become a sidecar copy among
 * the kit's records. The closing tests call the filter and summary functions directly and run the
 * plugin script under Node.
 */
#include "adapters/opencode/hookbridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "adapters/framework/marker.h"
#include "adapters/opencode/emitter.h"
#include "adapters/opencode/fixture.h"
#include "adapters/opencode/writepolicy.h"
#include "adapters/writefamily/ownership.h"
#include "base/json/json.h"
#include "platform/procx/procx.h"

namespace zv::opencode {

// The write-policy family OpenCode builds on.
using namespace ::zv::writefamily;
namespace {

using testing::Bg;
using testing::Exists;
using testing::Get;
using testing::ModeOf;

// PreToolUse and Stop are bridged, Notification and PermissionRequest are not. The three
// PermissionRequest groups have no handlers, which shows that the report counts groups and not
// handlers.
const char* kManifest =
    R"({"hooks": {)"
    R"("PreToolUse": [{"matcher": "Edit|Write", "hooks": [{"type": "command", "command": "${CLAUDE_PLUGIN_ROOT}/hooks/guard.sh"}]}],)"
    R"("Notification": [{"hooks": [{"type": "command", "command": "echo n"}]}],)"
    R"("PermissionRequest": [{"hooks": []}, {"hooks": []}, {"hooks": []}],)"
    R"("Stop": [{"hooks": [{"type": "command", "command": "echo stop"}]}]}})"
    "\n";

// Native files go under .opencode and records under .zolvane, both inside the project folder, so
// looking in the two places tells whether the hooks were bridged or kept as a sidecar copy.
class OpenCodeHookBridge : public testing::KitsFixture {
 protected:
  // A kit whose hooks export is given; its manifest, a guard script the
  // manifest names and a shared library file of the hooks folder.
  void Kit(const std::string& hooks_export) {
    File("guard", "kit.yaml",
         "name: guard\nversion: \"1\"\ndescription: g\nexports:\n  hooks:\n" + hooks_export);
    File("guard", "hooks/hooks.json", kManifest);
    File("guard", "hooks/guard.sh", "#!/bin/sh\nexit 0\n");
    File("guard", "hooks/lib/common.sh", "common=1\n");
  }
  // Request() skips activation, and no hooks are bridged then, so the tests of the bridge have to
  // turn it back on.
  framework::EmitRequest Active() {
    framework::EmitRequest req = Request("guard");
    req.SkipActivation = false;
    return req;
  }
  std::string Plugin(const std::string& rel = "") const {
    return out_ + "/.opencode/plugins/zolvane-guard" + (rel.empty() ? "" : "/" + rel);
  }
  // The script OpenCode loads, directly in its plugins folder.
  std::string Entry() const { return out_ + "/.opencode/plugins/zolvane-guard.js"; }
  std::string Records(const std::string& rel) const {
    return out_ + "/.zolvane/adapters/opencode/guard/" + rel;
  }
};

TEST_F(OpenCodeHookBridge, OpenCodeGetsThePluginScriptAndItsFolderWithTheirClaims) {
  // The export does not name hooks/lib/, yet common.sh is expected in the plugin folder below: the
  // support files of the hooks folder come along with the manifest.
  Kit("    - {path: hooks/hooks.json}\n    - {path: hooks/guard.sh}\n");
  Emitter em;
  auto rep = em.Emit(Bg(), Active());
  ASSERT_TRUE(rep.ok()) << rep.error().Message();

  EXPECT_EQ(Get(Entry()), std::string(HookBridgePluginScript()));
  EXPECT_FALSE(Exists(Plugin("index.js")));
  // The manifest lies at the top of the plugin folder, while the scripts keep their hooks/ path.
  // With this folder as the plugin root, the manifest's ${CLAUDE_PLUGIN_ROOT}/hooks/guard.sh names
  // the copied script.
  EXPECT_EQ(Get(Plugin("hooks.json")), kManifest);  // not translated
  EXPECT_EQ(Get(Plugin("hooks/guard.sh")), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(Get(Plugin("hooks/lib/common.sh")), "common=1\n");
  EXPECT_EQ(Get(Plugin("hooks/.zolvane-runtime.json")), *framework::RuntimeMarkerData("opencode"));
  EXPECT_EQ(ModeOf(Entry()), 0600u);
  EXPECT_EQ(ModeOf(Plugin("hooks.json")), 0600u);
  // The fixture writes guard.sh without an execute bit, so 0750 is set by the emission and not
  // copied from the kit.
  EXPECT_EQ(ModeOf(Plugin("hooks/guard.sh")), 0750u);
  EXPECT_EQ(ModeOf(Plugin("hooks/.zolvane-runtime.json")), 0600u);
  EXPECT_FALSE(Exists(Records("sidecars/hooks")));

  // Reads the ownership record back from disk, to compare its claims with the files that were
  // really written.
  auto idx = LoadOwnership(OpenCodeMember(), out_ + "/.zolvane/adapters/opencode/guard", "guard");
  ASSERT_TRUE(idx.ok()) << idx.error().Message();
  std::set<std::string> kinds;
  const std::string plugins = out_ + "/.opencode/plugins/";
  for (const OwnershipClaim& c : idx->claims) {
    // The record may claim files outside the plugins folder too; those do not matter here.
    if (c.path.rfind(plugins, 0) != 0) continue;
    kinds.insert(c.kind + " " + c.path.substr(plugins.size()));
    EXPECT_EQ(c.cls, "native");
    // The hash is taken from the file as it is on disk, so a claim recorded for other bytes than
    // those written fails here.
    EXPECT_EQ(c.sha256, HashBytes(Get(c.path))) << c.path;
  }
  // The set is compared whole, so an unexpected claim fails the test just as a missing one does.
  EXPECT_EQ(kinds, (std::set<std::string>{"hook_bridge zolvane-guard.js",
                                          "hook_manifest zolvane-guard/hooks.json",
                                          "hook_script zolvane-guard/hooks/guard.sh",
                                          "hook_script zolvane-guard/hooks/lib/common.sh",
                                          "runtime_marker zolvane-guard/hooks/.zolvane-runtime.json"}));

  const std::vector<std::string> dropped = {
      "opencode: 1 Notification hook group(s) not bridged: OpenCode has no equivalent plugin "
      "hook, so they never run",
      "opencode: 3 PermissionRequest hook group(s) not bridged: OpenCode has no equivalent "
      "plugin hook, so they never run"};
  EXPECT_EQ(rep->DroppedHookSummaries, dropped);
  // One Notification group and three PermissionRequest groups make four. Each summary must also
  // appear among the warnings.
  EXPECT_EQ(rep->HookGroupsDropped, 4);
  for (const std::string& d : dropped)
    EXPECT_NE(std::find(rep->Warnings.begin(), rep->Warnings.end(), d), rep->Warnings.end());
  // The notice lists all nine bridged events, although this manifest uses only PreToolUse and Stop
  // of them.
  EXPECT_EQ(rep->Notices,
            (std::vector<std::string>{
                "opencode: kit hooks bridged through the Zolvane plugin plugins/zolvane-guard.js "
                "(PreToolUse, PostToolUse, SessionStart, UserPromptSubmit, SubagentStart, "
                "SubagentStop, Stop, PreCompact, SessionEnd); hooks fail open except an explicit "
                "block"}));

  // A later emission without hooks sweeps the plugin folder's files.
  File("guard", "kit.yaml", "name: guard\nversion: \"1\"\ndescription: g\n");
  // Only the export is gone; the hook files still lie in the kit's folder. What is swept therefore
  // follows from the export and not from the files present.
  auto again = em.Emit(Bg(), Active());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  for (const char* rel : {"hooks.json", "hooks/guard.sh", "hooks/.zolvane-runtime.json"})
    EXPECT_FALSE(Exists(Plugin(rel))) << rel;
  EXPECT_FALSE(Exists(Entry()));
}

// A bridged event's handlers of another type than "command" are named in a
// warning with the reason they never run.
TEST_F(OpenCodeHookBridge, HandlersItCannotRunAreWarnedAbout) {
  File("guard", "kit.yaml",
       "name: guard\nversion: \"1\"\ndescription: g\nexports:\n  hooks:\n"
       "    - {path: hooks/hooks.json}\n");
  // Handlers are counted by event and type, so the two prompts add up to 2 although a command
  // handler stands between them. The one command names no file of the kit, so no guard script is
  // needed.
  File("guard", "hooks/hooks.json",
       R"({"hooks": {"PreToolUse": [{"hooks": [{"type": "prompt", "prompt": "p"},)"
       R"( {"type": "command", "command": "true"}, {"type": "prompt", "prompt": "q"}]}],)"
       R"( "Stop": [{"hooks": [{"type": "http", "url": "http://x"}]}]}})");
  auto rep = Emitter().Emit(Bg(), Active());
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  for (const char* w :
       {"opencode: 2 PreToolUse hook handler(s) of type \"prompt\" not bridged: the Zolvane "
        "plugin runs command handlers only",
        "opencode: 1 Stop hook handler(s) of type \"http\" not bridged: the Zolvane plugin runs "
        "command handlers only"})
    EXPECT_NE(std::find(rep->Warnings.begin(), rep->Warnings.end(), w), rep->Warnings.end()) << w;
}

// With activation skipped (a staged package), or without a manifest to
// bridge, the hooks are a sidecar copy with a notice saying why.
TEST_F(OpenCodeHookBridge, OtherwiseTheHooksAreASidecarCopy) {
  struct Case {
    std::string name;
    bool skip;
    std::string hooks_export;
    // The copy sits under the last folder name of the export: hooks/ gives hooks/lib/common.sh,
    // and hooks/lib/ gives lib/common.sh.
    std::string sidecar;  // the library file's copy
    std::string notice;
  } cases[] = {
      {"activation skipped", true, "    - {path: hooks/}\n", "sidecars/hooks/hooks/lib/common.sh",
       "opencode: hook assets sidecar-preserved; a staged package bridges no hooks into OpenCode"},
      {"support files only", false, "    - {path: hooks/lib/}\n", "sidecars/hooks/lib/common.sh",
       "opencode: hook assets sidecar-preserved; the kit's hooks export has no hooks.json to "
       "bridge into OpenCode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, files left by the case before could satisfy the checks or break them.
    std::filesystem::remove_all(out_);
    // Kit() puts hooks.json on disk in both cases. The second case's export does not cover it, and
    // the notice goes by the export.
    Kit(c.hooks_export);
    framework::EmitRequest req = Active();
    req.SkipActivation = c.skip;
    auto rep = Emitter().Emit(Bg(), req);
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
    EXPECT_FALSE(Exists(out_ + "/.opencode/plugins"));
    EXPECT_EQ(rep->Notices, std::vector<std::string>{c.notice});
    EXPECT_TRUE(rep->DroppedHookSummaries.empty());
    EXPECT_EQ(Get(Records(c.sidecar)), "common=1\n");
  }
}

TEST_F(OpenCodeHookBridge, RefusalsNameWhatIsWrong) {
  // A support file the hooks export brings in from outside hooks/.
  Kit("    - {path: hooks/hooks.json}\n    - {path: scripts/}\n");
  File("guard", "scripts/tool.sh", "echo tool\n");
  auto got = Emitter().Emit(Bg(), Active());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "opencode emitter: hook support path \"scripts/tool.sh\" escapes hooks root");

  // A kit that ships the runtime marker of its own.
  std::filesystem::remove_all(out_);
  // Kit() rewrites the export without scripts/, so tool.sh, which is still on disk, cannot cause
  // this refusal.
  Kit("    - {path: hooks/}\n");
  File("guard", "hooks/.zolvane-runtime.json", "{}\n");
  got = Emitter().Emit(Bg(), Active());
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find("reserved generated path"), std::string::npos)
      << got.error().Message();
  // The refused emission must not leave the script that OpenCode would load.
  EXPECT_FALSE(Exists(Entry()));

  // A manifest the hooks export needs but nobody ships.
  std::filesystem::remove_all(out_);
  Kit("    - {path: hooks/guard.sh}\n");
  // The manifest has to be removed after Kit(), which writes it each time. The marker from the
  // case before is removed as well, since Kit() overwrites only its own four files, and the
  // missing manifest should be the one thing wrong.
  std::filesystem::remove(kits_ + "/guard/hooks/hooks.json");
  std::filesystem::remove(kits_ + "/guard/hooks/.zolvane-runtime.json");
  got = Emitter().Emit(Bg(), Active());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message().rfind("opencode emitter: prepare hooks: ", 0), 0u)
      << got.error().Message();
}

TEST(OpenCodeHookBridgeParts, FilterFolderAndSummaries) {
  hookrefs::Handler cmd;
  cmd.Type = "command";
  hookrefs::Handler http;
  http.Type = "http";
  hookrefs::Group g;
  // Walks the list of bridged events itself, so an event added to it is covered too. The same
  // event passes with a command handler and fails with an http one; below, Notification fails even
  // with a command handler. Event and type must both fit.
  for (const std::string& e : BridgedHookEvents()) {
    EXPECT_TRUE(BridgesHookHandler(e, g, cmd)) << e;
    EXPECT_FALSE(BridgesHookHandler(e, g, http)) << e;
  }
  EXPECT_FALSE(BridgesHookHandler("Notification", g, cmd));
  EXPECT_EQ(HookBridgeDir("my-kit"), "plugins/zolvane-my-kit");
  EXPECT_EQ(HookBridgeEntry("my-kit"), "plugins/zolvane-my-kit.js");

  auto doc = hookrefs::Parse(
      R"({"hooks": {"SessionStart": [{"hooks": []}], "Notification": [{"hooks": []}, {"hooks": []}],)"
      R"( "ConfigChange": [{"hooks": []}, {"hooks": []}, {"hooks": []}]}})");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  std::vector<std::string> got;
  for (const UnbridgedEvent& u : UnbridgedHookSummaries(**doc))
    got.push_back(u.event + "=" + std::to_string(u.groups));
  // ConfigChange comes first although Notification stands before it in the document. SessionStart
  // is absent because it is bridged, even with an empty group.
  EXPECT_EQ(got, (std::vector<std::string>{"ConfigChange=3", "Notification=2"}));
}

// The plugin script zv writes, run under Node against the stand-in OpenCode
// host next to this file.
TEST(OpenCodeHookBridgePlugin, RunsUnderTheStandInHost) {
  auto node = procx::LookPath("node");
  if (!node.ok()) GTEST_SKIP() << "node is not installed";
  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  zv::testing::TempDir dir;
  // The cases find the script through ZV_PLUGIN_ASSETS, so they run the very text that an emission
  // writes.
  testing::Put(dir.Join("assets/index.js"), std::string(HookBridgePluginScript()));
  env.Set("ZV_PLUGIN_ASSETS", dir.Join("assets"));
  // Node takes its temporary folder from TMPDIR, so files the cases create there stay in the
  // test's own folder.
  env.Set("TMPDIR", dir.path());
  procx::RunSpec spec;
  spec.program = *node;
  spec.args = {"--test", "--test-reporter=spec",
               zv::testing::SourceDir() + "/tests/adapters/opencode/plugin_cases.mjs"};
  spec.timeout = std::chrono::seconds(240);
  // Standard error is joined to standard output so that the failure message at the end can show
  // both.
  spec.combine_output = true;
  spec.output_cap = 4 * 1024 * 1024;
  auto out = procx::Run(Bg(), spec);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  // A run that hits the time limit can still come back as a result and not an error, so the flag
  // is checked apart from the exit code.
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->exit_code, 0) << out->out;
}

}  // namespace
}  // namespace zv::opencode
