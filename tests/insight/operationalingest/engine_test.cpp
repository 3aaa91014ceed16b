// The sweep over real transcript folders into a real store.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "insight/operationalingest/ingest.h"
#include "support/operational_fixture.h"

namespace zv::operationalingest {
namespace {

using operationalstore::testing::Bg;
using operationalstore::testing::kShort;
using operationalstore::testing::RawInt;
using operationalstore::testing::StoreHome;
using zv::testing::WriteFile;

// The line has no message id and no requestId, so nothing marks two of these lines as parts of one
// response. Minutes are padded to two digits to keep the timestamp valid.
std::string assistant(int minute, int in, int out) {
  return fmt::format(
      R"({{"type":"assistant","timestamp":"2026-01-01T00:{:02}:00Z","message":{{"role":"assistant","usage":{{"input_tokens":{},"output_tokens":{}}},"content":[{{"type":"text","text":"x"}}]}}}})",
      minute, in, out);
}

// The first count is the running total of the whole session and the second that of the latest
// turn, so a test can make the total fall and start again.
std::string tokenCount(int minute, int64_t total, int64_t turn) {
  return fmt::format(
      R"({{"type":"event_msg","timestamp":"2026-01-01T00:{:02}:00Z","payload":{{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":{}}},"last_token_usage":{{"input_tokens":{}}}}}}}}})",
      minute, total, turn);
}

// An adapter whose discovery fails, as a root that cannot be read does.
class BrokenAdapter : public ClaudeAdapter {
 public:
  // Only discovery is replaced; the runtime stays claude-code, which is the name the failing run
  // is recorded under.
  Result<Discovery> Discover(const ctx::Context&, const Roots&) override {
    return Error::New("projects is not a directory");
  }
};

// One engine with both adapters works on transcript folders and a database inside the same
// temporary home. Tests write files, call run() and read the outcome back with SQL, so they check
// stored rows and not return values. The engine's limits and adapters are plain fields that a test
// may change before it sweeps.
class Sweep : public ::testing::Test {
 protected:
  void SetUp() override {
    opened_ = operationalstore::Open(Bg(), h_.z(), kShort);
    ASSERT_EQ(opened_.health, operationalstore::Health::kReady) << opened_.err.Message();
    repo_ = std::make_unique<operationalstore::IngestionRepository>(*opened_.service);
    auto tenants = opened_.service->Readers().Tenants(Bg());
    ASSERT_TRUE(tenants.ok());
    engine_.Repo = repo_.get();
    // The engine holds plain pointers, so the repository and the adapters must outlive every Run.
    engine_.Adapters = {&claude_, &codex_};
    engine_.Roots = {h_.path() + "/.claude", h_.path() + "/.codex/sessions"};
    engine_.TenantID = tenants->front().ID;
  }
  // googletest calls this even when SetUp failed, and then the service may be missing.
  void TearDown() override {
    if (opened_.service) (void)opened_.service->Close(Bg());
  }
  std::string claudeFile(const std::string& rel) { return h_.path() + "/.claude/projects/" + rel; }
  std::string codexFile(const std::string& rel) { return h_.path() + "/.codex/sessions/" + rel; }
  // The -1 after a failed query matches none of the expected values, so the caller's own check
  // fails as well.
  int64_t q(const std::string& sql) {
    auto v = opened_.service->Handle().QueryInt(sql);
    EXPECT_TRUE(v.ok()) << sql << ": " << v.error().Message();
    return v.ok() ? *v : -1;
  }
  // Adds the input and output lanes only; cache tokens are not part of the sum. The session is
  // looked up by the key derived from its logical path, so a wrong path here finds no row.
  int64_t tokens(const std::string& runtime, const std::string& logical) {
    return q(fmt::format(
        "SELECT m.input_tokens + m.output_tokens FROM sessions s JOIN session_metrics m ON "
        "m.session_id = s.id WHERE s.runtime_id = '{}' AND s.session_key = '{}'",
        runtime, SessionKey(runtime, logical)));
  }
  // For sweeps that must return no error. Tests that expect one call engine_.Run themselves.
  void run() {
    Error e = engine_.Run(Bg());
    ASSERT_FALSE(e) << e.Message();
  }

  // Members are destroyed in reverse order: the engine goes before the adapters, the repository
  // and the service it points to, and the home folder goes last.
  StoreHome h_;
  operationalstore::OpenResult opened_;
  std::unique_ptr<operationalstore::IngestionRepository> repo_;
  ClaudeAdapter claude_;
  CodexAdapter codex_;
  Engine engine_;
};

// The four sweeps build on each other's checkpoints and revisions, so the steps can't be reordered
// or run alone.
TEST_F(Sweep, IngestsAppendsAndRebuilds) {
  WriteFile(claudeFile("p1/abc.jsonl"), assistant(1, 100, 20) + "\n" + assistant(2, 50, 5) + "\n");
  WriteFile(claudeFile("p1/abc/subagents/agent-1.jsonl"), assistant(3, 7, 0) + "\n");
  WriteFile(claudeFile("p1/notes.txt"), "x");
  WriteFile(codexFile("2026/01/01/rollout-1.jsonl"),
            tokenCount(1, 1000, 1000) + "\n" + tokenCount(2, 1500, 500) + "\n");
  run();
  // The subagent's transcript is a session of its own, beside its parent and the Codex one.
  EXPECT_EQ(q("SELECT COUNT(*) FROM sessions"), 3);
  // 100 + 20 + 50 + 5: Claude lines are added up.
  EXPECT_EQ(tokens("claude-code", "p1/abc.jsonl"), 175);
  EXPECT_EQ(tokens("claude-code", "p1/abc/subagents/agent-1.jsonl"), 7);
  // Codex lines carry running totals, so the last one, 1500, is the result and not 1000 + 1500.
  EXPECT_EQ(tokens("codex", "2026/01/01/rollout-1.jsonl"), 1500);
  // One run is recorded for each runtime.
  EXPECT_EQ(q("SELECT COUNT(*) FROM ingestion_runs WHERE status = 'completed'"), 2);
  // The notes file is not a source, which leaves the session and its subagent.
  EXPECT_EQ(q("SELECT sources_discovered FROM ingestion_runs WHERE runtime_id = 'claude-code'"), 2);

  // A second sweep changes no row.
  const int64_t before = q("SELECT SUM(message_count) FROM sessions");
  run();
  EXPECT_EQ(q("SELECT SUM(message_count) FROM sessions"), before);
  // An unchanged file keeps its revision, as does one that only grew further down.
  EXPECT_EQ(q("SELECT MAX(revision) FROM runtime_sources"), 1);
  EXPECT_EQ(tokens("codex", "2026/01/01/rollout-1.jsonl"), 1500);

  // Appends are added; the Codex totals carry over the batch boundary,
  // also across a new run of its counters.
  WriteFile(claudeFile("p1/abc.jsonl"), assistant(1, 100, 20) + "\n" + assistant(2, 50, 5) + "\n" +
                                            assistant(4, 1, 1) + "\n");
  WriteFile(codexFile("2026/01/01/rollout-1.jsonl"),
            tokenCount(1, 1000, 1000) + "\n" + tokenCount(2, 1500, 500) + "\n" +
                tokenCount(3, 300, 300) + "\n");
  run();
  EXPECT_EQ(tokens("claude-code", "p1/abc.jsonl"), 177);
  // The total falls from 1500 to 300, which can only be a restarted counter. The finished 1500 is
  // kept and 300 added. The second batch sees just the line with 300, so the 1500 must come from
  // stored state.
  EXPECT_EQ(tokens("codex", "2026/01/01/rollout-1.jsonl"), 1800);
  EXPECT_EQ(q("SELECT message_count FROM sessions WHERE runtime_id = 'claude-code' AND session_key = '" +
              SessionKey("claude-code", "p1/abc.jsonl") + "'"),
            3);
  EXPECT_EQ(q("SELECT MAX(revision) FROM runtime_sources"), 1);

  // Cut short: a new revision, rebuilt from the start.
  WriteFile(claudeFile("p1/abc.jsonl"), assistant(1, 100, 20) + "\n");
  run();
  // The earlier 177 is replaced and not added to, because the new revision starts its counts
  // afresh.
  EXPECT_EQ(tokens("claude-code", "p1/abc.jsonl"), 120);
  EXPECT_EQ(q("SELECT revision FROM runtime_sources WHERE logical_key = 'p1/abc.jsonl'"), 2);

  // Rewritten in place (redacted), longer, same head: read whole again.
  WriteFile(claudeFile("p1/abc.jsonl"), assistant(1, 100, 20) + "\n");
  std::string redacted = assistant(1, 100, 20) + "\n";
  // Ten bytes take the place of three, the quote, colon and quote before x. The line grows by 7
  // and is no longer valid JSON, while its first 64 bytes stay the same. Size and head alone would
  // therefore look like an append; only the bytes before the old end show the change.
  redacted.replace(redacted.size() - 10, 3, "[redacted]");
  WriteFile(claudeFile("p1/abc.jsonl"), redacted + assistant(5, 3, 0) + "\n");
  run();
  EXPECT_EQ(q("SELECT revision FROM runtime_sources WHERE logical_key = 'p1/abc.jsonl'"), 3);
  // The broken line still counts as a message, so it makes 2 with the added one. Reading on from
  // the old offset would have kept the old first line's counts.
  EXPECT_EQ(q("SELECT message_count FROM sessions WHERE session_key = '" +
              SessionKey("claude-code", "p1/abc.jsonl") + "'"),
            2);
}

TEST_F(Sweep, BrokenRuntimeLetsTheNextOneIngest) {
  BrokenAdapter broken;
  // The broken adapter goes first, so Codex is reached only if its error doesn't end the sweep.
  engine_.Adapters = {&broken, &codex_};
  WriteFile(codexFile("2026/01/01/rollout-1.jsonl"), tokenCount(1, 10, 10) + "\n");
  Error e = engine_.Run(Bg());
  ASSERT_TRUE(e);
  // The error is still returned after the other runtime has been ingested.
  EXPECT_TRUE(errors::Is(e, ErrDiscovery()));
  EXPECT_NE(e.Message().find("operationalingest: discover \"claude-code\": projects is not a directory"),
            std::string::npos);
  EXPECT_EQ(tokens("codex", "2026/01/01/rollout-1.jsonl"), 10);
  EXPECT_EQ(q("SELECT status = 'completed' FROM ingestion_runs WHERE runtime_id = 'codex'"), 1);
  // The failed run is closed with a finish time, not left open.
  EXPECT_EQ(q("SELECT COUNT(*) FROM ingestion_runs WHERE runtime_id = 'claude-code' AND status = "
              "'incomplete' AND finished_at_ms IS NOT NULL"),
            1);
  EXPECT_EQ(q("SELECT occurrence_count FROM ingestion_failures WHERE failure_code = 'discovery-error'"), 1);

  // The next sweep resumes the broken runtime first and still goes on.
  e = engine_.Run(Bg());
  ASSERT_TRUE(e);
  // One run from the first sweep and two from the second: the resumed one and the runtime's
  // regular turn.
  EXPECT_EQ(q("SELECT COUNT(*) FROM ingestion_runs WHERE runtime_id = 'claude-code'"), 3);
  EXPECT_EQ(q("SELECT COUNT(*) FROM ingestion_runs WHERE runtime_id = 'codex'"), 2);
}

TEST_F(Sweep, LimitsBudgetsAndUnsafeSources) {
  std::string lines;
  // All lines are alike, so line counts and message counts can be compared directly.
  for (int i = 0; i < 100; ++i) lines += assistant(1, 1, 0) + "\n";
  WriteFile(claudeFile("p1/big.jsonl"), lines);
  for (const char* n : {"a", "b", "c"}) WriteFile(claudeFile(fmt::format("p2/{}.jsonl", n)), assistant(1, 1, 0) + "\n");
  engine_.Adapters = {&claude_};
  // Batches of 10 records and 4 batches per source let a sweep read at most 40 lines of one file.
  engine_.Limits.MaxRecords = 10;
  engine_.MaxBatchesPerSource = 4;
  // p1/big and one file of p2 use up this budget; the other two are counted as discovered but get
  // no session.
  engine_.MaxSources = 2;
  run();
  // Two of four sources; the big one stops at its batch budget after 40
  // lines (no failure code for that), so the run is incomplete.
  auto status = opened_.service->Handle().QueryText("SELECT status FROM ingestion_runs");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, "incomplete");
  EXPECT_EQ(q("SELECT sources_discovered FROM ingestion_runs"), 4);
  // The big source has a session but isn't counted as processed, since 60 of its 100 lines are
  // still unread.
  EXPECT_EQ(q("SELECT sources_processed FROM ingestion_runs"), 1);
  EXPECT_EQ(q("SELECT COUNT(*) FROM ingestion_failures"), 0);
  EXPECT_EQ(q("SELECT COUNT(*) FROM sessions"), 2);
  EXPECT_EQ(q("SELECT message_count FROM sessions WHERE session_key = '" +
              SessionKey("claude-code", "p1/big.jsonl") + "'"),
            40);
  // The checkpoint stands where the messages end, at 40, so that later batches neither skip nor
  // repeat lines.
  EXPECT_EQ(q("SELECT c.record_offset FROM source_checkpoints c JOIN runtime_sources s ON s.id = "
              "c.source_id WHERE s.logical_key = 'p1/big.jsonl'"),
            40);
}

TEST_F(Sweep, SourceThatCannotBeInspectedFailsAlone) {
  WriteFile(claudeFile("p1/a.jsonl"), assistant(1, 1, 0) + "\n");
  WriteFile(claudeFile("p1/b.jsonl"), assistant(1, 2, 0) + "\n");
  // Listed, then gone before it is looked at.
  class Vanishing : public ClaudeAdapter {
   public:
    // The file is removed after discovery and before the real inspection, so the base method meets
    // a path that no longer exists.
    Result<Fingerprint> Inspect(const ctx::Context& ctx, const Source& src) override {
      if (src.Logical == "p1/a.jsonl") ::unlink(src.AbsolutePath.c_str());
      return ClaudeAdapter::Inspect(ctx, src);
    }
  } vanishing;
  engine_.Adapters = {&vanishing};
  // run() also asserts that Run returns no error: a single lost source is recorded as a failure
  // row and is not reported to the caller.
  run();
  EXPECT_EQ(q("SELECT occurrence_count FROM ingestion_failures WHERE failure_code = 'inspect-failed'"), 1);
  EXPECT_EQ(q("SELECT sources_processed FROM ingestion_runs"), 1);
  EXPECT_EQ(tokens("claude-code", "p1/b.jsonl"), 2);
}

}  // namespace
}  // namespace zv::operationalingest
