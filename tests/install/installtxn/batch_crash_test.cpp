// A batch of three installs killed at every step: after the next taker of
// the kit lifecycle lock the runtimes hold either everything from before
// the batch or everything the batch wrote, never the first installs alone.
// Each kit has a runtime folder of its own and all share one settings file,
// so a kill between two transactions' commits would show as a mix.
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/fault/fault.h"
#include "platform/fsutil/atomic.h"
#include "install/installtxn/batch.h"
#include "install/installtxn/lifecycle.h"
#include "support/child.h"
#include "support/killpoint.h"
#include "support/testenv.h"

namespace zv::installtxn {
namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> Files(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_regular_file())
      out[fs::relative(it->path(), root).string()] = testing::ReadFile(it->path().string());
  }
  return out;
}

class BatchCrash : public ::testing::Test {
 protected:
  testing::ScopedHome home_;
  std::string rt() const { return home_.home() + "/runtime"; }

  void Seed() {
    fs::remove_all(rt());
    testing::WriteFile(rt() + "/settings.json", "{}\n");
    for (const std::string kit : {"k1", "k2", "k3"})
      testing::WriteFile(rt() + "/" + kit + "/skills/keep/SKILL.md", "user skill\n");
  }

  // Three kits, each writing its skill folder and a line of the shared
  // settings file; 0 when the batch committed.
  int Batch() {
    std::vector<AtomicInstallUnit> units;
    for (const std::string kit : {"k1", "k2", "k3"}) {
      AtomicInstallUnit u;
      u.kit = kit;
      u.target = "claude-code";
      u.begin = [this, kit]() {
        return BeginEmitTransaction({.home = home_.zolvane_home(),
                                     .folders = {rt() + "/" + kit + "/skills"},
                                     .shared_files = {rt() + "/settings.json"},
                                     .exact_journals = true});
      };
      u.run = [this, kit]() -> Result<AtomicInstallReport> {
        (void)fault::Hit("test.install-write");
        fs::create_directories(rt() + "/" + kit + "/skills/" + kit);
        if (Error e =
                fsutil::WriteFileAtomic(rt() + "/" + kit + "/skills/" + kit + "/SKILL.md", kit, 0644))
          return e;
        (void)fault::Hit("test.install-write");
        std::string data = testing::ReadFile(rt() + "/settings.json") + kit + "\n";
        if (Error e = fsutil::WriteFileAtomic(rt() + "/settings.json", data, 0644)) return e;
        (void)fault::Hit("test.install-write");
        AtomicInstallReport r;
        r.postimages = {PresentImage(rt() + "/settings.json", data, 0644)};
        r.receipt_recorded = true;
        return r;
      };
      units.push_back(std::move(u));
    }
    auto r = RunAtomicInstallUnits(units);
    return r.ok() ? 0 : 30;
  }
};

TEST_F(BatchCrash, KilledAnywhereTheNextLockTakerLeavesAllOrNothing) {
  Seed();
  const auto before = Files(rt());
  auto full = testing::RunInChild([&] { return Batch(); });
  ASSERT_TRUE(full.exited);
  ASSERT_EQ(full.exit_code, 0);
  const auto after = Files(rt());
  ASSERT_NE(after, before);

  int rolled_back = 0, committed = 0;
  for (int n = 1;; ++n) {
    ASSERT_LT(n, 500) << "the batch never ran to its end";
    Seed();
    auto st = testing::RunInChild([&] {
      testing::KillAtFaultPoint(n);
      return Batch();
    });
    if (st.exited) {
      ASSERT_EQ(st.exit_code, 0);
      break;
    }
    ASSERT_TRUE(st.signaled);
    std::vector<std::string> warnings;
    auto release = AcquireKitLifecycleLock(ctx::Context::Background(), home_.zolvane_home(),
                                           [&](const std::string& l) { warnings.push_back(l); });
    ASSERT_TRUE(release.ok()) << release.error().Message();
    (*release)();
    const auto now = Files(rt());
    std::string notes;
    for (const auto& w : warnings) notes += w + "\n";
    if (now == before) {
      ++rolled_back;
    } else {
      ASSERT_EQ(now, after) << "mixed state after a kill at fault point " << n << "\n" << notes;
      ++committed;
    }
    EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/state/emit-journals")) << n;
    EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/state/emit-batches")) << n;
  }
  EXPECT_GT(rolled_back, 5);
  EXPECT_GT(committed, 0);
}

}  // namespace
}  // namespace zv::installtxn
