/*
 * Follows a feedback report from a draft to the server's answer. Render turns a Draft into
 * Markdown and a Payload, cutting long text and hiding private data on the way, and the JSON form
 * of that Payload is what the client posts. The client tests talk to a local HTTP server that
 * gives a scripted answer and records each request, so they can check both the bytes sent and the
 * error made from the reply. The store tests add a saved session and API key, to see when a
 * rejected token is renewed and the report sent again.
 */
#include "secrets/feedback/feedback.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "secrets/auth/client.h"
#include "secrets/auth/store.h"
#include "secrets/secrets/manifest.h"
#include "support/registry_standin.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::feedback {
namespace {

using zv::testing::RegistryStandin;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::StandinRequest;
using zv::testing::StandinResponse;
using zv::testing::WriteFile;

// Builds n code points that take more than n bytes: Runes(160) is 80 two-byte and 80 one-byte
// characters, 240 bytes in all. A limit that counted bytes would cut it, and one that cut at a
// byte could split a character.
std::string Runes(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += (i % 2 == 0) ? "é" : "a";  // two- and one-byte code points
  return s;
}

// A complete draft that renders. Tests blank or replace single fields of it, so a failure points
// to the field that was changed.
Draft Base() {
  Draft d;
  d.Type = "bug";
  d.Title = "Crash on start";
  d.Body = "It crashes.";
  d.ClientVersion = "zv 1.2.3";
  d.Platform = "linux/amd64";
  return d;
}

TEST(FeedbackRender, TypesAndRequiredFields) {
  struct Case {
    const char* name;
    Draft draft;
    std::string err;  // empty: renders
  };
  Draft feature = Base();
  feature.Type = "  Feature ";
  Draft issue = Base();
  issue.Type = "issue";
  issue.Title = "";  // the type is checked first
  Draft no_title = Base();
  no_title.Title = "   ";
  Draft area_only = Base();
  area_only.Body = " ";
  // An area says where the trouble is but not what it is, so it doesn't replace the blank body.
  // The next draft adds a motivation, and that is enough.
  area_only.Area = "setup";
  Draft motivation_only = area_only;
  motivation_only.Motivation = "because";
  const Case cases[] = {
      {"spaced feature", feature, ""},
      {"unknown type before title", issue, "feedback type must be one of bug, feature, enhancement"},
      {"blank title", no_title, "feedback title is required"},
      {"area alone is no detail", area_only, "feedback details are required"},
      {"any detail counts", motivation_only, ""},
  };
  ScopedHome home;
  for (const Case& c : cases) {
    auto r = Render(c.draft);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Message(), c.err) << c.name;
    }
  }
  // The payload carries the normalised type, trimmed and in lower case, whatever spelling the
  // draft used.
  EXPECT_EQ(Render(feature)->Payload.Type, "feature");
  EXPECT_EQ(NormalizeType("ENHANCEMENT").value(), "enhancement");
  EXPECT_FALSE(NormalizeType("").ok());
}

TEST(FeedbackRender, MarkdownLayoutAndDefaults) {
  ScopedHome home;
  Draft d = Base();
  d.ClientVersion = "";
  d.Platform = "";
  // The line break must not reach the Markdown list, where it would end the item early, so the
  // rendered line says "kit install". The payload's field keeps the text as it was typed.
  d.Area = "kit\ninstall";
  d.Repro = "run zv";
  d.Outcome = "works";
  auto r = Render(d);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->RenderedBody,
            "## Feedback\n\n- Type: `bug`\n- Area: kit install\n- Client version: `dev`\n- Platform: `linux/"
            "amd64`\n\n### Details\n\nIt crashes.\n\n### Reproduction\n\nrun zv\n\n### Desired outcome\n\nworks");
  EXPECT_EQ(r->Payload.RenderedBody, r->RenderedBody);
  EXPECT_EQ(r->Payload.Fields.at("area"), "kit\ninstall");
  // The four are area, body, outcome and repro. Fields left blank in the draft are not sent as
  // empty members.
  EXPECT_EQ(r->Payload.Fields.size(), 4u);
  EXPECT_EQ(r->Payload.Title, "Crash on start");
  EXPECT_EQ(r->RenderedBody.find("Crash on start"), std::string::npos);  // the title travels alone
  EXPECT_TRUE(r->Redactions.empty());
  EXPECT_TRUE(r->Truncated.empty());
  // The reported size is that of the encoded JSON, the same measure ValidatePayloadSize applies.
  EXPECT_EQ(r->PayloadBytes, json::Encode(r->Payload.ToJSON()).size());
  // The wire members, in order, fields by key.
  const std::string wire = json::Encode(r->Payload.ToJSON());
  EXPECT_EQ(wire.rfind(R"({"schemaVersion":1,"type":"bug","title":"Crash on start","renderedBody":)", 0), 0u) << wire;
  EXPECT_NE(wire.find(R"("fields":{"area":"kit\ninstall","body":"It crashes.","outcome":"works","repro":"run zv"},"clientVersion":"dev","platform":"linux/amd64"})"),
            std::string::npos)
      << wire;
}

TEST(FeedbackRender, LimitsInCodePoints) {
  ScopedHome home;
  struct Case {
    const char* name;
    // Both counts are code points. The cases sit exactly on each limit and one above it, so an
    // off-by-one in either direction fails.
    size_t title, body;
    std::vector<std::string> truncated;
  } cases[] = {
      {"at the limits", 160, 24000, {}},
      {"title over", 161, 24000, {"title"}},
      {"body over", 160, 24001, {"body"}},
  };
  for (const Case& c : cases) {
    Draft d = Base();
    d.Title = Runes(c.title);
    d.Body = Runes(c.body);
    auto r = Render(d);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->Truncated, c.truncated) << c.name;
    const bool title_cut = c.title > 160;
    // The marker is added after the 160 code points that are kept, so a cut title ends up longer
    // than the limit: 160 plus 13 for two line breaks and "[truncated]" makes 173.
    EXPECT_EQ(r->Payload.Title, title_cut ? Runes(160) + "\n\n[truncated]" : Runes(c.title)) << c.name;
  }
  // Everything cut: the list is sorted, not in the order of cutting.
  Draft all = Base();
  all.Title = Runes(200);
  all.Body = Runes(30000);
  // These four are within their own limits and don't appear in the list. With the body cut to
  // 24000 they still add up to 72000 code points, which is what takes the rendered body over its
  // limit.
  all.Repro = Runes(12000);
  all.Expected = Runes(12000);
  all.Actual = Runes(12000);
  all.Outcome = Runes(12000);
  auto r = Render(all);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Truncated, (std::vector<std::string>{"body", "renderedBody", "title"}));
  EXPECT_TRUE(strutil::HasSuffix(r->RenderedBody, "\n\n[truncated]"));
  // A text of exactly the allowed length comes back unchanged and is not reported as cut.
  EXPECT_EQ(TruncateRunes("abc", 3), std::make_pair(std::string("abc"), false));
  EXPECT_EQ(TruncateRunes("abcd", 3), std::make_pair(std::string("abc\n\n[truncated]"), true));
}

TEST(FeedbackRender, RedactionAndDiagnostics) {
  ScopedHome home;
  Draft d = Base();
  d.Body = "mail me at dev@example.com";
  d.DiagnosticsSummary = R"({"path":"/srv/build/out.log"})";
  auto r = Render(d);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Redactions.at("email"), 1);
  // The count alone would not prove it, so the address is also searched for in the field that is
  // sent.
  EXPECT_EQ(r->Payload.Fields.at("body").find("dev@example.com"), std::string::npos);
  // A summary given without the attach flag is never sent.
  EXPECT_FALSE(r->DiagnosticsAttached);
  EXPECT_EQ(r->RenderedBody.find("Diagnostics summary"), std::string::npos);
  EXPECT_EQ(json::Encode(r->Payload.ToJSON()).find("diagnosticsSummary"), std::string::npos);
  EXPECT_EQ(json::Encode(r->Payload.ToJSON()).find("/srv/build"), std::string::npos);

  // The same draft with only the flag changed. The path in the summary must now be hidden in the
  // rendered text and in the separate payload member alike, since both are sent.
  d.AttachDiagnostics = true;
  r = Render(d);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->DiagnosticsAttached);
  EXPECT_NE(r->RenderedBody.find("### Diagnostics summary\n\n```json\n{\"path\":\"[redacted-path]\"}\n```"),
            std::string::npos)
      << r->RenderedBody;
  EXPECT_EQ(r->Payload.DiagnosticsSummary, R"({"path":"[redacted-path]"})");
  EXPECT_GE(r->Redactions.at("local_path"), 1);

  // A blank summary counts as none even though the flag is still set, so the report does not claim
  // an attachment that is empty.
  d.DiagnosticsSummary = "  ";
  r = Render(d);
  EXPECT_FALSE(r->DiagnosticsAttached);
  EXPECT_TRUE(r->Payload.DiagnosticsSummary.empty());
}

TEST(FeedbackRender, UnreadableManifestsAddTheNote) {
  ScopedHome home;
  auto dir = secrets::HomeManifestsDir();
  ASSERT_TRUE(dir.ok());
  // A lone brace is not valid JSON. The report must still render, with a note in place of the
  // redactions that this manifest could not supply.
  WriteFile(*dir + "/bad.json", "{");
  auto r = Render(Base());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->DynamicRedactionNote, kReleaseManifestsNote);
  EXPECT_NE(r->RenderedBody.find("- Note: " + std::string(kReleaseManifestsNote) + "\n"), std::string::npos);
}

TEST(FeedbackPayload, SizeLimit) {
  Payload p;
  p.Type = "bug";
  // The encoding without a body is measured first, then the body is filled to the limit. Each 'x'
  // takes one byte and needs no escaping, so the sum is exactly 262144, which is still accepted;
  // one more byte is not.
  const size_t empty = json::Encode(p.ToJSON()).size();
  p.RenderedBody = std::string(kMaxPayloadBytes - empty, 'x');
  auto ok = ValidatePayloadSize(p);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, kMaxPayloadBytes);
  p.RenderedBody += "x";
  auto over = ValidatePayloadSize(p);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "feedback payload exceeds 262144 bytes");
}

// ---- submission -------------------------------------------------------------------

StandinResponse Answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  StandinResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Made by hand and not by Render, so the client tests depend only on what the client does with a
// finished payload.
Payload Sample() {
  Payload p;
  p.Type = "bug";
  p.Title = "t";
  p.RenderedBody = "b";
  return p;
}

TEST(FeedbackClient, AnswersAndFailures) {
  // A known code in the reply wins over the status: a 401 with "  Rate_Limited " becomes
  // rate_limited and has no auth code, so it won't count as a rejected sign-in. An unknown code
  // such as "weird" is dropped, and the 422 status then gives "invalid".
  struct Case {
    const char* name;
    StandinResponse answer;
    std::string code;  // empty: success
    std::string text;
    // Filled only where the failure means that the session was rejected. The 403 case is also
    // "unauthorized" but has no auth code, so a new sign-in is not suggested for it.
    std::string auth;
    std::string retry_after;
  } cases[] = {
      {"issue url and number", Answer(201, R"({"issueUrl":"https://t/1","issueNumber":7,"schemaVersion":1})"), "", "", "", ""},
      {"number only", Answer(201, R"({"issueNumber":8})"), "", "", "", ""},
      {"empty object", Answer(200, "{}"), "invalid",
       "feedback: invalid: response did not include issueUrl or issueNumber", "", ""},
      {"401 unauthorized", Answer(401, R"({"code":"unauthorized","message":"session expired"})"), "unauthorized",
       "feedback: unauthorized: session expired", "not_authenticated", ""},
      {"401 rate limited", Answer(401, R"({"code":"  Rate_Limited ","message":"slow down"})"), "rate_limited",
       "feedback: rate_limited: slow down", "", ""},
      {"403", Answer(403, R"({"error":"forbidden"})"), "unauthorized", "feedback: unauthorized: forbidden", "", ""},
      {"404", Answer(404, ""), "not_live", "feedback: not_live: server returned 404 Not Found", "", ""},
      {"429", Answer(429, "", {{"Retry-After", "30"}}), "rate_limited",
       "feedback: rate_limited: server returned 429 Too Many Requests", "", "30"},
      {"502 empty", Answer(502, ""), "network", "feedback: network: server returned 502 Bad Gateway", "", ""},
      {"422 with unknown code", Answer(422, R"({"code":"weird","message":"bad title"})"), "invalid",
       "feedback: invalid: bad title", "", ""},
  };
  for (const Case& c : cases) {
    RegistryStandin stub([&c](const StandinRequest&) { return c.answer; });
    // The added slash must not turn up as a double slash in the request path, which is checked
    // below.
    Client client = NewClient(stub.url() + "/");
    auto r = client.Submit(ctx::Context::Background(), "tok-1", Sample());
    // Exactly one request in each case: the client itself does not retry, not even after a 429 or
    // 502.
    ASSERT_EQ(stub.requests().size(), 1u) << c.name;
    const StandinRequest req = stub.requests()[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/api/zolvane/feedback") << c.name;
    EXPECT_EQ(req.Header("authorization"), "Bearer tok-1");
    EXPECT_EQ(req.Header("content-type"), "application/json");
    // The server must receive the same bytes that the size check measures.
    EXPECT_EQ(req.body, json::Encode(Sample().ToJSON()));
    if (c.code.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      EXPECT_TRUE(r->IssueNumber == 7 || r->IssueNumber == 8) << c.name;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    const SubmitError* e = SubmitErrorOf(r.error());
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Code, c.code) << c.name;
    EXPECT_EQ(r.error().Message(), c.text) << c.name;
    EXPECT_EQ(e->AuthCode(), c.auth) << c.name;
    EXPECT_EQ(e->RetryAfter, c.retry_after) << c.name;
    EXPECT_EQ(e->StatusCode, c.answer.status) << c.name;
  }
}

TEST(FeedbackClient, LocalRefusalsSendNothing) {
  // Atomic because the server's handler runs while the test thread is waiting inside Submit.
  std::atomic<int> hits{0};
  RegistryStandin stub([&](const StandinRequest&) {
    ++hits;
    return Answer(201, R"({"issueNumber":1})");
  });
  Client client = NewClient(stub.url());
  auto blank = client.Submit(ctx::Context::Background(), "  ", Sample());
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Message(), "feedback: unauthorized: not authenticated");
  // Status 0 means that the refusal was made locally, without any HTTP answer.
  EXPECT_EQ(SubmitErrorOf(blank.error())->StatusCode, 0);
  Payload big = Sample();
  // The body alone is as long as the limit, so the JSON around it takes the payload over.
  big.RenderedBody = std::string(kMaxPayloadBytes, 'x');
  auto too_big = client.Submit(ctx::Context::Background(), "tok", big);
  EXPECT_EQ(too_big.error().Message(), "feedback: invalid: feedback payload exceeds 262144 bytes");
  EXPECT_EQ(hits.load(), 0);
  EXPECT_EQ(NewClient("not a url").Endpoint("/x"), "not a url/x");
}

TEST(FeedbackClient, ErrorBodyIsCapped) {
  // The message is capped at 16384 bytes, so a server that answers with a huge page can't flood
  // the error text.
  SubmitError e = ClassifyHTTPError(500, "Internal Server Error", std::string(20000, 'z'), "");
  EXPECT_EQ(e.Message.size(), 16384u);
  EXPECT_EQ(e.Code, "network");
  e = ClassifyHTTPError(500, "Internal Server Error", "  \n", "");
  EXPECT_EQ(e.Message, "server returned 500 Internal Server Error");
  // Control characters become spaces and the ends are trimmed. The first ESC disappears at the
  // edge, while BEL and the second ESC each leave one space beside an existing one, hence the
  // double spaces. What remains of the sequences is plain text that a terminal won't act on.
  EXPECT_EQ(ClassifyHTTPError(500, "", "\x1b]0;owned\x07 boom \x1b[2J", "").Message, "]0;owned  boom  [2J");
  EXPECT_EQ(NormalizeErrorCode(" NOT_LIVE "), "not_live");
  EXPECT_EQ(NormalizeErrorCode("other"), "");
}

// Sets up a signed-in home whose registry is a local server. The server answers the API-key login
// itself, with "tok-new", and passes other requests to next_, so each test has to set next_ before
// it submits anything.
class FeedbackStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stub_ = std::make_unique<RegistryStandin>([this](const StandinRequest& req) {
      if (req.path == auth::kAPIKeyPath) {
        ++logins_;
        return Answer(200, R"({"accessToken":"tok-new","authMethod":"api_key"})");
      }
      // Recorded only for requests other than the login, so tokens_ lists the submissions in order
      // and logins_ counts the renewals separately.
      tokens_.push_back(req.Header("authorization"));
      return next_(req);
    });
    // The server has to be running by now, as its address goes into both the variable and the
    // session. If the two differed, the session would be refused as belonging to another registry.
    env_.Set("ZOLVANE_REGISTRY_URL", stub_->url());
    store_ = auth::DefaultStore().value();
    auth::Session s;
    s.Token = "tok-old";
    s.AuthMethod = "api_key";
    s.RegistryURL = stub_->url();
    ASSERT_FALSE(store_.SaveCLI(s));
    ASSERT_FALSE(store_.SaveAPIKey("zk-key"));
  }

  ScopedHome home_;
  ScopedEnv env_;
  std::unique_ptr<RegistryStandin> stub_;
  auth::Store store_;
  std::function<StandinResponse(const StandinRequest&)> next_;
  std::vector<std::string> tokens_;
  std::atomic<int> logins_{0};
};

TEST_F(FeedbackStoreTest, RejectedSessionRenewedOnceThenSentAgain) {
  next_ = [](const StandinRequest& req) {
    if (req.Header("authorization") == "Bearer tok-old")
      return Answer(401, R"({"code":"unauthorized","message":"expired"})");
    return Answer(201, R"({"issueUrl":"https://issues/9","issueNumber":9})");
  };
  // The empty address makes the call fall back to ZOLVANE_REGISTRY_URL, which the fixture points
  // at the local server.
  auto r = SubmitWithStore(ctx::Context::Background(), store_, "", Sample());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->IssueURL, "https://issues/9");
  // The first submission gets the 401, one login with the saved key brings "tok-new", and the same
  // report is sent again with it.
  EXPECT_EQ(tokens_, (std::vector<std::string>{"Bearer tok-old", "Bearer tok-new"}));
  EXPECT_EQ(logins_.load(), 1);
}

TEST_F(FeedbackStoreTest, OtherCodesAreNotRenewed) {
  // The status is 401 and a usable key is saved, yet the code says rate_limited. A renewal would
  // not help against that, so the reply's code decides and not the status.
  next_ = [](const StandinRequest&) { return Answer(401, R"({"code":"rate_limited"})"); };
  auto r = SubmitWithStore(ctx::Context::Background(), store_, stub_->url() + "/", Sample());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(SubmitErrorOf(r.error())->Code, "rate_limited");
  EXPECT_EQ(logins_.load(), 0);
  EXPECT_EQ(tokens_.size(), 1u);
}

TEST_F(FeedbackStoreTest, SessionOfAnotherRegistryOrNoneAtAll) {
  next_ = [](const StandinRequest&) { return Answer(201, R"({"issueNumber":1})"); };
  // The saved session belongs to the local server's address. It has to be refused before its token
  // is sent elsewhere, and the empty auth code keeps this from being taken for an expired session.
  auto other = SubmitWithStore(ctx::Context::Background(), store_, "https://other.example", Sample());
  ASSERT_FALSE(other.ok());
  const SubmitError* e = SubmitErrorOf(other.error());
  ASSERT_NE(e, nullptr) << other.error().Message();
  EXPECT_EQ(e->Code, "unauthorized");
  EXPECT_EQ(e->AuthCode(), "");
  EXPECT_TRUE(tokens_.empty());

  ASSERT_FALSE(store_.Clear());
  auto none = SubmitWithStore(ctx::Context::Background(), store_, "", Sample());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "feedback: unauthorized: not authenticated");
  // The status is 401 here, although the same message carries 0 when a blank token is given
  // directly to Client::Submit.
  EXPECT_EQ(SubmitErrorOf(none.error())->StatusCode, 401);
}

TEST_F(FeedbackStoreTest, BugReportsOfSetupAndUpdateFile) {
  std::string body;
  next_ = [&body](const StandinRequest& req) {
    body = req.body;
    return Answer(201, R"({"issueUrl":"https://issues/3","issueNumber":3})");
  };
  BugReport report;
  report.Area = "update";
  report.Reproduction = "zv update";
  report.Version = "1.2.0";
  report.Title = "zv update failed";
  report.Body = "kit a failed";
  report.Diagnostics = R"({"ok":true})";
  // No store or address is passed in: the call finds the fixture's saved session and registry
  // through the home and the environment.
  auto url = SubmitBugReport(ctx::Context::Background(), report);
  ASSERT_TRUE(url.ok()) << url.error().Message();
  EXPECT_EQ(*url, "https://issues/3");
  auto sent = json::Decode(body);
  ASSERT_TRUE(sent.ok()) << body;
  EXPECT_EQ(sent->Get("type")->as_string(), "bug");
  // The report holds the bare version "1.2.0"; the program name is put in front of it on the way
  // out.
  EXPECT_EQ(sent->Get("clientVersion")->as_string(), "zv 1.2.0");
  EXPECT_EQ(sent->Get("fields")->Get("area")->as_string(), "update");
  EXPECT_EQ(sent->Get("fields")->Get("repro")->as_string(), "zv update");
  // A bug report has no attach flag to set in this test; giving diagnostics is enough for them to
  // be sent.
  EXPECT_EQ(sent->Get("diagnosticsSummary")->as_string(), R"({"ok":true})");

  // The client accepts an answer with only an issue number, but this function's result is the
  // address, so a reply without one has to be an error and not an empty string.
  next_ = [](const StandinRequest&) { return Answer(201, R"({"issueNumber":4})"); };
  auto number_only = SubmitBugReport(ctx::Context::Background(), report);
  ASSERT_FALSE(number_only.ok());
  EXPECT_EQ(number_only.error().Message(), "feedback submit returned empty issue URL");
}

}  // namespace
}  // namespace zv::feedback
