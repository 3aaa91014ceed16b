#include "adapters/claude_code/doctor_residue.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "adapters/claude_code/residue.h"
#include "doctor_fixture.h"

namespace zv::claude_code {
namespace {

using testfixture::DoctorHomes;
using zv::testing::WriteFile;
namespace fs = std::filesystem;

class ResidualQMTest : public ::testing::Test {
 protected:
  void SetUp() override { SetShippedHookScriptNamesForTesting({"qm-guard.sh"}); }
  void TearDown() override { SetShippedHookScriptNamesForTesting({}); }

  doctor::CheckResult Run(const ReadMarkerFn& read = {}) {
    ResidualQMCheck c;
    c.ClaudeHome = h.claude;
    c.ZolvaneHome = h.product;
    c.ReadMarker = read;
    doctor::CheckResult r;
    EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
    return r;
  }

  DoctorHomes h;
};

TEST_F(ResidualQMTest, NoMarkerSkipsEvenWithLegacyFiles) {
  WriteFile(h.claude + "/statusline.cjs", "");
  doctor::CheckResult r = Run();
  EXPECT_EQ(r.Status, "skip");
  EXPECT_EQ(r.Evidence, "no Zolvane marker — residual-QM check applies only to ZV-owned homes");

  r = Run([](const std::string&) -> Result<std::optional<install::Marker>> {
    return Error::New("bad marker");
  });
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence, "residual_qm_content: marker unreadable: bad marker");
}

TEST_F(ResidualQMTest, CleanHomeAndLegacyFiles) {
  h.Mark(h.claude);
  fs::create_directories(h.claude + "/.qm.json");  // a folder is not residue
  doctor::CheckResult r = Run();
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence, "ZV-owned home is clean — no residual Quillmere content detected");

  fs::remove(h.claude + "/.qm.json");
  WriteFile(h.claude + "/.qm.json", "{}");
  WriteFile(h.claude + "/statusline.cjs", "");
  r = Run();
  EXPECT_EQ(r.Status, "warn");
  EXPECT_TRUE(r.Advisory);
  EXPECT_EQ(r.Evidence,
            "residual Quillmere content on an Zolvane-owned home: .qm.json, statusline.cjs. The "
            "takeover should have removed these. Review and remove them manually, or restore the "
            "pre-takeover snapshot with `zv backups restore <id>` (see `zv backups list`) to "
            "recover your prior ~/.claude. .qm.json may still hold preferences that never reached "
            "config.yaml: run `zv migrate prefs --dry-run` before removing it.");
  EXPECT_EQ(r.Details.at("residual").as_array().size(), 2u);
  EXPECT_TRUE(r.Details.at("hooks").as_array().empty());
  EXPECT_EQ(r.Details.count("hook_ownership_verified"), 0u);
}

TEST_F(ResidualQMTest, StatusLineAlone) {
  h.Mark(h.claude);
  WriteFile(h.claude + "/settings.json", R"({"statusLine":{"command":"node ~/.claude/statusline.cjs"}})");
  doctor::CheckResult r = Run();
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Details.at("residual").as_array()[0].as_string(), "settings.json:statusLine");
  EXPECT_TRUE(r.Details.at("hooks").as_array().empty());
  EXPECT_EQ(r.Details.count("hook_ownership_verified"), 0u);
}

TEST_F(ResidualQMTest, HookResidueRedactedWithTheOwnershipCaveat) {
  h.NativeInstall("demo");  // no hook expectations recorded
  WriteFile(h.claude + "/settings.json",
            R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"QM_TOKEN=sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789 bash )" +
                h.claude + R"(/hooks/qm-guard.sh"}]}]}})");
  doctor::CheckResult r = Run();
  EXPECT_EQ(r.Status, "warn");
  EXPECT_NE(r.Evidence.find("settings.json:hooks (Stop: "), std::string::npos) << r.Evidence;
  EXPECT_NE(r.Evidence.find("<claude-home>/hooks/qm-guard.sh"), std::string::npos) << r.Evidence;
  EXPECT_EQ(r.Evidence.find("sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  EXPECT_EQ(r.Evidence.find(h.claude), std::string::npos) << r.Evidence;
  EXPECT_NE(r.Evidence.find(" Zolvane hook ownership could not be fully verified (hook "
                            "expectations of demo are missing or unreadable), so some listed "
                            "settings.json hooks may belong to demo: reinstall with `zv kit init "
                            "demo --target claude-code --global --force` and re-run `zv doctor` "
                            "before removing any hook."),
            std::string::npos)
      << r.Evidence;
  EXPECT_FALSE(r.Details.at("hook_ownership_verified").as_bool());
  EXPECT_EQ(r.Details.at("residual").as_array()[0].as_string(), "settings.json:hooks");
}

TEST(HookOwnershipCaveat, Table) {
  EXPECT_EQ(HookOwnershipCaveat({}, true), "");
  EXPECT_NE(HookOwnershipCaveat({"a"}, false).find("installed kits could not be discovered"),
            std::string::npos);
  EXPECT_NE(HookOwnershipCaveat({"a", "b"}, true)
                .find("reinstall with `zv kit init a --target claude-code --global --force` and "
                      "`zv kit init b --target claude-code --global --force` and re-run"),
            std::string::npos);
}

}  // namespace
}  // namespace zv::claude_code
