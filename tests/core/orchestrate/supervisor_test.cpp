/*
 * Tests how the supervisor decides what a recorded run is doing now, with the clock, process
 * table, output times, socket and peer check all replaced by fixture fields. A request first tries
 * the recorded worker's control socket; for status, an unusable answer leads back to the saved
 * record, whose jobs are reclassified from process identity and output age. Stopping has no such
 * fallback, and resuming also compares the launch digest and refuses while the worker lives. Tests
 * save the fixture's record first, then alter the fake process table or the response and look at
 * both the returned record and the file.
 */
#include "core/orchestrate/supervisor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/testenv.h"

namespace zv::orchestrate {
namespace {

namespace fs = std::filesystem;

const std::string kID = "0123456789abcdef0123456789abcdef";
// The fixture's frozen present; output ages and heartbeats are measured from it.
const Time kNow = Time(std::chrono::seconds(1800000000));

// A connection that answers with a fixed response and records the request.
class FakeConn : public ControlConn {
 public:
  // request is borrowed, so the string has to outlive the connection. The fixture passes its own
  // member.
  FakeConn(std::string response, std::string* request) : response_(std::move(response)), request_(request) {}
  std::string Kind() const override { return "unix"; }
  // Appends, so a request sent in several writes is still recorded whole. Requests from later
  // connections pile up in the same string.
  Error Write(std::string_view b) override {
    request_->append(b);
    return {};
  }
  Error CloseWrite() override { return {}; }
  // Ignores the deadline and returns the whole response at once.
  Result<std::string> ReadAll(std::chrono::steady_clock::time_point) override { return response_; }

 private:
  std::string response_;
  std::string* request_;
};

// args changes job "a" alone, which gives the resume test a graph with a different digest. The env
// of "a" is listed out of alphabetical order, and the resume test reverses it to show that listing
// order does not count.
JobGraph Graph(std::vector<std::string> args = {"-c", "x"}) {
  JobGraph g;
  JobSpec a;
  a.Id = "a";
  a.Command = "sh";
  a.Args = std::move(args);
  a.Env = {"B=2", "A=1"};
  JobSpec b;
  b.Id = "b";
  b.Command = "true";
  g.Jobs = {a, b};
  return g;
}

// Members are public because the case lambdas reach them through a SupervisorTest reference, which
// protected access would not allow from the derived test class.
class SupervisorTest : public ::testing::Test {
 public:
  // Also called by hand between table cases. It restores the hooks, the process table and the
  // record, but leaves output_ and now_ as they were, so a case that depends on output age has to
  // set output_ itself.
  void SetUp() override {
    home_ = dir_.Join("home");
    sup_.Runs = Store{home_};
    sup_.Clock = [this] { return now_; };
    // A pid missing from the table gives ErrRunNotFound, which the supervisor reads as "process
    // gone". Other errors mean that it could not tell.
    sup_.Inspector.InspectProcess = [this](const ctx::Context&, int64_t pid) -> Result<ProcessIdentity> {
      auto it = procs_.find(pid);
      if (it == procs_.end()) return ErrRunNotFound();
      return it->second;
    };
    sup_.Observer.OutputModTime = [this](const std::string&) -> Result<OutputModTimeResult> {
      return output_;
    };
    procs_.clear();
    rec_ = RunRecord{};
    rec_.RunID = kID;
    // The digest of the default graph, so resuming with Graph() matches.
    rec_.LaunchDigestValue = Digest(Graph());
    // Pid 900 is not in the process table, so the worker counts as dead until a test adds it.
    rec_.Worker = {900, "wfp", 1, "w.sock"};
    JobRunState a;
    a.JobID = "a";
    a.Status = "running-quiet";
    a.Identity = {100, 100, "afp"};
    a.OutputRelPath = "a.log";
    JobRunState b;
    b.JobID = "b";
    b.Status = "completed";
    b.ExitCode = 0;
    rec_.Jobs["a"] = a;
    rec_.Jobs["b"] = b;
    // Same pid, group and fingerprint as recorded for job "a", which makes that job alive by
    // default.
    procs_[100] = {100, 100, "afp"};
  }
  // The ASSERT ends this helper alone; the calling test carries on after a failed save.
  void Save() { ASSERT_FALSE(sup_.Runs.Save(rec_)); }
  // Makes the worker reachable: dialing hands out a new connection with this response. The peer
  // check reads verify_error_ when it runs, and an empty error accepts the peer.
  void Respond(std::string response) {
    sup_.Dial = [this, response](const ctx::Context&, const std::string& path,
                                 std::chrono::milliseconds) -> Result<std::unique_ptr<ControlConn>> {
      dialed_ = path;
      return std::unique_ptr<ControlConn>(new FakeConn(response, &request_));
    };
    sup_.Verifier.VerifyPeer = [this](ControlConn&, const ProcessIdentity& want) -> Error {
      verified_ = want;
      return verify_error_;
    };
  }
  // Returns an empty status on failure, so the caller's comparison fails instead of reading a
  // result that is not there.
  std::string StatusOf(const Result<RunRecord>& r, const std::string& job) {
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? r->Jobs.at(job)->Status : "";
  }

  testing::TempDir dir_;
  std::string home_;
  Supervisor sup_;
  RunRecord rec_;
  std::map<int64_t, ProcessIdentity> procs_;
  OutputModTimeResult output_;
  Time now_ = kNow;
  std::string request_, dialed_;
  ProcessIdentity verified_;
  Error verify_error_;
  ctx::Context ctx_ = ctx::Context::Background();
};

TEST_F(SupervisorTest, ReclassificationFromProcessAndOutput) {
  struct Case {
    std::string name;
    std::function<void(SupervisorTest&, JobRunState&)> setup;
    std::string want;
  };
  // Output counts as recent up to and including 30 seconds; 31 is quiet, and so is a time in the
  // future. A recorded LastOutputAt of one second ago beats a file time of one hour ago. A missing
  // or changed process means "orphaned", while a failed inspection means "unknown".
  const std::vector<Case> cases = {
      {"output 30 s old", [](SupervisorTest& t, JobRunState&) { t.output_ = {kNow - std::chrono::seconds(30), true}; },
       "running-recent-output"},
      {"output 31 s old", [](SupervisorTest& t, JobRunState&) { t.output_ = {kNow - std::chrono::seconds(31), true}; },
       "running-quiet"},
      {"output ahead of the clock", [](SupervisorTest& t, JobRunState&) { t.output_ = {kNow + std::chrono::seconds(3), true}; },
       "running-quiet"},
      {"recorded last output wins", [](SupervisorTest& t, JobRunState& j) {
         t.output_ = {kNow - std::chrono::hours(1), true};
         j.LastOutputAt = kNow - std::chrono::seconds(1);
       }, "running-recent-output"},
      {"no output file yet", [](SupervisorTest& t, JobRunState&) { t.output_ = {}; }, "running-quiet"},
      {"process gone", [](SupervisorTest& t, JobRunState&) { t.procs_.clear(); }, "orphaned"},
      {"pid reused", [](SupervisorTest& t, JobRunState&) { t.procs_[100].Fingerprint = "other"; }, "orphaned"},
      {"stopping and alive", [](SupervisorTest&, JobRunState& j) { j.Status = "stopping"; }, "stopping"},
      {"inspection fails", [](SupervisorTest& t, JobRunState&) {
         t.sup_.Inspector.InspectProcess = [](const ctx::Context&, int64_t) -> Result<ProcessIdentity> {
           return Error::New("permission denied");
         };
       }, "unknown"},
      {"preparing with live worker", [](SupervisorTest& t, JobRunState& j) {
         j.Identity = {};
         j.Status = "preparing";
         t.procs_[900] = {900, 0, "wfp"};
       }, "preparing"},
      {"preparing with worker gone", [](SupervisorTest&, JobRunState& j) {
         j.Identity = {};
         j.Status = "preparing";
       }, "unknown"},
      {"no process recorded", [](SupervisorTest&, JobRunState& j) { j.Identity = {}; }, "unknown"},
  };
  for (const Case& c : cases) {
    SetUp();
    // A copy, so the setup edits the job under test and leaves the record passed beside it alone.
    JobRunState job = *rec_.Jobs["a"];
    c.setup(*this, job);
    EXPECT_EQ(sup_.Reclassify(ctx_, kID, rec_, job), c.want) << c.name;
  }
}

TEST_F(SupervisorTest, StatusFallsBackToThePersistedRecord) {
  rec_.Worker = {};  // no worker recorded
  output_ = {kNow - std::chrono::seconds(5), true};
  Save();
  auto r = sup_.RequestStatus(ctx_, kID);
  EXPECT_EQ(StatusOf(r, "a"), "running-recent-output");
  // Reclassifying stamps the heartbeat with the supervisor's clock, and the next check shows that
  // the new status reached the file.
  EXPECT_EQ(r->Jobs.at("a")->Heartbeat, kNow);
  EXPECT_EQ(sup_.Runs.Load(kID)->Jobs.at("a")->Status, "running-recent-output");
  EXPECT_EQ(StatusOf(r, "b"), "completed");
}

TEST_F(SupervisorTest, SettledRunIsReturnedWithoutLockOrWrite) {
  rec_.Jobs["a"]->Status = "failed";
  Save();
  std::string root = *sup_.Runs.RunRoot(kID);
  std::string before = testing::ReadFile(root + "/state.json");
  auto r = sup_.Status(ctx_, kID);
  ASSERT_TRUE(r.ok());
  // The missing lock file is the sign that the lock was not taken: with "failed" and "completed"
  // there is nothing left to decide.
  EXPECT_FALSE(fs::exists(root + "/.orchestrate.lock"));
  EXPECT_EQ(testing::ReadFile(root + "/state.json"), before);
}

TEST_F(SupervisorTest, ControlCallsAndTheirFallbacks) {
  Save();
  RunRecord live = rec_;
  // Differs from the saved "running-quiet", so the status in a result tells which source answered.
  live.Jobs["a"]->Status = "stopping";
  std::string live_text = EncodeRecord(live);
  Respond(R"({"record":)" + live_text + "}");
  auto r = sup_.RequestStatus(ctx_, kID);
  EXPECT_EQ(StatusOf(r, "a"), "stopping");
  EXPECT_EQ(request_, R"({"protocol_version":1,"run_id":")" + kID + R"(","op":"status"})" "\n");
  EXPECT_EQ(dialed_, sup_.Runs.SocketBaseDir() + "/w.sock");
  // The peer is checked against the worker's recorded pid and fingerprint; the group id is left at
  // 0.
  EXPECT_EQ(verified_.PID, 900);
  EXPECT_EQ(verified_.PGID, 0);
  EXPECT_EQ(verified_.Fingerprint, "wfp");

  // These all fall back to the persisted record.
  struct Case {
    std::string response;
    Error verify;
  };
  // In turn: the worker-unreachable code, a reply without a record, a good record from a peer that
  // fails the check, and text that does not parse.
  const std::vector<Case> fallbacks = {
      {R"({"error":"gone","error_code":"worker-unreachable"})", {}},
      {R"({})", {}},
      {R"({"record":)" + live_text + "}", Error::New("peer is pid 7")},
      {"not json", {}},
  };
  for (const Case& c : fallbacks) {
    verify_error_ = c.verify;
    Respond(c.response);
    EXPECT_EQ(StatusOf(sup_.RequestStatus(ctx_, kID), "a"), "running-quiet") << c.response;
  }
  verify_error_ = {};
  // Any other error code is the worker's own answer, so it is passed on and the saved record is
  // not consulted.
  Respond(R"({"error":"worker says no","error_code":"busy"})");
  auto refused = sup_.RequestStatus(ctx_, kID);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "worker says no");

  // The default verifier of this platform trusts no peer.
  Respond(R"({"record":)" + live_text + "}");
  // Has to follow Respond, which installs an accepting verifier.
  sup_.Verifier = {};
  EXPECT_EQ(StatusOf(sup_.RequestStatus(ctx_, kID), "a"), "running-quiet");
  auto stop = sup_.RequestStop(ctx_, kID);
  ASSERT_FALSE(stop.ok());
  EXPECT_EQ(stop.error().Message(),
            "orchestrate: no live verified worker reachable for this run: run " + kID);
}

TEST_F(SupervisorTest, ResumeChecksTheLaunchGraphAndTheWorker) {
  Save();
  // Another listing order of jobs and env is the same launch.
  JobGraph reordered = Graph();
  // After the swap job "a" sits at index 1, so the next line reverses its env and not the empty
  // one of "b".
  std::swap(reordered.Jobs[0], reordered.Jobs[1]);
  std::reverse(reordered.Jobs[1].Env.begin(), reordered.Jobs[1].Env.end());
  auto ok = sup_.RequestResume(ctx_, kID, reordered);
  EXPECT_EQ(StatusOf(ok, "a"), "running-quiet");

  auto changed = sup_.RequestResume(ctx_, kID, Graph({"-c", "y"}));
  ASSERT_FALSE(changed.ok());
  EXPECT_TRUE(errors::Is(changed.error(), ErrLaunchDigestMismatch()));

  // Now the recorded worker is alive with a matching fingerprint. Resume must refuse and leave the
  // file's bytes as they were.
  procs_[900] = {900, 0, "wfp"};
  std::string before = testing::ReadFile(*sup_.Runs.StatePath(kID));
  auto live = sup_.Resume(ctx_, kID, Graph());
  ASSERT_FALSE(live.ok());
  EXPECT_TRUE(errors::Is(live.error(), ErrLiveWorker()));
  EXPECT_EQ(testing::ReadFile(*sup_.Runs.StatePath(kID)), before);

  procs_.clear();  // worker and job gone: the job is adopted as orphaned
  auto adopted = sup_.Resume(ctx_, kID, Graph());
  EXPECT_EQ(StatusOf(adopted, "a"), "orphaned");
  EXPECT_EQ(sup_.Runs.Load(kID)->Jobs.at("a")->Status, "orphaned");

  // An error other than "not found" leaves liveness open, and Resume stops there instead of
  // adopting the job.
  sup_.Inspector.InspectProcess = [](const ctx::Context&, int64_t) -> Result<ProcessIdentity> {
    return Error::New("ps failed");
  };
  // The adoption above saved "orphaned", so the running record is written again before the last
  // attempt.
  rec_.Jobs["a"]->Status = "running-quiet";
  Save();
  auto ambiguous = sup_.Resume(ctx_, kID, Graph());
  ASSERT_FALSE(ambiguous.ok());
  EXPECT_EQ(ambiguous.error().Message(),
            "orchestrate: run liveness is ambiguous, refusing to signal: ps failed");
}

TEST(Wrapper, RefusesWithoutCommandThenForThePlatform) {
  EXPECT_EQ(RunWrapper({}).Message(), "orchestrate: wrapper requires a command");
  // The command check comes before the platform check. The platform error is wrapped once, hence
  // the doubled prefix, and errors::Is still finds it.
  Error e = RunWrapper({"true"});
  EXPECT_TRUE(errors::Is(e, ErrUnsupportedPlatform()));
  EXPECT_EQ(e.Message(), "orchestrate: prepare clearance pipe: orchestrate: unsupported platform "
                         "(requires darwin)");
}

}  // namespace
}  // namespace zv::orchestrate
