/*
 * Drives an engine through preparing, loading and locking a plan's run directory, and checks the
 * metrics and state text on their own. The fixture creates a workspace and only names the run
 * directory, so each test decides what stands at that path: Prepare makes it, or the test plants a
 * folder or a plain file there first. Results are read back from disk as raw text as well as
 * through Load, because the stored plan and the stored state are tied together by a digest over
 * the plan's bytes. The tests that damage files start from a pair that Prepare wrote.
 */
#include "core/orchestrateplan/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/json/json.h"
#include "core/orchestrateplan/paths.h"
#include "support/testenv.h"

namespace zv::orchestrateplan {
namespace {

// Uses lstat, so a symlink would report its own mode and not its target's. A failed lstat records
// a test failure but does not stop, and the zeroed struct then yields 0. The 07777 mask keeps the
// setuid, setgid and sticky bits, so comparing with 0700 also proves that those are clear.
uint32_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(dir_.Join("ws").c_str(), 0700);
    ::mkdir(dir_.Join("ws/a").c_str(), 0700);
    // Only the path is set here. Prepare refuses a directory that already exists, so creating it
    // in the fixture would break most uses of Prepare below.
    engine_.RunDir = dir_.Join("run");
  }
  // Two jobs, with test depending on build. Settings such as effect, backoff, max_attempts and
  // concurrency are left out on purpose, since the first test looks for their defaults in the
  // stored plan. The prompt holds <, > and & to show that they survive storage.
  std::string Plan() const {
    return "version: 1\nworkspace_roots: [" + dir_.Join("ws") +
           "]\njobs:\n  - id: build\n    runtime: internal\n    cwd: " + dir_.Join("ws/a") +
           "\n    prompt: build <it> & ship\n    timeout: 1m\n    expected_output: a binary\n"
           "    owned_paths: [out]\n    outputs: [{path: out/bin}]\n"
           "  - id: test\n    runtime: internal\n    cwd: " +
           dir_.Join("ws/a") +
           "\n    skill: tester\n    timeout: 2m\n    expected_output: a report\n"
           "    depends_on: [build]\n    owned_paths: [report]\n    outputs: [{path: report/r}]\n";
  }
  testing::TempDir dir_;
  Engine engine_;
  ctx::Context ctx_ = ctx::Context::Background();
};

TEST_F(EngineTest, PrepareWritesPrivateRunDirectory) {
  auto r = engine_.Prepare(ctx_, Plan());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(ModeOf(engine_.RunDir), 0700u);
  for (const char* f : {"jobs.yaml", "state.json", "metrics.jsonl"}) {
    EXPECT_EQ(ModeOf(engine_.RunDir + "/" + f), 0600u) << f;
  }
  // The metrics file exists from the start but is empty, as no attempt has settled yet.
  EXPECT_EQ(testing::ReadFile(engine_.RunDir + "/metrics.jsonl"), "");
  std::string state = testing::ReadFile(engine_.RunDir + "/state.json");
  ASSERT_FALSE(state.empty());
  EXPECT_NE(state.back(), '\n');
  auto doc = json::Decode(state);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->Get("version")->number_text(), "2");
  std::string plan = testing::ReadFile(engine_.RunDir + "/jobs.yaml");
  // The digest covers the bytes of the stored jobs.yaml, with defaults filled in, and not the text
  // handed to Prepare.
  EXPECT_EQ(doc->GetString("spec_digest"), Digest(plan));
  const auto& jobs = doc->Get("jobs")->as_object();
  ASSERT_EQ(jobs.size(), 2u);
  for (const auto& [id, j] : jobs) {
    EXPECT_EQ(j.GetString("status"), "queued") << id;
    ASSERT_TRUE(j.Get("attempts")->is_array()) << id;  // [], never null
    EXPECT_TRUE(j.Get("attempts")->as_array().empty());
  }
  // Checks the raw text too, because decoding would hide the spacing. A later test searches for
  // this exact spelling in order to edit it.
  EXPECT_NE(state.find("\"attempts\": []"), std::string::npos) << state;
  // Every default is filled in the stored plan.
  for (const char* want : {"max_output_bytes: 4194304", "effect: observe", "backoff: 5s",
                           "max_attempts: 1", "concurrency: 1"}) {
    EXPECT_NE(plan.find(want), std::string::npos) << want << "\n" << plan;
  }
  auto loaded = engine_.Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_EQ(loaded->first.Jobs[0].Prompt, "build <it> & ship");
}

// Prepare must not adopt a folder it did not make: the file inside, the folder's mode and the
// absence of jobs.yaml are each checked after the refusal.
TEST_F(EngineTest, ExistingFolderIsRefusedUnchanged) {
  ::mkdir(engine_.RunDir.c_str(), 0755);
  testing::WriteFile(engine_.RunDir + "/keep", "mine");
  auto r = engine_.Prepare(ctx_, Plan());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("file exists"), std::string::npos) << r.error().Message();
  EXPECT_EQ(testing::ReadFile(engine_.RunDir + "/keep"), "mine");
  struct stat st {};
  EXPECT_NE(::lstat((engine_.RunDir + "/jobs.yaml").c_str(), &st), 0);
  EXPECT_EQ(ModeOf(engine_.RunDir), 0755u);
  // A plan that does not validate leaves nothing behind.
  Engine other{dir_.Join("run2"), {}, {}};
  EXPECT_FALSE(other.Prepare(ctx_, "version: 3\n").ok());
  // Only the return value matters here: lstat has to fail because the second run directory was not
  // created.
  EXPECT_NE(::lstat(other.RunDir.c_str(), &st), 0);
}

// Each case starts from a valid pair of files and changes just one of them, so the message can be
// put down to that change.
TEST_F(EngineTest, StateMustBelongToTheStoredPlan) {
  ASSERT_TRUE(engine_.Prepare(ctx_, Plan()).ok());
  const std::string plan_path = engine_.RunDir + "/jobs.yaml";
  const std::string state_path = engine_.RunDir + "/state.json";
  const std::string plan = testing::ReadFile(plan_path);
  const std::string state = testing::ReadFile(state_path);
  struct Case {
    const char* name;
    std::string plan, state, message;
  };
  std::string edited = plan;
  // The counts passed to replace are the lengths of the searched texts, here 8 for "a binary". If
  // a text were not found, replace would throw on npos, so a change of format cannot leave a case
  // silently unedited.
  edited.replace(edited.find("a binary"), 8, "a library");
  std::string v3 = state;
  v3.replace(v3.find("\"version\": 2"), 12, "\"version\": 3");
  std::string extra = state;
  // Adds a third job to the state while the plan still has two.
  extra.replace(extra.find("\"jobs\": {"), 9, "\"jobs\": {\"ghost\": {\"status\": \"queued\", \"attempts\": []},");
  std::string renamed = state;
  // Renaming keeps the number of jobs at two, so a comparison of counts cannot notice it; the job
  // has to be looked up by its id.
  renamed.replace(renamed.find("\"test\""), 6, "\"tost\"");
  std::string bad_attempt = state;
  bad_attempt.replace(bad_attempt.find("\"attempts\": []"), 14, "\"attempts\": [{\"id\": \"../x\"}]");
  const Case cases[] = {
      {"edited plan", edited, state, "plan state/spec mismatch"},
      {"version 3", plan, v3, "plan state/spec mismatch"},
      {"extra job", plan, extra, "plan state/spec mismatch"},
      {"missing job", plan, renamed, "missing job state"},
      {"attempt id", plan, bad_attempt, "invalid attempt id"},
  };
  for (const auto& c : cases) {
    // Both files are written for each case, so the damage of the case before does not carry over.
    testing::WriteFile(plan_path, c.plan);
    testing::WriteFile(state_path, c.state);
    auto loaded = engine_.Load();
    ASSERT_FALSE(loaded.ok()) << c.name;
    EXPECT_EQ(loaded.error().Message(), c.message) << c.name;
  }
}

TEST_F(EngineTest, LockRefusesBadRunDirectories) {
  Engine rel{"run", {}, {}};
  EXPECT_EQ(rel.LockRun(ctx_).error().Message(), "plan directory must be absolute");
  auto prep = rel.Prepare(ctx_, Plan());
  ASSERT_FALSE(prep.ok());
  EXPECT_EQ(prep.error().Message(), "plan directory must be absolute");
  struct stat st {};
  EXPECT_NE(::lstat("run", &st), 0);  // nothing made in the working folder
  // The fixture's path is absolute but nothing has been created there yet, which gives the hint to
  // prepare first.
  auto missing = engine_.LockRun(ctx_);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Message().starts_with(
      "run directory not prepared; run `zv orchestrate prepare <jobs.yaml> <run-dir>` first: "))
      << missing.error().Message();
  testing::WriteFile(engine_.RunDir, "x");
  EXPECT_EQ(engine_.LockRun(ctx_).error().Message(),
            "run directory " + engine_.RunDir +
                " is not a directory; choose another <run-dir> or prepare a new one");
  ::symlink(dir_.Join("ws").c_str(), dir_.Join("linked").c_str());
  Engine linked{dir_.Join("linked"), {}, {}};
  // The link points to a real directory, so the refusal is due to the link itself.
  EXPECT_EQ(linked.LockRun(ctx_).error().Message(), "symlink boundary: " + dir_.Join("linked"));
}

TEST_F(EngineTest, MetricsCoverSettledAttemptsOnly) {
  auto spec = Decode(Plan());
  ASSERT_TRUE(spec.ok()) << spec.error().Message();
  State s;
  auto t0 = Time{} + std::chrono::seconds(1700000000);
  Attempt first;
  first.ID = "a1";
  first.Settled = true;
  first.Status = "failed";
  first.StartedAt = t0;
  // 2500700 microseconds are 2500.7 ms. The metrics line must show 2500, cut and not rounded,
  // while the end time keeps the fraction: 22:13:20 plus 2.5007 s gives 22:13:22.5007, without
  // trailing zeros.
  first.FinishedAt = t0 + std::chrono::microseconds(2500700);
  Attempt second = first;
  second.ID = "a2";
  // Settled but without an end time: it still gets a line, with a duration of 0.
  second.FinishedAt.reset();
  Attempt open = first;
  open.ID = "a3";
  open.Settled = false;
  s.Jobs["build"] = JobState{"failed", {first, second, open}, {}, {}, {}, {}, {}};
  s.Jobs["test"] = JobState{"queued", {}, {}, {}, {}, {}, {}};
  std::string text = EncodeMetrics(s, *spec);
  auto lines = testing::OutputLines(text);
  // Three attempts give two lines: the open one is left out, and the queued job has none to
  // report.
  ASSERT_EQ(lines.size(), 2u) << text;
  auto l1 = json::Decode(lines[0]);
  auto l2 = json::Decode(lines[1]);
  ASSERT_TRUE(l1.ok() && l2.ok());
  EXPECT_EQ(l1->GetString("attempt_id"), "a1");
  EXPECT_EQ(l1->Get("duration_ms")->number_text(), "2500");
  EXPECT_TRUE(l1->Get("first_attempt")->as_bool());
  EXPECT_EQ(l2->Get("duration_ms")->number_text(), "0");
  EXPECT_FALSE(l2->Get("first_attempt")->as_bool());
  EXPECT_EQ(l1->GetString("selected_runtime"), "internal");
  // A null pointer means that the member is absent, not that it is present and empty.
  EXPECT_EQ(l1->Get("selected_provider"), nullptr);
  EXPECT_EQ(l1->Get("evidence")->GetString("finished_at"), "2023-11-14T22:13:22.5007Z");
  // The state round-trips through its text.
  auto back = DecodeState(EncodeState(s));
  ASSERT_TRUE(back.ok());
  // Compares texts, so a field that is encoded but lost in decoding would show as a difference.
  EXPECT_EQ(EncodeState(*back), EncodeState(s));
}

}  // namespace
}  // namespace zv::orchestrateplan
