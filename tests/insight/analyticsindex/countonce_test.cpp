// A response that a resumed session copied from the session it resumed
// counts once in every reader of the transcripts: the listing, the live and
// the indexed session statistics (registered and discovered projects), the
// index's facts and the usage totals live and from the index. The files
// are many, so the readers that read on the pool read them on several
// threads, and the copy and its original can land on different ones.
#include <fmt/format.h>

#include "insight/analyticsindex/index_fixture.h"
#include "insight/analyticsindex/readers.h"
#include "insight/sessions/sessions.h"
#include "insight/sessionstats/sessionstats.h"

namespace zv::analyticsindex {
namespace {

using namespace fixture;
using Clock = std::chrono::system_clock;

std::string HoursAgo(int h) {
  return activitylog::FormatTimestamp(Clock::now() - std::chrono::hours(h));
}

class CountOnce : public IndexHome {
 protected:
  void SetUp() override {
    IndexHome::SetUp();
    Register({{"app", app_}});
    Enable();
    const std::string dir = ClaudeDir(app_);
    for (int i = 0; i < kOthers; ++i) {
      testing::WriteFile(fmt::format("{}/1{:07d}-aaaa.jsonl", dir, i),
                         lines({claudeUser(HoursAgo(40 - i), app_),
                                claudeAssistant(HoursAgo(40 - i), fmt::format("m{}", i), 10 * (i + 1), 1)}));
      want_ += 10 * (i + 1) + 1;
    }
    // The original: one response written over two lines.
    const std::string shared = claudeAssistant(HoursAgo(30), "shared", 1000, 100, 10, 1);
    const std::string original = lines({claudeUser(HoursAgo(30), app_), shared, shared});
    testing::WriteFile(dir + "/20000000-orig.jsonl", original);
    // The resumed session: started later, its file opens with the copy of
    // the original's lines and then holds one response of its own.
    testing::WriteFile(dir + "/00000000-resu.jsonl",
                       lines({claudeUser(HoursAgo(20), app_)}) + original +
                           lines({claudeAssistant(HoursAgo(20), "own", 5, 2)}));
    want_ += 1111 + 7;
  }

  std::string claudeHome() const { return home_.home() + "/.claude"; }

  int64_t liveStats() {
    sessionstats::Options o;
    o.ZolvaneHome = z_;
    o.ClaudeHome = claudeHome();
    o.Refresh = true;
    auto r = sessionstats::Collect(Bg(), o);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? r->Total : -1;
  }

  static constexpr int kOthers = 24;
  int64_t want_ = 0;
};

TEST_F(CountOnce, AResumedSessionsCopyCountsOnceInEveryReader) {
  IngestResult built = Ingest(Bg(), false, cfg());
  ASSERT_EQ(analyticsstore::StateText(built.state), "ready") << built.err.Message();
  const Time from = Clock::now() - std::chrono::hours(72), to = Clock::now();

  auto listing = [&]() -> int64_t {
    auto list = sessions::ListSessions(Bg(), claudeHome(), app_, "app");
    EXPECT_TRUE(list.ok());
    int64_t sum = 0;
    if (list.ok())
      for (const sessions::Summary& s : *list) sum += s.Usage.TotalTokens();
    return sum;
  };
  auto indexedStats = [&]() -> int64_t {
    LiveReader reader(cfg());
    auto r = reader.ReadSessionStats(Bg(), sessionstats::Options{});
    EXPECT_TRUE(r.ok() && r->second);
    return r.ok() && r->second ? r->first.Total : -1;
  };
  auto facts = [&](const char* kind, const char* dim) -> int64_t {
    int64_t sum = 0;
    for (const analyticsstore::Fact& f : Facts())
      if (f.Kind == kind && f.Metric == "tokens" && f.Dimension == dim) sum += f.Value;
    return sum;
  };
  auto liveUsage = [&]() -> int64_t {
    auto t = CollectUsageTotalsLive(Bg(), from, to, cfg());
    EXPECT_TRUE(t.ok());
    return t.ok() ? t->Lanes.Total : -1;
  };
  auto indexedUsage = [&]() -> int64_t {
    auto o = analyticsstore::OpenRead(Bg(), z_, std::chrono::milliseconds(500));
    EXPECT_TRUE(o.store);
    if (!o.store) return -1;
    auto t = ReadUsageTotals(Bg(), *o.store, from, to);
    EXPECT_TRUE(t.ok());
    return t.ok() ? t->Lanes.Total : -1;
  };

  struct Case {
    const char* reader;
    std::function<int64_t()> total;
  };
  const std::vector<Case> cases = {
      {"sessions list", listing},
      {"live session statistics", [&] { return liveStats(); }},
      {"indexed session statistics", indexedStats},
      {"index session facts", [&] { return facts("session", "runtime"); }},
      {"index usage facts", [&] { return facts("usage", "provider"); }},
      {"live usage totals", liveUsage},
      {"indexed usage totals", indexedUsage},
  };
  for (const Case& c : cases) EXPECT_EQ(c.total(), want_) << c.reader;

  // With no project registered the statistics find the project from its
  // transcripts' working folder: the same count.
  Register({});
  EXPECT_EQ(liveStats(), want_) << "live session statistics of a discovered project";
}

}  // namespace
}  // namespace zv::analyticsindex
