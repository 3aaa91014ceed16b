/*
 * Turns a typed-decision request into one chat completion and the model's text reply back into
 * checked wire answers. Decide encodes the questions, sends them through Exchange, then narrows
 * the reply in turn: ReadChatResponse opens the chat envelope, StripFence and DecodeReply get the
 * answer JSON out of its text, and ToWire matches that against the questions that were asked.
 * Restore comes last and needs the options kept from the encoding step. Whatever ReadChatResponse,
 * DecodeReply or ToWire refuses ends as the same "invalid_response" error, so a caller cannot tell
 * these steps apart.
 */
#include "install/chatcompletions/chatcompletions.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/strutil/strutil.h"
#include "install/semanticdecision/semanticdecision.h"

namespace zv::chatcompletions {
namespace {

namespace sd = semanticdecision;
using SR = sd::StrictReader;

constexpr size_t kResponseLimit = 65536;
// Sent as the model's output limit. A reply cut off at the cap is incomplete JSON, which
// DecodeReply refuses, so raising the number of questions may mean raising this too.
constexpr int kTokenCap = 4096;

Error InvalidResponse() { return sd::MakeProviderError("invalid_response"); }

// One answer as the model gave it, before its type is known. The fields are optional so that
// ToWire can tell an absent value from 0 and refuse a field that does not belong to the question's
// type.
struct ReplyAnswer {
  std::optional<double> ProbabilityTrue;
  // The inner optional lets an entry without a usable number get as far as Normalize, which then
  // refuses the whole set.
  std::optional<std::map<std::string, std::optional<double>>> Probabilities;
  std::optional<double> Confidence;
};

// Checks only the shape of the reply; ranges, key sets and question types are left to ToWire,
// which knows the payload. The detailed type errors built inside are dropped at the end in favour
// of the one common error.
Result<std::map<std::string, ReplyAnswer>> DecodeReply(std::string_view text) {
  Result<json::Value> v = sd::DecodeStrict(text);
  if (!v.ok()) return InvalidResponse();
  std::map<std::string, ReplyAnswer> out;
  Error err = SR::Object(*v, "", {{"answers", [&out](const json::Value& x, const std::string& p) -> Error {
                                     // A null "answers" gives an empty map here, which ToWire then
                                     // refuses by its size unless no question was asked.
                                     if (x.is_null()) return {};
                                     if (!x.is_object()) return SR::TypeError(p, "object", x);
                                     for (const json::Member& m : x.as_object()) {
                                       ReplyAnswer a;
                                       ZV_TRY_STATUS(SR::Object(
                                           m.second, SR::Join(p, "answers"),
                                           {{"probability_true",
                                             [&a](const json::Value& y, const std::string& q) {
                                               return SR::Number(y, q, &a.ProbabilityTrue);
                                             }},
                                            {"confidence",
                                             [&a](const json::Value& y, const std::string& q) {
                                               return SR::Number(y, q, &a.Confidence);
                                             }},
                                            {"probabilities", [&a](const json::Value& y, const std::string& q) -> Error {
                                               // Null counts as absent, so a "noul" answer may
                                               // carry "probabilities": null and still pass ToWire.
                                               if (y.is_null()) return {};
                                               if (!y.is_object()) return SR::TypeError(q, "object", y);
                                               std::map<std::string, std::optional<double>> probs;
                                               for (const json::Member& e : y.as_object()) {
                                                 std::optional<double> d;
                                                 ZV_TRY_STATUS(SR::Number(e.second, q, &d));
                                                 probs[e.first] = d;
                                               }
                                               a.Probabilities = std::move(probs);
                                               return {};
                                             }}}));
                                       out[m.first] = std::move(a);
                                     }
                                     return {};
                                   }}});
  if (err) return InvalidResponse();
  return out;
}

// An unset value, NaN and infinity all give false, so a caller may dereference the optional after
// a true result. Both ends, 0 and 1, are allowed.
bool Probability(const std::optional<double>& p) { return p && std::isfinite(*p) && *p >= 0 && *p <= 1; }

// The reply's probabilities over exactly the expected keys, rescaled to
// sum to 1.
std::optional<std::map<std::string, std::optional<double>>> Normalize(
    const std::vector<std::string>& expected, const std::optional<std::map<std::string, std::optional<double>>>& got) {
  // Equal sizes here and a successful lookup of each expected key below together mean that the
  // reply has no missing and no extra key.
  if (expected.empty() || !got || got->size() != expected.size()) return std::nullopt;
  double sum = 0;
  for (const std::string& k : expected) {
    auto it = got->find(k);
    if (it == got->end() || !Probability(it->second)) return std::nullopt;
    sum += *it->second;
  }
  // All zeros pass the range check but cannot be rescaled; without this test the division below
  // would give NaN.
  if (!(sum > 0)) return std::nullopt;
  std::map<std::string, std::optional<double>> out;
  // Values 0.2 and 0.6 sum to 0.8 and become 0.25 and 0.75. The first loop has already found each
  // key, so at() does not throw here.
  for (const std::string& k : expected) out[k] = *got->at(k) / sum;
  return out;
}

// Skips one leading character and reads the digits after it, so an id like "x10" gives 10. The id
// must not be empty, since the skip is not checked.
uint64_t OptionNumber(const std::string& id) { return std::strtoull(id.c_str() + 1, nullptr, 10); }

// Pairs each question with its answer and derives the final choice or score here, so the model is
// asked for probabilities and never for the result itself. One bad answer refuses the whole reply;
// no partial map is returned.
Result<std::map<std::string, systemone::WireAnswer>> ToWire(const systemone::Payload& payload,
                                                              const std::map<std::string, ReplyAnswer>& reply) {
  // With equal sizes, finding each payload id in the loop also proves that the reply holds no id
  // that was not asked for.
  if (reply.size() != payload.Questions.size()) return InvalidResponse();
  std::map<std::string, systemone::WireAnswer> out;
  for (const auto& [id, q] : payload.Questions) {
    auto it = reply.find(id);
    if (it == reply.end()) return InvalidResponse();
    const ReplyAnswer& r = it->second;
    systemone::WireAnswer w;
    w.Type = q.Type;
    if (q.Type == "noul") {
      // Fields of the other types are refused rather than ignored, since they suggest that the
      // model misread the question.
      if (!Probability(r.ProbabilityTrue) || r.Probabilities || r.Confidence) return InvalidResponse();
      w.Noul = r.ProbabilityTrue;
    } else if (q.Type == "choice" || q.Type == "score") {
      if (r.ProbabilityTrue || !Probability(r.Confidence)) return InvalidResponse();
      std::vector<std::string> keys;
      if (q.Type == "choice") {
        for (const json::Member& m : q.Criteria.as_object()) keys.push_back(m.first);
        // Sorts by number, because as text "x10" would come before "x2". The order decides which
        // option wins a tie below.
        std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
          return OptionNumber(a) < OptionNumber(b);
        });
      } else {
        // Rubric entries are keyed by position, so a rubric of three expects exactly "0", "1" and
        // "2".
        for (size_t i = 0; i < q.Criteria.as_array().size(); ++i) keys.push_back(std::to_string(i));
      }
      auto probs = Normalize(keys, r.Probabilities);
      if (!probs) return InvalidResponse();
      w.Confidence = r.Confidence;
      if (q.Type == "choice") {
        // Normalize returns nothing for an empty key list, so front() exists here. The strict
        // comparison keeps the earlier key on a tie: with 0.4, 0.4 and 0.2 the first option wins.
        std::string best = keys.front();
        for (const std::string& k : keys)
          if (*(*probs)[k] > *(*probs)[best]) best = k;
        w.Choice = best;
      } else {
        double score = 0;
        std::map<std::string, std::string> legend;
        const json::Array& rubric = q.Criteria.as_array();
        for (size_t i = 0; i < keys.size(); ++i) {
          // The score is the mean rubric index weighted by probability: 0.25, 0.25 and 0.5 over
          // three entries give 0 + 0.25 + 1 = 1.25. It need not be whole and lies between 0 and
          // the last index.
          score += static_cast<double>(i) * *(*probs)[keys[i]];
          legend[keys[i]] = rubric[i].as_string();
        }
        w.Score = score;
        w.Legend = std::move(legend);
      }
      // Moved out last, because the choice and the score above still read from probs.
      w.Probabilities = std::move(*probs);
    } else {
      return InvalidResponse();
    }
    out[id] = std::move(w);
  }
  return out;
}

// Reads the chat response: one choice with content, usage counts.
struct ChatResponse {
  std::string Model;
  std::string Content;
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
};

Result<ChatResponse> ReadChatResponse(std::string_view body) {
  Result<json::Value> v = json::Decode(body);
  if (!v.ok() || !v->is_object()) return InvalidResponse();
  ChatResponse out;
  const json::Value* model = v->Get("model");
  // The model name is optional: when it is absent or null, Model stays empty and Decide reports
  // the requested name instead. A value of another type is refused.
  if (model != nullptr && !model->is_null()) {
    if (!model->is_string()) return InvalidResponse();
    out.Model = model->as_string();
  }
  const json::Value* choices = v->Get("choices");
  if (choices == nullptr || !choices->is_array() || choices->as_array().size() != 1) return InvalidResponse();
  const json::Value& choice = choices->as_array()[0];
  if (!choice.is_object()) return InvalidResponse();
  const json::Value* message = choice.Get("message");
  if (message == nullptr || !message->is_object()) return InvalidResponse();
  const json::Value* content = message->Get("content");
  if (content == nullptr || !content->is_string()) return InvalidResponse();
  out.Content = content->as_string();
  const json::Value* usage = v->Get("usage");
  if (usage == nullptr || !usage->is_object()) return InvalidResponse();
  const json::Value* prompt = usage->Get("prompt_tokens");
  const json::Value* completion = usage->Get("completion_tokens");
  // Both counts are required as integers, even when the answers themselves are complete, because
  // Decide passes them on as the usage of the call.
  if (prompt == nullptr || completion == nullptr || !prompt->GetInt64(&out.PromptTokens) ||
      !completion->GetInt64(&out.CompletionTokens)) {
    return InvalidResponse();
  }
  return out;
}

}  // namespace

// The key names and the answer shapes asked for here are the ones DecodeReply and ToWire accept,
// so the text and those two must change together. The prompt demands a sum of 1, but Normalize
// rescales a reply that misses it.
const std::string& SystemPrompt() {
  static const std::string prompt =
      "You are a strict typed-decision engine. The user message is JSON with \"state\" (the evidence) and "
      "\"questions\" (an object keyed by question id). Judge every question only from the state and its "
      "instructions.\n"
      "Reply with one JSON object and nothing else, shaped {\"answers\":{\"<question id>\":{...}}}, with exactly "
      "one entry per question id:\n"
      "- type \"noul\": {\"probability_true\": <number 0..1>}, where criteria describe when the answer is true.\n"
      "- type \"choice\": {\"probabilities\": {\"<option id>\": <number 0..1>, ...}, \"confidence\": <number "
      "0..1>}, with every option id in criteria exactly once.\n"
      "- type \"score\": {\"probabilities\": {\"<rubric index>\": <number 0..1>, ...}, \"confidence\": <number "
      "0..1>}, with every rubric index (\"0\", \"1\", ...) exactly once.\n"
      "Probabilities for one question must sum to 1. Do not add other keys.";
  return prompt;
}

std::string StripFence(std::string_view text) {
  std::string_view t = strutil::TrimSpace(text);
  // The length test keeps the two fences from sharing backticks: five backticks alone pass both
  // the prefix and the suffix test, and size() - 6 would then wrap round.
  if (t.size() < 6 || !strutil::HasPrefix(t, "```") || !strutil::HasSuffix(t, "```")) return std::string(t);
  t = t.substr(3, t.size() - 6);
  size_t nl = t.find('\n');
  if (nl != std::string_view::npos) {
    std::string_view first = t.substr(0, nl);
    // A first line such as "json" has no bracket and is dropped as the info word. A first line
    // with a bracket is already data and stays.
    if (first.find('{') == std::string_view::npos && first.find('[') == std::string_view::npos)
      t = t.substr(nl + 1);
  }
  return std::string(strutil::TrimSpace(t));
}

Client::Client(std::string_view base_url, std::string key, std::string model, systemone::Transport transport,
               std::string openai_base)
    : key_(std::move(key)),
      model_(std::move(model)),
      openaiBase_(std::move(openai_base)),
      http_(systemone::NewHTTPClient(std::move(transport))) {
  // An address that normalizes to nothing does not fail construction; endpoint_ stays empty, and
  // Models and Decide report "invalid_config" when they are called.
  std::string base = sd::NormalizeBaseURL(base_url);
  if (!base.empty()) endpoint_ = base + "/chat/completions";
}

std::unique_ptr<Client> New(std::string_view base_url, std::string key, std::string model,
                            systemone::Transport transport) {
  return std::make_unique<Client>(base_url, std::move(key), std::move(model), std::move(transport));
}

Result<std::vector<std::string>> Client::Models(const ctx::Context& ctx) {
  if (ctx.Done()) return sd::MakeProviderError(sd::SafeReason(&ctx, ctx.Err()));
  if (endpoint_.empty()) return sd::MakeProviderError("invalid_config");
  if (key_.empty()) return sd::MakeProviderError("provider_unavailable");
  // An unacceptable model name gives an empty list, not an error, unlike a missing address or key.
  if (!sd::ValidModelID(model_)) return std::vector<std::string>{};
  return std::vector<std::string>{model_};
}

Result<sd::ProviderResult> Client::Decide(const ctx::Context& ctx, const std::string& model,
                                          const sd::Request& request) {
  if (endpoint_.empty()) return sd::MakeProviderError("invalid_config");
  // A model name that contains the key is refused before anything is sent, as the name goes into
  // the request body and may come back in the result.
  if (key_.empty() || !sd::ValidModelID(model) || strutil::Contains(model, key_))
    return sd::MakeProviderError("invalid_request");
  ZV_ASSIGN_OR_RETURN(systemone::Encoded enc,
                      systemone::Encode(model, request.Consumer, request.State, request.Questions));

  json::Object questions;
  // Built from the encoded payload and not from the request, so the ids and options the model sees
  // are the ones ToWire looks up later.
  for (const auto& [id, q] : enc.Payload.Questions) questions.Set(id, systemone::WireQuestionJSON(q));
  json::EncodeOptions user_opts;
  user_opts.escape_html = false;
  // This JSON text becomes a string inside the body, so it is encoded a second time there and its
  // quotes and backslashes grow.
  const std::string user =
      json::Encode(json::Object{{"state", enc.Payload.State}, {"questions", std::move(questions)}}, user_opts);

  json::Object body{{"model", model},
                    {"messages", json::Array{json::Object{{"role", "system"}, {"content", SystemPrompt()}},
                                             json::Object{{"role", "user"}, {"content", user}}}}};
  // An empty base would be a prefix of every endpoint, hence the first test. The default base ends
  // in a slash, so a longer host name that merely begins the same way does not match.
  if (!openaiBase_.empty() && strutil::HasPrefix(endpoint_, openaiBase_)) {
    body.Set("max_completion_tokens", kTokenCap);
  } else {
    body.Set("max_tokens", kTokenCap);
  }
  body.Set("response_format", json::Object{{"type", "json_object"}});

  // The bound follows the consumer's own limit: a RequestLimit of 10000 allows 71835.
  const size_t request_limit = 7 * sd::RequestLimit(request.Consumer) + 1835;
  ZV_ASSIGN_OR_RETURN(std::string raw, systemone::Exchange(ctx, http_, "POST", endpoint_, key_, json::Value(body),
                                                           request_limit, kResponseLimit));
  ZV_ASSIGN_OR_RETURN(ChatResponse resp, ReadChatResponse(raw));
  ZV_ASSIGN_OR_RETURN(auto reply, DecodeReply(StripFence(resp.Content)));
  ZV_ASSIGN_OR_RETURN(auto wire, ToWire(enc.Payload, reply));

  std::string served = model;
  // The name the endpoint reports is taken only if it is a valid id and does not contain the key;
  // otherwise the requested name stands. key_ is not empty at this point, as checked at the top.
  if (!resp.Model.empty() && sd::ValidModelID(resp.Model) && !strutil::Contains(resp.Model, key_))
    served = resp.Model;
  systemone::WireUsage usage{resp.PromptTokens, resp.CompletionTokens};
  ZV_ASSIGN_OR_RETURN(systemone::Restored restored,
                      systemone::Restore(request.Consumer, request.State, request.Questions, enc.Options, served,
                                         wire, usage));
  return systemone::ToProviderResult(std::move(restored));
}

Error ValidatePayload(const std::string& consumer, const std::string& state,
                      const std::vector<sd::Question>& questions) {
  return systemone::ValidatePayload(consumer, state, questions);
}

}  // namespace zv::chatcompletions
