/*
 * Checks how a legacy file is neutralized in place, how that is undone and how it is made final.
 * The fixture plants a settings file and a skill file, plans one operation for each and archives
 * both, because the later steps work from the archived copy. NeutralizeLegacyArtifact then swaps
 * in a tombstone or cleaned settings and keeps the preimage in a preserved leaf beside the file;
 * Revert puts it back, Release drops the leaf. Crash tests kill a child process at its nth fault
 * point and let the parent go on from the files left on disk. The cleaner services are shared
 * state that TearDown restores.
 */
#include "state/migrate/legacyneutralize.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json/json.h"
#include "platform/digest/sha256.h"
#include "state/migrate/legacyarchive.h"
#include "state/migrate/legacyfiles.h"
#include "state/migrate/legacyswap.h"
#include "state/migrate/paths.h"
#include "support/child.h"
#include "support/killpoint.h"
#include "support/testenv.h"

namespace zv::migrate {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Uses lstat, so a link would be looked at itself and not followed; a failed call gives 0. Tests
// compare the number before and after a re-run: a swap with the same bytes would still change it.
uint64_t Inode(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// A settings cleaner standing in for Claude Code's: drops every hook group
// whose text names the legacy product, and the status line when it does.
LegacyDiscoveryServices StandInCleaners() {
  // Begins with the services in force and replaces one of them, so the rest keep working as
  // before.
  LegacyDiscoveryServices s = LegacyServices();
  s.cleanClaudeSettings = [](std::string_view text) -> Result<LegacySettingsCleanup> {
    auto doc = json::Decode(text);
    if (!doc.ok() || !doc->is_object()) return Error::New("settings is not an object");
    LegacySettingsCleanup out;
    if (const json::Value* h = doc->Get("hooks")) {
      out.hooks = *h;
      // One mention anywhere in the hooks empties the whole object. It stays in the settings as
      // {}, while a status line that matches is left unset and so disappears.
      if (json::Compact(*h).find("quillmere") != std::string::npos) {
        out.hooks = json::Value(json::Object{});
        out.changed.push_back("hooks");
      }
    }
    if (const json::Value* sl = doc->Get("statusLine")) {
      if (json::Compact(*sl).find("quillmere") != std::string::npos)
        out.changed.push_back("statusLine");
      else
        out.statusLine = *sl;
    }
    return out;
  };
  return s;
}

class LegacyNeutralizeTest : public ::testing::Test {
 public:
  void SetUp() override {
    old_ = SetLegacyServices(StandInCleaners());
    // Resolves links in the temporary path, so the paths in the plan are the real ones.
    base_ = fs::canonical(tmp_.path()).string();
    claude_ = base_ + "/claude";
    settings_ = claude_ + "/settings.json";
    WriteFile(settings_,
              "{\n  \"model\": \"x\",\n  \"hooks\": {\"Stop\": [\"~/.claude/hooks/quillmere.sh\"]},\n"
              "  \"statusLine\": {\"command\": \"node ~/.claude/quillmere/statusline.cjs\"}\n}\n");
    skill_ = claude_ + "/plugins/qm/skills/plan";
    file_ = skill_ + "/SKILL.md";
    WriteFile(file_, "---\nname: qm:plan\n---\nbody\n");
    plan_.ArchiveRoot = base_ + "/home/archives/legacy-kit-migration/20270103T000000Z";
    // The order matters here. Op reads the files and uses ArchiveRoot, so both must exist first;
    // the id needs the finished list; and archiving needs the id. The archive operations are
    // copies and do not enter the plan, whose id covers the two neutralize operations.
    plan_.Operations = {Op(settings_, "settings", ""), Op(file_, "plugin", skill_)};
    plan_.PlanID = ComputeLegacyPlanID(plan_.Operations).value();
    for (const auto& op : plan_.Operations) {
      LegacyOperation a = op;
      a.Op = "archive";
      ASSERT_TRUE(ArchiveLegacyArtifact(plan_, a).ok());
    }
  }
  void TearDown() override { SetLegacyServices(old_); }
  LegacyOperation Op(const std::string& path, const std::string& kind, const std::string& aroot) {
    LegacyOperation op;
    op.Op = "neutralize";
    op.FindingID = "claude-code:global:torvik";
    op.Runtime = "claude-code";
    op.Scope = "global";
    op.Root = claude_;
    op.TrustedRoot = claude_;
    op.Family = "torvik";
    op.ArtifactKind = kind;
    op.ArtifactPath = path;
    op.ArtifactRoot = aroot;
    // Twelve hex digits from the hash of the full path come before the file name, so files of the
    // same name from different folders get different archive names.
    op.ArchivePath = plan_.ArchiveRoot + "/claude-code/global/torvik/" +
                     digest::Sha256Hex(path).substr(0, 12) + "-" + fs::path(path).filename().string();
    op.MutationState = "pristine";
    // Hash of the content at planning time. Content that no longer matches it is treated as stale,
    // which protects later edits.
    op.PreimageSHA256 = digest::Sha256Hex(ReadFile(path));
    op.FilesystemIdentity = CaptureLegacyFilesystemIdentity("claude-code", "global", claude_, path,
                                                            claude_);
    return op;
  }
  // These references point into plan_.Operations, which SetUp assigns anew, so do not hold one
  // across a rebuild of the fixture.
  const LegacyOperation& Settings() const { return plan_.Operations[0]; }
  const LegacyOperation& Pristine() const { return plan_.Operations[1]; }

  LegacyDiscoveryServices old_;
  TempDir tmp_;
  std::string base_, claude_, settings_, skill_, file_;
  LegacyPlan plan_;
};

TEST_F(LegacyNeutralizeTest, TombstoneReplacesAPristineFileOnce) {
  const std::string pre = ReadFile(file_);
  ASSERT_FALSE(NeutralizeLegacyArtifact(plan_, Pristine()));
  const std::string tomb = ReadFile(file_);
  // The tombstone carries a digest made from the plan id and the leaf, and the hash of the
  // preimage, so a later run can tell its own result from foreign content.
  EXPECT_EQ(tomb, "# Zolvane neutralized pristine Quillmere file\nplan: " +
                      LegacyLeafDigest16(plan_.PlanID, "SKILL.md") + "\npreimage-sha256: " +
                      Pristine().PreimageSHA256 + "\n");
  EXPECT_EQ(ReadFile(skill_ + "/" + LegacyPreservedPreimageLeaf(plan_.PlanID, "SKILL.md")), pre);
  // A re-run after success changes nothing.
  const uint64_t ino = Inode(file_);
  ASSERT_FALSE(NeutralizeLegacyArtifact(plan_, Pristine()));
  EXPECT_EQ(Inode(file_), ino);
  EXPECT_EQ(ReadFile(file_), tomb);
}

TEST_F(LegacyNeutralizeTest, SettingsLoseTheLegacyEntriesFromTheArchivedCopy) {
  ASSERT_FALSE(NeutralizeLegacyArtifact(plan_, Settings()));
  auto live = json::Decode(ReadFile(settings_));
  ASSERT_TRUE(live.ok());
  EXPECT_EQ(live->GetString("model"), "x");
  EXPECT_EQ(json::Compact(*live->Get("hooks")), "{}");
  EXPECT_EQ(live->Get("statusLine"), nullptr);
  EXPECT_EQ(ReadFile(settings_).back(), '\n');
  const std::string preserved =
      claude_ + "/" + LegacyConfigPreservedLeaf(plan_.PlanID, "settings.json");
  EXPECT_NE(ReadFile(preserved).find("quillmere"), std::string::npos);

  // The postimage is computed from the archive: equal to the live file now,
  // and a re-run changes nothing.
  auto post = LegacyConfigExpectedPostimage(plan_, Settings());
  ASSERT_TRUE(post.ok()) << post.error().Message();
  EXPECT_TRUE(post->Removed);
  EXPECT_EQ(post->Bytes, ReadFile(settings_));
  EXPECT_TRUE(LegacyOperationAlreadyNeutralized(plan_, Settings()));
  const uint64_t ino = Inode(settings_);
  ASSERT_FALSE(NeutralizeLegacyArtifact(plan_, Settings()));
  EXPECT_EQ(Inode(settings_), ino);

  // A tampered archive gives no postimage at all.
  WriteFile(Settings().ArchivePath, "{\"hooks\": {}}\n");
  auto bad = ReadVerifiedLegacyArchiveBytes(plan_, Settings());
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(errors::Is(bad.error(), ErrPlanStale()));
  // The live file is already neutralized, but without a verified archive the expected result
  // cannot be computed and so cannot be recognised. The call fails and leaves the file alone.
  Error err = NeutralizeLegacyArtifact(plan_, Settings());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("interrupted configuration postimage is unavailable"),
            std::string::npos);
  EXPECT_EQ(Inode(settings_), ino);
}

TEST_F(LegacyNeutralizeTest, KindsThatAreNotNeutralizedFileByFile) {
  struct Case {
    const char* kind;
    const char* state;
    const char* want;  // "" = success, nothing changed
  };
  const Case cases[] = {
      {"marker", "pristine", ""},
      {"native-skill", "modified", "directory neutralization requires pristine per-file evidence"},
      {"mystery", "pristine", "legacy neutralize: unsupported artifact kind \"mystery\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Built on an operation that would succeed, so the changed kind and state alone decide the
    // outcome.
    LegacyOperation op = Pristine();
    op.ArtifactKind = c.kind;
    op.MutationState = c.state;
    const std::string before = ReadFile(file_);
    Error err = NeutralizeLegacyArtifact(plan_, op);
    if (*c.want == '\0') {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    }
    EXPECT_EQ(ReadFile(file_), before);
  }
  LegacyOperation gone = Settings();
  gone.ArchivePath += ".missing";
  EXPECT_NE(NeutralizeLegacyArtifact(plan_, gone).Message().find("legacy neutralize: archive missing"),
            std::string::npos);
}

TEST_F(LegacyNeutralizeTest, EditedSincePlanningIsRefused) {
  WriteFile(file_, "edited\n");
  Error err = NeutralizeLegacyArtifact(plan_, Pristine());
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrPlanStale()));
  EXPECT_EQ(ReadFile(file_), "edited\n");
}

// Killed at every point of the tombstone swap, the next run finishes it and
// the preimage ends in the preserved leaf.
TEST_F(LegacyNeutralizeTest, ReRunAfterACrashAtEveryStepFinishes) {
  const std::string pre = ReadFile(file_);
  // Has no upper limit: it ends once n is past the last fault point and the child exits by itself.
  for (size_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    for (const auto& e : fs::directory_iterator(base_)) fs::remove_all(e.path());
    TearDown();
    SetUp();
    auto status = zv::testing::RunInChild([&] {
      // Armed in the child alone, so the parent's run below goes through to the end.
      zv::testing::KillAtFaultPoint(n);
      return NeutralizeLegacyArtifact(plan_, Pristine()) ? 1 : 0;
    });
    if (!status.signaled) {
      EXPECT_EQ(status.exit_code, 0);
      // Leaving at n means n - 1 kills took place, so at least three are required. Without this
      // the test would pass even if no fault point were reached.
      EXPECT_GT(n, 3u);
      break;
    }
    Error err = NeutralizeLegacyArtifact(plan_, Pristine());
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(ReadFile(file_),
              LegacyNeutralizedTombstone(plan_.PlanID, "SKILL.md", Pristine().PreimageSHA256));
    EXPECT_EQ(ReadFile(skill_ + "/" + LegacyPreservedPreimageLeaf(plan_.PlanID, "SKILL.md")), pre);
  }
}

// The private leaves a swap may leave beside the file.
std::vector<std::string> PrivateLeaves(const std::string& dir) {
  std::vector<std::string> out;
  // rfind with position 0 can match at the start alone, which makes it a prefix test.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".zolvane-", 0) == 0)
      out.push_back(e.path().filename().string());
  return out;
}

// Undoing a neutralization from wherever a kill stopped it (or stopped an
// earlier undo) gives the preimage back byte for byte and leaves no private
// leaf; finishing one removes the preserved leaf and keeps the postimage.
TEST_F(LegacyNeutralizeTest, AnUndoFromEveryKillPointPutsThePreimageBack) {
  // Both texts are taken once, before the loops. They stay valid because each SetUp writes the
  // same settings again, and the postimage comes from the archive, so it is known before any swap.
  const std::string pre = ReadFile(settings_);
  const auto post = LegacyConfigExpectedPostimage(plan_, Settings()).value().Bytes;
  struct Phase {
    const char* name;
    bool neutralize_first;  // the kill lands in the undo of a finished swap
  };
  for (const Phase phase : {Phase{"swap", false}, Phase{"undo", true}}) {
    size_t kills = 0;
    for (size_t n = 1;; ++n) {
      SCOPED_TRACE(std::string(phase.name) + " #" + std::to_string(n));
      for (const auto& e : fs::directory_iterator(base_)) fs::remove_all(e.path());
      TearDown();
      SetUp();
      if (phase.neutralize_first) {
        ASSERT_FALSE(NeutralizeLegacyArtifact(plan_, Settings()));
      }
      auto status = zv::testing::RunInChild([&] {
        zv::testing::KillAtFaultPoint(n);
        // The two calls report in opposite ways: Revert gives a Result that is ok on success,
        // Neutralize an Error that is true on failure. Both become exit code 0 for success.
        if (phase.neutralize_first) return RevertLegacyNeutralization(plan_, Settings()).ok() ? 0 : 1;
        return NeutralizeLegacyArtifact(plan_, Settings()) ? 1 : 0;
      });
      if (!status.signaled) {
        EXPECT_EQ(status.exit_code, 0);
        EXPECT_EQ(ReadFile(settings_), phase.neutralize_first ? pre : post);
        break;
      }
      ++kills;
      // Has to work from whatever the kill left, including a swap that had barely begun and an
      // undo that was half done.
      auto note = RevertLegacyNeutralization(plan_, Settings());
      ASSERT_TRUE(note.ok()) << note.error().Message();
      EXPECT_EQ(*note, "");
      EXPECT_EQ(ReadFile(settings_), pre);
      EXPECT_EQ(PrivateLeaves(claude_), std::vector<std::string>{});
    }
    EXPECT_GE(kills, phase.neutralize_first ? 2u : 4u) << phase.name;
  }

  for (const auto& e : fs::directory_iterator(base_)) fs::remove_all(e.path());
  TearDown();
  SetUp();
  ASSERT_FALSE(NeutralizeLegacyArtifact(plan_, Settings()));
  // Release makes the swap final: the preserved leaf goes and the cleaned settings stay. The
  // archive is then the place that still holds the old content.
  ASSERT_FALSE(ReleaseLegacyNeutralization(plan_, Settings()));
  EXPECT_EQ(ReadFile(settings_), post);
  EXPECT_EQ(PrivateLeaves(claude_), std::vector<std::string>{});
  // The archive still holds the preimage, verified.
  EXPECT_EQ(ReadVerifiedLegacyArchiveBytes(plan_, Settings()).value(), pre);
}

// A settings file the replacement install (or the user) changed after the
// swap keeps that content; the legacy status line goes back into it and
// the note names the archive copy.
TEST_F(LegacyNeutralizeTest, AnUndoKeepsLaterEditsAndPutsTheStatusLineBack) {
  ASSERT_FALSE(NeutralizeLegacyArtifact(plan_, Settings()));
  // This text is neither the preimage nor the postimage, so the undo can't simply put the old file
  // back without losing the edits.
  WriteFile(settings_, "{\"model\": \"x\", \"mine\": 1.50, \"hooks\": {\"Stop\": [\"zv\"]}}\n");
  auto note = RevertLegacyNeutralization(plan_, Settings());
  ASSERT_TRUE(note.ok()) << note.error().Message();
  EXPECT_EQ(*note, settings_ + " changed after the transition began, so its later content was "
                               "kept; its content from before is in the archive at " +
                       Settings().ArchivePath);
  const std::string now = ReadFile(settings_);
  // The number must keep its spelling: passing it through a double would turn 1.50 into 1.5.
  EXPECT_NE(now.find("\"mine\": 1.50"), std::string::npos) << now;
  EXPECT_NE(now.find("\"zv\""), std::string::npos) << now;
  auto doc = json::Decode(now);
  ASSERT_TRUE(doc.ok());
  ASSERT_NE(doc->Get("statusLine"), nullptr) << now;
  EXPECT_EQ(doc->Get("statusLine")->GetString("command"), "node ~/.claude/quillmere/statusline.cjs");
  EXPECT_EQ(PrivateLeaves(claude_), std::vector<std::string>{});
  // Again: nothing more to do.
  ASSERT_TRUE(RevertLegacyNeutralization(plan_, Settings()).ok());
  // The status line is already back, so a second undo must not add or reformat anything.
  EXPECT_EQ(ReadFile(settings_), now);
}

}  // namespace
}  // namespace zv::migrate
