// AssistantAPI: the page's assistant panel. The user picks a provider and
// model, stores or removes the provider's key in the secrets vault,
// previews the system prompt, and sends a conversation whose reply comes
// back whole or as a stream of text pieces the page can stop.
//
// The prompt carries only aggregate facts gathered from the analytics,
// sessions and activity bridges (cached for 30 seconds). The key is
// revealed through the secrets bridge, which audits each reveal; the
// revealed key is kept in memory for at most 15 minutes by the wall clock,
// and only while the secret's creation and rotation times are the ones it
// was revealed under. Every clearing of the cache (a provider or key
// change, a vault lock) raises a generation counter, so a reveal that was
// running across a clearing never caches its key. The key leaves the
// process only in the provider's auth header; the page never sees it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "gui/api/dispatch.h"
#include "gui/api/streams.h"
#include "platform/assistant/assistant.h"

namespace zv::api {

class ActivityAPI;
class AnalyticsAPI;
class SecretsAPI;
class SessionsAPI;

// The skills with the largest summed counts, ties by name, at most limit.
std::vector<std::string> TopSkillsFromRows(const json::Value& rows, size_t limit);

class AssistantAPI {
 public:
  // Any bridge may be null; emit may be empty (no-op).
  AssistantAPI(std::string home, std::shared_ptr<SecretsAPI> secrets,
               std::shared_ptr<AnalyticsAPI> analytics, std::shared_ptr<ActivityAPI> activity,
               std::shared_ptr<SessionsAPI> sessions, ctx::Context app, EmitFunc emit);

  Result<json::Value> GetAssistantSettings();
  Result<json::Value> SetAssistantProvider(const json::Object& req);
  Result<json::Value> SetAssistantKey(const json::Object& req);
  Result<json::Value> RemoveAssistantKey(const std::string& provider);
  json::Value PreviewAssistantContext();
  Result<json::Value> SendAssistantMessage(const json::Object& req);
  Error StartAssistantStream(const std::string& id, const json::Object& req);
  Error StopAssistantStream(const std::string& id);

  void ClearCachedKey();
  const std::shared_ptr<StreamHub>& Hub() const { return hub_; }

  // The providers' endpoint base ("" in the window: their own).
  std::string ProviderBaseURL;
  // How the key is revealed; the secrets bridge's audited reveal unless a
  // test puts a stand-in here.
  std::function<Result<std::string>(const std::string& ref)> Reveal;

 private:
  Result<bool> HasKey(const std::string& provider);
  Result<json::Value> SettingsForProvider(const std::string& provider, bool known);
  json::Value SettingsDTO(const assistant::Settings& s, bool has_key);
  assistant::Aggregates BuildAggregates();
  Result<std::string> RevealKey(const std::string& provider);
  Result<assistant::ChatRequest> BuildChatRequest(const json::Object& req);

  std::string home_;
  std::shared_ptr<SecretsAPI> secrets_;
  std::shared_ptr<AnalyticsAPI> analytics_;
  std::shared_ptr<ActivityAPI> activity_;
  std::shared_ptr<SessionsAPI> sessions_;
  std::shared_ptr<StreamHub> hub_;

  std::mutex aggregatesMu_;
  assistant::Aggregates aggregatesCached_;
  std::optional<std::chrono::system_clock::time_point> aggregatesCachedAt_;

  std::mutex keyMu_;
  std::string cachedProvider_;
  std::string cachedKey_;
  std::optional<std::chrono::system_clock::time_point> cachedAt_;
  std::string cachedRotatedAt_;
  int64_t keyGeneration_ = 0;
};

std::shared_ptr<BoundObject> NewAssistantAPIObject(std::shared_ptr<AssistantAPI> api);

}  // namespace zv::api
