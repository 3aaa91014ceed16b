#include <gtest/gtest.h>

#include "commands/selfupdatecmd/selfupdatecmd.h"
#include "kits/kitpreflight/kitpreflight.h"
#include "state/binarylifecycle/binarylifecycle.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::selfupdatecmd {
namespace {

// A home with automatic updates off and the install manager's detection
// standing in, so the gate refuses without reaching a release host.
struct Fixture {
  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  binarylifecycle::LifecycleHooks saved = binarylifecycle::LifecycleHooksSlot();
  Fixture() {
    env.Set("ZV_NO_AUTO_UPDATE", "1");
    env.Unset("ZV_LIFECYCLE_REEXEC_DEPTH");
    binarylifecycle::LifecycleHooksSlot().detectInstallManager = [](const ctx::Context&,
                                                                    const std::string&) {
      return Result<binaryupdate::InstallManager>(binaryupdate::InstallManager{});
    };
  }
  ~Fixture() { binarylifecycle::LifecycleHooksSlot() = saved; }
};

const ctx::Context& Ctx() {
  static const ctx::Context c = ctx::Context::Background();
  return c;
}

// The kit install's preflight, once the program has filled the engine's
// slot, hands over to the same gate.
TEST(LifecycleGate, KitInstallPreflightGoesThroughTheGate) {
  Fixture f;
  struct RestoreSlot {
    kitpreflight::EnsureLifecycleCLIFunc saved = kitpreflight::SelfUpdateSlot();
    ~RestoreSlot() { kitpreflight::SelfUpdateSlot() = saved; }
  } restore;
  InstallKitPreflightGate();
  kitpreflight::PreflightServices svc = kitpreflight::DefaultPreflightServices();
  svc.required_cli_version = [](const ctx::Context&, const auth::Session*,
                                const remote_registry::MaterializeParams&) {
    return Result<std::string>(std::string("2.0.0"));
  };
  kitpreflight::LifecycleRequest req;
  req.kitName = "torvik";
  req.remote = true;
  req.yes = true;
  req.currentVersion = "1.0.0";
  req.lifecycleArgs = {"zv", "kit", "init", "torvik", "--remote", "--yes"};
  Error err = kitpreflight::RunLifecycleCLIPreflight(Ctx(), nullptr, req, svc);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, binaryupdate::ErrLifecycleHardGate())) << err.Message();
  EXPECT_NE(err.Message().find("then re-run `zv kit init torvik --remote --yes`"), std::string::npos)
      << err.Message();
}

}  // namespace
}  // namespace zv::selfupdatecmd
