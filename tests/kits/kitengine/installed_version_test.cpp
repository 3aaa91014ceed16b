/*
 * Checks that the installed version of a kit is the highest valid one among its global,
 * remote-origin installs, by planting a manifest per runtime and asking again after each group.
 */
#include "kits/kitengine/installed_version.h"

#include <gtest/gtest.h>

#include "adapters/framework/manifest.h"
#include "kits/kitengine/paths.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

void Record(const std::string& runtime, const std::string& kit, const std::string& version,
            const std::string& origin) {
  auto root = ResolveAdapterInstallPath("torvik", runtime, true, "");
  // A failure here leaves only Record; the calling test runs on.
  ASSERT_TRUE(root.ok()) << root.error().Message();
  framework::InstallManifest m;
  m.Kit = kit;
  m.KitVersion = version;
  // An empty origin leaves the provenance unset, which differs from one with a blank origin.
  if (!origin.empty()) {
    framework::InstallProvenance p;
    p.Origin = origin;
    m.Provenance = p;
  }
  zv::testing::WriteFile(*root + "/.zolvane/install-manifest.json", framework::EncodeInstallManifest(m));
}

TEST(InstalledKitVersionTest, TheHighestRemoteInstallAcrossRuntimes) {
  zv::testing::ScopedHome home;
  EXPECT_EQ(InstalledKitVersion("torvik"), "");
  Record("codex", "torvik", "1.2.0", "remote");
  EXPECT_EQ(InstalledKitVersion("torvik"), "1.2.0");
  Record("cursor", "torvik", " v1.10.0 ", "remote");
  // Compared by number, 1.10.0 beats 1.2.0, though as text it sorts lower. Blanks are trimmed, the
  // "v" stays.
  EXPECT_EQ(InstalledKitVersion("torvik"), "v1.10.0");
  Record("grok", "torvik", "9.0.0", "local-dev");  // not from the registry
  Record("dsh", "other", "8.0.0", "remote");        // another kit's manifest
  Record("pi", "torvik", "7.0.0", "");              // no provenance
  Record("opencode", "torvik", "not-a-version", "remote");
  EXPECT_EQ(InstalledKitVersion("torvik"), "v1.10.0");
}

}  // namespace
}  // namespace zv::kitengine
