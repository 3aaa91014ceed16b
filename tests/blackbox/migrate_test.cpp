// Black-box tests of `zv migrate`, `zv migrate rollback` and `zv migrate
// prefs`: the exit codes, the generic apply behind a snapshot and its
// rollback, the settling of a pending legacy transition, and the JSON
// envelopes on the right streams.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "base/ctx/context.h"
#include "base/json/json.h"
#include "platform/lockhome/lockhome.h"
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

// Every file below root with its content: what a run may not change.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  // A root that does not exist gives an empty map. Without this return the directory iterator
  // would throw, so callers can ask about a home that no run has created yet.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    // Anything that is not a regular file is recorded with a marker instead of content. An empty
    // folder left behind by a run therefore still makes two trees differ, as a new key.
    out[rel] = e.is_regular_file() ? ReadFile(e.path().string()) : std::string("<dir>");
  }
  return out;
}

// Counts the JSON documents of a stream (each envelope is one document).
std::vector<zv::json::Value> Envelopes(const std::string& text) {
  std::vector<zv::json::Value> out;
  size_t at = text.find('{');
  while (at != std::string::npos) {
    // Braces are matched by depth, and those inside strings are passed over. For {"a":"}"} depth
    // becomes 1 at index 0, the brace at index 6 lies in a string and is skipped, and the one at
    // index 8 brings depth to 0, so nine characters are decoded.
    int depth = 0;
    bool in_str = false, esc = false;
    size_t end = at;
    for (; end < text.size(); ++end) {
      char c = text[end];
      if (in_str) {
        if (esc) esc = false;
        else if (c == '\\') esc = true;
        else if (c == '"') in_str = false;
        continue;
      }
      if (c == '"') in_str = true;
      else if (c == '{') ++depth;
      else if (c == '}' && --depth == 0) break;
    }
    // If the braces never balance, end stops at text.size(). substr then clips to what is left,
    // and the search from end + 1 finds nothing, which ends the loop.
    auto doc = zv::json::Decode(text.substr(at, end - at + 1));
    // A stretch that does not decode is dropped without a failure. Tests therefore assert the size
    // of the result before they index it, and print the raw stream when the count is off.
    if (doc.ok()) out.push_back(*doc);
    at = text.find('{', end + 1);
  }
  return out;
}

// Fixture that gives each test its own home, an empty project to run in and an optional legacy
// source. Its members are public because the seed lambdas in ExitCodes reach them through a plain
// ZvMigrate reference, which protected access would not allow.
class ZvMigrate : public ::testing::Test {
 public:
  void SetUp() override {
    proj_ = home_.home() + "/proj";
    fs::create_directories(proj_);
  }
  RunResult Zv(std::vector<std::string> args) {
    // Every run through this helper starts in the project folder, not in the home itself, and is
    // bound to 60 seconds. A test that needs other variables or more time builds its own
    // RunOptions.
    RunOptions o;
    o.cwd = proj_;
    o.env["CI"] = "true";
    o.timeout_seconds = 60;
    return RunZv(home_.home(), args, o);
  }
  // A legacy product home with two skills, a secret and a settings file.
  void SeedLegacy() {
    // The exact bytes matter: other tests compare an installed skill with them, or write the same
    // text to the target to get an entry that is already up to date.
    WriteFile(home_.home() + "/.quillmere/skills/plan/SKILL.md", "---\nname: plan\n---\nplan\n");
    WriteFile(home_.home() + "/.quillmere/skills/review/SKILL.md", "review\n");
    WriteFile(home_.home() + "/.quillmere/.env", "TOKEN=secret\n");
  }
  ScopedHome home_;
  std::string proj_;
};

// Table of refusals and empty runs. An empty seed function means the case starts with neither a
// source nor a target.
TEST_F(ZvMigrate, ExitCodes) {
  struct Case {
    const char* name;
    std::function<void(ZvMigrate&)> seed;
    std::vector<std::string> args;
    int code;
    const char* message;  // in the error stream (or stdout for JSON status)
  };
  // The last two rows make the same request with nothing to migrate: as text it exits 5, while
  // with --json it exits 0 and reports the status no_candidates.
  const Case cases[] = {
      {"unsupported source", nullptr, {"migrate", "--from=other"}, 2,
       "unsupported --from value \"other\""},
      {"apply without --yes", [](ZvMigrate& t) { t.SeedLegacy(); },
       {"migrate", "--dry-run=false"}, 3, "apply requires --yes with --dry-run=false"},
      {"conflicts", [](ZvMigrate& t) {
         // Only the plan skill exists on both sides, and with different content, so the expected
         // count is 1. The review skill has no counterpart in the target and is no conflict.
         t.SeedLegacy();
         WriteFile(t.home_.zolvane_home() + "/skills/plan/SKILL.md", "mine\n");
       },
       {"migrate", "--dry-run=false", "--yes"}, 3,
       "apply requires resolving 1 migration conflict(s) before writing"},
      {"no source, text", nullptr, {"migrate", "--dry-run=false", "--yes"}, 5,
       "no Quillmere sources found"},
      {"no source, json", nullptr, {"migrate", "--dry-run=false", "--yes", "--json"}, 0,
       "no_candidates"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so both homes are cleared before each row. Otherwise the source
    // seeded for an earlier row would reach the rows that expect none.
    fs::remove_all(home_.home() + "/.quillmere");
    fs::remove_all(home_.zolvane_home());
    if (c.seed) c.seed(*this);
    RunResult r = Zv(c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.out << r.err;
    // Both streams are searched together, because the message goes to standard error for a refusal
    // but sits in the standard output envelope for the JSON status.
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
    if (std::string(c.name) == "conflicts") {
      // Refused before any snapshot or write.
      EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/backups")) << r.out;
      EXPECT_EQ(ReadFile(home_.zolvane_home() + "/skills/plan/SKILL.md"), "mine\n");
    }
  }
}

TEST_F(ZvMigrate, ADryRunByDefaultWritesNothing) {
  SeedLegacy();
  // The whole home is compared, not just the target, so a change to the legacy source or a file
  // dropped in the project would fail the test as well.
  const auto before = Tree(home_.home());
  RunResult r = Zv({"migrate"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The count is 1 although the seed holds two skills and an .env file: candidates are not counted
  // per skill.
  EXPECT_NE(r.out.find("Discovery complete; 1 Quillmere candidate(s) found"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("[i] Migration plan "), std::string::npos) << r.out;
  EXPECT_EQ(Tree(home_.home()), before);
}

TEST_F(ZvMigrate, AHeldKitLifecycleLockIsExitFourWithLockHeld) {
  SeedLegacy();
  fs::create_directories(home_.zolvane_home() + "/locks");
  // The test process itself takes the lock, and the result stays in a local until the test ends,
  // so the lock is still held while the child process runs.
  auto lock = zv::lockhome::AcquirePath(zv::ctx::Context::Background(),
                                        zv::lockhome::KitLifecycleLockPath(home_.zolvane_home()),
                                        std::chrono::seconds(1));
  ASSERT_TRUE(lock.ok()) << lock.error().Message();
  RunResult r = Zv({"migrate", "--dry-run=false", "--yes", "--json"});
  EXPECT_EQ(r.exit_code, 4) << r.out << r.err;
  auto errs = Envelopes(r.err);
  ASSERT_EQ(errs.size(), 1u) << r.err;
  EXPECT_EQ(errs[0].GetString("error_code"), "lock_held") << r.err;
  // Starts at a value other than 4, so a failed conversion cannot pass the comparison below by
  // accident.
  int64_t code = 0;
  // Get returns a null pointer for a missing member, so this has to stop the test before the next
  // line dereferences it.
  ASSERT_NE(errs[0].Get("exit_code"), nullptr);
  EXPECT_TRUE(errs[0].Get("exit_code")->GetInt64(&code));
  EXPECT_EQ(code, 4);
  EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/skills/plan/SKILL.md"));
}

TEST_F(ZvMigrate, AGenericApplySnapshotsAndRollsBack) {
  SeedLegacy();
  // Same bytes as the legacy review skill, so it is neither a conflict nor an install. That leaves
  // plan as the one new skill, hence install=1 in the output below.
  WriteFile(home_.zolvane_home() + "/skills/review/SKILL.md", "review\n");
  const auto before = Tree(home_.zolvane_home());
  RunResult r = Zv({"migrate", "--dry-run=false", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[i] Pre-migration snapshot: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  (restore: zv backups restore "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[OK] Migration completed: install=1 "), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(home_.zolvane_home() + "/skills/plan/SKILL.md"), "---\nname: plan\n---\nplan\n");
  // The secret file of the legacy home must not be carried over by an apply.
  EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/.env"));
  // The journal outlives the apply.
  bool journal = false;
  // Looks for any entry with "journal" in its name, but ignores paths under /backups/, so a copy
  // inside the snapshot does not count as the live journal that rollback needs.
  for (const auto& e : fs::recursive_directory_iterator(home_.zolvane_home()))
    journal |= e.path().filename().string().find("journal") != std::string::npos &&
               e.path().string().find("/backups/") == std::string::npos;
  EXPECT_TRUE(journal);

  RunResult back = Zv({"migrate", "rollback"});
  ASSERT_EQ(back.exit_code, 0) << back.err;
  EXPECT_EQ(back.out, "[OK] Migration rolled back to pre-apply state.\n");
  // Rollback removes what the apply installed and keeps the review skill, which was in the target
  // before the apply.
  EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/skills/plan/SKILL.md"));
  EXPECT_EQ(ReadFile(home_.zolvane_home() + "/skills/review/SKILL.md"), "review\n");

  // A second rollback has nothing left to undo. That is a success with its own status, and the
  // journal member is absent from data.
  RunResult none = Zv({"migrate", "rollback", "--json"});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  auto docs = Envelopes(none.out);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].GetString("kind"), "migrate.rollback");
  EXPECT_EQ(docs[0].Get("data")->GetString("status"), "nothing_to_roll_back");
  EXPECT_EQ(docs[0].Get("data")->Get("journal"), nullptr);
}

// A pending legacy transition is settled before discovery; under --json the
// line says so on standard error and standard output holds one envelope.
TEST_F(ZvMigrate, APendingLegacyTransitionIsSettledFirst) {
  SeedLegacy();
  zv::migrate::LegacyOperation op;
  op.Op = "archive";
  op.FindingID = "claude-code:global:torvik";
  op.Runtime = "claude-code";
  op.Scope = "global";
  // The test never creates this settings file, so settling the transition has to succeed without
  // the artifact.
  op.ArtifactPath = home_.home() + "/.claude/settings.json";
  fs::create_directories(home_.zolvane_home());
  zv::migrate::LegacyTransitionJournal j;
  j.Plan.Operations = {op};
  // The id is computed from the operations, so they must be filled in first. The same id then goes
  // into both the journal and its plan.
  j.PlanID = zv::migrate::ComputeLegacyPlanID(j.Plan.Operations).value();
  j.Plan.PlanID = j.PlanID;
  j.State = "archived";
  j.PendingOp = -1;
  // The call returns an error value that tests false on success, which is why the assertion is
  // negated.
  ASSERT_FALSE(zv::migrate::WriteLegacyTransitionJournal(home_.zolvane_home(), j));

  // A dry run leaves it, and says so.
  RunResult dry = Zv({"migrate"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_NE(dry.err.find("pending legacy transition " + j.PlanID + " was left unchanged by dry-run"),
            std::string::npos)
      << dry.err;
  EXPECT_TRUE(zv::migrate::FindPendingLegacyTransition(home_.zolvane_home()).value().Found);

  RunResult r = Zv({"migrate", "--dry-run=false", "--yes", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("[OK] Recovered pending legacy kit transition before discovery."),
            std::string::npos)
      << r.err;
  auto docs = Envelopes(r.out);
  ASSERT_EQ(docs.size(), 1u) << r.out;
  EXPECT_EQ(docs[0].GetString("kind"), "migrate.run");
  // Settling does not replace the migration: the generic source seeded above is still applied in
  // the same run, and its status is what the envelope reports.
  EXPECT_EQ(docs[0].Get("data")->Get("status")->GetString("status"), "completed");
  EXPECT_FALSE(zv::migrate::FindPendingLegacyTransition(home_.zolvane_home()).value().Found);
}

// A failed execution: the "failed" run envelope on standard output and the
// error envelope on standard error.
TEST_F(ZvMigrate, AFailedApplyWritesBothEnvelopes) {
  SeedLegacy();
  // A live process holds the target's migration lock.
  WriteFile(home_.zolvane_home() + "/.zolvane/.migration.lock",
            std::to_string(::getppid()) + "\n2027-01-03T00:00:00Z\n");
  // The lock names the parent of the test process, which is alive during the run and is not zv
  // itself. Unlike the kit lifecycle lock, which gives exit 4, this one makes the execution fail
  // with exit 1.
  RunResult r = Zv({"migrate", "--dry-run=false", "--yes", "--json"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  auto out = Envelopes(r.out);
  ASSERT_EQ(out.size(), 1u) << r.out;
  EXPECT_EQ(out[0].Get("data")->Get("status")->GetString("status"), "failed");
  // An id is present although the apply failed, so the snapshot was already taken when the lock
  // stopped the run.
  EXPECT_NE(out[0].Get("data")->Get("status")->GetString("backup_id"), "");
  auto err = Envelopes(r.err);
  ASSERT_EQ(err.size(), 1u) << r.err;
  EXPECT_NE(err[0].Get("error"), nullptr);
}

TEST_F(ZvMigrate, PrefsImportsTheLegacyPreferences) {
  // The file holds a single preference, which is why the apply below reports 1 migrated value and
  // config.yaml must contain a 3.
  WriteFile(home_.home() + "/.claude/.qm.json", "{\"codingLevel\": 3}\n");
  RunResult dry = Zv({"migrate", "prefs"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_NE(dry.out.find("[i] Dry-run: no files were written."), std::string::npos) << dry.out;
  EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/config.yaml"));
  // Writing needs both flags here too: --dry-run=false without --yes is refused with exit 3.
  RunResult no_yes = Zv({"migrate", "prefs", "--dry-run=false"});
  EXPECT_EQ(no_yes.exit_code, 3) << no_yes.err;
  RunResult json = Zv({"migrate", "prefs", "--json"});
  ASSERT_EQ(json.exit_code, 0);
  auto docs = Envelopes(json.out);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].GetString("kind"), "migrate.prefs");
  EXPECT_EQ(docs[0].Get("data")->as_object().size(), 1u);
  RunResult apply = Zv({"migrate", "prefs", "--dry-run=false", "--yes"});
  ASSERT_EQ(apply.exit_code, 0) << apply.err;
  EXPECT_NE(apply.out.find("[OK] Migrated 1 preference value(s); the legacy file was left in place."),
            std::string::npos)
      << apply.out;
  EXPECT_TRUE(fs::exists(home_.home() + "/.claude/.qm.json"));
  EXPECT_NE(ReadFile(home_.zolvane_home() + "/config.yaml").find("3"), std::string::npos);
}

// A legacy Codex skill install: only the legacy path runs; the dry run
// shows its summaries, the apply replaces the skill from the local kits
// folder behind its archive, and nothing stays pending.
TEST_F(ZvMigrate, ALegacyCodexInstallIsTransitioned) {
  const std::string skills = home_.home() + "/.agents/skills";
  // The folder is called old-plan while the front matter names qm:plan. The apply must remove this
  // folder and install the replacement under another name, zv-plan.
  WriteFile(skills + "/old-plan/SKILL.md", "---\nname: qm:plan\n---\nlegacy\n");
  WriteFile(skills + "/old-plan/notes.md", "legacy notes\n");
  const std::string kits = home_.home() + "/kits";
  WriteFile(kits + "/torvik/kit.yaml",
            "name: torvik\nversion: \"1.0.0\"\ndescription: t\nexports:\n  skills:\n"
            "    - {path: skills/zv-plan/, name: zv-plan}\n");
  WriteFile(kits + "/torvik/skills/zv-plan/SKILL.md",
            "---\nname: zv-plan\ndescription: Plans\n---\nPlan the work.\n");
  SeedLegacy();  // a generic source too: the legacy path wins
  // Built by hand instead of through Zv, because this run needs the local kits folder in its
  // environment and gets twice the time.
  RunOptions o;
  o.cwd = proj_;
  o.env["CI"] = "true";
  o.env["ZOLVANE_KITS_DIR"] = kits;
  o.timeout_seconds = 120;

  RunResult dry = RunZv(home_.home(), {"migrate"}, o);
  ASSERT_EQ(dry.exit_code, 0) << dry.out << dry.err;
  EXPECT_NE(dry.out.find("[i] Legacy Quillmere kit preflight: "), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("[i] Legacy plan "), std::string::npos) << dry.out;
  // This line is printed by the generic path, as the dry-run test shows, so its absence proves
  // that path was not taken. The missing discovery member checks the same for the JSON run.
  EXPECT_EQ(dry.out.find("Discovery complete"), std::string::npos) << dry.out;
  EXPECT_TRUE(fs::exists(skills + "/old-plan/notes.md"));

  RunResult r = RunZv(home_.home(), {"migrate", "--dry-run=false", "--yes", "--json"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto docs = Envelopes(r.out);
  ASSERT_EQ(docs.size(), 1u) << r.out;
  // Points into docs, which must therefore outlive it.
  const zv::json::Value* data = docs[0].Get("data");
  EXPECT_EQ(data->Get("status")->GetString("status"), "completed") << r.out;
  ASSERT_NE(data->Get("legacy_terminal"), nullptr) << r.out;
  EXPECT_EQ(data->Get("legacy_terminal")->GetString("recoveryState"), "finalized");
  EXPECT_EQ(data->Get("discovery"), nullptr);
  EXPECT_FALSE(fs::exists(skills + "/old-plan"));
  EXPECT_TRUE(fs::exists(skills + "/zv-plan/SKILL.md"));
  EXPECT_FALSE(zv::migrate::FindPendingLegacyTransition(home_.zolvane_home()).value().Found);
}

}  // namespace
