// Neutralization of Claude Code settings through the table the adapters
// fill: Claude Code's own settings cleaner removes the legacy product's
// hook registrations from the archived copy, the user's own hooks stay, a
// re-run changes nothing, and, where the claude program is installed
// (ZV_TEST_CLAUDE_BIN may name it), `claude doctor` finds the neutralized
// settings valid.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "adapters/builtin/legacydiscovery.h"
#include "adapters/claude_code/residue.h"
#include "base/json/json.h"
#include "platform/digest/sha256.h"
#include "state/migrate/legacyarchive.h"
#include "state/migrate/legacyfiles.h"
#include "state/migrate/legacyneutralize.h"
#include "support/agent_programs.h"
#include "support/testenv.h"

namespace zv::builtin {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

uint64_t Inode(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// The complaints of `claude doctor` about the settings files, "" when none.
std::string InvalidSettings(const std::string& doctor) {
  size_t at = doctor.find("Invalid settings");
  if (at == std::string::npos) return {};
  return doctor.substr(at, doctor.find("\n\n", at) - at);
}

class LegacySettingsNeutralizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = migrate::SetLegacyServices(LegacyDiscoveryServices());
    claude_code::SetShippedHookScriptNamesForTesting({"qm-stop.cjs"});
  }
  void TearDown() override {
    claude_code::SetShippedHookScriptNamesForTesting({});
    migrate::SetLegacyServices(std::move(old_));
  }
  migrate::LegacyDiscoveryServices old_;
  testing::ScopedHome home_;
  testing::TempDir dir_;
};

TEST_F(LegacySettingsNeutralizeTest, LegacyHooksGoAndClaudeAcceptsTheResult) {
  const std::string claude = fs::canonical(home_.home()).string() + "/.claude";
  const std::string settings = claude + "/settings.json";
  WriteFile(settings, R"({
  "model": "sonnet",
  "hooks": {
    "Stop": [
      {"hooks": [{"type": "command", "command": "node ~/.claude/hooks/qm-stop.cjs"}]},
      {"hooks": [{"type": "command", "command": "echo mine"}]}
    ]
  }
}
)");
  migrate::LegacyOperation op;
  op.Op = "neutralize";
  op.FindingID = "claude-code:global:torvik";
  op.Runtime = "claude-code";
  op.Scope = "global";
  op.Root = claude;
  op.TrustedRoot = claude;
  op.Family = "torvik";
  op.ArtifactKind = "settings";
  op.ArtifactPath = settings;
  op.MutationState = "modified";
  op.PreimageSHA256 = digest::Sha256Hex(ReadFile(settings));
  op.FilesystemIdentity =
      migrate::CaptureLegacyFilesystemIdentity("claude-code", "global", claude, settings, claude);
  migrate::LegacyPlan plan;
  plan.ArchiveRoot = fs::canonical(home_.home()).string() +
                     "/.zolvane/archives/legacy-kit-migration/20270103T000000Z";
  op.ArchivePath = plan.ArchiveRoot + "/claude-code/global/torvik/" +
                   digest::Sha256Hex(settings).substr(0, 12) + "-settings.json";
  migrate::LegacyOperation archive = op;
  archive.Op = "archive";
  plan.Operations = {archive, op};
  plan.PlanID = migrate::ComputeLegacyPlanID(plan.Operations).value();
  ASSERT_TRUE(migrate::ArchiveLegacyArtifact(plan, archive).ok());

  ASSERT_FALSE(migrate::NeutralizeLegacyArtifact(plan, op));
  const std::string after = ReadFile(settings);
  EXPECT_EQ(after.find("qm-stop.cjs"), std::string::npos) << after;
  EXPECT_NE(after.find("echo mine"), std::string::npos) << after;
  auto doc = json::Decode(after);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->GetString("model"), "sonnet");

  const uint64_t ino = Inode(settings);
  ASSERT_FALSE(migrate::NeutralizeLegacyArtifact(plan, op));
  EXPECT_EQ(Inode(settings), ino);
  EXPECT_EQ(ReadFile(settings), after);

  const std::string program = zv::testing::ClaudeProgram();
  if (program.empty())
    GTEST_SKIP() << "the claude program is not installed (ZV_TEST_CLAUDE_BIN names one)";
  const std::string project = dir_.Join("proj");
  ASSERT_EQ(::mkdir(project.c_str(), 0700), 0);
  EXPECT_EQ(InvalidSettings(zv::testing::RunClaudeOffline(program, home_.home(), claude, project,
                                                          {"doctor"})),
            "")
      << after;
}

}  // namespace
}  // namespace zv::builtin
