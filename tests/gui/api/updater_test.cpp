#include "gui/api/updater.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "install/installtxn/lifecycle.h"
#include "state/config/config.h"
#include "support/release_standin.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::api {
namespace {

using zv::testing::ReadFile;
using zv::testing::ReleaseStandin;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// A stand-in `zv` that prints what it is given (nothing for "").
std::string Script(const TempDir& dir, const std::string& name, const std::string& output) {
  const std::string path = dir.Join(name);
  // The output sits between single quotes in the script, so it must not contain one itself.
  // Passing it as the argument of %s keeps percent signs literal.
  WriteFile(path, output.empty() ? "#!/bin/sh\nexit 0\n"
                                 : "#!/bin/sh\nprintf '%s\\n' '" + output + "'\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// Gives each test its own home, search path and release host. Tests write the config, journal and
// scripts they need before calling an updater built by Make.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // PATH holds nothing but this folder, so a zv installed on the machine running the tests is
    // not found through it.
    env_.Set("PATH", bin_.path());
    // A value inherited from the outer environment could otherwise change the results.
    env_.Unset("ZV_UPDATER_DISABLED");
    std::filesystem::create_directories(home_.zolvane_home());
  }
  std::string ConfigPath() const { return home_.zolvane_home() + "/config.yaml"; }
  void Config(const std::string& yaml) { WriteFile(ConfigPath(), yaml); }
  // Writes the journal directly, with no rollback run. The status is pasted into the JSON
  // unescaped, so it has to be a plain word.
  void Journal(const std::string& status) {
    WriteFile(home_.zolvane_home() + "/backups/rollback/journal.json",
              R"({"checkpoint_id":"c1","status":")" + status + R"("})");
  }
  // Builds a new updater on the same home, so what one call leaves for the next is what it wrote
  // to disk.
  UpdaterAPI Make(const std::string& version, std::vector<UpdaterOption> opts = {}) {
    return UpdaterAPI(nullptr, home_.zolvane_home(), version, std::move(opts));
  }
  // A release of both artifacts, signed and served.
  void PublishBoth(const std::string& version) {
    using zv::testing::TestArtifact;
    binaryupdate::Artifact cli = TestArtifact(host_.url() + "/a/zv", "cli", "binary", "zv");
    binaryupdate::Artifact gui = TestArtifact(host_.url() + "/a/zv-gui", "gui", "binary", "zv-gui");
    gui.Kind = "gui";
    host_.Put("/a/zv", "cli");
    host_.Put("/a/zv-gui", "gui");
    // Goes to the beta channel whatever the version, so a check on another channel would not see
    // it.
    host_.PublishManifest(zv::testing::TestManifest(version, "beta", {cli, gui}), "beta");
  }

  ScopedHome home_;
  ScopedEnv env_;
  TempDir bin_;
  ReleaseStandin host_;
};

TEST_F(UpdaterTest, WithoutAZvTheCheckCannotResolveItsTarget) {
  // The answer's autoUpdate follows the config even though the check fails, and the other fields
  // stay the same.
  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    Config(std::string("updates:\n  enabled: ") + (enabled ? "true" : "false") + "\n");
    UpdateInfoDTO d = Make("3.4.0").CheckForUpdate();
    EXPECT_EQ(json::Compact(d.ToJSON()),
              std::string(R"({"available":false,"status":"unknown","reason":"cli_target_unresolved",)") +
                  R"("currentVersion":"3.4.0","source":"r2","autoUpdate":)" +
                  (enabled ? "true" : "false") + R"(,"canApply":false})");
  }
  // The check gives up on the missing CLI before it asks the release host anything.
  EXPECT_EQ(host_.RequestCount(), 0u);
}

TEST_F(UpdaterTest, AnOlderValidCLIIsTheInstalledVersionTheReleaseCheckGets) {
  Script(bin_, "zv", "zv 3.3.0");
  PublishBoth("3.4.0-beta.2");
  binaryupdate::CheckOptions seen;
  UpdaterAPI api = Make("3.4.0-beta.1", {[&](UpdaterFields& f) {
                          f.DesktopExecutable = [] { return std::string("/opt/zv/zv-gui"); };
                          auto real = f.Check;
                          f.Check = [&seen, real](const ctx::Context& c,
                                                  const binaryupdate::CheckOptions& o) {
                            seen = o;
                            return real(c, o);
                          };
                        }});
  UpdateInfoDTO d = api.CheckForUpdate();
  // The CLI's own version is passed on, not the app's 3.4.0-beta.1.
  EXPECT_EQ(seen.InstalledCLIVersion, "3.3.0");
  EXPECT_EQ(seen.ExecutablePath, bin_.Join("zv"));
  // No config file was written, so the channel does not come from there; the app's own version is
  // a beta.
  EXPECT_EQ(seen.Channel, "beta");
  EXPECT_EQ(seen.RequiredKinds, (std::vector<std::string>{"cli", "gui"}));
  EXPECT_EQ(d.Status, "update-available") << d.Reason;
  EXPECT_TRUE(d.Available);
  EXPECT_TRUE(d.CanApply);
  EXPECT_EQ(d.LatestVersion, "3.4.0-beta.2");
  EXPECT_FALSE(d.PublishedAt.empty());
  // The time is given in UTC, marked by its final Z.
  EXPECT_EQ(d.PublishedAt.back(), 'Z');
  EXPECT_FALSE(d.RollbackHold);
}

TEST_F(UpdaterTest, TheVersionProbeAcceptsOtherValidReleasesAndNamesWhatItSaw) {
  // expected is the app's own version. An empty error means the probe must succeed with version,
  // which is itself empty for a development app because the script's 9.9.9 is not used.
  struct Case {
    std::string output, expected;
    std::string version;  // accepted
    std::string error;    // or refused with
  } cases[] = {
      {"zv 3.3.0", "3.4.0-beta.1", "3.3.0", ""},
      {"zv version v3.4.0", "3.4.0", "3.4.0", ""},
      {"zv 9.9.9", "dev", "", ""},  // a development app probes nothing
      {"", "3.4.0-beta.1", "", "reports version unrecognized output, desktop app expects 3.4.0-beta.1"},
      {"zolvane 2.1.7-rc.1 (linux)", "3.4.0", "", "reports version 2.1.7-rc.1, desktop app expects"},
      {"hello \x01world", "3.4.0", "", "reports version hello world, desktop app expects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const std::string path = Script(bin_, "zv", c.output);
    // The last argument is the leniency: with it, 3.3.0 is accepted although the app is
    // 3.4.0-beta.1. The "zolvane 2.1.7-rc.1 (linux)" row is refused all the same, and its message
    // quotes just the version found in the text. In the "hello" row the control character is left
    // out of the message.
    Result<std::string> v = DesktopCLIVersion(path, c.expected, true);
    if (c.error.empty()) {
      ASSERT_TRUE(v.ok()) << v.error().Message();
      EXPECT_EQ(*v, c.version);
    } else {
      ASSERT_FALSE(v.ok());
      // Searches for a part of the message, since some rows stop before the expected version that
      // follows.
      EXPECT_NE(v.error().Message().find("zv CLI at " + path + " " + c.error), std::string::npos)
          << v.error().Message();
    }
  }
  // Without leniency another release is a mismatch.
  const std::string path = Script(bin_, "zv", "zv 3.3.0");
  EXPECT_FALSE(DesktopCLIVersion(path, "3.4.0", false).ok());
}

TEST_F(UpdaterTest, SanitizedOutputIsBoundedAndTrimmed) {
  // A version inside the text is preferred to the text as a whole; the "+x" after it is cut off.
  EXPECT_EQ(SanitizeVersionOutputForError("build v12.0.31-beta.2+x"), "v12.0.31-beta.2");
  // The first number takes at most four digits, so the match starts at the 2 and the leading 1 is
  // lost.
  EXPECT_EQ(SanitizeVersionOutputForError("12345.1.1"), "2345.1.1");
  // "1.2" lacks a third number and is passed over; a hyphen with nothing after it is not part of
  // the version.
  EXPECT_EQ(SanitizeVersionOutputForError("1.2 and 1.2.3-"), "1.2.3");
  EXPECT_EQ(SanitizeVersionOutputForError("  \n\t "), "unrecognized output");
  const std::string long_text(300, 'x');
  EXPECT_EQ(SanitizeVersionOutputForError(long_text), std::string(128, 'x'));
  // A cut never splits a character.
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "\xc3\xa9";  // é, 2 bytes
  wide = "x" + wide;
  // The text is 1 + 70 * 2 = 141 bytes. A cut at 128 would fall inside the 64th é, so it moves
  // back to 1 + 63 * 2 = 127.
  EXPECT_EQ(SanitizeVersionOutputForError(wide).size(), 127u);
}

TEST_F(UpdaterTest, DiscoveryTriesEachFileOnceAndListsEveryFailure) {
  ScopedHome other;
  TempDir dir;
  const std::string real = Script(dir, "zv", "zv 1.0.0");
  // The search path's hit and the home's fallback are the same file.
  std::filesystem::create_directories(other.home() + "/.local/bin");
  std::filesystem::create_symlink(real, other.home() + "/.local/bin/zv");
  int verified = 0;
  CLIDiscovery d;
  d.LookPath = [&](const std::string&) -> Result<std::string> { return real; };
  d.UserHome = other.home();
  d.OS = "linux";
  d.Expected = "2.0.0";
  // Refuses whatever it is given, so discovery has to go on to its next candidate. The count then
  // shows whether the linked file was tried a second time.
  d.Verify = [&](const std::string&, const std::string&) -> Error {
    ++verified;
    return Error::New("too old");
  };
  Result<std::string> r = DiscoverCLIExecutable(d);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(verified, 1);
  // The failure is listed under the real path, and the link in the home adds no second location.
  EXPECT_EQ(r.error().Message(),
            "zv CLI not found in a usable state; checked 1 location(s): " + real + ": too old");

  // With no hit on the path and no home there is no candidate left, which has a message of its own
  // instead of a list of zero locations.
  d.LookPath = [](const std::string&) -> Result<std::string> { return Error::New("no"); };
  d.UserHome = "";
  EXPECT_EQ(DiscoverCLIExecutable(d).error().Message(),
            "zv CLI not found: no PATH entry and no home directory to check standard install "
            "locations");
  // The home fallback is now the one candidate. It fails while its path is being resolved, so the
  // result does not depend on the Verify cleared below.
  d.UserHome = dir.path() + "/nohome";
  d.Verify = nullptr;
  Result<std::string> missing = DiscoverCLIExecutable(d);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Message().find("checked 1 location(s): " + dir.path() +
                                           "/nohome/.local/bin/zv: resolve zv CLI path"),
            std::string::npos)
      << missing.error().Message();
}

TEST_F(UpdaterTest, SettingsStoreTheNormalisedChannelAndRefuseOthersWithoutWriting) {
  Script(bin_, "zv", "zv 3.4.0");
  Config("# mine\nupdates:\n  channel: stable\n");
  AutoUpdateSettingsDTO in;
  in.Enabled = true;
  // Surrounding spaces and capitals are accepted on input; what gets stored is "beta".
  in.Channel = "  Beta ";
  in.RegistryURL = "https://rel.example.test";
  Result<AutoUpdateSettingsDTO> saved = Make("3.4.0").SetAutoUpdateSettings(in);
  ASSERT_TRUE(saved.ok()) << saved.error().Message();
  EXPECT_EQ(json::Compact(saved->ToJSON()),
            R"({"enabled":true,"channel":"beta","registryUrl":"https://rel.example.test"})");
  // Read back from disk, since the returned settings could be right without having been saved.
  // CLIPath is not among the values passed in: enabling looked up the zv on PATH and stored it.
  config::Config cfg = config::LoadConfig(ConfigPath()).value();
  EXPECT_EQ(cfg.Updates.Channel, "beta");
  EXPECT_EQ(cfg.Updates.CLIPath, bin_.Join("zv"));

  const std::string before = ReadFile(ConfigPath());
  // The settings stay enabled with a usable zv on PATH, so the channel is the one thing that can
  // be refused.
  for (const std::string channel : {"dev", "nightly"}) {
    SCOPED_TRACE(channel);
    in.Channel = channel;
    Result<AutoUpdateSettingsDTO> refused = Make("3.4.0").SetAutoUpdateSettings(in);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(),
              "unsupported release channel: \"" + channel +
                  "\" cannot be stored; use stable or beta");
    // Compares the whole file, so rewriting it with equal settings but a different layout would
    // fail too.
    EXPECT_EQ(ReadFile(ConfigPath()), before);
  }
  Result<AutoUpdateSettingsDTO> got = Make("3.4.0").GetAutoUpdateSettings();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Channel, "beta");
}

TEST_F(UpdaterTest, EnablingWithoutAUsableZvSavesNothing) {
  Config("updates:\n  enabled: false\n");
  const std::string before = ReadFile(ConfigPath());
  AutoUpdateSettingsDTO in;
  in.Enabled = true;
  Result<AutoUpdateSettingsDTO> none = Make("3.4.0").SetAutoUpdateSettings(in);
  ASSERT_FALSE(none.ok());
  // rfind with position 0 is a prefix test; what follows is the reason discovery gave.
  EXPECT_EQ(none.error().Message().rfind("enable desktop auto-update after installing zv: ", 0), 0u)
      << none.error().Message();
  // A `zv` that answers no version is no target either.
  Script(bin_, "zv", "");
  // The script is found on PATH this time, but finding it is not enough: its empty output names no
  // version.
  Result<AutoUpdateSettingsDTO> silent = Make("3.4.0").SetAutoUpdateSettings(in);
  ASSERT_FALSE(silent.ok());
  EXPECT_NE(silent.error().Message().find("unrecognized output"), std::string::npos);
  // Covers both refusals above: neither may leave the file changed or half enabled.
  EXPECT_EQ(ReadFile(ConfigPath()), before);
  // A development build stores the first resolvable one without asking it.
  Result<AutoUpdateSettingsDTO> dev = Make("dev").SetAutoUpdateSettings(in);
  ASSERT_TRUE(dev.ok()) << dev.error().Message();
  EXPECT_EQ(config::LoadConfig(ConfigPath()).value().Updates.CLIPath, bin_.Join("zv"));
}

TEST_F(UpdaterTest, ARollbackInProgressBlocksApplyingAndAFinishedOneOnlyHolds) {
  Script(bin_, "zv", "zv 3.4.0");
  Config("updates:\n  enabled: true\n  cli_path: " + bin_.Join("zv") + "\n");
  // Fixes the release check to a positive answer, so a CanApply of false or a changed reason must
  // come from the journal.
  auto can_apply = [](UpdaterFields& f) {
    f.Check = [](const ctx::Context&, const binaryupdate::CheckOptions&) {
      binaryupdate::CheckResult r;
      r.Status = "update-available";
      r.Available = r.CanApply = true;
      r.LatestVersion = "3.5.0";
      return r;
    };
  };
  Journal("in_progress");
  UpdateInfoDTO held = Make("3.4.0", {can_apply}).CheckForUpdate();
  // The release is still reported as available; the rollback takes away the right to apply it and
  // supplies the reason.
  EXPECT_EQ(held.Status, "update-available");
  EXPECT_FALSE(held.CanApply);
  EXPECT_EQ(held.Reason, "rollback_in_progress");
  EXPECT_TRUE(held.RollbackHold);
  // The recovery's view of the same check leaves the hold out.
  EXPECT_TRUE(Make("3.4.0", {can_apply}).CheckWithoutHold().CanApply);

  Journal("done");
  UpdateInfoDTO done = Make("3.4.0", {can_apply}).CheckForUpdate();
  // A finished rollback leaves RollbackHold set for display but neither blocks applying nor gives
  // a reason.
  EXPECT_TRUE(done.CanApply);
  EXPECT_EQ(done.Reason, "");
  EXPECT_TRUE(done.RollbackHold);
}

TEST_F(UpdaterTest, ApplyRefusesInWordsAndInstallsOnlyWhenEverythingHolds) {
  const std::string zv = Script(bin_, "zv", "zv 3.4.0");
  std::atomic<int> applies{0};
  binaryupdate::ApplyOptions got;
  // Replaces what would reach outside the test: the desktop path, the detection of a package
  // manager and the installation itself. Apply counts its calls and keeps the options it received,
  // so the test can show both that refusals never get that far and what a permitted update asks
  // for.
  auto record = [&](UpdaterFields& f) {
    f.DesktopExecutable = [] { return std::string("/opt/zv/zv-gui"); };
    f.ManagerDetector = [](const ctx::Context&, const std::string& exe) {
      binaryupdate::InstallManager m;
      // Detection goes by the path alone, so the script in the brewed folder counts as managed and
      // the one beside it does not.
      if (exe.find("brewed") != std::string::npos) {
        m.ID = "homebrew";
        m.Name = "Homebrew";
        m.UpgradeCommand = "brew upgrade zv";
      }
      return Result<binaryupdate::InstallManager>(m);
    };
    f.Apply = [&](const ctx::Context&, const binaryupdate::ApplyOptions& o) {
      ++applies;
      got = o;
      binaryupdate::ApplyResult r;
      r.Status = "update-available";
      r.Version = "3.5.0";
      r.Applied = true;
      r.Message = "CLI updated";
      r.UpdatedPaths = {o.ExecutablePath};
      return Result<binaryupdate::ApplyResult>(r);
    };
  };
  const std::string brewed = Script(bin_, "brewed/zv", "zv 3.4.0");
  // One refusal per row. config and journal are file contents, with "" meaning no file; version is
  // what the caller asks for, and message has to match in full. The "held, from recovery" row
  // shows that a finished rollback stops recovery, although a check still reports that it can
  // apply.
  struct Case {
    std::string name, config, journal;
    bool desktop = true, recovery = false;
    std::string version, message;
  } cases[] = {
      {"no desktop", "", "", false, false, "", "desktop updates must include both CLI and GUI artifacts"},
      {"bad version", "", "", true, false, "3.x", "binaryupdate: invalid update version \"3.x\""},
      {"disabled", "updates:\n  enabled: false\n  cli_path: " + zv + "\n", "", true, false, "",
       "auto-update is disabled; enable it before applying desktop updates"},
      {"no cli path", "updates:\n  enabled: true\n", "", true, false, "",
       "auto-update CLI path is not configured; enable auto-update again from the desktop app"},
      {"rolling back", "updates:\n  enabled: true\n  cli_path: " + zv + "\n", "in_progress", true,
       false, "",
       "a rollback to v2 is still in progress; finish it with `zv rollback --to v2` before updating"},
      {"held, from recovery", "updates:\n  enabled: true\n  cli_path: " + zv + "\n", "done", true,
       true, "",
       "a rollback to v2 holds this installation off automatic updates; update Zolvane from "
       "Settings to release it"},
      {"managed", "updates:\n  enabled: true\n  cli_path: " + brewed + "\n", "", true, false, "",
       "This zv binary is managed by Homebrew; run `brew upgrade zv` instead."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row left. The lock folder has to go as well, because its file stays
    // behind after a call and its presence is tested below.
    std::filesystem::remove(ConfigPath());
    std::filesystem::remove_all(home_.zolvane_home() + "/backups");
    std::filesystem::remove_all(home_.zolvane_home() + "/locks");
    if (!c.config.empty()) Config(c.config);
    if (!c.journal.empty()) Journal(c.journal);
    Result<UpdateApplyResultDTO> r = Make("3.4.0", {record}).ApplyDesktopUpdate(c.desktop, c.version, c.recovery);
    // A refusal is an ordinary answer with words for the page, not an error, so the Result is ok
    // even in these rows.
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Message, c.message);
    // A managed install has a status of its own, so it can be told apart without reading the
    // message.
    EXPECT_EQ(r->Status, c.name == "managed" ? "managed-install" : "unknown");
    EXPECT_FALSE(r->Applied);
    // The first two are refused before the lock (no lock file was ever
    // made), the others under it.
    const bool before_lock = c.name == "no desktop" || c.name == "bad version";
    EXPECT_EQ(std::filesystem::exists(home_.zolvane_home() + "/locks/kit-lifecycle.lock"),
              !before_lock);
  }
  EXPECT_EQ(applies.load(), 0);

  // Recovery may update with auto-update off; the page may not.
  std::filesystem::remove_all(home_.zolvane_home() + "/backups");
  Config("updates:\n  enabled: false\n  channel: beta\n  cli_path: " + zv + "\n");
  // The requested version is trimmed and loses its v, arriving in the options as 3.5.0.
  Result<UpdateApplyResultDTO> ok = Make("3.4.0", {record}).ApplyDesktopUpdate(true, " v3.5.0 ", true);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_TRUE(ok->Applied);
  EXPECT_EQ(json::Compact(ok->ToJSON()),
            R"({"status":"update-available","version":"3.5.0","applied":true,"restartRequired":false,"message":"CLI updated","updatedPaths":[")" +
                zv + R"("]})");
  // The request is passed as the version to expect, while Version, the other field, stays empty.
  EXPECT_EQ(got.ExpectedVersion, "3.5.0");
  EXPECT_EQ(got.Version, "");
  // Comes from the config: the app's version, 3.4.0, is not a beta.
  EXPECT_EQ(got.Channel, "beta");
  // What the script printed, so the CLI was asked for its version before the installation.
  EXPECT_EQ(got.InstalledCLIVersion, "3.4.0");
  EXPECT_EQ(got.DesktopExecutable, "/opt/zv/zv-gui");
  EXPECT_TRUE(got.IncludeDesktop);
  EXPECT_FALSE(got.AllowDowngrade);
  EXPECT_EQ(applies.load(), 1);

  // Another holder of the kit lifecycle lock: refused after the lock's
  // wait, with its words, and nothing installed.
  Result<installtxn::ReleaseFunc> held =
      installtxn::AcquireKitLifecycleLock(ctx::Context::Background(), home_.zolvane_home(),
                                          [](const std::string&) {});
  ASSERT_TRUE(held.ok()) << held.error().Message();
  // The same config and recovery flag have just succeeded, so the lock held above is the one thing
  // that can refuse this call.
  Result<UpdateApplyResultDTO> busy = Make("3.4.0", {record}).ApplyDesktopUpdate(true, "", true);
  (*held)();
  ASSERT_TRUE(busy.ok()) << busy.error().Message();
  EXPECT_EQ(busy->Status, "unknown");
  EXPECT_EQ(busy->Message.rfind("another Zolvane operation is already modifying kit installs", 0), 0u)
      << busy->Message;
  // Still one, from the successful update: the call that met the lock did not reach Apply.
  EXPECT_EQ(applies.load(), 1);
}

TEST_F(UpdaterTest, TheBoundObjectAnswersDocuments) {
  Config("updates:\n  enabled: true\n");
  // Sends requests as JSON text through the dispatcher, so argument decoding and the shape of the
  // answers are covered along with the updater itself. Methods are named api.UpdaterAPI and then
  // the method.
  Dispatcher d({BindUpdaterAPI(NewUpdaterAPI(nullptr, home_.zolvane_home(), "3.4.0"))}, nullptr);
  json::Value apply = json::Decode(d.Call(
      R"({"name":"api.UpdaterAPI.ApplyUpdate","args":[{"includeDesktop":false}]})")).value();
  // A refusal travels under "result" like a success, and fields without a value, such as the
  // version, are left out.
  EXPECT_EQ(json::Compact(*apply.Get("result")),
            R"({"status":"unknown","applied":false,"restartRequired":false,"message":"desktop updates must include both CLI and GUI artifacts"})");
  json::Value settings =
      json::Decode(d.Call(R"({"name":"api.UpdaterAPI.GetAutoUpdateSettings"})")).value();
  // The config names no channel, so the answer shows the default, stable; an unset registryUrl is
  // omitted.
  EXPECT_EQ(json::Compact(*settings.Get("result")), R"({"enabled":true,"channel":"stable"})");
  json::Value bad = json::Decode(d.Call(
      R"({"name":"api.UpdaterAPI.SetAutoUpdateSettings","args":[{"enabled":"yes"}]})")).value();
  // A wrong type is refused, not converted: "yes" does not count as true. The message comes under
  // "error" and names the field.
  EXPECT_EQ(bad.GetString("error"), "updater: settings.enabled must be a boolean");
}

}  // namespace
}  // namespace zv::api
