/*
 * Tests when a verdict leads to a desktop notification, what it says and how it is sent. A
 * Notifier remembers what it has observed, so the tests feed it a sequence of verdicts with
 * made-up times and look at each decision. Notify builds on that decision and calls a sender,
 * which the tests replace with a function that counts or records. The last test runs the real
 * sender against a fake notify-send found through PATH.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "state/hoststatus/notify.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::hoststatus {
namespace {

using std::chrono::minutes;
using Clock = std::chrono::system_clock;

// An arbitrary fixed moment; the steps add minutes to it, so the five-minute rule is tested
// without waiting.
const Clock::time_point kT0 = Clock::time_point(std::chrono::hours(24 * 365 * 50));

// Reasons and top processes stay unset, so a test that needs them must add them itself.
Report Verdict(std::string v) {
  Report r;
  r.Verdict = std::move(v);
  return r;
}

struct Step {
  const char* verdict;
  // Counted from kT0, not from the step before.
  int at_minutes;
  const char* title;  // nullptr: nothing due
};

TEST(HostNotifier, DecisionTable) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // A repeated hold is due again five minutes after the last notification, so minute 5 speaks and
  // minute 6 is silent. An unknown verdict leaves the remembered state as it was: go after it
  // still counts as a recovery, and hold after it is still the old hold. Recovery is announced
  // once, on leaving hold or clean for go or throttle.
  const std::vector<Case> cases = {
      {"repeat at five minutes only",
       {{"go", 0, nullptr},
        {"hold", 0, "Zolvane: host hold"},
        {"hold", 2, nullptr},
        {"hold", 5, "Zolvane: host hold"},
        {"hold", 6, nullptr}}},
      {"hold then clean notify at once",
       {{"hold", 0, "Zolvane: host hold"}, {"clean", 0, "Zolvane: host clean"}}},
      {"unknown neither ends a hold nor recovers",
       {{"hold", 0, "Zolvane: host hold"}, {"unknown", 1, nullptr}, {"go", 2, "Zolvane: host recovered"}}},
      {"hold across unknown within five minutes",
       {{"hold", 0, "Zolvane: host hold"}, {"unknown", 1, nullptr}, {"hold", 2, nullptr}}},
      {"quiet verdicts never notify", {{"throttle", 0, nullptr}, {"go", 1, nullptr}, {"unknown", 2, nullptr}}},
      {"first go is silent, first clean loud", {{"go", 0, nullptr}, {"clean", 1, "Zolvane: host clean"}}},
      {"recovery to throttle", {{"clean", 0, "Zolvane: host clean"}, {"throttle", 1, "Zolvane: host recovered"},
                                {"go", 2, nullptr}}},
  };
  for (const Case& c : cases) {
    // Each case needs its own notifier, since the history of the one before would change the
    // decisions.
    Notifier n;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      NotifyDecision d = n.Observe(Verdict(s.verdict), kT0 + minutes(s.at_minutes));
      EXPECT_EQ(d.Due, s.title != nullptr) << c.name << " step " << i;
      if (s.title != nullptr) {
        EXPECT_EQ(d.Title, s.title) << c.name << " step " << i;
      }
    }
  }
}

TEST(HostNotifier, RecoveredBodyNamesTheNewVerdict) {
  Notifier n;
  // The decision is dropped, as this call just puts the notifier into hold so that go counts as a
  // recovery.
  n.Observe(Verdict("hold"), kT0);
  NotifyDecision d = n.Observe(Verdict("go"), kT0 + minutes(1));
  EXPECT_EQ(d.Body, "Verdict is now go; heavy jobs may continue.");
}

TEST(HostNotifier, Bodies) {
  EXPECT_EQ(NotifyBody(Verdict("hold")), ". Heavy jobs wait under `zv host gate`.");
  Report clean = Verdict("clean");
  // Reasons are joined with a semicolon, and of the two processes below just the first is named.
  // The closing advice depends on the verdict: clean speaks of freeing space, hold of waiting
  // jobs.
  clean.Reasons = {"space low: / 3.0 GB free", "cpu throttle: busy 90%"};
  clean.TopIO = std::vector<ProcIO>{{42, "cargo", 9, 1, "", "", "terminal"}, {43, "x", 1, 1, "", "", ""}};
  EXPECT_EQ(NotifyBody(clean),
            "space low: / 3.0 GB free; cpu throttle: busy 90%. Top I/O: cargo (pid 42). Free space "
            "with `zv host status --caches`.");
  Report only_io = Verdict("hold");
  only_io.TopIO = std::vector<ProcIO>{{7, "npm", 1, 0, "", "", ""}};
  EXPECT_EQ(NotifyBody(only_io), "Top I/O: npm (pid 7). Heavy jobs wait under `zv host gate`.");
}

TEST(HostNotifier, LongBodiesAreCutOnACodePointBoundary) {
  Report ascii = Verdict("hold");
  ascii.Reasons = {std::string(300, 'a')};
  // The limit is 240 bytes for the whole body, so with 300 bytes of reason the closing advice is
  // cut off too.
  EXPECT_EQ(NotifyBody(ascii), std::string(240, 'a'));
  // "é" is two bytes; 239 bytes of "a" then one "é" would end at byte 241,
  // so the cut falls before it.
  Report wide = Verdict("hold");
  wide.Reasons = {std::string(239, 'a') + "\xC3\xA9" + std::string(20, 'b')};
  const std::string body = NotifyBody(wide);
  EXPECT_EQ(body, std::string(239, 'a'));
}

TEST(HostNotifier, FailingSenderIsLoggedOnce) {
  int sends = 0;
  Notifier n([&](const ctx::Context&, const std::string&, const std::string&) {
    ++sends;
    return Error::New("notify-send: not found");
  });
  std::vector<std::string> log;
  auto sink = [&](const std::string& line) { log.push_back(line); };
  // Each of the five steps is due: hold, recovered, clean, recovered, hold. The last hold comes
  // four minutes after the first, yet it is sent because a recovery lies between them.
  const char* seq[] = {"hold", "go", "clean", "go", "hold"};
  for (int i = 0; i < 5; ++i) n.Notify(ctx::Context::Background(), Verdict(seq[i]), kT0 + minutes(i), sink);
  EXPECT_EQ(sends, 5);
  // The sender is still tried after a failure; it is the log line that appears once.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0],
            "warning: desktop notification failed: notify-send: not found (further failures are not logged)");
}

TEST(HostNotifier, SenderGetsTitleAndBodyAndABoundedContext) {
  std::vector<std::pair<std::string, std::string>> sent;
  bool had_deadline = false;
  Notifier n([&](const ctx::Context& c, const std::string& t, const std::string& b) {
    // The caller passes a background context, which has no deadline, so one found here was added
    // by Notify.
    had_deadline = c.Deadline().has_value();
    sent.emplace_back(t, b);
    return Error();
  });
  std::vector<std::string> log;
  n.Notify(ctx::Context::Background(), Verdict("hold"), kT0, [&](const std::string& l) { log.push_back(l); });
  // One minute later the hold is not due again, so the sender must not be called a second time.
  n.Notify(ctx::Context::Background(), Verdict("hold"), kT0 + minutes(1), [&](const std::string& l) { log.push_back(l); });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "Zolvane: host hold");
  EXPECT_TRUE(had_deadline);
  EXPECT_TRUE(log.empty());
}

// The sender hands title and body to notify-send through the environment
// only: a title that would break a command line arrives intact, and no
// argument carries it.
TEST(HostNotifier, DesktopSenderPassesTextOnlyThroughTheEnvironment) {
  testing::TempDir dir;
  const std::string log = dir.Join("log");
  const std::string fake = dir.Join("notify-send");
  // The first line of the script writes its arguments, each followed by a bar, and starts the log
  // anew. The second appends the two environment variables.
  testing::WriteFile(fake, "#!/bin/sh\nprintf '%s|' \"$@\" > " + log +
                               "\nprintf '%s|%s' \"$ZV_NOTIFY_TITLE\" \"$ZV_NOTIFY_BODY\" >> " + log + "\n");
  ::chmod(fake.c_str(), 0755);
  testing::ScopedEnv env;
  // The folder of the fake comes first, so it is found before an installed notify-send.
  env.Set("PATH", dir.path() + ":/usr/bin:/bin");
  // If a shell ever evaluated this title, the command inside it would create the file that is
  // checked for below.
  const std::string title = "Zolvane: host hold \"$(touch " + dir.Join("pwned") + ")\"";
  Error err = SendDesktopNotification(ctx::Context::Background(), title, "a; b");
  ASSERT_FALSE(err) << err.Message();
  // The part up to the last bar before the second title is the argument list: two dashes, title,
  // body. The rest comes from the environment, and the title is unchanged in both.
  EXPECT_EQ(testing::ReadFile(log), "--|" + title + "|a; b|" + title + "|a; b");
  EXPECT_NE(::access(dir.Join("pwned").c_str(), F_OK), 0);

  // A failing sender: its status and its trimmed output.
  testing::WriteFile(fake, "#!/bin/sh\necho '  no display  ' >&2\nexit 3\n");
  err = SendDesktopNotification(ctx::Context::Background(), "t", "b");
  // The spaces around the output and its line end are gone, and the text follows the exit status.
  EXPECT_EQ(err.Message(), "exit status 3: no display");
}

}  // namespace
}  // namespace zv::hoststatus
