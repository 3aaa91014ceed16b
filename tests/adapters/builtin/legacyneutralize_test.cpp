// Neutralization of Claude Code settings and Codex config.toml through the
// table the adapters fill: the runtimes' own cleaners remove the legacy
// product's hook registrations from the archived copy, the user's own hooks
// stay, a re-run changes nothing, and, where the programs are installed
// (ZV_TEST_CLAUDE_BIN and ZV_TEST_CODEX may name them), `claude doctor` and
// `codex mcp list` accept the neutralized files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "adapters/builtin/legacydiscovery.h"
#include "adapters/claude_code/residue.h"
#include "base/json/json.h"
#include "install/harnessconfig/legacyhooks.h"
#include "platform/digest/sha256.h"
#include "state/migrate/legacyarchive.h"
#include "state/migrate/legacyfiles.h"
#include "state/migrate/legacyneutralize.h"
#include "state/migrate/legacyswap.h"
#include "state/migrate/paths.h"
#include "support/agent_programs.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::builtin {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

// Runs the archive and neutralize steps on real files in a scratch home, then checks the bytes and
// the inode of the result. Each test writes a configuration, describes it in an operation with its
// digest and filesystem identity, archives it and only then neutralizes it. Both fixtures install
// the adapters' services and a known hook script name for the length of a test and undo this
// afterwards, since that state is shared beyond the fixture. Where the agent's program is
// installed, the tests of a successful cleaning also have it read the file.
uint64_t Inode(const std::string& p) {
  struct stat st {};
  // Zero means the lookup failed, so two equal inodes prove something only together with the
  // content checks beside them.
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// The complaints of `claude doctor` about the settings files, "" when none.
std::string InvalidSettings(const std::string& doctor) {
  // The excerpt ends at the first blank line. If there is none, npos - at is still at least the
  // length of the rest, and substr stops at the end of the text.
  size_t at = doctor.find("Invalid settings");
  if (at == std::string::npos) return {};
  return doctor.substr(at, doctor.find("\n\n", at) - at);
}

class LegacySettingsNeutralizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = migrate::SetLegacyServices(LegacyDiscoveryServices());
    // This name decides which commands count as legacy: of the two Stop hooks below, the one
    // running qm-stop.cjs goes and "echo mine" stays.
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
  // The resolved spelling is used throughout, because the roots, the artifact path and the digest
  // in the archive name are all built from this text.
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
  // Digest and identity describe the file before any change, so both are taken after the write
  // above and before the archive step.
  op.PreimageSHA256 = digest::Sha256Hex(ReadFile(settings));
  op.FilesystemIdentity =
      migrate::CaptureLegacyFilesystemIdentity("claude-code", "global", claude, settings, claude);
  migrate::LegacyPlan plan;
  plan.ArchiveRoot = fs::canonical(home_.home()).string() +
                     "/.zolvane/archives/legacy-kit-migration/20270103T000000Z";
  // The name starts with 12 hex digits of the digest of the path, not of the content, so it stays
  // the same when the file is edited.
  op.ArchivePath = plan.ArchiveRoot + "/claude-code/global/torvik/" +
                   digest::Sha256Hex(settings).substr(0, 12) + "-settings.json";
  // Copied only now that every field is filled in, so the two operations differ in Op alone.
  migrate::LegacyOperation archive = op;
  archive.Op = "archive";
  plan.Operations = {archive, op};
  // The ID is computed from the operations, so they must be final by this point.
  plan.PlanID = migrate::ComputeLegacyPlanID(plan.Operations).value();
  ASSERT_TRUE(migrate::ArchiveLegacyArtifact(plan, archive).ok());

  // An Error tests true when it holds a failure, so ASSERT_FALSE means that the call succeeded.
  ASSERT_FALSE(migrate::NeutralizeLegacyArtifact(plan, op));
  const std::string after = ReadFile(settings);
  EXPECT_EQ(after.find("qm-stop.cjs"), std::string::npos) << after;
  EXPECT_NE(after.find("echo mine"), std::string::npos) << after;
  auto doc = json::Decode(after);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->GetString("model"), "sonnet");

  // The live file no longer matches PreimageSHA256, yet the second run must succeed. The same
  // inode shows that the file was not replaced by an identical copy.
  const uint64_t ino = Inode(settings);
  ASSERT_FALSE(migrate::NeutralizeLegacyArtifact(plan, op));
  EXPECT_EQ(Inode(settings), ino);
  EXPECT_EQ(ReadFile(settings), after);

  const std::string program = zv::testing::ClaudeProgram();
  // The checks above need no installed program, so they have already run when the rest is skipped.
  if (program.empty())
    GTEST_SKIP() << "the claude program is not installed (ZV_TEST_CLAUDE_BIN names one)";
  const std::string project = dir_.Join("proj");
  ASSERT_EQ(::mkdir(project.c_str(), 0700), 0);
  EXPECT_EQ(InvalidSettings(zv::testing::RunClaudeOffline(program, home_.home(), claude, project,
                                                          {"doctor"})),
            "")
      << after;
}

// A config.toml neutralize operation over codex_dir/config.toml, archived
// under zolvane_home; the plan holds the archive step and this one.
struct CodexConfigFixture {
  migrate::LegacyPlan plan;
  migrate::LegacyOperation op;
};

// The caller must have written config.toml already, since its bytes are hashed and archived here.
CodexConfigFixture ArchivedCodexConfig(const std::string& codex_dir,
                                       const std::string& zolvane_home) {
  CodexConfigFixture f;
  const std::string config = codex_dir + "/config.toml";
  migrate::LegacyOperation& op = f.op;
  op.Op = "neutralize";
  op.FindingID = "codex:global:torvik";
  op.Runtime = "codex";
  op.Scope = "global";
  op.Root = codex_dir;
  op.TrustedRoot = codex_dir;
  op.Family = "torvik";
  op.ArtifactKind = "codex-config";
  op.ArtifactPath = config;
  op.MutationState = "modified";
  op.PreimageSHA256 = digest::Sha256Hex(ReadFile(config));
  op.FilesystemIdentity =
      migrate::CaptureLegacyFilesystemIdentity("codex", "global", codex_dir, config, codex_dir);
  f.plan.ArchiveRoot = zolvane_home + "/archives/legacy-kit-migration/20270103T000000Z";
  op.ArchivePath = f.plan.ArchiveRoot + "/codex/global/torvik/" +
                   digest::Sha256Hex(config).substr(0, 12) + "-config.toml";
  migrate::LegacyOperation archive = op;
  archive.Op = "archive";
  f.plan.Operations = {archive, op};
  f.plan.PlanID = migrate::ComputeLegacyPlanID(f.plan.Operations).value();
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed archive is recorded
  // and the fixture is still returned.
  EXPECT_TRUE(migrate::ArchiveLegacyArtifact(f.plan, archive).ok());
  return f;
}

// In TOML a [[hooks.Stop.hooks]] entry belongs to the last [[hooks.Stop]] above it, so matcher "*"
// goes with the legacy script and matcher "x" with the user's command. The model line and the docs
// table lie outside the hooks and show whether the surrounding text survives.
const char kLegacyCodexConfig[] = R"(model = "o3"

[mcp_servers.docs]
command = "docs-mcp"

[[hooks.Stop]]
matcher = "*"

[[hooks.Stop.hooks]]
type = "command"
command = "node ~/.codex/hooks/qm-stop.cjs"

[[hooks.Stop]]
matcher = "x"

[[hooks.Stop.hooks]]
type = "command"
command = "echo mine"
)";

// The order in SetUp matters: TMPDIR is set first, then the home is created, and the paths are
// derived from it last. That is why home_ is a pointer: a plain member would be constructed before
// SetUp runs. env_ is declared first and so destroyed last, after the home is gone.
class LegacyCodexConfigNeutralizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Codex refuses part of its set-up below the system temporary folder,
    // so this test's home lies outside it.
    env_.Set("TMPDIR", zv::testing::CodexHomesBase());
    home_ = std::make_unique<testing::ScopedHome>();
    old_ = migrate::SetLegacyServices(LegacyDiscoveryServices());
    claude_code::SetShippedHookScriptNamesForTesting({"qm-stop.cjs"});
    base_ = fs::canonical(home_->home()).string();
    codex_ = base_ + "/.codex";
  }
  void TearDown() override {
    claude_code::SetShippedHookScriptNamesForTesting({});
    migrate::SetLegacyServices(std::move(old_));
    home_.reset();
  }
  zv::testing::ScopedEnv env_;
  std::unique_ptr<testing::ScopedHome> home_;
  migrate::LegacyDiscoveryServices old_;
  std::string base_, codex_;
};

TEST_F(LegacyCodexConfigNeutralizeTest, LegacyBlocksGoAndCodexAcceptsTheResult) {
  const std::string config = codex_ + "/config.toml";
  WriteFile(config, kLegacyCodexConfig);
  CodexConfigFixture f = ArchivedCodexConfig(codex_, base_ + "/.zolvane");

  ASSERT_FALSE(migrate::NeutralizeLegacyArtifact(f.plan, f.op));
  const std::string after = ReadFile(config);
  EXPECT_EQ(after.find("qm-stop.cjs"), std::string::npos) << after;
  EXPECT_NE(after.find("echo mine"), std::string::npos) << after;
  // The match includes the line breaks, so the table must keep its exact text and not just its
  // values.
  EXPECT_NE(after.find("[mcp_servers.docs]\ncommand = \"docs-mcp\"\n"), std::string::npos);
  EXPECT_TRUE(after.starts_with("model = \"o3\"\n")) << after;
  // The preimage stays in the private preserved sibling.
  EXPECT_EQ(ReadFile(codex_ + "/" + migrate::LegacyConfigPreservedLeaf(f.plan.PlanID, "config.toml")),
            kLegacyCodexConfig);

  // A re-run after success changes nothing, not even the inode.
  const uint64_t ino = Inode(config);
  EXPECT_TRUE(migrate::LegacyOperationAlreadyNeutralized(f.plan, f.op));
  ASSERT_FALSE(migrate::NeutralizeLegacyArtifact(f.plan, f.op));
  EXPECT_EQ(Inode(config), ino);
  EXPECT_EQ(ReadFile(config), after);

  // The postimage comes from the archived copy: a live edit does not move it.
  WriteFile(config, after + "\n[profiles.p]\nmodel = \"o4\"\n");
  auto post = migrate::LegacyConfigExpectedPostimage(f.plan, f.op);
  ASSERT_TRUE(post.ok()) << post.error().Message();
  EXPECT_TRUE(post->Removed);
  EXPECT_EQ(post->Bytes, after);
  // Puts the neutralized bytes back, so that codex below reads the cleaned file and not the edited
  // one.
  WriteFile(config, after);

  const std::string program = zv::testing::CodexProgram();
  if (program.empty())
    GTEST_SKIP() << "the codex program is not installed (ZV_TEST_CODEX names one)";
  testing::RunOptions opts;
  opts.program = program;
  // Points codex at the folder that holds the cleaned file.
  opts.env["CODEX_HOME"] = codex_;
  opts.timeout_seconds = 120;
  testing::RunResult r = testing::RunZv(home_->home(), {"mcp", "list", "--json"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << "\n" << after;
  auto listed = json::Decode(r.out);
  ASSERT_TRUE(listed.ok() && listed->is_array()) << r.out;
  // The input declares one server, so a single entry named docs shows that codex parsed the file
  // and that the cleaning neither lost nor added a server.
  ASSERT_EQ(listed->as_array().size(), 1u) << r.out;
  EXPECT_EQ(listed->as_array()[0].GetString("name"), "docs");
}

// Hooks written inline cannot lose whole lines only: the cleaning is
// refused with the layout error, and the file is left as it was.
TEST_F(LegacyCodexConfigNeutralizeTest, AnInlineHookLayoutIsRefusedAndNothingChanges) {
  const std::string config = codex_ + "/config.toml";
  const std::string text =
      "model = \"o3\"\n[hooks]\nStop = [{ hooks = [{ type = \"command\", command = "
      "\"node ~/.codex/hooks/qm-stop.cjs\" }] }]\n";
  WriteFile(config, text);
  // Archiving succeeds with this layout too; the refusal comes only when the cleaned text is
  // worked out.
  CodexConfigFixture f = ArchivedCodexConfig(codex_, base_ + "/.zolvane");
  const uint64_t ino = Inode(config);

  auto post = migrate::LegacyConfigExpectedPostimage(f.plan, f.op);
  ASSERT_FALSE(post.ok());
  EXPECT_TRUE(errors::Is(post.error(), harnessconfig::ErrCodexHooksLayout()))
      << post.error().Message();

  // The same refusal arrives as a different error here: the postimage call gives
  // ErrCodexHooksLayout, while neutralizing gives ErrPlanStale. Code that tells errors apart has
  // to know which call it made.
  Error err = migrate::NeutralizeLegacyArtifact(f.plan, f.op);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, migrate::ErrPlanStale())) << err.Message();
  EXPECT_NE(err.Message().find("interrupted configuration postimage is unavailable"),
            std::string::npos)
      << err.Message();
  // A refused operation must not count as done, or a later run could pass over a file that still
  // has its legacy hook.
  EXPECT_FALSE(migrate::LegacyOperationAlreadyNeutralized(f.plan, f.op));
  EXPECT_EQ(Inode(config), ino);
  EXPECT_EQ(ReadFile(config), text);
  // The archive lies under .zolvane, so config.toml is the only entry expected here; a preserved
  // sibling would show up as a second one.
  for (const auto& e : fs::directory_iterator(codex_))
    EXPECT_EQ(e.path().filename(), "config.toml") << "a private leaf was left: " << e.path();
}

// A config.toml without legacy hooks is left byte for byte, with no
// private leaves beside it.
TEST_F(LegacyCodexConfigNeutralizeTest, AConfigWithoutLegacyHooksIsLeftAlone) {
  const std::string config = codex_ + "/config.toml";
  // The hook uses the table form that can be cleaned by lines, so it is kept because of its
  // command, which names no shipped script.
  const std::string text = "model = \"o3\"\n\n[[hooks.Stop]]\n\n[[hooks.Stop.hooks]]\n"
                           "type = \"command\"\ncommand = \"echo mine\"\n";
  WriteFile(config, text);
  CodexConfigFixture f = ArchivedCodexConfig(codex_, base_ + "/.zolvane");
  const uint64_t ino = Inode(config);
  // Having nothing to remove counts as success, unlike the inline layout above, which is an error.
  ASSERT_FALSE(migrate::NeutralizeLegacyArtifact(f.plan, f.op));
  EXPECT_EQ(Inode(config), ino);
  EXPECT_EQ(ReadFile(config), text);
  for (const auto& e : fs::directory_iterator(codex_))
    EXPECT_EQ(e.path().filename(), "config.toml") << "a private leaf was left: " << e.path();
}

}  // namespace
}  // namespace zv::builtin
