// The sync loop on a clock that moves by each wait: the caller's reading of
// a failure, the merging of cycle reports and the index mark.
#include "secrets/secretsync/watch.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/testenv.h"

namespace zv::secretsync {
namespace {

TEST(SyncWatch, MergedReportsKeepOneCopyOfEachAttentionItem) {
  Report a, b;
  a.Pulled = 1;
  a.Attention = {{"conflict", "", "i1", "A"}};
  a.InputReceipt = "r1";
  b.Applied = 2;
  b.Attention = {{"conflict", "", "i1", "A"}, {"conflict", "", "i2", "B"}};
  b.LegacyRewrite = true;
  MergeCycleReports(a, b);
  EXPECT_EQ(a.Pulled + a.Applied, 3);
  EXPECT_EQ(a.Attention.size(), 2u);
  EXPECT_TRUE(a.LegacyRewrite);
  EXPECT_EQ(a.InputReceipt, "r1");
}

TEST(SyncWatch, TheIndexMarkChangesWithTheFileAndNamesAMissingOne) {
  testing::TempDir dir;
  const std::string index = dir.Join("index.json");
  EXPECT_EQ(IndexMark(index), "absent");
  testing::WriteFile(index, "{}");
  const std::string first = IndexMark(index);
  EXPECT_EQ(first.substr(0, first.find(':')), "2");
  testing::WriteFile(index, "{\"changed\":true}");
  EXPECT_NE(IndexMark(index), first);
}

// A clock that moves by each wait instead of sleeping.
struct MovingClock {
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point{} + std::chrono::hours(480000);
  WatchClock Clock() {
    WatchClock c;
    c.Now = [this] { return now; };
    c.WaitOrCancel = [this](const ctx::Context& ctx, std::chrono::nanoseconds d) -> Error {
      now += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
      return ctx.Err();
    };
    return c;
  }
};

// The loop reads a failure only through the caller's Classify and
// ExitCode: a stop code ends it after one cycle with the classified
// error, 11 backs off 15 s, any other code waits out the pace.
TEST(SyncWatch, TheCallersReadingOfAFailureStopsOrPacesTheLoop) {
  using namespace std::chrono_literals;
  struct Case {
    int code;
    bool stops;
    std::chrono::nanoseconds gap;  // between the two cycles when it goes on
  } cases[] = {{2, true, 0s},   {5, true, 0s},    {7, true, 0s},  {10, true, 0s},
               {13, true, 0s},  {14, true, 0s},   {11, false, 15s}, {3, false, 30s}};
  for (const Case& c : cases) {
    MovingClock clock;
    WatchPace pace(30s, [&] { return clock.now; }, [] { return 1.0; });
    auto cancel = ctx::WithCancel(ctx::Context::Background());
    std::vector<std::chrono::system_clock::time_point> starts;
    WatchRun run;
    run.Cycle = [&](const ctx::Context&, Report&) -> Error {
      starts.push_back(clock.now);
      if (starts.size() == 2) cancel.cancel();
      return starts.size() == 1 ? Error::New("refused") : Error{};
    };
    run.Pace = &pace;
    run.IndexPath = "/nonexistent/index.json";
    run.WriteLine = [](std::chrono::nanoseconds, const Error&, const Report&) { return Error{}; };
    run.Clock = clock.Clock();
    run.Classify = [](const Error& err) { return err ? Errorf("classified: {}", err) : Error{}; };
    run.ExitCode = [&](const Error&) { return c.code; };
    Error err = WatchSync(cancel.ctx, run);
    if (c.stops) {
      ASSERT_TRUE(err) << c.code;
      EXPECT_EQ(err.Message(), "classified: refused") << c.code;
      EXPECT_EQ(starts.size(), 1u) << c.code;
      continue;
    }
    EXPECT_FALSE(err) << c.code << ": " << err.Message();
    ASSERT_EQ(starts.size(), 2u) << c.code;
    EXPECT_EQ(starts[1] - starts[0], c.gap) << c.code;
  }
}


}  // namespace
}  // namespace zv::secretsync
