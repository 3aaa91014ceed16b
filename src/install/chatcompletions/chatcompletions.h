// The chat-completions provider client: OpenRouter and any OpenAI-style
// endpoint the user configures.
//
// It wraps the typed-decision wire payload in a two-message chat request
// (a fixed system prompt, then the payload as the user message), asks for a
// JSON object reply with a 4096-token cap, and reads the model's reply back
// strictly, with a Markdown fence around it allowed. Probabilities are
// rescaled to sum to 1, the choice or the score is derived from them, and
// the result goes through the wire form's Restore, which checks it like any
// other provider's answer. Models makes no network call: the client offers
// only the model it was built with. All traffic goes through the one
// exchange of the wire package (no retry, no redirect, bounded bodies).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "install/semanticdecision/service.h"
#include "install/systemone/systemone.h"

namespace zv::chatcompletions {

// OpenAI's own API takes the token cap as max_completion_tokens; every
// other endpoint as max_tokens.
inline constexpr std::string_view kOpenAIAPIBase = "https://api.openai.com/";

// The fixed system message (811 bytes).
const std::string& SystemPrompt();

// Text with one surrounding fence (and its info word) removed.
std::string StripFence(std::string_view text);

class Client : public semanticdecision::Provider {
 public:
  // The endpoint is the normalized base address plus "/chat/completions";
  // empty when the base address is not acceptable. openai_base names the
  // API whose endpoints take max_completion_tokens (a seam for tests).
  Client(std::string_view base_url, std::string key, std::string model, systemone::Transport transport = nullptr,
         std::string openai_base = std::string(kOpenAIAPIBase));

  Result<semanticdecision::ProviderResult> Decide(const ctx::Context& ctx, const std::string& model,
                                                  const semanticdecision::Request& request) override;
  Result<std::vector<std::string>> Models(const ctx::Context& ctx) override;

  const std::string& Endpoint() const { return endpoint_; }

 private:
  std::string endpoint_;
  std::string key_;
  std::string model_;
  std::string openaiBase_;
  systemone::HTTPClient http_;
};

std::unique_ptr<Client> New(std::string_view base_url, std::string key, std::string model,
                            systemone::Transport transport = nullptr);

// The offline payload check, the wire form's own.
Error ValidatePayload(const std::string& consumer, const std::string& state,
                      const std::vector<semanticdecision::Question>& questions);

}  // namespace zv::chatcompletions
