/*
 * Drives a Watcher by hand over a scripted ledger, a recording notifier and a clock the test sets.
 * Most tests add rows to the ledger, call Poll and compare at once what was shown, which errors
 * were reported and which lower bound the next read asked for. One test lets the real loop run at
 * a 1 ms interval to check threads and Stop. LazyNotifier is tested by itself, without a watcher.
 */
#include "gui/releasealerts/watcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace zv::releasealerts {
namespace {

using namespace std::chrono_literals;
using operationalstore::SecretsAuditEvent;
using TimePoint = std::chrono::system_clock::time_point;

ctx::Context Bg() { return ctx::Context::Background(); }

int64_t MS(TimePoint t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

// A ledger of releases the reader serves from, newest first, cut at `limit`.
struct Ledger {
  // Kept in the order added and not sorted by time: Fn walks them backwards, so the row added last
  // is served first whatever its timestamp.
  std::vector<SecretsAuditEvent> rows;
  size_t limit = 500;
  std::vector<int64_t> since;  // every read's lower bound
  std::deque<Error> failures;  // the next reads fail with these
  Reader Fn() {
    // Captures this, so the ledger must stay in place and outlive every watcher that reads from
    // it.
    return [this](const ctx::Context&, int64_t since_ms) -> Result<ReadResult> {
      // Recorded before a queued failure is returned, so failed reads have an entry here too.
      since.push_back(since_ms);
      if (!failures.empty()) {
        Error e = failures.front();
        failures.pop_front();
        return e;
      }
      ReadResult r;
      for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        if (it->CreatedAtMS < since_ms) continue;
        // More is set only when a further matching row turns up after the result is full. With
        // limit 3, three rows give More false and a fourth gives true.
        if (r.Events.size() == limit) {
          r.More = true;
          break;
        }
        r.Events.push_back(*it);
      }
      return r;
    };
  }
  void Add(int64_t at_ms, std::string label = "claude", std::string source = "adapter", std::string purpose = "") {
    SecretsAuditEvent e;
    // IDs follow the row count and no test removes rows, so each is unique within its ledger. The
    // watcher can tell rows apart even when their timestamps are equal.
    e.ID = "row-" + std::to_string(rows.size());
    e.CreatedAtMS = at_ms;
    e.Ref = "REF" + std::to_string(rows.size());
    e.Project = "/w/p";
    e.AgentFingerprint = source == "adapter" ? "sha256:x" : "";
    e.AgentLabel = std::move(label);
    e.Purpose = std::move(purpose);
    e.Decision = "allow";
    e.Source = std::move(source);
    rows.push_back(std::move(e));
  }
};

struct Shown : Notifier {
  std::vector<Notice> notices;
  int calls = 0;
  std::deque<Error> answers;  // the next Notify calls answer these; then success
  Error always;               // answered on every call when set
  Error Close() override { return {}; }
  Error Notify(const ctx::Context&, const Notice& n) override {
    // Counted before the outcome is chosen, so calls includes failed deliveries while notices
    // holds only those that succeeded.
    ++calls;
    // An empty Error tests false, so this applies only once a test has set it, and then it takes
    // precedence over the queued answers.
    if (always) return always;
    if (!answers.empty()) {
      Error e = answers.front();
      answers.pop_front();
      return e;
    }
    notices.push_back(n);
    return {};
  }
  std::vector<std::string> Titles() const {
    std::vector<std::string> out;
    for (const Notice& n : notices) out.push_back(n.Title);
    return out;
  }
};

// A watcher on a hand-turned clock whose loop never ticks by itself.
struct Rig {
  Ledger ledger;
  Shown shown;
  TimePoint now = std::chrono::sys_days{std::chrono::year{2026} / 5 / 1} + 12h;
  std::vector<std::string> errors;
  // Declared last so that it is destroyed first: the watcher uses the ledger, the notifier, the
  // clock and the error list above.
  std::unique_ptr<Watcher> w;
  Rig() {
    w = std::make_unique<Watcher>(ledger.Fn(), &shown, [this](const Error& e) { errors.push_back(e.Message()); },
                                  std::vector<Option>{WithPollInterval(24h), WithClock([this] { return now; })});
    // Started before any row is added or the clock is moved, so each test's first read looks back
    // from noon on the fixed day.
    w->Start(Bg());
  }
  ~Rig() { w->Stop(); }
  int64_t Now() const { return MS(now); }
  void Poll() { w->Poll(Bg()); }
};

TEST(Watcher, TheFirstReadLooksBackTenSecondsFromTheStart) {
  Rig r;
  // REF0 lies two seconds before the bound, so the ledger itself leaves it out.
  r.ledger.Add(r.Now() - 12000);
  r.ledger.Add(r.Now() - 8000);
  r.ledger.Add(r.Now() - 10000);  // exactly at the edge: included
  r.Poll();
  ASSERT_EQ(r.ledger.since.size(), 1u);
  EXPECT_EQ(r.ledger.since[0], r.Now() - 10000);
  ASSERT_EQ(r.shown.notices.size(), 2u);
  EXPECT_EQ(r.shown.notices[0].Body, "REF2 was released to claude. Project: /w/p.");
  EXPECT_EQ(r.shown.notices[1].Body, "REF1 was released to claude. Project: /w/p.");
  // The same rows read again are not shown again; the cursor never moves
  // back past the start.
  r.Poll();
  EXPECT_EQ(r.shown.notices.size(), 2u);
  EXPECT_EQ(r.ledger.since[1], r.Now() - 10000);
}

TEST(Watcher, ABusyPollShowsFourAndSumsUpTheRest) {
  struct Case {
    int releases;
    size_t limit;
    const char* summary;
  } cases[] = {
      {6, 500, "2 more secrets released"},
      {5, 500, "1 more secret released"},
      {501, 500, "496+ more secrets released"},
  };
  for (const Case& c : cases) {
    Rig r;
    // Each case ends with four single notices and one summary. For 501 releases the read returns
    // 500 with More set, so the summary counts 500 - 4 = 496, and its plus sign says the read was
    // cut.
    r.ledger.limit = c.limit;
    for (int i = 0; i < c.releases; ++i) r.ledger.Add(r.Now() + 1);
    r.Poll();
    ASSERT_EQ(r.shown.notices.size(), 5u) << c.releases;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r.shown.notices[i].Title, "Secret released");
    EXPECT_EQ(r.shown.notices[4].Title, c.summary);
    EXPECT_EQ(r.shown.notices[4].Body, "Open Zolvane to review.");
  }
}

TEST(Watcher, TheOverflowNoticeComesOncePerRunOfCutReads) {
  Rig r;
  r.ledger.limit = 3;
  const std::string overflow = "More secrets may have been released";
  // Moves the clock first, so each burst is newer than the rows already read.
  auto burst = [&](int n) {
    r.now += 1s;
    for (int i = 0; i < n; ++i) r.ledger.Add(r.Now());
  };
  burst(4);  // three read, cut
  r.Poll();
  EXPECT_EQ(r.shown.Titles(),
            (std::vector<std::string>{"Secret released", "Secret released", "Secret released", overflow}));
  EXPECT_EQ(r.shown.notices.back().Body, "More releases than one read can show. Open Zolvane to review.");
  r.shown.notices.clear();
  burst(4);
  r.Poll();  // still cut: no second announcement
  std::vector<std::string> titles = r.shown.Titles();
  EXPECT_EQ(std::count(titles.begin(), titles.end(), overflow), 0);
  EXPECT_FALSE(r.shown.notices.empty());
  // All eight rows so far fit under 500, so this read leaves More false.
  r.ledger.limit = 500;
  r.Poll();  // a read that is not cut ends the run
  r.ledger.limit = 3;
  r.shown.notices.clear();
  burst(4);
  r.Poll();
  EXPECT_EQ(r.shown.notices.back().Title, overflow);
}

TEST(Watcher, OwnReleasesAndComparisonsAreSilentButMoveTheCursor) {
  Rig r;
  r.ledger.Add(r.Now() + 5000, "", "desktop");
  r.ledger.Add(r.Now() + 6000, "", "cli", "compare");
  r.Poll();
  EXPECT_TRUE(r.shown.notices.empty());
  // This poll only records the bound the first one left: the newest silent row at +6000 ms, less
  // the ten-second overlap, gives 4000 ms before now.
  r.Poll();
  EXPECT_EQ(r.ledger.since.back(), r.Now() + 6000 - 10000);
}

TEST(Watcher, AttentionConsumesReleasesSilently) {
  Rig r;
  r.w->SetAttended(true);
  r.ledger.Add(r.Now() + 1);
  r.Poll();
  EXPECT_TRUE(r.shown.notices.empty());
  r.now += 29s;  // still within the report's window
  r.ledger.Add(r.Now());
  r.Poll();
  EXPECT_TRUE(r.shown.notices.empty());
  r.now += 1s;  // thirty seconds after the report: no longer attended
  r.ledger.Add(r.Now());
  // REF1, stamped 29 seconds in, falls within the ten-second overlap and is read again here. It
  // stays silent only because the attended poll already marked it as seen.
  r.Poll();
  ASSERT_EQ(r.shown.notices.size(), 1u);  // only the new one; the silent ones stay unseen
  // The space after the number keeps a longer one such as REF20 from matching.
  EXPECT_NE(r.shown.notices[0].Body.find("REF2 "), std::string::npos);
  r.w->SetAttended(true);
  r.w->SetAttended(false);  // ends it at once
  r.ledger.Add(r.Now() + 1);
  r.Poll();
  EXPECT_EQ(r.shown.notices.size(), 2u);
}

TEST(Watcher, AnUnsupportedNotifierIsTriedForOneDeliveryOnly) {
  Rig r;
  r.shown.always = ErrNotificationsUnsupported();
  for (int i = 0; i < 3; ++i) r.ledger.Add(r.Now() + 1);
  r.Poll();
  // All three rows of the first poll are still tried; the notifier is given up only after that, so
  // the count stays at 3 from here on.
  EXPECT_EQ(r.shown.calls, 3);
  r.ledger.Add(r.Now() + 2);
  // Reads from the cursor the first poll left, 1 ms past now less ten seconds. The row at +2 ms
  // would move the bound only for a following read.
  r.Poll();
  EXPECT_EQ(r.shown.calls, 3);
  EXPECT_EQ(r.errors, (std::vector<std::string>{ErrNotificationsUnsupported().Message()}));
  // Polls go on and keep the cursor current.
  EXPECT_EQ(r.ledger.since.back(), r.Now() + 1 - 10000);
}

TEST(Watcher, EachKindOfErrorIsReportedOnceUntilItClears) {
  Rig r;
  r.ledger.failures = {Error::New("store busy"), Error::New("store busy")};
  r.Poll();
  r.Poll();
  EXPECT_EQ(r.errors, (std::vector<std::string>{"store busy"}));
  EXPECT_EQ(r.ledger.since[0], r.ledger.since[1]);  // a failed read moves nothing
  // One answer for each of the two rows below, so both deliveries of the next poll fail.
  r.shown.answers = {Error::New("bus gone"), Error::New("bus gone")};
  r.ledger.Add(r.Now() + 1);
  r.ledger.Add(r.Now() + 2);
  r.Poll();  // the read clears; two failed notices, one report
  EXPECT_EQ(r.errors, (std::vector<std::string>{"store busy", "bus gone"}));
  r.ledger.failures = {Error::New("store busy")};
  r.Poll();
  EXPECT_EQ(r.errors.size(), 3u);  // reported again after a good read
  // The queued answers are used up, so this notice gets through and clears the delivery error.
  // Without this step the last "bus gone" would count as a repeat and go unreported.
  r.ledger.Add(r.Now() + 3);
  r.Poll();
  r.shown.answers = {Error::New("bus gone")};
  r.ledger.Add(r.Now() + 4);
  r.Poll();
  EXPECT_EQ(r.errors.back(), "bus gone");  // again after a notice got through
  EXPECT_EQ(r.errors.size(), 4u);
}

TEST(Watcher, TheLoopPollsOnItsOwnAndStopWaitsForIt) {
  std::mutex mu;
  std::condition_variable cv;
  int reads = 0;
  Shown shown;
  Reader reader = [&](const ctx::Context&, int64_t) -> Result<ReadResult> {
    std::lock_guard<std::mutex> l(mu);
    ++reads;
    cv.notify_all();
    SecretsAuditEvent e;
    // A new ID and a current time on each read make every row a fresh release, so the loop has
    // something to handle at each tick.
    e.ID = "r" + std::to_string(reads);
    e.CreatedAtMS = MS(std::chrono::system_clock::now());
    e.Source = "adapter";
    return ReadResult{{e}, false};
  };
  Watcher w(reader, &shown, nullptr, {WithPollInterval(1ms)});
  w.Start(Bg());
  {
    // The reader may be blocked on mu while this thread holds it, so SetAttended must return
    // without waiting for a read in progress, or both threads would hang. The wait below releases
    // mu and lets the reads go on.
    std::unique_lock<std::mutex> l(mu);
    // Attention reports from this thread while the loop polls.
    for (int i = 0; i < 3; ++i) {
      w.SetAttended(i % 2 == 0);
      ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return reads > i; }));
    }
  }
  // Called with mu released, because the loop may need it to finish its current read before Stop
  // can return.
  w.Stop();
  int after_stop;
  {
    std::lock_guard<std::mutex> l(mu);
    after_stop = reads;
  }
  w.Stop();
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(reads, after_stop);  // nothing polls once Stop has returned
}

TEST(Watcher, StopIsHarmlessWhenNotRunning) {
  Ledger l;
  Shown s;
  Watcher w(l.Fn(), &s, nullptr);
  w.Stop();
  w.Start(Bg());
  w.Stop();
  w.Stop();
  EXPECT_TRUE(l.since.empty());  // the first poll comes one interval after the start
}

TEST(LazyNotifier, BuildsOnTheFirstNoticeAndNeverAfterClose) {
  int built = 0;
  // Points into an object that lazy owns, so it is looked at only before Close.
  Shown* inner = nullptr;
  LazyNotifier lazy([&]() -> std::unique_ptr<Notifier> {
    ++built;
    auto s = std::make_unique<Shown>();
    inner = s.get();
    return s;
  });
  EXPECT_EQ(built, 0);
  EXPECT_FALSE(lazy.Notify(Bg(), Notice{"t", "b"}));
  EXPECT_FALSE(lazy.Notify(Bg(), Notice{"t2", "b2"}));
  EXPECT_EQ(built, 1);
  EXPECT_EQ(inner->notices.size(), 2u);
  EXPECT_FALSE(lazy.Close());
  EXPECT_TRUE(errors::Is(lazy.Notify(Bg(), Notice{"t", "b"}), ErrNotificationsUnsupported()));

  LazyNotifier closed_first([&]() -> std::unique_ptr<Notifier> {
    ++built;
    return std::make_unique<Shown>();
  });
  EXPECT_FALSE(closed_first.Close());
  EXPECT_TRUE(errors::Is(closed_first.Notify(Bg(), Notice{}), ErrNotificationsUnsupported()));
  // The counter is shared by both factories, so 1 shows that the second one never ran.
  EXPECT_EQ(built, 1);
}

}  // namespace
}  // namespace zv::releasealerts
