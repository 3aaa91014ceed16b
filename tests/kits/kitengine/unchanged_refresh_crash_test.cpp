// A forced refresh of a project kit whose skill files already hold the
// planned bytes, with one skill the new version no longer ships: the run
// leaves the project's .claude uncopied (its only change, the dropped
// skill's removal, is journalled file by file). Failed or killed at any
// point, it leaves the skills and the ownership records all from before the
// refresh or all from after it, never a mix.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kits/kitengine/apply.h"
#include "kits/kitengine/run.h"
#include "install/installtxn/emittxn.h"
#include "support/child.h"
#include "support/killpoint.h"
#include "support/lifecycle_recovery.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

namespace fs = std::filesystem;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

using Files = std::map<std::string, std::string>;

constexpr int kSkills = 6;

class UnchangedRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    kits_ = home_.home() + "/kits";
    project_ = home_.home() + "/project";
    lifecycle_ = project_ + "/.zolvane/adapters/claude-code/demo";
    fs::create_directories(home_.zolvane_home());
  }

  // The kit with skills s0 .. s(count-1).
  void WriteKit(int count) {
    fs::remove_all(kits_);
    std::string yaml = "name: demo\nversion: \"1.0.0\"\ndescription: demo kit\nexports:\n  skills:\n";
    for (int i = 0; i < count; ++i) {
      const std::string name = "s" + std::to_string(i);
      yaml += "    - {path: skills/" + name + "/, name: " + name + "}\n";
      WriteFile(kits_ + "/demo/skills/" + name + "/SKILL.md",
                "---\nname: " + name + "\ndescription: skill " + name + "\n---\nBody " + name + ".\n");
    }
    WriteFile(kits_ + "/demo/kit.yaml", yaml);
  }

  InstallRequest Params(bool refresh) const {
    InstallRequest p;
    p.kitName = "demo";
    p.kitsDir = kits_;
    p.targets = {"claude-code"};
    p.baseDir = project_;
    p.currentVersion = "0.9.0";
    p.force = refresh;
    p.refresh = refresh;
    p.noBackup = refresh;
    return p;
  }

  // The project installed with every skill, and the kit then without the
  // last one: what each refresh starts from.
  void Prepare() {
    fs::remove_all(project_);
    fs::remove_all(home_.zolvane_home() + "/state");
    fs::create_directories(project_);
    WriteFile(project_ + "/.claude/settings.json", "{\"user\": true}\n");
    WriteKit(kSkills);
    auto r = RunInstall(ctx::Context::Background(), Params(false));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    WriteKit(kSkills - 1);
  }

  // The project's .claude and the kit's ownership index.
  Files State() const {
    Files out;
    for (auto it = fs::recursive_directory_iterator(project_ + "/.claude");
         it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_regular_file()) continue;
      out[it->path().string()] = zv::testing::ReadFile(it->path().string()) + "|" +
                                 std::to_string(static_cast<int>(fs::status(it->path()).permissions()));
    }
    for (const char* index : {"native-skill-paths.json", "native-skill-hashes.json"}) {
      const std::string path = lifecycle_ + "/.zolvane/" + index;
      out[path] = fs::exists(path) ? zv::testing::ReadFile(path) : "<none>";
    }
    return out;
  }

  std::string TakeLock() const { return zv::testing::TakeKitLifecycleLock(home_.zolvane_home()); }

  bool NoJournalLeft() const {
    std::error_code ec;
    const std::string dir = installtxn::EmitJournalsDir(home_.zolvane_home());
    return !fs::exists(dir, ec) || fs::is_empty(dir, ec);
  }

  std::string Dropped() const { return project_ + "/.claude/skills/s" + std::to_string(kSkills - 1) + "/SKILL.md"; }

  ScopedHome home_;
  std::string kits_, project_, lifecycle_;
};

// Every copy the journal holds while the run commits, by file name: a copy
// of the folder would name its skill files.
size_t SkillCopiesInJournals(const std::string& zolvane_home) {
  size_t n = 0;
  std::error_code ec;
  const std::string dir = installtxn::EmitJournalsDir(zolvane_home);
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename() == "SKILL.md") ++n;
  return n;
}

TEST_F(UnchangedRefresh, AFailureBeforeTheCommitPutsTheDroppedSkillBack) {
  Prepare();
  const Files before = State();
  ASSERT_TRUE(fs::exists(Dropped()));
  size_t copies = 1000;
  InstallPreCommitHook old = SetInstallPreCommitHook([&] {
    copies = SkillCopiesInJournals(home_.zolvane_home());
    return Error::New("stopped before the commit");
  });
  auto r = RunInstall(ctx::Context::Background(), Params(true));
  SetInstallPreCommitHook(old);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("stopped before the commit"), std::string::npos)
      << r.error().Message();
  // The folder was not copied: the dropped skill's file went into the
  // journal on its own.
  EXPECT_EQ(copies, 0u);
  EXPECT_EQ(State(), before);
  EXPECT_TRUE(NoJournalLeft());

  auto ok = RunInstall(ctx::Context::Background(), Params(true));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_FALSE(fs::exists(Dropped()));
  EXPECT_TRUE(fs::exists(project_ + "/.claude/skills/s0/SKILL.md"));
  EXPECT_EQ(zv::testing::ReadFile(project_ + "/.claude/settings.json"), "{\"user\": true}\n");
}

TEST_F(UnchangedRefresh, KilledAtAnyPointTheNextRunFindsTheSkillsWholeFromBeforeOrAfter) {
  Prepare();
  const Files before = State();
  zv::testing::KillAtFaultPoint(0);
  auto done = RunInstall(ctx::Context::Background(), Params(true));
  zv::testing::DisarmKillPoint();
  ASSERT_TRUE(done.ok()) << done.error().Message();
  const size_t points = zv::testing::FaultPointsPassed();
  const Files after = State();
  ASSERT_NE(after, before);
  ASSERT_FALSE(fs::exists(Dropped()));
  ASSERT_GT(points, 0u);

  size_t kept = 0, refreshed = 0;
  for (size_t n = 1; n <= points; ++n) {
    SCOPED_TRACE("killed at point " + std::to_string(n) + " of " + std::to_string(points));
    ASSERT_NO_FATAL_FAILURE(Prepare());
    auto st = zv::testing::RunInChild([&] {
      zv::testing::KillAtFaultPoint(n);
      auto r = RunInstall(ctx::Context::Background(), Params(true));
      return r.ok() ? 10 : 11;
    });
    ASSERT_TRUE(st.signaled) << "the run did not pass the same points (exit " << st.exit_code << ")";
    const std::string lines = TakeLock();
    const Files now = State();
    if (now == before) {
      ++kept;
      EXPECT_EQ(refreshed, 0u) << "the old skills came back after an earlier kill kept the refresh";
    } else {
      EXPECT_EQ(now, after) << lines;
      ++refreshed;
    }
    EXPECT_TRUE(NoJournalLeft()) << lines;
    if (HasFailure()) break;
  }
  EXPECT_GT(kept, 0u);
  EXPECT_GT(refreshed, 0u);
}

}  // namespace
}  // namespace zv::kitengine
