#include "secrets/feedback/reports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "support/dirlist.h"
#include "support/registry_standin.h"
#include "support/testenv.h"

namespace zv::feedback {
namespace {

using zv::testing::ReadFile;
using zv::testing::RegistryStandin;
using zv::testing::StandinRequest;
using zv::testing::StandinResponse;
using zv::testing::TempDir;
using zv::testing::WriteFile;
namespace fs = std::filesystem;

// Title and address both follow from the number, so records can be told apart by any of the three:
// 7 gives the title t7 and an address ending in issues/7. SubmittedAt is left unset, which lets
// the first test see that recording fills it in.
Report Numbered(int64_t n) {
  Report r;
  r.IssueNumber = n;
  r.IssueURL = "https://github.com/acme/zv/issues/" + std::to_string(n);
  r.Title = "t" + std::to_string(n);
  r.Type = "bug";
  return r;
}

TEST(FeedbackReports, FirstRecordCreatesTheFolderAndFile) {
  TempDir home;
  ASSERT_FALSE(RecordReport(home.path(), Numbered(1)));
  struct stat st{};
  ASSERT_EQ(::stat(home.Join("feedback").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat(ReportsPath(home.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = ReadFile(ReportsPath(home.path()));
  EXPECT_NE(text.back(), '\n');
  // rfind with a start of 0 can match nowhere but at the beginning, which makes this a prefix
  // test. It pins two-space indentation and issueNumber as the first member.
  EXPECT_EQ(text.rfind("[\n  {\n    \"issueNumber\": 1,", 0), 0u) << text;
  auto doc = json::Decode(text);
  ASSERT_TRUE(doc.ok() && doc->is_array());
  ASSERT_EQ(doc->as_array().size(), 1u);
  EXPECT_TRUE(strutil::HasSuffix(doc->as_array()[0].GetString("submittedAt"), "Z"));

  auto listed = ListReports(home.path());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Title, "t1");
  EXPECT_NE((*listed)[0].SubmittedAt, Time{});
}

TEST(FeedbackReports, RefusalsAndTheCap) {
  TempDir home;
  EXPECT_EQ(RecordReport("", Numbered(1)).Message(), "feedback: zolvaneHome is required to record a report");
  EXPECT_EQ(RecordReport(home.path(), Report{}).Message(), "feedback: report has no issue reference");
  EXPECT_EQ(ListReports("").error().Message(), "feedback: zolvaneHome is required to list reports");
  Report number_only;
  number_only.IssueNumber = 5;
  ASSERT_FALSE(RecordReport(home.path(), number_only));
  // Together with the number-only record this makes 201 writes, for 5 and then 101 to 300. The cap
  // of 200 drops the oldest, number 5, and the list runs from 300 down to 101.
  for (int i = 1; i <= 200; ++i) ASSERT_FALSE(RecordReport(home.path(), Numbered(100 + i)));
  auto listed = ListReports(home.path());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 200u);
  EXPECT_EQ(listed->front().IssueNumber, 300);  // newest first
  EXPECT_EQ(listed->back().IssueNumber, 101);   // the number-only record was dropped
}

TEST(FeedbackReports, CorruptFileIsMovedAsideOrKept) {
  // corrupt tells whether recording must first move the old content aside. An empty file and a
  // JSON null count as a store with no records, so they are replaced without a copy being kept.
  struct Case {
    const char* name;
    std::string content;
    bool corrupt;
  } cases[] = {
      {"object", R"({"issueNumber":1})", true},
      {"not json", "nope", true},
      {"wrong member type", R"([{"issueNumber":"x"}])", true},
      {"empty", "", false},
      {"null", "null", false},
  };
  for (const Case& c : cases) {
    TempDir home;
    WriteFile(ReportsPath(home.path()), c.content);
    auto listed = ListReports(home.path());
    ASSERT_TRUE(listed.ok()) << c.name;
    EXPECT_TRUE(listed->empty()) << c.name;
    EXPECT_EQ(ReadFile(ReportsPath(home.path())), c.content) << c.name;  // listing leaves it alone
    ASSERT_FALSE(RecordReport(home.path(), Numbered(7))) << c.name;
    std::vector<std::string> names = zv::testing::ListNames(home.Join("feedback"));
    std::vector<std::string> moved;
    for (const std::string& n : names)
      if (n.rfind("reports.json.corrupt-", 0) == 0) moved.push_back(n);
    EXPECT_EQ(moved.size(), c.corrupt ? 1u : 0u) << c.name;
    if (!moved.empty()) {
      // The time in the name varies, so just the length is compared with a sample: 21 characters
      // of prefix and 16 of time, 37 together.
      EXPECT_EQ(moved[0].size(), std::string("reports.json.corrupt-20250301T101500Z").size()) << moved[0];
      EXPECT_EQ(ReadFile(home.Join("feedback/" + moved[0])), c.content);
    }
    EXPECT_EQ(ListReports(home.path())->size(), 1u) << c.name;
  }

  // The move fails: the records are kept and nothing is recorded over them.
  TempDir home;
  WriteFile(ReportsPath(home.path()), "{broken");
  auto restore = SetQuarantineRename([](const std::string&, const std::string&, const std::string&) {
    return Error::New("rename refused");
  });
  Error err = RecordReport(home.path(), Numbered(8));
  // Runs before the assertions, because a failing ASSERT leaves the test at once and the refusing
  // rename would then stay in place for later tests.
  restore();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "feedback: move corrupt reports file aside: rename refused");
  EXPECT_EQ(ReadFile(ReportsPath(home.path())), "{broken");
}

TEST(FeedbackIssues, ParseIssueURL) {
  struct Case {
    std::string raw;
    std::string err;  // empty: parses to acme/zv#12
  } cases[] = {
      {"https://github.com/acme/zv/issues/12", ""},
      {"  https://GitHub.COM:443/acme/zv/issues/12/?x=1#c  ", ""},
      {"", "feedback: empty issue URL"},
      {"http://github.com/acme/zv/issues/12", "feedback: issue URL must use https, got \"http\""},
      {"https://gitlab.com/acme/zv/issues/12", "feedback: issue URL host must be github.com, got \"gitlab.com\""},
      {"https://github.com/acme/zv/pull/12", "feedback: issue URL path is not an issue link: \"/acme/zv/pull/12\""},
      {"https://github.com/acme/zv/issues/1234567890123456789012345",
       "feedback: invalid issue number in URL: parsing \"1234567890123456789012345\": value out of range"},
      {"not a url", "feedback: invalid issue URL: not an absolute URL"},
  };
  // The second case reaches the same reference as the first: outer spaces, letter case in the
  // host, the default port 443, the trailing slash, the query and the fragment make no difference,
  // and URL() gives the plain address.
  for (const Case& c : cases) {
    auto r = ParseIssueURL(c.raw);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.raw << ": " << r.error().Message();
      EXPECT_EQ(r->Owner, "acme");
      EXPECT_EQ(r->Repo, "zv");
      EXPECT_EQ(r->Number, 12);
      EXPECT_EQ(r->URL(), "https://github.com/acme/zv/issues/12");
    } else {
      ASSERT_FALSE(r.ok()) << c.raw;
      EXPECT_EQ(r.error().Message(), c.err) << c.raw;
    }
  }
}

class IssueStatusTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetIssueStatusCache(); }
  // restore_ is empty when a test did not call Serve, and calling an empty std::function throws.
  // The hosts are put back while stub_ still exists, since the fixture's members are destroyed
  // after TearDown.
  void TearDown() override {
    if (restore_) restore_();
    ResetIssueStatusCache();
  }
  void Serve(std::function<StandinResponse(const StandinRequest&)> h) {
    stub_ = std::make_unique<RegistryStandin>(std::move(h));
    restore_ = SetIssueHosts({"github.com", stub_->url()});
  }
  std::unique_ptr<RegistryStandin> stub_;
  std::function<void()> restore_;
};

StandinResponse Issue(int status, std::string body) {
  StandinResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST_F(IssueStatusTest, FetchedOnceAndCached) {
  Serve([](const StandinRequest& req) {
    if (req.path == "/repos/acme/zv/issues/1")
      return Issue(200, R"({"state":"closed","comments":3,"updated_at":"2026-01-02T03:04:05Z","title":"x"})");
    return Issue(404, R"({"message":"Not Found"})");
  });
  IssueRef one{"acme", "zv", 1}, gone{"acme", "zv", 2};
  IssueStatus s = FetchIssueStatus(ctx::Context::Background(), one);
  EXPECT_TRUE(s.Available);
  EXPECT_EQ(s.State, "closed");
  EXPECT_EQ(s.Comments, 3);
  EXPECT_NE(s.UpdatedAt, Time{});
  // A 404 gives an unavailable status, and that answer is cached like a good one.
  EXPECT_FALSE(FetchIssueStatus(ctx::Context::Background(), gone).Available);
  // Both answers are reused: no second request for either.
  EXPECT_TRUE(FetchIssueStatus(ctx::Context::Background(), one).Available);
  EXPECT_FALSE(FetchIssueStatus(ctx::Context::Background(), gone).Available);
  auto reqs = stub_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("accept"), "application/vnd.github+json");
  EXPECT_EQ(reqs[0].Header("user-agent"), "zolvane-desktop");
  EXPECT_EQ(reqs[0].Header("authorization"), "");
}

TEST_F(IssueStatusTest, AnEndedCallerIsNotCached) {
  Serve([](const StandinRequest&) { return Issue(200, R"({"state":"open","comments":0,"updated_at":"x"})"); });
  ctx::Cancellable c = ctx::WithCancel(ctx::Context::Background());
  c.cancel();
  IssueRef ref{"acme", "zv", 3};
  // Were this unavailable result cached, the lookup below with a live context would get it back
  // and the test would fail.
  EXPECT_FALSE(FetchIssueStatus(c.ctx, ref).Available);
  IssueStatus later = FetchIssueStatus(ctx::Context::Background(), ref);
  EXPECT_TRUE(later.Available);
  EXPECT_EQ(later.UpdatedAt, Time{});  // "x" is no time
}

TEST_F(IssueStatusTest, EnrichFetchesTheFirst25AtMostFourAtOnce) {
  // Handlers may overlap, so the three counters share one lock. most keeps the highest number of
  // requests that were inside the handler together.
  std::mutex mu;
  int in_flight = 0, most = 0, total = 0;
  Serve([&](const StandinRequest&) {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++total;
      most = std::max(most, ++in_flight);
    }
    StandinResponse r = Issue(200, R"({"state":"open","comments":1,"updated_at":"2026-01-02T03:04:05Z"})");
    std::lock_guard<std::mutex> lock(mu);
    --in_flight;
    return r;
  });
  std::vector<Report> reports;
  for (int i = 1; i <= 30; ++i) reports.push_back(Numbered(i));
  std::vector<EnrichedReport> out = EnrichReports(ctx::Context::Background(), reports);
  ASSERT_EQ(out.size(), 30u);
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].Report.IssueNumber, static_cast<int64_t>(i + 1));
    EXPECT_EQ(out[i].IssueHref, "https://github.com/acme/zv/issues/" + std::to_string(i + 1));
    EXPECT_EQ(out[i].Status.Available, i < 25) << i;  // positions 0..24 of the list
  }
  EXPECT_EQ(total, 25);
  EXPECT_LE(most, 4);

  // A record without an address keeps its place, with no link and no status.
  ResetIssueStatusCache();
  Report no_url;
  no_url.IssueNumber = 99;
  out = EnrichReports(ctx::Context::Background(), {no_url, Numbered(1)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].IssueHref, "");
  EXPECT_FALSE(out[0].Status.Available);
  EXPECT_TRUE(out[1].Status.Available);
  // The reset emptied the cache, so issue 1 is fetched again: 25 + 1 = 26. The record without an
  // address adds no request.
  EXPECT_EQ(total, 26);
}

TEST_F(IssueStatusTest, EnrichWithAnEndedContextFetchesNothing) {
  std::atomic<int> hits{0};
  Serve([&](const StandinRequest&) {
    ++hits;
    return Issue(200, "{}");
  });
  ctx::Cancellable c = ctx::WithCancel(ctx::Context::Background());
  c.cancel();
  std::vector<EnrichedReport> out = EnrichReports(c.ctx, {Numbered(1), Numbered(2)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FALSE(out[0].Status.Available);
  // The link comes from the record itself, so it is filled in even though no status was fetched.
  EXPECT_EQ(out[1].IssueHref, "https://github.com/acme/zv/issues/2");
  EXPECT_EQ(hits.load(), 0);
}

}  // namespace
}  // namespace zv::feedback
