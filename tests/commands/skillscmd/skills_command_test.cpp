/*
 * Checks the skills command group at two levels. The GroupTest cases build the command tree in
 * process, with a registry opener that counts its calls and always fails, so they can inspect the
 * children and prove that search never reaches the registry. The SkillsCliTest cases run the
 * program through RunZv in a temporary folder and look at exit codes, output streams and files,
 * including one install and remove cycle in which each step relies on the one before. Environment
 * variables choose the folders and switch features, so each test sets or clears those it depends
 * on.
 */
#include "commands/skillscmd/skillscmd.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/io/writer.h"
#include "cli/render/envelope.h"
#include "commands/skillscmd/children.h"
#include "kits/skillcatalog/skillcatalog.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::skillscmd {
namespace {

using zv::testing::RunZv;

// The list is compared as a vector, so the order counts as well as the names: a new child must be
// entered here at the position where the group adds it.
const std::vector<std::string> kChildren = {
    "list",      "show",         "install", "remove",  "search",  "graph",      "route",
    "resolve",   "inspect",      "read",    "sync",    "publish", "visibility", "unpublish",
    "restore",   "link",         "unlink",  "migrate", "mcp",     "kit",        "improve",
    "evolution", "self-improve", "grants",  "exec"};

// The group is prepared before its children are read, and the default help command is skipped
// because it is not one of the group's own. Each remaining child is also checked to be visible and
// without aliases, so a hidden child fails here even when its name is expected.
std::vector<std::string> ChildNames(cmdtree::Command& group) {
  group.EnsurePrepared();
  std::vector<std::string> names;
  for (cmdtree::Command* c : group.Commands()) {
    if (c->IsDefaultHelpCommand()) continue;
    names.push_back(c->Name());
    EXPECT_FALSE(c->Hidden) << c->Name();
    EXPECT_TRUE(c->Aliases.empty()) << c->Name();
  }
  return names;
}

class GroupTest : public ::testing::Test {
 protected:
  // An inherited value would decide whether the kit child exists, so each test starts from the
  // unset state, in which it does.
  GroupTest() { env_.Unset("ZOLVANE_SKILL_OVERLAYS"); }
  std::unique_ptr<cmdtree::Command> Group() {
    auto svc = std::make_shared<skillcatalog::Service>(
        skillcatalog::Resolver{home_.home() + "/kits", home_.home() + "/plugins"});
    // The same opener is passed for both opener parameters, so one counter covers every way to the
    // registry. A command that did open it would get an error as well as raise the count.
    VendraOpener opener =
        [this](cmdtree::Command&) -> Result<std::shared_ptr<skillsource::Provider>> {
      ++opened_;
      return Error::New("no registry in this test");
    };
    return NewSkillsCmd(svc, opener, opener);
  }
  zv::testing::ScopedHome home_;
  zv::testing::ScopedEnv env_;
  int opened_ = 0;
};

TEST_F(GroupTest, ChildrenInTheirOrderAndKitOnlyWithOverlays) {
  auto group = Group();
  EXPECT_EQ(ChildNames(*group), kChildren);
  std::vector<std::string> withoutKit = kChildren;
  withoutKit.erase(std::find(withoutKit.begin(), withoutKit.end(), "kit"));
  // Only 1 switches the child on, so "true" counts as off. The empty string is off too, unlike an
  // unset variable. The group is built anew for each value, after the variable is set.
  for (const char* off : {"0", "", "true"}) {
    env_.Set("ZOLVANE_SKILL_OVERLAYS", off);
    auto g = Group();
    EXPECT_EQ(ChildNames(*g), withoutKit) << "ZOLVANE_SKILL_OVERLAYS=" << off;
  }
  env_.Unset("ZOLVANE_SKILL_OVERLAYS");
  zv::testing::WriteFile(home_.zolvane_home() + "/config.yaml",
                         "features:\n  skill_overlays: false\n");
  auto g = Group();
  // With the variable unset, the preference in the user config decides, and it removes the kit
  // child.
  EXPECT_EQ(ChildNames(*g), withoutKit);
  env_.Set("ZOLVANE_SKILL_OVERLAYS", "1");  // the environment wins over the preference
  auto on = Group();
  EXPECT_EQ(ChildNames(*on), kChildren);
}

TEST_F(GroupTest, SearchSourceIsCheckedBeforeAnyCatalogOrRegistry) {
  // The registry is switched on so that the vendra row meets the refusal for search itself.
  // Switched off, the same source gives the "is disabled" message checked at the end.
  env_.Set("ZOLVANE_VENDRA", "1");
  zv::testing::WriteFile(home_.home() + "/kits/torvik/skills/browser/SKILL.md",
                         "---\ndescription: browser\n---\n");
  struct Case {
    std::string source;
    int exit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"LOCAL", 2, "--source \"LOCAL\" is not supported; use \"local\" or \"vendra\""},
      {"vendra", 2,
       "source.unsupported: Vendra offers no search endpoint; resolve a known package with: zv "
       "skills resolve "
       "@publisher/slug"},
      {"local", 0, ""},
      {"", 0, ""},
  };
  // Each row gets a new root command and new writers, and the JSON output state is reset because
  // it would otherwise carry over within the process. A refusal must leave standard output empty;
  // the accepted sources must find the browser skill.
  for (const Case& c : cases) {
    render::ResetJSONOutputState();
    auto root = std::make_unique<cmdtree::Command>("zv");
    root->AddCommand(Group());
    io::StringWriter out, err;
    root->SetOut(&out);
    root->SetErr(&err);
    root->SetArgs({"skills", "search", "browser", "--source", c.source});
    const Error got = root->ExecuteC().err;
    EXPECT_EQ(got ? errors::ExitCodeFor(got) : 0, c.exit) << c.source;
    if (c.exit != 0) {
      EXPECT_EQ(got.Message(), c.message);
      EXPECT_EQ(errors::JSONErrorCode(got), "validation_failed");
      EXPECT_EQ(out.str(), "");
    } else {
      EXPECT_NE(out.str().find("browser"), std::string::npos) << out.str();
    }
  }
  EXPECT_EQ(opened_, 0);  // the registry is never opened for a search
  EXPECT_FALSE(SearchSourceError("local"));
  EXPECT_FALSE(SearchSourceError(""));
  env_.Set("ZOLVANE_VENDRA", "0");
  EXPECT_EQ(SearchSourceError("vendra").Message().rfind("source vendra is disabled; ", 0), 0u);
}

class SkillsCliTest : public ::testing::Test {
 protected:
  zv::testing::RunResult Zv(const std::vector<std::string>& args,
                            std::map<std::string, std::string> env = {}) {
    // The two folder variables are set after the caller's map is moved in, so they override it. A
    // test that needs other folders has to call RunZv itself.
    zv::testing::RunOptions o;
    o.env = std::move(env);
    o.env["ZOLVANE_KITS_DIR"] = dir_.Join("kits");
    o.env["ZOLVANE_PLUGIN_DIR"] = dir_.Join("plugins");
    return RunZv(dir_.path(), args, o);
  }
  zv::testing::TempDir dir_;
};

TEST_F(SkillsCliTest, RefusedSourceGivesOneEnvelope) {
  auto r = Zv({"skills", "search", "x", "--source", "LOCAL"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("--source \"LOCAL\" is not supported; use \"local\" or \"vendra\""),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Usage:"), std::string::npos);
  r = Zv({"skills", "search", "x", "--source", "LOCAL", "--json"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  // In JSON mode the error goes to standard error as exactly one line, with standard output empty,
  // so a script can parse it without skipping other text.
  EXPECT_EQ(zv::testing::OutputLines(r.err).size(), 1u) << r.err;
  EXPECT_NE(r.err.find("\"error_code\":\"validation_failed\""), std::string::npos);
  EXPECT_NE(r.err.find("\"exit_code\":2"), std::string::npos);
  // The registry is switched on and pointed at nothing that could answer.
  r = Zv({"skills", "search", "x", "--source", "vendra", "--json"},
         {{"ZOLVANE_VENDRA", "1"},
          {"ZOLVANE_VENDRA_HOST", "127.0.0.1:1"},
          {"HTTPS_PROXY", "http://127.0.0.1:1"}});
  // Exit code 2 together with source.unsupported shows that the refusal does not depend on a
  // connection: the host and the proxy both point at a local port where no answer is expected.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("source.unsupported"), std::string::npos) << r.err;
}

// The folder is named zv-browser, yet the same skill is reached as zvt:browser and as
// torvik/browser. A second install is a conflict with exit code 6, while a second remove succeeds
// and reports that there was nothing to do.
TEST_F(SkillsCliTest, ListInstallShowRemoveEndToEnd) {
  zv::testing::WriteFile(dir_.Join("kits/torvik/skills/zv-browser/SKILL.md"),
                         "---\ndescription: Drive a browser\nkeywords: [web]\n---\n");
  auto r = Zv({"skills", "install", "zvt:browser"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[OK] installed torvik/browser  -  1 files\n");
  r = Zv({"skills", "install", "torvik/browser", "--json"});
  EXPECT_EQ(r.exit_code, 6);
  EXPECT_NE(r.err.find("\"error_code\":\"conflict\""), std::string::npos) << r.err;
  r = Zv({"skills", "list", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"installed\": true"), std::string::npos) << r.out;
  r = Zv({"skills", "show", "torvik/missing", "--json"});
  EXPECT_EQ(r.exit_code, 5);
  EXPECT_NE(r.err.find("\"error_code\":\"not_found\""), std::string::npos) << r.err;
  r = Zv({"skills", "remove", "torvik/browser"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[OK] removed torvik/browser\n");
  r = Zv({"skills", "remove", "torvik/browser"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "[i] torvik/browser  -  nothing to remove\n");
}

// The default kits folder is ./kits of the working folder: a checkout whose
// skill folder links to the user's keys gets nothing copied.
TEST_F(SkillsCliTest, ALinkedSkillFolderOfACheckoutIsNotCopied) {
  const std::string keys = dir_.Join("home/.ssh");
  zv::testing::WriteFile(keys + "/id_ed25519", "PRIVATE KEY\n");
  const std::string checkout = dir_.Join("checkout");
  std::filesystem::create_directories(checkout + "/kits/core/skills");
  // The link sits where a skill folder is expected, so an install that followed it would copy the
  // key file into the plugin folder.
  std::filesystem::create_symlink(keys, checkout + "/kits/core/skills/evil");
  zv::testing::RunOptions o;
  // The program runs inside the checkout with the kits variable unset, so that the relative
  // default ./kits applies. The Zv helper always sets that variable and cannot be used here.
  o.cwd = checkout;
  o.unset = {"ZOLVANE_KITS_DIR"};
  o.env["ZOLVANE_PLUGIN_DIR"] = dir_.Join("plugins");
  auto r = RunZv(dir_.path(), {"skills", "install", "core/evil"}, o);
  EXPECT_EQ(r.exit_code, 5) << r.err;
  EXPECT_NE(r.err.find("asset not found: core/evil (\"kits/core/skills/evil\" is a link"), std::string::npos) << r.err;
  // The exit code alone would not rule out a partial copy, so the target is checked too. The list
  // command then has to succeed and simply leave the linked entry out.
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("plugins/core/skills/evil")));
  r = RunZv(dir_.path(), {"skills", "list", "--json"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("evil"), std::string::npos) << r.out;
}

TEST_F(SkillsCliTest, WithoutAPluginRootLocalCommandsFailAndTheRestStays) {
  // All the variables that could lead to a plugin root are emptied. The list command needs that
  // root and fails, but the group is still built, so its help works and names the grants child.
  const std::map<std::string, std::string> noHome = {
      {"HOME", ""}, {"USERPROFILE", ""}, {"ZOLVANE_CLAUDE_HOME", ""}, {"ZOLVANE_PLUGIN_DIR", ""}};
  zv::testing::RunOptions o;
  o.env = noHome;
  auto r = RunZv(dir_.path(), {"skills", "list"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("skills: cannot determine the plugin root"), std::string::npos) << r.err;
  r = RunZv(dir_.path(), {"skills", "--help"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("grants"), std::string::npos);
}

TEST_F(SkillsCliTest, HelpAndPlaceholders) {
  auto r = Zv({"skills", "--help", "--all"});
  ASSERT_EQ(r.exit_code, 0);
  for (const char* ex : {"zv skills list", "zv skills install torvik/", "zv skills show torvik/",
                         "zv skills inspect @publisher/review-guardrails"})
    EXPECT_NE(r.out.find(ex), std::string::npos) << ex;
  EXPECT_EQ(r.out.find("Exit status"), std::string::npos);
  // self-improve is built: run bare it prints its help, hook commands hidden.
  r = Zv({"skills", "self-improve"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const char* child : {"status", "enable", "disable", "history", "review"})
    EXPECT_NE(r.out.find(child), std::string::npos) << child << r.out;
  EXPECT_EQ(r.out.find("nudge"), std::string::npos) << r.out;
  // improve is built: its one argument is required, before any flag rule.
  r = Zv({"skills", "improve", "--json"});
  // The missing argument is reported before the other flags improve needs, so the user sees the
  // argument count error first.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("accepts 1 arg(s), received 0"), std::string::npos) << r.err;
  // The graph is built: without a kits directory it says which one it lacks.
  r = Zv({"skills", "graph", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("skills graph: kitsource: "), std::string::npos) << r.err;
  // With overlays off the child is not registered at all, so the name is rejected as unknown
  // instead of being reported as disabled.
  r = Zv({"skills", "kit"}, {{"ZOLVANE_SKILL_OVERLAYS", "0"}});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("unknown command \"kit\""), std::string::npos) << r.err;
  r = Zv({"skills", "grants", "list"});  // still reachable from the new group
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("exec.disabled"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zv::skillscmd
