#include "commands/selfupdatecmd/selfupdatecmd.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/io/writer.h"
#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/file.h"
#include "support/dirlist.h"
#include "support/release_standin.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::selfupdatecmd {
namespace {

using zv::testing::ReleaseStandin;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;

struct Ran {
  Error err;
  std::string out, err_text;
  // An error that carries no exit code of its own counts as 1, as it would for a process.
  int code() const { return err ? errors::ExitCode(err).value_or(1) : 0; }
  // Meant for runs with --json: the output must decode to an object with a data member, which is
  // dereferenced unchecked. Output that is not JSON gives an empty value, so later lookups fail in
  // the test's own expectations.
  json::Value data() const {
    auto v = json::Decode(out);
    return v.ok() ? *v->Get("data") : json::Value();
  }
};

// Reports a default InstallManager, meaning no package manager owns the executable. This keeps the
// result independent of how the machine running the tests is set up.
binaryupdate::InstallManagerDetector Unmanaged() {
  return [](const ctx::Context&, const std::string&) {
    return Result<binaryupdate::InstallManager>(binaryupdate::InstallManager{});
  };
}

// The version argument plays the running build, so one process can act as 1.0.0, 2.4.0 or dev.
// Passing {} as the detector leaves it empty, and the command then does its own detection, which
// the Homebrew test relies on.
Ran RunCmd(const std::string& version, std::vector<std::string> args, const std::string& exe = "",
           binaryupdate::InstallManagerDetector detector = Unmanaged()) {
  auto cmd = NewCmdWith(version, exe, std::move(detector));
  io::StringWriter out, err;
  cmd->SetOut(&out);
  cmd->SetErr(&err);
  cmd->SetArgs(std::move(args));
  Ran r;
  r.err = cmd->ExecuteC().err;
  r.out = out.str();
  r.err_text = err.str();
  return r;
}

// The two scripts only need to differ in their bytes. Tests compare file contents to tell whether
// a swap happened, so kNew also serves for releases such as 3.1.0 whose number it does not print.
const std::string kOld = "#!/bin/sh\necho zv 1.0.0\n";
const std::string kNew = "#!/bin/sh\necho zv 1.1.0\n";

// Member order matters: target is built from bin, so bin must be declared first. The two variables
// are unset because a value inherited from the caller's shell could switch the updater off or
// answer its confirmation.
struct Fixture {
  ScopedHome home;
  ReleaseStandin host;
  TempDir bin;
  std::string target = bin.Join("zv");
  ScopedEnv env;
  Fixture() {
    zv::testing::WriteFile(target, kOld);
    ::chmod(target.c_str(), 0755);
    env.Unset("ZV_UPDATER_DISABLED");
    env.Unset("ZV_YES");
  }
};

// The unreadable configuration acts as a tripwire: a mode that read it would exit 1, so an exit of
// 2 with the flag's message proves the refusal came first.
TEST(SelfUpdateCommand, FlagRefusalsExitTwoBeforeTheHomeIsRead) {
  ScopedHome home;
  // A configuration that cannot be read: any mode that reads it fails 1.
  zv::testing::WriteFile(home.zolvane_home() + "/config.yaml", "updates: [unclosed\n");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--enable-auto-update", "--disable-auto-update"},
       "self-update: choose only one of --enable-auto-update or --disable-auto-update"},
      {{"--target", "cli"}, "self-update: --target and --kit require --changelog"},
      {{"--kit", "torvik"}, "self-update: --target and --kit require --changelog"},
      {{"--beta", "--channel", "stable"},
       "--beta conflicts with --channel stable; omit --channel or use --channel beta"},
      {{"--changelog", "--yes"},
       "self-update: --changelog cannot be combined with update or mutation flags"},
      {{"--changelog", "--target", "cli", "--kit", "torvik"},
       "self-update: --kit requires --target kits or --target all"},
  };
  for (const Case& c : cases) {
    Ran r = RunCmd("1.0.0", c.args);
    EXPECT_EQ(r.code(), 2) << c.message;
    EXPECT_EQ(r.err.Message(), c.message);
  }
  // An unsupported channel is refused after the home is read.
  zv::testing::WriteFile(home.zolvane_home() + "/config.yaml", "");
  // The configuration was emptied just above because this check comes after the home is read; with
  // the broken file in place the run would fail on that instead.
  Ran nightly = RunCmd("1.0.0", {"--channel", "nightly"});
  EXPECT_EQ(nightly.code(), 2);
  EXPECT_EQ(nightly.err.Message(),
            "self-update: unsupported release channel: \"nightly\" is not supported; use stable, "
            "beta, or dev");
}

TEST(SelfUpdateCommand, CheckReportsNewerAndEqualReleases) {
  Fixture f;
  f.host.Publish("1.1.0", "stable", kNew);
  Ran newer = RunCmd("1.0.0", {"--check", "--json"});
  ASSERT_EQ(newer.code(), 0) << newer.err.Message();
  json::Value d = newer.data();
  EXPECT_EQ(d.GetString("status"), "update-available");
  EXPECT_EQ(d.GetString("latest_version"), "1.1.0");
  EXPECT_EQ(d.GetString("channel"), "stable");
  // No channel flag or configured channel exists here, so the channel is derived from the running
  // binary and reported as such.
  EXPECT_EQ(d.GetString("channel_source"), "binary");
  EXPECT_EQ(d.GetString("message"), "Review changes first with `zv changelog --since-current`.");
  EXPECT_TRUE(d.Get("available")->as_bool());

  // Running 1.1.0 against a published 1.1.0 is not an update: only a newer release makes available
  // true.
  Ran equal = RunCmd("1.1.0", {"--check", "--json"});
  EXPECT_EQ(equal.data().GetString("status"), "current");
  EXPECT_FALSE(equal.data().Get("available")->as_bool());

  // Switched off, or a development build: no request reaches the host.
  const size_t before = f.host.RequestCount();
  f.env.Set("ZV_UPDATER_DISABLED", "1");
  // The host still offers 1.1.0 to this 1.0.0 build, so "current" can only come from the switch,
  // not from comparing versions. The unchanged request count below confirms it.
  EXPECT_EQ(RunCmd("1.0.0", {"--check", "--json"}).data().GetString("status"), "current");
  f.env.Unset("ZV_UPDATER_DISABLED");
  EXPECT_EQ(RunCmd("dev", {"--check", "--json"}).data().GetString("status"), "current");
  EXPECT_EQ(f.host.RequestCount(), before);

  // An unreachable host is a status, not a failure.
  f.env.Set("ZOLVANE_BINARY_UPDATE_URL", "http://127.0.0.1:1");
  // Nothing is expected to listen on port 1 of the loopback address, so the connection fails at
  // once. Scripts that poll with --check get exit 0 and a reason to read.
  Ran offline = RunCmd("1.0.0", {"--check", "--json"});
  EXPECT_EQ(offline.code(), 0);
  EXPECT_EQ(offline.data().GetString("status"), "unknown");
  EXPECT_EQ(offline.data().GetString("reason"), "release_check_unavailable");
}

TEST(SelfUpdateCommand, YesSwapsTheExecutableAndDryRunLeavesIt) {
  Fixture f;
  f.host.Publish("1.1.0", "stable", kNew);
  TempDir tmp;
  // Pointing TMPDIR at an empty folder makes leftover staging files visible: after the dry run the
  // folder must still list nothing.
  f.env.Set("TMPDIR", tmp.path());
  Ran dry = RunCmd("1.0.0", {"--dry-run", "--json"}, f.target);
  ASSERT_EQ(dry.code(), 0) << dry.err.Message();
  EXPECT_EQ(dry.data().GetString("status"), "update-available");
  EXPECT_EQ(dry.data().Get("staging_dir"), nullptr);
  EXPECT_EQ(zv::testing::ReadFile(f.target), kOld);
  EXPECT_TRUE(zv::testing::ListNames(tmp.path()).empty());

  // The same release the dry run reported is now applied. The status stays "update-available" even
  // after the swap, so applied is the member that tells the two runs apart.
  Ran yes = RunCmd("1.0.0", {"--yes", "--json"}, f.target);
  ASSERT_EQ(yes.code(), 0) << yes.err.Message();
  json::Value d = yes.data();
  EXPECT_TRUE(d.Get("applied")->as_bool());
  EXPECT_EQ(d.GetString("status"), "update-available");
  ASSERT_NE(d.Get("updated_paths"), nullptr);
  EXPECT_EQ(d.Get("updated_paths")->as_array()[0].as_string(), f.target);
  EXPECT_EQ(zv::testing::ReadFile(f.target), kNew);

  // A flipped byte: exit 1 and the executable stays.
  f.host.Publish("1.2.0", "stable", "#!/bin/sh\necho zv 1.2.0\n");
  std::string served = f.host.Get("/artifacts/1.2.0/zv");
  // Byte 5 of "#!/bin/sh" is the n, which becomes o. The length stays the same, so only the digest
  // can reveal the change.
  served[5] ^= 1;
  f.host.Put("/artifacts/1.2.0/zv", served);
  Ran bad = RunCmd("1.1.0", {"--yes"}, f.target);
  EXPECT_EQ(bad.code(), 1);
  EXPECT_NE(bad.err.Message().find("invalid binary update artifact: sha256 mismatch"),
            std::string::npos);
  // The file still holds the 1.1.0 script from the earlier swap, so the artifact was verified
  // before the executable was touched.
  EXPECT_EQ(zv::testing::ReadFile(f.target), kNew);
}

// Walks through three kinds of evidence for Homebrew ownership: a receipt with content, a receipt
// with none and no brew to ask, and then a brew program that confirms the path.
TEST(SelfUpdateCommand, HomebrewOwnedExecutableIsLeftToHomebrew) {
  Fixture f;
  f.host.Publish("1.1.0", "stable", kNew);
  TempDir prefix;
  const std::string exe = prefix.Join("Cellar/zv/1.0.0/bin/zv");
  zv::testing::WriteFile(exe, kOld);
  ::chmod(exe.c_str(), 0755);
  zv::testing::WriteFile(prefix.Join("Cellar/zv/1.0.0/INSTALL_RECEIPT.json"), "{\"x\":1}");
  // The folder does not exist yet, so no brew can be found. A later step writes a brew script into
  // it, which needs no further change of PATH.
  f.env.Set("PATH", prefix.Join("empty"));
  const size_t before = f.host.RequestCount();
  Ran r = RunCmd("1.0.0", {"--yes", "--json"}, exe, {});
  ASSERT_EQ(r.code(), 0) << r.err.Message();
  EXPECT_EQ(r.data().GetString("status"), "managed-install");
  EXPECT_EQ(r.data().GetString("install_manager"), "homebrew");
  EXPECT_EQ(r.data().GetString("upgrade_command"), "brew upgrade zv");
  // Ownership is settled before a release lookup, so a managed install causes no request even with
  // --yes.
  EXPECT_EQ(f.host.RequestCount(), before);
  EXPECT_EQ(zv::testing::ReadFile(exe), kOld);

  // A receipt that says nothing, with no brew to ask: refused.
  zv::testing::WriteFile(prefix.Join("Cellar/zv/1.0.0/INSTALL_RECEIPT.json"), "{}");
  Ran unsure = RunCmd("1.0.0", {"--yes"}, exe, {});
  EXPECT_EQ(unsure.code(), 1);
  EXPECT_NE(unsure.err.Message().find(
                "Homebrew ownership path detected but receipt " +
                prefix.Join("Cellar/zv/1.0.0/INSTALL_RECEIPT.json") +
                " could not be verified; refusing in-place update; run `brew upgrade zv` instead"),
            std::string::npos)
      << unsure.err.Message();

  // A brew that lists zv and names the prefix confirms it.
  zv::testing::WriteFile(prefix.Join("empty/brew"),
                         "#!/bin/sh\nif [ \"$1\" = list ]; then echo 'zv 1.0.0'; else echo '" +
                             prefix.Join("Cellar/zv/1.0.0") + "'; fi\n");
  ::chmod(prefix.Join("empty/brew").c_str(), 0755);
  // The receipt is still the empty object that caused the refusal above; the answers of the brew
  // script alone turn it into a managed install.
  Ran confirmed = RunCmd("1.0.0", {"--yes", "--json"}, exe, {});
  ASSERT_EQ(confirmed.code(), 0) << confirmed.err.Message();
  EXPECT_EQ(confirmed.data().GetString("status"), "managed-install");
}

// A finished rollback journal in the home means the user went back from v3. Moving from 2.4.0 to
// 3.1.0 is then held, while the newer version is still reported.
TEST(SelfUpdateCommand, RollbackHoldKeepsAVTwoHomeOffVThree) {
  Fixture f;
  f.host.Publish("3.1.0", "stable", kNew);
  zv::testing::WriteFile(f.home.zolvane_home() + "/backups/rollback/journal.json",
                         "{\"version\":1,\"checkpoint_id\":\"c1\",\"status\":\"done\"}\n");
  // The hold is a status with exit 0 in all three modes. For --yes the file comparison matters
  // most, since that mode would otherwise swap the executable.
  for (const char* mode : {"--check", "--dry-run", "--yes"}) {
    Ran r = RunCmd("2.4.0", {mode, "--json"}, f.target);
    ASSERT_EQ(r.code(), 0) << mode << ": " << r.err.Message();
    EXPECT_EQ(r.data().GetString("status"), "rollback-hold") << mode;
    EXPECT_EQ(r.data().GetString("latest_version"), "3.1.0") << mode;
    EXPECT_EQ(zv::testing::ReadFile(f.target), kOld) << mode;
  }
  // A pinned release is the user's own choice.
  Ran pinned = RunCmd("2.4.0", {"--yes", "--version", "3.1.0", "--json"}, f.target);
  ASSERT_EQ(pinned.code(), 0) << pinned.err.Message();
  EXPECT_TRUE(pinned.data().Get("applied")->as_bool());
}

// Advice appears only when the major number changes: 2.4.0 to 3.1.0 carries it, 2.4.0 to 2.5.0 has
// no such member at all.
TEST(SelfUpdateCommand, MajorUpgradeAdvisesACheckpoint) {
  Fixture f;
  f.host.Publish("3.1.0", "stable", kNew);
  Ran r = RunCmd("2.4.0", {"--check", "--json"});
  EXPECT_EQ(r.data().GetString("checkpoint_advice"),
            "v2 to v3 is a major upgrade: capture this state first with `zv backups checkpoint`, "
            "so `zv backups restore <id>` can return to it (`zv backups list` shows the id)");
  f.host.Publish("2.5.0", "stable", kNew);
  EXPECT_EQ(RunCmd("2.4.0", {"--check", "--json"}).data().Get("checkpoint_advice"), nullptr);
}

// Changing the setting takes precedence over --yes: the run stores the preference and checks the
// release, but the executable stays at its old bytes.
TEST(SelfUpdateCommand, EnableAutoUpdateWritesTheConfigurationThenOnlyChecks) {
  Fixture f;
  f.host.Publish("1.1.0", "beta", kNew);
  Ran r = RunCmd("1.0.0", {"--enable-auto-update", "--beta", "--yes", "--json"}, f.target);
  ASSERT_EQ(r.code(), 0) << r.err.Message();
  EXPECT_FALSE(r.data().Get("applied")->as_bool());
  EXPECT_TRUE(r.data().Get("auto_update")->as_bool());
  EXPECT_EQ(zv::testing::ReadFile(f.target), kOld);
  const std::string cfg = zv::testing::ReadFile(f.home.zolvane_home() + "/config.yaml");
  EXPECT_NE(cfg.find("enabled: true"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("channel: beta"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("cli_path:"), std::string::npos) << cfg;

  Ran dev = RunCmd("1.0.0", {"--disable-auto-update", "--channel", "dev", "--json"});
  ASSERT_EQ(dev.code(), 0) << dev.err.Message();
  const std::string after = zv::testing::ReadFile(f.home.zolvane_home() + "/config.yaml");
  // The dev channel given with --disable-auto-update is not stored; the beta written by the
  // earlier run stays and only enabled flips.
  EXPECT_NE(after.find("channel: beta"), std::string::npos) << after;
  EXPECT_NE(after.find("enabled: false"), std::string::npos) << after;
}

}  // namespace
}  // namespace zv::selfupdatecmd
