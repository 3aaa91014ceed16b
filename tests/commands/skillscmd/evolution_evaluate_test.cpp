// skills improve --candidate over a kits folder, then skills evolution
// evaluate of the recorded candidate.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "commands/skillscmd/evolution_cmd.h"
#include "commands/skillscmd/group_run.h"
#include "core/skillevolve/errors.h"
#include "core/skillevolve/fixture.h"
#include "core/skillevolve/store.h"
#include "platform/lockhome/lockhome.h"

namespace zv::skillscmd {
namespace {

namespace fs = std::filesystem;
using skillevolve::testing::EvidenceFixture;
using skillevolve::testing::ToolResultLine;
using skillevolve::testing::ToolUseLine;
using skillevolve::testing::UserLine;

// Ends in a newline, so text appended to it, as the draft and the moved base do, becomes a line of
// its own.
constexpr const char* kSkillMD =
    "---\nname: zv-my-skill\ndescription: Fix parser crashes in the lexer module\nallowed-tools: Read\n---\n"
    "# My skill\nRead the lexer source first.\n";

// Builds a new command tree for each run and captures both streams. The JSON output state lives
// outside the command, so it is reset before executing; otherwise an earlier --json run could
// affect this one. A returned error is turned into the exit code, message and JSON code that the
// tests compare.
Ran RunIn(const ctx::Context& ctx, std::vector<std::string> words) {
  auto cmd = NewSkillsCmdWithVendra(OpenerOf(nullptr));
  io::StringWriter out, err;
  cmd->SetOut(&out);
  cmd->SetErr(&err);
  cmd->SetContext(ctx);
  render::ResetJSONOutputState();
  cmd->SetArgs(std::move(words));
  cmdtree::ExecResult r = cmd->ExecuteC();
  return {r.err ? errors::ExitCodeFor(r.err) : 0, out.str(), err.str(), r.err ? r.err.Message() : "",
          r.err ? errors::JSONErrorCode(r.err) : ""};
}

Ran Skills(std::vector<std::string> words) { return RunIn(ctx::Context::Background(), std::move(words)); }

// Identifies a record file by inode and content. Comparing bytes alone would miss a rewrite that
// puts an identical new file in place of the old one; the inode shows that. An in-place write of
// the same bytes would go unnoticed.
struct Stamp {
  ino_t ino = 0;
  std::string bytes;
  bool operator==(const Stamp&) const = default;
};

class EvaluateTest : public ::testing::Test {
 protected:
  // Lays out what Record needs: a kit whose manifest exports the skill, a draft equal to the base
  // plus one line, and a session "s1" in which a test command fails. The tool use and its result
  // are paired by the id "t1".
  void SetUp() override {
    kits_ = fx_.Home.home() + "/kits";
    WriteSkill(kSkillMD);
    zv::testing::WriteFile(kits_ + "/acme/kit.yaml",
                           "name: acme\nversion: \"1.0.0\"\ndescription: d\nexports:\n  skills:\n"
                           "    - {name: zv-my-skill, path: skills/zv-my-skill/}\n");
    draft_ = fx_.Home.home() + "/draft";
    zv::testing::WriteFile(draft_ + "/files/SKILL.md", std::string(kSkillMD) + "Check unicode input before lexing.\n");
    const std::string cwd = fx_.ProjectDir;
    fx_.Write("s1", {UserLine(cwd, "fix the bug in the lexer"),
                     ToolUseLine(cwd, "t1", "Bash", json::Value(json::Object{{"command", "go test ./..."}})),
                     ToolResultLine(cwd, "t1", "--- FAIL: TestLex\nFAIL", false)});
  }
  // The hook is shared by all tests in the process, and the lambdas stored in it capture a test's
  // locals by reference. Left set, it would be called in a later test with dangling references.
  void TearDown() override { EvaluateBeforeSlotWrite() = nullptr; }

  void WriteSkill(const std::string& md) { zv::testing::WriteFile(kits_ + "/acme/skills/zv-my-skill/SKILL.md", md); }

  // Records the draft through skills improve and gives the candidate ID.
  std::string Record() {
    // ASSERT macros cannot be used in a function that returns a value, so problems are reported
    // with EXPECT and may end in an empty ID. Callers must check for that before going on, because
    // RecordPath drops the first 7 characters and substr throws on a shorter string.
    Ran r = Skills({"improve", "my-skill", "--session", "s1", "--project", "app", "--candidate", draft_, "--kits-dir",
                 kits_, "--json"});
    EXPECT_EQ(r.exit, 0) << r.message << r.err;
    auto v = json::Decode(r.out);
    EXPECT_TRUE(v.ok()) << r.out;
    if (!v.ok()) return "";
    const json::Value* data = v->Get("data");
    EXPECT_EQ(data->GetString("candidateStatus"), "recorded");
    const json::Value* cand = data->Get("candidate");
    EXPECT_TRUE(cand && cand->is_object());
    return cand ? cand->GetString("candidateId") : "";
  }

  std::string RecordPath(const std::string& id) const {
    // The folder name is the ID without its "sha256:" prefix, which is 7 characters.
    return fx_.ZHome + "/state/skill-evolve/candidates/" + id.substr(7) + "/candidate.json";
  }
  Stamp StampOf(const std::string& id) const {
    struct stat st {};
    EXPECT_EQ(::stat(RecordPath(id).c_str(), &st), 0);
    return Stamp{st.st_ino, zv::testing::ReadFile(RecordPath(id))};
  }
  // Encodes the whole slot, so two evaluations can be compared in full and not just by state. A
  // failed load records a test failure and gives an empty string.
  std::string EvaluationOf(const std::string& id) const {
    auto c = skillevolve::LoadCandidate(fx_.ZHome, id);
    EXPECT_TRUE(c.ok());
    return c.ok() ? json::Encode(c->Evaluation) : "";
  }
  std::string EvaluationState(const std::string& id) const {
    auto c = skillevolve::LoadCandidate(fx_.ZHome, id);
    EXPECT_TRUE(c.ok());
    return c.ok() ? c->Evaluation.GetString("state") : "";
  }

  EvidenceFixture fx_;
  std::string kits_, draft_;
};

TEST_F(EvaluateTest, ImproveRecordsACandidateOnTheResolvedBase) {
  const std::string id = Record();
  ASSERT_FALSE(id.empty());
  auto c = skillevolve::LoadCandidate(fx_.ZHome, id);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // The identity comes out as my-skill under @zolvane although the folder and manifest say
  // zv-my-skill; kit name and version match kit.yaml.
  EXPECT_EQ(c->Skill.Identity, "@zolvane/my-skill");
  EXPECT_EQ(c->Skill.Kit, "acme");
  EXPECT_EQ(c->Skill.Version, "1.0.0");
  EXPECT_FALSE(c->Skill.Shared);
  // The brief resolves the same base.
  Ran brief = Skills({"improve", "my-skill", "--session", "s1", "--project", "app", "--dry-run", "--brief",
                   "--kits-dir", kits_});
  ASSERT_EQ(brief.exit, 0) << brief.message;
  EXPECT_NE(brief.out.find("brief: @zolvane/my-skill (zv-my-skill) from acme@1.0.0, base " + c->Base.TreeDigest),
            std::string::npos)
      << brief.out;
  // A kits folder without the skill: not found, and nothing else consulted.
  Ran none = Skills({"improve", "my-skill", "--session", "s1", "--project", "app", "--dry-run", "--brief",
                  "--kits-dir", fx_.Home.home() + "/nowhere"});
  EXPECT_EQ(none.exit, 5);
  EXPECT_EQ(none.message, "evolve.base_unresolved: the base of my-skill could not be read (dependency.unresolved)");
}

TEST_F(EvaluateTest, DryRunPrintsAndWritesNothing) {
  const std::string id = Record();
  ASSERT_FALSE(id.empty());
  const Stamp before = StampOf(id);
  // Twelve hex digits after the prefix are enough to find the record; the result must still carry
  // the full ID, as checked below.
  Ran js = Skills({"evolution", "evaluate", id.substr(7, 12), "--kits-dir", kits_, "--dry-run", "--json"});
  ASSERT_EQ(js.exit, 0) << js.message << js.err;
  auto v = json::Decode(js.out);
  ASSERT_TRUE(v.ok()) << js.out;
  EXPECT_EQ(v->GetString("kind"), "skills.evolution.evaluate");
  const json::Value* data = v->Get("data");
  ASSERT_TRUE(data);
  // Asserted separately because the next line dereferences the pointer.
  ASSERT_TRUE(data->Get("dryRun"));
  EXPECT_TRUE(data->Get("dryRun")->as_bool());
  EXPECT_EQ(data->Get("evaluation")->GetString("state"), "evaluated");
  EXPECT_EQ(data->Get("evaluation")->GetString("candidateId"), id);
  Ran plain = Skills({"evolution", "evaluate", id, "--kits-dir", kits_, "--dry-run"});
  ASSERT_EQ(plain.exit, 0) << plain.message;
  EXPECT_EQ(plain.out.rfind("candidate " + id + "\n  evaluation ", 0), 0u) << plain.out;
  // The stamp is compared after both dry runs, so neither the JSON nor the plain form may touch
  // the record.
  EXPECT_EQ(StampOf(id), before);
}

TEST_F(EvaluateTest, StoresTheEvaluationOnceAndRewritesNothingUnchanged) {
  const std::string id = Record();
  ASSERT_FALSE(id.empty());
  // Taken before the slot is overwritten below. Recording has already stored an evaluation, so
  // without that overwrite the first run would find nothing to change and its write would go
  // untested.
  const std::string recorded = EvaluationOf(id);
  // Whatever the slot holds is replaced by the run's result.
  ASSERT_FALSE(skillevolve::UpdateSlot(ctx::Context::Background(), fx_.ZHome, id, skillevolve::kSlotEvaluation,
                                       [](std::string) -> Result<std::string> {
                                         return std::string(R"({"state":"not_evaluated"})");
                                       }));
  const Stamp cleared = StampOf(id);
  Ran first = Skills({"evolution", "evaluate", id, "--kits-dir", kits_, "--json"});
  ASSERT_EQ(first.exit, 0) << first.message << first.err;
  EXPECT_FALSE(json::Decode(first.out)->Get("data")->Get("dryRun")->as_bool());
  EXPECT_EQ(EvaluationState(id), "evaluated");
  // The same inputs give the same evaluation the recording stored.
  EXPECT_EQ(EvaluationOf(id), recorded);
  const Stamp stored = StampOf(id);
  EXPECT_NE(stored, cleared);
  Ran second = Skills({"evolution", "evaluate", id, "--kits-dir", kits_});
  ASSERT_EQ(second.exit, 0) << second.message;
  EXPECT_EQ(StampOf(id), stored);  // same bytes, same file: not rewritten
  auto c = skillevolve::LoadCandidate(fx_.ZHome, id);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // Storing an evaluation must leave the neighbouring apply slot as recording set it.
  EXPECT_EQ(c->Apply.GetString("state"), "not_applied");
}

TEST_F(EvaluateTest, FailuresWriteNothing) {
  const std::string id = Record();
  ASSERT_FALSE(id.empty());
  const Stamp before = StampOf(id);
  // An empty message means the text is not compared for that case, just the exit code.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit;
    std::string message;
  } cases[] = {
      {"bad reference", {"evolution", "evaluate", "xyz"}, 2, ""},
      {"no such candidate", {"evolution", "evaluate", std::string(8, 'f'), "--kits-dir", kits_}, 5, ""},
      {"two arguments", {"evolution", "evaluate", id, id}, 2, "accepts 1 arg(s), received 2"},
      {"kits folder without the kit",
       {"evolution", "evaluate", id, "--kits-dir", fx_.Home.home() + "/nowhere"},
       5,
       "evolve.base_unresolved: the base of @zolvane/my-skill could not be read (dependency.unresolved)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = Skills(c.args);
    EXPECT_EQ(r.exit, c.exit) << r.message;
    if (!c.message.empty()) {
      EXPECT_EQ(r.message, c.message);
    }
    // The parser's own count check prints the usage; nothing else prints.
    if (c.exit != 2 || c.message.empty()) {
      EXPECT_EQ(r.out, "");
    }
  }
  // The base skill changed in the kits folder since recording.
  WriteSkill(std::string(kSkillMD) + "Moved on.\n");
  // Runs last because the edited skill would make the cases above fail for a different reason. The
  // kit still resolves here, so the result is exit 6 for a changed base and not exit 5 for an
  // unresolved one.
  Ran moved = Skills({"evolution", "evaluate", id, "--kits-dir", kits_, "--json"});
  EXPECT_EQ(moved.exit, 6) << moved.message;
  EXPECT_EQ(moved.message, "evolve.base_changed: the base of @zolvane/my-skill moved since candidate " + id +
                               " was recorded; draft and record a new candidate");
  // The stamp dates from before the table, so this covers all five failing runs.
  EXPECT_EQ(StampOf(id), before);
}

TEST_F(EvaluateTest, HeldLockIsBusy) {
  const std::string id = Record();
  ASSERT_FALSE(id.empty());
  const Stamp before = StampOf(id);
  // The result stays in a local until the test ends, so the lock is still held while the command
  // runs.
  auto held = lockhome::AcquirePath(ctx::Context::Background(), lockhome::KitLifecycleLockPath(fx_.ZHome),
                                    std::chrono::seconds(0));
  ASSERT_TRUE(held.ok()) << held.error().Message();
  // A patience already over: the lock's first short wait only.
  ctx::Context impatient =
      lockhome::WithKitLifecycleLockPatience(ctx::Context::Background(), ctx::Clock::now(), nullptr);
  Ran busy = RunIn(impatient, {"evolution", "evaluate", id, "--kits-dir", kits_});
  EXPECT_EQ(busy.exit, 4) << busy.message;
  EXPECT_EQ(busy.message,
            "evolve.store_busy: another Zolvane operation holds the kit lifecycle lock; retry in a few seconds");
  EXPECT_EQ(StampOf(id), before);
}

// The hook stands in for a second command that writes at the worst moment. Both halves expect exit
// 4 and the other writer's data left in place.
TEST_F(EvaluateTest, RecordChangedBeforeTheLockIsAConflict) {
  const std::string id = Record();
  ASSERT_FALSE(id.empty());
  const std::string home = fx_.ZHome;
  // Recording already evaluated the candidate once.
  const std::string recorded = EvaluationOf(id);
  EXPECT_EQ(EvaluationState(id), "evaluated");
  // Filled in by the hook. If the hook did not run, it would stay empty and the byte comparison
  // after the run would fail.
  std::string afterOther;
  // Another command applies between this run's read and its locked write.
  EvaluateBeforeSlotWrite() = [&] {
    Status other = skillevolve::UpdateSlot(ctx::Context::Background(), home, id, skillevolve::kSlotApply,
                                           [](std::string) -> Result<std::string> {
                                             return std::string(R"({"state":"applied"})");
                                           });
    // A Status converts to true when it holds an error, so false means the competing write
    // succeeded.
    EXPECT_FALSE(other) << other.Message();
    afterOther = zv::testing::ReadFile(RecordPath(id));
  };
  Ran r = Skills({"evolution", "evaluate", id, "--kits-dir", kits_});
  // The other writer touched the apply slot, not the evaluation slot, and the run is refused all
  // the same: a change elsewhere in the record counts as a conflict. It is refused even though its
  // own result should equal the stored evaluation, as in the unchanged case tested earlier.
  EXPECT_EQ(r.exit, 4) << r.message;
  EXPECT_EQ(r.message, "evolve.slot_conflict: the record of " + id +
                           " changed while its evaluation slot was updated; nothing was written. Run the command "
                           "again");
  EXPECT_EQ(zv::testing::ReadFile(RecordPath(id)), afterOther);
  EXPECT_EQ(EvaluationOf(id), recorded);
  // Another evaluation stored meanwhile: this run's older result is
  // refused too.
  EvaluateBeforeSlotWrite() = [&] {
    // Replaces the first hook. The next run reads a record that already says "applied", so the
    // conflict it meets comes from this write alone.
    Status other = skillevolve::UpdateSlot(ctx::Context::Background(), home, id, skillevolve::kSlotEvaluation,
                                           [](std::string) -> Result<std::string> {
                                             return std::string(R"({"state":"stale"})");
                                           });
    EXPECT_FALSE(other) << other.Message();
  };
  Ran again = Skills({"evolution", "evaluate", id, "--kits-dir", kits_});
  EXPECT_EQ(again.exit, 4) << again.message;
  // A finished run stores "evaluated", so finding "stale" proves that the competing write
  // survived.
  EXPECT_EQ(EvaluationState(id), "stale");
}

}  // namespace
}  // namespace zv::skillscmd
