#include "gui/api/sessions.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "insight/sessions/locations.h"
#include "insight/sessions/sessions_fixtures.h"
#include "support/testenv.h"

namespace zv::api {
namespace {

using sessions::fixtures::assistantLine;
using sessions::fixtures::userLine;
using testing::WriteFile;

const std::string kToken = "ghp_0123456789abcdefghijABCDEFGHIJklmnop";

std::string Err(const Result<json::Value>& r) { return r.ok() ? "" : r.error().Message(); }

void Append(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

// The events of the sessions object; an emitter that can be held shut to
// play a page that has fallen behind.
class Page {
 public:
  EmitFunc Emitter() {
    return [this](const ctx::Context&, const std::string& name, const json::Value& v) {
      std::unique_lock l(mu_);
      if (name.rfind("session:", 0) == 0) cv_.wait(l, [&] { return open_; });
      events_.emplace_back(name, v.is_string() ? v.as_string() : json::Compact(v));
      cv_.notify_all();
    };
  }
  void Hold(bool shut) {
    std::lock_guard l(mu_);
    open_ = !shut;
    cv_.notify_all();
  }
  std::vector<std::pair<std::string, std::string>> Events() {
    std::lock_guard l(mu_);
    return events_;
  }
  size_t CountNamed(const std::string& name) {
    size_t n = 0;
    for (const auto& e : Events()) n += e.first == name;
    return n;
  }
  // Waits without a time limit: the stream must get there.
  void WaitUntil(const std::function<bool(const std::vector<std::pair<std::string, std::string>>&)>& done) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return done(events_); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  std::vector<std::pair<std::string, std::string>> events_;
};

bool Has(const std::vector<std::pair<std::string, std::string>>& ev, const std::string& name,
         const std::string& value) {
  for (const auto& e : ev) {
    if (e.first == name && e.second == value) return true;
  }
  return false;
}

struct SessionsFixture : ::testing::Test {
  testing::ScopedHome scoped;
  std::string home = scoped.zolvane_home();
  std::string claude = scoped.home() + "/.claude";
  std::string app = scoped.home() + "/work/app";
  Page page;
  std::shared_ptr<SessionsAPI> api =
      std::make_shared<SessionsAPI>(ctx::Context::Background(), home, claude, page.Emitter());
  std::shared_ptr<BoundObject> obj = NewSessionsAPIObject(api);

  void SetUp() override {
    WriteFile(app + "/.keep", "");
    WriteFile(home + "/projects.json",
              R"({"version":1,"projects":[{"name":"app","dir":")" + app + R"("}]})");
  }
  void TearDown() override {
    page.Hold(false);
    api->Hub()->CancelAll();
    api->Hub()->Join();
  }
  std::string Transcript(const std::string& id) const {
    return claude + "/projects/" + sessions::DeriveSlug(app) + "/" + id + ".jsonl";
  }
  Result<json::Value> Call(const std::string& method, json::Array args) {
    return obj->Methods.at(method)(args);
  }
};

TEST_F(SessionsFixture, EveryProjectCallRefusesAnUnregisteredName) {
  WriteFile(Transcript("s1"), userLine("2026-01-01T00:00:00Z", "hi") + "\n");
  struct Case {
    std::string method;
    json::Array args;
    std::string prefix;
  };
  for (const Case& c : std::vector<Case>{
           {"ListSessions", {json::Value("nope")}, "sessions: list: "},
           {"ListSessionsSince", {json::Value("nope"), json::Value(0)}, "sessions: list: "},
           {"ListSessionLengthsSince", {json::Value("nope"), json::Value(0)}, "sessions: list lengths: "},
           {"GetSession", {json::Value("nope"), json::Value("s1"), json::Value(0), json::Value(0)}, "sessions: get: "},
           {"StartSessionStream", {json::Value("0123456789abcdef"), json::Value("nope"), json::Value("s1")},
            "sessions: stream start: "},
       }) {
    EXPECT_EQ(Err(Call(c.method, c.args)), c.prefix + "projects: project not found") << c.method;
  }
  api->Hub()->Join();
  EXPECT_TRUE(page.Events().empty());
}

TEST_F(SessionsFixture, ListingsCarryTokenTotalsAndAgreeWithAnUnboundedSince) {
  WriteFile(Transcript("spent"), userLine("2026-01-02T00:00:00Z", "go") + "\n" +
                                     assistantLine("2026-01-02T00:00:05Z", "m1", "r1", 10, 5) + "\n");
  WriteFile(Transcript("quiet"), userLine("2026-01-01T00:00:00Z", "hello") + "\n");
  Result<json::Value> all = Call("ListSessions", {json::Value("app")});
  ASSERT_TRUE(all.ok()) << Err(all);
  Result<json::Value> since0 = Call("ListSessionsSince", {json::Value("app"), json::Value(0)});
  ASSERT_TRUE(since0.ok()) << Err(since0);
  EXPECT_EQ(json::Compact(*all), json::Compact(*since0));
  const json::Array& list = all->as_array();
  ASSERT_EQ(list.size(), 2u);
  // Newest first.
  EXPECT_EQ(list[0].GetString("id"), "spent");
  EXPECT_EQ(list[0].GetString("projectId"), "app");
  EXPECT_EQ(json::Compact(*list[0].Get("usage")),
            R"({"inputTokens":10,"outputTokens":5,"cacheCreationTokens":0,"cacheReadTokens":0,)"
            R"("reasoningOutputTokens":0,"totalTokens":15})");
  EXPECT_EQ(list[1].Get("usage"), nullptr);
  EXPECT_EQ(list[0].Get("subagents"), nullptr);

  Result<json::Value> lengths = Call("ListSessionLengthsSince", {json::Value("app"), json::Value(0)});
  ASSERT_TRUE(lengths.ok()) << Err(lengths);
  ASSERT_EQ(lengths->as_array().size(), 2u);
  EXPECT_EQ(lengths->as_array()[0].GetString("startedAt"), "2026-01-02T00:00:00Z");
  EXPECT_EQ(json::Compact(*lengths->as_array()[0].Get("durationMs")), "5000");
  // The lengths listing leaves its cache on disk, and a purge takes it away.
  const std::string cache_file = home + "/cache/analytics/session-summaries.json";
  EXPECT_EQ(::access(cache_file.c_str(), F_OK), 0);
  EXPECT_FALSE(api->PurgeSummaryCache());
  EXPECT_NE(::access(cache_file.c_str(), F_OK), 0);
}

TEST_F(SessionsFixture, GetSessionPagesThroughALongTranscript) {
  std::string body;
  for (int i = 0; i < 450; ++i) body += userLine("2026-01-01T00:00:00Z", "m" + std::to_string(i)) + "\n";
  WriteFile(Transcript("long"), body);
  struct Case {
    int64_t limit, cursor;
    size_t count;
    std::string first, next;
  };
  for (const Case& c : std::vector<Case>{{0, 0, 200, "m0", "200"},
                                         {0, 400, 50, "m400", "null"},
                                         {5000, 0, 450, "m0", "null"},
                                         {10, -7, 10, "m0", "10"}}) {
    Result<json::Value> got = Call("GetSession", {json::Value("app"), json::Value("long"),
                                                  json::Value(c.limit), json::Value(c.cursor)});
    ASSERT_TRUE(got.ok()) << Err(got);
    const json::Array& messages = got->Get("messages")->as_array();
    ASSERT_EQ(messages.size(), c.count) << c.limit << "/" << c.cursor;
    EXPECT_EQ(json::Compact(*messages[0].Get("content")), R"([{"type":"text","text":")" + c.first + R"("}])");
    EXPECT_EQ(json::Compact(*got->Get("cursor")), R"({"next":)" + c.next + R"(,"total":450})");
    EXPECT_EQ(got->GetString("source"), "claude-code");
  }
}

TEST_F(SessionsFixture, StatsDefaultToTokensByRuntimeAndRefuseDayWindows) {
  WriteFile(Transcript("spent"), userLine("2026-01-02T00:00:00Z", "go") + "\n");
  Result<json::Value> got = Call("GetSessionStats", {json::Value(json::Object{})});
  ASSERT_TRUE(got.ok()) << Err(got);
  EXPECT_EQ(got->GetString("metric"), "tokens");
  EXPECT_EQ(got->GetString("dimension"), "runtime");
  EXPECT_TRUE(got->Get("rows")->is_array());
  EXPECT_TRUE(got->Get("coverage")->is_array());

  std::string err = Err(Call("GetSessionStats", {json::Value(json::Object{{"window", "7d"}})}));
  EXPECT_EQ(err.rfind("sessions stats: parse window: ", 0), 0u) << err;
  EXPECT_EQ(Err(Call("GetSessionStats", {json::Value(json::Object{{"window", 7}})})),
            "sessions stats: window must be a string");
}

TEST_F(SessionsFixture, StreamStartRefusesBadIdsWithNothingRegistered) {
  EXPECT_EQ(Err(Call("StartSessionStream", {json::Value("0123456789abcdef"), json::Value("app"), json::Value("../x")})),
            "sessions: stream start: sessions: sessionID \"../x\" contains invalid characters (must match "
            "^[a-zA-Z0-9_-]+$)");
  EXPECT_EQ(Err(Call("StartSessionStream", {json::Value("0123456789ABCDEF"), json::Value("app"), json::Value("s")})),
            "sessions: invalid streamID \"0123456789ABCDEF\" \u2014 must match ^[a-f0-9]{16}$");
  api->Hub()->Join();
  EXPECT_TRUE(page.Events().empty());
  // Nothing was registered: the same id starts now.
  WriteFile(Transcript("s"), "");
  EXPECT_TRUE(Call("StartSessionStream", {json::Value("0123456789abcdef"), json::Value("app"), json::Value("s")}).ok());
}

TEST_F(SessionsFixture, AStreamOnAMissingTranscriptClosesAtOnceButHoldsItsIdUntilStopped) {
  const std::string id = "00000000000000aa";
  ASSERT_TRUE(Call("StartSessionStream", {json::Value(id), json::Value("app"), json::Value("gone")}).ok());
  page.WaitUntil([&](const auto& ev) { return Has(ev, "session-status:" + id, "closed"); });
  EXPECT_EQ(page.Events(), (std::vector<std::pair<std::string, std::string>>{
                               {"session-status:" + id, "open"}, {"session-status:" + id, "closed"}}));
  EXPECT_EQ(Err(Call("StartSessionStream", {json::Value(id), json::Value("app"), json::Value("gone")})),
            "sessions: stream \"" + id + "\" already active");
  ASSERT_TRUE(Call("StopSessionStream", {json::Value(id)}).ok());
  EXPECT_TRUE(Call("StartSessionStream", {json::Value(id), json::Value("app"), json::Value("gone")}).ok());
}

TEST_F(SessionsFixture, AStreamCarriesEveryNewMessageEvenToAPageThatFellBehind) {
  const std::string path = Transcript("live");
  WriteFile(path, userLine("2026-01-01T00:00:00Z", "old") + "\n");
  const std::string id = "00000000000000bb";
  ASSERT_TRUE(Call("StartSessionStream", {json::Value(id), json::Value("app"), json::Value("live")}).ok());
  // Probe until the tail is following (it starts at the file's end a moment
  // after "open"); then hold the page shut and append more than the queue.
  for (int i = 0; page.CountNamed("session:" + id) == 0; ++i) {
    ASSERT_LT(i, 100) << "the tail never delivered a probe";
    Append(path, userLine("2026-01-01T00:00:01Z", "probe") + "\n");
    ::usleep(100 * 1000);
  }
  ::usleep(1200 * 1000);  // the probes still queued reach the page
  const size_t probes = page.CountNamed("session:" + id);
  page.Hold(true);
  std::string burst;
  for (int i = 0; i < 80; ++i) burst += userLine("2026-01-01T00:00:02Z", "b" + std::to_string(i)) + "\n";
  Append(path, burst);
  ::usleep(1500 * 1000);  // several polls while the page takes nothing
  page.Hold(false);
  page.WaitUntil([&](const auto& ev) {
    size_t n = 0;
    for (const auto& e : ev) n += e.first == "session:" + id;
    return n == probes + 80;
  });
  std::vector<std::string> burst_texts;
  for (const auto& [name, value] : page.Events()) {
    if (name != "session:" + id) continue;
    Result<json::Value> doc = json::Decode(value);
    ASSERT_TRUE(doc.ok());
    const std::string text = doc->Get("content")->as_array()[0].GetString("text");
    EXPECT_NE(text, "old");
    if (text != "probe") burst_texts.push_back(text);
  }
  ASSERT_EQ(burst_texts.size(), 80u);
  for (int i = 0; i < 80; ++i) EXPECT_EQ(burst_texts[i], "b" + std::to_string(i));
  ASSERT_TRUE(Call("StopSessionStream", {json::Value(id)}).ok());
  page.WaitUntil([&](const auto& ev) { return Has(ev, "session-status:" + id, "closed"); });
}

struct RedactFixture : ::testing::Test {
  testing::ScopedHome scoped;
  std::string home = scoped.zolvane_home();
  std::string app = scoped.home() + "/work/app";
  std::string path = scoped.home() + "/.claude/projects/" + sessions::DeriveSlug(app) + "/s1.jsonl";
  std::shared_ptr<BoundObject> obj = NewSessionRedactAPI(home);
  void SetUp() override {
    WriteFile(app + "/.keep", "");
    WriteFile(home + "/projects.json",
              R"({"version":1,"projects":[{"name":"app","dir":")" + app + R"("}]})");
    WriteFile(path, userLine("2026-01-01T00:00:00Z", "token " + kToken) + "\n");
  }
  Result<json::Value> Redact(json::Object req) {
    return obj->Methods.at("RedactSessions")({json::Value(std::move(req))});
  }
};

TEST_F(RedactFixture, ApplyWithoutConfirmationIsRefusedAndWritesNothing) {
  const std::string before = testing::ReadFile(path);
  EXPECT_EQ(Err(Redact({{"apply", true}})), "session redaction: apply requires explicit confirmation");
  EXPECT_EQ(testing::ReadFile(path), before);
  EXPECT_NE(::access((home + "/backups").c_str(), F_OK), 0);
}

TEST_F(RedactFixture, APreviewCountsTheTokenAndLeavesTheFile) {
  const std::string before = testing::ReadFile(path);
  Result<json::Value> got = Redact({});
  ASSERT_TRUE(got.ok()) << Err(got);
  EXPECT_TRUE(got->Get("dryRun")->as_bool());
  EXPECT_EQ(got->Get("backups"), nullptr);
  EXPECT_EQ(json::Compact(*got->Get("replacements")), R"({"github_token":1})");
  ASSERT_EQ(got->Get("files")->as_array().size(), 1u);
  const json::Value& f = got->Get("files")->as_array()[0];
  EXPECT_EQ(f.GetString("sessionId"), "s1");
  EXPECT_EQ(f.GetString("projectId"), "app");
  EXPECT_TRUE(f.Get("changed")->as_bool());
  EXPECT_EQ(testing::ReadFile(path), before);
}

TEST_F(RedactFixture, AConfirmedRunSnapshotsThenRewrites) {
  Result<json::Value> got = Redact({{"apply", true}, {"confirmApply", true}});
  ASSERT_TRUE(got.ok()) << Err(got);
  EXPECT_FALSE(got->Get("dryRun")->as_bool());
  ASSERT_NE(got->Get("backups"), nullptr);
  ASSERT_EQ(got->Get("backups")->as_array().size(), 1u);
  const json::Value& b = got->Get("backups")->as_array()[0];
  EXPECT_EQ(b.GetString("path"), home + "/backups/" + b.GetString("id"));
  const std::string after = testing::ReadFile(path);
  EXPECT_EQ(after.find(kToken), std::string::npos);
  EXPECT_NE(after.find("[redacted-github-token]"), std::string::npos);
}

}  // namespace
}  // namespace zv::api
