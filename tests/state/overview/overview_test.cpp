/*
 * These tests check the snapshot that is built from a home folder's update policy, update receipt
 * and content queue. A test writes small files under a scoped home, calls Snapshot with a fixed
 * time and reads the returned JSON. The sources array is read by position: 0 is auto-update, 1 is
 * content-schedule and 2 is a source reported as unsupported. Files stay in the home between
 * snapshots of one test, so later checks build on earlier writes.
 */
#include "state/overview/overview.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include "base/timefmt/timefmt.h"
#include "support/testenv.h"

namespace zv::overview {
namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// A whole second, so it formats without a fraction. It is handed to Snapshot as the present time,
// which makes the expected times constants.
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1767225600));  // 2026-01-01T00:00:00Z

std::string At(Clock::time_point t) { return timefmt::FormatRFC3339NanoUTC(t); }

// Each test gets its own home. scoped must stay declared before home, which is initialised from
// it.
struct OverviewHome : ::testing::Test {
  testing::ScopedHome scoped;
  std::string home = scoped.zolvane_home();
  // The marker file brings the home folder into being but is no config, receipt or queue, so the
  // home still counts as empty.
  void SetUp() override { testing::WriteFile(home + "/.keep", ""); }
  json::Value Snap() { return Snapshot(home, kNow); }
  static std::string Status(const json::Value& snap, size_t i) { return snap.Get("sources")->as_array()[i].GetString("status"); }
  static std::string Detail(const json::Value& snap, size_t i) { return snap.Get("sources")->as_array()[i].GetString("detail"); }
};

TEST_F(OverviewHome, AnEmptyHomeHasThreeSourcesAndAnOffSchedule) {
  json::Value s = Snap();
  EXPECT_EQ(s.GetString("generatedAt"), "2026-01-01T00:00:00Z");
  ASSERT_EQ(s.Get("sources")->as_array().size(), 3u);
  EXPECT_EQ(s.Get("sources")->as_array()[0].GetString("id"), "auto-update");
  EXPECT_EQ(Status(s, 0), "empty");
  EXPECT_EQ(s.Get("sources")->as_array()[1].GetString("id"), "content-schedule");
  EXPECT_EQ(Status(s, 1), "empty");
  EXPECT_EQ(Detail(s, 1), "No local queue receipt is present.");
  EXPECT_EQ(Status(s, 2), "unsupported");
  EXPECT_EQ(s.Get("sources")->as_array()[2].GetString("checkedAt"), "2026-01-01T00:00:00Z");
  EXPECT_EQ(json::Compact(*s.Get("attention")), "[]");
  EXPECT_EQ(json::Compact(*s.Get("handled")), "[]");
  ASSERT_EQ(s.Get("schedules")->as_array().size(), 1u);
  const json::Value& sched = s.Get("schedules")->as_array()[0];
  EXPECT_EQ(sched.GetString("state"), "off");
  EXPECT_EQ(sched.Get("nextRunAt"), nullptr);
  EXPECT_FALSE(sched.Get("verified")->as_bool());
}

TEST_F(OverviewHome, TheNextRunFollowsTheLastSuccessOrANearBackoff) {
  struct Case {
    std::string schedule, receipt;
    std::string next;  // "" for none
  };
  // Weekly adds 168h to the last success: 240h ago gives 72h ago, and an overdue run is shown with
  // its past time. The mixed capitals show that case is ignored. A backoff 2h ahead is taken as
  // the next run, while one 48h ahead on a daily schedule gives none, as does a receipt with no
  // times.
  for (const Case& c : std::vector<Case>{
           {"WeeKly", fmt::format(R"({{"schema_version":1,"last_success":"{}"}})", At(kNow - 240h)), At(kNow - 72h)},
           {"daily", fmt::format(R"({{"schema_version":1,"backoff_until":"{}"}})", At(kNow + 2h)), At(kNow + 2h)},
           {"daily", fmt::format(R"({{"schema_version":1,"backoff_until":"{}"}})", At(kNow + 48h)), ""},
           {"daily", R"({"schema_version":1})", ""},
       }) {
    testing::WriteFile(home + "/config.yaml", "auto_update:\n  schedule: " + c.schedule + "\n");
    testing::WriteFile(home + "/state/auto-update.json", c.receipt);
    json::Value s = Snap();
    EXPECT_EQ(Status(s, 0), "ready") << c.receipt;
    const json::Value& sched = s.Get("schedules")->as_array()[0];
    EXPECT_EQ(sched.GetString("nextRunAt"), c.next) << c.schedule << " " << c.receipt;
  }
}

TEST_F(OverviewHome, UpdateResultsGoToHandledOrAttention) {
  // One hour back plus half a second is 23:00:00.5 on the previous day. The id keeps the fraction,
  // while occurredAt is cut to 23:00:00.
  testing::WriteFile(home + "/state/auto-update.json",
                     fmt::format(R"({{"schema_version":1,"result":"failed","detail":"disk full","last_attempt":"{}"}})",
                                 At(kNow - 1h + 500ms)));
  json::Value s = Snap();
  ASSERT_EQ(s.Get("attention")->as_array().size(), 1u);
  const json::Value& r = s.Get("attention")->as_array()[0];
  EXPECT_EQ(r.GetString("id"), "auto-update:2025-12-31T23:00:00.5Z");
  EXPECT_EQ(r.GetString("occurredAt"), "2025-12-31T23:00:00Z");
  EXPECT_EQ(r.GetString("detail").rfind("Cause: disk full. The update runner recorded", 0), 0u);
  // A success without last_attempt still makes one handled item. The earlier failure is gone
  // because items come from the present receipt, not from a history.
  testing::WriteFile(home + "/state/auto-update.json", R"({"schema_version":1,"result":"success"})");
  EXPECT_EQ(Snap().Get("handled")->as_array().size(), 1u);
  EXPECT_EQ(Snap().Get("attention")->as_array().size(), 0u);
}

TEST_F(OverviewHome, UntrustedRecordsAreUnavailableWithNoItems) {
  // A receipt of another schema: no items, but the queue is still read.
  testing::WriteFile(home + "/state/auto-update.json", R"({"schema_version":2,"result":"failed"})");
  testing::WriteFile(home + "/content/queue.json", R"({"schema_version":1,"entries":[{"id":"a","status":"failed"}]})");
  json::Value s = Snap();
  EXPECT_EQ(Status(s, 0), "unavailable");
  EXPECT_EQ(Detail(s, 0), "Update receipt has an unsupported or malformed schema.");
  // A receipt of an unknown schema yields no schedule at all, unlike a missing one, which yields
  // an off schedule.
  EXPECT_EQ(json::Compact(*s.Get("schedules")), "[]");
  EXPECT_EQ(Status(s, 1), "ready");
  EXPECT_EQ(s.Get("attention")->as_array().size(), 1u);

  // A link for config.yaml, even to a readable file inside the home.
  testing::WriteFile(home + "/real.yaml", "auto_update:\n  schedule: daily\n");
  ASSERT_EQ(::symlink((home + "/real.yaml").c_str(), (home + "/config.yaml").c_str()), 0);
  s = Snap();
  EXPECT_EQ(Status(s, 0), "unavailable");
  // The receipt still has schema 2 here, yet the detail speaks of the policy, so a policy that
  // cannot be read is what gets reported.
  EXPECT_EQ(Detail(s, 0), "Cannot read update policy. Retry after checking local configuration.");

  // A queue over the budget, and a torn one.
  testing::WriteFile(home + "/content/queue.json", std::string(kReadBudget + 1, ' '));
  EXPECT_EQ(Detail(Snap(), 1), "Cannot read the local queue within the source budget.");
  testing::WriteFile(home + "/content/queue.json", R"({"schema_version":1,"entries":[{"id":"a","sta)");
  EXPECT_EQ(Detail(Snap(), 1), "Queue metadata has an unsupported or malformed schema.");
  EXPECT_EQ(json::Compact(*Snap().Get("attention")), "[]");
  // Exactly the budget is still read.
  std::string exact = R"({"schema_version":1,"entries":[]})";
  // Trailing spaces are legal after a JSON value, so the padding changes the size alone. One byte
  // more was refused above.
  exact += std::string(kReadBudget - exact.size(), ' ');
  testing::WriteFile(home + "/content/queue.json", exact);
  EXPECT_EQ(Status(Snap(), 1), "empty");
}

// The home path must be absolute: both file-backed sources become unavailable, where an absolute
// home without files gives empty.
TEST_F(OverviewHome, ARelativeHomeReadsNothing) {
  json::Value s = Snapshot("relative/home", kNow);
  EXPECT_EQ(Status(s, 0), "unavailable");
  EXPECT_EQ(Status(s, 1), "unavailable");
  EXPECT_EQ(Status(s, 2), "unsupported");
}

TEST_F(OverviewHome, LanesKeepAHundredAndSayWhatTheyLeftOut) {
  std::string entries;
  for (int i = 0; i < 150; ++i) {
    if (!entries.empty()) entries += ",";
    // Written newest first, so the sort has work to do.
    entries += fmt::format(R"({{"id":"f{}","status":"failed","scheduled_at":"{}","attempts":3}})", i, At(kNow - std::chrono::hours(i)));
  }
  entries += fmt::format(R"(,{{"id":"p1","status":"pending","scheduled_at":"{}","attempts":0,"body":"secret post"}})", At(kNow + 1h));
  entries += R"(,{"id":"x","status":"draft"})";
  testing::WriteFile(home + "/content/queue.json", R"({"schema_version":1,"entries":[)" + entries + "]}");
  json::Value s = Snap();
  EXPECT_EQ(Detail(s, 1),
            "Recorded queue state only; daemon liveness and exact completion times are not available. Showing up to "
            "100 entries per lane; omitted 50 failed, 0 pending, and 0 published entries.");
  const json::Array& attention = s.Get("attention")->as_array();
  ASSERT_EQ(attention.size(), 100u);
  // Oldest comes first and the first 100 of 150 are kept, f149 down to f50, which leaves f49 to f0
  // as the 50 omitted.
  EXPECT_EQ(attention.front().GetString("id"), "content-schedule:f149");
  EXPECT_EQ(attention.back().GetString("id"), "content-schedule:f50");
  EXPECT_EQ(attention.front().GetString("detail").rfind("3 attempt(s) recorded.", 0), 0u);
  const json::Array& schedules = s.Get("schedules")->as_array();
  ASSERT_EQ(schedules.size(), 2u);
  EXPECT_EQ(schedules[1].GetString("nextRunAt"), At(kNow + 1h));
  // The post's body must not reach the snapshot under any key, so the whole serialised text is
  // searched.
  EXPECT_EQ(json::Compact(s).find("secret post"), std::string::npos);
}

}  // namespace
}  // namespace zv::overview
