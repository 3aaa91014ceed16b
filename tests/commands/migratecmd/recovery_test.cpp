// What `zv migrate`, `zv migrate rollback` and `zv kit install` say and do
// about a legacy transition an earlier run left behind: a damaged journal
// is named by its path and set aside by the rollback, a recovery that
// settled everything is a success, one that could not names both ways out,
// and a kit install settles the transition first (or refuses, for a
// refresh or a fresh reset).
#include <gtest/gtest.h>

#include <filesystem>

#include "state/migrate/legacyjournal.h"
#include "state/migrate/legacyplan.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

class MigrateRecovery : public ::testing::Test {
 public:
  void SetUp() override {
    proj_ = home_.home() + "/proj";
    fs::create_directories(proj_);
    fs::create_directories(home_.zolvane_home());
  }
  RunResult Zv(std::vector<std::string> args) {
    RunOptions o;
    o.cwd = proj_;
    o.env["CI"] = "true";
    o.env["ZOLVANE_KITS_DIR"] = home_.home() + "/kits";
    o.timeout_seconds = 120;
    return RunZv(home_.home(), args, o);
  }
  // A pending transition of one operation in the given state.
  zv::migrate::LegacyTransitionJournal Pending(zv::migrate::LegacyOperation op,
                                               const std::string& state) {
    zv::migrate::LegacyTransitionJournal j;
    j.Plan.Operations = {op};
    j.PlanID = zv::migrate::ComputeLegacyPlanID(j.Plan.Operations).value();
    j.Plan.PlanID = j.PlanID;
    j.State = state;
    j.PendingOp = -1;
    EXPECT_FALSE(zv::migrate::WriteLegacyTransitionJournal(home_.zolvane_home(), j));
    return j;
  }
  zv::migrate::LegacyOperation Archived() const {
    zv::migrate::LegacyOperation op;
    op.Op = "archive";
    op.FindingID = "claude-code:global:torvik";
    op.Runtime = "claude-code";
    op.Scope = "global";
    op.ArtifactPath = home_.home() + "/.claude/settings.json";
    return op;
  }
  bool StillPending() const {
    auto p = zv::migrate::FindPendingLegacyTransition(home_.zolvane_home());
    return !p.ok() || p->Found;
  }
  ScopedHome home_;
  std::string proj_;
};

TEST_F(MigrateRecovery, ADamagedJournalIsNamedAndOneRollbackSetsItAside) {
  const std::string id(64, 'a');
  const std::string path = home_.zolvane_home() + "/.zolvane/legacy-transition-" + id + ".json";
  WriteFile(path, "{\"schemaVersion\": 1, \"planId\": \"" + id + "\", \"plan\": {\"ope");

  const std::string named =
      "legacy transition journal: parse " + path + "; run `zv migrate rollback` to set it aside: ";
  RunResult dry = Zv({"migrate"});
  EXPECT_EQ(dry.exit_code, 1);
  EXPECT_NE(dry.err.find("inspect pending legacy transition: " + named), std::string::npos)
      << dry.err;
  RunResult apply = Zv({"migrate", "--dry-run=false", "--yes"});
  EXPECT_EQ(apply.exit_code, 1);
  EXPECT_NE(apply.err.find("recover pending legacy transition: " + named), std::string::npos)
      << apply.err;

  RunResult rb = Zv({"migrate", "rollback"});
  ASSERT_EQ(rb.exit_code, 0) << rb.out << rb.err;
  EXPECT_EQ(rb.out, "[OK] Set aside the damaged legacy transition journal " + path + " as " +
                        path + ".damaged; the files it named stay in " + home_.zolvane_home() +
                        "/archives/legacy-kit-migration.\n");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(path + ".damaged"));

  // Nothing blocks the next run any more.
  RunResult next = Zv({"migrate", "--dry-run=false", "--yes"});
  EXPECT_EQ(next.exit_code, 5) << next.err;
  EXPECT_EQ(next.err.find("legacy transition journal"), std::string::npos) << next.err;
  RunResult again = Zv({"migrate", "rollback"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, "[i] No rollback journal found; nothing to roll back.\n");
}

TEST_F(MigrateRecovery, ARecoveryThatSettledEverythingIsASuccess) {
  Pending(Archived(), "archived");
  RunResult r = Zv({"migrate", "--dry-run=false", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[OK] Recovered pending legacy kit transition before discovery.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("[OK] The pending legacy kit transition was completed; no other Quillmere "
                       "sources were found.\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(StillPending());
}

// Both the legacy folder and its quarantined copy stand: nothing can be
// decided, and the message names both ways out.
TEST_F(MigrateRecovery, ARecoveryThatCannotDecideNamesBothWaysOut) {
  zv::migrate::LegacyOperation q = Archived();
  q.Op = "quarantine";
  q.Runtime = "codex";
  q.ArtifactPath = home_.home() + "/.agents/skills/qm-plan";
  q.QuarantinePath = home_.home() + "/.agents/.zolvane-quarantine/s/x-qm-plan";
  WriteFile(q.ArtifactPath + "/SKILL.md", "now\n");
  WriteFile(q.QuarantinePath + "/SKILL.md", "then\n");
  Pending(q, "quarantined");
  RunResult r = Zv({"migrate", "--dry-run=false", "--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("recover pending legacy transition: legacy quarantine: restore state is "
                       "ambiguous for " +
                       q.ArtifactPath +
                       "; re-run `zv migrate --dry-run=false --yes` to try again, or run `zv "
                       "migrate rollback` to undo it"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadFile(q.ArtifactPath + "/SKILL.md"), "now\n");
  EXPECT_EQ(ReadFile(q.QuarantinePath + "/SKILL.md"), "then\n");
}

// A kit install settles a pending transition before it writes; a refresh
// and a fresh reset refuse instead and leave it as it is.
TEST_F(MigrateRecovery, AKitInstallSettlesAPendingTransitionFirst) {
  const std::string kits = home_.home() + "/kits";
  WriteFile(kits + "/torvik/kit.yaml",
            "name: torvik\nversion: \"1.0.0\"\ndescription: t\nexports:\n  skills:\n"
            "    - {path: skills/zv-plan/, name: zv-plan}\n");
  WriteFile(kits + "/torvik/skills/zv-plan/SKILL.md",
            "---\nname: zv-plan\ndescription: Plans\n---\nPlan the work.\n");
  const auto j = Pending(Archived(), "archived");
  const std::vector<std::string> install = {"kit", "install", "torvik", "--local", "--kits-dir",
                                            kits, "--target", "codex"};
  std::vector<std::string> fresh = install;
  fresh.insert(fresh.end(), {"--fresh", "--yes"});
  RunResult refused = Zv(fresh);
  EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("init --fresh: legacy transition " + j.PlanID +
                             " requires recovery before a fresh reset; run zv migrate rollback"),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(StillPending());

  RunResult r = Zv(install);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_FALSE(StillPending());
  EXPECT_TRUE(fs::exists(proj_ + "/.agents/skills/zv-plan/SKILL.md") ||
              fs::exists(proj_ + "/.codex/skills/zv-plan/SKILL.md"))
      << r.out;
}

}  // namespace
