#include "insight/skillstats/skillstats.h"

#include <time.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "insight/activitylog/activitylog.h"
#include "support/testenv.h"

namespace zv::skillstats {
namespace {

using testing::TempDir;
using testing::WriteFile;

std::chrono::system_clock::time_point at(const char* text) {
  struct tm tm {};
  strptime(text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string event(const std::string& kind, const std::string& skill, const std::string& ts,
                  int64_t ms = 0, const std::string& runtime = "") {
  std::string o = fmt::format(R"({{"id":"e","ts":"{}","kind":"{}")", ts, kind);
  if (!skill.empty()) o += fmt::format(R"(,"skill":"{}")", skill);
  if (!runtime.empty()) o += fmt::format(R"(,"runtime":"{}")", runtime);
  if (ms) o += fmt::format(R"(,"duration_ms":{})", ms);
  return o + "}";
}

std::string skillCall(const std::string& ts, const std::string& id, const std::string& skill) {
  return fmt::format(
      R"({{"type":"assistant","timestamp":"{}","message":{{"content":[{{"type":"tool_use","id":"{}","name":"Skill","input":{{"skill":"{}"}}}}]}}}})",
      ts, id, skill);
}

std::string skillResult(const std::string& ts, const std::string& id, bool error) {
  return fmt::format(
      R"({{"type":"user","timestamp":"{}","message":{{"content":[{{"type":"tool_result","tool_use_id":"{}","is_error":{},"content":"ok"}}]}}}})",
      ts, id, error ? "true" : "false");
}

struct Skills : ::testing::Test {
  TempDir home, claude;
  Options opts() {
    Options o;
    o.ZolvaneHome = home.path();
    o.ClaudeHome = claude.path();
    o.Now = at("2026-03-10T12:00:00Z");
    return o;
  }
  Stats collect(Options o) {
    auto r = Collect(ctx::Context::Background(), o);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : Stats{};
  }
  static std::string key(const Row& r) {
    return fmt::format("{}|{}|{}|{}|{}|{}|{}x{}", r.Skill, r.Kit, r.Runtime, r.Source, r.DateBucket,
                       r.Status, r.DurationBucket, r.Count);
  }
  std::vector<std::string> keys(const Stats& r) {
    std::vector<std::string> out;
    for (const Row& x : r.Rows) out.push_back(key(x));
    return out;
  }
};

TEST_F(Skills, ActivityFeedRows) {
  const std::string d = "2026-03-09T10:00:00Z";
  std::string feed;
  for (const std::string& l : {event("run.completed", "tools/plan", d, 999, "codex"),
                               event("run.completed", "tools/plan", d, 1000, "codex"),
                               event("run.failed", "tools/plan", d, 59999, "codex"),
                               event("run.completed", "tools/plan", d, 60000, "codex"),
                               event("run.started", "solo", d),
                               event("write.completed", "solo", d),
                               event("run.completed", std::string(65, 'a'), d),
                               event("run.completed", "has space", d),
                               event("run.completed", "has.dot", d),
                               event("run.completed", "old", "2026-03-01T00:00:00Z"),
                               std::string("{broken"),
                               "{\"id\":\"x\",\"detail\":\"" + std::string(70000, 'x') + "\"}"})
    feed += l + "\n";
  feed += event("run.completed", "tools/plan", d, 999, "codex");  // no final line feed
  WriteFile(activitylog::FeedPath(home.path()), feed);
  Stats r = collect(opts());
  EXPECT_EQ(keys(r), (std::vector<std::string>{
                         "tools/plan|tools|codex|activitylog|2026-03-09|succeeded|<1sx2",
                         "solo||unknown|activitylog|2026-03-09|started|unknownx1",
                         "solo||unknown|activitylog|2026-03-09|unknown|unknownx1",
                         "tools/plan|tools|codex|activitylog|2026-03-09|failed|10-60sx1",
                         "tools/plan|tools|codex|activitylog|2026-03-09|succeeded|1-10sx1",
                         "tools/plan|tools|codex|activitylog|2026-03-09|succeeded|>60sx1"}));
  EXPECT_EQ(r.Total, 7);
  ASSERT_EQ(r.Coverage.Sources.size(), 2u);
  EXPECT_EQ(r.Coverage.Sources[0].Source, "activitylog");
  EXPECT_EQ(r.Coverage.Sources[0].Parsed, 11);
  EXPECT_EQ(r.Coverage.Sources[0].Skipped, 2);  // the broken line and the over-long one
  EXPECT_EQ(r.Coverage.NoParserRuntimes, (std::vector<std::string>{"codex", "opencode"}));

  Options unknown = opts();
  unknown.Runtime = "unknown";
  EXPECT_EQ(collect(unknown).Total, 2);
  Options kit = opts();
  kit.Kit = "tools";
  EXPECT_EQ(collect(kit).Total, 5);
}

TEST_F(Skills, ClaudeSkillCalls) {
  const std::string dir = claude.Join("projects/-w-app");
  WriteFile(dir + "/s1.jsonl",
            skillCall("2026-03-08T23:59:55Z", "t1", "tools:plan") + "\n" +
                skillResult("2026-03-09T00:00:07Z", "t1", true) + "\n" +
                skillCall("2026-03-09T01:00:00Z", "t2", "solo") + "\n" +  // never answered
                R"({"type":"assistant","timestamp":"2026-03-09T02:00:00Z","message":{"content":[{"type":"tool_use","name":"Skill","input":{"skill":"noid"}}]}})" "\n" +
                skillCall("2026-02-01T00:00:00Z", "t3", "early") + "\n" +
                skillResult("2026-03-09T00:00:00Z", "t3", false) + "\n\n");
  // A subagent file replaying the first call and its result.
  WriteFile(dir + "/s1/subagents/agent-a.jsonl",
            skillCall("2026-03-08T23:59:55Z", "t1", "tools:plan") + "\n" +
                skillResult("2026-03-09T00:00:07Z", "t1", true) + "\n");
  Stats r = collect(opts());
  EXPECT_EQ(keys(r), (std::vector<std::string>{
                         "noid||claude-code|claude-session|2026-03-09|unknown|unknownx1",
                         "solo||claude-code|claude-session|2026-03-09|unknown|unknownx1",
                         "tools:plan|tools|claude-code|claude-session|2026-03-08|failed|10-60sx1"}));
  EXPECT_EQ(r.Coverage.Sources[1].Source, "claude-session");
  EXPECT_EQ(r.Coverage.Sources[1].Parsed, 8);
  EXPECT_EQ(r.Coverage.Sources[1].Skipped, 1);  // the empty line
}

TEST_F(Skills, NothingToReadAndTheIndex) {
  TempDir empty_home, empty_claude;
  Options o = opts();
  o.ZolvaneHome = empty_home.path();
  o.ClaudeHome = empty_claude.path();
  Stats r = collect(o);
  EXPECT_TRUE(r.Rows.empty());
  EXPECT_EQ(r.Coverage.Sources[1].Skipped, 1);  // no projects folder
  EXPECT_EQ(json::Compact(r.ToJSON()),
            R"({"rows":[],"total":0,"coverage":{"sources":[{"source":"activitylog","parsed":0,"skipped":0},{"source":"claude-session","parsed":0,"skipped":1}],"no_parser_runtimes":["codex","opencode"]},"schema_version":1})");
  struct NoReadiness : IndexReader {
    zv::Result<std::pair<Stats, bool>> ReadSkillStats(const ctx::Context&, const Options&) override {
      return std::make_pair(Stats{}, false);
    }
  } reader;
  o.Index = &reader;
  o.RequireIndex = true;
  EXPECT_EQ(collect(o).IndexState, "not_ready");
}

TEST(SkillWindow, DurationsDaysAndWeeks) {
  using std::chrono::hours;
  using std::chrono::minutes;
  for (const auto& [text, want] : std::vector<std::pair<std::string, minutes>>{
           {"", hours(168)}, {"7d", hours(168)}, {"7 days", hours(168)}, {"1 WEEK", hours(168)},
           {"168h", hours(168)}, {"2w", hours(336)}, {"1.5h", minutes(90)}}) {
    auto d = ParseWindow(text);
    ASSERT_TRUE(d.ok()) << text;
    EXPECT_EQ(*d, want) << text;
  }
  EXPECT_EQ(ParseWindow("24H").error().Message(), "window must be a positive duration like 24h, 7d, or 2w");
  EXPECT_EQ(ParseWindow("0d").error().Message(), "window must be positive");
  EXPECT_EQ(ParseWindow("-1h").error().Message(), "window must be positive");
}

TEST(ActivityProjection, LeavesAPartialLastLine) {
  TempDir dir;
  const std::string path = dir.Join("events.ndjson");
  WriteFile(path, event("run.completed", "a/b", "2026-03-09T10:00:00Z", 5) + "\n\n{bad}\n" +
                      event("run.completed", "a/b", "2026-03-09T10:00:00Z"));
  auto info = fsutil::Stat(path).value();
  auto r = ProjectActivityLog(ctx::Context::Background(), path, info);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->first.size(), 2u);
  EXPECT_TRUE(r->second);
  EXPECT_TRUE(r->first[0].Usable);
  EXPECT_EQ(r->first[0].Row.Skill, "a/b");
  EXPECT_FALSE(r->first[1].Parsed);
  EXPECT_GT(r->first[1].Offset, 0);
}

}  // namespace
}  // namespace zv::skillstats
