#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <set>

#include "base/pathx/pathx.h"
#include "insight/sessions/sessions.h"
#include "insight/sessions/sessions_fixtures.h"
#include "support/testenv.h"

namespace zv::sessions {
namespace {

using namespace fixtures;
using testing::TempDir;
using testing::WriteFile;

struct Listing : ::testing::Test {
  TempDir claude, codex, disk;
  std::string project = disk.Join("app");
  std::string own() const { return claude.Join("projects/" + DeriveSlug(project)); }
  std::vector<Summary> list() {
    auto l = ListSessionsFromRoots(ctx::Context::Background(), claude.path(), codex.path(), project, "app");
    EXPECT_TRUE(l.ok()) << l.error().Message();
    return l.ok() ? *l : std::vector<Summary>{};
  }
  Summary one(const std::string& body, const std::string& id = "s") {
    WriteFile(own() + "/" + id + ".jsonl", body);
    for (const Summary& s : list())
      if (s.ID == id) return s;
    ADD_FAILURE() << "no session " << id;
    return {};
  }
};

TEST_F(Listing, ClaudeAndCodexSessionsNewestFirstEachOnce) {
  const std::string t1 = "2026-01-01T10:00:00Z";
  WriteFile(own() + "/s1.jsonl", lines({userLine(t1, "one", project)}));
  WriteFile(own() + "/s2.jsonl", lines({userLine(t1, "two", project)}));
  WriteFile(own() + "/s0.jsonl", lines({R"({"type":"user"})"}));
  WriteFile(own() + "/not.a.session.jsonl", lines({userLine(t1, "x")}));
  WriteFile(own() + "/notes.txt", "x");
  // A nested folder holding the same id again, and one session of its own.
  const std::string nested = own() + "-web";
  WriteFile(nested + "/s1.jsonl", lines({userLine("2026-03-01T00:00:00Z", "dup", project + "/web")}));
  WriteFile(nested + "/s3.jsonl", lines({userLine("2026-01-05T00:00:00Z", "web", project + "/web")}));
  // Codex: one recorded in the project (trailing slash), one in a sibling.
  WriteFile(codex.Join("2026/01/02/rollout-a.jsonl"),
            lines({codexMeta("2026-01-02T00:00:00Z", project + "/"),
                   codexMessage("2026-01-02T00:00:01Z", "user", "hello")}));
  WriteFile(codex.Join("2026/01/03/rollout-b.jsonl"),
            lines({codexMeta("2026-01-03T00:00:00Z", project + "-sibling")}));

  std::vector<Summary> got = list();
  std::vector<std::string> ids, sources;
  for (const Summary& s : got) {
    ids.push_back(s.ID);
    sources.push_back(s.Source);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"s3", "rollout-a", "s2", "s1", "s0"}));
  EXPECT_EQ(sources[1], "codex");
  EXPECT_EQ(sources[0], "claude-code");
  EXPECT_EQ(got[3].Title, "one");  // from the project's own folder, not the nested copy

  auto none = ListSessionsFromRoots(ctx::Context::Background(), claude.path(), codex.path(), "", "x");
  ASSERT_TRUE(none.ok());
  for (const Summary& s : *none) EXPECT_NE(s.Source, "codex");
}

TEST_F(Listing, SummaryFields) {
  std::string long_text(300, 'q');
  Summary s = one(lines({
      userLine("2026-01-01T10:00:00.250Z", long_text),
      "not json",
      assistantLine("2026-01-01T10:00:01.750Z", "m1", "r1", 1, 2, "answer"),
      R"({"type":"tool_use","toolName":"Skill","timestamp":"2026-01-01T10:00:02Z"})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"agent_x","input":{}},{"type":"tool_use","name":"agent","input":{}}]}})",
      R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"<command-name>/review</command-name> <command-name>  review  </command-name>"}]}})",
      R"({"type":"user","isSidechain":true,"message":{"role":"user","content":[{"type":"text","text":"<command-name>/sub</command-name>"}]}})",
      "",
  }));
  EXPECT_EQ(s.MessageCount, 7);
  EXPECT_EQ(s.Title, std::string(128, 'q'));
  EXPECT_NE(s.LastMessagePreview, s.Title);
  EXPECT_EQ(s.StartedAt, "2026-01-01T10:00:00.250Z");
  EXPECT_EQ(s.EndedAt, "2026-01-01T10:00:02Z");
  EXPECT_EQ(s.DurationMs, 1750);
  EXPECT_EQ(s.Model, "claude-x");
  EXPECT_EQ(s.ToolCalls, 3);
  EXPECT_EQ(s.SkillsUsed, 1);
  EXPECT_EQ(s.SubagentSpawns, 1);
  EXPECT_EQ(s.Commands, (std::vector<CommandInvocation>{{"review", 2}}));

  Summary empty = one("", "e");
  EXPECT_EQ(empty.StartedAt, "");
  EXPECT_EQ(empty.DurationMs, 0);
  EXPECT_EQ(MetadataOf(s).MessageCount, 7);
  EXPECT_EQ(Join(MetadataOf(s), ContentOf(s)), s);
}

// A damaged transcript's timestamps may lie centuries apart, further than
// the clock's nanoseconds reach: the duration saturates at the longest span
// instead of wrapping (or stopping a build checked for overflow).
TEST_F(Listing, DurationOfTimestampsCenturiesApartSaturates) {
  Summary s = one(lines({
      userLine("1681-01-03T09:00:07Z", "first"),
      assistantLine("2026-01-04T09:00:07Z", "m1", "r1", 1, 2, "answer"),
  }));
  EXPECT_EQ(s.DurationMs, std::numeric_limits<int64_t>::max() / 1000000);

  const auto at = [](int64_t seconds) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  };
  struct Case {
    int64_t from, to, want;
  } cases[] = {
      {0, 2, 2000},
      {5, 2, -3000},
      {-9000000000, 2000000000, std::numeric_limits<int64_t>::max() / 1000000},
      {2000000000, -9000000000, std::numeric_limits<int64_t>::min() / 1000000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SpanMs(at(c.from), at(c.to)), c.want) << c.from << " -> " << c.to;
}

TEST_F(Listing, EachResponseCountsOnce) {
  // One response written as two content-block lines.
  Summary split = one(lines({assistantLine("2026-01-01T00:00:00Z", "m1", "r1", 100, 10, "a"),
                             assistantLine("2026-01-01T00:00:00Z", "m1", "r1", 100, 10, "b")}),
                      "split");
  EXPECT_EQ(split.Usage.TotalTokens(), 110);

  // A resumed session copies the first one's response and adds its own.
  WriteFile(own() + "/first.jsonl", lines({assistantLine("2026-01-02T00:00:00Z", "m2", "r2", 200, 20)}));
  WriteFile(own() + "/resumed.jsonl", lines({assistantLine("2026-01-02T00:00:00Z", "m2", "r2", 200, 20),
                                             assistantLine("2026-01-03T00:00:00Z", "m3", "r3", 5, 5)}));
  int64_t first = 0, resumed = 0;
  for (const Summary& s : list()) {
    if (s.ID == "first") first = s.Usage.TotalTokens();
    if (s.ID == "resumed") resumed = s.Usage.TotalTokens();
  }
  EXPECT_EQ(first, 220);
  EXPECT_EQ(resumed, 10);
}

// A transcript of several read blocks, its lines ended every way a writer
// ends them and some of them not lines of a transcript at all: each line
// is counted and read once, those cut by a block's edge too.
TEST_F(Listing, LinesOfEveryEndingAcrossReadBlocks) {
  std::string body;
  int64_t want = 0;
  int lines = 0;
  const std::string pad(700, 'p');
  for (int i = 0; i < 3000; ++i) {
    body += assistantLine("2026-01-01T00:00:00Z", fmt::format("m{}", i), "r", i, 0, pad);
    want += i;
    ++lines;
    static const char* const kEnds[] = {"\n", "\r\n", " \n", "\r\r\n"};
    body += kEnds[i % 4];
    if (i % 97 == 0) {
      body += "not json\n";
      ++lines;
    }
    if (i % 89 == 0) body += "\n";  // empty: not counted
  }
  body += assistantLine("2026-01-02T00:00:00Z", "last", "r", 5, 0);  // no ending
  want += 5;
  ++lines;
  Summary s = one(body, "long");
  EXPECT_EQ(s.MessageCount, lines);
  EXPECT_EQ(s.Usage.InputTokens, want);
  EXPECT_EQ(s.EndedAt, "2026-01-02T00:00:00Z");
}

TEST_F(Listing, TokenCountsNearTheBoundStayThere) {
  // Two responses whose counts together pass int64_t: the session total
  // holds at the bound rather than wrapping to a negative figure.
  auto line = [](const char* id, const char* req) {
    return fmt::format(
        R"({{"type":"assistant","timestamp":"2026-01-01T00:00:00Z","requestId":"{}","message":{{"id":"{}","content":[],"usage":{{"input_tokens":9223372036854775000,"output_tokens":9223372036854775000,"cache_creation_input_tokens":0,"cache_read_input_tokens":0}}}}}})",
        req, id);
  };
  Summary s = one(lines({line("m1", "r1"), line("m2", "r2")}), "huge");
  EXPECT_EQ(s.Usage.InputTokens, INT64_MAX);
  EXPECT_EQ(s.Usage.OutputTokens, INT64_MAX);
  EXPECT_EQ(s.Usage.TotalTokens(), INT64_MAX);
}

TEST_F(Listing, SubagentFilesAddOnlyTheirOwnTokens) {
  const std::string spawn =
      R"({"type":"assistant","timestamp":"2026-01-01T00:00:00Z","message":{"content":[{"type":"tool_use","id":"T","name":"Task","input":{"subagent_type":"reviewer"}}]}})";
  const std::string parent = assistantLine("2026-01-01T00:00:01Z", "mp", "rp", 300, 30);
  WriteFile(own() + "/s.jsonl", lines({spawn, parent}));
  const std::string sub = own() + "/s/subagents";
  // Replays the parent's response (same ids, and once under a new request
  // id), then works on its own.
  WriteFile(sub + "/agent-a.jsonl",
            lines({parent, assistantLine("2026-01-01T00:00:01Z", "mp", "r-new", 300, 30),
                   assistantLine("2026-01-01T00:00:02Z", "ma", "ra", 40, 4, "x", true)}));
  WriteFile(sub + "/agent-a.meta.json", R"({"agentType":"ignored","toolUseId":"T"})");
  // A file naming a spawn the transcript never made counts under its own type.
  WriteFile(sub + "/agent-b.jsonl", lines({assistantLine("2026-01-01T00:00:03Z", "mb", "rb", 7, 0)}));
  WriteFile(sub + "/agent-b.meta.json", R"({"agentType":"explorer","toolUseId":"U"})");
  WriteFile(sub + "/agent-c.jsonl", lines({assistantLine("2026-01-01T00:00:03Z", "mc", "rc", 1, 0)}));

  Summary s;
  for (const Summary& x : list())
    if (x.ID == "s") s = x;
  EXPECT_EQ(s.Usage.TotalTokens(), 330);
  ASSERT_EQ(s.Subagents.size(), 3u);
  EXPECT_EQ(s.Subagents[0].Type, "reviewer");
  EXPECT_EQ(s.Subagents[0].Count, 1);
  EXPECT_EQ(s.Subagents[0].Usage.TotalTokens(), 44);
  EXPECT_EQ(s.Subagents[1].Type, "explorer");
  EXPECT_EQ(s.Subagents[1].Count, 0);
  EXPECT_EQ(s.Subagents[1].Usage.TotalTokens(), 7);
  EXPECT_EQ(s.Subagents[2].Type, "unknown");

  // Sidechain lines in the transcript already counted the spawn: the file adds nothing.
  WriteFile(own() + "/s.jsonl",
            lines({spawn, assistantLine("2026-01-01T00:00:01Z", "mq", "rq", 9, 0, "side", true)}));
  for (const Summary& x : list())
    if (x.ID == "s") s = x;
  EXPECT_EQ(s.Subagents[0].Usage.TotalTokens(), 9);
}

// Whether a session has subagent files is answered from the folder's
// listing when it can be: a session folder that is a link to a folder
// elsewhere, and a transcript that is a link beside its target, still have
// their subagent files read, in a listing of projects and of one folder.
TEST_F(Listing, SubagentFilesBehindLinksAreStillRead) {
  const std::string sub = assistantLine("2026-01-01T00:00:02Z", "ma", "ra", 40, 4, "x", true);
  // s: its session folder is a link; t.jsonl: a link to a transcript in a
  // folder below, where the session folder named after the link lies; n:
  // no session folder at all.
  WriteFile(disk.Join("elsewhere/subagents/agent-a.jsonl"), lines({sub}));
  WriteFile(own() + "/s.jsonl", lines({assistantLine("2026-01-01T00:00:01Z", "m1", "r1", 300, 30)}));
  ASSERT_EQ(::symlink(disk.Join("elsewhere").c_str(), (own() + "/s").c_str()), 0);
  WriteFile(own() + "/below/u.jsonl", lines({assistantLine("2026-01-01T00:00:01Z", "m2", "r2", 100, 10)}));
  ASSERT_EQ(::symlink((own() + "/below/u.jsonl").c_str(), (own() + "/t.jsonl").c_str()), 0);
  WriteFile(own() + "/below/t/subagents/agent-b.jsonl", lines({sub}));
  WriteFile(own() + "/n.jsonl", lines({assistantLine("2026-01-01T00:00:01Z", "m3", "r3", 1, 0)}));
  auto fileUsage = [](const std::vector<Summary>& list) {
    std::map<std::string, int64_t> got;
    for (const Summary& x : list) got[x.ID] = x.SubagentFileUsage.TotalTokens();
    return got;
  };
  const std::map<std::string, int64_t> want = {{"n", 0}, {"s", 44}, {"t", 44}};
  EXPECT_EQ(fileUsage(list()), want);
  auto in_dir =
      ListSessionsInDirsForDimension(ctx::Context::Background(), {{own(), project}}, true, {});
  ASSERT_TRUE(in_dir.ok());
  ASSERT_EQ(in_dir->size(), 1u);
  EXPECT_EQ(fileUsage(in_dir->front().Items), want);
}

TEST_F(Listing, CodexCountersFoldAsOneSession) {
  const std::string t = "2026-02-01T00:00:";
  WriteFile(codex.Join("a/dup.jsonl"),
            lines({codexMeta(t + "00Z", project), codexTokens(t + "01Z", 1000, 100, 1000, 100),
                   codexTokens(t + "02Z", 1000, 100, 1000, 100),  // repeated event
                   codexTokens(t + "03Z", 2500, 300, 1500, 200),
                   codexTokens(t + "04Z", 400, 40, 400, 40)}));  // counter restart
  // A fork replays its parent's history (with the parent's times) first.
  WriteFile(codex.Join("a/fork.jsonl"),
            lines({codexMeta(t + "30Z", project, "dup"), codexTokens(t + "03Z", 2500, 300, 1500, 200),
                   codexTokens(t + "31Z", 3000, 350, 500, 50)}));
  int64_t dup = 0, fork = 0;
  for (const Summary& s : list()) {
    if (s.ID == "dup") dup = s.Usage.TotalTokens();
    if (s.ID == "fork") fork = s.Usage.TotalTokens();
  }
  EXPECT_EQ(dup, 2800 + 440);
  EXPECT_EQ(fork, 550);
}

// The count-once merge over many summaries, split among threads by key,
// gives what one pass over the files in order gives: each response stays
// with the earliest session holding it (start time, then path; one without
// a start last), and each later holder gives its usage back, clamped at
// zero, with a summary's repeats summed.
TEST(CountOnceMerge, TheSplitKeepsEachResponseWithItsEarliestHolder) {
  std::vector<BuiltSummary> built;
  const int files = 14, per_file = 700;
  for (int f = 0; f < files; ++f) {
    BuiltSummary b;
    b.Path = fmt::format("/t/{:02}.jsonl", (f * 5) % files);
    // Two share a start (the path decides), one has none.
    b.S.StartedAt = f == 3 ? "" : fmt::format("2026-01-{:02}T00:00:00Z", 1 + (f * 7) % 11);
    for (int k = 0; k < per_file; ++k) {
      // Keys repeat across files: each file shares a stretch with others.
      const int id = (f * 311 + k) % 3000;
      const std::string key = fmt::format("msg_{}\x1freq_{}", id, id % 17);
      Usage u;
      u.InputTokens = 1 + id % 13;
      u.OutputTokens = id % 5;
      u.CacheReadTokens = id == 7 ? INT64_MAX : 0;
      AddResponse(b.Responses, b.ResponseKeys, key, u);
      b.Responses.back().Hash = k % 9 == 0 ? 0 : ResponseKeyHash(key);  // a reader may leave it untaken
      b.S.Usage += u;
    }
    // A summary whose own count is below what it gives back stays at zero.
    if (f == 5) b.S.Usage.OutputTokens = 1;
    built.push_back(std::move(b));
  }
  std::vector<size_t> order(built.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const std::string &x = built[a].S.StartedAt, &y = built[b].S.StartedAt;
    if (x.empty() != y.empty()) return !x.empty();
    if (x != y) return x < y;
    return built[a].Path < built[b].Path;
  });
  std::vector<Usage> want(built.size());
  std::set<std::string> held;
  for (size_t i : order) {
    want[i] = built[i].S.Usage;
    for (const CountedResponse& r : built[i].Responses)
      if (!held.insert(std::string(KeyOf(r, built[i].ResponseKeys))).second)
        want[i] = SubtractClamped(want[i], r.Usage);
  }
  CountResponsesOnce(built);
  for (size_t i = 0; i < built.size(); ++i) {
    SCOPED_TRACE(built[i].Path);
    EXPECT_EQ(built[i].S.Usage, want[i]);
  }
}

TEST(Discovery, NewestFoldersWithAWorkingDirectory) {
  TempDir claude, outside;
  const std::string projects = claude.Join("projects");
  WriteFile(projects + "/-a/x.jsonl", userLine("t", "x", "/w/a") + "\n");
  WriteFile(projects + "/-b/x.jsonl", userLine("t", "x", "/w/b") + "\n");
  WriteFile(projects + "/-nocwd/x.jsonl", userLine("t", "x") + "\n");
  WriteFile(outside.Join("o/x.jsonl"), userLine("t", "x", "/w/o") + "\n");
  ASSERT_EQ(::symlink(outside.Join("o").c_str(), (projects + "/-out").c_str()), 0);
  ASSERT_EQ(::symlink((projects + "/-a").c_str(), (projects + "/-a-again").c_str()), 0);
  setMtime(projects + "/-a", 2000);
  setMtime(projects + "/-b", 3000);
  setMtime(projects + "/-nocwd", 4000);
  auto ctx = ctx::Context::Background();
  auto all = DiscoverProjects(ctx, claude.path());
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Slug, "-b");
  EXPECT_EQ((*all)[1].Dir, "/w/a");
  auto limited = DiscoverProjectsLimit(ctx, claude.path(), 2);
  ASSERT_EQ(limited->size(), 1u);  // the newest two folders, one without a cwd
  EXPECT_TRUE(DiscoverProjectsLimit(ctx, claude.path(), 0)->empty());
  TempDir nothing;
  EXPECT_TRUE(DiscoverProjects(ctx, nothing.path())->empty());
  ctx::Cancellable c = ctx::WithCancel(ctx);
  c.cancel();
  EXPECT_FALSE(DiscoverProjects(c.ctx, claude.path()).ok());

  auto in_dir = ListSessionsInDirsForDimension(ctx, {{projects + "/-a", "/w/a"}}, false, {});
  ASSERT_TRUE(in_dir.ok());
  ASSERT_EQ(in_dir->size(), 1u);
  const std::vector<Summary>& items = in_dir->front().Items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].ProjectID, "/w/a");
  EXPECT_EQ(items[0].Source, "claude-code");
}

// Folders listed together give what each gives alone: a response copied
// into a transcript of another folder counts there again, while within a
// folder it counts once; a folder that is not there gives nothing, and one
// that cannot be listed is the answer.
TEST(Discovery, FoldersListedTogetherEachCountTheirOwn) {
  TempDir claude;
  const std::string a = claude.Join("projects/-a"), b = claude.Join("projects/-b");
  const std::string copied = assistantLine("2026-01-02T00:00:00Z", "m2", "r2", 200, 20);
  WriteFile(a + "/first.jsonl", lines({copied}));
  WriteFile(a + "/resumed.jsonl",
            lines({copied, assistantLine("2026-01-03T00:00:00Z", "m3", "r3", 5, 5)}));
  WriteFile(b + "/copy.jsonl", lines({copied}));
  auto ctx = ctx::Context::Background();
  auto listed = ListSessionsInDirsForDimension(
      ctx, {{a, "/w/a"}, {claude.Join("projects/-gone"), "/w/gone"}, {b, "/w/b"}, {"", "/w/none"}},
      false, {});
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  ASSERT_EQ(listed->size(), 4u);
  std::map<std::string, int64_t> tokens;
  for (size_t k : {size_t{0}, size_t{2}})
    for (const Summary& s : (*listed)[k].Items) tokens[s.ProjectID + " " + s.ID] = s.Usage.TotalTokens();
  EXPECT_EQ(tokens, (std::map<std::string, int64_t>{
                        {"/w/a first", 220}, {"/w/a resumed", 10}, {"/w/b copy", 220}}));
  EXPECT_TRUE((*listed)[1].Items.empty());
  EXPECT_TRUE((*listed)[3].Items.empty());

  WriteFile(claude.Join("projects/-file"), "not a folder");
  auto refused =
      ListSessionsInDirsForDimension(ctx, {{a, "/w/a"}, {claude.Join("projects/-file"), "/w/f"}}, false, {});
  EXPECT_FALSE(refused.ok());
}

}  // namespace
}  // namespace zv::sessions
