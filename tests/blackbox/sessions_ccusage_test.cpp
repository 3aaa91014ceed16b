// `zv sessions stats` token totals beside ccusage's on the same transcripts:
// the peer most users already check their usage with. Skips without the
// pinned ccusage (ZV_TEST_CCUSAGE, set by scripts/test.sh).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "support/agent_programs.h"
#include "support/testenv.h"

namespace {

using zv::json::Value;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

std::string slug(std::string p) {
  for (char& c : p)
    if (c == '/' || c == '.' || c == ':' || c == '\\') c = '-';
  return p;
}

// Compact lines, as the runtimes write them (ccusage skips lines with a
// space after a colon).
std::string claudeLine(const std::string& ts, const std::string& msg, const std::string& req, int in,
                       int out, int cache_create = 0, int cache_read = 0, bool sidechain = false) {
  return fmt::format(
      R"({{"type":"assistant","timestamp":"{}","requestId":"{}","isSidechain":{},"sessionId":"s","message":{{"id":"{}","model":"claude-sonnet-4-5","role":"assistant","content":[{{"type":"text","text":"ok"}}],"usage":{{"input_tokens":{},"output_tokens":{},"cache_creation_input_tokens":{},"cache_read_input_tokens":{}}}}}}})",
      ts, req, sidechain ? "true" : "false", msg, in, out, cache_create, cache_read) +
         "\n";
}

std::string codexMeta(const std::string& ts, const std::string& id, const std::string& cwd,
                      const std::string& forked_from = "") {
  std::string f = forked_from.empty() ? "" : fmt::format(R"(,"forked_from_id":"{}")", forked_from);
  return fmt::format(R"({{"type":"session_meta","timestamp":"{}","payload":{{"id":"{}","cwd":"{}"{}}}}})",
                     ts, id, cwd, f) +
         "\n";
}

std::string codexTokens(const std::string& ts, int total_in, int total_out, int last_in, int last_out,
                        int cached = 0) {
  return fmt::format(
             R"({{"type":"event_msg","timestamp":"{}","payload":{{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":{},"cached_input_tokens":{},"output_tokens":{},"reasoning_output_tokens":0}},"last_token_usage":{{"input_tokens":{},"cached_input_tokens":{},"output_tokens":{},"reasoning_output_tokens":0}}}}}}}})",
             ts, total_in, cached, total_out, last_in, cached, last_out) +
         "\n";
}

struct CcusageTotals : ::testing::Test {
  ScopedHome home;
  std::string ccusage = zv::testing::CcusageProgram();
  std::string app;

  void SetUp() override {
    if (ccusage.empty()) GTEST_SKIP() << "ccusage is not installed (scripts/setup-bench-refs.sh)";
    app = home.home() + "/work/app";
    WriteFile(app + "/.keep", "");
    WriteFile(home.zolvane_home() + "/projects.json",
              fmt::format(R"({{"version":1,"projects":[{{"name":"app","dir":"{}"}}]}})", app));
  }
  std::string claudeDir() const { return home.home() + "/.claude/projects/" + slug(app); }
  std::string codexDir(const std::string& day) const { return home.home() + "/.codex/sessions/" + day; }

  Value decode(const RunResult& r) {
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    auto v = zv::json::Decode(r.out);
    EXPECT_TRUE(v.ok()) << r.out << r.err;
    return v.ok() ? *v : Value();
  }
  // zv's token total per runtime key.
  int64_t zvTokens(const std::string& runtime) {
    Value doc = decode(RunZv(home.home(), {"sessions", "stats", "--json", "--refresh", "--window", "87600h"}));
    const Value* data = doc.Get("data");
    const Value* rows = data ? data->Get("rows") : nullptr;
    if (!rows) return -1;
    for (const Value& row : rows->as_array()) {
      int64_t n = -1;
      if (row.GetString("key") == runtime) return row.Get("value") && row.Get("value")->GetInt64(&n) ? n : -1;
    }
    return 0;
  }
  int64_t ccusageTokens(const std::string& runtime) {
    RunOptions o;
    o.program = ccusage;
    o.timeout_seconds = 120;
    Value doc = decode(RunZv(home.home(), {runtime, "session", "--json", "--offline"}, o));
    const Value* totals = doc.Get("totals");
    const Value* n = totals ? totals->Get("totalTokens") : nullptr;
    int64_t v = -1;
    return n && n->GetInt64(&v) ? v : -1;
  }
};

TEST_F(CcusageTotals, ClaudeCodeAndCodexTotalsAgree) {
  const std::string d = "2026-12-20T10:00:";
  // One response over two content lines; the same response copied into a
  // resumed session; a subagent side file replaying it and adding its own
  // work; a subagent replay of a response under a new request id.
  WriteFile(claudeDir() + "/a.jsonl",
            claudeLine(d + "00Z", "m1", "r1", 1000, 160, 7, 9) + claudeLine(d + "00Z", "m1", "r1", 1000, 160, 7, 9));
  WriteFile(claudeDir() + "/b.jsonl",
            claudeLine(d + "00Z", "m1", "r1", 1000, 160, 7, 9) + claudeLine(d + "05Z", "m2", "r2", 200, 20));
  WriteFile(claudeDir() + "/a/subagents/agent-x.jsonl",
            claudeLine(d + "00Z", "m1", "r1", 1000, 160, 7, 9) +
                claudeLine(d + "06Z", "m3", "r3", 40, 4, 0, 0, true));
  WriteFile(claudeDir() + "/b/subagents/agent-y.jsonl", claudeLine(d + "05Z", "m2", "r9", 200, 20, 0, 0, true));
  // Codex: a repeated token event, then a counter restart.
  WriteFile(codexDir("2026/12/20") + "/rollout-c.jsonl",
            codexMeta(d + "00Z", "c", app) + codexTokens(d + "01Z", 1000, 100, 1000, 100, 30) +
                codexTokens(d + "02Z", 1000, 100, 1000, 100, 30) +
                codexTokens(d + "03Z", 2500, 300, 1500, 200) + codexTokens(d + "04Z", 400, 40, 400, 40));

  const int64_t claude = zvTokens("claude-code");
  EXPECT_EQ(claude, 1000 + 160 + 7 + 9 + 220 + 44);
  EXPECT_EQ(claude, ccusageTokens("claude"));
  const int64_t codex = zvTokens("codex");
  EXPECT_GT(codex, 0);
  EXPECT_EQ(codex, ccusageTokens("codex"));
}

// A Codex fork starts by replaying its parent's token events. ccusage counts
// the replay a second time; zv counts each event once, so the totals differ
// by exactly the replayed event.
TEST_F(CcusageTotals, ACodexForkIsCountedOnceWhereCcusageCountsItsReplay) {
  const std::string d = "2026-12-20T10:00:";
  WriteFile(codexDir("2026/12/20") + "/rollout-c.jsonl",
            codexMeta(d + "00Z", "c", app) + codexTokens(d + "01Z", 1000, 100, 1000, 100) +
                codexTokens(d + "03Z", 2500, 300, 1500, 200));
  const int64_t parent_zv = zvTokens("codex");
  ASSERT_EQ(parent_zv, ccusageTokens("codex"));
  WriteFile(codexDir("2026/12/21") + "/rollout-f.jsonl",
            codexMeta("2026-12-21T00:00:00Z", "f", app, "c") + codexTokens(d + "03Z", 2500, 300, 1500, 200) +
                codexTokens("2026-12-21T00:00:01Z", 3000, 350, 500, 50));
  EXPECT_EQ(zvTokens("codex"), parent_zv + 550);
  EXPECT_EQ(ccusageTokens("codex"), parent_zv + 550 + 1700);
}

}  // namespace
