/*
 * Runs the zv orchestrate commands through RunZv and checks exit codes, JSON envelopes, plain text
 * and the files left on disk. The plan tests share one path: a YAML plan is prepared into a run
 * directory, advance dispatches a job under an attempt id, the test writes that job's output
 * itself, and accept takes a receipt holding the output's digest. State passes between these
 * commands through the run directory and the git workspace, so the order of the calls matters. The
 * remaining tests feed hand-written run records to the read commands, or check how start, stop,
 * resume and probe refuse their input.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "core/orchestrateplan/paths.h"
#include "platform/procx/procx.h"
#include "support/testenv.h"

namespace zv::orchestratecmd {
namespace {

using zv::testing::ReadFile;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::TempDir;
using zv::testing::WriteFile;

namespace fs = std::filesystem;

// The -c settings go before the subcommand, where git expects them, and give commits an identity
// with signing off, so the result does not depend on the user's git configuration. A failed
// assertion returns from this helper alone; the calling test carries on with the failure recorded.
void Git(const std::string& dir, std::vector<std::string> args) {
  procx::RunSpec spec;
  spec.program = "git";
  spec.args = {"-C", dir, "-c", "user.name=t", "-c", "user.email=t@example.invalid",
               "-c", "commit.gpgsign=false"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  auto out = procx::Run(ctx::Context::Background(), spec);
  // Two levels are checked in this order: first that Run gave a result at all, since out is
  // dereferenced next, then that the result itself is ok, with git's error text shown if not.
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE(out->ok()) << out->err;
}

// GoogleTest builds a new fixture object for each test, so a test has its own temporary folder,
// home, repository and run path, and nothing carries over from one test to the next.
class OrchestrateCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.Join("home");
    ws_ = tmp_.Join("ws");
    fs::create_directories(home_);
    // The jobs use a/ as their working folder. Git does not track empty folders, so the README is
    // what gives the base commit something to hold; without it the commit would fail.
    fs::create_directories(ws_ + "/a");
    WriteFile(ws_ + "/README", "repo\n");
    Git(ws_, {"init", "-q"});
    Git(ws_, {"add", "-A"});
    Git(ws_, {"commit", "-q", "-m", "base"});
    // Only the path is chosen here. Creating the directory is left to prepare, and
    // PlanCommandRefusals relies on that when it checks that a failed prepare leaves nothing
    // behind.
    run_ = tmp_.Join("run");
  }
  RunResult Zv(const std::vector<std::string>& args) { return RunZv(home_, args); }
  std::string File(const std::string& name, const std::string& text) {
    std::string p = tmp_.Join(name);
    WriteFile(p, text);
    return p;
  }
  // A function that returns a value cannot use ASSERT, so undecodable output records a failure and
  // yields a default Value, and the caller keeps running.
  static json::Value Envelope(const RunResult& r) {
    auto v = json::Decode(r.out);
    EXPECT_TRUE(v.ok()) << r.out << r.err;
    return v.ok() ? *v : json::Value();
  }
  // Returns a copy because the pointer from Get leads into env, which is gone once the function
  // returns.
  static json::Value Data(const RunResult& r) {
    json::Value env = Envelope(r);
    const json::Value* d = env.Get("data");
    return d ? *d : json::Value();
  }
  static std::string JobStatus(const json::Value& data, const std::string& id) {
    const json::Value* j = data.Get("state") ? data.Get("state")->Get("jobs") : nullptr;
    j = j ? j->Get(id) : nullptr;
    return j ? j->GetString("status") : "<none>";
  }
  // Has none of the null checks of JobStatus, so the job must be present in the data; the tests
  // here compare its status first.
  static std::string JobReason(const json::Value& data, const std::string& id) {
    return data.Get("state")->Get("jobs")->Get(id)->GetString("reason");
  }
  // A two-job internal plan: build writes out/bin, test (after build) writes
  // report/r.
  std::string Plan(const std::string& extra_build = "") {
    // extra_build is spliced in right after the last key of build and before the next list item.
    // It therefore has to be whole lines, indented by four spaces and ending in a newline, such as
    // "    checks: [unit tests pass]\n". Output paths are relative to cwd, so out/bin is the file
    // a/out/bin in the workspace.
    return "version: 1\nconcurrency: 2\nworkspace_roots: [" + ws_ + "]\njobs:\n" +
           "  - id: build\n    runtime: internal\n    cwd: " + ws_ + "/a\n" +
           "    prompt: build it\n    timeout: 1h\n    expected_output: a binary\n"
           "    owned_paths: [out]\n    outputs: [{path: out/bin}]\n" + extra_build +
           "  - id: test\n    runtime: internal\n    cwd: " + ws_ + "/a\n" +
           "    prompt: test it\n    timeout: 1h\n    expected_output: a report\n"
           "    depends_on: [build]\n    owned_paths: [report]\n    outputs: [{path: report/r}]\n";
  }
  // The plan goes to a file first because prepare takes a path. A failure here does not stop the
  // calling test, whose later steps then fail as well.
  void Prepare(const std::string& plan) {
    RunResult r = Zv({"orchestrate", "prepare", File("jobs.yaml", plan), run_, "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  // The attempt id of the one internal dispatch of an advance.
  std::string AdvanceOne(const std::string& want_job) {
    // Concurrency is 2 in the shared plan, yet one dispatch is expected per call, because test
    // depends on build. With any other number of dispatches the failure is recorded and an empty
    // attempt id comes back.
    RunResult r = Zv({"orchestrate", "advance", run_, "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    json::Value d = Data(r);
    const json::Value* internal = d.Get("internal");
    if (internal == nullptr || internal->as_array().size() != 1) {
      ADD_FAILURE() << r.out;
      return "";
    }
    const json::Value& dispatch = internal->as_array()[0];
    EXPECT_EQ(dispatch.Get("job")->GetString("id"), want_job);
    return dispatch.GetString("attempt_id");
  }
  // The digest is taken from the file as it is on disk at this moment, so the output must be
  // written before the call. The receipt is named after the attempt, so a second call for the same
  // attempt overwrites the first receipt.
  std::string Receipt(const std::string& attempt, const std::string& path,
                      bool success = true) {
    std::string sha = orchestrateplan::Digest(ReadFile(ws_ + "/a/" + path));
    return File("receipt-" + attempt + ".json",
                std::string("{\"success\":") + (success ? "true" : "false") +
                    ",\"settled\":true,\"artifacts\":[{\"path\":\"" + path + "\",\"sha256\":\"" +
                    sha + "\"}]}");
  }
  // The exit code is left to the caller, since several tests expect a refusal. With reaccept the
  // same command line gains the flag that recovers a stale job.
  RunResult Accept(const std::string& job, const std::string& attempt, const std::string& receipt,
                   bool reaccept = false) {
    std::vector<std::string> args = {"orchestrate", "accept", run_,     job,     "--attempt",
                                     attempt,       "--result", receipt, "--json"};
    if (reaccept) args.push_back("--reaccept");
    return Zv(args);
  }
  // Expects exit code 0 even when jobs are stale; staleness is read from the data and not from the
  // exit code.
  json::Value Status() {
    RunResult r = Zv({"orchestrate", "plan-status", run_, "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return Data(r);
  }
  // build and test both accepted.
  void AcceptBoth() {
    // The order is fixed by the plan: build's output must exist before its receipt is made, and
    // build must be accepted before advance hands out test. The attempt ids are stored last, so
    // they stay empty if an earlier assertion returns.
    Prepare(Plan());
    std::string a = AdvanceOne("build");
    WriteFile(ws_ + "/a/out/bin", "binary v1");
    ASSERT_EQ(Accept("build", a, Receipt(a, "out/bin")).exit_code, 0);
    std::string t = AdvanceOne("test");
    WriteFile(ws_ + "/a/report/r", "all good");
    ASSERT_EQ(Accept("test", t, Receipt(t, "report/r")).exit_code, 0);
    build_attempt_ = a;
    test_attempt_ = t;
  }

  TempDir tmp_;
  // The two attempt ids are filled by AcceptBoth alone; tests that call Prepare directly keep the
  // id in a local variable.
  std::string home_, ws_, run_, build_attempt_, test_attempt_;
};

// Follows one job from dispatch to acceptance, repeats the acceptance to show that it changes
// nothing, and then checks that the dependent job becomes available.
TEST_F(OrchestrateCmd, InternalJobEndToEnd) {
  Prepare(Plan());
  std::string attempt = AdvanceOne("build");
  EXPECT_TRUE(std::regex_match(attempt, std::regex("[0-9a-f]{32}"))) << attempt;
  WriteFile(ws_ + "/a/out/bin", "binary");
  RunResult r = Accept("build", attempt, Receipt(attempt, "out/bin"));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  json::Value env = Envelope(r);
  EXPECT_EQ(env.GetString("kind"), "orchestrate.accept");
  json::Value d = Data(r);
  EXPECT_EQ(JobStatus(d, "build"), "success");
  const json::Value& a = d.Get("state")->Get("jobs")->Get("build")->Get("attempts")->as_array()[0];
  EXPECT_EQ(a.GetString("checks"), "not-requested");
  EXPECT_EQ(a.GetString("status"), "completed");
  EXPECT_EQ(a.GetString("result_verdict"), "accepted");
  // The newline count stands for the number of records: one acceptance has appended exactly one
  // line.
  std::string metrics = ReadFile(run_ + "/metrics.jsonl");
  EXPECT_EQ(std::count(metrics.begin(), metrics.end(), '\n'), 1) << metrics;

  // The same acceptance again writes nothing.
  std::string state = ReadFile(run_ + "/state.json");
  struct stat before {};
  ::stat((run_ + "/state.json").c_str(), &before);
  // The output is unchanged, so the receipt made here has the same content as the first one and
  // the call is a true repeat.
  RunResult again = Accept("build", attempt, Receipt(attempt, "out/bin"));
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(JobStatus(Data(again), "build"), "success");
  struct stat after {};
  ::stat((run_ + "/state.json").c_str(), &after);
  EXPECT_EQ(ReadFile(run_ + "/state.json"), state);
  // Comparing bytes alone would miss a state file replaced by an identical one through a rename.
  // The replacement would have a different inode, so an equal inode rules that out.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(ReadFile(run_ + "/metrics.jsonl"), metrics);

  // The dependent is dispatched only now; its plain view names the dispatch.
  RunResult plain = Zv({"orchestrate", "advance", run_});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_NE(plain.out.find("build: success\n"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("test: dispatched\n"), std::string::npos) << plain.out;
  EXPECT_TRUE(std::regex_search(plain.out, std::regex("Native dispatch test attempt=[0-9a-f]{32} "
                                                      "\\(use --json for payload\\)\n")))
      << plain.out;
}

// The ids are listed as b, a, Bz, so neither plan order nor a case-blind sort (a, b, Bz) can give
// the expected text.
TEST_F(OrchestrateCmd, PlainViewSortsJobsByIdBytes) {
  std::string plan = "version: 1\nworkspace_roots: [" + ws_ + "]\njobs:\n";
  for (const char* id : {"b", "a", "Bz"}) {
    // Every job owns a folder named after its id and declares its output inside it, which keeps
    // the owned paths of the three jobs apart.
    plan += std::string("  - id: ") + id + "\n    runtime: internal\n    cwd: " + ws_ +
            "/a\n    prompt: p\n    timeout: 1m\n    expected_output: x\n    owned_paths: [" + id +
            "]\n    outputs: [{path: " + id + "/o}]\n";
  }
  Prepare(plan);
  RunResult r = Zv({"orchestrate", "plan-status", run_});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Uppercase B is byte 0x42 and lowercase a is 0x61, so Bz comes before both a and b.
  EXPECT_EQ(r.out, "Bz: queued\na: queued\nb: queued\n");
  RunResult quiet = Zv({"orchestrate", "plan-status", run_, "--quiet"});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.out, "");
}

// A named check in the plan has no command to run. Acceptance still succeeds, and the attempt
// records "harness-attested" where a plan without checks records "not-requested".
TEST_F(OrchestrateCmd, HarnessChecksAreAttested) {
  Prepare(Plan("    checks: [unit tests pass]\n"));
  std::string a = AdvanceOne("build");
  WriteFile(ws_ + "/a/out/bin", "b");
  RunResult r = Accept("build", a, Receipt(a, "out/bin"));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Data(r).Get("state")->Get("jobs")->Get("build")->Get("attempts")->as_array()[0].GetString(
                "checks"),
            "harness-attested");
}

// Takes an accepted pair of jobs through the ways evidence can go stale: an edited output, which
// heals when the old bytes return, and a new commit, which needs an explicit re-acceptance of each
// job.
TEST_F(OrchestrateCmd, StalenessRestoresAndRecovers) {
  AcceptBoth();
  // An edited output makes the job stale and its dependent with it.
  WriteFile(ws_ + "/a/out/bin", "binary v2");
  // The two reasons tell cause from effect: build's own fingerprint changed, while test is stale
  // merely because build is.
  json::Value s = Status();
  EXPECT_EQ(JobStatus(s, "build"), "stale");
  EXPECT_EQ(JobReason(s, "build"), "accepted workspace or artifact fingerprint changed");
  EXPECT_EQ(JobStatus(s, "test"), "stale");
  EXPECT_EQ(JobReason(s, "test"), "dependency evidence is stale");
  // The earlier bytes bring both back in one operation.
  WriteFile(ws_ + "/a/out/bin", "binary v1");
  s = Status();
  EXPECT_EQ(JobStatus(s, "build"), "success");
  EXPECT_EQ(JobStatus(s, "test"), "success");

  // A new commit keeps it stale, whatever it holds.
  WriteFile(ws_ + "/notes", "n");
  // The notes file lies outside the owned paths of both jobs and the output bytes are as accepted,
  // so it is the commit itself that makes the jobs stale this time.
  Git(ws_, {"add", "-A"});
  Git(ws_, {"commit", "-q", "-m", "more"});
  s = Status();
  EXPECT_EQ(JobStatus(s, "build"), "stale");
  EXPECT_EQ(JobStatus(s, "test"), "stale");

  // The receipt is correct and the attempt is the accepted one, yet a plain accept is refused.
  // Stdout stays empty and the JSON error goes to stderr, which is why the code decodes err here
  // and not out.
  RunResult refused = Accept("build", build_attempt_, Receipt(build_attempt_, "out/bin"));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  auto err = json::Decode(refused.err);
  ASSERT_TRUE(err.ok()) << refused.err;
  EXPECT_EQ(err->GetString("error_code"), "conflict") << refused.err;
  EXPECT_NE(refused.err.find("stale job requires explicit recovery"), std::string::npos);

  RunResult recovered = Accept("build", build_attempt_, Receipt(build_attempt_, "out/bin"), true);
  ASSERT_EQ(recovered.exit_code, 0) << recovered.out << recovered.err;
  json::Value d = Data(recovered);
  EXPECT_EQ(JobStatus(d, "build"), "success");
  const json::Value& a = d.Get("state")->Get("jobs")->Get("build")->Get("attempts")->as_array()[0];
  // Recovery is noted on the existing first attempt, as one entry in its reaccepted_at list.
  EXPECT_EQ(a.Get("reaccepted_at")->as_array().size(), 1u);
  // The dependent shares the repository, so the commit moved its own
  // evidence too; its own re-acceptance records the dependency's new digest.
  EXPECT_EQ(JobStatus(d, "test"), "stale");
  EXPECT_EQ(JobReason(d, "test"), "accepted workspace or artifact fingerprint changed");
  // Read after build was re-accepted but before test is, so this is still the digest that test
  // recorded at its first acceptance.
  std::string old_evidence =
      d.Get("state")->Get("jobs")->Get("test")->Get("dependency_evidence")->GetString("build");
  RunResult dependent = Accept("test", test_attempt_, Receipt(test_attempt_, "report/r"), true);
  ASSERT_EQ(dependent.exit_code, 0) << dependent.out << dependent.err;
  json::Value dd = Data(dependent);
  EXPECT_EQ(JobStatus(dd, "test"), "success");
  std::string new_evidence =
      dd.Get("state")->Get("jobs")->Get("test")->Get("dependency_evidence")->GetString("build");
  EXPECT_EQ(new_evidence.size(), 64u);
  // If re-acceptance carried the old dependency record forward, test would be marked success on
  // evidence that no longer matches build.
  EXPECT_NE(new_evidence, old_evidence);
}

// Puts a shell job next to an internal one to show that the platform limit blocks the first
// without holding back the second in the same advance.
TEST_F(OrchestrateCmd, SupervisedJobIsBlockedOnLinux) {
  std::string plan = "version: 1\nconcurrency: 2\nworkspace_roots: [" + ws_ + "]\njobs:\n" +
                     "  - id: cli\n    runtime: shell\n    cwd: " + ws_ +
                     "/a\n    prompt: p\n    timeout: 1m\n    expected_output: x\n"
                     "    owned_paths: [c]\n    outputs: [{path: c/o}]\n"
                     "    invocation: {command: /bin/true}\n"
                     "  - id: native\n    runtime: internal\n    cwd: " + ws_ +
                     "/a\n    prompt: p\n    timeout: 1m\n    expected_output: x\n"
                     "    owned_paths: [n]\n    outputs: [{path: n/o}]\n";
  Prepare(plan);
  RunResult r = Zv({"orchestrate", "advance", run_, "--json"});
  // The exit code reports the blocked job, but the command did its work and saved state, so the
  // usual envelope is on stdout with the reason in data.error.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "");  // only the success envelope
  json::Value env = Envelope(r);
  EXPECT_EQ(env.GetString("kind"), "orchestrate.advance");
  json::Value d = Data(r);
  EXPECT_EQ(d.GetString("error"), "orchestrate: unsupported platform (requires darwin)");
  EXPECT_EQ(JobStatus(d, "cli"), "blocked");
  EXPECT_EQ(JobStatus(d, "native"), "dispatched");
  const json::Value& a = d.Get("state")->Get("jobs")->Get("cli")->Get("attempts")->as_array()[0];
  EXPECT_EQ(a.GetString("error_class"), "unsupported_platform");
  // The native job is still handed out, so a caller must read the internal list even when the exit
  // code is 1.
  EXPECT_EQ(d.Get("internal")->as_array().size(), 1u);
  // A null pointer means the member is left out altogether, not present as an empty list.
  EXPECT_EQ(d.Get("run_ids"), nullptr);
}

// The job itself is internal and dispatches normally. The platform limit shows up later, at
// accept, when its verification command would have to be run.
TEST_F(OrchestrateCmd, VerificationCommandsBlockAtTheFirstSuccessReceipt) {
  Prepare(Plan("    verification: [{command: /bin/true}]\n"));
  std::string a = AdvanceOne("build");
  WriteFile(ws_ + "/a/out/bin", "b");
  RunResult r = Accept("build", a, Receipt(a, "out/bin"));
  EXPECT_EQ(r.exit_code, 1);
  json::Value d = Data(r);
  EXPECT_EQ(d.GetString("error"), "orchestrate: unsupported platform (requires darwin)");
  EXPECT_EQ(JobStatus(d, "build"), "blocked");
  EXPECT_NE(JobReason(d, "build").find("verification checks need CLI process supervision"),
            std::string::npos);
  const json::Value& at = d.Get("state")->Get("jobs")->Get("build")->Get("attempts")->as_array()[0];
  EXPECT_EQ(at.GetString("error_class"), "unsupported_platform");
  // The verification command is /bin/true, so "fail" here comes from the missing platform support
  // and not from the outcome of the command.
  EXPECT_EQ(at.GetString("checks"), "fail");
  // The block is final for this attempt: repeating the same acceptance does not try the checks
  // again but points to preparing a new run.
  RunResult later = Accept("build", a, Receipt(a, "out/bin"));
  EXPECT_EQ(later.exit_code, 1);
  EXPECT_NE(later.err.find("attempt was blocked by an unsupported platform; prepare a new run"),
            std::string::npos)
      << later.err;
}

// Covers refusals made before a run exists: a wrong argument count, missing flags, a malformed
// receipt and an absent plan file. The exit codes differ, with 2 for the receipt that fails
// validation and 1 for the others.
TEST_F(OrchestrateCmd, PlanCommandRefusals) {
  RunResult one = Zv({"orchestrate", "prepare", run_});
  EXPECT_EQ(one.exit_code, 1);
  EXPECT_NE(one.err.find("accepts 2 arg(s), received 1"), std::string::npos) << one.err;

  RunResult missing = Zv({"orchestrate", "accept", run_, "build", "--result", "r.json"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("--result and --attempt are required"), std::string::npos);

  // The receipt is judged before the run directory, which does not exist.
  std::string bad = File("bad.json", R"({"success":true,"settled":true,"extra":1})");
  RunResult strict = Zv({"orchestrate", "accept", tmp_.Join("nowhere"), "build", "--attempt", "x1",
                         "--result", bad, "--json"});
  EXPECT_EQ(strict.exit_code, 2) << strict.err;
  auto e = json::Decode(strict.err);
  ASSERT_TRUE(e.ok()) << strict.err;
  EXPECT_EQ(e->GetString("error_code"), "validation_failed");

  RunResult noplan = Zv({"orchestrate", "prepare", tmp_.Join("absent.yaml"), run_, "--json"});
  EXPECT_EQ(noplan.exit_code, 1);
  auto ne = json::Decode(noplan.err);
  ASSERT_TRUE(ne.ok()) << noplan.err;
  EXPECT_EQ(ne->GetString("error_code"), "not_found");
  // Also covers the first call of this test, which named run_ as its single argument: neither
  // failed prepare created it.
  EXPECT_FALSE(fs::exists(run_));
}

// Shows the order of the checks in the run commands. Input errors end with exit code 1 and come
// first; input that passes them reaches the platform refusal with exit code 6.
TEST_F(OrchestrateCmd, RunCommandsRefuseOnThisPlatform) {
  // The capital J in "Jobs" and the unknown member "extra" do not stop the graph: start gets as
  // far as the platform refusal. This is looser than receipts, where strict validation applies.
  std::string graph = File("jobs.json", R"({"Jobs":[{"id":"a","command":"/bin/true","extra":1}]})");
  RunResult start = Zv({"orchestrate", "start", graph, "--json"});
  EXPECT_EQ(start.exit_code, 6) << start.err;
  auto e = json::Decode(start.err);
  ASSERT_TRUE(e.ok()) << start.err;
  EXPECT_EQ(e->GetString("error_code"), "conflict");
  EXPECT_NE(start.err.find("orchestrate: unsupported platform (requires darwin)"), std::string::npos);
  // The refusal comes before any run storage is made under the home.
  EXPECT_FALSE(fs::exists(home_ + "/.zolvane/orchestrate"));

  RunResult absent = Zv({"orchestrate", "start", tmp_.Join("none.json")});
  EXPECT_EQ(absent.exit_code, 1);
  EXPECT_NE(absent.err.find("orchestrate: read job graph"), std::string::npos) << absent.err;
  // An id starting with a dash is rejected with 1 and not 6, so the graph is validated before the
  // platform is considered.
  std::string invalid = File("bad.json", R"({"jobs":[{"id":"-a","command":"x"}]})");
  EXPECT_EQ(Zv({"orchestrate", "start", invalid}).exit_code, 1);

  // Holds the arguments after "orchestrate", the expected exit code, and a piece of text that must
  // occur somewhere in stderr.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string text;
  };
  // A run id of 32 hex characters passes the format check. The table sets it against one of 31
  // characters, which fails with 1 where the full length reaches the platform refusal with 6.
  const std::string id(32, 'a');
  const std::vector<Case> cases = {
      {{"status", "ABC"}, 1, "orchestrate: invalid run id: \"ABC\""},
      {{"status", std::string(31, 'a')}, 1, "orchestrate: invalid run id"},
      {{"status", id}, 6, "orchestrate: unsupported platform (requires darwin)"},
      {{"stop", id}, 6, "orchestrate: unsupported platform (requires darwin)"},
      {{"resume", "x", graph}, 1, "orchestrate: invalid run id"},
      {{"resume", id, graph}, 6, "orchestrate: unsupported platform (requires darwin)"},
      {{"__worker", id}, 1,
       "orchestrate: worker for run " + id + ": orchestrate: unsupported platform (requires darwin)"},
      {{"__wrapper"}, 1, "orchestrate: wrapper requires a command"},
      {{"__wrapper", "--"}, 1, "orchestrate: wrapper requires a command"},
      {{"__wrapper", "--", "-x"}, 1, "orchestrate: prepare clearance pipe: orchestrate: unsupported"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"orchestrate"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Zv(args);
    EXPECT_EQ(r.exit_code, c.code) << c.args[0] << " " << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << c.args[0] << ": " << r.err;
  }
}

// Runs the same events command twice, with the variable set and then unset, to show which folder
// the run is looked up in.
TEST_F(OrchestrateCmd, HomeIsZolvaneHomeAsItStands) {
  // A relative ZOLVANE_HOME is taken unchanged, against the working folder.
  std::string id = "0123456789abcdef0123456789abcdef";
  // The run sits directly in rel/orchestrate/runs, with no .zolvane level between; that level
  // appears only under the default home, as in DiagnoseSpendsItsOutputBudget.
  fs::create_directories(tmp_.Join("rel/orchestrate/runs/" + id));
  WriteFile(tmp_.Join("rel/orchestrate/runs/" + id + "/state.json"),
            R"({"schema_version":1,"run_id":")" + id +
                R"(","launch_digest":"","created_at":"0001-01-01T00:00:00Z","worker":{"pid":0,"start_fingerprint":"","protocol_version":0,"socket_rel_path":""},"jobs":{"j":{"job_id":"j","status":"completed","identity":{"PID":0,"PGID":0,"Fingerprint":""}}}})");
  zv::testing::RunOptions o;
  o.env["ZOLVANE_HOME"] = "rel";
  // The relative value "rel" resolves against this folder, so it has to be the parent of the rel
  // directory created above.
  o.cwd = tmp_.path();
  RunResult r = RunZv(home_, {"orchestrate", "events", id, "--json"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // No events.jsonl was written for this run, and that counts as an empty list and not as an
  // error.
  EXPECT_EQ(json::Compact(*Data(r).Get("events")), "[]");
  o.unset = {"ZOLVANE_HOME"};
  // With the variable unset the lookup falls back to the default home, which holds no such run, so
  // the same id is now unknown.
  RunResult def = RunZv(home_, {"orchestrate", "events", id}, o);
  EXPECT_EQ(def.exit_code, 1);
  EXPECT_NE(def.err.find("orchestrate: run not found"), std::string::npos) << def.err;
}


// A hand-written run record under the test home, one job per entry of
// jobs (job id, output file or "" for none).
std::string RunRecordText(const std::string& id,
                          const std::vector<std::pair<std::string, std::string>>& jobs) {
  // Ids and file names are pasted in without JSON escaping, so callers must pass plain text free
  // of quotes and backslashes.
  std::string text = R"({"schema_version":1,"run_id":")" + id +
                     R"(","launch_digest":"","created_at":"0001-01-01T00:00:00Z","worker":{"pid":0,"start_fingerprint":"","protocol_version":0,"socket_rel_path":""},"jobs":{)";
  for (size_t i = 0; i < jobs.size(); ++i) {
    // The comma goes before every entry but the first, so one job or none still gives valid JSON.
    if (i > 0) text += ",";
    text += "\"" + jobs[i].first + R"(":{"capture_version":1,"job_id":")" + jobs[i].first +
            R"(","status":"completed","exit_code":0,"identity":{"PID":0,"PGID":0,"Fingerprint":""})";
    // A job without an output file has the member left out, not set to an empty string.
    if (!jobs[i].second.empty()) text += R"(,"output_rel_path":")" + jobs[i].second + "\"";
    text += "}";
  }
  return text + "}}";
}

// Builds a run with five large logs and a damaged event journal, and checks that diagnose still
// exits with 0 and reports what it could not include. The paging commands are then tried on the
// same run.
TEST_F(OrchestrateCmd, DiagnoseSpendsItsOutputBudget) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  std::string root = home_ + "/.zolvane/orchestrate/runs/" + id;
  std::vector<std::pair<std::string, std::string>> jobs = {{"a0", ""}};
  for (int i = 1; i <= 5; ++i) {
    std::string job = "j" + std::to_string(i);
    jobs.push_back({job, job + ".log"});
    // Each log is 20000 bytes of one letter, longer than the share a job gets in the bundle. The
    // letter is 'a' + i, so j1 is filled with b and j5 with f.
    WriteFile(root + "/" + job + ".log", std::string(20000, static_cast<char>('a' + i)));
  }
  WriteFile(root + "/state.json", RunRecordText(id, jobs));
  // The journal has one well-formed event followed by a line that is not JSON, so a reader can
  // recover the first and must notice the second.
  WriteFile(root + "/events.jsonl", R"({"sequence":1,"run_id":")" + id +
                                        R"(","timestamp":"2026-01-01T00:00:00Z","type":"x"})" +
                                        "\nnot json\n");
  RunResult r = Zv({"orchestrate", "diagnose", id, "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value d = Data(r);
  EXPECT_EQ(d.Get("snapshot")->GetString("run_id"), id);
  EXPECT_EQ(d.GetString("snapshot_source"), "persisted");
  const json::Value* outputs = d.Get("outputs");
  EXPECT_EQ(outputs->Get("a0")->GetString("output"), "");
  for (int i = 1; i <= 4; ++i) {
    std::string job = "j" + std::to_string(i);
    ASSERT_NE(outputs->Get(job), nullptr) << job;
    // Each of the first four logs is cut from 20000 to 16384 bytes. Together that is 4 * 16384 =
    // 65536, after which nothing is left for j5; a0 has no output and uses up none of it.
    EXPECT_EQ(outputs->Get(job)->GetString("output").size(), 16384u) << job;
  }
  EXPECT_EQ(outputs->Get("j5"), nullptr);
  const json::Value* errs = d.Get("observation_errors");
  ASSERT_NE(errs, nullptr) << r.out;
  EXPECT_EQ(errs->GetString("j5"), "Bundle output budget exhausted; use output for this job.");
  EXPECT_EQ(errs->GetString("events"), "Event journal unavailable or corrupt; inspect local state.");
  // The event before the damaged line is kept, alongside the error noted for the journal.
  EXPECT_EQ(d.Get("events")->Get("events")->as_array().size(), 1u);

  // The page commands and their bounds.
  RunResult page = Zv({"orchestrate", "output", id, "j1", "--offset", "19990", "--limit", "100"});
  ASSERT_EQ(page.exit_code, 0) << page.err;
  auto plain = json::Decode(page.out);
  ASSERT_TRUE(plain.ok()) << page.out;  // plain mode prints the page as JSON
  // The log has 20000 bytes, so a page from offset 19990 has 10 left although 100 were asked for;
  // reading past the end shortens the page and is no error.
  EXPECT_EQ(plain->GetString("output"), std::string(10, 'b'));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The limits are tried just outside their range: 0 and 1001 for events, 65537 for output. An
  // unknown job gives the same message as an unknown run.
  const std::vector<Case> refusals = {
      {{"events", id, "--limit", "0"}, "limit must be between 1 and 1000"},
      {{"events", id, "--limit", "1001"}, "limit must be between 1 and 1000"},
      {{"output", id, "j1", "--limit", "65537"}, "limit must be between 1 and 65536"},
      {{"output", id, "j1", "--offset", "-1"}, "orchestrate: negative output offset"},
      {{"output", id, "nojob"}, "orchestrate: run not found"},
      {{"diagnose", std::string(32, 'f')}, "orchestrate: run not found"},
      {{"events", "bad"}, "orchestrate: invalid run id: \"bad\""},
  };
  for (const Case& c : refusals) {
    std::vector<std::string> args = {"orchestrate"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult f = Zv(args);
    EXPECT_EQ(f.exit_code, 1) << c.err;
    // A refused command must leave stdout empty, so a script reading it never sees a partial page.
    EXPECT_EQ(f.out, "");
    EXPECT_NE(f.err.find(c.err), std::string::npos) << f.err;
  }
  RunResult ok = Zv({"orchestrate", "events", id, "--limit", "1000", "--json"});
  EXPECT_EQ(ok.exit_code, 1);  // the corrupt journal fails a plain page read
  EXPECT_NE(ok.err.find("orchestrate: invalid event journal"), std::string::npos) << ok.err;
}

// Every row must be refused from its arguments alone; the check for the cache folder after the
// loop confirms that no probe left results behind.
TEST_F(OrchestrateCmd, ProbeChecksItsFlagsBeforeProbing) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Two timeout checks apply in turn. 31s, 0s and -1s fail the flag check, while 500us is above
  // zero and passes it, then fails the probe's own lower bound of 1ms with another message. A
  // value that is no duration at all exits with 2.
  const std::vector<Case> cases = {
      {{"--timeout", "31s"}, 1, "timeout must be greater than zero and at most 30s"},
      {{"--timeout", "0s"}, 1, "timeout must be greater than zero and at most 30s"},
      {{"--timeout", "-1s"}, 1, "timeout must be greater than zero and at most 30s"},
      {{"--timeout", "soon"}, 2, ""},
      {{"--path", "codex="}, 1, "path must use runtime=executable syntax"},
      {{"--path", "=/bin/x"}, 1, "path must use runtime=executable syntax"},
      {{"--path", "codex"}, 1, "path must use runtime=executable syntax"},
      {{"--path", "codex=/a", "--path", "codex=/b"}, 1, "duplicate runtime path \"codex\""},
      {{"--timeout", "500us", "--runtime", "codex"}, 1,
       "runtime probe timeout must be between 1ms and 30s"},
      {{"--runtime", "pi,pi"}, 1, "runtime probe candidates must be known and unique"},
      {{"--runtime", "nosuch"}, 1, "runtime probe candidates must be known and unique"},
      {{"--path", "nosuch=/bin/true"}, 1, "runtime probe explicit path has an unknown candidate"},
      {{"extra"}, 1, "unknown command \"extra\" for \"zv orchestrate probe\""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"orchestrate", "probe"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Zv(args);
    EXPECT_EQ(r.exit_code, c.code) << c.args[0] << " " << r.err;
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args[0] << ": " << r.err;
  }
  EXPECT_FALSE(fs::exists(home_ + "/.zolvane/cache"));
}

// Both runtimes point at a program that does not exist, so the outcome does not depend on what is
// installed. The command still exits with 0 and lists them as candidates.
TEST_F(OrchestrateCmd, ProbeReportsTheAskedRuntimesInOrder) {
  std::string missing = tmp_.Join("no-such-program");
  // Runs a probe with the given flags and returns the candidate ids in report order. An absent
  // candidates member gives an empty list, which then fails the comparison.
  auto ids = [&](const std::vector<std::string>& flags) {
    std::vector<std::string> args = {"orchestrate", "probe", "--json", "--timeout", "30s",
                                     "--path", "pi=" + missing, "--path", "omp=" + missing};
    args.insert(args.end(), flags.begin(), flags.end());
    RunResult r = Zv(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Envelope(r).GetString("kind"), "orchestrate.probe");
    json::Value d = Data(r);
    EXPECT_EQ(d.Get("schema_version")->number_text(), "1");
    std::vector<std::string> out;
    if (const json::Value* c = d.Get("candidates")) {
      for (const auto& cand : c->as_array()) out.push_back(cand.GetString("id"));
    }
    return out;
  };
  // This order is not alphabetical, so a sorted report would fail. The comma form and the repeated
  // flag must both give it.
  const std::vector<std::string> want = {"pi", "omp"};
  EXPECT_EQ(ids({"--runtime", "pi,omp"}), want);
  EXPECT_EQ(ids({"--runtime", "pi", "--runtime", "omp"}), want);
  // The plain form is the report itself, indented.
  RunResult plain = Zv({"orchestrate", "probe", "--runtime", "pi", "--path", "pi=" + missing});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  auto report = json::Decode(plain.out);
  ASSERT_TRUE(report.ok()) << plain.out;
  EXPECT_NE(report->Get("candidates"), nullptr);
  // Plain output has no envelope around it, and its first member starts on a new line indented by
  // two spaces.
  EXPECT_EQ(plain.out.substr(0, 4), "{\n  ");
}

TEST_F(OrchestrateCmd, ProbeCacheLivesUnderTheProductHome) {
  std::string program = tmp_.Join("bin/codex");
  // A small script takes the place of the real program and prints a version line, so the probe has
  // something it can run and cache.
  WriteFile(program, "#!/bin/sh\necho 'codex-cli 0.1.0'\n");
  // The file is written as plain text, so it needs the execute bit before it can be started as a
  // program.
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  zv::testing::RunOptions o;
  o.env["ZOLVANE_HOME"] = tmp_.Join("product");
  RunResult r = RunZv(home_, {"orchestrate", "probe", "--runtime", "codex", "--path",
                              "codex=" + program, "--json"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value d = Data(r);
  const json::Value& c = d.Get("candidates")->as_array().at(0);
  EXPECT_EQ(c.GetString("id"), "codex");
  EXPECT_EQ(c.GetString("source"), "explicit");
  // The cache goes directly below ZOLVANE_HOME, again without a .zolvane level, and the check
  // after this one makes sure the default home was not written to as well.
  EXPECT_TRUE(fs::exists(tmp_.Join("product/cache/orchestrate/probe"))) << r.out;
  EXPECT_FALSE(fs::exists(home_ + "/.zolvane/cache"));
}

}  // namespace
}  // namespace zv::orchestratecmd
