// A project install of the example kit, killed at each of its fault points,
// into a project where the user already keeps the file the runtime merges
// the kit into: Claude Code's .claude/settings.json (the kit's hooks) and
// OMP's and OpenCode's AGENTS.md (the kit's rules). The install declares
// that file; once the user's next command has taken the kit lifecycle lock
// the file is there and holds either the user's bytes as they were or the
// whole install's: a declared shared file is never removed as the kit's
// own, nor left half written. A forced refresh snapshots it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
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

struct SharedCase {
  const char* target;
  const char* file;  // relative to the project
  const char* mine;  // the user's bytes there
};

const SharedCase kCases[] = {
    {"claude-code", ".claude/settings.json",
     "{\n  \"model\": \"opus\",\n  \"hooks\": {\n    \"Stop\": [\n      {\"hooks\": "
     "[{\"type\": \"command\", \"command\": \"echo mine\"}]}\n    ]\n  }\n}\n"},
    {"omp", "AGENTS.md", "# Mine\n\nMy own rules.\n"},
    {"opencode", "AGENTS.md", "# Mine\n\nMy own rules.\n"},
};

class SharedFileKilled : public ::testing::TestWithParam<SharedCase> {
 protected:
  std::string Project() const { return home_.home() + "/project"; }
  std::string Shared() const { return Project() + "/" + GetParam().file; }

  void SetUp() override {
    const std::string kits = home_.home() + "/kits";
    fs::create_directories(kits);
    fs::copy(zv::testing::SourceDir() + "/examples/kits/repo-guide", kits + "/repo-guide",
             fs::copy_options::recursive);
  }

  InstallRequest Params() const {
    InstallRequest p;
    p.kitName = "repo-guide";
    p.kitsDir = home_.home() + "/kits";
    p.targets = {GetParam().target};
    p.yes = true;
    p.baseDir = Project();
    return p;
  }

  // The user's own file in a project that holds nothing of the kit.
  void Reset() {
    fs::remove_all(Project());
    fs::remove_all(home_.zolvane_home());
    fs::create_directories(home_.zolvane_home());
    WriteFile(Shared(), GetParam().mine);
  }

  bool NoJournalLeft() const {
    std::error_code ec;
    const std::string dir = installtxn::EmitJournalsDir(home_.zolvane_home());
    return !fs::exists(dir, ec) || fs::is_empty(dir, ec);
  }

  ScopedHome home_;
};

TEST_P(SharedFileKilled, TheNextCommandFindsTheUsersFileWholeOrInstalled) {
  Reset();
  zv::testing::KillAtFaultPoint(0);
  auto whole = RunInstall(ctx::Context::Background(), Params());
  zv::testing::DisarmKillPoint();
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  const size_t points = zv::testing::FaultPointsPassed();
  ASSERT_GT(points, 0u);
  // The install declared the file and merged the kit into it, keeping the
  // user's part.
  const auto& roots = whole->preparedOutputRoots;
  EXPECT_NE(std::find(roots.begin(), roots.end(), Shared()), roots.end());
  const std::string after = ReadFile(Shared());
  ASSERT_NE(after, GetParam().mine);
  EXPECT_NE(after.find(std::string(GetParam().target) == "claude-code" ? "echo mine"
                                                                          : "My own rules."),
            std::string::npos)
      << after;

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
    if (now == GetParam().mine) {
      ++rolledBack;
    } else {
      EXPECT_EQ(now, after) << lines;
      ++finished;
    }
    EXPECT_TRUE(NoJournalLeft()) << lines;
    if (HasFailure()) break;
  }
  EXPECT_GT(rolledBack, 0u);
}

// A forced refresh snapshots what it overwrites, the declared shared file
// among it (rooted at the project when it lies outside the runtime's
// folder), and keeps the user's part of the file.
TEST_P(SharedFileKilled, AForcedRefreshSnapshotsTheUsersFileAndKeepsIt) {
  Reset();
  ASSERT_TRUE(RunInstall(ctx::Context::Background(), Params()).ok());
  InstallRequest forced = Params();
  forced.force = true;
  auto r = RunInstall(ctx::Context::Background(), forced);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->Result.ForceSnapshot.empty());
  EXPECT_NE(ReadFile(Shared()).find(std::string(GetParam().target) == "claude-code"
                                        ? "echo mine"
                                        : "My own rules."),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Runtimes, SharedFileKilled, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string name = info.param.target;
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

}  // namespace
}  // namespace zv::kitengine
