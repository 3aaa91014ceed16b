/*
 * Checks the session statistics from end to end: each fixture test writes Claude or Codex
 * transcripts and a project registry under a scoped home, runs Collect on them and compares the
 * report. The clock is fixed through Options, so the time window and the dated rows do not depend
 * on the day the tests run. Cases cover removal of repeated usage, damaged counts, entries that
 * can't be read, grouping, the index and the on-disk cache. Since the cache lives under the same
 * home, a second collect in one test may be answered from the first. The last two tests call the
 * duration and naming functions directly, without a home.
 */
#include "insight/sessionstats/sessionstats.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>

#include <gtest/gtest.h>

#include "insight/sessions/sessions.h"
#include "insight/sessions/sessions_fixtures.h"
#include "support/testenv.h"

namespace zv::sessionstats {
namespace {

using namespace sessions::fixtures;
using testing::ReadFile;
using testing::ScopedHome;
using testing::WriteFile;

// home comes first because the other paths are built from it. web lies inside app, which lets a
// test register a project together with its own subfolder.
struct Stats : ::testing::Test {
  ScopedHome home;
  std::string claude = home.home() + "/.claude";
  std::string app = home.home() + "/work/app";
  std::string web = home.home() + "/work/app/web";
  // Sessions are dated relative to this moment.
  std::chrono::system_clock::time_point now =
      backupsTime("2026-03-01T12:00:00Z");

  static std::chrono::system_clock::time_point backupsTime(const char* text) {
    // Zeroing the struct gives the fields strptime leaves alone a defined value. timegm reads the
    // result as UTC, so the machine's time zone has no effect.
    struct tm tm {};
    strptime(text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::chrono::system_clock::from_time_t(timegm(&tm));
  }

  // The .keep files make both project directories exist on disk. Only app is registered here; a
  // test that wants web or an empty registry rewrites the file before it collects.
  void SetUp() override {
    WriteFile(app + "/.keep", "");
    WriteFile(web + "/.keep", "");
    registry({{"app", app}});
  }
  // Replaces the whole registry rather than adding to it. Names and directories go into the JSON
  // unescaped, so they must not contain quotes or backslashes.
  void registry(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string body = R"({"version":1,"projects":[)";
    for (size_t i = 0; i < entries.size(); ++i)
      body += (i ? "," : "") + fmt::format(R"({{"name":"{}","dir":"{}"}})", entries[i].first, entries[i].second);
    WriteFile(home.zolvane_home() + "/projects.json", body + "]}");
  }
  std::string folder(const std::string& dir) const {
    return claude + "/projects/" + sessions::DeriveSlug(dir);
  }
  // An empty metric and grouping leave the choice to Collect, which answers with tokens by
  // runtime. Now is passed on every call so that the sessions' ages stay fixed.
  Options opts(std::string metric = "", std::string by = "") {
    Options o;
    o.ZolvaneHome = home.zolvane_home();
    o.ClaudeHome = claude;
    o.Metric = std::move(metric);
    o.By = std::move(by);
    o.Now = now;
    return o;
  }
  StatsReport collect(Options o) {
    // ASSERT needs a function returning void, so a failure is recorded with EXPECT and an empty
    // report is returned for the test to go on with.
    auto r = Collect(ctx::Context::Background(), std::move(o));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : StatsReport{};
  }
  // The pointer leads into r.Rows, so it holds only while that report lives and its rows stay
  // unchanged. It is null when no row has the key.
  const Row* row(const StatsReport& r, const std::string& key) {
    for (const Row& x : r.Rows)
      if (x.Key == key) return &x;
    return nullptr;
  }
};

TEST_F(Stats, TokensByRuntimeCountEachResponseOnce) {
  const std::string d = "2026-02-20T10:00:";
  // One response over two lines; the same response in a resumed copy; a
  // subagent file replaying it and adding its own work.
  WriteFile(folder(app) + "/a.jsonl",
            lines({assistantLine(d + "00Z", "m1", "r1", 1000, 160), assistantLine(d + "00Z", "m1", "r1", 1000, 160)}));
  WriteFile(folder(app) + "/b.jsonl",
            lines({assistantLine(d + "00Z", "m1", "r1", 1000, 160), assistantLine(d + "05Z", "m2", "r2", 200, 20)}));
  WriteFile(folder(app) + "/a/subagents/agent-x.jsonl",
            lines({assistantLine(d + "00Z", "m1", "r1", 1000, 160), assistantLine(d + "06Z", "m3", "r3", 40, 4, "s", true)}));
  // A nested project registered beside its parent counts once.
  WriteFile(folder(web) + "/w.jsonl", lines({userLine(d + "07Z", "hi", web), assistantLine(d + "08Z", "m4", "r4", 5, 5)}));
  registry({{"app", app}, {"web", web}});
  // Codex: a repeated event, a restart, and a fork of it.
  WriteFile(home.home() + "/.codex/sessions/2026/02/20/c.jsonl",
            lines({codexMeta(d + "00Z", app), codexTokens(d + "01Z", 1000, 100, 1000, 100),
                   codexTokens(d + "02Z", 1000, 100, 1000, 100), codexTokens(d + "03Z", 2500, 300, 1500, 200),
                   codexTokens(d + "04Z", 400, 40, 400, 40)}));
  WriteFile(home.home() + "/.codex/sessions/2026/02/21/f.jsonl",
            lines({codexMeta("2026-02-21T00:00:00Z", app, "c"), codexTokens(d + "03Z", 2500, 300, 1500, 200),
                   codexTokens("2026-02-21T00:00:01Z", 3000, 350, 500, 50)}));
  StatsReport r = collect(opts());
  EXPECT_EQ(r.Metric, "tokens");
  EXPECT_EQ(r.Dimension, "runtime");
  EXPECT_EQ(r.SourceScope, "registry");
  ASSERT_NE(row(r, "claude-code"), nullptr);
  // m1 adds 1000 + 160 once although four lines in three files carry it; m2 adds 220, m3 44 and m4
  // 10, for 1434 in all.
  EXPECT_EQ(row(r, "claude-code")->Value, 1160 + 220 + 44 + 10);
  EXPECT_EQ(row(r, "claude-code")->Label, "Claude Code");
  // Codex events carry running totals. In c.jsonl they give 1100, nothing for the repeat, then
  // 2800 - 1100 = 1700, and 440 after the restart, which makes 3240. The fork's first event
  // replays the 2800 and adds nothing; its next reaches 3350 and adds 550.
  EXPECT_EQ(row(r, "codex")->Value, 3240 + 550);
  EXPECT_EQ(r.Total, 1434 + 3790);
  EXPECT_EQ(r.Rows[0].Key, "codex");  // larger first
  ASSERT_EQ(r.Coverage.size(), 2u);
  EXPECT_EQ(r.Coverage[0].Source, "claude-code");
  // Four Claude files were written, and 3 matches the sessions a, b and w, with the subagent file
  // not counted separately.
  EXPECT_EQ(r.Coverage[0].Parsed, 3);
  EXPECT_EQ(r.Provenance["subagent_spawns"]["codex"], "estimated");
  EXPECT_EQ(r.Provenance["loc"]["claude-code"], "unavailable");
  EXPECT_EQ(r.Provenance["tokens"]["opencode"], "exact");
}

TEST_F(Stats, BadTokenCountsAreSkippedByFileAndSumsHoldAtTheBound) {
  const std::string d = "2026-02-20T10:00:";
  // Each call makes one response of 5 * 10^18 input tokens. One fits in a signed 64-bit integer,
  // but two come to 10^19, past its limit of about 9.22 * 10^18. The ids differ so that the second
  // is not taken for a repeat of the first.
  auto big = [&](const char* id) {
    return fmt::format(
        R"({{"type":"assistant","timestamp":"{}00Z","requestId":"r-{}","message":{{"id":"{}","model":"claude-x","usage":{{"input_tokens":5000000000000000000,"output_tokens":0}}}}}})",
        d, id, id);
  };
  WriteFile(folder(app) + "/a.jsonl", lines({big("m1")}));
  WriteFile(folder(app) + "/b.jsonl", lines({big("m2")}));
  // A negative count, one past 64 bits, one written as text and a
  // fraction: each line is left out, the rest of the file still counts.
  const std::string bad = folder(app) + "/c.jsonl";
  // members is pasted in as raw JSON, which allows values that assistantLine can't express, such
  // as a quoted number or a fraction.
  auto usage = [&](const char* at, const char* id, const char* members) {
    return fmt::format(
        R"({{"type":"assistant","timestamp":"{}{}Z","requestId":"r-{}","message":{{"id":"{}","usage":{{{}}}}}}})", d,
        at, id, id, members);
  };
  WriteFile(bad, lines({assistantLine(d + "01Z", "m3", "r3", -885, 1),
                        assistantLine(d + "02Z", "m4", "r4", 7, 3),
                        usage("03", "m5", R"("output_tokens":99999999999999999999)"),
                        usage("04", "m6", R"("input_tokens":"100","output_tokens":1)"),
                        usage("05", "m7", R"("input_tokens":2,"output_tokens":1.5)")}));
  Options o = opts();
  o.Refresh = true;
  StatsReport r = collect(o);
  ASSERT_NE(row(r, "claude-code"), nullptr);
  // The sum stops at the largest value instead of wrapping to a negative one, in the row and in
  // the total alike.
  EXPECT_EQ(row(r, "claude-code")->Value, INT64_MAX);
  EXPECT_EQ(r.Total, INT64_MAX);
  // There is one entry per file, not per line: c.jsonl is named once with its 4 refused lines, and
  // the two huge sessions are not named at all.
  ASSERT_EQ(r.BadLines.size(), 1u);
  EXPECT_EQ(r.BadLines[0].Lines, 4);
  EXPECT_NE(r.BadLines[0].Path.find("c.jsonl"), std::string::npos);
  // Without the two huge sessions the bad file adds only its good line.
  ::unlink((folder(app) + "/a.jsonl").c_str());
  ::unlink((folder(app) + "/b.jsonl").c_str());
  r = collect(o);
  // The good line in c.jsonl gives 7 + 3. A refused line adds none of its members, so the valid
  // input of 2 beside the fraction 1.5 does not count either.
  EXPECT_EQ(r.Total, 10);
}

// Makes a socket at path: bound under a short name (a socket's address
// has room for about a hundred bytes), then moved into place.
void MakeSocket(const std::string& path) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmp[] = "/tmp/zv-sockXXXXXX";
  ASSERT_NE(::mkdtemp(tmp), nullptr);
  const std::string bound = std::string(tmp) + "/s";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The extra byte copies the terminating zero, which ends the path inside sun_path.
  std::memcpy(addr.sun_path, bound.c_str(), bound.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  // Closing the descriptor leaves the socket's entry on disk, so it can still be moved. rename
  // works only within one file system, so path must be on the same one as /tmp.
  ASSERT_EQ(::rename(bound.c_str(), path.c_str()), 0) << path;
  ::rmdir(tmp);
}

// What the listings do not read though it is named like a transcript is
// named with what it is, in a project's folder, a subagent folder and the
// Codex tree, registered or discovered; a link to a transcript in its own
// folder is read, and an entry not named like a transcript is no concern.
TEST_F(Stats, EntriesLeftOutAreNamedWithWhatTheyAre) {
  const std::string d = "2026-02-20T10:00:";
  WriteFile(folder(app) + "/a.jsonl", lines({assistantLine(d + "00Z", "m1", "r1", 10, 1)}));
  // The report is compared by exact path, so the expected names start from the folder with its
  // links resolved. canonical needs an existing path, hence the transcript is written first.
  const std::string dir = std::filesystem::canonical(folder(app)).string();
  WriteFile(home.home() + "/outside.jsonl", lines({assistantLine(d + "01Z", "m2", "r2", 500, 5)}));
  ASSERT_EQ(::symlink("a.jsonl", (dir + "/alias.jsonl").c_str()), 0);
  ASSERT_EQ(::symlink((dir + "/nowhere").c_str(), (dir + "/dangling.jsonl").c_str()), 0);
  // A link to itself can't be resolved, so it is described in the same words as the dangling one.
  ASSERT_EQ(::symlink((dir + "/loop.jsonl").c_str(), (dir + "/loop.jsonl").c_str()), 0);
  ASSERT_EQ(::symlink((home.home() + "/outside.jsonl").c_str(), (dir + "/out.jsonl").c_str()), 0);
  // Nothing ever writes to this pipe, so a collector that opened it for ordinary blocking reading
  // would hang here.
  ASSERT_EQ(::mkfifo((dir + "/pipe.jsonl").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir + "/notes").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("pipe.jsonl", (dir + "/to-pipe.jsonl").c_str()), 0);
  MakeSocket(dir + "/sock.jsonl");
  // Creating a device node usually takes privileges the test may lack. The result is kept rather
  // than asserted, and the entry is expected only if it was made.
  const bool devices = ::mknod((dir + "/dev.jsonl").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  std::filesystem::create_directories(dir + "/a/subagents");
  ASSERT_EQ(::mkfifo((dir + "/a/subagents/agent-p.jsonl").c_str(), 0600), 0);
  std::filesystem::create_directories(home.home() + "/.codex/sessions/2026/02/20");
  const std::string codex = std::filesystem::canonical(home.home() + "/.codex/sessions/2026/02/20").string();
  ASSERT_EQ(::mkfifo((codex + "/rollout-p.jsonl").c_str(), 0600), 0);

  // In name order.
  std::vector<sessions::LeftOutEntry> want = {{dir + "/dangling.jsonl", "a symbolic link that leads nowhere"}};
  // Added before the rest to keep name order: dangling, dev, loop, and so on.
  if (devices) want.push_back({dir + "/dev.jsonl", "a character device"});
  want.insert(want.end(), {{dir + "/loop.jsonl", "a symbolic link that leads nowhere"},
                           {dir + "/out.jsonl", "a symbolic link out of " + dir},
                           {dir + "/pipe.jsonl", "a named pipe"},
                           {dir + "/sock.jsonl", "a socket"},
                           {dir + "/to-pipe.jsonl", "a symbolic link to a named pipe"}});
  const std::vector<sessions::LeftOutEntry> codex_want = {{codex + "/rollout-p.jsonl", "a named pipe"}};
  const std::vector<sessions::LeftOutEntry> sub_want = {{dir + "/a/subagents/agent-p.jsonl", "a named pipe"}};
  Options o = opts();
  o.Refresh = true;
  StatsReport r = collect(o);
  // The report lists the project's folder first, then the Codex tree, then the subagent folder.
  // The comparison is of whole vectors, so this order matters.
  std::vector<sessions::LeftOutEntry> registered = want;
  registered.insert(registered.end(), codex_want.begin(), codex_want.end());
  registered.insert(registered.end(), sub_want.begin(), sub_want.end());
  EXPECT_EQ(r.LeftOut, registered);
  EXPECT_EQ(r.Total, 11);  // a.jsonl once, through its link too; nothing from outside
  // From the cache, the entries are named again.
  o.Refresh = false;
  EXPECT_EQ(collect(o).LeftOut, registered);

  // With no project registered the folder is found, and named the same.
  WriteFile(home.zolvane_home() + "/projects.json", R"({"version":1,"projects":[]})");
  // The rewritten transcript gains a user line that carries app's directory, which the first one
  // did not have. The Codex pipe is not expected in the discovered report below.
  WriteFile(dir + "/a.jsonl", lines({userLine(d + "00Z", "x", app), assistantLine(d + "00Z", "m1", "r1", 10, 1)}));
  StatsReport found = collect(opts());
  EXPECT_EQ(found.SourceScope, "discovered");
  std::vector<sessions::LeftOutEntry> discovered = want;
  discovered.insert(discovered.end(), sub_want.begin(), sub_want.end());
  EXPECT_EQ(found.LeftOut, discovered);
}

TEST_F(Stats, DimensionsMetricsAndQualities) {
  auto session = [&](const std::string& id, const std::string& start, const std::string& end,
                     const std::string& model) {
    // The user line sets the session's start and the assistant line its end, so the gap between
    // them is its duration.
    WriteFile(folder(app) + "/" + id + ".jsonl",
              lines({userLine(start, "q"),
                     fmt::format(R"({{"type":"assistant","timestamp":"{}","message":{{"model":"{}","content":[{{"type":"text","text":"a"}}]}}}})",
                                 end, model)}));
  };
  session("s1", "2026-02-20T10:00:00Z", "2026-02-20T10:05:00Z", " Claude-Sonnet ");
  session("s2", "2026-02-20T11:00:00Z", "2026-02-20T13:00:00Z", "gpt-5");
  session("s3", "2026-02-21T00:00:00Z", "2026-02-21T00:00:00Z", "bad model!");
  // Counting back 720 hours from the fixed clock gives 2026-01-30T12:00:00Z, well after this
  // session ended.
  session("old", "2026-01-01T00:00:00Z", "2026-01-01T01:00:00Z", "gpt-5");  // outside 720h
  // With no timestamp and no model, this session has no duration to group by, yet it still counts
  // under the unknown model.
  WriteFile(folder(app) + "/nostart.jsonl", lines({R"({"type":"user","message":{"content":"x"}})"}));

  StatsReport dur = collect(opts("sessions", "duration"));
  EXPECT_EQ(row(dur, "01")->Label, "5-15m");  // exactly 300,000 ms
  EXPECT_EQ(row(dur, "05")->Label, "2h+");    // exactly 7,200,000 ms
  EXPECT_EQ(dur.Total, 2);                    // zero durations are left out

  StatsReport model = collect(opts("sessions", "model"));
  EXPECT_EQ(row(model, "claude-sonnet")->Value, 1);
  EXPECT_EQ(row(model, "unknown")->Label, "Unknown");
  EXPECT_EQ(row(model, "unknown")->Value, 2);  // the bad name and the session without a model

  StatsReport provider = collect(opts("sessions", "provider"));
  // The provider is worked out from the model's name rather than read from the record, which is
  // why the quality is only estimated.
  EXPECT_EQ(row(provider, "anthropic")->Quality, "estimated");
  EXPECT_EQ(row(provider, "openai")->Value, 1);

  StatsReport projects = collect(opts("projects", "date"));
  EXPECT_EQ(row(projects, "2026-02-20")->Value, 1);  // two sessions, one project
  EXPECT_EQ(row(projects, "2026-02-21")->Value, 1);

  StatsReport loc = collect(opts("loc", "runtime"));
  // A metric that can't be measured still yields a row, marked unavailable with nothing to add,
  // instead of an empty report.
  EXPECT_EQ(loc.Rows[0].Quality, "unavailable");
  EXPECT_EQ(loc.Total, 0);

  StatsReport spawns = collect(opts("subagent_spawns", "runtime"));
  EXPECT_EQ(spawns.Rows[0].Quality, "partial");
}

TEST_F(Stats, ScopeIndexAndRefusals) {
  WriteFile(home.zolvane_home() + "/projects.json", R"({"version":1,"projects":[]})");
  WriteFile(claude + "/projects/-found/s.jsonl",
            lines({userLine("2026-02-25T00:00:00Z", "x", "/w/found"), assistantLine("2026-02-25T00:00:01Z", "m", "r", 1, 1)}));
  StatsReport found = collect(opts());
  EXPECT_EQ(found.SourceScope, "discovered");
  EXPECT_EQ(found.Total, 2);
  Options off = opts();
  // With an empty registry and discovery off there is nothing to scan, so the scope stays registry
  // and even the coverage is empty.
  off.DisableDiscovery = true;
  StatsReport none = collect(off);
  EXPECT_EQ(none.SourceScope, "registry");
  EXPECT_TRUE(none.Rows.empty());
  EXPECT_TRUE(none.Coverage.empty());

  // Stands in for the index. Its total of 99 can't come from the transcripts, so seeing it proves
  // the index answered, and its scope "other" shows whether Collect puts its own in place.
  struct Reader : IndexReader {
    bool ready = false;
    int reads = 0;
    zv::Result<std::pair<StatsReport, bool>> ReadSessionStats(const ctx::Context&, const Options&) override {
      ++reads;
      StatsReport r;
      r.Total = 99;
      r.SourceScope = "other";
      return std::make_pair(r, true);
    }
    bool IndexReady(const ctx::Context&) override { return ready; }
    bool OffersReadiness() const override { return true; }
  } reader;
  registry({{"app", app}});
  Options req = opts();
  req.Index = &reader;
  req.RequireIndex = true;
  StatsReport nr = collect(req);
  EXPECT_EQ(nr.IndexState, "not_ready");
  // A report that is not ready still carries the provenance for all ten metrics.
  EXPECT_EQ(nr.Provenance.size(), 10u);
  reader.ready = true;
  StatsReport idx = collect(req);
  EXPECT_EQ(idx.Total, 99);
  EXPECT_EQ(idx.SourceScope, "registry");
  req.Refresh = true;
  // Refresh wins even over RequireIndex. The transcripts are then read, and app has none, so the
  // total is 0.
  EXPECT_EQ(collect(req).Total, 0);  // the index is bypassed

  Options unknown = opts();
  unknown.Projects = {"nope"};
  auto err = Collect(ctx::Context::Background(), unknown);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().Message(), "projectregistry: project not found");
}

TEST_F(Stats, TheCacheAnswersWithinTheHourUntilATranscriptChanges) {
  const std::string t = folder(app) + "/s.jsonl";
  WriteFile(t, lines({assistantLine("2026-02-25T00:00:00Z", "m", "r", 10, 1)}));
  EXPECT_EQ(collect(opts()).Total, 11);
  const std::string dir = home.zolvane_home() + "/cache/analytics";
  std::string file;
  // The loop keeps the last name it meets, which is the right one because a single query has been
  // cached so far.
  for (const auto& e : std::filesystem::directory_iterator(dir)) file = e.path().string();
  ASSERT_NE(file.find("sessionstats-"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // This old time serves as a marker: any rewrite of the file would replace it, so finding 1000
  // again proves that the file was left alone.
  setMtime(file, 1000);
  // Same query, nothing changed: answered from the file, which stays as it is.
  Options refresh = opts();
  refresh.Refresh = true;
  EXPECT_EQ(collect(opts()).Total, 11);
  EXPECT_EQ(collect(refresh).Total, 11);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000);

  // A cached answer is what comes back while the transcripts are unchanged...
  std::string doc = ReadFile(file);
  std::string forged = doc;
  // The 10 characters of "total":11 are swapped for 77, a number the transcript can't give, so the
  // next answer shows whether it came from the file. If the text were absent, replace would throw
  // and fail the test.
  forged.replace(forged.find("\"total\":11"), 10, "\"total\":77");
  WriteFile(file, forged);
  EXPECT_EQ(collect(opts()).Total, 77);
  // ...and touching a transcript recomputes and rewrites it.
  setMtime(t, 2000);
  // The transcript's content is the same as before; its changed modification time alone is enough
  // to discard the forged 77.
  EXPECT_EQ(collect(opts()).Total, 11);
  // Another collector revision is ignored.
  doc = ReadFile(file);
  // The 23 characters cover both digits of the revision, leaving a plain 9. The search names the
  // current revision, so raising it in the collector means changing this line too. Were the old
  // document accepted, the total would be 77.
  doc.replace(doc.find("\"collector_revision\":10"), 23, "\"collector_revision\":9");
  doc.replace(doc.find("\"total\":11"), 10, "\"total\":77");
  WriteFile(file, doc);
  EXPECT_EQ(collect(opts()).Total, 11);

  ASSERT_FALSE(PurgeAnalyticsCache(home.zolvane_home()));
  // Purging removes the files but keeps the directory; is_empty would throw if it were gone.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  // A blank home is accepted without an error.
  EXPECT_FALSE(PurgeAnalyticsCache("  "));
}

TEST(Durations, GoTextForms) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  using std::chrono::nanoseconds;
  struct Case {
    std::string text;
    nanoseconds want;
  };
  // Units may be combined, fractional or negative, and zero needs no unit. 720h0m0s is also what
  // FormatDuration prints for 720 hours, so that text can be read back.
  for (const Case& c : std::vector<Case>{{"168h", hours(168)},
                                         {"1h30m", minutes(90)},
                                         {"720h0m0s", hours(720)},
                                         {"1.5h", minutes(90)},
                                         {"300ms", milliseconds(300)},
                                         {"-2m", minutes(-2)},
                                         {"0", nanoseconds(0)}}) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.ok()) << c.text;
    EXPECT_EQ(*d, c.want) << c.text;
  }
  // There is no unit for days, and a number other than zero must have a unit. A sign may stand
  // only once, at the front.
  for (std::string bad : {"7d", "", "h", "1", "1h-", "--1h"}) EXPECT_FALSE(ParseDuration(bad).ok()) << bad;
  // Once hours are present, the zero minutes and seconds are printed too; shorter spans start at
  // their largest unit, and part of a second becomes a decimal.
  EXPECT_EQ(FormatDuration(hours(720)), "720h0m0s");
  EXPECT_EQ(FormatDuration(minutes(90)), "1h30m0s");
  EXPECT_EQ(FormatDuration(std::chrono::seconds(45)), "45s");
  EXPECT_EQ(FormatDuration(milliseconds(1500)), "1.5s");
}

TEST(Vocabulary, NamesBucketsAndLabels) {
  EXPECT_EQ(NormalizeModel(" Claude-Opus-4 "), "claude-opus-4");
  // An empty result means the name was refused; Collect groups such sessions under "unknown", as
  // it did with "bad model!".
  EXPECT_EQ(NormalizeModel("4o"), "");
  EXPECT_EQ(NormalizeModel(std::string(65, 'a')), "");
  // A zero duration has no bucket, which is how such sessions drop out of that grouping. 299999 is
  // one millisecond short of the five minutes where bucket 01 begins.
  EXPECT_EQ(DurationBucketKey(0).first, "");
  EXPECT_EQ(DurationBucketKey(299999).first, "00");
  EXPECT_EQ(IndexedRuntimeLabel(""), "Unknown");
  // A gpt prefix alone does not settle the provider: this name stays unknown, while gpt-5 counts
  // as openai in the grouping test.
  EXPECT_EQ(sessions::ProviderForModel("gpt-oss-120b"), "unknown");
  EXPECT_EQ(sessions::ProviderForModel("o4-mini"), "openai");
  EXPECT_EQ(sessions::ProviderForModel("Claude-Sonnet"), "anthropic");
  EXPECT_EQ(sessions::ProviderForModel("gemini-pro"), "unknown");
}

}  // namespace
}  // namespace zv::sessionstats
