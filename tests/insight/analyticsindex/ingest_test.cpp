/*
 * Writes small transcripts and an activity feed, ingests them and compares the published facts
 * with totals worked out by hand. The Ingesting fixture prepares a registered project, an enabled
 * store and the sources, but leaves the first Ingest to each test. Passing true to Ingest reuses
 * checkpoints of unchanged sources, while false parses everything again, and several tests compare
 * the two. A fault hook, steered by file-level variables, changes a source in the middle of a run
 * to check what is then published. Sum and Count pick facts by kind, metric, dimension and
 * runtime.
 */
#include "insight/analyticsindex/ingest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "base/fault/fault.h"
#include "insight/analyticsindex/index_fixture.h"
#include "insight/analyticsindex/readers.h"
#include "insight/sessionstats/sessionstats.h"

namespace zv::analyticsindex {
namespace {

using namespace fixture;
using analyticsstore::Fact;

// What a fault hook does at the point between deriving a source and looking
// at it again.
std::string g_target;
// Read by the hook when it fires. ScopedHook must set it, along with the target, before the ingest
// starts.
enum class Mutation { kRewrite, kDelete } g_mutation;
// Limits a hook to one change per ScopedHook, however many sources are derived in the run.
bool g_done = false;

// Returns no error in every case, so the ingest is never failed by the hook itself. What follows
// comes only from what the ingest finds on disk when it looks again.
Error mutateOnce(std::string_view point) {
  if (point != kFaultAfterDerive || g_done) return Error();
  g_done = true;
  if (g_mutation == Mutation::kDelete) {
    ::unlink(g_target.c_str());
  } else {
    // The added line makes the file longer, so the change shows in the size even if the file time
    // has not moved.
    testing::WriteFile(g_target, testing::ReadFile(g_target) + "{\"type\":\"user\"}\n");
  }
  return Error();
}

// Sets the target, the kind of change and the fresh g_done before installing the hook. The
// destructor takes the hook out again when a test leaves early on a failed ASSERT, so that later
// tests run without it.
struct ScopedHook {
  ScopedHook(std::string target, Mutation m) {
    g_target = std::move(target);
    g_mutation = m;
    g_done = false;
    fault::SetHook(mutateOnce);
  }
  ~ScopedHook() { fault::SetHook(nullptr); }
};

// The same tokens are stored once under each dimension, such as runtime, provider and model. The
// caller must therefore name one dimension, or the total would be multiplied. An empty runtime
// matches all runtimes.
int64_t Sum(const std::vector<Fact>& facts, const std::string& kind, const std::string& metric,
            const std::string& dim, const std::string& runtime = "") {
  int64_t v = 0;
  for (const Fact& f : facts)
    if (f.Kind == kind && f.Metric == metric && f.Dimension == dim &&
        (runtime.empty() || f.Runtime == runtime))
      v += f.Value;
  return v;
}

size_t Count(const std::vector<Fact>& facts, const std::string& kind, const std::string& runtime) {
  size_t n = 0;
  // Comparison and && bind tighter than +=, so each fact adds 1 or 0.
  for (const Fact& f : facts) n += f.Kind == kind && f.Runtime == runtime;
  return n;
}

// The base SetUp runs first because Register, Enable and the paths need z_ and app_. Token totals
// that the tests start from are 197 for Claude Code (165 + 22 + 10) and 330 for Codex.
class Ingesting : public IndexHome {
 protected:
  void SetUp() override {
    IndexHome::SetUp();
    Register({{"app", app_}});
    Enable();
    claude_ = ClaudeDir(app_) + "/11111111-aaaa.jsonl";
    other_ = ClaudeDir(app_) + "/22222222-bbbb.jsonl";
    codex_ = cfg().CodexSessionsRoot + "/2026/03/01/rollout-1.jsonl";
    // Two responses (one written over two lines), one skill use answered
    // after 2 s.
    testing::WriteFile(claude_, lines({claudeUser("2026-03-01T10:00:00Z"),
                                       claudeAssistant("2026-03-01T10:00:01Z", "m1", 100, 10, 5, 50),
                                       claudeAssistant("2026-03-01T10:00:01Z", "m1", 100, 10, 5, 50),
                                       claudeSkill("2026-03-01T10:00:02Z", "t1", "torvik:plan"),
                                       claudeToolResult("2026-03-01T10:00:04Z", "t1"),
                                       claudeAssistant("2026-03-01T10:05:00Z", "m2", 20, 2)}));
    // A second session one day later, with 7 + 3 = 10 tokens and a length of 5 s. Several tests
    // blank, copy or delete this file.
    testing::WriteFile(other_, lines({claudeUser("2026-03-02T09:00:00Z"),
                                      claudeAssistant("2026-03-02T09:00:05Z", "m3", 7, 3)}));
    testing::WriteFile(codex_, lines({codexMeta("2026-03-01T08:00:00Z", app_),
                                      codexTurn("2026-03-01T08:00:00Z"),
                                      codexTokens("2026-03-01T08:00:10Z", 300, 30)}));
    // 1500 ms belongs in bucket "1-10s" and the 65000 ms of the failed run in ">60s".
    AppendEvent("run.completed", "torvik/ship", 1500, "2026-03-01T11:00:00Z");
    AppendEvent("run.failed", "torvik/ship", 65000, "2026-03-01T12:00:00Z");
    // Adds a line that does not parse, so the feed holds two good lines and a bad one.
    testing::WriteFile(cfg().ActivityEventsFile,
                       testing::ReadFile(cfg().ActivityEventsFile) + "not json\n");
  }
  std::string claude_, other_, codex_;
};

TEST_F(Ingesting, FactsEqualHandCounts) {
  IngestResult r = Ingest(Bg(), true, cfg());
  ASSERT_EQ(analyticsstore::StateText(r.state), "ready") << r.err.Message();
  std::vector<Fact> facts = Facts();
  // 22 session facts per transcript and project (7 metrics by runtime,
  // provider and model, and the marker), 10 usage facts each.
  EXPECT_EQ(Count(facts, "session", "claude-code"), 44u);
  // One session yields 7 metrics times 3 dimensions plus the marker, 22 facts. Codex has one
  // transcript, Claude Code two, hence 44 above.
  EXPECT_EQ(Count(facts, "session", "codex"), 22u);
  EXPECT_EQ(Count(facts, "usage", "claude-code"), 20u);
  EXPECT_EQ(Count(facts, "usage", "codex"), 10u);
  // Tokens: 100+10+5+50 (m1 once) + 22 (m2) + 10 (m3) for Claude Code, 330 for Codex.
  EXPECT_EQ(Sum(facts, "session", "tokens", "runtime", "claude-code"), 197);
  EXPECT_EQ(Sum(facts, "session", "tokens", "runtime", "codex"), 330);
  EXPECT_EQ(Sum(facts, "usage", "tokens", "provider", "claude-code"), 197);
  // Only m1 reads from the cache. Counting its repeated line again would give 100.
  EXPECT_EQ(Sum(facts, "usage", "cache_read_tokens", "provider"), 50);
  EXPECT_EQ(Sum(facts, "usage", "output_tokens", "model"), 10 + 2 + 3 + 30);
  // Two Claude Code transcripts and one Codex transcript.
  EXPECT_EQ(Sum(facts, "session", "sessions", "source"), 3);
  // In milliseconds, from the first to the last timestamp: 10:00:00 to 10:05:00 is 300000, and
  // 09:00:00 to 09:00:05 is 5000.
  EXPECT_EQ(Sum(facts, "session", "duration", "runtime", "claude-code"), 300000 + 5000);
  // Skill facts: one Claude Code use and two run events.
  std::vector<const Fact*> skills;
  for (const Fact& f : facts)
    if (f.Dimension == "skill") skills.push_back(&f);
  ASSERT_EQ(skills.size(), 3u);
  // Two of the three facts share the key "succeeded", so the later one overwrites the earlier.
  // Their 2 s and 1.5 s fall in the same bucket, so the order does not matter.
  std::map<std::string, std::string> by_status;
  for (const Fact* f : skills) by_status[f->Status] = f->DurationBucket;
  EXPECT_EQ(by_status["succeeded"], "1-10s");  // both the transcript's and the run's
  EXPECT_EQ(by_status["failed"], ">60s");
  // Coverage of the feed: two parsed lines, one not.
  EXPECT_EQ(Sum(facts, "activity", "invocations", "source"), 3);
  for (const Fact& f : facts) {
    EXPECT_EQ(f.SourceHMAC.size(), 32u);
    // The project identity is checked on session facts alone; the source identity is checked on
    // all facts.
    if (f.Kind == "session") {
      EXPECT_EQ(f.ProjectHMAC.size(), 32u);
    }
  }
}

TEST_F(Ingesting, RefreshRederivesOnlyTheChangedSource) {
  ASSERT_EQ(analyticsstore::StateText(Ingest(Bg(), true, cfg()).state), "ready");
  std::vector<Fact> before = Facts();
  // Same facts again from unchanged files.
  ASSERT_EQ(analyticsstore::StateText(Ingest(Bg(), true, cfg()).state), "ready");
  // Vector equality also compares the order, so a refresh has to return the facts in the same
  // sequence.
  EXPECT_EQ(Facts(), before);

  // The other transcript's bytes are replaced but its size and time kept:
  // reuse by checkpoint never opens it, so its old facts stay.
  struct stat st {};
  // Size and time must be read before the write below changes them.
  ASSERT_EQ(::stat(other_.c_str(), &st), 0);
  // Spaces with a final newline: the same number of bytes, but no record left to parse.
  std::string same_size(static_cast<size_t>(st.st_size), ' ');
  same_size.back() = '\n';
  testing::WriteFile(other_, same_size);
  // The first entry is the access time and the second the modification time; both get the old
  // modification time, down to the nanosecond.
  struct timespec ts[2] = {st.st_mtim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, other_.c_str(), ts, 0), 0);
  // The first transcript grows by one response.
  testing::WriteFile(claude_, testing::ReadFile(claude_) +
                                  claudeAssistant("2026-03-01T10:06:00Z", "m4", 1000, 0) + "\n");
  ASSERT_EQ(analyticsstore::StateText(Ingest(Bg(), true, cfg()).state), "ready");
  std::vector<Fact> after = Facts();
  // 197 + 1000. The 10 tokens of the blanked transcript are still in it, which shows that its
  // stored facts were reused.
  EXPECT_EQ(Sum(after, "session", "tokens", "runtime", "claude-code"), 1197);
  EXPECT_EQ(Sum(after, "session", "sessions", "source"), 3);

  // A rebuild parses everything: the blanked transcript now has no session.
  ASSERT_EQ(analyticsstore::StateText(Ingest(Bg(), false, cfg()).state), "ready");
  // 1197 less the 10 tokens of the blanked transcript.
  EXPECT_EQ(Sum(Facts(), "session", "tokens", "runtime", "claude-code"), 1187);
}

TEST_F(Ingesting, AResponseCopiedIntoAnotherTranscriptCountsOnceAcrossRefreshes) {
  ASSERT_EQ(analyticsstore::StateText(Ingest(Bg(), true, cfg()).state), "ready");
  EXPECT_EQ(Sum(Facts(), "session", "tokens", "runtime", "claude-code"), 197);
  // A resumed copy of the other session, sorting before it (same start,
  // smaller name), with one response of its own: the unchanged original
  // gives its response up to the copy.
  const std::string copy = ClaudeDir(app_) + "/00000000-cccc.jsonl";
  // The copy holds m3 again and adds m9 with 1 + 1 tokens.
  testing::WriteFile(copy, testing::ReadFile(other_) +
                               claudeAssistant("2026-03-02T09:01:00Z", "m9", 1, 1) + "\n");
  ASSERT_EQ(analyticsstore::StateText(Ingest(Bg(), true, cfg()).state), "ready");
  std::vector<Fact> refreshed = Facts();
  // 197 + 2. If m3 counted in both files the total would be 209.
  EXPECT_EQ(Sum(refreshed, "session", "tokens", "runtime", "claude-code"), 199);
  EXPECT_EQ(Sum(refreshed, "usage", "tokens", "provider", "claude-code"), 199);
  ASSERT_EQ(analyticsstore::StateText(Ingest(Bg(), false, cfg()).state), "ready");
  std::vector<Fact> rebuilt = Facts();
  // A refresh that reuses checkpoints must end in the same facts as a full rebuild, even where
  // ownership of a response moved to a new file.
  EXPECT_EQ(rebuilt, refreshed);
  // Without the copy the original counts its response again.
  ASSERT_EQ(::unlink(copy.c_str()), 0);
  ASSERT_EQ(analyticsstore::StateText(Ingest(Bg(), true, cfg()).state), "ready");
  // The original did not change on disk, yet its facts must differ from the last run: it takes
  // back the 10 tokens of m3, and m9 goes with the copy.
  EXPECT_EQ(Sum(Facts(), "session", "tokens", "runtime", "claude-code"), 197);
}

TEST_F(Ingesting, SourceRewrittenMidIngestPublishesNothing) {
  ASSERT_EQ(analyticsstore::StateText(Ingest(Bg(), true, cfg()).state), "ready");
  std::vector<Fact> before = Facts();
  // Changes the transcript before the run, so there is something new to derive and a moved total
  // to hold back.
  testing::WriteFile(claude_, testing::ReadFile(claude_) +
                                  claudeAssistant("2026-03-01T10:07:00Z", "m5", 9, 9) + "\n");
  // Installed only after the first, undisturbed ingest, and active until the test ends.
  ScopedHook hook(claude_, Mutation::kRewrite);
  IngestResult r = Ingest(Bg(), true, cfg());
  EXPECT_EQ(analyticsstore::StateText(r.state), "stale");
  EXPECT_TRUE(errors::Is(r.err, ErrSnapshotChanged())) << r.err.Message();
  // Neither the hook's line nor the 18 tokens of m5 may show up: the earlier facts stay as a
  // whole.
  EXPECT_EQ(Facts(), before);
}

TEST_F(Ingesting, SourceDeletedMidIngestIsLeftOut) {
  // Set before the first ingest, so there are no older facts of this transcript that could be
  // reused.
  ScopedHook hook(other_, Mutation::kDelete);
  IngestResult r = Ingest(Bg(), true, cfg());
  ASSERT_EQ(analyticsstore::StateText(r.state), "ready") << r.err.Message();
  // The second transcript vanished after the capture: two sessions remain.
  EXPECT_EQ(Sum(Facts(), "session", "sessions", "source"), 2);
}

TEST_F(Ingesting, TranscriptShapesThatAddNoSession) {
  const std::string dir = ClaudeDir(app_);
  // The folder belongs to a session that has no transcript of its own here.
  testing::WriteFile(dir + "/33333333-cccc/subagents/agent-1.jsonl",
                     lines({claudeUser("2026-03-03T10:00:00Z"),
                            claudeAssistant("2026-03-03T10:00:01Z", "sa", 40, 4)}));
  // The extra dot in the file name is what sets this transcript apart; its content is well formed.
  testing::WriteFile(dir + "/bad.name.jsonl", lines({claudeUser("2026-03-03T10:00:00Z"),
                                                     claudeAssistant("2026-03-03T10:00:01Z", "bn", 1, 1)}));
  // Neither record in this file nor its name gives a time.
  testing::WriteFile(dir + "/44444444-dddd.jsonl",
                     lines({R"({"type":"user","message":{"role":"user","content":"hi"}})"}));
  ASSERT_EQ(analyticsstore::StateText(Ingest(Bg(), true, cfg()).state), "ready");
  std::vector<Fact> facts = Facts();
  // The subagent transcript adds usage only; the bad name nothing but
  // coverage; the untimed transcript a session of unknown time, no usage.
  EXPECT_EQ(Sum(facts, "session", "sessions", "source"), 4);
  // The 44 are the subagent's 40 + 4. The 2 tokens under the bad name are missing from the sum.
  EXPECT_EQ(Sum(facts, "usage", "tokens", "provider", "claude-code"), 197 + 44);
  size_t unknown = 0;
  for (const Fact& f : facts)
    if (f.Kind == "session" && f.Status == "unknown") {
      ++unknown;
      EXPECT_TRUE(f.DateBucket.empty());
    }
  // One session's full set of 22 facts, all with unknown status and an empty date.
  EXPECT_EQ(unknown, 22u);
}

TEST_F(Ingesting, BadTokenCountsAreSkippedNamedAndSumsHoldAtTheBound) {
  // A negative count, one past 64 bits, and two sessions whose totals
  // would wrap a signed sum.
  const std::string bad = ClaudeDir(app_) + "/55555555-eeee.jsonl";
  // Three responses with different fates: -885 is below zero, the 20-digit count is too large even
  // for an unsigned 64-bit integer, and the last one is good with 4 + 1 = 5 tokens.
  testing::WriteFile(bad, lines({claudeUser("2026-03-03T10:00:00Z"),
                                 claudeAssistant("2026-03-03T10:00:01Z", "neg", -885, 1),
                                 R"({"type":"assistant","timestamp":"2026-03-03T10:00:02Z","requestId":"r-x","message":{"id":"x","usage":{"input_tokens":99999999999999999999}}})",
                                 claudeAssistant("2026-03-03T10:00:03Z", "fine", 4, 1)}));
  // 5000000000000000000 fits a signed 64-bit integer, whose limit is about 9.22e18, but two of
  // them make 1e19. They go into separate files so that the overflow arises when sessions are
  // added up, not within one.
  auto huge = [](const std::string& id) {
    return fmt::format(
        R"({{"type":"assistant","timestamp":"2026-03-04T10:00:00Z","requestId":"r-{}","message":{{"id":"{}","model":"claude-sonnet-4","usage":{{"input_tokens":5000000000000000000,"output_tokens":0}}}}}})",
        id, id);
  };
  testing::WriteFile(ClaudeDir(app_) + "/66666666-ffff.jsonl", lines({huge("h1")}));
  testing::WriteFile(ClaudeDir(app_) + "/77777777-aaaa.jsonl", lines({huge("h2")}));
  Config c = cfg();
  std::vector<SkippedSource> told;
  c.OnSkipped = [&](const SkippedSource& s) { told.push_back(s); };
  IngestResult r = Ingest(Bg(), true, c);
  ASSERT_EQ(analyticsstore::StateText(r.state), "ready") << r.err.Message();
  // One report per source, with the number of skipped lines inside the text, rather than one
  // report per line.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].path, bad);
  EXPECT_NE(told[0].why.find("skipped 2 line(s)"), std::string::npos) << told[0].why;
  std::vector<Fact> facts = Facts();
  // Starts at -1 so that a missing fact fails the comparison below.
  int64_t bad_tokens = -1, partial = 0;
  for (const Fact& f : facts) {
    if (f.Kind == "usage" && f.Metric == "tokens" && f.Dimension == "provider" && f.Value == 5)
      bad_tokens = f.Value;
    if (f.Kind == "skill" && f.Dimension == "source" && f.Status == "partial") partial += f.Value;
  }
  EXPECT_EQ(bad_tokens, 5);  // only the good response
  // The same number as the skipped lines named in the report.
  EXPECT_EQ(partial, 2);
  LiveReader reader(cfg());
  sessionstats::Options o;
  o.Now = std::chrono::system_clock::now();
  // Ten years keeps these fixed dates inside the window long after they have passed.
  o.Window = std::chrono::hours(24 * 365 * 10);
  auto stats = reader.ReadSessionStats(Bg(), o);
  ASSERT_TRUE(stats.ok());
  ASSERT_TRUE(stats->second);
  // The sum stops at the largest value. A wrapped sum of the two large sessions would be negative.
  EXPECT_EQ(stats->first.Total, INT64_MAX);
}

TEST_F(Ingesting, RefusedStoreAndConfig) {
  Config bad = cfg();
  // A bad configuration gives "stale" with an error, although the store itself is enabled and
  // sound.
  bad.FreshnessTimeout = std::chrono::nanoseconds(0);
  IngestResult r = Ingest(Bg(), true, bad);
  EXPECT_EQ(analyticsstore::StateText(r.state), "stale");
  EXPECT_EQ(r.err.Message(), "analyticsindex: invalid-config");
  ASSERT_EQ(analyticsstore::StateText(
                analyticsstore::Disable(Bg(), z_, std::chrono::milliseconds(500), std::nullopt).state),
            "disabled");
  r = Ingest(Bg(), true, cfg());
  EXPECT_EQ(analyticsstore::StateText(r.state), "disabled");
  // A disabled store is a state to report and not a failure, so the error stays empty.
  EXPECT_FALSE(r.err);
}

}  // namespace
}  // namespace zv::analyticsindex
