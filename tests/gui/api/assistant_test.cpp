#include "gui/api/assistant.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "gui/api/audit.h"
#include "gui/api/secrets.h"
#include "secrets/secrets/vault.h"
#include "support/registry_standin.h"
#include "support/testenv.h"

namespace zv::api {
namespace {

using namespace std::chrono_literals;
using testing::RegistryStandin;
using testing::StandinRequest;
using testing::StandinResponse;

constexpr const char* kPass = "assistant pass";
constexpr const char* kKey = "sk-ant-test-0123456789";

std::string Err(const Result<json::Value>& r) { return r.ok() ? "" : r.error().Message(); }

// Events of the assistant's streams, in order.
class Page {
 public:
  EmitFunc Emitter() {
    return [this](const ctx::Context&, const std::string& name, const json::Value& v) {
      std::lock_guard l(mu_);
      events_.emplace_back(name, v.as_string());
      cv_.notify_all();
    };
  }
  std::vector<std::pair<std::string, std::string>> Events() {
    std::lock_guard l(mu_);
    return events_;
  }
  // Waits (no time limit: the stream must end) for a final status.
  void WaitForFinal(const std::string& id) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] {
      for (const auto& [n, v] : events_) {
        if (n == "assistant-status:" + id && v != "open") return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
};

StandinResponse Reply(int status, std::string body, std::string type = "application/json") {
  StandinResponse r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}

struct AssistantFixture : ::testing::Test {
  testing::ScopedHome scoped;
  std::string home = scoped.zolvane_home();
  std::shared_ptr<SecretsAPI> secrets;
  Page page;
  std::shared_ptr<AssistantAPI> api;
  std::shared_ptr<BoundObject> obj;
  std::function<StandinResponse(const StandinRequest&)> provider = [](const StandinRequest&) {
    return Reply(200, R"({"content":[{"type":"text","text":"Hello from the stand-in"}]})");
  };
  RegistryStandin standin{[this](const StandinRequest& r) { return provider(r); }};

  void SetUp() override {
    testing::WriteFile(home + "/config.yaml", "secrets:\n  backend: file\n");
    secrets::PassphraseCache cache;
    cache.Replace(kPass);
    auto b = secrets::AgeFileBackend::New(home + "/secrets/vault.age", &cache, 5s, 10);
    ASSERT_TRUE(b.ok()) << b.error().Message();
    ASSERT_FALSE((*b)->InitVault(ctx::Context::Background(), "laptop").Err);
    secrets = std::make_shared<SecretsAPI>(home);
    ASSERT_TRUE(secrets->UnlockVault(kPass).ok());
    api = std::make_shared<AssistantAPI>(home, secrets, nullptr, nullptr, nullptr,
                                         ctx::Context::Background(), page.Emitter());
    secrets->AddLockListener([a = api.get()] { a->ClearCachedKey(); });
    api->ProviderBaseURL = standin.url();
    obj = NewAssistantAPIObject(api);
  }
  void TearDown() override {
    api->Hub()->CancelAll();
    api->Hub()->Join();
  }
  Result<json::Value> Call(const std::string& method, json::Array args) { return obj->Methods.at(method)(args); }
  void StoreKey() {
    Result<json::Value> s = Call("SetAssistantKey", {json::Value(json::Object{{"provider", "anthropic"}, {"key", std::string("  ") + kKey + "\n"}})});
    ASSERT_TRUE(s.ok()) << Err(s);
    EXPECT_TRUE(s->Get("hasKey")->as_bool());
  }
  static json::Object Conversation(size_t n, const std::string& content = "hi", const std::string& role = "user") {
    json::Array msgs;
    for (size_t i = 0; i < n; ++i) msgs.push_back(json::Value(json::Object{{"role", role}, {"content", content}}));
    return json::Object{{"messages", json::Value(std::move(msgs))}};
  }
  size_t RevealRows() {
    Result<json::Value> page_rows = QuerySecretAudit(home, json::Object{});
    EXPECT_TRUE(page_rows.ok()) << Err(page_rows);
    size_t n = 0;
    for (const json::Value& row : page_rows->Get("entries")->as_array()) {
      n += json::Compact(row).find("assistant: send chat message") != std::string::npos;
    }
    return n;
  }
};

TEST_F(AssistantFixture, ConversationLimitsAreCheckedAndTheKeyIsRequired) {
  EXPECT_EQ(Err(Call("SendAssistantMessage", {json::Value(Conversation(0))})), "assistant: send a message");
  EXPECT_EQ(Err(Call("SendAssistantMessage", {json::Value(Conversation(1))})),
            "assistant: no API key configured for anthropic \u2014 add one in the assistant settings");
  StoreKey();
  struct Case {
    json::Object req;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {Conversation(500), ""},
           {Conversation(501), "assistant: 501 messages exceeds the 500-message limit for one conversation"},
           {Conversation(1, std::string(32768, 'x')), ""},
           {Conversation(1, std::string(32769, 'x')), "assistant: one message is 32769 bytes, over the 32768-byte limit"},
           {Conversation(1, "hi", "system"), "assistant: message role \"system\" must be \"user\" or \"assistant\""},
       }) {
    Result<json::Value> got = Call("SendAssistantMessage", {json::Value(c.req)});
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << Err(got);
      EXPECT_EQ(json::Compact(*got), R"({"role":"assistant","content":"Hello from the stand-in"})");
    } else {
      EXPECT_EQ(Err(got), c.error);
    }
  }
  // The provider saw the key only in its auth header, and the prompt's facts.
  const StandinRequest first = standin.requests().front();
  EXPECT_EQ(first.Header("x-api-key"), kKey);
  EXPECT_EQ(first.body.find(kKey), std::string::npos);
  EXPECT_NE(first.body.find("Most-used skills (last 7 days): none recorded"), std::string::npos);
}

TEST_F(AssistantFixture, TheRevealedKeyIsReusedUntilTheVaultLocks) {
  StoreKey();
  ASSERT_TRUE(Call("SendAssistantMessage", {json::Value(Conversation(1))}).ok());
  ASSERT_TRUE(Call("SendAssistantMessage", {json::Value(Conversation(1))}).ok());
  EXPECT_EQ(RevealRows(), 1u);
  secrets->LockVault();
  ASSERT_TRUE(secrets->UnlockVault(kPass).ok());
  ASSERT_TRUE(Call("SendAssistantMessage", {json::Value(Conversation(1))}).ok());
  EXPECT_EQ(RevealRows(), 2u);
  // A new key drops the cached one as well.
  StoreKey();
  ASSERT_TRUE(Call("SendAssistantMessage", {json::Value(Conversation(1))}).ok());
  EXPECT_EQ(RevealRows(), 3u);
  EXPECT_EQ(standin.requests().back().Header("x-api-key"), kKey);
}

TEST_F(AssistantFixture, ProviderFailuresReachThePageInItsWords) {
  StoreKey();
  provider = [](const StandinRequest&) { return Reply(401, R"({"error":{"message":"invalid x-api-key"}})"); };
  EXPECT_EQ(Err(Call("SendAssistantMessage", {json::Value(Conversation(1))})), "The provider rejected the key.");
}

TEST_F(AssistantFixture, AStreamRelaysPiecesThenDone) {
  StoreKey();
  provider = [](const StandinRequest&) {
    const std::string d = "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"";
    return Reply(200, d + "Hel\"}}\n" + d + "lo\"}}\ndata: {\"type\":\"message_stop\"}\n", "text/event-stream");
  };
  const std::string id = "00000000000000a1";
  ASSERT_TRUE(Call("StartAssistantStream", {json::Value(id), json::Value(Conversation(1))}).ok());
  page.WaitForFinal(id);
  EXPECT_EQ(page.Events(), (std::vector<std::pair<std::string, std::string>>{
                               {"assistant-status:" + id, "open"},
                               {"assistant:" + id, "Hel"},
                               {"assistant:" + id, "lo"},
                               {"assistant-status:" + id, "done"}}));
  // The id is free again once the reply ended.
  api->Hub()->Join();
  EXPECT_TRUE(Call("StartAssistantStream", {json::Value(id), json::Value(Conversation(1))}).ok());
}

TEST_F(AssistantFixture, AStopDuringTheKeyRevealLeavesOnlyCancelled) {
  StoreKey();
  const std::string id = "00000000000000b2";
  auto real = api->Reveal;
  api->Reveal = [&](const std::string& ref) {
    // The page stops while the start is still reading the key.
    EXPECT_TRUE(Call("StopAssistantStream", {json::Value(id)}).ok());
    return real(ref);
  };
  ASSERT_TRUE(Call("StartAssistantStream", {json::Value(id), json::Value(Conversation(1))}).ok());
  api->Hub()->Join();
  EXPECT_EQ(page.Events(), (std::vector<std::pair<std::string, std::string>>{{"assistant-status:" + id, "cancelled"}}));
  EXPECT_TRUE(standin.requests().empty());
}

TEST_F(AssistantFixture, AFailedStartSendsNothingAndForgetsAnEarlyStop) {
  const std::string id = "00000000000000c3";
  ASSERT_TRUE(Call("StopAssistantStream", {json::Value(id)}).ok());
  // No key yet: the start fails and consumes the stop.
  EXPECT_NE(Err(Call("StartAssistantStream", {json::Value(id), json::Value(Conversation(1))})), "");
  StoreKey();
  ASSERT_TRUE(Call("StartAssistantStream", {json::Value(id), json::Value(Conversation(1))}).ok());
  page.WaitForFinal(id);
  // The provider's reply is no stream: the final status is the window text.
  std::vector<std::pair<std::string, std::string>> ev = page.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].second, "open");
  EXPECT_EQ(ev[1].second, "The provider reported an error: the stream ended before the reply finished (no completion signal received)");
  EXPECT_EQ(Err(Call("StopAssistantStream", {json::Value("../x")})),
            "assistant: invalid streamID \"../x\" \u2014 must match ^[a-f0-9]{16}$");
}

TEST_F(AssistantFixture, KeyChangesDescribeTheSavedProvider) {
  Result<json::Value> none = Call("RemoveAssistantKey", {json::Value("anthropic")});
  ASSERT_TRUE(none.ok()) << Err(none);
  EXPECT_FALSE(none->Get("hasKey")->as_bool());
  EXPECT_EQ(json::Compact(*none->Get("providers")), R"(["anthropic","openai","openrouter"])");
  Result<json::Value> other = Call("SetAssistantKey", {json::Value(json::Object{{"provider", "OpenAI"}, {"key", "sk-o"}})});
  ASSERT_TRUE(other.ok()) << Err(other);
  EXPECT_EQ(other->GetString("provider"), "anthropic");
  EXPECT_FALSE(other->Get("hasKey")->as_bool());
  Result<json::Value> switched = Call("SetAssistantProvider", {json::Value(json::Object{{"provider", " openai "}, {"model", " "}})});
  ASSERT_TRUE(switched.ok()) << Err(switched);
  EXPECT_EQ(switched->GetString("provider"), "openai");
  EXPECT_EQ(switched->GetString("model"), "gpt-5.1");
  EXPECT_TRUE(switched->Get("hasKey")->as_bool());
  EXPECT_EQ(Err(Call("SetAssistantKey", {json::Value(json::Object{{"provider", "openai"}, {"key", "  "}})})),
            "assistant: the API key is empty");
}

TEST(AssistantAggregates, TopSkillsSumCountsAndBreakTiesByName) {
  Result<json::Value> rows = json::Decode(R"([{"skill":"k/b","count":2},{"skill":"k/a","count":1},{"skill":"k/a","count":1},
    {"skill":"","count":9},{"skill":"k/c","count":5},{"skill":"k/d","count":1},{"skill":"k/e","count":1},{"skill":"k/f","count":1}])");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(TopSkillsFromRows(*rows, 5), (std::vector<std::string>{"k/c", "k/a", "k/b", "k/d", "k/e"}));
}

}  // namespace
}  // namespace zv::api
