/*
 * Checks how legacy kit installs become atomic install requests and what the installer needs
 * before it runs them. Both tests draw on the same two requests, a global codex kit and a project
 * claude-code kit. ZOLVANE_KITS_DIR decides whether the kits come from the registry or from a
 * local folder. Installing needs a batch prepared beforehand, while a preflight can be called on
 * its own.
 */
#include "kits/legacyinstall/legacyinstall.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::legacyinstall {
namespace {

using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;

std::vector<migrate::LegacyInstallRequest> Requests() {
  return {{"torvik", "codex", "global", "", true, false},
          {"velcana", "claude-code", "project", "/p", false, true}};
}

TEST(LegacyCLIInstaller, AtomicRequestsFollowTheKitsFolder) {
  ScopedHome home;
  struct Case {
    const char* name;
    std::optional<std::string> kits_dir;
    bool remote;
    std::string want_dir;
  };
  // A blank variable counts as unset and keeps the remote source. " /kits " is trimmed to /kits
  // and turns Remote off.
  const Case cases[] = {
      {"unset", std::nullopt, true, ""},
      {"blank", std::string("  "), true, ""},
      {"local", std::string(" /kits "), false, "/kits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    if (c.kits_dir)
      env.Set("ZOLVANE_KITS_DIR", *c.kits_dir);
    else
      env.Unset("ZOLVANE_KITS_DIR");
    auto got = AtomicRequests(Requests(), "1.2.3");
    ASSERT_EQ(got.size(), 2u);
    for (const auto& a : got) {
      EXPECT_EQ(a.Remote, c.remote);
      EXPECT_EQ(a.KitsDir, c.want_dir);
      // A channel is set exactly when the request is remote, since a local folder has no channels
      // to choose from.
      EXPECT_EQ(a.Channel.empty(), !c.remote);
      EXPECT_EQ(a.CurrentVersion, "1.2.3");
      EXPECT_EQ(a.Mode.LifecycleIntent, "migration-owned");
      EXPECT_TRUE(a.Version.empty());
      EXPECT_TRUE(a.RegistryURL.empty());
    }
    EXPECT_EQ(got[0].Kit, "torvik");
    EXPECT_EQ(got[0].Target, "codex");
    EXPECT_TRUE(got[0].Global);
    EXPECT_TRUE(got[0].Force);
    // The last flag of a legacy request becomes PluginMode: false for torvik here, true for
    // velcana below.
    EXPECT_FALSE(got[0].Mode.PluginMode);
    EXPECT_FALSE(got[1].Global);
    EXPECT_EQ(got[1].ProjectDir, "/p");
    EXPECT_TRUE(got[1].Mode.PluginMode);
    EXPECT_TRUE(got[1].Mode.TransitionApproved);
  }
}

TEST(LegacyCLIInstaller, AnInstallNeedsThePreparedBatch) {
  ScopedHome home;
  LegacyCLIInstaller installer("1.0.0");
  auto one = installer.InstallZolvane(ctx::Context::Background(), Requests()[0]);
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().Message(), "legacy migrate: prepared install batch is missing");
  auto all = installer.InstallZolvanes(ctx::Context::Background(), Requests());
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().Message(), "legacy migrate: prepared install batch is missing");
  // Codex needs no dry install, even with a local kits folder.
  ScopedEnv env;
  // This folder is not created, so the codex preflight can succeed only if it does not depend on
  // the kit being there. The claude-code preflight meets the same folder and fails.
  env.Set("ZOLVANE_KITS_DIR", home.home() + "/no-kits");
  EXPECT_FALSE(installer.PreflightZolvane(ctx::Context::Background(), Requests()[0]));
  // Claude Code with a local kits folder is built first: a missing kit fails.
  migrate::LegacyInstallRequest claude = Requests()[1];
  EXPECT_TRUE(installer.PreflightZolvane(ctx::Context::Background(), claude));
  // Discarding is also valid after a failed preflight and leaves no batch behind.
  installer.DiscardPreparedZolvanes();
  EXPECT_FALSE(installer.HoldsBatch());
}

}  // namespace
}  // namespace zv::legacyinstall
