// The typed-decision service client (provider id "redirezi").
//
// It sends the compact wire form of the decision engine as it is: GET
// /v1/models lists the service's models, POST /v1/systemone answers one
// payload. Replies are read strictly; a model list that is malformed in
// any entry is refused whole. The service's base address is a constant
// (credentials travel with every request, so no environment variable may
// move it); tests put a loopback stand-in in its place through the
// constructor.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "install/semanticdecision/service.h"
#include "install/systemone/systemone.h"

namespace zv::redirezi {

inline constexpr std::string_view kAPIBase = "https://api.redirezi.com";

class Client : public semanticdecision::Provider {
 public:
  explicit Client(std::string key, systemone::Transport transport = nullptr,
                  std::string base = std::string(kAPIBase));

  Result<semanticdecision::ProviderResult> Decide(const ctx::Context& ctx, const std::string& model,
                                                  const semanticdecision::Request& request) override;
  Result<std::vector<std::string>> Models(const ctx::Context& ctx) override;

 private:
  // One call: GET without a body, POST with one; the reply read strictly.
  Result<json::Value> Call(const ctx::Context& ctx, const std::string& path, const std::optional<json::Value>& body,
                           size_t request_limit);

  std::string key_;
  std::string base_;
  systemone::HTTPClient http_;
};

Error ValidatePayload(const std::string& consumer, const std::string& state,
                      const std::vector<semanticdecision::Question>& questions);

}  // namespace zv::redirezi
