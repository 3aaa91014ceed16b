#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "state/binarylifecycle/binarylifecycle.h"
#include "state/binaryupdate/handoff.h"
#include "support/release_standin.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::binarylifecycle {
namespace {

using zv::testing::ReleaseStandin;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;

const ctx::Context& Ctx() {
  // Static, so that the returned reference stays valid after the call.
  static const ctx::Context c = ctx::Context::Background();
  return c;
}

// Puts the gate's hooks back after a test replaced some of them.
struct HookGuard {
  // The copies are taken on construction, so the guard has to exist before a hook is replaced. As
  // a member of the fixture it is ready before the constructor body installs its own hook.
  LifecycleHooks saved = LifecycleHooksSlot();
  RollbackHooks saved_rollback = RollbackHooksSlot();
  ~HookGuard() {
    LifecycleHooksSlot() = saved;
    RollbackHooksSlot() = saved_rollback;
  }
};

struct Reexec {
  int calls = 0;
  std::string exe;
  std::vector<std::string> args, env;
};

// The re-execution and the process exit recorded instead of run.
void Record(Reexec* r) {
  // The hook keeps the bare pointer, so the recorder must still exist whenever the gate runs.
  LifecycleHooksSlot().reexec = [r](const ctx::Context&, const std::string& exe,
                                const std::vector<std::string>& args,
                                const std::vector<std::string>& env) -> Error {
    ++r->calls;
    r->exe = exe;
    r->args = args;
    r->env = env;
    // An empty Error means success, so the gate goes on as if the new process had run.
    return {};
  };
}

struct Fixture {
  ScopedHome home;
  ReleaseStandin host;
  TempDir bin;
  // Built from bin, which therefore has to be declared above it: members are initialised in order
  // of declaration.
  std::string target = bin.Join("zv");
  ScopedEnv env;
  HookGuard hooks;
  Fixture() {
    zv::testing::WriteFile(target, "#!/bin/sh\necho zv 1.0.0\n");
    ::chmod(target.c_str(), 0755);
    // Settings of the machine that runs the tests must not decide the outcome, so these start
    // unset and a test sets what it needs.
    env.Unset("ZV_NO_AUTO_UPDATE");
    env.Unset("ZV_UPDATER_DISABLED");
    env.Unset("ZV_LIFECYCLE_REEXEC_DEPTH");
    // An empty install manager stands for a copy that no package manager owns, whatever is
    // installed on this machine.
    LifecycleHooksSlot().detectInstallManager = [](const ctx::Context&, const std::string&) {
      return Result<binaryupdate::InstallManager>(binaryupdate::InstallManager{});
    };
  }
  binaryupdate::LifecycleOptions Options(const std::string& required) const {
    binaryupdate::LifecycleOptions o;
    o.CurrentVersion = "1.0.0";
    o.RequiredVersion = required;
    // In this mode a met requirement ends the check at once. Tests that want the gate to look for
    // a newer release even then switch to "latest-first".
    o.Mode = "kit-only";
    o.ExecutablePath = target;
    o.Args = {target, "kit", "init", "torvik", "--remote", "--yes"};
    o.Env = std::vector<std::string>{"HOME=/h"};
    return o;
  }
};

TEST(LifecycleGate, MetRequirementReturnsAtOnceOffline) {
  Fixture f;
  // Nothing is expected to answer at this address, so an attempt to look for a release would fail.
  // Success below shows that no lookup was needed.
  f.env.Set("ZOLVANE_BINARY_UPDATE_URL", "http://127.0.0.1:1");
  f.env.Set("ZV_NO_AUTO_UPDATE", "1");
  Reexec rec;
  Record(&rec);
  EXPECT_FALSE(EnsureLifecycleCLI(Ctx(), f.Options("0.9.0")));
  // An empty requirement counts as met.
  EXPECT_FALSE(EnsureLifecycleCLI(Ctx(), f.Options("")));
  EXPECT_EQ(rec.calls, 0);
}

TEST(LifecycleGate, UnmetRequirementUpdatesAndRunsAgainOnce) {
  Fixture f;
  f.host.Publish("1.1.0", "stable", "#!/bin/sh\necho zv 1.1.0\n");
  Reexec rec;
  Record(&rec);
  // The running 1.0.0 is below 1.1.0, so the gate downloads the release, replaces the script and
  // then re-executes the same path with the same arguments.
  Error err = EnsureLifecycleCLI(Ctx(), f.Options("1.1.0"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(zv::testing::ReadFile(f.target), "#!/bin/sh\necho zv 1.1.0\n");
  EXPECT_EQ(rec.calls, 1);
  EXPECT_EQ(rec.exe, f.target);
  EXPECT_EQ(rec.args, f.Options("").Args);
  // The environment as given: the re-execution adds the marker itself.
  EXPECT_EQ(rec.env, (std::vector<std::string>{"HOME=/h"}));

  // The run again is a child: its requirement met, a further update does
  // not start a third process.
  LifecycleHooksSlot().apply = [](const ctx::Context&, const binaryupdate::ApplyOptions&) {
    // Reports a newer version as already applied, the outcome that would otherwise call for
    // another re-execution.
    binaryupdate::ApplyResult r;
    r.Status = "update-available";
    r.Version = "1.2.0";
    r.Applied = true;
    r.UpdatedPaths = {"/x/zv"};
    return Result<binaryupdate::ApplyResult>(r);
  };
  binaryupdate::LifecycleOptions child = f.Options("1.1.0");
  child.CurrentVersion = "1.1.0";
  child.Mode = "latest-first";
  // The depth marker tells the gate that this process was itself started by a re-execution.
  child.Env = std::vector<std::string>{"ZV_LIFECYCLE_REEXEC_DEPTH=1"};
  EXPECT_FALSE(EnsureLifecycleCLI(Ctx(), child));
  // Still the one call from the first half of the test.
  EXPECT_EQ(rec.calls, 1);
}

TEST(LifecycleGate, NoAutoUpdateIsAHardGateNamingTheCommand) {
  Fixture f;
  // Upper case on purpose: the value is recognised without regard to case.
  f.env.Set("ZV_NO_AUTO_UPDATE", "TRUE");
  Error err = EnsureLifecycleCLI(Ctx(), f.Options("2.0.0"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, binaryupdate::ErrLifecycleHardGate()));
  EXPECT_EQ(err.Message(),
            "lifecycle CLI update: this kit needs zv >= 2.0.0, but zv 1.0.0 is running and "
            "ZV_NO_AUTO_UPDATE is set, so zv was not updated automatically; run `zv self-update "
            "--yes` or unset ZV_NO_AUTO_UPDATE, then re-run `" +
                f.target + " kit init torvik --remote --yes`");
  // When a package manager owns the executable, the advice has to name that manager's command, as
  // self-update is not the way to update such a copy.
  LifecycleHooksSlot().detectInstallManager = [](const ctx::Context&, const std::string&) {
    return Result<binaryupdate::InstallManager>(
        binaryupdate::InstallManager{"homebrew", "Homebrew", "brew upgrade zv", "r"});
  };
  Error managed = EnsureLifecycleCLI(Ctx(), f.Options("2.0.0"));
  EXPECT_NE(managed.Message().find("run `brew upgrade zv` or unset"), std::string::npos)
      << managed.Message();
}

TEST(LifecycleGate, RollbackHoldsReleasesOfMajorThree) {
  Fixture f;
  f.host.Publish("3.1.0", "stable", "#!/bin/sh\necho zv 3.1.0\n");
  RollbackHooksSlot().rollbackHoldActive = [] { return std::pair<bool, Error>(true, Error()); };
  Reexec rec;
  Record(&rec);
  binaryupdate::LifecycleOptions o = f.Options("3.0.0");
  // The running major version is 2 and the requirement is 3.0.0. Only an update could meet it, and
  // the active hold forbids that one, although 3.1.0 is published.
  o.CurrentVersion = "2.4.0";
  Error err = EnsureLifecycleCLI(Ctx(), o);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, binaryupdate::ErrLifecycleHardGate()));
  EXPECT_EQ(err.Message().rfind("this kit needs zv >= 3.0.0, but this home was rolled back to v2", 0), 0u)
      << err.Message();
  // A requirement the running version meets goes on without an update.
  o.Mode = "latest-first";
  // Now 2.4.0 meets 2.0.0, so the hold is no reason to stop. The mode would normally look for
  // something newer, but the script must stay unchanged and nothing may be re-executed.
  o.RequiredVersion = "2.0.0";
  EXPECT_FALSE(EnsureLifecycleCLI(Ctx(), o));
  EXPECT_EQ(rec.calls, 0);
  EXPECT_EQ(zv::testing::ReadFile(f.target), "#!/bin/sh\necho zv 1.0.0\n");
}

TEST(LifecycleGate, DevelopmentBuildNoticeOncePerProcess) {
  Fixture f;
  // Two writers show which call spoke, but the check joins them: the text must appear once in
  // total. The memory of it lasts for the whole process, so another test that triggered the notice
  // earlier would leave both empty.
  io::StringWriter first, second;
  binaryupdate::LifecycleOptions o = f.Options("9.0.0");
  o.CurrentVersion = "dev";
  o.Stderr = &first;
  EXPECT_FALSE(EnsureLifecycleCLI(Ctx(), o));
  o.Stderr = &second;
  EXPECT_FALSE(EnsureLifecycleCLI(Ctx(), o));
  EXPECT_EQ(first.str() + second.str(),
            "zv: dev is a development build without a release version; skipping the automatic "
            "CLI update\n");
}

TEST(LifecycleGate, OfflineToleratedOnlyWhenAsked) {
  Fixture f;
  f.env.Set("ZOLVANE_BINARY_UPDATE_URL", "http://127.0.0.1:1");
  binaryupdate::LifecycleOptions o = f.Options("1.0.0");
  // The requirement is already met by 1.0.0. Only this mode makes the gate contact the host, which
  // does not answer.
  o.Mode = "latest-first";
  Error strict = EnsureLifecycleCLI(Ctx(), o);
  ASSERT_TRUE(strict);
  EXPECT_EQ(strict.Message().rfind("lifecycle CLI update: ", 0), 0u);
  // Failure to reach the host is forgiven on request, here with a running version that is good
  // enough.
  o.AllowOfflineFallback = true;
  EXPECT_FALSE(EnsureLifecycleCLI(Ctx(), o));
  auto probe = ProbeLifecycleCLI(Ctx(), o);
  ASSERT_TRUE(probe.ok());
  // The probe does not fail either, but it says that it could not tell instead of claiming to be
  // up to date.
  EXPECT_EQ(probe->State, "indeterminate");
}

TEST(LifecycleGate, RerunCommandIsSafeToPaste) {
  // The user name and password are taken out of the URL, since the command is shown to people.
  // Arguments with spaces or shell characters are put in single quotes, and a quote inside one is
  // written as '\'' so that $(id) stays plain text.
  EXPECT_EQ(LifecycleRerunCommand({"/usr/bin/zv", "update", "--registry-url",
                                   "https://user:pw@r.example/x", "--note=a b", "it's $(id)"}),
            "/usr/bin/zv update --registry-url https://r.example/x '--note=a b' 'it'\\''s $(id)'");
  // The URL is also cleaned when it is joined to its flag by an equals sign. The empty argument
  // must stay visible as '', or it would vanish when pasted.
  EXPECT_EQ(LifecycleRerunCommand({"zv", "--registry-url=https://u:p@r.example", ""}),
            "zv '--registry-url=https://r.example' ''");
}

// A staged replacement of this executable still in flight holds the gate
// back, before anything is downloaded.
TEST(LifecycleGate, AStagedReplacementInFlightIsAHardGate) {
  Fixture f;
  f.host.Publish("1.1.0", "stable", "#!/bin/sh\necho zv 1.1.0\n");
  // Returns a helper path without starting anything, so the staged replacement stays unfinished.
  binaryupdate::windowsHandoffLauncher recorded =
      [](const std::string&, const std::string&, int64_t, const std::string&,
         const std::string&) -> Result<std::string> { return std::string("/helper"); };
  // Staged for the same home and the same target that the gate is about to check.
  auto staged = binaryupdate::StageWindowsCLIUpdate(f.home.zolvane_home(), f.target, {}, recorded,
                                                    binaryupdate::Manifest{}, "new", {});
  ASSERT_TRUE(staged.ok()) << staged.error().Message();
  // Counted after staging, so that the comparison below covers only the requests made by the gate
  // itself.
  const size_t before = f.host.RequestCount();
  Error err = EnsureLifecycleCLI(Ctx(), f.Options("1.1.0"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, binaryupdate::ErrLifecycleHardGate()));
  EXPECT_TRUE(strutil::HasPrefix(err.Message(),
                                 "lifecycle CLI update is still replacing zv on Windows; wait for "
                                 "completion, then re-run `"))
      << err.Message();
  EXPECT_EQ(f.host.RequestCount(), before);
  EXPECT_EQ(zv::testing::ReadFile(f.target), "#!/bin/sh\necho zv 1.0.0\n");
}

}  // namespace
}  // namespace zv::binarylifecycle
