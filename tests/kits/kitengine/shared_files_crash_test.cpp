// An install, killed at each of its fault points, where the user already
// keeps the file the runtime merges the kit into: Claude Code's
// settings.json (the kit's hooks, its status line, or the hooks a new
// version of the kit no longer ships; a plugin's status line in the
// project's or the user's settings) and OMP's and OpenCode's AGENTS.md (the
// kit's rules). The install declares that file; once the user's next
// command has taken the kit lifecycle lock the file is there and holds
// either its bytes as they were before the run or the whole install's, and
// the user's own settings keep their values, through the kit's uninstall
// too: a declared shared file is never removed as the kit's own, nor left
// half written. A forced refresh snapshots it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "base/json/json.h"
#include "install/installtxn/emittxn.h"
#include "kits/kitengine/run.h"
#include "kits/kitengine/uninstall.h"
#include "kits/kituninstall/kituninstall.h"
#include "support/child.h"
#include "support/killpoint.h"
#include "support/lifecycle_recovery.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// The user's Claude Code settings: keys of their own and a hook of theirs.
constexpr const char* kMySettings =
    "{\n  \"model\": \"opus\",\n  \"env\": {\"A\": \"1\"},\n  \"hooks\": {\n    \"Stop\": [\n"
    "      {\"hooks\": [{\"type\": \"command\", \"command\": \"echo mine\"}]}\n    ]\n  }\n}\n";

// The kit as the killed install finds it in the kits folder.
enum class KitShape {
  kExample,         // the example kit: skills, an agent, a rule, a command, a hook
  kStatuslineOnly,  // a kit whose only settings write is its status line
  kHooksDropped,    // the example kit installed first, then a version without hooks
};

// Where the kit goes and how it is delivered.
enum class Scope {
  kProject,        // a native project install
  kProjectPlugin,  // the project's plugin
  kUserPlugin,     // the user's plugin
};

struct SharedCase {
  const char* name;
  const char* target;
  const char* file;  // relative to the project, or to the home for the user's plugin
  const char* mine;  // the user's bytes there
  KitShape kit;
  const char* kitMark;  // what the whole install leaves in the file ("" for none)
  const char* gone;     // what the whole install takes out of it ("" for none)
  Scope scope = Scope::kProject;
  const char* project = "project";  // the project's folder below the home
};

const SharedCase kCases[] = {
    {"claudecode", "claude-code", ".claude/settings.json", kMySettings, KitShape::kExample,
     "session-start.cjs", ""},
    {"claudecodestatusline", "claude-code", ".claude/settings.json", kMySettings,
     KitShape::kStatuslineOnly, "zv-repo-guide-statusline.cjs", ""},
    {"claudecodehooksdropped", "claude-code", ".claude/settings.json", kMySettings,
     KitShape::kHooksDropped, "", "session-start.cjs"},
    {"claudecodeprojectpluginstatusline", "claude-code", ".claude/settings.json", kMySettings,
     KitShape::kStatuslineOnly, "zv-repo-guide-statusline.cjs", "", Scope::kProjectPlugin,
     "my project"},
    {"claudecodeprojectplugin", "claude-code", ".claude/settings.json", kMySettings,
     KitShape::kExample, "zv-repo-guide@zolvane-project", "", Scope::kProjectPlugin,
     "my project"},
    {"claudecodeuserpluginstatusline", "claude-code", ".claude/settings.json", kMySettings,
     KitShape::kStatuslineOnly, "zv-repo-guide-statusline.cjs", "", Scope::kUserPlugin,
     "my project"},
    {"omp", "omp", "AGENTS.md", "# Mine\n\nMy own rules.\n", KitShape::kExample, "", ""},
    {"opencode", "opencode", "AGENTS.md", "# Mine\n\nMy own rules.\n", KitShape::kExample, "",
     ""},
};

bool IsJSON(const SharedCase& c) { return std::string(c.file).find(".json") != std::string::npos; }

// Every top-level key of the user's settings but "hooks" keeps its value,
// and so does every event of theirs the kit registers nothing under.
void ExpectUsersSettingsKept(const std::string& mine, const std::string& now) {
  auto before = json::Decode(mine);
  auto after = json::Decode(now);
  ASSERT_TRUE(before.ok() && after.ok()) << now;
  for (const auto& [key, value] : before->as_object()) {
    const json::Value* kept = after->Get(key);
    ASSERT_NE(kept, nullptr) << "the user's " << key << " is gone\n" << now;
    if (key != "hooks") {
      EXPECT_EQ(*kept, value) << key << "\n" << now;
      continue;
    }
    for (const auto& [event, groups] : value.as_object()) {
      const json::Value* live = kept->Get(event);
      ASSERT_NE(live, nullptr) << "the user's " << event << " hooks are gone\n" << now;
      EXPECT_EQ(*live, groups) << event << "\n" << now;
    }
  }
}

class SharedFileKilled : public ::testing::TestWithParam<SharedCase> {
 protected:
  std::string Project() const { return home_.home() + "/" + GetParam().project; }
  bool UserWide() const { return GetParam().scope == Scope::kUserPlugin; }
  bool Plugin() const { return GetParam().scope != Scope::kProject; }
  std::string Shared() const {
    return (UserWide() ? home_.home() : Project()) + "/" + GetParam().file;
  }
  std::string Kit() const { return home_.home() + "/kits/repo-guide"; }

  void SetUp() override {
    // The claude program a plugin delivery asks to take its plugin in and
    // out: one that only notes what it was asked.
    const std::string bin = home_.home() + "/bin";
    WriteFile(bin + "/claude", "#!/bin/sh\necho \"$@\" >> \"" + home_.home() + "/claude.log\"\n");
    fs::permissions(bin + "/claude", fs::perms::owner_all);
    env_.Set("PATH", bin + ":/usr/bin:/bin");
    fs::create_directories(home_.home() + "/kits");
    fs::copy(zv::testing::SourceDir() + "/examples/kits/repo-guide", Kit(),
             fs::copy_options::recursive);
    exampleYAML_ = ReadFile(Kit() + "/kit.yaml");
    if (GetParam().kit == KitShape::kStatuslineOnly) {
      WriteFile(Kit() + "/statusline/line.cjs", "process.stdout.write('repo-guide');\n");
      WriteFile(Kit() + "/kit.yaml",
                "name: repo-guide\nversion: \"0.1.0\"\ndescription: A status line\nexports:\n"
                "  statusline:\n    - {path: statusline/line.cjs}\n");
    }
  }

  InstallRequest Params() const {
    InstallRequest p;
    p.kitName = "repo-guide";
    p.kitsDir = home_.home() + "/kits";
    p.targets = {GetParam().target};
    p.yes = true;
    p.baseDir = Project();
    p.global = UserWide();
    p.capabilityOptions.PluginDelivery.SwitchToPlugin = Plugin();
    // A new version of an installed kit goes in over the old one.
    p.force = GetParam().kit == KitShape::kHooksDropped;
    return p;
  }

  // The kit's uninstall, confirmed, in the scope it went into: it takes out
  // what the install left in the file and keeps the user's part.
  void ExpectUninstallKeepsUsersPart() const {
    kituninstall::Params u;
    u.kitName = "repo-guide";
    u.confirmed = true;
    u.global = UserWide();
    u.pluginMode = Plugin();
    if (!UserWide()) u.projectDir = Project();
    auto r = kituninstall::RunKitUninstall(ctx::Context::Background(), u,
                                           UninstallServices(), nullptr);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_TRUE(fs::is_regular_file(Shared())) << "the user's file is gone";
    const std::string now = ReadFile(Shared());
    ExpectUsersPart(now);
    if (*GetParam().kitMark) {
      EXPECT_EQ(now.find(GetParam().kitMark), std::string::npos) << "left after uninstall\n" << now;
    }
  }

  // The user's own file in a project that holds nothing of the kit, or,
  // when the new version drops its hooks, the example kit installed there;
  // before_ is the file as the killed run finds it.
  void Reset() {
    fs::remove_all(Project());
    fs::remove_all(home_.zolvane_home());
    fs::remove_all(home_.home() + "/.claude");
    fs::create_directories(home_.zolvane_home());
    fs::create_directories(Project());
    WriteFile(Shared(), GetParam().mine);
    if (GetParam().kit == KitShape::kHooksDropped) {
      WriteFile(Kit() + "/kit.yaml", exampleYAML_);
      auto first = RunInstall(ctx::Context::Background(), Params());
      ASSERT_TRUE(first.ok()) << first.error().Message();
      std::string yaml = exampleYAML_;
      const size_t hooks = yaml.find("  hooks:\n");
      ASSERT_NE(hooks, std::string::npos);
      yaml.erase(hooks);
      yaml.replace(yaml.find("0.1.0"), 5, "0.2.0");
      WriteFile(Kit() + "/kit.yaml", yaml);
    }
    before_ = ReadFile(Shared());
  }

  bool NoJournalLeft() const {
    std::error_code ec;
    const std::string dir = installtxn::EmitJournalsDir(home_.zolvane_home());
    return !fs::exists(dir, ec) || fs::is_empty(dir, ec);
  }

  // What every state of the file the user's next command can find holds.
  void ExpectUsersPart(const std::string& now) const {
    if (IsJSON(GetParam())) {
      ExpectUsersSettingsKept(GetParam().mine, now);
    } else {
      EXPECT_NE(now.find("My own rules."), std::string::npos) << now;
    }
  }

  ScopedHome home_;
  zv::testing::ScopedEnv env_;
  std::string exampleYAML_;
  std::string before_;
};

TEST_P(SharedFileKilled, TheNextCommandFindsTheUsersFileWholeOrInstalled) {
  ASSERT_NO_FATAL_FAILURE(Reset());
  ASSERT_NE(before_.find(GetParam().gone), std::string::npos) << before_;
  zv::testing::KillAtFaultPoint(0);
  auto whole = RunInstall(ctx::Context::Background(), Params());
  zv::testing::DisarmKillPoint();
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  const size_t points = zv::testing::FaultPointsPassed();
  ASSERT_GT(points, 0u);
  // The install declared the file and merged the kit into it (or took the
  // hooks it no longer ships out of it), keeping the user's part.
  const auto& roots = whole->preparedOutputRoots;
  EXPECT_NE(std::find(roots.begin(), roots.end(), Shared()), roots.end());
  const std::string after = ReadFile(Shared());
  ASSERT_NE(after, before_);
  ExpectUsersPart(after);
  EXPECT_NE(after.find(GetParam().kitMark), std::string::npos) << after;
  if (*GetParam().gone) {
    EXPECT_EQ(after.find(GetParam().gone), std::string::npos) << after;
  }
  ASSERT_NO_FATAL_FAILURE(ExpectUninstallKeepsUsersPart());

  size_t rolledBack = 0, finished = 0;
  for (size_t n = 1; n <= points; ++n) {
    SCOPED_TRACE("killed at point " + std::to_string(n) + " of " + std::to_string(points));
    ASSERT_NO_FATAL_FAILURE(Reset());
    auto st = zv::testing::RunInChild([&] {
      zv::testing::KillAtFaultPoint(n);
      return RunInstall(ctx::Context::Background(), Params()).ok() ? 10 : 11;
    });
    if (!st.signaled) {
      ASSERT_EQ(st.exit_code, 10) << "the run failed without a kill";
    }
    const std::string lines = zv::testing::TakeKitLifecycleLock(home_.zolvane_home());
    ASSERT_TRUE(fs::is_regular_file(Shared())) << "the user's file is gone\n" << lines;
    const std::string now = ReadFile(Shared());
    if (now == before_) {
      ++rolledBack;
    } else {
      EXPECT_EQ(now, after) << lines;
      ++finished;
    }
    ExpectUsersPart(now);
    EXPECT_TRUE(NoJournalLeft()) << lines;
    // A finished install is the kit's to take out again.
    if (now != before_) {
      ASSERT_NO_FATAL_FAILURE(ExpectUninstallKeepsUsersPart());
    }
    if (HasFailure()) break;
  }
  EXPECT_GT(rolledBack, 0u);
}

// A forced refresh snapshots what it overwrites, the declared shared file
// among it (rooted at the project when it lies outside the runtime's
// folder), and keeps the user's part of the file.
TEST_P(SharedFileKilled, AForcedRefreshSnapshotsTheUsersFileAndKeepsIt) {
  ASSERT_NO_FATAL_FAILURE(Reset());
  ASSERT_TRUE(RunInstall(ctx::Context::Background(), Params()).ok());
  InstallRequest forced = Params();
  forced.force = true;
  auto r = RunInstall(ctx::Context::Background(), forced);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->Result.ForceSnapshot.empty());
  ExpectUsersPart(ReadFile(Shared()));
}

INSTANTIATE_TEST_SUITE_P(Runtimes, SharedFileKilled, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zv::kitengine
