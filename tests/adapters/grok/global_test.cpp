// The user-wide form of the Grok Build emitter: GROK_HOME (else ~/.grok) as
// the native root with the records in a lifecycle folder of their own, hook
// commands that name the installed folder, and a translated guard that
// still denies and allows when Grok Build runs it through the shim.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "adapters/framework/registry.h"
#include "adapters/grok/emitter.h"
#include "adapters/grok/hooks.h"
#include "adapters/grok/installable.h"
#include "adapters/grok/register.h"
#include "adapters/grok/writepolicy.h"
#include "adapters/writefamily/ownership.h"
#include "base/json/json.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"
#include "platform/procx/procx.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::grok {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Hands out a reference to one function-local static, so the context outlives the loads, emits and
// process runs that borrow it.
const ctx::Context& Bg() {
  static const ctx::Context c = ctx::Context::Background();
  return c;
}

// Denies a git push the way a Claude Code guard does (exit 2, reason on
// standard error), and lets everything else through.
const char* kGuard = R"JS(
const input = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const command = (input.tool_input || {}).command || '';
if (input.tool_name === 'Bash' && command.includes('git push')) {
  process.stderr.write('pushing is reviewed by hand\n');
  process.exit(2);
}
)JS";

// Each test gets its own folders: src_ holds the kit to install and out_ takes what the emitter
// writes. GROK_HOME points inside out_, so the user-wide form lands there too and a test can check
// the whole result by path.
class GrokGlobal : public ::testing::Test {
 protected:
  GrokGlobal() {
    // The space in the folder name makes quoting matter: if the hook command left this path bare,
    // the shell would split it into two words and node would not find the shim.
    root_ = out_.Join("grok home");
    records_ = out_.Join("zv/adapters/grok/guard");
    env_.Set("GROK_HOME", root_);
    Kit("guard", src_);
  }

  // Writes the kit under a folder with the kit's own name, because Request loads it by the ID
  // "guard" from src_. It exports one hook, one rule and one skill, so each kind of native file
  // can be checked after a single emit.
  static void Kit(const std::string& name, const TempDir& src) {
    const std::string k = src.Join(name + "/");
    WriteFile(k + "kit.yaml",
              "name: " + name +
                  "\nversion: \"1.0.0\"\ndescription: d\nexports:\n"
                  "  hooks:\n    - {name: guard, path: hooks/guard.js}\n"
                  "  rules:\n    - {path: rules/style.md}\n"
                  "  skills:\n    - {name: zv-cook, path: skills/cook/}\n");
    // The hook is in exec form, a command with separate args. That is the form the translator
    // wraps with the shim, and the plugin root variable in it has to be replaced by the installed
    // hooks folder.
    WriteFile(k + "hooks/hooks.json", R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [
      {"type": "command", "command": "node", "args": ["${CLAUDE_PLUGIN_ROOT}/hooks/guard.js"]}]}]}})");
    WriteFile(k + "hooks/guard.js", kGuard);
    WriteFile(k + "rules/style.md", "Use tabs.\n");
    WriteFile(k + "skills/cook/SKILL.md", "---\nname: zv-cook\n---\nCook.\n");
  }

  // Loads the kit afresh and builds the emit request for either install kind. In the project form
  // OutDir is the project folder that receives .grok; in the global form the native files follow
  // GROK_HOME instead, and LifecycleDir names the folder for the records.
  framework::EmitRequest Request(bool global) {
    auto source = kitsource::NewLocalFS(src_.path());
    EXPECT_TRUE(source.ok());
    auto loaded = kitloader::Load(Bg(), **source, kitsource::KitID("guard"),
                                  {kitloader::WithUserOverridesDir("")});
    EXPECT_TRUE(loaded.ok()) << loaded.error().Message();
    framework::EmitRequest req;
    req.Kit = std::make_shared<const kitloader::Kit>(std::move(loaded).value());
    req.Source = *source;
    req.Merge = true;
    req.Global = global;
    req.SkipActivation = false;
    if (global) {
      req.OutDir = out_.Join("zv/adapters/grok");
      req.LifecycleDir = records_;
    } else {
      req.OutDir = out_.Join("project");
    }
    return req;
  }

  // The single command of the translated PreToolUse group.
  static std::string HookCommand(const std::string& manifest_path) {
    auto doc = json::Decode(ReadFile(manifest_path));
    EXPECT_TRUE(doc.ok()) << ReadFile(manifest_path);
    // EXPECT_TRUE records the failure but does not leave the function, and the fatal ASSERT form
    // cannot be used where a value is returned. The empty string keeps the lookups below from
    // reading a document that did not decode.
    if (!doc.ok()) return "";
    const json::Value& group = doc->Get("hooks")->Get("PreToolUse")->as_array().at(0);
    return group.Get("hooks")->as_array().at(0).GetString("command");
  }

  zv::testing::ScopedHome home_;
  zv::testing::ScopedEnv env_;
  TempDir src_, out_;
  // root_ is the value given to GROK_HOME. records_ is passed as LifecycleDir and later read back
  // through LoadOwnership, so both sides must use the same path.
  std::string root_, records_;
};

TEST_F(GrokGlobal, WritesTheRootAndKeepsTheRecordsApart) {
  auto rep = Emitter().Emit(Bg(), Request(true));
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  // The kit's scripts and the shim share a folder named after the kit, while the translated
  // manifest sits beside that folder as guard.json.
  const std::string hooks = root_ + "/hooks/guard";
  EXPECT_EQ(ReadFile(root_ + "/rules/style.md"), "Use tabs.\n");
  EXPECT_EQ(ReadFile(root_ + "/skills/zv-cook/SKILL.md"), "---\nname: zv-cook\n---\nCook.\n");
  EXPECT_EQ(ReadFile(hooks + "/guard.js"), kGuard);
  EXPECT_EQ(ReadFile(hooks + "/" + std::string(kShimFileName)), ShimScript());
  // The command names the installed folder itself: a user-wide hook has no
  // workspace to be relative to.
  EXPECT_EQ(HookCommand(root_ + "/hooks/guard.json"),
            "node \"" + hooks + "/" + std::string(kShimFileName) + "\" node \"" + hooks +
                "/guard.js\"");
  // The trust step applies to project hooks, so no warning of a user-wide install may mention it.
  for (const std::string& w : rep->Warnings)
    EXPECT_EQ(w.find("/hooks-trust"), std::string::npos) << w;

  auto index = writefamily::LoadOwnership(GrokMember(), records_, "guard");
  ASSERT_TRUE(index.ok()) << index.error().Message();
  // A set makes the comparison below independent of the order in which the claims were recorded.
  std::set<std::string> native;
  for (const writefamily::OwnershipClaim& c : index->claims) {
    // After a successful emit each claim must be settled; one still pending would mean that the
    // record of that file was not completed.
    EXPECT_FALSE(c.pending) << c.path;
    // Claims fall into two groups. Native ones are collected for an exact comparison; the others
    // must lie under records_, which rfind with position 0 tests as a prefix.
    if (c.cls == writefamily::kClassNative)
      native.insert(c.path);
    else
      EXPECT_EQ(c.path.rfind(records_ + "/", 0), 0u) << c.path;
  }
  // Equality catches both a native file written without a claim and a claim for a file that does
  // not belong to the install.
  EXPECT_EQ(native, (std::set<std::string>{root_ + "/rules/style.md",
                                           root_ + "/skills/zv-cook/SKILL.md",
                                           root_ + "/hooks/guard.json", hooks + "/guard.js",
                                           hooks + "/" + std::string(kShimFileName)}));
  // Neither a project-style .grok under OutDir nor the default folder in the home may appear,
  // since GROK_HOME replaces the latter.
  EXPECT_FALSE(fs::exists(out_.Join("zv/adapters/grok/.grok")));
  EXPECT_FALSE(fs::exists(home_.home() + "/.grok"));
}

// A project's hook file names Grok Build's workspace variable, which it
// expands to the project folder when it runs the hook; the file keeps
// working when the project is moved or cloned.
TEST_F(GrokGlobal, AProjectHookFollowsTheWorkspace) {
  auto rep = Emitter().Emit(Bg(), Request(false));
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  // The variable stays as literal text in the manifest and is expanded only when the hook runs.
  const std::string ws = "${GROK_WORKSPACE_ROOT}/.grok/hooks/guard";
  EXPECT_EQ(HookCommand(out_.Join("project/.grok/hooks/guard.json")),
            "node \"" + ws + "/" + std::string(kShimFileName) + "\" node \"" + ws + "/guard.js\"");
  // The trust notice is expected as the last warning, so a warning added after it would break this
  // check.
  EXPECT_EQ(rep->Warnings.back(),
            "grok: project hooks remain inactive until the user explicitly trusts the project "
            "with /hooks-trust or --trust");
  // A project emit must leave the user-wide root alone even though GROK_HOME is set.
  EXPECT_FALSE(fs::exists(root_));
}

// The installed command, run by a shell the way Grok Build runs it, with
// Grok Build's own payload: a push is denied with the guard's reason, any
// other command is allowed.
TEST_F(GrokGlobal, TheInstalledGuardDeniesAndAllows) {
  auto node = procx::LookPath("node");
  if (!node.ok()) GTEST_SKIP() << "node is not installed";
  ASSERT_TRUE(Emitter().Emit(Bg(), Request(true)).ok());
  const std::string command = HookCommand(root_ + "/hooks/guard.json");
  struct Case {
    std::string shell;
    int exit_code;
    std::string out;
  };
  // For the push, the shim gives the guard tool_name "Bash" in place of run_terminal_command. The
  // guard then exits with 2 and a reason on standard error, and the shim prints that reason as a
  // deny decision and keeps the exit code. For git status the guard exits with 0 and prints
  // nothing.
  const std::vector<Case> cases = {
      {"git push origin main", 2,
       "{\"decision\":\"deny\",\"reason\":\"pushing is reviewed by hand\"}\n"},
      {"git status", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    procx::RunSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", command};
    // The command text is spliced into the JSON unescaped, so a new case must not contain quotes
    // or backslashes.
    spec.stdin_data = R"({"hookEventName":"pre_tool_use","toolName":"run_terminal_command",)"
                      R"("toolInput":{"command":")" + c.shell + R"("}})";
    spec.timeout = std::chrono::seconds(20);
    auto out = procx::Run(Bg(), spec);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_EQ(out->exit_code, c.exit_code) << out->err;
    EXPECT_EQ(out->out, c.out);
  }
}

// The lookups come before the explicit Register call, so the adapter must already be in the
// default registry when the test starts.
TEST(GrokRegistration, TheRegistryHoldsAllThreeRoles) {
  framework::Registry& reg = framework::DefaultRegistry();
  ASSERT_NE(reg.GetAdapter("grok"), nullptr);
  ASSERT_NE(reg.GetEmitter("grok"), nullptr);
  ASSERT_NE(reg.GetInstallable("grok"), nullptr);
  EXPECT_EQ(reg.GetAdapter("grok")->Capabilities().ResolveCapability({"run_shell"}).Row.NativeName,
            "Bash");
  Register(reg);  // a second registration keeps the first
  EXPECT_EQ(reg.GetEmitter("grok"), framework::GetEmitter("grok"));

  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  // The installable was registered before this variable was set, so the /g paths show that the
  // root is read on each call and not fixed at registration.
  env.Set("GROK_HOME", "/g");
  EXPECT_EQ(reg.GetInstallable("grok")->InstallTargets(),
            (std::vector<framework::TargetPath>{{"grok", "rules_dir", "/g/rules"},
                                                {"grok", "skills_dir", "/g/skills"},
                                                {"grok", "agents_dir", "/g/agents"},
                                                {"grok", "hooks_dir", "/g/hooks"}}));
  auto config = reg.GetInstallable("grok")->BuildConfig({});
  ASSERT_TRUE(config.ok());
  EXPECT_TRUE(config->empty());
}

// Of the three skills only "review" gives a write: ".." would climb out of the skills folder and
// "a/b" would nest below it. The pi target is passed over, and /g/skills wins over /other because
// it comes first. The AGENTS.md text yields no write.
TEST(GrokMapKitContent, SafeSkillsAtTheFirstGrokSkillTarget) {
  framework::KitContent content;
  content.Skills = {{"review", "", "R\n", ""}, {"..", "", "x", ""}, {"a/b", "", "x", ""}};
  content.AgentsMDContent = "rules";
  EXPECT_EQ(Installable().MapKitContent(content, {{"pi", "skill", "/p"},
                                                  {"grok", "skill", "/g/skills"},
                                                  {"grok", "skill", "/other"}}),
            (std::vector<framework::Write>{{"/g/skills/review/SKILL.md", "R\n", 0600, false}}));
  // A skill target without a path yields no writes, and neither does a Grok target of another
  // kind.
  EXPECT_TRUE(Installable().MapKitContent(content, {{"grok", "skill", ""}}).empty());
  EXPECT_TRUE(Installable().MapKitContent(content, {{"grok", "rules_dir", "/g"}}).empty());
}

}  // namespace
}  // namespace zv::grok
