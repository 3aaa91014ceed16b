// The hook log reader: locating the log per scope, reading only its tail,
// line validity, ordering by instant, the summary and per-hook statistics.
#include "install/hookdiagnostics/hooklog.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::hookdiagnostics {
namespace {

using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

const ctx::Context kCtx = ctx::Context::Background();

// Braces are doubled because fmt treats single ones as placeholders. The extra text is pasted in
// straight before the closing brace, so it must begin with its own comma, as in ,"dur":5. Nothing
// is escaped here, so arguments have to be valid inside a JSON string.
std::string Line(const std::string& ts, const std::string& hook, const std::string& status,
                 const std::string& extra = "") {
  return fmt::format(R"({{"ts":"{}","hook":"{}","status":"{}"{}}})", ts, hook, status, extra) +
         "\n";
}

class HookLogTest : public ::testing::Test {
 protected:
  // The path is the same on each call, so a second call in one test replaces the first log. Tests
  // that read two logs in turn depend on that.
  std::string Log(const std::string& content) {
    std::string path = dir_.Join("hook-log.jsonl");
    WriteFile(path, content);
    return path;
  }
  // Uses EXPECT rather than ASSERT because a fatal assertion can't return from a function with a
  // result. After a failed read the caller gets a default result, and its own checks then run on
  // empty data. A limit of 0 asks for the reader's default number of entries.
  HookLogResult MustRead(const std::string& path, int limit = 0) {
    HookLogOptions o;
    o.LogPath = path;
    o.Limit = limit;
    auto r = Read(kCtx, o);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : HookLogResult{};
  }
  TempDir dir_;
};

TEST_F(HookLogTest, MissingLogIsEmptyAndNotAnError) {
  // The second path lacks its parent folders too, and that must look the same as a missing file in
  // an existing folder.
  for (const std::string& path : {dir_.Join("hook-log.jsonl"), dir_.Join("no/such/dir/log")}) {
    HookLogResult r = MustRead(path);
    EXPECT_FALSE(r.Exists);
    EXPECT_EQ(r.Path, path);
    EXPECT_EQ(r.Scope, "global");
    EXPECT_TRUE(r.Entries.empty());
    EXPECT_TRUE(r.Summary.HookStats.empty());
    EXPECT_TRUE(r.Summary.StatusCounts.empty());
    EXPECT_FALSE(r.Summary.LastEventAt);
    EXPECT_FALSE(r.Summary.Truncated);
    EXPECT_EQ(r.Summary.InspectedLines, 0);
  }
}

TEST_F(HookLogTest, EmptyLogExists) {
  HookLogResult r = MustRead(Log(""));
  EXPECT_TRUE(r.Exists);
  EXPECT_EQ(r.Summary.Total, 0);
  EXPECT_EQ(r.Summary.InspectedLines, 0);
  EXPECT_FALSE(r.Summary.Truncated);
}

// Sixteen non-blank lines go in: 4 valid and 12 broken. Each broken line has a single defect, so a
// rule that gets looser or stricter shifts the counts. A wrong type in an optional field (dur,
// exit, tool) rejects the whole line, while null in such a field just leaves it unset.
TEST_F(HookLogTest, LineValidity) {
  std::string content =
      Line("2026-01-02T10:00:00Z", "a", "ok") + "\n   \n\r\n" +       // blanks count nowhere
      Line("2026-01-02T10:00:01Z", "a", "ok").substr(0, 10) + "\n" +  // cut short
      R"({"hook":"a","status":"ok"})"
      "\n" +  // no ts
      R"({"ts":"2026-01-02T10:00:00Z","status":"ok"})"
      "\n" +  // no hook
      R"({"ts":"2026-01-02T10:00:00Z","hook":"a"})"
      "\n" +  // no status
      R"({"ts":"2026-01-02T10:00:00Z","hook":"a","status":""})"
      "\n" +
      Line("yesterday", "a", "ok") + Line("2026-01-02 10:00:00Z", "a", "ok") +
      Line("2026-01-02T10:00:00Z", "a", "ok", R"(,"dur":"12")") +
      Line("2026-01-02T10:00:00Z", "a", "ok", R"(,"exit":1.5)") +
      Line("2026-01-02T10:00:00Z", "a", "ok", R"(,"tool":7)") + "[1,2]\n" +
      Line("2026-01-02T10:00:00Z", "a", "ok") + "{} trailing\n" +  // one valid, one not
      // Valid: keys in any case, unknown keys, null optionals, CRLF endings.
      R"({"TS":"2026-01-02T10:00:03Z","Hook":"b","STATUS":"warn","other":[1],"dur":null,"exit":null})"
      "\r\n" +
      Line("2026-01-02T10:00:04.123456789-01:00", "b", "ok",
           R"(,"dur":12.5,"exit":-1,"tool":"Bash")");
  HookLogResult r = MustRead(Log(content));
  EXPECT_EQ(r.Summary.Total, 4);
  EXPECT_EQ(r.Summary.ParseErrors, 12);
  // Inspected lines are the valid and invalid ones together, 4 + 12. Whitespace-only lines,
  // including a lone CRLF, are in neither count.
  EXPECT_EQ(r.Summary.InspectedLines, 16);
  ASSERT_EQ(r.Entries.size(), 4u);
  // Entries come newest first. The last line reads 10:00:04 at offset -01:00, which is 11:00:04
  // UTC, so it comes ahead of the 10:00:03Z entry.
  EXPECT_EQ(r.Entries[0].Tool, "Bash");
  EXPECT_EQ(*r.Entries[0].Dur, 12.5);
  EXPECT_EQ(*r.Entries[0].Exit, -1);
  EXPECT_EQ(r.Entries[1].Hook, "b");
  EXPECT_EQ(r.Entries[1].Status, "warn");
  EXPECT_FALSE(r.Entries[1].Dur);
  EXPECT_FALSE(r.Entries[1].Exit);
  EXPECT_EQ(*r.Summary.LastEventAt, "2026-01-02T10:00:04.123456789-01:00");
  EXPECT_EQ(r.Summary.ToolCounts, (std::map<std::string, int64_t>{{"Bash", 1}}));
}

// In UTC the three lines fall at 10:00, 09:30 and 09:45. Sorting the text would put 11:30:00+02:00
// first, but as an instant it is the oldest. The entries still carry the timestamp exactly as it
// was written, offset included.
TEST_F(HookLogTest, OrderIsByInstantNotText) {
  std::string path =
      Log(Line("2026-03-01T10:00:00Z", "h", "ok") + Line("2026-03-01T11:30:00+02:00", "h", "ok") +
          Line("2026-03-01T09:45:00Z", "h", "warn"));
  HookLogResult r = MustRead(path);
  ASSERT_EQ(r.Entries.size(), 3u);
  EXPECT_EQ(r.Entries[0].Ts, "2026-03-01T10:00:00Z");
  EXPECT_EQ(r.Entries[1].Ts, "2026-03-01T09:45:00Z");
  EXPECT_EQ(r.Entries[2].Ts, "2026-03-01T11:30:00+02:00");
  EXPECT_EQ(*r.Summary.LastEventAt, "2026-03-01T10:00:00Z");
  ASSERT_EQ(r.Summary.HookStats.size(), 1u);
  EXPECT_EQ(*r.Summary.HookStats[0].LastRunAt, "2026-03-01T10:00:00Z");
  EXPECT_EQ(r.Summary.HookStats[0].LastStatus, "ok");
}

// 11:00:00+01:00 is the same instant as 10:00:00Z. A later line takes over the last event and last
// status only when its instant is strictly later, so the first line read keeps both.
TEST_F(HookLogTest, TiesKeepTheFirstRead) {
  std::string path = Log(Line("2026-03-01T10:00:00Z", "h", "ok") +
                         Line("2026-03-01T11:00:00+01:00", "h", "block"));
  HookLogResult r = MustRead(path);
  EXPECT_EQ(*r.Summary.LastEventAt, "2026-03-01T10:00:00Z");
  EXPECT_EQ(r.Summary.HookStats[0].LastStatus, "ok");
}

TEST_F(HookLogTest, StatusCountsAndHookStats) {
  std::string content;
  const char* statuses[] = {"ok", "warn", "block", "error", "crash", "skipped"};
  int i = 0;
  // The counter is a single digit pasted after a 0, so this list can hold at most ten statuses
  // before the timestamps become invalid. The last status, skipped, lands on second 5 and is
  // therefore the latest guard run.
  for (const char* s : statuses)
    content += Line(fmt::format("2026-01-01T00:00:0{}Z", i++), "guard", s);
  content += Line("2026-01-01T00:01:00Z", "timer", "ok", R"(,"dur":5)") +
             Line("2026-01-01T00:02:00Z", "timer", "ok", R"(,"dur":1)") +
             Line("2026-01-01T00:03:00Z", "timer", "warn", R"(,"dur":3)") +
             Line("2026-01-01T00:00:30Z", "Alpha", "ok");
  HookLogResult r = MustRead(Log(content));
  EXPECT_EQ(r.Summary.Total, 10);
  EXPECT_EQ(r.Summary.StatusCounts,
            (std::map<std::string, int64_t>{
                {"block", 1}, {"crash", 1}, {"error", 1}, {"ok", 4}, {"skipped", 1}, {"warn", 2}}));
  EXPECT_EQ(r.Summary.HookCounts,
            (std::map<std::string, int64_t>{{"Alpha", 1}, {"guard", 6}, {"timer", 3}}));
  EXPECT_TRUE(r.Summary.ToolCounts.empty());
  // Fatal, because the references below index into the vector. The statistics are ordered by hook
  // name: Alpha comes first although its line was written last.
  ASSERT_EQ(r.Summary.HookStats.size(), 3u);
  const HookStat& alpha = r.Summary.HookStats[0];
  const HookStat& guard = r.Summary.HookStats[1];
  const HookStat& timer = r.Summary.HookStats[2];
  EXPECT_EQ(alpha.Hook, "Alpha");
  // The six guard runs split into 1 success, 1 warn, 1 block and 2 errors, since crash is counted
  // with error. The skipped run appears only in the total, so the four buckets need not add up to
  // it.
  EXPECT_EQ(guard.Total, 6);
  EXPECT_EQ(guard.Success, 1);
  EXPECT_EQ(guard.Warn, 1);
  EXPECT_EQ(guard.Block, 1);
  EXPECT_EQ(guard.Error, 2);
  EXPECT_EQ(guard.DurationCount, 0);
  // With no durations logged the average and percentile are left unset rather than reported as 0.
  EXPECT_FALSE(guard.AvgDur);
  EXPECT_FALSE(guard.P95Dur);
  EXPECT_EQ(*guard.LastRunAt, "2026-01-01T00:00:05Z");
  EXPECT_EQ(guard.LastStatus, "skipped");
  EXPECT_EQ(timer.DurationCount, 3);
  // The durations 5, 1 and 3 average to 3. The 95th percentile takes rank ceil(0.95 * 3) = 3 of
  // the sorted values 1, 3, 5, which gives 5.
  EXPECT_EQ(*timer.AvgDur, 3);
  EXPECT_EQ(*timer.P95Dur, 5);
  EXPECT_EQ(timer.LastStatus, "warn");
}

// The percentile is the value at rank ceil(0.95 * n), with no interpolation. For n = 20 that is
// rank 19, for n = 21 it is ceil(19.95) = 20, and for n = 10 it is ceil(9.5) = 10. As the
// durations are 1..n, the rank equals the expected value. Writing them in reverse makes the result
// depend on sorting.
TEST_F(HookLogTest, NearestRankPercentile) {
  struct Case {
    int n;
    double want;  // durations are 1..n, written in reverse
  } cases[] = {{1, 1}, {10, 10}, {20, 19}, {21, 20}, {100, 95}};
  for (const auto& c : cases) {
    std::string content;
    for (int d = c.n; d >= 1; d--)
      content += Line("2026-01-01T00:00:00Z", "h", "ok", fmt::format(R"(,"dur":{})", d));
    HookLogResult r = MustRead(Log(content));
    ASSERT_EQ(r.Summary.HookStats.size(), 1u);
    EXPECT_EQ(*r.Summary.HookStats[0].P95Dur, c.want) << c.n;
    // The mean of 1..n is (n + 1) / 2, for example 10.5 for n = 20.
    EXPECT_DOUBLE_EQ(*r.Summary.HookStats[0].AvgDur, (c.n + 1) / 2.0) << c.n;
  }
}

TEST_F(HookLogTest, Limit) {
  std::string content;
  // One line per second, from 00:00:00 to 00:04:59.
  for (int i = 0; i < 300; i++)
    content += Line(fmt::format("2026-01-01T00:{:02}:{:02}Z", i / 60, i % 60), "h", "ok");
  std::string path = Log(content);
  struct Case {
    int limit;
    // Zero and negative limits fall back to 50, and anything above 200 is cut to 200. The limit
    // trims only the returned entries, not the statistics.
    size_t want;
  } cases[] = {{0, 50}, {-3, 50}, {500, 200}, {200, 200}, {7, 7}, {1, 1}};
  for (const auto& c : cases) {
    HookLogResult r = MustRead(path, c.limit);
    EXPECT_EQ(r.Entries.size(), c.want) << c.limit;
    EXPECT_EQ(r.Summary.Total, 300) << "statistics cover the whole tail";
  }
  // Index 299 is minute 4, second 59, so a limit of 1 keeps the newest entry and not the first one
  // in the file.
  EXPECT_EQ(MustRead(path, 1).Entries[0].Ts, "2026-01-01T00:04:59Z");
}

// At 57 bytes a line the 3000 lines take 171,000 bytes, well under the byte limit, so only the
// 2000-line limit can cut here. It drops the first 1000 lines, which are exactly the ones named
// old.
TEST_F(HookLogTest, OnlyTheLastLinesCount) {
  std::string content;
  for (int i = 0; i < 3000; i++)
    content += Line("2026-01-01T00:00:00Z", i < 1000 ? "old" : "new", "ok");
  HookLogResult r = MustRead(Log(content));
  EXPECT_TRUE(r.Summary.Truncated);
  EXPECT_EQ(r.Summary.InspectedLines, 2000);
  EXPECT_EQ(r.Summary.HookCounts, (std::map<std::string, int64_t>{{"new", 2000}}));

  content.clear();
  for (int i = 0; i < 2000; i++) content += Line("2026-01-01T00:00:00Z", "h", "ok");
  r = MustRead(Log(content));
  EXPECT_FALSE(r.Summary.Truncated) << "exactly 2000 lines is the whole log";
}

TEST_F(HookLogTest, OnlyTheLastBytesAreRead) {
  // An invalid head of 700 KiB, then one long valid line in which the cut
  // (512 KiB before the end) lands 100 bytes in, then short valid lines.
  // The remainder of the long line is partial: dropped, not counted.
  const size_t body = 400;
  std::string tail_part;
  for (size_t i = 0; i < body; i++) tail_part += Line("2026-01-01T00:00:00Z", "tail", "ok");
  // The cut falls kTailBytes before the end of the file. Making the long line and the tail
  // together 100 bytes longer than that puts the cut 100 bytes into the long line.
  const size_t straddle_size = static_cast<size_t>(kTailBytes) - tail_part.size() + 100;
  auto straddle_with = [](size_t note) {
    return Line("2026-01-01T00:00:00Z", "straddle", "ok",
                R"(,"note":")" + std::string(note, 'n') + "\"");
  };
  // The line built with an empty note gives the fixed overhead, and the padding fills up the rest
  // to reach the exact size. The assertion below guards this arithmetic, since the cut would
  // otherwise land elsewhere.
  std::string straddle = straddle_with(straddle_size - straddle_with(0).size());
  ASSERT_EQ(straddle.size(), straddle_size);
  std::string file = std::string(700 * 1024, 'x') + "\n" + straddle + tail_part;
  HookLogResult r = MustRead(Log(file));
  EXPECT_TRUE(r.Summary.Truncated);
  // Zero errors shows both that the invalid head was not parsed and that the cut-off remainder of
  // the long line was not taken for a broken line.
  EXPECT_EQ(r.Summary.ParseErrors, 0);
  EXPECT_EQ(r.Summary.Total, static_cast<int64_t>(body));
  EXPECT_EQ(r.Summary.HookCounts, (std::map<std::string, int64_t>{{"tail", 400}}));

  // A log just over the limit is truncated even when every line fits.
  std::string lines;
  // Each line is 2065 bytes, so the loop stops after 254 lines with 524,510 bytes, 222 over the
  // limit. That is far from 2000 lines, so the byte limit alone has to set the truncated flag.
  while (lines.size() <= static_cast<size_t>(kTailBytes))
    lines +=
        Line("2026-01-01T00:00:00Z", "h", "ok", R"(,"note":")" + std::string(2000, 'a') + "\"");
  r = MustRead(Log(lines));
  EXPECT_TRUE(r.Summary.Truncated);
  EXPECT_EQ(r.Summary.ParseErrors, 0);
}

// The tail consists solely of z characters, because the one valid line lies just before the cut.
// With no line feed there is no point at which a whole line is known to start, and the read fails
// instead of returning an empty summary.
TEST_F(HookLogTest, TailWithoutLineFeedFails) {
  // 512 KiB without a line feed at the end of a larger file.
  std::string file = Line("2026-01-01T00:00:00Z", "h", "ok") + std::string(kTailBytes, 'z');
  HookLogOptions o;
  o.LogPath = Log(file);
  auto r = Read(kCtx, o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("hook diagnostics: read log: ", 0), 0u)
      << r.error().Message();

  // Just under the limit without a line feed is one (invalid) line.
  o.LogPath = Log(std::string(kTailBytes - 1, 'z'));
  // The whole file fits in the tail here, so its first line is complete and nothing is dropped. A
  // last line without a line feed still counts.
  auto small = Read(kCtx, o);
  ASSERT_TRUE(small.ok()) << small.error().Message();
  EXPECT_EQ(small->Summary.ParseErrors, 1);
}

TEST_F(HookLogTest, UnreadableLogFails) {
  HookLogOptions o;
  // A folder exists but can't be read as a log, so it must give an error and not the empty result
  // of a missing file.
  o.LogPath = dir_.path();  // a folder
  auto r = Read(kCtx, o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("hook diagnostics: read log: ", 0), 0u)
      << r.error().Message();
}

// The log itself is valid, so the cancelled context is the only cause of the failure. The check
// goes through errors::Is, which leaves the message open to change.
TEST_F(HookLogTest, CancelledContext) {
  auto c = ctx::WithCancel(kCtx);
  c.cancel();
  HookLogOptions o;
  o.LogPath = Log(Line("2026-01-01T00:00:00Z", "h", "ok"));
  auto r = Read(c.ctx, o);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), errors::ErrCanceled()));
}

// None of these log files may exist on the machine: each case expects a successful read with
// Exists false, and looks only at how the path, scope and project were resolved. The plugin root
// comes from the options first, then from ZOLVANE_PLUGIN_DIR, then from the home folder. Paths
// come back normalised, so /x//y/../log.jsonl becomes /x/log.jsonl.
TEST(HookLogScopes, Paths) {
  ScopedHome home;
  ScopedEnv env;
  env.Unset("ZOLVANE_PLUGIN_DIR");
  struct Case {
    std::string name;
    HookLogOptions opts;
    std::string env_plugin_dir;
    std::string path, scope;
    // The project id is returned for project scope only. The team case passes an id and expects
    // none back.
    std::optional<std::string> project;
  } cases[] = {
      {"default plugin root",
       {},
       "",
       home.home() + "/.claude/plugins/zv-torvik/hooks/.logs/hook-log.jsonl",
       "global",
       {}},
      {"plugin root from the environment",
       {},
       "/srv/plugins",
       "/srv/plugins/zv-torvik/hooks/.logs/hook-log.jsonl",
       "global",
       {}},
      {"explicit plugin root wins",
       {.PluginRoot = "/p/"},
       "/srv/plugins",
       "/p/zv-torvik/hooks/.logs/hook-log.jsonl",
       "global",
       {}},
      {"project",
       {.Scope = "project", .ProjectID = "p1", .ProjectDir = "/w/app"},
       "",
       "/w/app/.claude/hooks/.logs/hook-log.jsonl",
       "project",
       "p1"},
      {"project with a log path needs no folder",
       {.LogPath = "/x//y/../log.jsonl", .Scope = "project", .ProjectID = "p1"},
       "",
       "/x/log.jsonl",
       "project",
       "p1"},
      {"any scope with a log path",
       {.LogPath = "/x/log", .Scope = "team", .ProjectID = "p"},
       "",
       "/x/log",
       "team",
       {}},
  };
  for (auto& c : cases) {
    // The cases share one environment, so each has to set or clear the variable itself, or a value
    // from the case before would leak in.
    if (c.env_plugin_dir.empty())
      env.Unset("ZOLVANE_PLUGIN_DIR");
    else
      env.Set("ZOLVANE_PLUGIN_DIR", c.env_plugin_dir);
    auto r = Read(kCtx, c.opts);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->Path, c.path) << c.name;
    EXPECT_EQ(r->Scope, c.scope) << c.name;
    EXPECT_EQ(r->ProjectID, c.project) << c.name;
    EXPECT_FALSE(r->Exists) << c.name;
  }
}

// The project id is checked before the folder: with both absent, the id error is reported. A log
// path makes the folder unnecessary but not the id. An unknown scope is refused here because no
// log path is given, whereas Paths accepts it with one.
TEST(HookLogScopes, Refusals) {
  ScopedHome home;
  struct Case {
    std::string name;
    HookLogOptions opts;
    const Error* sentinel;
    std::string message;
  } cases[] = {
      {"project without id",
       {.Scope = "project", .ProjectDir = "/w"},
       &ErrProjectIDRequired(),
       "hook diagnostics: projectId is required for project scope"},
      {"project without id or folder",
       {.Scope = "project"},
       &ErrProjectIDRequired(),
       "hook diagnostics: projectId is required for project scope"},
      {"project with log path but no id",
       {.LogPath = "/x", .Scope = "project"},
       &ErrProjectIDRequired(),
       "hook diagnostics: projectId is required for project scope"},
      {"project without folder",
       {.Scope = "project", .ProjectID = "p"},
       &ErrProjectDirRequired(),
       "hook diagnostics: project directory is required for project scope"},
      {"unknown scope",
       {.Scope = "team"},
       &ErrInvalidScope(),
       R"(hook diagnostics: invalid scope "team")"},
  };
  for (const auto& c : cases) {
    auto r = Read(kCtx, c.opts);
    ASSERT_FALSE(r.ok()) << c.name;
    // Callers can tell refusals apart by sentinel, even where the message includes input such as
    // the scope name.
    EXPECT_TRUE(errors::Is(r.error(), *c.sentinel)) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
  }
}

// With neither a plugin root nor HOME there is nothing to build the default path from. That is an
// error, not a missing log.
TEST(HookLogScopes, NoHomeForTheDefaultRoot) {
  ScopedHome home;
  ScopedEnv env;
  env.Unset("ZOLVANE_PLUGIN_DIR");
  env.Unset("HOME");
  auto r = Read(kCtx, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("hook diagnostics: resolve plugin root: ", 0), 0u)
      << r.error().Message();
}

}  // namespace
}  // namespace zv::hookdiagnostics
