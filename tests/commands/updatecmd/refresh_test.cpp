// One kit refreshed on one runtime destination becomes exactly one row:
// updated, skipped with its reason, or failed with guidance; the row's
// Why never carries a secret or an absolute path.
#include <gtest/gtest.h>

#include "adapters/claude_code/linkedpath.h"
#include "adapters/codex/legacyhandover.h"
#include "commands/updatecmd/update.h"
#include "install/installtxn/ownership.h"
#include "core/remote_registry/registry.h"
#include "hooks_fixture.h"
#include "platform/fsutil/errors.h"
#include "support/testenv.h"

namespace zv::updatecmd {
namespace {

using zv::testing::ScopedHome;

bool Has(const std::string& s, const std::string& sub) { return s.find(sub) != std::string::npos; }

class UpdateRefresh : public ::testing::Test {
 protected:
  kitupdate::KitRuntimeRefresh Request(bool global = true) {
    kitupdate::KitRuntimeRefresh r;
    r.params.KitName = "torvik";
    r.params.Targets = {"claude-code"};
    r.params.Global = global;
    r.location = home_.home() + "/.claude";
    r.channel = "stable";
    r.channelSource = "default";
    r.rerunPrefix = global ? "--global " : "";
    return r;
  }
  void Answer(Result<kitengine::InstallOutcome> vm) {
    HooksSlot().refreshInstalledKit = [vm, this](const ctx::Context&,
                                             const kitengine::RefreshInstalledKitParams& p) {
      seen_.push_back(p);
      return vm;
    };
  }
  kitupdate::GlobalKitUpdateResult Run(kitupdate::KitRuntimeRefresh r) {
    r.refresh = HooksSlot().refreshInstalledKit;
    return kitupdate::RefreshKitRuntime(ctx::Context::Background(), nullptr, r);
  }

  ScopedHome home_;
  ScopedHooks hooks_;
  std::vector<kitengine::RefreshInstalledKitParams> seen_;
};

TEST_F(UpdateRefresh, ARecordedReceiptIsUpdatedWithTheInstallFacts) {
  kitengine::InstallOutcome vm;
  vm.Result.ReceiptRecorded = true;
  vm.Result.ForceSnapshot = "snap-1";
  vm.Result.HookGroupsDropped = 2;
  vm.Warnings = {"w1", "channel warned"};
  Answer(vm);
  kitupdate::KitRuntimeRefresh r = Request();
  r.channelWarning = "channel warned";
  kitupdate::GlobalKitUpdateResult row = Run(r);
  EXPECT_EQ(row.Status, "updated");
  EXPECT_EQ(row.Runtime, "claude-code");
  EXPECT_EQ(row.SnapshotID, "snap-1");
  EXPECT_EQ(row.HookGroupsDropped, 2);
  // The channel warning the refresh already reported is listed once.
  EXPECT_EQ(row.Warnings, (std::vector<std::string>{"w1", "channel warned"}));
  EXPECT_EQ(row.Locations, (std::vector<std::string>{r.location}));
  ASSERT_EQ(seen_.size(), 1u);
}

TEST_F(UpdateRefresh, AMissingReceiptFailsWithTheRerunOfItsScope) {
  kitengine::InstallOutcome vm;
  vm.Result.ReceiptRecorded = false;
  Answer(vm);
  for (bool global : {true, false}) {
    kitupdate::GlobalKitUpdateResult row = Run(Request(global));
    EXPECT_EQ(row.Status, "failed");
    EXPECT_EQ(row.Error, row.Why);
    EXPECT_EQ(row.Next, std::string("re-run `zv update ") + (global ? "--global " : "") +
                            "--yes` to refresh torvik [claude-code] again; the previous receipt "
                            "was preserved");
  }
}

TEST_F(UpdateRefresh, SkipsAndTheStableReleaseRule) {
  Answer(remote_registry::NewInstalledVersionNewerError({"torvik", "2.0.0", "1.0.0"}));
  kitupdate::GlobalKitUpdateResult newer = Run(Request());
  EXPECT_EQ(newer.Status, "skipped");
  EXPECT_EQ(newer.Reason, "installed_version_newer");
  EXPECT_EQ(newer.Next, "nothing to do; pass --version to install an older release on purpose");

  Error unavailable = Error::Typed("registry: version_not_available",
                                   remote_registry::RegistryError{404, "404", "version_not_available", ""});
  Answer(unavailable);
  struct Case {
    std::string channel, version;
    bool aligned;
    const char* status;
  };
  for (const Case& c : {Case{"", "", false, "skipped"}, Case{"stable", "", false, "skipped"},
                        Case{"Beta", "", false, "failed"}, Case{"stable", "1.0.0", false, "failed"},
                        Case{"stable", "1.0.0", true, "skipped"}}) {
    SCOPED_TRACE(c.channel + "/" + c.version + (c.aligned ? "/aligned" : ""));
    kitupdate::KitRuntimeRefresh r = Request();
    r.channel = c.channel;
    r.params.Version = c.version;
    r.versionAligned = c.aligned;
    kitupdate::GlobalKitUpdateResult row = Run(r);
    EXPECT_EQ(row.Status, c.status);
    if (row.Status == std::string("skipped")) {
      EXPECT_EQ(row.Reason, "release_unavailable");
      EXPECT_EQ(row.Why, "");
      EXPECT_EQ(row.Channel, c.channel);
    } else {
      EXPECT_TRUE(Has(row.Next, "--beta")) << row.Next;
    }
  }
}

TEST_F(UpdateRefresh, AFailureClassifiesItsCauseAndMasksWhatTheTerminalMustNotShow) {
  const std::string path = home_.home() + "/.claude/skills/a/SKILL.md";
  Error err = Errorf("refresh: write: {}; token ghp_0123456789abcdefghijklmnopqrstuvwxyzAB",
                     fsutil::NewPathError("open", path, fsutil::Errno(ENOSPC)));
  Answer(err);
  kitupdate::GlobalKitUpdateResult row = Run(Request());
  EXPECT_EQ(row.Status, "failed");
  EXPECT_EQ(row.ErrorClass, "disk_full");
  EXPECT_EQ(row.ErrorOp, "open");
  EXPECT_EQ(row.ErrorCode, "ENOSPC");
  EXPECT_EQ(row.Error, err.Message());
  EXPECT_FALSE(Has(row.Why, home_.home())) << row.Why;
  EXPECT_FALSE(Has(row.Why, "ghp_0123456789")) << row.Why;
  EXPECT_TRUE(Has(row.Why, "SKILL.md")) << row.Why;
  EXPECT_EQ(row.Next, "re-run with `-y` after fixing the cause, or report with the support bundle");
}

TEST_F(UpdateRefresh, TheRuntimeOfARowIsTheFirstTarget) {
  kitengine::InstallOutcome vm;
  vm.Result.ReceiptRecorded = true;
  Answer(vm);
  kitupdate::KitRuntimeRefresh r = Request();
  r.params.Targets.clear();
  EXPECT_EQ(Run(r).Runtime, "");
}

TEST_F(UpdateRefresh, AGlobalDestinationIsRefreshedWithTheOtherKitsOfItsRuntime) {
  kitengine::InstallOutcome vm;
  vm.Result.ReceiptRecorded = true;
  Answer(vm);
  HooksSlot().kitChannelReceipt = [](const std::string& kit, const std::string&) {
    kitchannel::KitChannelReceipt r;
    r.Present = kit != "local";  // a kit installed from a local source has no receipt
    r.Channel = r.Present ? "beta" : "";
    return r;
  };
  GlobalUpdateParams p;
  p.force = true;
  p.noBackup = true;
  p.cliVersion = "1.4.0";
  p.Services = GlobalServicesFromHooks();
  std::vector<kitupdate::GlobalRuntimeKit> plan = {{"alpha", "/h/a"}, {"local", "/h/l"}, {"torvik", "/h/t"}};
  kitupdate::GlobalKitUpdateResult row = kitupdate::RefreshGlobalKitRuntime(
      ctx::Context::Background(), "torvik", "/h/t", plan,
      GlobalRefreshRequestFor(p, "claude-code", true, nullptr));
  EXPECT_EQ(row.Status, "updated");
  EXPECT_EQ(row.Channel, "beta");
  EXPECT_EQ(row.ChannelSource, "receipt");
  ASSERT_EQ(seen_.size(), 1u);
  const kitengine::RefreshInstalledKitParams& main = seen_[0];
  EXPECT_TRUE(main.Global);
  EXPECT_TRUE(main.ForbidTakeover);
  EXPECT_TRUE(main.AllowLegacyCodexMigration);
  EXPECT_TRUE(main.NoBackup);
  EXPECT_TRUE(main.Remote);
  EXPECT_EQ(main.Channel, "beta");
  EXPECT_EQ(main.CurrentVersion, "1.4.0");
  ASSERT_EQ(main.CoRefresh.size(), 2u);
  EXPECT_EQ(main.CoRefresh[0].KitName, "alpha");
  EXPECT_EQ(main.CoRefresh[1].KitName, "local");
  EXPECT_FALSE(main.CoRefresh[1].Remote);
}

}  // namespace
}  // namespace zv::updatecmd

namespace zv::updatecmd {
namespace {

// Refusals a runtime explains itself reach the row through its behaviour:
// the legacy skills of Codex and a linked folder of the Claude Code home.
TEST_F(UpdateRefresh, RuntimeRefusalsPickTheirOwnGuidance) {
  Answer(Errorf("refresh: {}", codex::ErrLegacyCodexRefreshNeedsMigration()));
  kitupdate::GlobalKitUpdateResult global = Run(Request(true));
  EXPECT_EQ(global.Status, "skipped");
  EXPECT_EQ(global.Reason, "needs_legacy_migration");
  EXPECT_EQ(global.Next, "re-run `zv update --global --yes --force` to archive and migrate them "
                         "now, or run `zv migrate --from qm` first");
  EXPECT_EQ(Run(Request(false)).Next,
            "run `zv migrate --from qm` from the project directory to migrate and archive them, "
            "then re-run this update");

  claude_code::LinkedNativeDirError linked;
  linked.Path = home_.home() + "/.claude/skills";
  linked.Target = home_.home() + "/elsewhere";
  Answer(claude_code::NewLinkedNativeDirError(linked));
  kitupdate::GlobalKitUpdateResult row = Run(Request(true));
  EXPECT_EQ(row.Status, "failed");
  EXPECT_TRUE(Has(row.Why, "is a link to ")) << row.Why;
  EXPECT_TRUE(Has(row.Why, "Zolvane does not write through a linked directory")) << row.Why;
  // No absolute path reaches the terminal sentence.
  EXPECT_FALSE(Has(row.Why, home_.home())) << row.Why;
  EXPECT_TRUE(Has(row.Next, "zv update -y -g")) << row.Next;

  Answer(installtxn::WithRebuildOwnershipRoute(
      "refresh: ",
      installtxn::NewNativeOwnershipIndexError(Error::New("native-skill-paths.json: corrupt")),
      "torvik", "claude-code", true));
  kitupdate::GlobalKitUpdateResult rebuild = Run(Request(true));
  EXPECT_EQ(rebuild.Why.rfind("this kit's native ownership record", 0), 0u) << rebuild.Why;
  EXPECT_EQ(rebuild.Next.rfind("run `zv kit refresh torvik --global --target claude-code "
                               "--rebuild-ownership --yes`",
                               0),
            0u)
      << rebuild.Next;
}

}  // namespace
}  // namespace zv::updatecmd
