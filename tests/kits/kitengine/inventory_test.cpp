// The install inventory's services from the runtime rows: a runtime that
// keeps its user-level installs in its own profile is scanned there, by the
// folder its behaviour names, and a runtime without one is not asked.
#include "kits/kitengine/inventory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "adapters/framework/behaviour.h"
#include "adapters/framework/manifest.h"
#include "adapters/framework/runtimes.h"
#include "base/strutil/strutil.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

// Walks the whole runtime table instead of naming runtimes, so a new row is covered without an
// edit here. The behaviour row decides which of the two answers is expected.
TEST(InstallInventoryServices, OwnFolderComesFromTheRowsThatKeepOne) {
  testing::ScopedHome home;
  const installtxn::InventoryServices svc = InstallInventoryServices();
  // The service is called for each row below, so it must be set before the loop starts.
  ASSERT_TRUE(svc.global_own_install_path);
  int keeping = 0;
  for (const framework::Runtime& rt : framework::Runtimes()) {
    const std::string id(rt.info.id);
    Result<std::string> dir = svc.global_own_install_path("torvik", id);
    if (framework::BehaviourOf(id).own_lifecycle_folders == nullptr) {
      ASSERT_FALSE(dir.ok()) << id;
      EXPECT_TRUE(strutil::Contains(dir.error().Message(), id)) << dir.error().Message();
      continue;
    }
    ++keeping;
    ASSERT_TRUE(dir.ok()) << id << ": " << dir.error().Message();
    // The slash matters: without it a sibling such as /tmp/home2 would pass as lying below
    // /tmp/home.
    EXPECT_TRUE(strutil::HasPrefix(*dir, home.home() + "/")) << *dir;
    EXPECT_TRUE(strutil::Contains(*dir, "torvik")) << *dir;
  }
  // Guards against an empty proof: if no row kept its own folder, the path checks above would not
  // have run.
  EXPECT_GT(keeping, 0);
}

// Makes a real install folder with a manifest for each runtime that keeps one, then looks for it
// in the collected inventory.
TEST(InstallInventoryServices, UserLevelInstallInItsOwnProfileIsListed) {
  testing::ScopedHome home;
  const installtxn::InventoryServices svc = InstallInventoryServices();
  for (const framework::Runtime& rt : framework::Runtimes()) {
    const std::string id(rt.info.id);
    if (rt.install == nullptr || framework::BehaviourOf(id).own_lifecycle_folders == nullptr)
      continue;
    Result<std::string> dir = svc.global_own_install_path("torvik", id);
    ASSERT_TRUE(dir.ok()) << id << ": " << dir.error().Message();
    std::filesystem::create_directories(*dir);
    testing::WriteFile(*dir + "/index.ts", "export default {}\n");
    framework::RecordOptions opts;
    opts.KitVersion = "1.0.0";
    // Returns an error value, so false means the manifest was written. Without it the folder would
    // hold a loose index.ts and no install record.
    ASSERT_FALSE(framework::RecordInstallManifestWithOptions(*dir, "torvik", opts)) << id;
    bool listed = false;
    for (const installtxn::InstallRecord& r : installtxn::CollectInstallInventory(svc, ""))
      listed = listed || (r.Kit == "torvik" && r.Runtime == id && r.Scope == "global" &&
                          r.Destination == *dir);
    EXPECT_TRUE(listed) << id << " at " << *dir;
    // Cleared before the next runtime, so that each scan starts without the installs of earlier
    // rows.
    std::filesystem::remove_all(*dir);
  }
}

}  // namespace
}  // namespace zv::kitengine
