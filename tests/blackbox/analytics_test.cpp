// Black-box tests of `zv analytics` and `zv activity` over fixture
// transcripts and an activity feed in a temporary home.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/json/json.h"
#include "support/testenv.h"

namespace {

using zv::testing::ReadFile;
using zv::testing::RecentTimestamp;
using zv::testing::RunResult;
using zv::testing::OutputLines;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// Builds the folder name that holds a project's transcripts: /tmp/h.x/work/app becomes
// -tmp-h-x-work-app. The tests that add files must use the same mapping as SetUp, or their files
// land in another folder.
std::string slug(std::string p) {
  for (char& c : p)
    if (c == '/' || c == '.' || c == ':' || c == '\\') c = '-';
  return p;
}

// Times are taken back from now, so the fixtures stay inside windows such as 7d whenever the tests
// run. The result is UTC in whole seconds.
std::string ts(int hours_ago) {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() -
                                                std::chrono::hours(hours_ago));
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // The stamp takes 20 characters and a terminator, so 32 leaves room.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The id grows with n and not with the time: n = 1 gives 01700000000000000001-000001. Zero padding
// makes text order match number order. A test that adds events must pick a new n, or two events
// share an id.
std::string event(int n, const std::string& kind, const std::string& skill, int hours_ago,
                  const std::string& detail = "") {
  // The optional member carries its own leading comma, so an empty detail leaves a valid object.
  // Quoting keeps any quotes or backslashes in the text from breaking the line.
  std::string d = detail.empty() ? "" : fmt::format(R"(,"detail":{})", zv::json::Quote(detail, false));
  return fmt::format(
      R"({{"id":"{:020d}-{:06d}","ts":"{}","kind":"{}","skill":"{}","runtime":"claude-code","duration_ms":1500{}}})",
      1700000000000000000LL + n, n, ts(hours_ago), kind, skill, d);
}

// GoogleTest builds a new fixture for each test, so each one starts with its own home, one
// registered project, one transcript and five feed events. Several expected totals below are sums
// over this data; change it and they change too.
struct Analytics : ::testing::Test {
  ScopedHome home;
  std::string app;

  void SetUp() override {
    app = home.home() + "/work/app";
    WriteFile(app + "/README", "x");
    // Registers the project under the same directory that the transcript folder name is made from.
    WriteFile(home.zolvane_home() + "/projects.json",
              fmt::format(R"({{"version":1,"projects":[{{"name":"app","dir":"{}"}}]}})", app));
    const std::string dir = home.home() + "/.claude/projects/" + slug(app);
    // One response with usage, 100 + 10 = 110 tokens, and one Skill call with its result. The call
    // has no usage, so it adds a skill use but no tokens.
    WriteFile(dir + "/11111111-aaaa.jsonl",
              fmt::format(
                  "{}\n{}\n{}\n{}\n",
                  fmt::format(R"({{"type":"user","timestamp":"{}","message":{{"role":"user","content":"go"}}}})", RecentTimestamp(3)),
                  fmt::format(R"({{"type":"assistant","timestamp":"{}","requestId":"r1","message":{{"id":"m1","model":"claude-sonnet-4","content":[{{"type":"text","text":"ok"}}],"usage":{{"input_tokens":100,"output_tokens":10}}}}}})", RecentTimestamp(3)),
                  fmt::format(R"({{"type":"assistant","timestamp":"{}","message":{{"id":"m2","content":[{{"type":"tool_use","id":"t1","name":"Skill","input":{{"skill":"torvik:plan"}}}}]}}}})", RecentTimestamp(3)),
                  fmt::format(R"({{"type":"user","timestamp":"{}","message":{{"content":[{{"type":"tool_result","tool_use_id":"t1"}}]}}}})", RecentTimestamp(3))));
    // The fourth event is the oldest by time, at 30 hours, but holds the second highest id, which
    // lets the list test tell the two orders apart.
    WriteFile(home.zolvane_home() + "/activity/events.ndjson",
              event(1, "run.completed", "torvik/ship", 1) + "\n" +
                  event(2, "run.failed", "torvik/ship", 2) + "\n" +
                  event(3, "run.started", "solo", 2) + "\n" +
                  event(4, "run.completed", "other/x", 30) + "\n" +
                  event(5, "run.completed", "torvik/late", 1) + "\n");
  }

  // The method shares its name with the namespace; zv::testing still resolves inside it because a
  // name before :: is looked up only among namespaces and types. The input is what the program
  // reads at a confirmation prompt.
  RunResult zv(const std::vector<std::string>& args, const std::string& input = "") {
    zv::testing::RunOptions o;
    o.env["ZOLVANE_CLAUDE_HOME"] = home.home() + "/.claude";
    o.stdin_data = input;
    return RunZv(home.home(), args, o);
  }
};

// Walks one home through the states in order: uninitialized, previewed, declined, ready, disabled.
// Each step relies on the one before, so the order of the runs matters.
TEST_F(Analytics, EnablePreviewThenApply) {
  RunResult status = zv({"analytics", "status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out, "Analytics: live (uninitialized)\n");

  RunResult preview = zv({"analytics", "enable", "--json"});
  // Exit code 3 means that a plan was shown and nothing applied; declining at the prompt below
  // gives 0 instead.
  EXPECT_EQ(preview.exit_code, 3) << preview.err;
  auto doc = zv::json::Decode(preview.out);
  ASSERT_TRUE(doc.ok()) << preview.out;
  EXPECT_EQ(doc->GetString("kind"), "analytics.plan");
  const zv::json::Value* data = doc->Get("data");
  ASSERT_NE(data, nullptr);
  EXPECT_FALSE(data->Get("applied")->as_bool());
  EXPECT_EQ(data->Get("plan")->GetString("operation"), "enable");
  EXPECT_EQ(data->Get("plan")->GetString("plan_id").size(), 43u);
  EXPECT_EQ(data->Get("status")->Get("schema_version")->number_text(), "0");
  EXPECT_EQ(data->Get("scan")->Get("roots")->as_array().size(), 3u);
  RunResult scripted = zv({"analytics", "enable", "--no-interactive"});
  EXPECT_EQ(scripted.exit_code, 3);
  EXPECT_NE(scripted.err.find("analytics preview complete; re-run with --yes to apply"),
            std::string::npos)
      << scripted.err;
  // Both previews above must leave no database behind.
  EXPECT_FALSE(std::filesystem::exists(home.zolvane_home() + "/analytics/analytics.db"));

  RunResult declined = zv({"analytics", "enable"}, "n\n");
  EXPECT_EQ(declined.exit_code, 0);
  // The question goes to stderr and the preview to stdout, so piped output stays free of the
  // prompt.
  EXPECT_NE(declined.err.find("Apply analytics enable? [y/N]: "), std::string::npos);
  EXPECT_NE(declined.out.find("Analytics enable preview: live (uninitialized)"), std::string::npos)
      << declined.out;
  // The single file is the transcript written by SetUp.
  EXPECT_NE(declined.out.find("  claude-projects  present  1 file\n"), std::string::npos)
      << declined.out;
  EXPECT_NE(declined.out.find("  codex-sessions   absent\n"), std::string::npos) << declined.out;

  RunResult applied = zv({"analytics", "enable", "--yes"});
  EXPECT_EQ(applied.exit_code, 0) << applied.err;
  EXPECT_EQ(applied.out, "Analytics enable applied: index (ready)\n");

  // The answer is accepted as a whole word and in capitals, though the prompt shows only y/N.
  RunResult disabled = zv({"analytics", "disable"}, "YES\n");
  EXPECT_EQ(disabled.exit_code, 0) << disabled.err;
  EXPECT_NE(disabled.out.find("Analytics disable applied: live (disabled)"), std::string::npos);
  RunResult refresh = zv({"analytics", "refresh", "--yes"});
  // An operation refused because of the current state exits with 1, unlike a bad flag, which exits
  // with 2.
  EXPECT_EQ(refresh.exit_code, 1);
  EXPECT_NE(refresh.err.find("analytics lifecycle: operation is not allowed in the current state"),
            std::string::npos)
      << refresh.err;
  EXPECT_EQ(zv({"analytics", "status", "--bogus"}).exit_code, 2);
}

TEST_F(Analytics, ActivityListShapes) {
  RunResult list = zv({"activity", "list", "--json", "--limit", "2"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  auto doc = zv::json::Decode(list.out);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->GetString("kind"), "activity.list");
  const zv::json::Value* data = doc->Get("data");
  // The total counts the events returned after the limit, not the five in the feed.
  EXPECT_EQ(data->Get("total")->number_text(), "2");
  EXPECT_EQ(data->Get("schema_version")->number_text(), "1");
  const auto& events = data->Get("events")->as_array();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].GetString("skill"), "torvik/late");  // newest first
  // This event is 30 hours old, yet comes before the ones from one and two hours ago: the order
  // follows the id or the place in the feed, not the ts field.
  EXPECT_EQ(events[1].GetString("skill"), "other/x");

  std::string newest = events[0].GetString("id");
  RunResult since = zv({"activity", "list", "--since", newest});
  // The given id is itself left out, so asking since the newest event finds nothing.
  EXPECT_EQ(since.out, "[i] No activity events found.\n") << since.out;
  RunResult text = zv({"activity", "list"});
  EXPECT_NE(text.out.find("[i] Activity events (5)\n"), std::string::npos) << text.out;

  EXPECT_EQ(zv({"activity", "stats", "--window", "0d"}).exit_code, 2);
}

TEST_F(Analytics, StatsFromTheIndexEqualLive) {
  // The live answers must be taken before the index is enabled, as they are the reference that the
  // indexed answers are compared with, byte for byte.
  RunResult live = zv({"activity", "stats", "--window", "7d", "--json"});
  ASSERT_EQ(live.exit_code, 0) << live.err;
  RunResult kit_live = zv({"activity", "stats", "--kit", "torvik", "--json"});
  ASSERT_EQ(zv({"analytics", "enable", "--yes"}).exit_code, 0);
  RunResult indexed = zv({"activity", "stats", "--window", "7d", "--json"});
  ASSERT_EQ(indexed.exit_code, 0) << indexed.err;
  EXPECT_EQ(indexed.out, live.out);
  EXPECT_EQ(zv({"activity", "stats", "--kit", "torvik", "--json"}).out, kit_live.out);
  auto doc = zv::json::Decode(indexed.out);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->GetString("kind"), "activity.stats");
  // Five feed events and the Skill call in the transcript make six, while the activity list above
  // shows only the five from the feed.
  EXPECT_EQ(doc->Get("data")->Get("total")->number_text(), "6");
  RunResult text = zv({"activity", "stats"});
  EXPECT_NE(text.out.find("[i] Skill usage (6)\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("SKILL                    RUNTIME"), std::string::npos) << text.out;
}

// Puts entries that cannot be read as transcripts next to a good one. Both the index and the live
// statistics must name each of them on stderr and still exit with 0.
TEST_F(Analytics, WhatIsLeftOutIsNamedAndTheRestIndexed) {
  const std::string dir = home.home() + "/.claude/projects/" + slug(app);
  ASSERT_EQ(::symlink((dir + "/nowhere").c_str(), (dir + "/dangling.jsonl").c_str()), 0);
  ASSERT_EQ(::symlink((dir + "/loop.jsonl").c_str(), (dir + "/loop.jsonl").c_str()), 0);
  // Opening a named pipe for reading blocks until a writer comes, and none does here, so a scan
  // that opened it would hang the test.
  ASSERT_EQ(::mkfifo((dir + "/pipe.jsonl").c_str(), 0600), 0);
  // A device can be made only with the privilege to; where it cannot, the
  // rest still shows the naming.
  const bool device = ::mknod((dir + "/dev.jsonl").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  // A negative count and one written as text: both lines are bad.
  WriteFile(dir + "/22222222-bbbb.jsonl",
            fmt::format(R"({{"type":"assistant","timestamp":"{}","requestId":"r9","message":{{"id":"m9","usage":{{"input_tokens":-885,"output_tokens":1}}}}}})", RecentTimestamp(2)) +
                "\n" +
                fmt::format(R"({{"type":"assistant","timestamp":"{}","requestId":"r10","message":{{"id":"m10","usage":{{"input_tokens":"100","output_tokens":1}}}}}})", RecentTimestamp(2)) +
                "\n");
  std::vector<std::string> links = {
      "warning: analytics: left out " + dir + "/dangling.jsonl: a symbolic link\n",
      "warning: analytics: left out " + dir + "/loop.jsonl: a symbolic link\n",
      "warning: analytics: left out " + dir + "/pipe.jsonl: a named pipe\n"};
  if (device) links.push_back("warning: analytics: left out " + dir + "/dev.jsonl: a character device\n");
  // The bad lines are named when their file is read; the refresh reuses it.
  const std::string bad = "warning: analytics: left out " + dir +
                          "/22222222-bbbb.jsonl: skipped 2 line(s): a token count is not a whole "
                          "number of zero or more that fits in 64 bits\n";
  // The order matters: enable reads the file with the bad lines and names it, and the refresh then
  // reuses that result without naming it again.
  for (const char* op : {"enable", "refresh"}) {
    SCOPED_TRACE(op);
    RunResult r = zv({"analytics", op, "--yes"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("Analytics {} applied: index (ready)\n", op));
    std::vector<std::string> want = links;
    if (std::string(op) == "enable") want.push_back(bad);
    // The size is taken before this line is added, so it equals the number of files named. Without
    // the device, enable reports 4 and refresh 3; with it, 5 and 4. The count is what catches a
    // refresh that reports the bad file again, since the loop below only looks for lines that must
    // be present.
    want.push_back(fmt::format("warning: analytics: {} file(s) left out\n", want.size()));
    for (const std::string& w : want) EXPECT_NE(r.err.find(w), std::string::npos) << w << "\n" << r.err;
  }
  RunResult stats = zv({"sessions", "stats", "--refresh", "--json"});
  EXPECT_EQ(stats.exit_code, 0) << stats.err;
  // The same entries are worded differently here: links are described as leading nowhere, and the
  // bad lines are counted as skipped instead of the file being left out. That is why the lists
  // above cannot be reused.
  std::vector<std::string> named = {
      "warning: sessions stats: skipped 2 line(s) of " + dir +
          "/22222222-bbbb.jsonl: a token count is not a whole number of zero or more that fits in 64 bits\n",
      "warning: sessions stats: left out " + dir + "/dangling.jsonl: a symbolic link that leads nowhere\n",
      "warning: sessions stats: left out " + dir + "/loop.jsonl: a symbolic link that leads nowhere\n",
      "warning: sessions stats: left out " + dir + "/pipe.jsonl: a named pipe\n"};
  if (device) named.push_back("warning: sessions stats: left out " + dir + "/dev.jsonl: a character device\n");
  for (const std::string& w : named) EXPECT_NE(stats.err.find(w), std::string::npos) << w << "\n" << stats.err;
}

TEST_F(Analytics, AResumedCopyCountsOnceInTheIndexAsLive) {
  // A resumed session holds a copy of the first one's response, and adds
  // one of its own.
  const std::string dir = home.home() + "/.claude/projects/" + slug(app);
  // The copy keeps the request and message ids r1 and m1, which mark the response as the same one
  // in both files.
  const std::string first = ReadFile(dir + "/11111111-aaaa.jsonl");
  WriteFile(dir + "/33333333-cccc.jsonl",
            first + fmt::format(R"({{"type":"assistant","timestamp":"{}","requestId":"r7","message":{{"id":"m7","model":"claude-sonnet-4","usage":{{"input_tokens":3,"output_tokens":4}}}}}})", RecentTimestamp(2)) +
                "\n");
  const std::vector<std::vector<std::string>> queries = {
      {"sessions", "stats", "--json"},
      {"sessions", "stats", "--json", "--by", "date"},
      {"sessions", "stats", "--json", "--by", "model"},
  };
  const std::vector<std::string> usage = {"usage", "summary", "--period", "month", "--json"};
  // Compares only these five sections, so other parts of the document may differ between the two
  // runs. An unreadable document gives an empty string after a recorded failure; ASSERT cannot be
  // used in a lambda that returns a value.
  auto usageParts = [&](const RunResult& r) {
    auto doc = zv::json::Decode(r.out);
    EXPECT_TRUE(doc.ok()) << r.out;
    std::string parts;
    if (!doc.ok()) return parts;
    for (const char* key : {"sessions", "tokens", "by_runtime", "by_provider", "by_model"})
      parts += zv::json::Compact(*doc->Get("data")->Get(key)) + "\n";
    return parts;
  };
  std::vector<std::string> live;
  for (const auto& q : queries) {
    RunResult r = zv(q);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    live.push_back(r.out);
  }
  const std::string live_usage = usageParts(zv(usage));
  // 110 tokens from the first session and 3 + 4 from the new response make 117. Counting the copy
  // twice would give 227. The check also keeps the comparison below from passing on two equally
  // wrong results.
  EXPECT_NE(live[0].find(R"("value": 117)"), std::string::npos) << live[0];
  // There is no space after the colon here because usageParts writes the sections in compact form.
  EXPECT_NE(live_usage.find(R"("total":117)"), std::string::npos) << live_usage;
  ASSERT_EQ(zv({"analytics", "enable", "--yes"}).exit_code, 0);
  // Runs the queries again in the same order, so that index i pairs each answer with its live one.
  for (size_t i = 0; i < queries.size(); ++i) {
    RunResult r = zv(queries[i]);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, live[i]) << queries[i].back();
  }
  EXPECT_EQ(usageParts(zv(usage)), live_usage);
}

// Runs `zv activity tail` in the background with stdout in a file.
struct Tailer {
  pid_t pid = -1;
  std::string out_path;
  // Starts the program at once and returns without waiting for it to be ready, so callers must
  // find out for themselves when it is following the feed. The child must be ended with
  // interrupt(), which also collects its exit status.
  Tailer(const std::string& home, const std::string& out, std::vector<std::string> args)
      : out_path(out) {
    pid = ::fork();
    if (pid == 0) {
      // From here to execv only the child is affected: its stdout and its environment change,
      // while the test process keeps its own.
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("ZOLVANE_HOME", (home + "/.zolvane").c_str(), 1);
      // The array holds pointers into bin and args, which must stay alive and unchanged until
      // execv. The null entry at the end is required, as it marks where the arguments stop.
      std::vector<char*> argv;
      std::string bin = zv::testing::ZvBinary();
      argv.push_back(bin.data());
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
  }
  std::string out() const { return ReadFile(out_path); }
  // Blocks until the child has exited, and may be called once, since the wait gives up the pid. A
  // child killed by the signal would give 128 + 2 = 130, so a result of 0 shows that the program
  // handled the interrupt and ended normally.
  int interrupt() {
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// Counts newlines, so a last line that is still being written does not count yet.
size_t countLines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

void append(const std::string& path, const std::string& data) {
  // There is no O_CREAT: the feed must exist already, as SetUp makes it. O_APPEND puts the data at
  // the current end of the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  // One write carries the whole line, so the reader is not handed an event in pieces by separate
  // calls. A failed ASSERT leaves only this function, not the test that called it.
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

TEST_F(Analytics, TailPrintsOneEnvelopePerAppendedEvent) {
  const std::string feed = home.zolvane_home() + "/activity/events.ndjson";
  Tailer t(home.home(), home.home() + "/tail.out", {"activity", "tail", "--json"});
  // Probe until the tail is following; events before it started never show.
  int n = 100;
  // A single event could be written before the tail is listening and be missed, so new ones are
  // sent until one shows. The numbers 100 to 399 allow 300 tries at 300 ms, about 90 seconds, and
  // do not collide with the fixture's 1 to 5.
  while (countLines(t.out()) == 0 && n < 400) {
    append(feed, event(n++, "run.completed", "probe", 0) + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_GT(countLines(t.out()), 0u);
  // Number 900 lies above every probe, so this event has the highest id in the feed.
  append(feed, event(900, "run.completed", "torvik/last", 0, "a <b> & c") + "\n");
  // Waits up to 200 * 50 ms, or 10 seconds, and stops as soon as the event appears.
  for (int i = 0; i < 200 && t.out().find("torvik/last") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(t.interrupt(), 0);
  // Read again after the program has exited, so the last line is complete and can be decoded.
  std::string out = t.out();
  // The feed already held two events of this skill at the start; seeing one would mean that the
  // tail replays old events.
  EXPECT_EQ(out.find("torvik/ship"), std::string::npos);
  for (const std::string& line : OutputLines(out)) {
    auto v = zv::json::Decode(line);
    ASSERT_TRUE(v.ok()) << out;
    EXPECT_EQ(v->GetString("kind"), "activity.event");
  }
  EXPECT_NE(out.find(R"("detail":"a <b> & c")"), std::string::npos) << out;
}

}  // namespace
