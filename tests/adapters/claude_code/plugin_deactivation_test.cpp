/*
 * Runs the plugin deactivation at user and project scope against real files in temporary folders
 * and a fake claude program, and judges it by the returned error, the logged program calls and the
 * bytes left on disk. A typical test lays down what an activation leaves, gives the fake an answer
 * or a side effect, and then runs the deactivation. At project scope the order matters: the
 * snapshot comes before the activation's files, the ownership record is made from both, and its
 * path goes into the config. Two tests at the end check helper functions directly.
 */
#include "adapters/claude_code/plugin_deactivation.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "adapters/claude_code/claudecli_runner.h"
#include "adapters/claude_code/projectruntime_record.h"
#include "adapters/claude_code/projectruntime_snapshot.h"
#include "adapters/claude_code/runtime_boundary.h"
#include "base/strutil/strutil.h"
#include "install/installtxn/exact.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using zv::testing::ReadFile;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// The reference is the plugin name, an @ and the marketplace name. Both parts also stand in the
// manifests, settings and registry texts below, so a change here has to be made there too.
constexpr const char* kPlugin = "zv-demo";
constexpr const char* kRef = "zv-demo@zolvane-local";

// Uses lstat, so a link with a missing target still counts as present.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Gives the path back unchanged if it can't be resolved. The project fixture builds its paths on
// the result, so that they hold no links.
std::string Real(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// Every file, link and folder below dir with its mode and content.
std::map<std::string, std::string> Tree(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  // Missing and empty folders both give an empty map.
  if (!Exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string rel = fs::relative(it->path(), dir).string();
    // The mode takes in the type bits and the permissions, so a comparison of two trees also
    // catches a restored file with the wrong permissions or an empty folder left over.
    std::string v = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) v += ":" + ReadFile(it->path().string());
    out[rel] = v;
  }
  return out;
}

// The claude program as the tests want it: every call is logged, `answer`
// decides the reply, `effect` may change files first.
struct FakeRunner {
  // One string per call, the arguments joined by single spaces. It is logged before effect and
  // answer run, so a failing call is counted too.
  std::vector<std::string> calls;
  // When unset, the call succeeds with empty output.
  std::function<ClaudeCLIResult(const std::vector<std::string>&)> answer;
  // Runs ahead of the answer, which lets a test play a program that changes files and then reports
  // a failure.
  std::function<void(const std::vector<std::string>&)> effect;
  ClaudeCLIRunner Runner() {
    // The returned function points back at this object, which therefore has to outlive the config
    // that holds it and must not be moved. The fixtures declare fake before cfg, so cfg is
    // destroyed first.
    return [this](const ctx::Context&, const std::vector<std::string>& args) {
      calls.push_back(strutil::Join(args, " "));
      if (effect) effect(args);
      return answer ? answer(args) : ClaudeCLIResult{};
    };
  }
};

// Compact text on purpose of comparison: a test that reads back exactly these bytes also notices a
// rewrite that changes no more than the layout.
const std::string kMarketplace =
    "{\"name\":\"zolvane-local\",\"owner\":{\"name\":\"zv\"},\"plugins\":[{\"name\":\"zv-demo\","
    "\"source\":\"./zv-demo\"}]}";
// With a second plugin listed, the deactivation has to take out one entry and keep the file, where
// the manifest above is deleted as a whole.
const std::string kMarketplaceTwo =
    "{\"name\":\"zolvane-local\",\"owner\":{\"name\":\"zv\"},\"plugins\":[{\"name\":\"zv-demo\","
    "\"source\":\"./zv-demo\"},{\"name\":\"zv-other\",\"source\":\"./zv-other\"}]}";

// Each of the three rejections has to come before the program is called and before a file is
// edited, which the last two checks confirm for all of them together.
TEST(PluginDeactivationPrepare, ScopeAndRootAreCheckedBeforeAnything) {
  ScopedHome home;
  FakeRunner fake;
  ActivationConfig cfg;
  cfg.Runner = fake.Runner();
  // Scope names are matched exactly; the capital letter is enough for a refusal.
  cfg.Scope = "Project";
  Error err = DeactivatePlugin(ctx::Context::Background(), kPlugin, cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "plugin deactivation: unsupported scope \"Project\"");

  cfg.Scope = "project";
  // Blanks alone count as no directory.
  cfg.ProjectDir = "  ";
  err = DeactivatePlugin(ctx::Context::Background(), kPlugin, cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "plugin deactivation: project directory is required for project scope");

  TempDir project, other;
  WriteFile(project.Join(".claude-plugin/marketplace.json"), kMarketplace);
  cfg.ProjectDir = project.path();
  // At project scope the project folder is itself the marketplace root, so a different root is
  // refused. The manifest is already in place, so an early edit would show.
  cfg.PluginsRoot = other.path();
  err = DeactivatePlugin(ctx::Context::Background(), kPlugin, cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "plugin deactivation: project marketplace root must equal the project directory");
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(ReadFile(project.Join(".claude-plugin/marketplace.json")), kMarketplace);
}

class UserDeactivationTest : public ::testing::Test {
 public:
  // The marketplace and the registry lie in plugins below the Claude folder, the settings directly
  // in it. cfg.Scope is left alone: the calls expected below end in "--scope user", so the default
  // scope is tested along the way.
  void SetUp() override {
    claude = home.home() + "/.claude";
    env.Set("ZOLVANE_CLAUDE_HOME", claude);
    env.Unset("ZOLVANE_PLUGIN_DIR");
    manifest = claude + "/plugins/.claude-plugin/marketplace.json";
    settings = claude + "/settings.json";
    installed = claude + "/plugins/installed_plugins.json";
    cfg.Runner = fake.Runner();
  }
  Error Run() { return DeactivatePlugin(ctx::Context::Background(), kPlugin, cfg); }
  // Writes the manifest and the settings but no registry file; a test that needs one adds it. The
  // model member stands for the user's own setting, which has to survive.
  void Activated() {
    WriteFile(manifest, kMarketplace);
    WriteFile(settings,
              "{\"enabledPlugins\":{\"zv-demo@zolvane-local\":true},\"extraKnownMarketplaces\":"
              "{\"zolvane-local\":{\"source\":{\"path\":\"" + claude +
                  "/plugins\",\"source\":\"directory\"}}},\"model\":\"opus\"}");
  }

  ScopedHome home;
  ScopedEnv env;
  std::string claude, manifest, settings, installed;
  FakeRunner fake;
  ActivationConfig cfg;
};

// The uninstall is still asked for when there is nothing to edit, and the missing documents must
// not be created by the attempt. The plugins folder, which the test never makes, has to be there
// afterwards with mode 0750.
TEST_F(UserDeactivationTest, WithoutDocumentsOnlyTheProgramRuns) {
  ASSERT_FALSE(Run());
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0], "plugin uninstall zv-demo@zolvane-local --scope user");
  EXPECT_FALSE(Exists(manifest));
  EXPECT_FALSE(Exists(settings));
  struct stat st {};
  ASSERT_EQ(::stat((claude + "/plugins").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

// A failed call whose output says that the plugin was not found is taken as already uninstalled,
// so the run goes on and succeeds. The manifest goes because zv-demo was its sole entry.
TEST_F(UserDeactivationTest, NotFoundAnswerStillLeadsToTheEdits) {
  Activated();
  fake.answer = [](const std::vector<std::string>&) {
    return ClaudeCLIResult{"Plugin \"zv-demo@zolvane-local\" not found", Error::New("exit 1")};
  };
  Error err = Run();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(Exists(manifest));
  EXPECT_EQ(ReadFile(settings), "{\n  \"model\": \"opus\"\n}\n");
}

// The message is built from the command, the error and the output with its outer white space cut:
// "  network down \n" ends up as "network down".
TEST_F(UserDeactivationTest, OtherProgramFailureEndsBeforeAnyEdit) {
  Activated();
  fake.answer = [](const std::vector<std::string>&) {
    return ClaudeCLIResult{"  network down \n", Error::New("exit 2")};
  };
  Error err = Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "claude plugin uninstall zv-demo@zolvane-local: exit 2: network down");
  EXPECT_EQ(ReadFile(manifest), kMarketplace);
}

// The registry differs before and after the failed call, from {} to [], so the failure can't be
// treated as one that left everything alone. The new registry bytes stay, the path is named in the
// error, and the manifest is not edited.
TEST_F(UserDeactivationTest, FailedUninstallThatChangedARegistryIsAConflict) {
  Activated();
  WriteFile(installed, "{\"plugins\":{}}");
  fake.effect = [&](const std::vector<std::string>&) { WriteFile(installed, "{\"plugins\":[]}"); };
  fake.answer = [](const std::vector<std::string>&) {
    return ClaudeCLIResult{"boom", Error::New("exit 1")};
  };
  Error err = Run();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("rollback conflict for " + installed +
                               ": provider uninstall failed after shared state changed; "
                               "concurrent Claude state was preserved"),
            std::string::npos)
      << err.Message();
  EXPECT_EQ(ReadFile(manifest), kMarketplace);
  EXPECT_EQ(ReadFile(installed), "{\"plugins\":[]}");
}

// The file edits are done in spite of the missing program. The error is then not a plain failure:
// it carries the reference and the scope, from which the command for the user is put together.
TEST_F(UserDeactivationTest, MissingProgramMeansManualUninstallAfterTheEdits) {
  Activated();
  cfg.Runner = nullptr;  // the default runner: ZOLVANE_CLAUDE_HOME keeps it from running
  env.Set("ZOLVANE_CLAUDE_BIN", "/bin/false");
  Error err = Run();
  ASSERT_TRUE(err);
  const ManualDeactivationRequired* m = AsManualDeactivationRequired(err);
  ASSERT_NE(m, nullptr) << err.Message();
  EXPECT_EQ(m->PluginRef, kRef);
  EXPECT_EQ(m->Scope, "user");
  EXPECT_EQ(err.Message(),
            "claude CLI not found; run: claude plugin uninstall zv-demo@zolvane-local --scope user");
  EXPECT_FALSE(Exists(manifest));
  EXPECT_EQ(ReadFile(settings), "{\n  \"model\": \"opus\"\n}\n");
}

// The status line has no plugin reference in it; it is tied to the plugin by the path of the
// script in its command. The other plugin's enablement and marketplace entry have to stay.
TEST_F(UserDeactivationTest, StatuslineOfThePluginGoesWithTheEnablement) {
  WriteFile(manifest, kMarketplaceTwo);
  WriteFile(settings, "{\"enabledPlugins\":{\"zv-demo@zolvane-local\":true,\"zv-other@zolvane-local\":true},"
                      "\"statusLine\":{\"type\":\"command\",\"command\":\"node " +
                          claude + "/plugins/zv-demo/zv-demo-statusline.cjs\"}}");
  Error err = Run();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(settings),
            "{\n  \"enabledPlugins\": {\n    \"zv-other@zolvane-local\": true\n  }\n}\n");
  EXPECT_NE(ReadFile(manifest).find("zv-other"), std::string::npos);
  // The quotes are part of the search text, so that it matches the name as a whole JSON string.
  EXPECT_EQ(ReadFile(manifest).find("\"zv-demo\""), std::string::npos);
}

// A project with a kit plugin activated the way the activation leaves it:
// the marketplace entry, the settings enablement, the program's registry
// records and cache, and the ownership record of what changed.
class ProjectDeactivationTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The project is a folder inside the temporary one, which leaves room beside it for a test to
    // move it away, and keeps such extras out of Tree(project).
    project = Real(tmp.path()) + "/proj";
    ASSERT_EQ(::mkdir(project.c_str(), 0755), 0);
    claude_dir = project + "/.claude";
    settings = claude_dir + "/settings.json";
    manifest = project + "/.claude-plugin/marketplace.json";
    plugins = claude_dir + "/plugins";
    cfg.Scope = "project";
    cfg.ProjectDir = project;
    cfg.Runner = fake.Runner();
  }
  // The settings document as the activation writes it.
  std::string Settings(const std::string& extra) const {
    // Goes through the real decoder and encoder, so the bytes have the layout the settings code
    // writes. The extra text stands in front of the plugin's members and must end with a comma
    // when not empty, as in "model":"opus", or the JSON breaks. The path "." says that the
    // marketplace is the project itself.
    auto doc = DecodeClaudeSettingsRaw(
        "{" + extra +
            "\"enabledPlugins\":{\"zv-demo@zolvane-local\":true},\"extraKnownMarketplaces\":{"
            "\"zolvane-local\":{\"source\":{\"path\":\".\",\"source\":\"directory\"}}}}",
        "test");
    EXPECT_TRUE(doc.ok());
    return doc.ok() ? EncodeClaudeSettings(*doc) : std::string();
  }
  // The claude program's state of another plugin of the marketplace,
  // activated earlier.
  void OtherPluginActive() {
    // Has to be called before Activate, which takes its snapshot of this state and looks for the
    // registry file to decide whether zv-other belongs in the new one.
    WriteFile(manifest, "{\"name\":\"zolvane-local\",\"owner\":{\"name\":\"zv\"},\"plugins\":[{"
                        "\"name\":\"zv-other\",\"source\":\"./zv-other\"}]}");
    WriteFile(plugins + "/installed_plugins.json",
              "{\"version\":2,\"plugins\":{\"zv-other@zolvane-local\":[]}}");
    WriteFile(plugins + "/known_marketplaces.json", "{\"zolvane-local\":{\"source\":{}}}");
  }
  void Activate(const std::string& marketplace = kMarketplace, const std::string& extra = "") {
    // Taken before the first write below: the ownership record is made against this state.
    // Whatever a test wants to count as the user's own from before must therefore be on disk when
    // Activate is called.
    auto before = CaptureProjectRuntimeSnapshot(project, "", kPlugin);
    ASSERT_TRUE(before.ok()) << before.error().Message();
    WriteFile(manifest, marketplace);
    WriteFile(settings, Settings(extra));
    // Set before the record is prepared, because a fingerprint covers the mode as well as the
    // bytes.
    ASSERT_EQ(::chmod(settings.c_str(), 0600), 0);
    // An existing registry file stands for the other plugin being active. Its entry is carried
    // over with the comma that joins it to zv-demo; without it the activation itself would lose
    // the other plugin.
    const std::string other = Exists(plugins + "/installed_plugins.json")
                                  ? "\"zv-other@zolvane-local\":[],"
                                  : "";
    WriteFile(plugins + "/installed_plugins.json",
              "{\"version\":2,\"plugins\":{" + other +
                  "\"zv-demo@zolvane-local\":[{\"scope\":\"project\"}]}}");
    WriteFile(plugins + "/known_marketplaces.json", "{\"zolvane-local\":{\"source\":{}}}");
    WriteFile(plugins + "/cache/zolvane-local/zv-demo/1.0.0/plugin.json", "{}");
    // Comes after the last write, so that the record describes the finished activation. The
    // deactivation finds the record through the path stored in cfg.
    auto w = PrepareOwnershipWrite(*before);
    ASSERT_TRUE(w.ok()) << w.error().Message();
    ASSERT_FALSE(CommitOwnershipWrite(*w));
    cfg.RuntimeOwnershipPath = w->recordPath;
  }
  Error Run() { return DeactivatePlugin(ctx::Context::Background(), kPlugin, cfg); }

  ScopedHome home;
  TempDir tmp;
  std::string project, claude_dir, settings, manifest, plugins;
  FakeRunner fake;
  ActivationConfig cfg;
};

// The fake changes nothing on disk, so the registries and the cache have to be cleared by the
// deactivation itself. The second call is made because no other plugin is left in the marketplace,
// and it has to follow the uninstall.
TEST_F(ProjectDeactivationTest, ProjectEndsAsItWasBeforeActivation) {
  WriteFile(claude_dir + "/agents/mine.md", "mine");
  const auto before = Tree(project);
  Activate();
  Error err = Run();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(fake.calls.size(), 2u);
  EXPECT_EQ(fake.calls[0], "plugin uninstall zv-demo@zolvane-local --scope project");
  EXPECT_EQ(fake.calls[1], "plugin marketplace remove zolvane-local --scope project");
  EXPECT_EQ(Tree(project), before);
  EXPECT_FALSE(Exists(cfg.RuntimeOwnershipPath));
}

// The original is a single line with mode 0640, while the activation leaves an indented file with
// mode 0600. Taking out the plugin's members would give the right content in the wrong form, so
// the old bytes and the old mode both have to come back.
TEST_F(ProjectDeactivationTest, SettingsThatExistedComeBackByteForByte) {
  WriteFile(settings, "{ \"model\": \"opus\" }\n");
  ASSERT_EQ(::chmod(settings.c_str(), 0640), 0);
  const auto before = Tree(project);
  Activate(kMarketplace, "\"model\":\"opus\",");
  ASSERT_FALSE(Run());
  EXPECT_EQ(Tree(project), before);
}

// The claude program's uninstall rewrites the settings file it finds, leaving
// an emptied enabledPlugins; the file zv created still goes.
TEST_F(ProjectDeactivationTest, LifecycleCreatedSettingsGoAfterTheProgramRewroteThem) {
  Activate();
  fake.effect = [&](const std::vector<std::string>& args) {
    // The second argument tells the calls apart: "uninstall" for the first, "marketplace" for the
    // second, which changes nothing.
    if (args[1] != "uninstall") return;
    WriteFile(settings,
              "{\n  \"enabledPlugins\": {},\n  \"extraKnownMarketplaces\": {\n    \"zolvane-local\": "
              "{\n      \"source\": {\n        \"source\": \"directory\",\n        \"path\": "
              "\".\"\n      }\n    }\n  }\n}\n");
  };
  // The settings no longer have the bytes that the activation left, so a comparison of bytes alone
  // would keep the file. What is left in it is an empty object and zv's marketplace, nothing of
  // the user's.
  Error err = Run();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(Exists(settings));
  EXPECT_FALSE(Exists(claude_dir));
}

// The added member makes the settings differ from the recorded state, so the file is edited and
// kept, not deleted. The manifest and the registries are unchanged since the activation and go
// completely.
TEST_F(ProjectDeactivationTest, UserChangeMadeMeanwhileStays) {
  Activate();
  // The user adds a member to the settings file zv created.
  WriteFile(settings, Settings("\"model\":\"opus\","));
  Error err = Run();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(settings), "{\n  \"model\": \"opus\"\n}\n");
  EXPECT_FALSE(Exists(manifest));
  EXPECT_FALSE(Exists(plugins));
}

// The first call already shows that there is no program, so the marketplace removal is not tried
// and one call is logged. The files are cleaned up all the same, and the error asks for the
// remaining step.
TEST_F(ProjectDeactivationTest, MissingProgramStillCleansUpAndAsksForManualUninstall) {
  Activate();
  fake.answer = [](const std::vector<std::string>&) {
    return ClaudeCLIResult{"", ErrClaudeCLINotFound()};
  };
  Error err = Run();
  const ManualDeactivationRequired* m = AsManualDeactivationRequired(err);
  ASSERT_NE(m, nullptr) << err.Message();
  EXPECT_EQ(m->PluginRef, kRef);
  EXPECT_EQ(m->Scope, "project");
  EXPECT_EQ(fake.calls.size(), 1u);
  EXPECT_FALSE(Exists(manifest));
  EXPECT_FALSE(Exists(settings));
  EXPECT_FALSE(Exists(plugins));
}

// The marketplace still serves zv-other, so there is no call to remove it. The registry goes from
// two entries back to the one of zv-other, and the manifest from two plugins to the one it listed
// before.
TEST_F(ProjectDeactivationTest, AnotherPluginKeepsTheMarketplace) {
  OtherPluginActive();
  const auto before = Tree(project);
  Activate(kMarketplaceTwo);
  Error err = Run();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(ReadFile(plugins + "/known_marketplaces.json"), "{\"zolvane-local\":{\"source\":{}}}");
  EXPECT_EQ(ReadFile(plugins + "/installed_plugins.json"),
            "{\"version\":2,\"plugins\":{\"zv-other@zolvane-local\":[]}}");
  EXPECT_EQ(Tree(project), before);
}

TEST_F(ProjectDeactivationTest, ConcurrentSettingsEditSurvivesTheRollback) {
  WriteFile(settings, "{\"model\":\"opus\"}");
  Activate(kMarketplace, "\"model\":\"opus\",");
  const std::string record = cfg.RuntimeOwnershipPath;
  fake.effect = [&](const std::vector<std::string>& args) {
    if (args.size() < 2 || args[1] != "marketplace") return;
    // Another process edits settings after the enablement went, and the
    // ownership record changes under the deactivation.
    WriteFile(settings, "{\"model\":\"sonnet\"}");
    // One added space is enough: the record is no longer the one the deactivation works from,
    // which makes the run fail and start its rollback. Since that happens during the second
    // program call, there are finished edits to take back.
    WriteFile(record, ReadFile(record) + " ");
  };
  Error err = Run();
  ASSERT_TRUE(err);
  // A rollback may only replace what the deactivation itself wrote. The settings now hold someone
  // else's bytes, so they stay and are reported, while the untouched manifest is restored.
  EXPECT_NE(err.Message().find("rollback conflict for " + settings), std::string::npos)
      << err.Message();
  EXPECT_EQ(ReadFile(settings), "{\"model\":\"sonnet\"}");
  // The marketplace edit is taken back.
  EXPECT_EQ(ReadFile(manifest), kMarketplace);
  EXPECT_TRUE(Exists(record));
}

TEST_F(ProjectDeactivationTest, ReplacedProjectDuringUninstallIsAProjectRuntimeChange) {
  Activate();
  const std::string moved = tmp.path() + "/moved";
  fake.effect = [&](const std::vector<std::string>&) {
    // The path stays valid but leads to a new, empty folder. Going on by path alone would mean
    // working in the wrong project. The files of the real one, now under the moved name, must not
    // be edited.
    ASSERT_EQ(::rename(project.c_str(), moved.c_str()), 0);
    ASSERT_EQ(::mkdir(project.c_str(), 0755), 0);
  };
  Error err = Run();
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrProjectRuntimeChanged())) << err.Message();
  EXPECT_EQ(ReadFile(moved + "/.claude-plugin/marketplace.json"), kMarketplace);
}

// The uninstall succeeds and the second command fails, with its output trimmed in the message as
// for the first. The ownership record has to stay, since it is what tells zv's files from the
// user's.
TEST_F(ProjectDeactivationTest, MarketplaceRemoveFailureIsReported) {
  Activate();
  fake.answer = [](const std::vector<std::string>& args) {
    if (args[1] == "marketplace") return ClaudeCLIResult{"denied\n", Error::New("exit 3")};
    return ClaudeCLIResult{};
  };
  Error err = Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "claude plugin marketplace remove zolvane-local: exit 3: denied");
  EXPECT_TRUE(Exists(cfg.RuntimeOwnershipPath));
}

// Earlier versions ran the claude program with its configuration folder
// inside the project, so a project activation left Claude Code's state file
// .claude/.claude.json and its backups folder there, beside the registries
// and the cache in .claude/plugins. The activation's ownership record lists
// every such file with the fingerprint of what it left (kind, mode text and
// bytes), what was there before, and the folders it created. The fixture is
// such a project and such a record, as text. The deactivation clears what
// the record proves zv's, keeps byte for byte what the user made or changed,
// and touches nothing else.
TEST_F(ProjectDeactivationTest, EarlierProjectStateFileAndBackupsGoWhenTheRecordProvesThem) {
  const std::string state =
      "{\n  \"firstStartTime\": \"2026-12-20T09:00:00.000Z\",\n"
      "  \"userID\": \"0f3a\"\n}";
  const std::string backup = "{\n  \"firstStartTime\": \"2026-12-20T09:00:00.000Z\"\n}";
  const std::string users_own = "{\"theme\": \"mine\"}\n";  // base64 below
  const std::string backup_rel = ".claude/backups/.claude.json.backup.1797760800000";
  auto fingerprint = [](const std::string& data) {
    // The length is given because the text holds NUL bytes, at the first of which a plain
    // conversion would stop: 4 for "file", 1, 10 for the mode text and 1 make 16. The mode text
    // stands for 0600, so it fits only files with that mode.
    return installtxn::Sha256Hex(std::string("file\0-rw-------\0", 16) + data);
  };
  struct Case {
    const char* name;
    bool state_was_users;  // the user's own .claude.json before the activation
    // Runs after the record is written, so that the recorded fingerprint still belongs to the old
    // bytes.
    std::function<void()> user_change;
    // What the user made or changed since the activation, with its bytes.
    std::map<std::string, std::string> users;
  };
  // The first case expects a complete clean-up. The next two each add one thing that the record
  // can't prove to be zv's: changed bytes, and a file it doesn't list. In the last, an earlier
  // file has to be brought back from the record.
  const Case cases[] = {
      {"nothing changed since", false, [] {}, {}},
      {"the user edited the state file",
       false,
       [&] { WriteFile(claude_dir + "/.claude.json", state + "\n// mine\n"); },
       {{".claude/.claude.json", state + "\n// mine\n"}}},
      {"the user put a file among the backups",
       false,
       [&] { WriteFile(claude_dir + "/backups/notes.txt", "my notes\n"); },
       {{".claude/backups/notes.txt", "my notes\n"}}},
      {"the state file was the user's before", true, [] {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new folder at the same path, so nothing of the previous case can
    // hide a mistake. The record's path is the same too, and the file is written anew.
    std::filesystem::remove_all(project);
    ASSERT_EQ(::mkdir(project.c_str(), 0755), 0);
    WriteFile(claude_dir + "/agents/mine.md", "mine");
    if (c.state_was_users) {
      WriteFile(claude_dir + "/.claude.json", users_own);
      ASSERT_EQ(::chmod((claude_dir + "/.claude.json").c_str(), 0644), 0);
    }
    const auto before = Tree(project);

    // What the earlier activation left in the project.
    const std::string settings_bytes = Settings("");
    const std::string installed =
        "{\"version\":2,\"plugins\":{\"zv-demo@zolvane-local\":[{\"scope\":\"project\"}]}}";
    const std::string known = "{\"zolvane-local\":{\"source\":{}}}";
    const std::string cache_rel = ".claude/plugins/cache/zolvane-local/zv-demo/1.0.0/plugin.json";
    const std::vector<std::pair<std::string, std::string>> left = {
        {".claude-plugin/marketplace.json", kMarketplace},
        {".claude/.claude.json", state},
        {backup_rel, backup},
        {cache_rel, "{}"},
        {".claude/plugins/installed_plugins.json", installed},
        {".claude/plugins/known_marketplaces.json", known},
        {".claude/settings.json", settings_bytes},
    };
    for (const auto& [rel, data] : left) {
      WriteFile(project + "/" + rel, data);
      // Must be 0600 to agree with the mode text in the fingerprint; another mode would make each
      // file look changed by the user.
      ASSERT_EQ(::chmod((project + "/" + rel).c_str(), 0600), 0);
    }
    std::string entries;
    for (const auto& [rel, data] : left) {
      // Just one file can have an earlier state. Its mode is written in decimal: 420 is octal
      // 0644, that is 6*64 + 4*8 + 4, the mode set on the user's file above. The base64 text has
      // to be changed together with users_own.
      const bool users = c.state_was_users && rel == ".claude/.claude.json";
      entries += "    {\n      \"path\": \"" + rel +
                 "\",\n      \"installedExists\": true,\n      \"installedFingerprint\": \"" +
                 fingerprint(data) + "\",\n      \"beforeExists\": " +
                 (users ? "true,\n      \"beforeKind\": \"file\",\n      \"beforeMode\": 420,\n"
                          "      \"beforeData\": \"eyJ0aGVtZSI6ICJtaW5lIn0K\"\n"
                        : "false\n") +
                 "    },\n";
      // An entry for a path that existed neither before nor after the activation, which the
      // deactivation has to accept without creating or missing a file.
      if (rel == ".claude/.claude.json")
        entries +=
            "    {\n      \"path\": \".claude/.claude.json.lock\",\n"
            "      \"installedExists\": false,\n      \"beforeExists\": false\n    },\n";
    }
    // Cuts the comma and the newline after the last entry, since JSON allows no comma before the
    // closing bracket.
    entries.resize(entries.size() - 2);
    auto record_path = ProjectRuntimeOwnershipPath(project, kPlugin);
    ASSERT_TRUE(record_path.ok()) << record_path.error().Message();
    // The created folders are listed with the inner ones before those that hold them. The .claude
    // folder is not among them, because agents/mine.md was in it before the activation.
    WriteFile(*record_path, "{\n  \"version\": 1,\n  \"projectDir\": \"" + project +
                                "\",\n  \"kitName\": \"zv-demo\",\n  \"entries\": [\n" + entries +
                                "\n  ],\n  \"createdDirs\": [\n"
                                "    \".claude/plugins/cache/zolvane-local/zv-demo/1.0.0\",\n"
                                "    \".claude/plugins/cache/zolvane-local/zv-demo\",\n"
                                "    \".claude/plugins/cache/zolvane-local\",\n"
                                "    \".claude/plugins/cache\",\n"
                                "    \".claude/backups\",\n"
                                "    \".claude/plugins\",\n"
                                "    \".claude-plugin\"\n  ]\n}\n");
    cfg.RuntimeOwnershipPath = *record_path;
    c.user_change();
    // Taken after the user's change and before the run, so the expected tree can use the mode that
    // the changed file really had.
    const auto staged = Tree(project);

    // The fake is shared by all cases, so the calls of the previous one have to go before the
    // exact comparison.
    fake.calls.clear();
    Error err = Run();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(fake.calls, (std::vector<std::string>{
                              "plugin uninstall zv-demo@zolvane-local --scope project",
                              "plugin marketplace remove zolvane-local --scope project"}));
    // The project as it was before the activation (the user's own state
    // file back, mode included), plus what the user made or changed since,
    // byte for byte, with the folder that holds it.
    auto want = before;
    for (const auto& [rel, data] : c.users) {
      EXPECT_EQ(ReadFile(project + "/" + rel), data) << rel;
      want[rel] = staged.at(rel);
      // The backups folder is in the list of created folders and would normally go. With notes.txt
      // in it, it has to stay, while the backup file beside the notes is still deleted.
      if (rel.rfind(".claude/backups/", 0) == 0)
        want[".claude/backups"] = staged.at(".claude/backups");
    }
    EXPECT_EQ(Tree(project), want);
    EXPECT_FALSE(Exists(project + "/" + backup_rel));
    EXPECT_FALSE(Exists(*record_path));
  }
}

// Two equal roots give one path, two different ones give both. The form with ${CLAUDE_PROJECT_DIR}
// is added last and only when the second argument is true. The order is part of the check.
TEST(PluginDeactivationHelpers, StatuslineScriptPathsAndSettingsPath) {
  EXPECT_EQ(PluginStatuslineScriptPaths("zv-a", true, "/p", "/p"),
            (std::vector<std::string>{"/p/zv-a/zv-a-statusline.cjs",
                                      "${CLAUDE_PROJECT_DIR}/zv-a/zv-a-statusline.cjs"}));
  EXPECT_EQ(PluginStatuslineScriptPaths("zv-a", true, "/l", "/real"),
            (std::vector<std::string>{"/l/zv-a/zv-a-statusline.cjs",
                                      "/real/zv-a/zv-a-statusline.cjs",
                                      "${CLAUDE_PROJECT_DIR}/zv-a/zv-a-statusline.cjs"}));
  EXPECT_EQ(PluginStatuslineScriptPaths("zv-a", false, "/m", "/m"),
            (std::vector<std::string>{"/m/zv-a/zv-a-statusline.cjs"}));
  ActivationConfig cfg;
  cfg.Scope = "project";
  cfg.ProjectDir = "/p";
  // At project scope the Claude folder passed as the first argument has no part in the result; at
  // user scope the project directory, still set, has none.
  EXPECT_EQ(ActivationSettingsPath("/c", cfg), "/p/.claude/settings.json");
  cfg.Scope = "user";
  EXPECT_EQ(ActivationSettingsPath("/c", cfg), "/c/settings.json");
}

// A missing manifest is a plain "no", and so is one that lists just the plugin asked about. A
// manifest that can't be parsed has to be an error, so that it isn't mistaken for one without
// other plugins.
TEST(PluginDeactivationHelpers, MarketplaceHasOtherPlugins) {
  TempDir dir;
  auto none = MarketplaceHasOtherPluginsAt(dir.path(), kPlugin, nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  WriteFile(dir.Join(".claude-plugin/marketplace.json"), kMarketplace);
  EXPECT_FALSE(*MarketplaceHasOtherPluginsAt(dir.path(), kPlugin, nullptr));
  WriteFile(dir.Join(".claude-plugin/marketplace.json"), kMarketplaceTwo);
  EXPECT_TRUE(*MarketplaceHasOtherPluginsAt(dir.path(), kPlugin, nullptr));
  WriteFile(dir.Join(".claude-plugin/marketplace.json"), "{");
  EXPECT_FALSE(MarketplaceHasOtherPluginsAt(dir.path(), kPlugin, nullptr).ok());
}

}  // namespace
}  // namespace zv::claude_code
