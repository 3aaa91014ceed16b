/*
 * Turns a list of questions into a JSON request, sends it over HTTP and turns the JSON reply back
 * into checked answers. Encode renames questions to q0, q1 and choice keys to o0, o1, and returns
 * the option table that Restore needs to undo the renaming. Both must get the same questions in
 * the same order, because the ids are rebuilt from positions. In between, PayloadJSON and
 * EncodeBody produce the bytes, Exchange carries them, and DecodeResponse reads the reply's shape,
 * leaving its meaning to Restore. Nothing is remembered from one call to the next.
 */
#include "install/systemone/systemone.h"

#include <algorithm>
#include <utility>

#include "base/strutil/strutil.h"

namespace zv::systemone {
namespace {

namespace sd = semanticdecision;
using SR = sd::StrictReader;

// Decoding and restoring share this one reason, so the detail of what was malformed does not reach
// the caller.
Error InvalidResponse() { return sd::MakeProviderError("invalid_response"); }

// A JSON null counts as an absent field and leaves *out untouched, as does a failed read.
Error ReadOptionalString(const json::Value& v, const std::string& p, std::optional<std::string>* out) {
  if (v.is_null()) return {};
  std::string s;
  ZV_TRY_STATUS(SR::String(v, p, &s));
  *out = std::move(s);
  return {};
}

Error ReadOptionalInt(const json::Value& v, const std::string& p, std::optional<int64_t>* out) {
  if (v.is_null()) return {};
  int64_t n = 0;
  ZV_TRY_STATUS(SR::Int(v, p, &n));
  *out = n;
  return {};
}

// Reads whatever fields are present without asking whether they suit the answer's type; Restore
// makes that check once it knows the question's kind. The lambdas write through a, which must stay
// valid for the whole call.
Error ReadAnswer(const json::Value& v, const std::string& path, WireAnswer* a) {
  return SR::Object(
      v, path,
      {{"type", [a](const json::Value& x, const std::string& p) { return SR::String(x, p, &a->Type); }},
       {"choice", [a](const json::Value& x, const std::string& p) { return ReadOptionalString(x, p, &a->Choice); }},
       {"noul", [a](const json::Value& x, const std::string& p) { return SR::Number(x, p, &a->Noul); }},
       {"score", [a](const json::Value& x, const std::string& p) { return SR::Number(x, p, &a->Score); }},
       {"confidence", [a](const json::Value& x, const std::string& p) { return SR::Number(x, p, &a->Confidence); }},
       {"probabilities",
        [a](const json::Value& x, const std::string& p) -> Error {
          if (x.is_null()) return {};
          if (!x.is_object()) return SR::TypeError(p, "object", x);
          // Built aside and moved in at the end, so a bad entry cannot leave a half-filled map in
          // the answer.
          std::map<std::string, std::optional<double>> m;
          for (const json::Member& e : x.as_object()) {
            std::optional<double> d;
            ZV_TRY_STATUS(SR::Number(e.second, p, &d));
            // An entry without a number is kept as an empty optional, which lets Restore refuse it
            // rather than miss it.
            m[e.first] = d;
          }
          a->Probabilities = std::move(m);
          return {};
        }},
       {"legend", [a](const json::Value& x, const std::string& p) -> Error {
          if (x.is_null()) return {};
          if (!x.is_object()) return SR::TypeError(p, "object", x);
          std::map<std::string, std::string> m;
          for (const json::Member& e : x.as_object()) {
            std::string s;
            ZV_TRY_STATUS(SR::String(e.second, p, &s));
            m[e.first] = s;
          }
          a->Legend = std::move(m);
          return {};
        }}});
}

bool IsIssued(const std::map<std::string, std::string>& issued, const std::string& option) {
  return issued.find(option) != issued.end();
}

}  // namespace

json::Value WireQuestionJSON(const WireQuestion& q) {
  return json::Object{{"type", q.Type}, {"instructions", q.Instructions}, {"criteria", q.Criteria}};
}

json::Value PayloadJSON(const Payload& p) {
  json::Object qs;
  for (const auto& [id, q] : p.Questions) qs.Set(id, WireQuestionJSON(q));
  return json::Object{{"model", p.Model}, {"state", p.State}, {"questions", std::move(qs)}};
}

// Unset fields are left out instead of written as null. Inside probabilities the key stays and an
// unset number becomes null, so the set of options is still visible.
json::Value WireAnswerJSON(const WireAnswer& a) {
  json::Object o{{"type", a.Type}};
  if (a.Choice) o.Set("choice", *a.Choice);
  if (a.Noul) o.Set("noul", *a.Noul);
  if (a.Score) o.Set("score", *a.Score);
  if (a.Confidence) o.Set("confidence", *a.Confidence);
  if (a.Probabilities) {
    json::Object p;
    for (const auto& [k, v] : *a.Probabilities) p.Set(k, v ? json::Value(*v) : json::Value());
    o.Set("probabilities", std::move(p));
  }
  if (a.Legend) {
    json::Object l;
    for (const auto& [k, v] : *a.Legend) l.Set(k, v);
    o.Set("legend", std::move(l));
  }
  return o;
}

json::Value ResponseJSON(const Response& r) {
  json::Object answers;
  for (const auto& [id, a] : r.Answers) answers.Set(id, WireAnswerJSON(a));
  // Stays null when the response has no usage, so the key is written either way.
  json::Value usage;
  if (r.Usage) {
    usage = json::Object{
        {"input_tokens", r.Usage->Input ? json::Value(static_cast<long long>(*r.Usage->Input)) : json::Value()},
        {"output_tokens", r.Usage->Output ? json::Value(static_cast<long long>(*r.Usage->Output)) : json::Value()}};
  }
  return json::Object{{"model", r.Model}, {"answers", std::move(answers)}, {"usage", usage}};
}

Result<Response> ResponseFromValue(const json::Value& v) {
  Response r;
  Error err = SR::Object(
      v, "",
      {{"model", [&r](const json::Value& x, const std::string& p) { return SR::String(x, p, &r.Model); }},
       {"answers",
        [&r](const json::Value& x, const std::string& p) -> Error {
          // Null leaves the answer map empty. Restore then fails on the count unless no questions
          // were asked.
          if (x.is_null()) return {};
          if (!x.is_object()) return SR::TypeError(p, "object", x);
          for (const json::Member& m : x.as_object()) {
            WireAnswer a;
            ZV_TRY_STATUS(ReadAnswer(m.second, SR::Join(p, "answers"), &a));
            r.Answers[m.first] = std::move(a);
          }
          return {};
        }},
       {"usage", [&r](const json::Value& x, const std::string& p) -> Error {
          // Null leaves Usage unset, while an object lacking a count yields a WireUsage with that
          // member unset. Restore refuses both.
          if (x.is_null()) return {};
          WireUsage u;
          ZV_TRY_STATUS(SR::Object(
              x, p,
              {{"input_tokens",
                [&u](const json::Value& y, const std::string& q) { return ReadOptionalInt(y, q, &u.Input); }},
               {"output_tokens",
                [&u](const json::Value& y, const std::string& q) { return ReadOptionalInt(y, q, &u.Output); }}}));
          r.Usage = u;
          return {};
        }}});
  if (err) return InvalidResponse();
  return r;
}

Result<Response> DecodeResponse(std::string_view body) {
  Result<json::Value> v = sd::DecodeStrict(body);
  if (!v.ok()) return InvalidResponse();
  return ResponseFromValue(*v);
}

// Returns the wire payload together with, for each choice question, the table from issued option
// id to the caller's key. Keep that table until the reply has been restored: the wire form alone
// no longer holds the original keys.
Result<Encoded> Encode(const std::string& model, const std::string& /*consumer*/, const std::string& state,
                       const std::vector<sd::Question>& questions) {
  Encoded out;
  out.Payload.Model = model;
  out.Payload.State = state;
  for (size_t i = 0; i < questions.size(); ++i) {
    const sd::Question& q = questions[i];
    const std::string id = "q" + std::to_string(i);
    WireQuestion w;
    w.Instructions = q.Instructions;
    if (q.Kind == sd::kKindScore) {
      // A score needs 2 to 10 levels. Their array positions become the level numbers that Restore
      // looks up in the reply's legend.
      if (q.Rubric.size() < 2 || q.Rubric.size() > 10) return sd::MakeProviderError("invalid_request");
      w.Type = "score";
      json::Array rubric;
      for (const std::string& l : q.Rubric) rubric.emplace_back(l);
      w.Criteria = std::move(rubric);
    } else if (q.Kind == sd::kKindChoice) {
      w.Type = "choice";
      json::Object criteria;
      // Taking the reference creates the question's table even when it has no criteria.
      std::map<std::string, std::string>& opts = out.Options[id];
      size_t k = 0;
      // std::map iterates its keys in byte order: the option ids follow it.
      for (const auto& [key, desc] : q.Criteria) {
        // Criteria with the keys high and low become o0 and o1, and opts records o0 as high and o1
        // as low. Only the descriptions travel with the new ids.
        const std::string option = "o" + std::to_string(k++);
        opts[option] = key;
        criteria.Set(option, desc);
      }
      // Options were added in counting order, but sorted as text o10 comes before o2. This affects
      // only the order in the body, not which id belongs to which key.
      criteria.SortKeys();
      w.Criteria = std::move(criteria);
    } else if (q.Kind == sd::kKindBoolean) {
      w.Type = "noul";
      json::Object criteria;
      // Boolean keys go out unchanged, so this kind has no option table.
      for (const auto& [key, desc] : q.Criteria) criteria.Set(key, desc);
      w.Criteria = std::move(criteria);
    } else {
      return sd::MakeProviderError("invalid_response");
    }
    out.Payload.Questions[id] = std::move(w);
  }
  return out;
}

// Checks the reply against the questions that were asked and translates it back into the caller's
// ids and keys. One bad answer rejects the whole reply; no partial result is returned.
Result<Restored> Restore(const std::string& consumer, const std::string& state,
                         const std::vector<sd::Question>& questions, const Options& options, const std::string& model,
                         const std::map<std::string, WireAnswer>& answers, const std::optional<WireUsage>& usage) {
  // Equal counts, plus the lookup of each id below, rule out both missing and extra answers: two
  // questions need exactly q0 and q1.
  if (answers.size() != questions.size() || !sd::ValidModelID(model)) return InvalidResponse();
  if (!usage || !usage->Input || !usage->Output) return InvalidResponse();
  Restored out;
  out.Model = model;
  out.Usage = {*usage->Input, *usage->Output};
  for (size_t i = 0; i < questions.size(); ++i) {
    const sd::Question& q = questions[i];
    const std::string id = "q" + std::to_string(i);
    auto it = answers.find(id);
    if (it == answers.end()) return InvalidResponse();
    const WireAnswer& w = it->second;
    sd::Answer a;
    a.Kind = q.Kind;
    if (q.Kind == sd::kKindBoolean) {
      // Fields of the other kinds are refused, but an unset Noul passes here and is carried on to
      // ValidateAnswers.
      if (w.Type != "noul" || w.Choice || w.Score || w.Confidence || w.Probabilities || w.Legend)
        return InvalidResponse();
      a.ProbabilityTrue = w.Noul;
    } else if (q.Kind == sd::kKindScore) {
      if (w.Type != "score" || w.Choice || w.Noul) return InvalidResponse();
      // The legend must repeat the rubric exactly. A rubric of poor, good requires 0 to be poor
      // and 1 to be good, which shows that the score refers to the same levels in the same order.
      if (!w.Legend || w.Legend->size() != q.Rubric.size()) return InvalidResponse();
      for (size_t j = 0; j < q.Rubric.size(); ++j) {
        auto l = w.Legend->find(std::to_string(j));
        if (l == w.Legend->end() || l->second != q.Rubric[j]) return InvalidResponse();
      }
      if (w.Probabilities) {
        for (const auto& [k, p] : *w.Probabilities) {
          if (!p) return InvalidResponse();
          a.Probabilities[k] = *p;
        }
      }
      a.Score = w.Score;
      a.Confidence = w.Confidence;
      a.Rubric = q.Rubric;
    } else if (q.Kind == sd::kKindChoice) {
      if (w.Type != "choice" || !w.Choice || w.Legend || w.Noul || w.Score) return InvalidResponse();
      auto issued_it = options.find(id);
      // Static so that the reference below stays valid. With no table for this question, no option
      // counts as issued.
      static const std::map<std::string, std::string> kNone;
      const std::map<std::string, std::string>& issued = issued_it == options.end() ? kNone : issued_it->second;
      // An option that was never issued leaves Choice unset, and ValidateAnswers gets the answer
      // in that form. An unissued key among the probabilities is refused at once.
      if (IsIssued(issued, *w.Choice)) a.Choice = issued.at(*w.Choice);
      if (w.Probabilities) {
        for (const auto& [k, p] : *w.Probabilities) {
          if (!IsIssued(issued, k) || !p) return InvalidResponse();
          a.Probabilities[issued.at(k)] = *p;
        }
      }
      a.Confidence = w.Confidence;
    } else {
      return InvalidResponse();
    }
    // From here on the answer goes by the caller's own question ID instead of its position.
    out.Answers[q.ID] = std::move(a);
  }
  // The checks above compare wire fields with questions; this last one runs on the restored
  // answers as a set, with the model and usage.
  sd::Request req{consumer, state, questions};
  if (!sd::ValidateAnswers(req, model, out.Answers, out.Usage)) return InvalidResponse();
  return out;
}

sd::ProviderResult ToProviderResult(Restored r) {
  return sd::ProviderResult{std::move(r.Model), std::move(r.Answers), r.Usage};
}

std::string EncodeBody(const json::Value& body) { return sd::CompactJSON(body); }

Error ValidatePayload(const std::string& consumer, const std::string& state,
                      const std::vector<sd::Question>& questions) {
  // The real model name is not known yet, so a name of 128 characters is measured in its place. A
  // shorter plain name gives a smaller body, so it fits whenever this one does.
  ZV_ASSIGN_OR_RETURN(Encoded e, Encode(std::string(128, 'm'), consumer, state, questions));
  if (EncodeBody(PayloadJSON(e.Payload)).size() > sd::RequestLimit(consumer))
    return sd::MakeProviderError("wire_request_too_large");
  return {};
}

// An empty transport falls back to httpx::Do; passing one replaces the network call and leaves the
// rest of Exchange as it is.
HTTPClient NewHTTPClient(Transport transport) {
  if (!transport) transport = [](const ctx::Context& ctx, const httpx::Request& req) { return httpx::Do(ctx, req); };
  return HTTPClient{std::move(transport)};
}

Result<std::string> Exchange(const ctx::Context& ctx, const HTTPClient& client, const std::string& method,
                             const std::string& url, const std::string& key, const std::optional<json::Value>& body,
                             size_t request_limit, size_t response_limit) {
  httpx::Request req;
  if (body) {
    req.body = EncodeBody(*body);
    // The limit applies to the encoded bytes and is checked before anything is sent.
    if (req.body.size() > request_limit) return sd::MakeProviderError("request_too_large");
  }
  if (!httpx::ParseURL(url).ok() || method.empty()) return Error::New("request_failed");
  req.method = method;
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
  // No time limit of the client's own: the caller's context bounds the call.
  req.timeout = std::chrono::milliseconds(0);
  // One byte more than allowed is read, and longer bodies are cut instead of failing. With a limit
  // of 1000, a body of 5000 arrives as 1001 bytes, enough for the size check below to tell it from
  // one of exactly 1000.
  req.max_body = static_cast<int64_t>(response_limit) + 1;
  req.truncate_body = true;
  Result<httpx::Response> resp = client.Send(ctx, req);
  // The transport's own error is reduced to a reason by SafeReason and not passed on as it is.
  if (!resp.ok()) return sd::MakeProviderError(sd::SafeReason(&ctx, resp.error()));
  const int status = resp->status;
  switch (status) {
    case 200:
      if (resp->body.size() > response_limit) return sd::MakeProviderError("response_too_large");
      return std::move(resp->body);
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      // With a Location header the reply is reported as a refused redirect, and no second request
      // is made here. Without one it counts as an ordinary provider failure.
      if (!resp->Header("Location").empty()) return sd::MakeProviderError("redirect_refused");
      return sd::MakeProviderError("provider_unavailable");
    case 400:
    case 404:
    case 422:
      // The reason is the same as in the default case; only the extra true sets these statuses
      // apart.
      return sd::MakeProviderError("provider_unavailable", true);
    case 401:
    case 403:
      return sd::MakeProviderError("authentication_failed");
    case 429:
      return sd::MakeProviderError("rate_limited");
    default:
      return sd::MakeProviderError("provider_unavailable");
  }
}

}  // namespace zv::systemone
