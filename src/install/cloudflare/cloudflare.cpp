/*
 * Asks one Workers AI model for a decision and turns the enveloped reply into a provider result.
 * Decide checks its input, encodes the request, makes a single Exchange call, peels off the
 * envelope and restores the answers against the original questions. Models answers from a fixed
 * list. Both check the credentials on each call, since the constructor accepts them unchecked.
 */
#include "install/cloudflare/cloudflare.h"

#include <utility>

#include <re2/re2.h>

#include "install/semanticdecision/semanticdecision.h"

namespace zv::cloudflare {
namespace {

namespace sd = semanticdecision;

constexpr size_t kResponseLimit = 65536;

Error InvalidResponse() { return sd::MakeProviderError("invalid_response"); }

}  // namespace

bool ValidAccountID(std::string_view id) {
  // The match also means the id can go into the URL path without escaping.
  static const RE2 re("^[0-9A-Fa-f]{32}$");
  return RE2::FullMatch(id, re);
}

Client::Client(std::string account_id, std::string token, systemone::Transport transport, std::string base)
    : accountID_(std::move(account_id)),
      token_(std::move(token)),
      base_(std::move(base)),
      http_(systemone::NewHTTPClient(std::move(transport))) {}

Result<std::vector<std::string>> Client::Models(const ctx::Context& ctx) {
  // Cancellation is checked before the credentials, so a cancelled call reports that even when no
  // token is set.
  if (ctx.Done()) return sd::MakeProviderError(sd::SafeReason(&ctx, ctx.Err()));
  if (!ValidAccountID(accountID_) || token_.empty()) return sd::MakeProviderError("provider_unavailable");
  return std::vector<std::string>{"clef", "clef-flash"};
}

Result<sd::ProviderResult> Client::Decide(const ctx::Context& ctx, const std::string& model,
                                          const sd::Request& request) {
  if (!ValidAccountID(accountID_) || token_.empty() || !sd::ProviderAcceptsModel("cloudflare", model))
    return sd::MakeProviderError("invalid_request");
  // enc keeps the options next to the payload because Restore takes them later, together with the
  // answers.
  ZV_ASSIGN_OR_RETURN(systemone::Encoded enc,
                      systemone::Encode(model, request.Consumer, request.State, request.Questions));
  const std::string url = base_ + "/client/v4/accounts/" + accountID_ + "/ai/run/" + std::string(kModelPrefix) + model;
  ZV_ASSIGN_OR_RETURN(std::string raw,
                      systemone::Exchange(ctx, http_, "POST", url, token_, systemone::PayloadJSON(enc.Payload),
                                          sd::RequestLimit(request.Consumer), kResponseLimit));
  Result<json::Value> env = sd::DecodeStrict(raw);
  if (!env.ok() || !env->is_object()) return InvalidResponse();
  // Unknown members fail the whole reply; errors, messages and result_info are tolerated but not
  // read.
  for (const json::Member& m : env->as_object()) {
    if (m.first != "result" && m.first != "success" && m.first != "errors" && m.first != "messages" &&
        m.first != "result_info") {
      return InvalidResponse();
    }
  }
  const json::Value* success = env->Get("success");
  if (success == nullptr || success->is_null()) return InvalidResponse();
  if (!success->is_bool()) return InvalidResponse();
  // A well-formed refusal is not a malformed reply, so it gets its own reason, and result is not
  // looked at.
  if (!success->as_bool()) return sd::MakeProviderError("provider_unavailable");
  const json::Value* result = env->Get("result");
  if (result == nullptr || result->is_null()) return InvalidResponse();
  ZV_ASSIGN_OR_RETURN(systemone::Response resp, systemone::ResponseFromValue(*result));
  // For "clef" the reply may name either "clef" or "@cf/cloudflare/clef"; a different model is
  // refused.
  if (resp.Model != model && resp.Model != std::string(kModelPrefix) + model) return InvalidResponse();
  ZV_ASSIGN_OR_RETURN(systemone::Restored restored,
                      systemone::Restore(request.Consumer, request.State, request.Questions, enc.Options, model,
                                         resp.Answers, resp.Usage));
  return systemone::ToProviderResult(std::move(restored));
}

Error ValidatePayload(const std::string& consumer, const std::string& state,
                      const std::vector<sd::Question>& questions) {
  return systemone::ValidatePayload(consumer, state, questions);
}

}  // namespace zv::cloudflare
