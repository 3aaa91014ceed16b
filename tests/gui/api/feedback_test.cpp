/*
 * Takes feedback from the page's request through the draft, the preview and the submission to the
 * list of past reports. FeedbackAPI turns the request into a draft and runs its Doctor only when
 * diagnostics are attached without a summary. Submitting posts the draft with the saved app
 * session and records a report under the home folder, which the listing reads and completes with
 * the issue's state. Doctor and Warn are members that the tests replace before a call. The
 * submission tests share a fixture in which one stub server plays both the registry and the issue
 * host.
 */
#include "gui/api/feedback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "secrets/auth/store.h"
#include "support/registry_standin.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::api {
namespace {

using zv::testing::RegistryStandin;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::StandinRequest;
using zv::testing::StandinResponse;

StandinResponse Answer(int status, std::string body) {
  StandinResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Bad JSON fails the test with its text shown, since it is a mistake in the test and not in the
// code under test.
json::Value Request(const std::string& text) {
  Result<json::Value> v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// A doctor that answers at once and counts its runs.
diagnosticsbundle::DoctorJSONRunner CountingDoctor(std::atomic<int>* runs, bool fail = false) {
  // The runner keeps a pointer, so the counter must outlive the FeedbackAPI that holds it. It is
  // raised before the checks, so a run that fails is counted as well.
  return [runs, fail](const ctx::Context&, const std::string&, bool offline) -> Result<std::string> {
    ++*runs;
    if (fail) return Error::New("doctor broke");
    // A run that is not offline comes back as an error, so a test with attached diagnostics fails
    // if the flag is ever lost.
    if (!offline) return Error::New("the desktop asks for the offline export only");
    return std::string(R"({"schemaVersion":1,"kind":"doctor.report","data":{"checks":[{"id":"c1"}]}})");
  };
}

TEST(FeedbackAPI, TheDraftNormalisesTheTypeAndPassesThePagesSummaryOn) {
  ScopedHome home;
  std::atomic<int> runs{0};
  FeedbackAPI api("3.4.0", home.zolvane_home());
  api.Doctor = CountingDoctor(&runs);
  Result<feedback::Draft> d = api.ToDraft(
      ctx::Context::Background(),
      Request(R"({"type":"  FeATure ","title":"Dark mode","motivation":"eyes","attachDiagnostics":false,)"
              R"("diagnosticsSummary":"held by the page","area":"gui"})"));
  ASSERT_TRUE(d.ok()) << d.error().Message();
  // Spaces are trimmed and the letters lowered, so "  FeATure " matches a known type.
  EXPECT_EQ(d->Type, "feature");
  EXPECT_EQ(d->Title, "Dark mode");
  EXPECT_EQ(d->Motivation, "eyes");
  EXPECT_EQ(d->Area, "gui");
  EXPECT_FALSE(d->AttachDiagnostics);
  // The summary is passed on even though attaching is off; the flag and the text are kept apart in
  // the draft.
  EXPECT_EQ(d->DiagnosticsSummary, "held by the page");
  EXPECT_EQ(d->ClientVersion, "zv 3.4.0");
  // Still empty in the draft, while the body that is sent has a platform, so it is filled in on
  // the way out.
  EXPECT_EQ(d->Platform, "");
  EXPECT_EQ(runs.load(), 0);

  // Attached with a summary of its own: the page's is used, no export runs.
  d = api.ToDraft(ctx::Context::Background(),
                  Request(R"({"type":"bug","title":"t","body":"b","attachDiagnostics":true,"diagnosticsSummary":"mine"})"));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->DiagnosticsSummary, "mine");
  EXPECT_EQ(runs.load(), 0);

  // A wrong kind of member is refused rather than sent blank.
  d = api.ToDraft(ctx::Context::Background(), Request(R"({"type":"bug","title":7})"));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message(), "feedback request: title must be text");
}

TEST(FeedbackAPI, PreviewErrorsAreTheEnginesAndAttachedDiagnosticsRunOncePerCall) {
  ScopedHome home;
  std::atomic<int> runs{0};
  FeedbackAPI api("3.4.0", home.zolvane_home());
  api.Doctor = CountingDoctor(&runs);
  // Each request breaks one rule and is otherwise complete. A title of spaces counts as empty, and
  // an area alone does not count as details.
  struct Case {
    std::string request;
    std::string error;
  };
  const Case cases[] = {
      {R"({"type":"question","title":"t","body":"b"})", "feedback type must be one of bug, feature, enhancement"},
      {R"({"type":"bug","title":"  ","body":"b"})", "feedback title is required"},
      {R"({"type":"bug","title":"t","area":"gui"})", "feedback details are required"},
  };
  for (const Case& c : cases) {
    Result<json::Value> r = api.PreviewFeedback(Request(c.request));
    ASSERT_FALSE(r.ok()) << c.request;
    EXPECT_EQ(r.error().Message(), c.error);
  }

  // Diagnostics are attached without a summary, so this call has to run the doctor; one run must
  // serve the whole preview.
  Result<json::Value> p = api.PreviewFeedback(
      Request(R"({"type":"Bug","title":"Crash","body":"mail me at someone@example.com","attachDiagnostics":true})"));
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(p->Get("diagnosticsAttached")->as_bool());
  EXPECT_EQ(json::Compact(*p->Get("schemaVersion")), "1");
  int64_t bytes = 0;
  ASSERT_TRUE(p->Get("payloadBytes")->GetInt64(&bytes));
  EXPECT_GT(bytes, 0);
  // The address in the body must not survive into the rendered text; the test checks only that it
  // is gone, not what replaces it.
  EXPECT_EQ(p->GetString("renderedBody").find("someone@example.com"), std::string::npos);
  ASSERT_TRUE(p->Get("redactions")->is_object());
  EXPECT_EQ(p->Get("truncated"), nullptr);  // nothing was cut
  // A preview has no issue link and no submitted flag, not even a false one, so it cannot be taken
  // for a submission.
  EXPECT_EQ(p->Get("issueUrl"), nullptr);
  EXPECT_EQ(p->Get("submitted"), nullptr);

  std::atomic<int> failing{0};
  // Replacing the member takes effect on the next call, so the same api object can be used again.
  // The separate counter shows that a failed run is not repeated.
  api.Doctor = CountingDoctor(&failing, true);
  Result<json::Value> broken =
      api.PreviewFeedback(Request(R"({"type":"bug","title":"t","body":"b","attachDiagnostics":true})"));
  ASSERT_FALSE(broken.ok());
  // The preview fails instead of going on without the diagnostics, and the prefix tells which part
  // broke.
  EXPECT_TRUE(broken.error().Message().starts_with("feedback diagnostics: ")) << broken.error().Message();
  EXPECT_EQ(failing.load(), 1);
}

// Runs submissions against one stub server. SetUp needs its order: the server has to exist before
// its address can go into the issue hosts, the environment and the saved session. TearDown undoes
// what would outlive the test object, the issue hosts and the status cache.
class FeedbackSubmitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The request is copied before its path is looked at, so even an unexpected one, which gets
    // 404, shows up in Seen. mu_ guards seen_ in both places.
    stub_ = std::make_unique<RegistryStandin>([this](const StandinRequest& req) {
      std::lock_guard lock(mu_);
      seen_.push_back(req);
      if (req.path == "/api/zolvane/feedback") {
        return Answer(201, R"({"issueUrl":"https://github.com/zolvane/zv/issues/41","issueNumber":41})");
      }
      if (req.path == "/repos/zolvane/zv/issues/41") {
        return Answer(200, R"({"state":"open","comments":3,"updated_at":"2026-12-30T10:00:00Z"})");
      }
      return Answer(404, "");
    });
    // Links on github.com are looked up at the stub instead, under the /repos path above. The undo
    // function is stored before the first ASSERT, so TearDown has one to call even if SetUp stops
    // early.
    restoreHosts_ = feedback::SetIssueHosts({"github.com", stub_->url()});
    // A status left by another test could answer in place of the server.
    feedback::ResetIssueStatusCache();
    env_.Set("ZOLVANE_REGISTRY_URL", stub_->url());
    Result<auth::Store> app = auth::DefaultAppStore();
    ASSERT_TRUE(app.ok());
    auth::Session s;
    s.Token = "app-token";
    s.AuthMethod = "email";
    s.RegistryURL = stub_->url();
    // Save returns an error value, so false means the session was stored.
    ASSERT_FALSE(app->Save(s));
  }
  void TearDown() override {
    restoreHosts_();
    feedback::ResetIssueStatusCache();
  }
  // Returns a copy made under the lock, so a test can go through it while the server may still add
  // to the list.
  std::vector<StandinRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  ScopedHome home_;
  ScopedEnv env_;
  std::unique_ptr<RegistryStandin> stub_;
  std::function<void()> restoreHosts_;
  std::mutex mu_;
  std::vector<StandinRequest> seen_;
};

TEST_F(FeedbackSubmitTest, ASubmissionUsesTheWindowsSignInAndIsListedWithItsIssueState) {
  std::atomic<int> runs{0};
  FeedbackAPI api("3.4.0", home_.zolvane_home());
  api.Doctor = CountingDoctor(&runs);
  // The dispatcher works on a copy of api, which shares the counter through the runner's pointer.
  // The listing further down is asked of the original, so the report has to be found through the
  // home folder both were given.
  Dispatcher d({NewFeedbackAPIObject(std::make_shared<FeedbackAPI>(api))}, nullptr);
  Result<json::Value> reply = json::Decode(d.Call(
      R"({"name":"api.FeedbackAPI.SubmitFeedback","args":[{"type":" ENHANCEMENT","title":"Faster start",)"
      R"("outcome":"under a second","attachDiagnostics":true}]})"));
  ASSERT_TRUE(reply.ok());
  const json::Value* r = reply->Get("result");
  ASSERT_NE(r, nullptr) << reply->GetString("error");
  EXPECT_TRUE(r->Get("submitted")->as_bool());
  EXPECT_EQ(r->GetString("issueUrl"), "https://github.com/zolvane/zv/issues/41");
  int64_t number = 0;
  ASSERT_TRUE(r->Get("issueNumber")->GetInt64(&number));
  EXPECT_EQ(number, 41);
  EXPECT_TRUE(r->Get("diagnosticsAttached")->as_bool());
  EXPECT_EQ(runs.load(), 1);

  std::vector<StandinRequest> seen = Seen();
  // A single request means that submitting asks for no issue status; that is left to the listing.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("authorization"), "Bearer app-token");
  Result<json::Value> sent = json::Decode(seen[0].body);
  ASSERT_TRUE(sent.ok());
  // The type went in as " ENHANCEMENT" and leaves trimmed and in lower case.
  EXPECT_EQ(sent->GetString("type"), "enhancement");
  EXPECT_EQ(sent->GetString("clientVersion"), "zv 3.4.0");
  EXPECT_NE(sent->GetString("platform"), "");
  EXPECT_NE(sent->GetString("diagnosticsSummary").find("\n  \""), std::string::npos);  // indented

  // The title and type come from the local record; the state, comment count and update time come
  // from the stub's issue answer.
  Result<json::Value> listed = api.GetFeedbackReports();
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  ASSERT_EQ(listed->as_array().size(), 1u);
  const json::Value& rep = listed->as_array()[0];
  EXPECT_EQ(rep.GetString("issueUrl"), "https://github.com/zolvane/zv/issues/41");
  EXPECT_EQ(rep.GetString("title"), "Faster start");
  EXPECT_EQ(rep.GetString("type"), "enhancement");
  EXPECT_EQ(rep.GetString("state"), "open");
  EXPECT_EQ(rep.GetString("updatedAt"), "2026-12-30T10:00:00Z");
  int64_t comments = 0;
  ASSERT_TRUE(rep.Get("comments")->GetInt64(&comments));
  EXPECT_EQ(comments, 3);
  EXPECT_TRUE(rep.Get("statusAvailable")->as_bool());
  const std::string at = rep.GetString("submittedAt");
  // A time such as 2026-12-30T10:00:00Z is 20 characters; a fraction or a numeric offset would
  // make it longer.
  EXPECT_EQ(at.size(), 20u) << at;  // seconds, UTC: no fraction
  EXPECT_EQ(at.back(), 'Z');
}

TEST_F(FeedbackSubmitTest, AFailedLocalRecordStillAnswersSubmittedAndIsLogged) {
  FeedbackAPI api("3.4.0", home_.zolvane_home());
  std::vector<std::string> warnings;
  api.Warn = [&warnings](std::string_view line) { warnings.emplace_back(line); };
  std::filesystem::create_directories(home_.zolvane_home());
  // With a plain file in the folder's place the report cannot be written, while the submission
  // itself goes through.
  zv::testing::WriteFile(home_.zolvane_home() + "/feedback", "a file where the folder belongs");
  Result<json::Value> r = api.SubmitFeedback(Request(R"({"type":"bug","title":"t","body":"b"})"));
  // The issue already exists at this point, so the failed record becomes a warning and the result
  // stays a success.
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->Get("submitted")->as_bool());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("feedback: failed to record local report error=")) << warnings[0];
}

TEST_F(FeedbackSubmitTest, NoWindowSignInIsTheEnginesErrorAndNothingIsRecorded) {
  Result<auth::Store> app = auth::DefaultAppStore();
  ASSERT_TRUE(app.ok());
  // Undoes the sign-in that SetUp saved. The registry address in the environment stays, so only
  // the session is lacking.
  ASSERT_FALSE(app->Clear());
  FeedbackAPI api("3.4.0", home_.zolvane_home());
  Result<json::Value> r = api.SubmitFeedback(Request(R"({"type":"bug","title":"t","body":"b"})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "feedback: unauthorized: not authenticated");
  // The lack of a session is noticed before anything is sent, and no report file is made.
  EXPECT_TRUE(Seen().empty());
  EXPECT_FALSE(std::filesystem::exists(feedback::ReportsPath(home_.zolvane_home())));
}

TEST(FeedbackAPI, AReportWithoutAnIssueLinkIsListedWithoutStatus) {
  ScopedHome home;
  feedback::Report rec;
  rec.IssueNumber = 5;
  // This link does not lead to an issue, so the listing blanks it and marks the status as
  // unavailable but keeps the rest of the record.
  rec.IssueURL = "https://example.com/not/an/issue";
  rec.Title = "old";
  rec.Type = "bug";
  // This is 20820 days of 86400 seconds, midnight UTC on 2027-01-02.
  rec.SubmittedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1798848000));
  ASSERT_FALSE(feedback::RecordReport(home.zolvane_home(), rec));
  FeedbackAPI api("3.4.0", home.zolvane_home());
  Result<json::Value> listed = api.GetFeedbackReports();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->as_array().size(), 1u);
  // Comparing the compact text also settles the order of the members, and that state, comments and
  // updatedAt are left out.
  EXPECT_EQ(json::Compact(listed->as_array()[0]),
            R"({"issueNumber":5,"issueUrl":"","title":"old","type":"bug","submittedAt":"2027-01-02T00:00:00Z","statusAvailable":false})");
}

}  // namespace
}  // namespace zv::api
