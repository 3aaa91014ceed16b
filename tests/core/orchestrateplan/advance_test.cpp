/*
 * Takes a plan through the engine's whole cycle: Prepare writes the state, Advance dispatches
 * jobs, Status reconciles them and rechecks evidence, and Accept or Reaccept records a receipt.
 * Internal jobs are handed back to the caller, while other jobs and verification commands go to a
 * fake backend whose record the test edits between calls. Time moves when a test changes now_, so
 * deadlines and retries are exact. The workspace is real: tests write outputs before building a
 * receipt, because the receipt carries the digest of the file at that moment. Outcomes can hold an
 * error and a result together, and several tests reread the state from disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/orchestrate/runstore.h"
#include "core/orchestrateplan/engine.h"
#include "core/orchestrateplan/evidence.h"
#include "core/orchestrateplan/paths.h"
#include "support/testenv.h"

namespace zv::orchestrateplan {
namespace {

namespace fs = std::filesystem;
namespace orch = orchestrate;
using std::chrono::seconds;

// Where the engine's clock starts; a test moves it by setting now_.
const Time kStart = Time(seconds(1800000000));

// A supervisor that launches nothing and answers with the record a test
// hands it.
class FakeBackend : public RunBackend {
 public:
  Result<orch::RunRecord> Reconcile(const ctx::Context&, const std::string& run_id,
                                    const orch::JobGraph& graph) override {
    ++reconciles;
    // Spawn overwrites this too, so a test has to read last_graph before the next engine call that
    // reaches the backend.
    last_graph = graph;
    if (reconcile_error) return reconcile_error;
    // Answers with a copy carrying the requested run id, so one prepared record serves whatever id
    // the engine generated.
    orch::RunRecord r = record;
    r.RunID = run_id;
    // An empty digest is filled in to match the graph. A test that sets one gets it back unchanged
    // and so provokes a mismatch.
    if (r.LaunchDigestValue.empty()) r.LaunchDigestValue = orch::Digest(graph);
    return r;
  }
  Result<orch::SpawnResult> Spawn(const ctx::Context&, const std::string& run_id,
                                  const orch::JobGraph& graph) override {
    // Recorded before the error check, so failed launches are counted as well.
    spawned.push_back(run_id);
    last_graph = graph;
    if (spawn_error) return spawn_error;
    return orch::SpawnResult{1};
  }
  // The record's entry for a job, bound to the given attempt.
  void Entry(const std::string& job, const std::string& attempt, std::string status,
             std::optional<int64_t> exit_code) {
    orch::JobRunState s;
    s.JobID = job;
    s.AttemptID = attempt;
    s.Status = std::move(status);
    s.ExitCode = exit_code;
    record.Jobs[job] = s;
  }
  orch::RunRecord record;
  Error reconcile_error, spawn_error;
  // Run ids in launch order; its size tells how often a launch was tried.
  std::vector<std::string> spawned;
  orch::JobGraph last_graph;
  int reconciles = 0;
};

std::string EvidenceDigestOf(const State& s, const std::string& id) {
  return EvidenceDigest(&s.Jobs.at(id));
}

class AdvanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = dir_.Join("ws");
    fs::create_directories(ws_ + "/a");
    fs::create_directories(ws_ + "/b");
    // Tests that need a second run point this at another folder and prepare again, while the
    // workspace in ws_ stays shared.
    engine_.RunDir = dir_.Join("run");
    engine_.Clock = [this] { return now_; };
    // Files written by the tests carry real modification times, so this clock follows the system,
    // ten seconds ahead, while Clock stays on now_.
    engine_.WalkClock = [] { return std::chrono::system_clock::now() + seconds(10); };
    // Shared with the fixture, so a test can change the backend's answers after the engine has it.
    engine_.Backend = backend_;
  }
  // Writes one job as plan text. The job owns the path named after its id and promises the output
  // id/o below its cwd. extra is pasted in as it is and has to bring its own four-space indent and
  // final newline.
  std::string JobText(const std::string& id, const std::string& runtime, const std::string& cwd,
                      const std::string& extra = "") {
    std::string t = "  - id: " + id + "\n    runtime: " + runtime + "\n    cwd: " + ws_ + "/" + cwd +
                    "\n    prompt: p\n    timeout: 1m\n    expected_output: x\n    owned_paths: [" +
                    id + "]\n    outputs: [{path: " + id + "/o}]\n" + extra;
    // Internal jobs are run by the caller and carry no command; the others need one for the
    // supervisor.
    if (runtime != "internal") t += "    invocation: {command: /bin/true, args: [x]}\n";
    return t;
  }
  // The ASSERT leaves this helper alone, so a refused plan shows up as a failure here and again in
  // whatever the test does next.
  void Prepare(const std::string& jobs, int concurrency = 4) {
    std::string plan = "version: 1\nconcurrency: " + std::to_string(concurrency) +
                       "\nworkspace_roots: [" + ws_ + "]\njobs:\n" + jobs;
    auto r = engine_.Prepare(ctx_, plan);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  // Reads the state back from disk, which separates what was saved from what an Outcome merely
  // reports.
  State Current() {
    auto l = engine_.Load();
    EXPECT_TRUE(l.ok());
    return l.ok() ? l->second : State{};
  }
  Outcome Advance() { return engine_.Advance(ctx_); }
  // Returns a reference into the outcome, so the outcome must hold a result and outlive the
  // reference.
  const JobState& Job(const Outcome& o, const std::string& id) { return o.Res->Run.Jobs.at(id); }
  // Hashes the output as it is now. Write the file first, and build a new receipt after changing
  // it.
  Receipt Success(const std::string& attempt, const std::string& path, const std::string& cwd) {
    Receipt r;
    r.AttemptID = attempt;
    r.Success = true;
    r.Settled = true;
    r.Artifacts = {{path, Digest(testing::ReadFile(ws_ + "/" + cwd + "/" + path)), "", ""}};
    return r;
  }
  // Settled is true, meaning that the attempt is known to be over; an empty cls reports a failure
  // without a class.
  Receipt Failure(const std::string& attempt, const std::string& cls) {
    Receipt r;
    r.AttemptID = attempt;
    r.Success = false;
    r.Settled = true;
    r.ErrorClass = cls;
    return r;
  }

  testing::ScopedHome home_;
  testing::TempDir dir_;
  std::string ws_;
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  Engine engine_;
  Time now_ = kStart;
  ctx::Context ctx_ = ctx::Context::Background();
};

TEST(Retry, DelayDoublesAndIsCappedAtAnHour) {
  struct Case {
    std::chrono::nanoseconds backoff;
    size_t attempts;
    std::chrono::nanoseconds want;
  };
  // The delay is the backoff doubled once per attempt after the first: 5 s at attempt 3 gives 5 *
  // 2 * 2 = 20 s, and 40 min at attempt 2 would be 80 min, cut to 60. In the last case 2^39
  // seconds no longer fits in 64-bit nanoseconds, so the cap has to take effect before the
  // multiplication overflows.
  const std::vector<Case> cases = {
      {seconds(5), 1, seconds(5)},
      {seconds(5), 2, seconds(10)},
      {seconds(5), 3, seconds(20)},
      {std::chrono::minutes(40), 1, std::chrono::minutes(40)},
      {std::chrono::minutes(40), 2, std::chrono::hours(1)},
      {seconds(1), 40, std::chrono::hours(1)},
  };
  for (const Case& c : cases) EXPECT_EQ(RetryDelay(c.backoff, c.attempts), c.want) << c.attempts;
}

TEST_F(AdvanceTest, ConcurrencyOneDispatchesInPlanOrder) {
  Prepare(JobText("first", "internal", "a") + JobText("second", "internal", "b"), 1);
  Outcome o = Advance();
  ASSERT_FALSE(o.Err) << o.Err.Message();
  // Both jobs are ready, but the single slot goes to the one listed first.
  ASSERT_EQ(o.Res->Internal.size(), 1u);
  EXPECT_EQ(o.Res->Internal[0].Get("job")->GetString("id"), "first");
  const Attempt& a = Job(o, "first").Attempts.back();
  // No supervisor run stands behind an internal job, so the run id stays empty. The deadline below
  // is the plan's 1m timeout added to the start.
  EXPECT_EQ(a.RunID, "");
  EXPECT_EQ(a.DeadlineAt, a.StartedAt + std::chrono::minutes(1));
  EXPECT_EQ(Job(o, "second").Status, "queued");
  // Nothing free: nothing more.
  Outcome idle = Advance();
  ASSERT_FALSE(idle.Err);
  EXPECT_TRUE(idle.Res->Internal.empty());
  EXPECT_TRUE(idle.Res->RunIDs.empty());
  testing::WriteFile(ws_ + "/a/first/o", "done");
  // Accepting frees the slot, which lets the next Advance hand out the second job.
  ASSERT_FALSE(engine_.Accept(ctx_, "first", Success(a.ID, "first/o", "a")).Err);
  Outcome next = Advance();
  ASSERT_EQ(next.Res->Internal.size(), 1u);
  EXPECT_EQ(next.Res->Internal[0].Get("job")->GetString("id"), "second");
}

TEST_F(AdvanceTest, InternalDeadlineMakesTheJobUncertain) {
  Prepare(JobText("j", "internal", "a"));
  ASSERT_FALSE(Advance().Err);
  // Two minutes in, past the one-minute deadline. Status alone notices it, without an Advance.
  now_ = kStart + std::chrono::minutes(2);
  Outcome s = engine_.Status(ctx_);
  ASSERT_FALSE(s.Err);
  EXPECT_EQ(Job(s, "j").Status, "uncertain");
  EXPECT_EQ(Job(s, "j").Reason,
            "internal deadline exceeded; cancellation and settlement require harness evidence");
  // Nobody has shown that the work stopped, so the attempt stays unsettled.
  EXPECT_FALSE(Job(s, "j").Attempts.back().Settled);
}

TEST_F(AdvanceTest, SupervisedRunIsReconciledFromItsRecord) {
  struct Case {
    std::string status;
    std::optional<int64_t> exit_code;
    std::string job_status;
    std::string error_class;
  };
  // Of the completed entries, exit code 0 alone leads to acceptance; 1 and a missing code both
  // fail. A timeout is retried because the plan lists that class, while "orphaned" stays uncertain
  // since the outcome is not known.
  const std::vector<Case> cases = {
      {"completed", 0, "awaiting-accept", ""},
      {"completed", 1, "failed", ""},
      {"completed", std::nullopt, "failed", ""},
      {"timed-out", std::nullopt, "retry-wait", "timeout"},
      {"failed", 2, "failed", ""},
      {"orphaned", std::nullopt, "uncertain", ""},
      {"running-quiet", std::nullopt, "dispatched", ""},
  };
  for (const Case& c : cases) {
    testing::TempDir d;
    engine_.RunDir = d.Join("run");
    // Drops the previous case's entry, which is bound to another attempt.
    backend_->record = {};
    Prepare(JobText("cli", "shell", "a", "    retry: {max_attempts: 2, backoff: 5s, classes: [timeout]}\n"));
    Outcome o = Advance();
    ASSERT_FALSE(o.Err) << o.Err.Message();
    ASSERT_EQ(o.Res->RunIDs.size(), 1u);
    const Attempt& a = Job(o, "cli").Attempts.back();
    EXPECT_EQ(a.RunID, o.Res->RunIDs[0]);
    ASSERT_EQ(backend_->last_graph.Jobs.size(), 1u);
    EXPECT_EQ(backend_->last_graph.Jobs[0].Command, "/bin/true");
    EXPECT_EQ(backend_->last_graph.Jobs[0].AttemptId, a.ID);
    // The plan's 1m in milliseconds.
    EXPECT_EQ(backend_->last_graph.Jobs[0].TimeoutMs, 60000);
    // The entry has to name the attempt the engine just created; another id is treated as a
    // mismatch, as the next test shows.
    backend_->Entry("cli", a.ID, c.status, c.exit_code);
    Outcome s = engine_.Status(ctx_);
    ASSERT_FALSE(s.Err);
    EXPECT_EQ(Job(s, "cli").Status, c.job_status) << c.status;
    const Attempt& after = Job(s, "cli").Attempts.back();
    EXPECT_EQ(after.ErrorClass, c.error_class) << c.status;
    if (c.job_status == "retry-wait") {
      // First failure, so the wait is the plain 5 s backoff, counted from the unmoved clock.
      EXPECT_EQ(*Job(s, "cli").NextRetryAt, kStart + seconds(5));
      EXPECT_EQ(after.Status, "timed-out");
    }
  }
}

TEST_F(AdvanceTest, ReconciliationFaultsMarkOnlyTheFirstJob) {
  Prepare(JobText("one", "shell", "a") + JobText("two", "shell", "b"));
  Outcome o = Advance();
  ASSERT_FALSE(o.Err);
  const Attempt& a1 = Job(o, "one").Attempts.back();
  // Both jobs were launched in one run. The failed lookup marks the first and leaves the second
  // dispatched, with no second lookup.
  backend_->reconcile_error = orch::ErrUnsupportedPlatform();
  Outcome s = engine_.Status(ctx_);
  EXPECT_EQ(Job(s, "one").Status, "uncertain");
  EXPECT_EQ(Job(s, "one").Reason, "supervisor reconciliation unavailable");
  EXPECT_EQ(Job(s, "two").Status, "dispatched");
  EXPECT_EQ(backend_->reconciles, 1);  // one run, looked up once
  backend_->reconcile_error = {};
  // A digest that is set is returned as it is, so it differs from the one the engine expects.
  backend_->record.LaunchDigestValue = std::string(64, '0');
  EXPECT_EQ(Job(engine_.Status(ctx_), "one").Reason, "supervisor launch digest mismatch");
  backend_->record.LaunchDigestValue.clear();
  // The first job was uncertain until now. With a usable record it moves on, so "uncertain" can be
  // left through reconciliation.
  backend_->Entry("one", a1.ID, "completed", 0);
  // The entry names a foreign attempt, and its exit code 0 must not be credited to this job.
  backend_->Entry("two", "someone-else", "completed", 0);
  Outcome m = engine_.Status(ctx_);
  EXPECT_EQ(Job(m, "one").Status, "awaiting-accept");
  EXPECT_EQ(Job(m, "two").Status, "uncertain");
  EXPECT_EQ(Job(m, "two").Reason, "supervisor attempt mismatch");
}

TEST_F(AdvanceTest, LaunchRefusals) {
  Prepare(JobText("cli", "shell", "a") + JobText("native", "internal", "b"));
  backend_->spawn_error = orch::ErrUnsupportedPlatform();
  Outcome o = Advance();
  // Error and result come together: the refused launch is reported, and the internal job
  // dispatched in the same call is still handed out.
  ASSERT_TRUE(o.Err);
  EXPECT_EQ(o.Err.Message(), "orchestrate: unsupported platform (requires darwin)");
  ASSERT_TRUE(o.Res);
  EXPECT_TRUE(o.Res->RunIDs.empty());
  EXPECT_EQ(o.Res->Internal.size(), 1u);
  EXPECT_EQ(Job(o, "cli").Status, "blocked");
  EXPECT_EQ(Job(o, "cli").Attempts.back().ErrorClass, "unsupported_platform");
  // An unsupported platform means that nothing was started, so the attempt can be closed at once
  // and the job is blocked.
  EXPECT_TRUE(Job(o, "cli").Attempts.back().Settled);
  EXPECT_EQ(Current().Jobs.at("cli").Status, "blocked");

  testing::TempDir d;
  engine_.RunDir = d.Join("run");
  Prepare(JobText("cli", "shell", "a"));
  // This error does not tell whether a process was started. The run id is therefore kept, and the
  // job stays uncertain and unsettled instead of being closed.
  backend_->spawn_error = Error::New("socket vanished");
  Outcome u = Advance();
  EXPECT_EQ(u.Err.Message(), "socket vanished");
  EXPECT_EQ(u.Res->RunIDs.size(), 1u);
  EXPECT_EQ(Job(u, "cli").Status, "uncertain");
  EXPECT_FALSE(Job(u, "cli").Attempts.back().Settled);

  testing::TempDir d2;
  engine_.RunDir = d2.Join("run");
  // Without a backend the engine still prepares the plan; the lack shows when a supervised job is
  // to be launched.
  engine_.Backend = nullptr;
  Prepare(JobText("cli", "shell", "a"));
  EXPECT_EQ(Advance().Err.Message(), "CLI supervisor backend unavailable");
}

TEST_F(AdvanceTest, AttemptIdFailureSavesNothing) {
  Prepare(JobText("j", "internal", "a"));
  std::string before = testing::ReadFile(engine_.RunDir + "/state.json");
  // Installed after Prepare, so the failure strikes while Advance creates the attempt id, which
  // draws on the same source as run ids.
  orch::SetRunIDSourceForTest([](unsigned char*, size_t) { return Error::New("no entropy"); });
  Outcome o = Advance();
  // Restored before the checks, so that later tests get working ids whatever happens below.
  orch::SetRunIDSourceForTest(nullptr);
  EXPECT_FALSE(o.Res);
  EXPECT_EQ(o.Err.Message(), "orchestrate: generate run id: no entropy");
  // Identical bytes show that no half-made attempt reached the disk.
  EXPECT_EQ(testing::ReadFile(engine_.RunDir + "/state.json"), before);
}

TEST_F(AdvanceTest, FailedReceiptRetriesAfterBackoffWithAnUnchangedWorkspace) {
  Prepare(JobText("j", "internal", "a", "    retry: {max_attempts: 3, backoff: 5s, classes: [timeout]}\n"));
  // Copies the id out, since the temporary Outcome is gone after this statement.
  std::string id = Advance().Res->Run.Jobs.at("j").Attempts.back().ID;
  Outcome r = engine_.Accept(ctx_, "j", Failure(id, "timeout"));
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(Job(r, "j").Status, "retry-wait");
  EXPECT_EQ(Job(r, "j").Reason, "receipt reported success=false (error_class=timeout)");
  EXPECT_EQ(*Job(r, "j").NextRetryAt, kStart + seconds(5));
  // Not before its time.
  now_ = kStart + seconds(4);
  EXPECT_TRUE(Advance().Res->Internal.empty());
  // One second past the due time of kStart + 5 s; at 4 s nothing was handed out.
  now_ = kStart + seconds(6);
  Outcome second = Advance();
  ASSERT_EQ(second.Res->Internal.size(), 1u);
  std::string id2 = second.Res->Internal[0].GetString("attempt_id");
  Outcome r2 = engine_.Accept(ctx_, "j", Failure(id2, "timeout"));
  // The second failure doubles the wait: now_ is kStart + 6 s, so the job is due at kStart + 16 s.
  EXPECT_EQ(*Job(r2, "j").NextRetryAt, now_ + seconds(10));
  // A workspace changed during the backoff blocks the next attempt.
  testing::WriteFile(ws_ + "/a/j/partial", "half");
  // Reaches kStart + 17 s, past the due time, so the changed workspace is what stops the attempt
  // and not the backoff.
  now_ += seconds(11);
  Outcome blocked = Advance();
  EXPECT_EQ(Job(blocked, "j").Status, "blocked");
  EXPECT_EQ(Job(blocked, "j").Reason, "workspace changed during retry backoff");
}

TEST_F(AdvanceTest, RetryRefusals) {
  struct Case {
    std::string extra;
    std::string cls;
    std::string status;
    std::string reason;
  };
  // Four ways to be refused a retry: attempts used up at 1 of 1, a class the plan does not list, a
  // high-impact effect even with a listed class, and no class at all. The job fails at once in all
  // four, and the reason text differs where the effect is the cause.
  const std::vector<Case> cases = {
      {"    retry: {max_attempts: 1, classes: [timeout]}\n", "timeout", "failed",
       "receipt reported success=false (error_class=timeout)"},
      {"    retry: {max_attempts: 3, classes: [transient]}\n", "timeout", "failed",
       "receipt reported success=false (error_class=timeout)"},
      {"    retry: {max_attempts: 3, classes: [timeout]}\n    effect: high-impact-write\n"
       "    authority: ticket-1\n",
       "timeout", "failed", "external/destructive authority does not authorize automatic retry"},
      {"    retry: {max_attempts: 3, classes: [timeout]}\n", "", "failed",
       "receipt reported success=false"},
  };
  for (const Case& c : cases) {
    testing::TempDir d;
    engine_.RunDir = d.Join("run");
    Prepare(JobText("j", "internal", "a", c.extra));
    std::string id = Advance().Res->Run.Jobs.at("j").Attempts.back().ID;
    Outcome r = engine_.Accept(ctx_, "j", Failure(id, c.cls));
    ASSERT_FALSE(r.Err) << r.Err.Message();
    EXPECT_EQ(Job(r, "j").Status, c.status) << c.extra;
    EXPECT_EQ(Job(r, "j").Reason, c.reason) << c.extra;
    EXPECT_EQ(Job(r, "j").Attempts.back().Status, "failed");
  }
  // A failed attempt that touched its owned paths is never retried.
  testing::TempDir d;
  engine_.RunDir = d.Join("run");
  Prepare(JobText("j", "internal", "a", "    retry: {max_attempts: 3, classes: [timeout]}\n"));
  std::string id = Advance().Res->Run.Jobs.at("j").Attempts.back().ID;
  // Lies below the job's owned path "j". Class and attempt count would both allow a retry here, so
  // the leftover file alone decides.
  testing::WriteFile(ws_ + "/a/j/half", "x");
  Outcome r = engine_.Accept(ctx_, "j", Failure(id, "timeout"));
  EXPECT_EQ(Job(r, "j").Reason, "partial mutation or changed inputs require explicit recovery");
}

TEST_F(AdvanceTest, HandoffCopiesAcceptedArtifactsOnce) {
  std::string consumer = JobText("use", "internal", "b") ;
  // Inserted ahead of the outputs key, so the new keys belong to the same job entry. The input
  // names the producing job and its path; the copy lands at use/data below the consumer's own cwd.
  consumer.insert(consumer.find("    outputs"),
                  "    depends_on: [make]\n    inputs: [{path: use/data, from_job: make, from_path: make/o}]\n");
  Prepare(JobText("make", "internal", "a") + consumer);
  std::string id = Advance().Res->Run.Jobs.at("make").Attempts.back().ID;
  testing::WriteFile(ws_ + "/a/make/o", "payload");
  ASSERT_FALSE(engine_.Accept(ctx_, "make", Success(id, "make/o", "a")).Err);
  // A single Advance copies the input and dispatches the consumer.
  Outcome o = Advance();
  ASSERT_FALSE(o.Err) << o.Err.Message();
  EXPECT_EQ(Job(o, "use").Status, "dispatched");
  EXPECT_EQ(testing::ReadFile(ws_ + "/b/use/data"), "payload");
  struct stat st {};
  ::stat((ws_ + "/b/use/data").c_str(), &st);
  // The copy is readable and writable by the owner alone; the mask drops the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A destination holding other bytes is never overwritten.
  testing::TempDir d;
  // The second half is a new run over the same workspace, so files left by the first are cleared
  // or replaced before Prepare.
  engine_.RunDir = d.Join("run");
  fs::remove(ws_ + "/b/use/data");
  testing::WriteFile(ws_ + "/b/use/data", "mine");
  fs::remove(ws_ + "/a/make/o");
  Prepare(JobText("make", "internal", "a") + consumer);
  id = Advance().Res->Run.Jobs.at("make").Attempts.back().ID;
  testing::WriteFile(ws_ + "/a/make/o", "payload");
  ASSERT_FALSE(engine_.Accept(ctx_, "make", Success(id, "make/o", "a")).Err);
  Outcome refused = Advance();
  EXPECT_EQ(Job(refused, "use").Status, "blocked");
  EXPECT_EQ(Job(refused, "use").Reason, "handoff refuses to overwrite destination use/data");
  // The consumer is blocked and the bytes already there survive.
  EXPECT_EQ(testing::ReadFile(ws_ + "/b/use/data"), "mine");
}

TEST_F(AdvanceTest, VerificationRunsThroughTheSupervisor) {
  Prepare(JobText("j", "internal", "a",
                  "    verification: [{command: /bin/echo, args: [one]}, {command: /bin/true}]\n"));
  std::string id = Advance().Res->Run.Jobs.at("j").Attempts.back().ID;
  testing::WriteFile(ws_ + "/a/j/o", "out");
  // The receipt is in order, but the checks must run first. Accept launches them and returns the
  // pending error along with a result.
  Outcome pending = engine_.Accept(ctx_, "j", Success(id, "j/o", "a"));
  ASSERT_TRUE(pending.Err);
  EXPECT_TRUE(errors::Is(pending.Err, ErrVerificationPending()));
  ASSERT_EQ(backend_->spawned.size(), 1u);
  // Refers to the backend's last graph and is read before the next Accept, whose reconciliation
  // replaces it.
  const auto& g = backend_->last_graph;
  ASSERT_EQ(g.Jobs.size(), 2u);
  EXPECT_EQ(g.Jobs[0].Id, "check-1");
  // The commands are chained and run one at a time in plan order: check-2 waits for check-1.
  EXPECT_EQ(g.Jobs[1].DependsOn, std::vector<std::string>{"check-1"});
  EXPECT_EQ(g.Jobs[1].Runtime, "verification");
  EXPECT_EQ(g.Concurrency, 1);
  EXPECT_EQ(Job(pending, "j").Status, "awaiting-accept");
  EXPECT_EQ(Job(pending, "j").Attempts.back().Verification->Status, "running");
  // Repeated, the settled run is collected and the job accepted; no second
  // launch.
  backend_->Entry("check-1", id, "completed", 0);
  // Check entries are bound to the job's own attempt id, not to an id of their own.
  backend_->Entry("check-2", id, "completed", 0);
  // The same call with the same receipt now finds the finished run. Callers complete a pending
  // acceptance by repeating it.
  Outcome done = engine_.Accept(ctx_, "j", Success(id, "j/o", "a"));
  ASSERT_FALSE(done.Err) << done.Err.Message();
  EXPECT_EQ(backend_->spawned.size(), 1u);
  EXPECT_EQ(Job(done, "j").Status, "success");
  EXPECT_EQ(Job(done, "j").Attempts.back().Checks, "pass");
  EXPECT_EQ(Job(done, "j").Attempts.back().Verification->Status, "success");
}

TEST_F(AdvanceTest, AcceptanceRefusals) {
  Prepare(JobText("j", "internal", "a"));
  // Nothing has been advanced yet, so there is no attempt for a receipt to name.
  EXPECT_EQ(engine_.Accept(ctx_, "j", Failure("x", "")).Err.Message(), "job has no dispatched attempt");
  std::string id = Advance().Res->Run.Jobs.at("j").Attempts.back().ID;
  EXPECT_EQ(engine_.Accept(ctx_, "j", Failure("other", "")).Err.Message(),
            "receipt attempt does not match current attempt");
  // Reaccept is reserved for stale jobs and cannot stand in for Accept on a dispatched one.
  EXPECT_EQ(engine_.Reaccept(ctx_, "j", Failure(id, "")).Err.Message(),
            "re-acceptance only recovers a stale job; job status is dispatched");
  testing::WriteFile(ws_ + "/a/j/o", "out");
  Receipt wrong = Success(id, "j/o", "a");
  // The file exists and the attempt matches, so the digest is the one thing wrong. The refusal
  // leaves the job dispatched, open to a correct receipt.
  wrong.Artifacts[0].SHA256 = std::string(64, 'a');
  EXPECT_TRUE(engine_.Accept(ctx_, "j", wrong).Err);
  EXPECT_EQ(Current().Jobs.at("j").Status, "dispatched");
}


TEST_F(AdvanceTest, DependentOfAReacceptedJobNeedsItsOwnRecovery) {
  std::string user = JobText("u", "internal", "b");
  // Adds the dependency without an input: "u" relies on "m" having been accepted but copies
  // nothing from it.
  user.insert(user.find("    outputs"), "    depends_on: [m]\n");
  Prepare(JobText("m", "internal", "a") + user);
  std::string mid = Advance().Res->Run.Jobs.at("m").Attempts.back().ID;
  testing::WriteFile(ws_ + "/a/m/o", "v1");
  ASSERT_FALSE(engine_.Accept(ctx_, "m", Success(mid, "m/o", "a")).Err);
  std::string uid = Advance().Res->Run.Jobs.at("u").Attempts.back().ID;
  testing::WriteFile(ws_ + "/b/u/o", "report");
  ASSERT_FALSE(engine_.Accept(ctx_, "u", Success(uid, "u/o", "b")).Err);

  // Editing an accepted output makes its job stale, and the dependent with it, at the next Status.
  testing::WriteFile(ws_ + "/a/m/o", "v2");
  Outcome s = engine_.Status(ctx_);
  EXPECT_EQ(Job(s, "m").Status, "stale");
  EXPECT_EQ(Job(s, "u").Reason, "dependency evidence is stale");
  // The receipt is built anew and carries the digest of "v2", yet plain Accept still refuses: a
  // stale job needs the explicit call.
  Outcome plain = engine_.Accept(ctx_, "m", Success(mid, "m/o", "a"));
  ASSERT_TRUE(plain.Err);
  EXPECT_TRUE(errors::Is(plain.Err, ErrStaleJob()));
  EXPECT_FALSE(plain.Res);
  EXPECT_EQ(engine_.Reaccept(ctx_, "m", Failure(mid, "")).Err.Message(),
            "re-acceptance requires a success receipt naming the current artifact digests");
  Outcome re = engine_.Reaccept(ctx_, "m", Success(mid, "m/o", "a"));
  ASSERT_FALSE(re.Err) << re.Err.Message();
  EXPECT_EQ(Job(re, "m").Status, "success");
  EXPECT_EQ(Job(re, "m").Attempts.back().ReacceptedAt, std::vector<Time>{kStart});
  // Recovering "m" does not bring "u" back, since "u" was accepted against the evidence of "v1".
  // The reason changes to say so.
  EXPECT_EQ(Job(re, "u").Status, "stale");
  EXPECT_EQ(Job(re, "u").Reason, "dependency was accepted again with different evidence");
  // u's own re-acceptance records m's new evidence.
  Outcome ur = engine_.Reaccept(ctx_, "u", Success(uid, "u/o", "b"));
  ASSERT_FALSE(ur.Err) << ur.Err.Message();
  EXPECT_EQ(Job(ur, "u").Status, "success");
  // The stored evidence of the dependency is now that of the new "m", which is what lets "u" count
  // as current again.
  EXPECT_EQ(Job(ur, "u").DependencyEvidence.at("m"), EvidenceDigestOf(ur.Res->Run, "m"));
}

TEST_F(AdvanceTest, RefusedReverificationLeavesTheJobStale) {
  Prepare(JobText("j", "internal", "a", "    verification: [{command: /bin/true}]\n"));
  std::string id = Advance().Res->Run.Jobs.at("j").Attempts.back().ID;
  testing::WriteFile(ws_ + "/a/j/o", "out");
  // The first call launches the check and ends with the pending error; the second one below
  // collects it.
  ASSERT_TRUE(engine_.Accept(ctx_, "j", Success(id, "j/o", "a")).Err);  // pending
  backend_->Entry("check-1", id, "completed", 0);
  Outcome ok = engine_.Accept(ctx_, "j", Success(id, "j/o", "a"));
  ASSERT_FALSE(ok.Err) << ok.Err.Message();
  // A copy, kept to compare with the state read from disk after the failed re-acceptance.
  VerificationState accepted = *Job(ok, "j").Attempts.back().Verification;
  testing::WriteFile(ws_ + "/a/j/o", "changed");
  // Makes the launch of the repeated check fail.
  backend_->spawn_error = orchestrate::ErrUnsupportedPlatform();
  Outcome re = engine_.Reaccept(ctx_, "j", Success(id, "j/o", "a"));
  ASSERT_TRUE(re.Err);
  EXPECT_EQ(re.Err.Message(), "orchestrate: unsupported platform (requires darwin)");
  State st = Current();
  const JobState& js = st.Jobs.at("j");
  EXPECT_EQ(js.Status, "stale");
  const Attempt& a = js.Attempts.back();
  // The refused attempt must leave no trace of being in progress, or the job would look as if a
  // re-acceptance were still under way.
  EXPECT_FALSE(a.ReacceptPending);
  ASSERT_TRUE(a.Verification);
  // The verification that backed the original acceptance stays the current one. The failed repeat
  // is filed under PriorVerifications with a run id of its own.
  EXPECT_EQ(*a.Verification, accepted);
  EXPECT_EQ(a.Checks, "pass");
  ASSERT_FALSE(a.PriorVerifications.empty());
  EXPECT_EQ(a.PriorVerifications.back().Status, "failed");
  EXPECT_NE(a.PriorVerifications.back().RunID, accepted.RunID);
}


TEST_F(AdvanceTest, ReacceptanceRefusalsAndNoOps) {
  // Declared inputs have to exist before Prepare, and this content is what the attempt is later
  // measured against.
  testing::WriteFile(ws_ + "/a/spec.txt", "v1");
  std::string job = JobText("j", "internal", "a");
  job.insert(job.find("    outputs"), "    inputs: [{path: spec.txt}]\n");
  std::string user = JobText("u", "internal", "b");
  user.insert(user.find("    outputs"), "    depends_on: [j]\n");
  Prepare(job + user);
  std::string id = Advance().Res->Run.Jobs.at("j").Attempts.back().ID;
  testing::WriteFile(ws_ + "/a/j/o", "out");
  ASSERT_FALSE(engine_.Accept(ctx_, "j", Success(id, "j/o", "a")).Err);
  // Re-accepting an accepted job changes nothing and writes nothing.
  std::string before = testing::ReadFile(engine_.RunDir + "/state.json");
  // The job is already a success and its evidence is unchanged, so the call succeeds without
  // touching the state file.
  Outcome same = engine_.Reaccept(ctx_, "j", Success(id, "j/o", "a"));
  ASSERT_FALSE(same.Err);
  EXPECT_EQ(Job(same, "j").Status, "success");
  EXPECT_EQ(testing::ReadFile(engine_.RunDir + "/state.json"), before);

  // A stale dependency holds its dependent back.
  testing::WriteFile(ws_ + "/a/spec.txt", "v2");
  // "j" had been accepted, so "u" would be due now. Advance rechecks the evidence first, finds the
  // changed input and keeps "u" queued.
  Outcome held = Advance();
  EXPECT_EQ(Job(held, "j").Status, "stale");
  EXPECT_EQ(Job(held, "u").Status, "queued");
  EXPECT_TRUE(held.Res->Internal.empty());
  // A changed declared input needs a new run.
  EXPECT_EQ(engine_.Reaccept(ctx_, "j", Success(id, "j/o", "a")).Err.Message(),
            "declared inputs changed since the attempt ran; prepare a new run to redo this job");
  // Putting the input back restores the job without a command.
  testing::WriteFile(ws_ + "/a/spec.txt", "v1");
  // Staleness follows from comparing fingerprints, so the old bytes are enough for Status to
  // restore success.
  EXPECT_EQ(Job(engine_.Status(ctx_), "j").Status, "success");
}


TEST(SupervisorBackend, RefusesWhereProcessesCannotBeSupervised) {
  // The refusals below hold where the build cannot supervise processes, so the test is skipped
  // elsewhere.
  if (orch::SupervisionSupported()) GTEST_SKIP() << "this build supervises processes";
  testing::TempDir d;
  auto backend = NewBackend(d.Join("home"));
  orch::JobGraph g;
  g.Jobs.push_back(orch::JobSpec{"a", "/bin/true"});
  auto spawned = backend->Spawn(ctx::Context::Background(), std::string(32, 'a'), g);
  ASSERT_FALSE(spawned.ok());
  EXPECT_TRUE(errors::Is(spawned.error(), orch::ErrUnsupportedPlatform()));
  auto rec = backend->Reconcile(ctx::Context::Background(), std::string(32, 'a'), g);
  ASSERT_FALSE(rec.ok());
  EXPECT_EQ(rec.error().Message(), "orchestrate: unsupported platform (requires darwin)");
  // The refusal comes before anything is written: not even the home folder is created.
  EXPECT_FALSE(std::filesystem::exists(d.Join("home")));
}


TEST_F(AdvanceTest, StalenessFlowsDownAChainAndBackInOneOperation) {
  // SetUp creates the folders of "a" and "b" alone.
  fs::create_directories(ws_ + "/c");
  std::string b = JobText("b", "internal", "b");
  b.insert(b.find("    outputs"), "    depends_on: [a]\n");
  std::string c = JobText("c", "internal", "c");
  c.insert(c.find("    outputs"), "    depends_on: [b]\n");
  Prepare(JobText("a", "internal", "a") + b + c);
  for (const auto& [id, cwd] : std::vector<std::pair<std::string, std::string>>{
           {"a", "a"}, {"b", "b"}, {"c", "c"}}) {
    Outcome o = Advance();
    // Although concurrency is 4, one job is ready per round, because each waits for the one before
    // it to be accepted.
    ASSERT_EQ(o.Res->Internal.size(), 1u) << id;
    std::string attempt = o.Res->Internal[0].GetString("attempt_id");
    testing::WriteFile(ws_ + "/" + cwd + "/" + id + "/o", id);
    ASSERT_FALSE(engine_.Accept(ctx_, id, Success(attempt, id + "/o", cwd)).Err) << id;
  }
  fs::remove(ws_ + "/a/a/o");  // deleting an output is an edit too
  // One Status call carries staleness along the whole chain. "a" names its own changed
  // fingerprint, while "b" and "c" point to their dependency.
  Outcome s = engine_.Status(ctx_);
  EXPECT_EQ(Job(s, "a").Reason, "accepted workspace or artifact fingerprint changed");
  EXPECT_EQ(Job(s, "b").Reason, "dependency evidence is stale");
  EXPECT_EQ(Job(s, "c").Status, "stale");
  EXPECT_EQ(Job(s, "c").Reason, "dependency evidence is stale");
  // Same content as the loop wrote, so the digest matches again and a single Status restores all
  // three jobs without any receipt.
  testing::WriteFile(ws_ + "/a/a/o", "a");
  Outcome back = engine_.Status(ctx_);
  for (const char* id : {"a", "b", "c"}) EXPECT_EQ(Job(back, id).Status, "success") << id;
}

}  // namespace
}  // namespace zv::orchestrateplan
