// The compact typed-decision wire form and the one HTTP exchange every
// decision provider client makes.
//
// Encode turns a request into the wire payload: question i becomes "q<i>",
// a choice question's criteria keys, sorted bytewise, become "o0", "o1",
// ..., and booleans travel as type "noul". The option map that undoes the
// renaming never leaves the process; Restore uses it to key the answers by
// the questions' own ids again and checks the reply strictly (legends,
// issued option ids, usage) before the engine's own answer validation.
// ValidatePayload is the offline size check of a payload.
//
// Exchange sends one request, never retries and never follows a redirect
// (credentials travel with every request): it bounds the request and the
// response body, takes its deadline from the caller's context, and turns
// HTTP statuses and transport failures into the engine's reason words.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "install/semanticdecision/request.h"
#include "install/semanticdecision/service.h"
#include "platform/httpx/httpx.h"

namespace zv::systemone {

struct WireQuestion {
  std::string Type;  // "noul", "score" or "choice"
  std::string Instructions;
  json::Value Criteria;  // object, or the rubric array of a score question
};

struct Payload {
  std::string Model;
  std::string State;
  std::map<std::string, WireQuestion> Questions;
};

// Wire question id → (option id → the question's own criteria key).
using Options = std::map<std::string, std::map<std::string, std::string>>;

struct WireAnswer {
  std::string Type;
  std::optional<std::string> Choice;
  std::optional<double> Noul;
  std::optional<double> Score;
  std::optional<double> Confidence;
  // A member may be null.
  std::optional<std::map<std::string, std::optional<double>>> Probabilities;
  std::optional<std::map<std::string, std::string>> Legend;
};

struct WireUsage {
  std::optional<int64_t> Input;
  std::optional<int64_t> Output;
};

struct Response {
  std::string Model;
  std::map<std::string, WireAnswer> Answers;
  std::optional<WireUsage> Usage;
};

json::Value WireQuestionJSON(const WireQuestion& q);
json::Value PayloadJSON(const Payload& p);
json::Value WireAnswerJSON(const WireAnswer& a);
json::Value ResponseJSON(const Response& r);

// Strict read of a response body (unknown members, repeated keys and
// trailing data refused); "invalid_response" on any fault.
Result<Response> DecodeResponse(std::string_view body);
Result<Response> ResponseFromValue(const json::Value& v);

struct Encoded {
  systemone::Payload Payload;
  systemone::Options Options;
};
Result<Encoded> Encode(const std::string& model, const std::string& consumer, const std::string& state,
                       const std::vector<semanticdecision::Question>& questions);

struct Restored {
  std::string Model;
  semanticdecision::Answers Answers;
  semanticdecision::Usage Usage;
};
Result<Restored> Restore(const std::string& consumer, const std::string& state,
                         const std::vector<semanticdecision::Question>& questions, const Options& options,
                         const std::string& model, const std::map<std::string, WireAnswer>& answers,
                         const std::optional<WireUsage>& usage);

// A ProviderResult from a restored reply.
semanticdecision::ProviderResult ToProviderResult(Restored r);

// Whether the payload of the request, with the longest model id, fits the
// wire limit; fails with the reason "wire_request_too_large".
Error ValidatePayload(const std::string& consumer, const std::string& state,
                      const std::vector<semanticdecision::Question>& questions);

// The engine's compact JSON of a body record.
std::string EncodeBody(const json::Value& body);

// Sends one request; the transport is httpx::Do unless a test puts another
// in place. Redirects are answers, never followed.
using Transport = std::function<Result<httpx::Response>(const ctx::Context& ctx, const httpx::Request& req)>;
struct HTTPClient {
  Transport Send;
};
HTTPClient NewHTTPClient(Transport transport = nullptr);

// One exchange; the response body or a reason-word error.
Result<std::string> Exchange(const ctx::Context& ctx, const HTTPClient& client, const std::string& method,
                             const std::string& url, const std::string& key, const std::optional<json::Value>& body,
                             size_t request_limit, size_t response_limit);

}  // namespace zv::systemone
