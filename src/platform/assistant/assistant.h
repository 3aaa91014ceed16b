// The desktop assistant's link to a hosted language model: the choice of
// provider (Anthropic, OpenAI or OpenRouter) and model kept under the home,
// one chat exchange at a time over HTTPS (a whole reply, or text pieces as
// they are generated), the window's wording of provider failures, and the
// system prompt that keeps the model to aggregate facts of local usage.
//
// The package holds no secret: the caller passes the provider's key in with
// each request, and it leaves the process only in that provider's auth
// header. Exchanges run on httpx with no overall limit of their own (the
// caller's context bounds them), a 60 s wait for response headers, and no
// retry: a chat turn sent twice would be billed twice. A streamed reply is
// split into lines (1 MiB at most) as the body arrives and each piece is
// handed on at once; a stream that ends without its completion signal is an
// error that still returns the text received.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::assistant {

// "anthropic", "openai" or "openrouter", exactly.
using Provider = std::string;

bool Valid(std::string_view p);
// "assistant-<provider>-api-key": where the vault keeps the key.
std::string SecretRef(std::string_view p);
// "" for an unknown provider.
std::string DefaultModel(std::string_view p);
// The origin the OpenAI provider is served from by default.
inline constexpr std::string_view kOpenAIOrigin = "https://api.openai.com";

// "assistant: unknown provider" (wrapped as "...: \"<value>\"").
const Error& ErrUnknownProvider();
// Trimmed and lower-cased; anything else fails quoting the text as given.
Result<Provider> ParseProvider(std::string_view text);

struct Settings {
  std::string Provider = "anthropic";
  std::string Model = "claude-sonnet-5";
};
Settings DefaultSettings();
// <home>/assistant
std::string Dir(const std::string& home);
// A missing file is the defaults; nothing is written.
Result<Settings> LoadSettings(const std::string& home);
Error SaveSettings(const std::string& home, std::string_view provider, std::string_view model);

struct Message {
  std::string Role;
  std::string Content;
};

struct ChatRequest {
  std::string Provider;
  std::string Model;   // "": the provider's default
  std::string APIKey;  // this request only
  std::string SystemPrompt;
  std::vector<Message> Messages;
  std::string BaseURL;  // "": the provider's own; the path is appended as is
};

// One piece of reply text, never empty, in arrival order.
using StreamFunc = std::function<void(std::string_view piece)>;

// A failure on the provider's side (an Error's typed payload).
struct ProviderError {
  std::string Provider;
  int StatusCode = 0;  // 0: not sent, no answer, or failed while reading
  std::string Message;
  bool InStream = false;

  std::string Text() const;  // "assistant: <p> request failed (<code>): <message>"
  std::string Friendly() const;
};
// The provider error inside err, or null.
const ProviderError* AsProviderError(const Error& err);
// The first 300 code points and "…" for a longer message.
std::string TruncateForUI(std::string_view msg);

// What one exchange sends: the URL, the headers (the key among them) and
// the JSON body. The request itself is not checked here.
struct WireRequest {
  std::string Provider;
  bool Anthropic = false;
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};
Result<WireRequest> BuildWireRequest(const ChatRequest& req, bool stream);

Result<std::string> Chat(const ctx::Context& ctx, const ChatRequest& req);
// The text streamed so far comes back also with an error.
std::pair<std::string, Error> ChatStream(const ctx::Context& ctx, const ChatRequest& req,
                                         const StreamFunc& on_piece);

struct Aggregates {
  int64_t SessionsThisWeek = 0;
  std::vector<std::string> TopSkills;
  std::vector<std::string> RecentActivityKinds;
  bool IndexEnabled = false;
  std::string IndexHealth;
  std::string BuildSystemPrompt() const;
};

}  // namespace zv::assistant
