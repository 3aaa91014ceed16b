#include "adapters/claude_code/doctor_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "doctor_fixture.h"
#include "platform/digest/sha256.h"

namespace zv::claude_code {
namespace {

using testfixture::DoctorHomes;
using zv::testing::TempDir;
using zv::testing::WriteFile;
namespace fs = std::filesystem;

doctor::CheckResult RunCheck(const doctor::Check& c, const ctx::Context& ctx = ctx::Context::Background()) {
  doctor::CheckResult r;
  EXPECT_FALSE(c.Run(ctx, r));
  return r;
}

// A plugin kit with files listed in its integrity list; tamper changes one
// file after it was listed.
std::string Kit(const std::string& root, const std::string& name, bool tamper = false) {
  const std::string dir = root + "/" + name;
  WriteFile(dir + "/.claude-plugin/plugin.json",
            R"({"name":")" + name + R"(","author":{"name":"Zolvane"}})");
  WriteFile(dir + "/hooks/a.js", "console.log(1)");
  WriteFile(dir + "/.kit-integrity", digest::Sha256Hex("console.log(1)") + "  hooks/a.js\n");
  if (tamper) WriteFile(dir + "/hooks/a.js", "changed");
  return dir;
}

TEST(KitIntegrityCheck, OutcomesOverAPluginRoot) {
  TempDir tmp;
  const std::string root = tmp.Join("plugins");
  KitIntegrityCheck c;
  c.InstallRoot = root;
  doctor::CheckResult r = RunCheck(c);
  EXPECT_EQ(r.Status, "skip");
  EXPECT_EQ(r.Evidence, "install root " + root +
                            " does not exist, no plugin-delivered kits to verify (native installs "
                            "are not checked here)");

  fs::create_directories(root + "/.claude-plugin");
  fs::create_directories(root + "/unrelated");
  r = RunCheck(c);
  EXPECT_EQ(r.Status, "skip");
  EXPECT_EQ(r.Evidence, "no plugin-delivered kits to verify (native installs are not checked here)");

  Kit(root, "zv-good");
  Kit(root, "zv-other");
  r = RunCheck(c);
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence, "2 kit(s) verified");

  // A kit recognised by its install manifest alone, with no list.
  WriteFile(root + "/zv-plain/.zolvane/install-manifest.json", R"({"version":1,"kit":"plain"})");
  r = RunCheck(c);
  EXPECT_EQ(r.Status, "ok");
  EXPECT_TRUE(r.Advisory);
  EXPECT_EQ(r.Evidence,
            "2 of 3 kit(s) verified; 1 have no integrity manifest (informational; signed manifests "
            "are not available for this package): zv-plain: no integrity manifest");
  EXPECT_EQ(json::Encode(r.Details["unlisted"]), R"(["zv-plain: no integrity manifest"])");

  Kit(root, "zv-tampered", true);
  r = RunCheck(c);
  EXPECT_EQ(r.Status, "fail");
  EXPECT_FALSE(r.Advisory);
  EXPECT_EQ(r.Evidence,
            "hash mismatch detected in: zv-tampered/hooks/a.js: hash mismatch, zv-plain: no "
            "integrity manifest");
  EXPECT_EQ(r.FixCmd, "zv kit refresh tampered --global --yes");
}

TEST(KitIntegrityCheck, UnreadableListIsAProblem) {
  TempDir tmp;
  const std::string root = tmp.Join("plugins");
  const std::string dir = Kit(root, "zv-odd");
  fs::remove(dir + "/.kit-integrity");
  fs::create_directories(dir + "/.kit-integrity");
  KitIntegrityCheck c;
  c.InstallRoot = root;
  doctor::CheckResult r = RunCheck(c);
  EXPECT_EQ(r.Status, "fail");
  EXPECT_EQ(r.Evidence.rfind("hash mismatch detected in: zv-odd: i/o error: ", 0), 0u) << r.Evidence;
  EXPECT_EQ(r.FixCmd, "zv kit refresh odd --global --yes");
}

// Lists that point at special files or out of the kit are findings, and the
// walk ends with the run's deadline instead of claiming every kit verified.
TEST(KitIntegrityCheck, HostileListsAndTheDeadline) {
  TempDir tmp;
  const std::string root = tmp.Join("plugins");
  const std::string dir = Kit(root, "zv-hostile");
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  WriteFile(dir + "/.kit-integrity", digest::Sha256Hex("") + "  fifo\n" + digest::Sha256Hex("") +
                                         "  ../../etc/passwd\n");
  KitIntegrityCheck c;
  c.InstallRoot = root;
  doctor::CheckResult r = RunCheck(c);
  EXPECT_EQ(r.Status, "fail");
  EXPECT_EQ(r.Evidence,
            "hash mismatch detected in: zv-hostile/fifo: not a regular file, "
            "zv-hostile/../../etc/passwd: unsafe path");

  Kit(root, "zv-next");
  ctx::Cancellable cut = ctx::WithCancel(ctx::Context::Background());
  cut.cancel();
  r = RunCheck(c, cut.ctx);
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence,
            "kit_integrity stopped at the deadline after verifying 0 of 2 kit(s); rerun `zv doctor "
            "--check kit_integrity`");
}

TEST(KitRemovableCheck, ProvenanceOfEachKitFolder) {
  TempDir tmp;
  const std::string root = tmp.Join("plugins");
  KitRemovableCheck c;
  c.InstallRoot = root;
  EXPECT_EQ(RunCheck(c).Evidence, "install root " + root +
                                      " does not exist, no plugin-delivered kits to check (native "
                                      "installs are not checked here)");
  fs::create_directories(root);
  EXPECT_EQ(RunCheck(c).Status, "skip");

  Kit(root, "zv-good");
  doctor::CheckResult r = RunCheck(c);
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence, "1 kit(s) removable: zv-good");

  // Bare folder name with the prefixed identity: a kit folder, but not
  // provably its plugin.
  WriteFile(root + "/bare/.claude-plugin/plugin.json",
            R"({"name":"zv-bare","author":{"name":"Zolvane"}})");
  WriteFile(root + "/zv-manifest/.zolvane/install-manifest.json", R"({"version":1,"kit":"manifest"})");
  r = RunCheck(c);
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence,
            "2 kit plugin dir(s) need provenance before safe uninstall: bare: plugin name "
            "\"zv-bare\" does not match directory, zv-manifest: missing .claude-plugin/plugin.json");
  EXPECT_EQ(r.FixCmd, "zv kit uninstall <kit> --dry-run");
}

TEST(InstallProvenanceCheck, MarkerAndCoveringSnapshot) {
  DoctorHomes h;
  InstallProvenanceCheck c;
  c.ClaudeHome = h.claude;
  std::vector<backups::BackupRecord> records;
  c.ListBackups = [&](const ctx::Context&) -> Result<std::vector<backups::BackupRecord>> {
    return records;
  };
  doctor::CheckResult r = RunCheck(c);
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence, "no ZV install detected");

  // What Claude Code writes by itself (a first status probe, a session) is
  // not another product's install.
  for (const char* own : {".claude.json", ".claude.json.backup", ".credentials.json",
                          "backups/.claude.json.backup.1", "projects/p/s.jsonl", "statsig/x",
                          "telemetry/1p_failed_events.x.json", "plugins/installed_plugins.json"})
    WriteFile(h.claude + "/" + own, "{}");
  WriteFile(h.claude + "/settings.json",
            R"({"enabledPlugins":{"zv-a@zolvane-local":true},"extraKnownMarketplaces":{}})");
  r = RunCheck(c);
  EXPECT_EQ(r.Status, "ok") << r.Evidence;
  EXPECT_EQ(r.Evidence, "no ZV install detected");
  // Settings with anything else in them are someone's.
  WriteFile(h.claude + "/settings.json", R"({"enabledPlugins":{},"hooks":{}})");
  EXPECT_EQ(RunCheck(c).Status, "warn");
  std::filesystem::remove(h.claude + "/settings.json");

  WriteFile(h.claude + "/CLAUDE.md", "mine");
  r = RunCheck(c);
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.FixCmd, "zv setup");
  EXPECT_EQ(r.Evidence.rfind("content present in " + h.claude +
                                 " without an ZV marker (.zolvane-managed absent) — this may be a "
                                 "Quillmere install",
                             0),
            0u);

  records.resize(2);
  records[0].ID = "20260101-other";
  records[0].Files = {{"x", h.home() + "/elsewhere/CLAUDE.md", "", 0, 0}};
  records[1].ID = "20251231-claude";
  records[1].Files = {{"x", h.claude + "/CLAUDE.md", "", 0, 0}};
  r = RunCheck(c);
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence, "content present in " + h.claude +
                            " without an ZV marker, but backup 20251231-claude already covers this "
                            "directory. No action needed.");
  EXPECT_EQ(r.FixCmd, "");

  c.ListBackups = [](const ctx::Context&) -> Result<std::vector<backups::BackupRecord>> {
    return Error::New("backups broke");
  };
  EXPECT_EQ(RunCheck(c).Status, "warn");

  h.Mark(h.claude, "install-42");
  r = RunCheck(c);
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence, "marker matches installed kit (install_id=install-42)");
  c.KitHash = "other";
  r = RunCheck(c);
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.FixCmd, "zv backups restore --latest");
  EXPECT_EQ(r.Evidence.rfind("marker drift detected: recorded kit_hash= does not match current "
                             "kit_hash=other.",
                             0),
            0u);

  WriteFile(h.claude + "/.zolvane-managed", "{broken");
  r = RunCheck(c);
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence.rfind("install_provenance: marker unreadable: ", 0), 0u);
}

doctor::CheckResult Mixed(const DoctorHomes& h) {
  MixedInstallModeCheck c;
  c.ClaudeHome = h.claude;
  c.ZolvaneHome = h.product;
  c.ProjectDir = h.project;
  return RunCheck(c);
}

TEST(MixedInstallModeCheck, ConflictsAndAdvisories) {
  {
    DoctorHomes h;
    doctor::CheckResult r = Mixed(h);
    EXPECT_EQ(r.Status, "ok");
    EXPECT_EQ(r.Evidence, "no Claude Code Zolvane install-mode evidence detected");
    EXPECT_TRUE(r.Details.empty());
  }
  {
    // A user conflict: no automatic repair, the source-aware command.
    DoctorHomes h;
    h.EnablePlugin("demo");
    h.NativeInstall("demo");
    doctor::CheckResult r = Mixed(h);
    EXPECT_EQ(r.Status, "fail");
    EXPECT_EQ(r.FixCmd, "");
    EXPECT_EQ(r.Evidence.rfind("active Claude Code plugin and native Zolvane install both found "
                               "for: demo [user] (",
                               0),
              0u);
    EXPECT_NE(r.Evidence.find("keep native with `zv kit init demo --target claude-code --global "
                              "--force --yes`; switching to plugin mode requires the explicit "
                              "`--switch-to-plugin` flag. Global/user conflicts require the "
                              "source-aware commands above; automatic doctor repair is "
                              "intentionally unavailable."),
              std::string::npos)
        << r.Evidence;
    const json::Value& rows = r.Details.at("kits");
    ASSERT_EQ(rows.as_array().size(), 1u);
    EXPECT_EQ(rows.as_array()[0].GetString("scope"), "user");
    EXPECT_TRUE(rows.as_array()[0].Get("plugin_enabled")->as_bool());
    EXPECT_TRUE(rows.as_array()[0].Get("global_native_active")->as_bool());
  }
  {
    // The same conflict in the project only: the doctor may repair it.
    DoctorHomes h;
    h.EnableProjectPlugin("demo");
    h.ProjectNativeInstall("demo");
    doctor::CheckResult r = Mixed(h);
    EXPECT_EQ(r.Status, "fail");
    EXPECT_EQ(r.FixCmd, "zv kit repair-install-mode --keep native --yes");
    EXPECT_NE(r.Evidence.find("demo [project] ("), std::string::npos);
    EXPECT_NE(r.Evidence.find("Doctor repair keeps the existing native install and deactivates "
                              "only fingerprinted project-plugin state."),
              std::string::npos);
  }
  {
    DoctorHomes h;
    h.PluginTree("old");
    doctor::CheckResult r = Mixed(h);
    EXPECT_EQ(r.Status, "warn");
    EXPECT_TRUE(r.Advisory);
    EXPECT_EQ(r.Evidence,
              "stale Claude Code Zolvane plugin source tree without active enablement: old [user]. "
              "This is not mixed active mode; remove the tree manually if no longer needed.");
  }
  {
    DoctorHomes h;
    h.NativeInstall("demo");
    h.EnableProjectPlugin("demo");
    doctor::CheckResult r = Mixed(h);
    EXPECT_EQ(r.Status, "warn");
    EXPECT_TRUE(r.Advisory);
    EXPECT_EQ(r.Evidence.rfind("the same Claude Code kit is installed as a global-native kit and a "
                               "project plugin: demo.",
                               0),
              0u)
        << r.Evidence;
  }
  {
    DoctorHomes h;
    h.NativeInstall("demo");
    doctor::CheckResult r = Mixed(h);
    EXPECT_EQ(r.Status, "ok");
    EXPECT_FALSE(r.Advisory);
    EXPECT_EQ(r.Evidence, "Claude Code Zolvane install modes are not mixed");
    EXPECT_EQ(r.Details.at("kits").as_array().size(), 1u);
  }
}

}  // namespace
}  // namespace zv::claude_code
