/*
 * Checks the text and JSON that the orchestrate commands build from results and run records, using
 * values made in memory, with no process or file involved. RunView turns a record into JSON and
 * RunTable renders that JSON as text, so the table tests depend on both.
 */
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "commands/orchestratecmd/internal.h"

namespace zv::orchestratecmd {
namespace {

namespace orch = orchestrate;

// Leaves the other fields at their defaults, so a test sets just those it wants to see in the
// view.
orch::JobRunState Job(const std::string& id, const std::string& status) {
  orch::JobRunState j;
  j.JobID = id;
  j.Status = status;
  return j;
}

TEST(ResultError, MaskedAndCut) {
  std::string text = ResultErrorText(Error::New("failed for ann@example.com at /home/ann/work"));
  EXPECT_EQ(text.find("ann@example.com"), std::string::npos) << text;
  EXPECT_EQ(text.find("/home/ann"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("failed for ", 0), 0u) << text;
  std::string long_text = ResultErrorText(Error::New(std::string(5000, 'e')));
  // The 5000 characters are cut to exactly 2048, with no ellipsis or other mark added.
  EXPECT_EQ(long_text, std::string(2048, 'e'));
}

TEST(PlanResult, PlainLines) {
  orchestrateplan::RunResult r;
  r.Pending = true;
  // Inserted before B on purpose: the output must still list B first, as uppercase sorts lower by
  // byte value.
  r.Run.Jobs["b"].Status = "dispatched";
  r.Run.Jobs["B"].Status = "queued";
  r.Internal.push_back(json::Value(
      json::Object{{"job", json::Value(json::Object{{"id", "b"}})}, {"attempt_id", "a1"}}));
  EXPECT_EQ(PlanResultText(r),
            "Verification pending; observe its recorded run and repeat the same acceptance.\n"
            "B: queued\nb: dispatched\n"
            "Native dispatch b attempt=a1 (use --json for payload)\n");
  r.Pending = false;
  r.Error = "it broke";
  EXPECT_EQ(PlanResultText(r).substr(0, 9), "it broke\n");
  // The JSON form: pending set, no error member when empty.
  r.Pending = true;
  r.Error.clear();
  json::Value v = orchestrateplan::ResultJSON(r);
  EXPECT_TRUE(v.Get("pending")->as_bool());
  EXPECT_EQ(v.Get("error"), nullptr);
}

// The compact JSON is compared as one string, which fixes the order of the members as well as
// their values.
TEST(RunView, MembersCountsAndTable) {
  orch::RunRecord r;
  r.RunID = std::string(32, 'a');
  r.EventSequence = 9;
  r.Jobs["b"] = Job("b", "completed");
  r.Jobs["b"]->ExitCode = 0;
  r.Jobs["b"]->CommandLabel = "make";
  r.Jobs["b"]->Identity = {12, 12, "fp"};
  r.Jobs["B"] = Job("B", "completed");
  // The process group is 7, yet it is dropped too, because the process id of 0 decides for both.
  r.Jobs["B"]->Identity = {0, 7, "fp"};  // no process: no pid, no pgid
  json::Value v = RunView(r);
  EXPECT_EQ(json::Compact(v),
            R"({"all_settled":true,"revision":9,"events_truncated":false,"status_counts":{"completed":2},"run_id":")" +
                r.RunID +
                R"(","status":"completed","jobs":[{"route_source":"declared-in-graph","output_bytes":0,"output_truncated":false,"job_id":"B","status":"completed"},{"route_source":"declared-in-graph","output_bytes":0,"output_truncated":false,"job_id":"b","status":"completed","pid":12,"pgid":12,"command_label":"make","exit_code":0}]})");
  EXPECT_EQ(RunTable(v, PlainMarker), "[OK] orchestrate run " + r.RunID +
                                          ": completed (all settled: true)\n  - B: completed\n"
                                          "  - b: completed (pid 12) [make] exit=0\n");
  // The marker follows the whole run: one running job turns [OK] into [i], and an orphaned job
  // then outranks it with [!].
  r.Jobs["c"] = Job("c", "running-quiet");
  EXPECT_EQ(RunTable(RunView(r), PlainMarker).substr(0, 4), "[i] ");
  r.Jobs["d"] = Job("d", "orphaned");
  EXPECT_EQ(RunTable(RunView(r), PlainMarker).substr(0, 4), "[!] ");

  orch::RunRecord empty;
  empty.RunID = r.RunID;
  json::Value e = RunView(empty);
  EXPECT_EQ(json::Compact(*e.Get("jobs")), "[]");
  EXPECT_EQ(json::Compact(*e.Get("status_counts")), "{}");
  // A run without jobs reads as completed but not as settled, so the two must not be treated as
  // the same thing.
  EXPECT_EQ(RunTable(e, PlainMarker),
            "[OK] orchestrate run " + r.RunID + ": completed (all settled: false)\n");
}

}  // namespace
}  // namespace zv::orchestratecmd
