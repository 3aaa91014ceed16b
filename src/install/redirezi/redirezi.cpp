/*
 * Turns a decision request into one POST and the service's reply back into a provider result, and
 * fetches the model list with a GET. Both public operations go through one helper, which makes the
 * exchange under size limits and decodes the reply strictly. A decision passes through fixed
 * stages: encode, send, read the reply, then restore the answers against the questions and the
 * options kept from encoding. The first stage that fails ends the operation with its error.
 */
#include "install/redirezi/redirezi.h"

#include <set>
#include <utility>

#include "base/strutil/strutil.h"

namespace zv::redirezi {
namespace {

namespace sd = semanticdecision;

constexpr size_t kResponseLimit = 65536;
constexpr size_t kMaxModels = 128;

Error InvalidResponse() { return sd::MakeProviderError("invalid_response"); }

}  // namespace

Client::Client(std::string key, systemone::Transport transport, std::string base)
    : key_(std::move(key)), base_(std::move(base)), http_(systemone::NewHTTPClient(std::move(transport))) {}

// Errors of the exchange itself pass through unchanged; only a reply that arrives but does not
// decode becomes invalid_response. The path is appended to the base as it is, so the base must not
// end in a slash.
Result<json::Value> Client::Call(const ctx::Context& ctx, const std::string& path,
                                 const std::optional<json::Value>& body, size_t request_limit) {
  ZV_ASSIGN_OR_RETURN(std::string raw, systemone::Exchange(ctx, http_, body ? "POST" : "GET", base_ + path, key_, body,
                                                           request_limit, kResponseLimit));
  Result<json::Value> v = sd::DecodeStrict(raw);
  if (!v.ok()) return InvalidResponse();
  return v;
}

// The outer object must hold "models" and nothing else. An empty list is accepted, 128 entries
// still pass and 129 are refused.
Result<std::vector<std::string>> Client::Models(const ctx::Context& ctx) {
  ZV_ASSIGN_OR_RETURN(json::Value v, Call(ctx, "/v1/models", std::nullopt, 0));
  if (!v.is_object() || v.as_object().size() != 1) return InvalidResponse();
  const json::Value* models = v.Get("models");
  if (models == nullptr || !models->is_array() || models->as_array().size() > kMaxModels) return InvalidResponse();
  std::vector<std::string> out;
  for (const json::Value& e : models->as_array()) {
    if (!e.is_object()) return InvalidResponse();
    for (const json::Member& m : e.as_object()) {
      if (m.first != "name" && m.first != "description" && m.first != "release_date") return InvalidResponse();
      // Null gets past this test but is refused below, so in effect all three members must be
      // present as strings.
      if (!m.second.is_string() && !m.second.is_null()) return InvalidResponse();
    }
    const json::Value* name = e.Get("name");
    const json::Value* desc = e.Get("description");
    const json::Value* date = e.Get("release_date");
    if (name == nullptr || !name->is_string() || !sd::ValidModelID(name->as_string())) return InvalidResponse();
    if (desc == nullptr || desc->is_null() || date == nullptr || date->is_null()) return InvalidResponse();
    out.push_back(name->as_string());
  }
  return out;
}

Result<sd::ProviderResult> Client::Decide(const ctx::Context& ctx, const std::string& model,
                                          const sd::Request& request) {
  // Checked before anything is sent: a model id containing the key would carry the credential into
  // the request body. The empty-key test is needed because an empty string counts as contained in
  // any other.
  if (!sd::ValidModelID(model) || (!key_.empty() && strutil::Contains(model, key_)))
    return sd::MakeProviderError("invalid_request");
  ZV_ASSIGN_OR_RETURN(systemone::Encoded enc,
                      systemone::Encode(model, request.Consumer, request.State, request.Questions));
  ZV_ASSIGN_OR_RETURN(json::Value v, Call(ctx, "/v1/systemone", systemone::PayloadJSON(enc.Payload),
                                          sd::RequestLimit(request.Consumer)));
  ZV_ASSIGN_OR_RETURN(systemone::Response resp, systemone::ResponseFromValue(v));
  // The options must be those produced by the encoding of this same request, since the compact
  // answers are matched back to the questions through them.
  ZV_ASSIGN_OR_RETURN(systemone::Restored restored,
                      systemone::Restore(request.Consumer, request.State, request.Questions, enc.Options, resp.Model,
                                         resp.Answers, resp.Usage));
  return systemone::ToProviderResult(std::move(restored));
}

Error ValidatePayload(const std::string& consumer, const std::string& state,
                      const std::vector<sd::Question>& questions) {
  return systemone::ValidatePayload(consumer, state, questions);
}

}  // namespace zv::redirezi
