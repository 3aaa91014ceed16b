// A Codex install that writes role files (.codex/agents/<key>.toml and
// their tables in config.toml) and a session hook, killed at each of its
// fault points, into a project and into the user's Codex home. Once the user's next command has
// taken the kit lifecycle lock, the Codex folder holds the install whole
// (every role file there and recorded in the kit's ownership index) or not
// at all (no role file of the kit, the user's config.toml and own role file
// as they were): a role file zv wrote is never left behind unrecorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "install/installtxn/emittxn.h"
#include "kits/kitengine/run.h"
#include "support/child.h"
#include "support/killpoint.h"
#include "support/lifecycle_recovery.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

using Files = std::map<std::string, std::string>;

const char* const kRoles[] = {"reviewer", "planner", "tester"};

class CodexRolesKilled : public ::testing::TestWithParam<bool> {
 protected:
  bool Global() const { return GetParam(); }
  std::string Project() const { return home_.home() + "/project"; }
  std::string CodexDir() const {
    return Global() ? home_.home() + "/.codex" : Project() + "/.codex";
  }

  void SetUp() override {
    const std::string kits = home_.home() + "/kits";
    std::string yaml =
        "name: roles\nversion: \"1.0.0\"\ndescription: role kit\nexports:\n  agents:\n";
    for (const char* r : kRoles) {
      yaml += std::string("    - {path: agents/") + r + ".md}\n";
      WriteFile(kits + "/roles/agents/" + r + ".md", std::string("---\nname: ") + r +
                                                         "\ndescription: The " + r +
                                                         "\ntools: Read\n---\nBe the " + r + ".\n");
    }
    // The example kit's session hook: its script and registration are
    // declared beside the role files.
    yaml +=
        "  skills:\n    - {path: skills/hello/, name: hello}\n"
        "  hooks:\n    - {path: hooks/hooks.json}\n    - {path: hooks/session-start.cjs}\n";
    fs::copy(zv::testing::SourceDir() + "/examples/kits/repo-guide/hooks", kits + "/roles/hooks",
             fs::copy_options::recursive);
    WriteFile(kits + "/roles/skills/hello/SKILL.md",
              "---\nname: hello\ndescription: Greets\n---\nHi.\n");
    WriteFile(kits + "/roles/kit.yaml", yaml);
  }

  InstallRequest Params() const {
    InstallRequest p;
    p.kitName = "roles";
    p.kitsDir = home_.home() + "/kits";
    p.targets = {"codex"};
    p.yes = true;
    p.global = Global();
    p.baseDir = Project();
    p.currentVersion = "0.9.0";
    return p;
  }

  // The user's own config.toml and role file, and nothing of the kit.
  void Reset() {
    fs::remove_all(Project());
    fs::remove_all(home_.home() + "/.codex");
    fs::remove_all(home_.home() + "/.agents");
    fs::remove_all(home_.zolvane_home());
    fs::create_directories(home_.zolvane_home());
    fs::create_directories(Project());
    WriteFile(CodexDir() + "/config.toml", "# mine\nmodel = \"o3\"\n");
    WriteFile(CodexDir() + "/agents/mine.toml", "name = \"mine\"\ninstructions = \"Mine.\"\n");
  }

  // Every regular file below dir.
  static Files FilesBelow(const std::string& dir) {
    Files out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file() && !it->is_symlink())
        out[it->path().string()] = ReadFile(it->path().string());
    return out;
  }
  // The Codex folder, without the empty lock file beside config.toml that
  // its writers take and leave.
  Files State() const {
    Files out = FilesBelow(CodexDir());
    out.erase(CodexDir() + "/config.toml.lock");
    return out;
  }

  // The kit's ownership index of its native files, wherever the scope
  // keeps it; "" when there is none.
  std::string NativeIndex() const {
    for (const std::string& dir : {Project() + "/.zolvane", home_.zolvane_home(), CodexDir()})
      for (const auto& [path, bytes] : FilesBelow(dir))
        if (fs::path(path).filename() == "native-skill-paths.json") return bytes;
    return "";
  }

  bool NoJournalLeft() const {
    std::error_code ec;
    const std::string dir = installtxn::EmitJournalsDir(home_.zolvane_home());
    return !fs::exists(dir, ec) || fs::is_empty(dir, ec);
  }

  ScopedHome home_;
};

TEST_P(CodexRolesKilled, TheNextCommandFindsEveryRoleFileRecordedOrGone) {
  Reset();
  const Files before = State();
  zv::testing::KillAtFaultPoint(0);
  auto whole = RunInstall(ctx::Context::Background(), Params());
  zv::testing::DisarmKillPoint();
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  const size_t points = zv::testing::FaultPointsPassed();
  const Files after = State();
  ASSERT_GT(points, 0u);
  // The role files are the install's declared destinations, and its index
  // records each one.
  for (const char* r : kRoles) {
    const std::string role = CodexDir() + "/agents/" + r + ".toml";
    ASSERT_EQ(after.count(role), 1u) << role;
    EXPECT_NE(NativeIndex().find(role), std::string::npos) << role;
    const auto& roots = whole->preparedOutputRoots;
    EXPECT_NE(std::find(roots.begin(), roots.end(), role), roots.end()) << role;
  }

  size_t rolledBack = 0, finished = 0;
  for (size_t n = 1; n <= points; ++n) {
    SCOPED_TRACE("killed at point " + std::to_string(n) + " of " + std::to_string(points));
    ASSERT_NO_FATAL_FAILURE(Reset());
    auto st = zv::testing::RunInChild([&] {
      zv::testing::KillAtFaultPoint(n);
      return RunInstall(ctx::Context::Background(), Params()).ok() ? 10 : 11;
    });
    // The last points may fall after the run's end: it then finished.
    if (!st.signaled) {
      ASSERT_EQ(st.exit_code, 10) << "the run failed without a kill";
    }
    const std::string lines = zv::testing::TakeKitLifecycleLock(home_.zolvane_home());
    const Files now = State();
    if (now == before) {
      ++rolledBack;
    } else {
      EXPECT_EQ(now, after) << lines;
      for (const char* r : kRoles)
        EXPECT_NE(NativeIndex().find(CodexDir() + "/agents/" + r + ".toml"), std::string::npos)
            << r << " is there but not recorded\n"
            << lines;
      ++finished;
    }
    EXPECT_TRUE(NoJournalLeft()) << lines;
    if (HasFailure()) break;
  }
  EXPECT_GT(rolledBack, 0u);
  EXPECT_GT(finished, 0u);
}

INSTANTIATE_TEST_SUITE_P(Scopes, CodexRolesKilled, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Global" : "Project"; });

}  // namespace
}  // namespace zv::kitengine
