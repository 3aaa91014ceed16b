/*
 * Checks how the replacement folder of a quarantined skill is derived, guarded and later proven.
 * The fixture builds a plan and a journal but moves nothing, and the replacement folder is absent
 * at the start of each test. The required roots are worked out from the plan, and a folder already
 * there is refused unless its content is claimed. Receipts captured once the folder is written go
 * into the journal, and verification compares them with the disk.
 */
#include "state/migrate/legacyreceipts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "state/migrate/paths.h"
#include "support/testenv.h"

namespace zv::migrate {
namespace {

namespace fs = std::filesystem;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// One quarantine of the legacy skill qm:plan, whose exact replacement is
// <skills>/zv-plan.
class LegacyReceiptsTest : public ::testing::Test {
 public:
  void SetUp() override {
    skills_ = fs::canonical(tmp_.path()).string() + "/skills";
    WriteFile(skills_ + "/old-plan/SKILL.md", "---\nname: qm:plan\n---\n");
    LegacyOperation q;
    q.Op = "quarantine";
    q.Runtime = "codex";
    q.Scope = "global";
    q.Root = skills_;
    q.TrustedRoot = skills_;
    q.ArtifactKind = "native-skill";
    q.ArtifactPath = skills_ + "/old-plan";
    q.ParsedName = "qm:plan";
    q.TransitionAction = "transition_torvik";
    // This has to agree with the root derived from the parsed name: qm:plan under skills_ requires
    // <skills>/zv-plan.
    q.PreparedOutputRoots = {skills_ + "/zv-plan"};
    plan_.Operations = {q};
    // The journal holds its own copy, so later edits to plan_ do not reach it.
    journal_.Plan = plan_;
  }
  TempDir tmp_;
  std::string skills_;
  LegacyPlan plan_;
  LegacyTransitionJournal journal_;
};

TEST_F(LegacyReceiptsTest, ReceiptsProveTheReplacementFolder) {
  auto roots = RequiredLegacyReplacementRoots(plan_);
  ASSERT_TRUE(roots.ok()) << roots.error().Message();
  EXPECT_EQ(*roots, std::vector<std::string>{skills_ + "/zv-plan"});
  // Not written yet: no receipt can be taken.
  auto missing = CaptureLegacyInstallReceipts(plan_);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Message().starts_with(
      "legacy transition: verify replacement output " + skills_ + "/zv-plan: "));
  // An empty receipt list is an error, not a check that passes because there is nothing to
  // compare.
  EXPECT_EQ(VerifyLegacyInstallReceipts(journal_).Message(), "replacement install receipt is missing");

  WriteFile(skills_ + "/zv-plan/SKILL.md", "replacement\n");
  auto receipts = CaptureLegacyInstallReceipts(plan_);
  ASSERT_TRUE(receipts.ok()) << receipts.error().Message();
  journal_.InstallReceipts = *receipts;
  EXPECT_FALSE(VerifyLegacyInstallReceipts(journal_));

  // The same folder spelled in another case is a duplicate.
  LegacyInstallReceipt upper = receipts->front();
  // The lambda takes unsigned char because std::toupper is undefined for negative char values.
  std::transform(upper.OutputPath.begin(), upper.OutputPath.end(), upper.OutputPath.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  // Adding the duplicate to a copy keeps journal_ valid for the checks that follow.
  LegacyTransitionJournal twice = journal_;
  twice.InstallReceipts.push_back(upper);
  const std::string dup = VerifyLegacyInstallReceipts(twice).Message();
  EXPECT_TRUE(dup.starts_with("replacement install receipt contains duplicate output ")) << dup;

  // The path stays the same and just the content differs, so the recorded digest has to reveal the
  // change.
  WriteFile(skills_ + "/zv-plan/SKILL.md", "changed since\n");
  EXPECT_EQ(VerifyLegacyInstallReceipts(journal_).Message(),
            "replacement install receipt changed for " + skills_ + "/zv-plan");
  // The folder is still changed at this point, yet the empty digest is reported as malformed: the
  // form of a receipt is checked before its content.
  journal_.InstallReceipts.front().SHA256.clear();
  EXPECT_EQ(VerifyLegacyInstallReceipts(journal_).Message(), "replacement install receipt is malformed");
}

TEST_F(LegacyReceiptsTest, AReplacementFolderWithUnownedContentRefuses) {
  EXPECT_FALSE(RefuseUnownedLegacyReplacementRoots(plan_));  // absent: nothing to overwrite
  WriteFile(skills_ + "/zv-plan/SKILL.md", "the user's own\n");
  Error err = RefuseUnownedLegacyReplacementRoots(plan_);
  ASSERT_TRUE(err);
  // One error answers to both kinds, so callers may test for the general conflict or for the exact
  // cause.
  EXPECT_TRUE(errors::Is(err, ErrUnresolvedConflict()));
  EXPECT_TRUE(errors::Is(err, ErrReplacementRootNotOwned()));
  EXPECT_NE(err.Message().find("Codex replacement skill directory " + skills_ +
                               "/zv-plan already exists and " + skills_ +
                               "/zv-plan/SKILL.md has no Zolvane ownership record"),
            std::string::npos)
      << err.Message();
  // Recorded as the product's own: no refusal.
  LegacyZolvaneClaim claim;
  // A claim naming the file's path is enough here; no digest is set on it.
  claim.Path = skills_ + "/zv-plan/SKILL.md";
  plan_.Operations[0].ReplacementClaims = {claim};
  EXPECT_FALSE(RefuseUnownedLegacyReplacementRoots(plan_));
  // A link in place of the folder is unowned itself.
  fs::remove_all(skills_ + "/zv-plan");
  // The link leads to a folder that holds a SKILL.md, but the message names the link itself, which
  // shows that it is not followed.
  fs::create_symlink(skills_ + "/old-plan", skills_ + "/zv-plan");
  Error linked = RefuseUnownedLegacyReplacementRoots(plan_);
  ASSERT_TRUE(linked);
  EXPECT_NE(linked.Message().find("already exists and " + skills_ + "/zv-plan has no"),
            std::string::npos)
      << linked.Message();
}

TEST_F(LegacyReceiptsTest, AHugeReplacementFolderStopsTheWalk) {
  // Every file is recorded as the product's own, so only the count refuses.
  fs::create_directories(skills_ + "/zv-plan");
  // Writes exactly as many files as the limit, and that is already refused, so the largest
  // accepted folder holds fewer files than the limit.
  for (int i = 0; i < kLegacyReplacementNodeLimit; ++i) {
    LegacyZolvaneClaim c;
    c.Path = skills_ + "/zv-plan/f" + std::to_string(i);
    WriteFile(c.Path, "");
    plan_.Operations[0].ReplacementClaims.push_back(c);
  }
  Error err = RefuseUnownedLegacyReplacementRoots(plan_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "legacy transition: inspect replacement root " + skills_ +
                               "/zv-plan: replacement root exceeds the 20000-node limit");
}

TEST_F(LegacyReceiptsTest, RequiredRootsMustMatchTheBoundOnes) {
  // The prepared root lies in the right parent but has the wrong name, and the error gives both
  // paths.
  plan_.Operations[0].PreparedOutputRoots = {skills_ + "/zv-other"};
  auto r = RequiredLegacyReplacementRoots(plan_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "legacy transition: prepared replacement root " + skills_ +
                                     "/zv-other does not match required root " + skills_ +
                                     "/zv-plan");
  // With no prepared root at all the count is reported instead: one is required for qm:plan and
  // none is bound.
  plan_.Operations[0].PreparedOutputRoots.clear();
  r = RequiredLegacyReplacementRoots(plan_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "legacy transition: qm:plan requires 1 prepared replacement roots");
}

}  // namespace
}  // namespace zv::migrate
