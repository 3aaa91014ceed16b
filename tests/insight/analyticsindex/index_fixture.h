// A home with Claude Code and Codex transcripts, an activity feed and a
// project registry, for the analytics index tests.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/pathx/pathx.h"
#include "insight/activitylog/activitylog.h"
#include "insight/analyticsindex/ingest.h"
#include "insight/analyticsindex/sources.h"
#include "insight/analyticsstore/database.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/file.h"
#include "insight/sessions/locations.h"
#include "support/testenv.h"

namespace zv::analyticsindex::fixture {

inline ctx::Context Bg() { return ctx::Context::Background(); }

// An empty cwd leaves the key out of the line altogether. The arguments go into the JSON
// unescaped, so a quote or backslash in one would break the line.
inline std::string claudeUser(const std::string& ts, const std::string& cwd = "") {
  std::string c = cwd.empty() ? "" : fmt::format(R"("cwd":"{}",)", cwd);
  return fmt::format(
      R"({{"type":"user",{}"timestamp":"{}","message":{{"role":"user","content":[{{"type":"text","text":"go"}}]}}}})",
      c, ts);
}

// The id fills both the message id and, as "r-" plus id, the request id. Two calls with the same
// id therefore describe one response written twice, which the ingest tests expect to count once.
inline std::string claudeAssistant(const std::string& ts, const std::string& id, int in, int out,
                                   int cache_write = 0, int cache_read = 0) {
  return fmt::format(
      R"({{"type":"assistant","timestamp":"{}","requestId":"r-{}","message":{{"id":"{}","model":"claude-sonnet-4","role":"assistant","content":[{{"type":"text","text":"ok"}}],"usage":{{"input_tokens":{},"output_tokens":{},"cache_creation_input_tokens":{},"cache_read_input_tokens":{}}}}}}})",
      ts, id, id, in, out, cache_write, cache_read);
}

// The line carries no usage, so it adds a skill use but no tokens. Its id is also the tool_use id
// that claudeToolResult has to repeat to answer it.
inline std::string claudeSkill(const std::string& ts, const std::string& id, const std::string& skill) {
  return fmt::format(
      R"({{"type":"assistant","timestamp":"{}","message":{{"id":"s-{}","content":[{{"type":"tool_use","id":"{}","name":"Skill","input":{{"skill":"{}"}}}}]}}}})",
      ts, id, id, skill);
}

// Answers the claudeSkill line with the same id. The gap between the two timestamps is the
// duration of the use: 10:00:02 to 10:00:04 gives 2 s, bucket "1-10s".
inline std::string claudeToolResult(const std::string& ts, const std::string& id) {
  return fmt::format(
      R"({{"type":"user","timestamp":"{}","message":{{"content":[{{"type":"tool_result","tool_use_id":"{}"}}]}}}})",
      ts, id);
}

inline std::string codexMeta(const std::string& ts, const std::string& cwd) {
  return fmt::format(
      R"({{"type":"session_meta","timestamp":"{}","payload":{{"id":"x","cwd":"{}"}}}})", ts, cwd);
}

inline std::string codexTurn(const std::string& ts) {
  return fmt::format(
      R"({{"type":"turn_context","timestamp":"{}","payload":{{"model":"gpt-5-codex"}}}})", ts);
}

// The running total and the last turn get the same numbers, which fits a transcript with a single
// token line.
inline std::string codexTokens(const std::string& ts, int total_in, int total_out) {
  return fmt::format(
      R"({{"type":"event_msg","timestamp":"{}","payload":{{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":{},"cached_input_tokens":0,"output_tokens":{},"reasoning_output_tokens":0}},"last_token_usage":{{"input_tokens":{},"cached_input_tokens":0,"output_tokens":{},"reasoning_output_tokens":0}}}}}}}})",
      ts, total_in, total_out, total_in, total_out);
}

// Ends each line with a newline, the last one too, so a test can append another record straight
// after the file's content.
inline std::string lines(std::initializer_list<std::string> ls) {
  std::string out;
  for (const std::string& l : ls) out += l + "\n";
  return out;
}

// Hex SHA-256 as the identity: keyed identities without a store.
inline IdentityFunc plainIdentity() {
  return [](const ctx::Context&, std::string_view in) -> Result<std::string> {
    digest::Sha256 h;
    h.Update(in);
    return h.HexDigest().substr(0, 32);
  };
}

// Each test gets its own home. SetUp only lays out directories: a derived fixture calls Register
// and, where it wants a store from the start, Enable, after this SetUp has set z_ and app_.
class IndexHome : public ::testing::Test {
 protected:
  void SetUp() override {
    analyticsstore::ResetIntegrityMemo();
    z_ = home_.zolvane_home();
    app_ = home_.home() + "/work/app";
    // Puts the project directory on disk before a registry names it.
    testing::WriteFile(app_ + "/README", "app\n");
    testing::WriteFile(z_ + "/activity/.keep", "");
  }

  // Builds a new Config on each call, so a test can alter its copy without touching later calls.
  Config cfg() const {
    Config c;
    c.ZolvaneHome = z_;
    c.ClaudeProjectsRoot = home_.home() + "/.claude/projects";
    c.CodexSessionsRoot = home_.home() + "/codex/sessions";
    c.ActivityEventsFile = z_ + "/activity/events.ndjson";
    // Two seconds is accepted; the tests use zero and three seconds as values refused with
    // "invalid-config".
    c.FreshnessTimeout = std::chrono::seconds(2);
    return c;
  }

  // Replaces the whole registry, so a test that adds a project must list the earlier ones again.
  void Register(const std::vector<std::pair<std::string, std::string>>& projects) {
    std::string body = R"({"version":1,"projects":[)";
    for (size_t i = 0; i < projects.size(); ++i) {
      if (i) body += ",";
      body += fmt::format(R"({{"name":"{}","dir":"{}"}})", projects[i].first, projects[i].second);
    }
    testing::WriteFile(z_ + "/projects.json", body + "]}");
  }

  // The Claude Code folder of a project's transcripts.
  std::string ClaudeDir(const std::string& project_dir) const {
    return cfg().ClaudeProjectsRoot + "/" + sessions::DeriveSlugs(project_dir)[0];
  }

  // Leaves an enabled store; the facts come from a later Ingest. A failed ASSERT here returns from
  // this helper only, and the test body goes on.
  void Enable() {
    auto v = analyticsstore::EnableStore(Bg(), z_, std::chrono::milliseconds(500), std::nullopt);
    ASSERT_EQ(analyticsstore::StateText(v.state), "ready") << v.err.Message();
  }

  void AppendEvent(const std::string& kind, const std::string& skill, int64_t ms,
                   const std::string& ts) {
    activitylog::Event e;
    // The id comes from the real clock while the event's time is ts, so events can be dated in the
    // past.
    e.ID = activitylog::NewID(std::chrono::system_clock::now());
    e.Timestamp = ts;
    e.Kind = kind;
    e.Skill = skill;
    e.Runtime = "claude-code";
    e.DurationMS = ms;
    ASSERT_FALSE(activitylog::Append(Bg(), z_, e));
  }

  std::vector<analyticsstore::Fact> Facts() {
    auto r = analyticsstore::OpenRead(Bg(), z_, std::chrono::milliseconds(500));
    // ASSERT cannot be used in a function that returns a value. A failure is recorded here and an
    // empty list handed back, so the caller still runs on.
    EXPECT_TRUE(r.store) << r.err.Message();
    if (!r.store) return {};
    auto f = r.store->CurrentFacts(Bg());
    EXPECT_TRUE(f.ok());
    return f.ok() ? *f : std::vector<analyticsstore::Fact>{};
  }

  testing::ScopedHome home_;
  std::string z_, app_;
};

}  // namespace zv::analyticsindex::fixture
