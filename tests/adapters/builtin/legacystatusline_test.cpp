// The status line continuity of a legacy transition over the adapters' own
// file journals: captured before the transition changes anything, put back
// when it does not finish, kept when it does.
#include "state/migrate/legacystatusline.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "adapters/builtin/legacydiscovery.h"
#include "base/json/json.h"
#include "support/testenv.h"

namespace zv::builtin {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

TEST(LegacyStatusline, TheLegacyScriptIsRecognisedByItsCommand) {
  struct Case {
    const char* value;
    bool legacy;
  };
  const Case cases[] = {
      {R"({"type":"command","command":"node D:\\cfg\\.claude\\statusline.cjs"})", true},
      {R"({"command":"node statusline.cjs"})", true},
      {R"({"command":"  STATUSLINE.CJS "})", true},
      {R"({"command":"node /home/u/tools/statusline.cjs"})", true},
      {R"({"command":"node ~/.claude/zv-torvik-statusline.cjs"})", false},
      {R"("node statusline.cjs")", false},
      {R"({"command":3})", false},
      {R"({"type":"command"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto v = json::Decode(c.value);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(migrate::IsLegacyQuillmereStatusline(&*v), c.legacy);
  }
  // Null is a legal argument and answers false, so the result of a member lookup that found
  // nothing can be passed in.
  EXPECT_FALSE(migrate::IsLegacyQuillmereStatusline(nullptr));
}

class LegacyStatuslineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The call hands back the services that were in force. They are kept for TearDown, because the
    // setting outlives this test object.
    old_ = migrate::SetLegacyServices(LegacyDiscoveryServices());
    // Links in the home path are resolved up front, since the last test compares an error text
    // that contains settings_ character by character.
    claude_ = fs::canonical(home_.home()).string() + "/.claude";
    settings_ = claude_ + "/settings.json";
    migrate::LegacyOperation op;
    op.Op = "install-zv-kit";
    op.Runtime = "claude-code";
    op.Scope = "global";
    op.Root = claude_;
    op.Family = "torvik";
    op.TargetKit = "torvik";
    // Only the kit and family differ in the copy. Both operations keep the same root and so share
    // one settings.json, which the single-unit check depends on.
    migrate::LegacyOperation again = op;
    again.TargetKit = "velcana";
    again.Family = "velcana";
    plan_.Operations = {op, again};
  }
  void TearDown() override { migrate::SetLegacyServices(std::move(old_)); }
  migrate::LegacyDiscoveryServices old_;
  testing::ScopedHome home_;
  std::string claude_, settings_;
  migrate::LegacyPlan plan_;
};

TEST_F(LegacyStatuslineTest, AnUnfinishedTransitionGetsTheLegacyStatusLineBack) {
  // The trailing zero of 1.50 matters: printing the number from a parsed double would give 1.5 and
  // fail the check below.
  WriteFile(settings_, R"({"model": 1.50, "statusLine": {"type": "command", "command": "node ~/.claude/statusline.cjs"}})");
  ::chmod(settings_.c_str(), 0640);
  WriteFile(claude_ + "/statusline.cjs", "legacy script\n");
  auto c = migrate::CaptureLegacyStatuslineContinuity(plan_);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_TRUE(*c);
  // The same settings file for both kits is captured once.
  EXPECT_EQ((*c)->Units.size(), 1u);

  // What the transition does: a new status line, a new member, both scripts.
  WriteFile(settings_, R"({"model": 1.50, "permissions": {"allow": ["x<y"]}, "statusLine": {"command": "node ~/.claude/zv-torvik-statusline.cjs"}})");
  // The old script is overwritten, while the new one did not exist at capture, so Restore has to
  // put content back for the first and delete the second.
  WriteFile(claude_ + "/statusline.cjs", "neutralized\n");
  WriteFile(claude_ + "/zv-torvik-statusline.cjs", "replacement\n");
  // Restore returns an error value that is false on success.
  ASSERT_FALSE((*c)->Restore());
  const std::string after = ReadFile(settings_);
  auto doc = json::Decode(after);
  ASSERT_TRUE(doc.ok()) << after;
  EXPECT_EQ(doc->Get("statusLine")->GetString("command"), "node ~/.claude/statusline.cjs");
  // This member was added after the capture. It survives because Restore puts the status line back
  // into the current file instead of writing the captured file over it.
  EXPECT_NE(doc->Get("permissions"), nullptr) << after;
  EXPECT_NE(after.find("1.50"), std::string::npos) << after;  // numbers as written
  EXPECT_NE(after.find("\\u003c"), std::string::npos) << after;
  EXPECT_LT(after.find("\"model\""), after.find("\"permissions\""));
  // The settings were written without a final newline, so this one comes from Restore.
  EXPECT_EQ(after.back(), '\n');
  struct stat st {};
  ::stat(settings_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(ReadFile(claude_ + "/statusline.cjs"), "legacy script\n");
  EXPECT_FALSE(fs::exists(claude_ + "/zv-torvik-statusline.cjs"));
}

TEST_F(LegacyStatuslineTest, AFinalizedTransitionKeepsTheReplacement) {
  WriteFile(settings_, R"({"statusLine": {"command": "node statusline.cjs"}})");
  auto c = migrate::CaptureLegacyStatuslineContinuity(plan_);
  ASSERT_TRUE(c.ok() && *c);
  const std::string replaced = R"({"statusLine": {"command": "zv-torvik-statusline"}})";
  WriteFile(settings_, replaced);
  WriteFile(claude_ + "/zv-torvik-statusline.cjs", "replacement\n");
  (*c)->Commit();
  // After Commit, Restore still reports success but changes neither the settings nor the new
  // script.
  ASSERT_FALSE((*c)->Restore());
  EXPECT_EQ(ReadFile(settings_), replaced);
  EXPECT_TRUE(fs::exists(claude_ + "/zv-torvik-statusline.cjs"));
}

TEST_F(LegacyStatuslineTest, WhatIsNotCaptured) {
  // No settings file, and one without the legacy status line: no unit.
  auto none = migrate::CaptureLegacyStatuslineContinuity(plan_);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  WriteFile(settings_, R"({"statusLine": "node statusline.cjs"})");
  auto text = migrate::CaptureLegacyStatuslineContinuity(plan_);
  ASSERT_TRUE(text.ok());
  EXPECT_FALSE(*text);
  // A settings file that is a link fails the capture.
  fs::remove(settings_);
  // The link's target does hold the legacy status line, so the link alone is the reason for the
  // failure.
  WriteFile(claude_ + "/real.json", R"({"statusLine": {"command": "node statusline.cjs"}})");
  fs::create_symlink(claude_ + "/real.json", settings_);
  auto linked = migrate::CaptureLegacyStatuslineContinuity(plan_);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().Message(),
            "legacy migrate: statusline settings \"" + settings_ + "\" is not a regular file");
}

}  // namespace
}  // namespace zv::builtin
