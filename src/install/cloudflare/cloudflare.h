// The Workers AI client (provider id "cloudflare").
//
// It serves the two catalogue models ("clef", "clef-flash"), named on the
// wire with the "@cf/cloudflare/" prefix, and sends the compact wire form
// to the account's run endpoint. The model list is the fixed catalogue,
// offered only with a 32-digit account id and a token, without a network
// call. The answer comes inside the service's envelope; it is read
// strictly and must name the requested model. The REST API's base address
// is a constant (credentials travel with every request); tests put a
// loopback stand-in in its place through the constructor.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "install/semanticdecision/service.h"
#include "install/systemone/systemone.h"

namespace zv::cloudflare {

inline constexpr std::string_view kAPIBase = "https://api.cloudflare.com";
inline constexpr std::string_view kModelPrefix = "@cf/cloudflare/";

// 32 hexadecimal digits, either case.
bool ValidAccountID(std::string_view id);

class Client : public semanticdecision::Provider {
 public:
  Client(std::string account_id, std::string token, systemone::Transport transport = nullptr,
         std::string base = std::string(kAPIBase));

  Result<semanticdecision::ProviderResult> Decide(const ctx::Context& ctx, const std::string& model,
                                                  const semanticdecision::Request& request) override;
  Result<std::vector<std::string>> Models(const ctx::Context& ctx) override;

 private:
  std::string accountID_;
  std::string token_;
  std::string base_;
  systemone::HTTPClient http_;
};

Error ValidatePayload(const std::string& consumer, const std::string& state,
                      const std::vector<semanticdecision::Question>& questions);

}  // namespace zv::cloudflare
