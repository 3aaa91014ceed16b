#include "core/orchestrateplan/receipt.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include "base/json/prefix.h"
#include "base/strutil/strutil.h"

namespace zv::orchestrateplan {

namespace {

// The declared shape of a receipt member, for the key walk and the kind
// words of type messages.
enum class Kind { kBool, kInt, kFloat, kString, kList, kRecord };

struct Shape {
  Kind Of;
  const std::vector<std::pair<std::string_view, const Shape*>>* Fields = nullptr;
  const Shape* Element = nullptr;
};

const Shape kBoolShape{Kind::kBool};
const Shape kIntShape{Kind::kInt};
const Shape kFloatShape{Kind::kFloat};
const Shape kStringShape{Kind::kString};

const std::vector<std::pair<std::string_view, const Shape*>> kObservationFields = {
    {"runtime", &kStringShape}, {"provider", &kStringShape}, {"model", &kStringShape},
    {"model_family", &kStringShape}, {"source", &kStringShape}};
const Shape kObservationShape{Kind::kRecord, &kObservationFields};
const std::vector<std::pair<std::string_view, const Shape*>> kUsageFields = {
    {"input_tokens", &kIntShape}, {"output_tokens", &kIntShape}, {"cost_usd", &kFloatShape}};
const Shape kUsageShape{Kind::kRecord, &kUsageFields};
const std::vector<std::pair<std::string_view, const Shape*>> kArtifactFields = {
    {"path", &kStringShape}, {"sha256", &kStringShape}, {"from_job", &kStringShape},
    {"from_path", &kStringShape}};
const Shape kArtifactShape{Kind::kRecord, &kArtifactFields};
const Shape kArtifactsShape{Kind::kList, nullptr, &kArtifactShape};
const std::vector<std::pair<std::string_view, const Shape*>> kReceiptFields = {
    {"observed", &kObservationShape}, {"arbiter_verdict", &kStringShape},
    {"interventions", &kIntShape},    {"usage", &kUsageShape},
    {"attempt_id", &kStringShape},    {"success", &kBoolShape},
    {"settled", &kBoolShape},         {"error_class", &kStringShape},
    {"artifacts", &kArtifactsShape}};
const Shape kReceiptShape{Kind::kRecord, &kReceiptFields};

const char* KindWords(const Shape& s) {
  switch (s.Of) {
    case Kind::kBool:
      return "a boolean";
    case Kind::kInt:
      return "an integer";
    case Kind::kFloat:
      return "a number";
    case Kind::kList:
      return "an array";
    case Kind::kString:
      return "a string";
    case Kind::kRecord:
      break;
  }
  return "an object";
}

// The JSON kind of a value found, as type messages name it.
const char* FoundKind(const json::Value& v) {
  switch (v.type()) {
    case json::Type::Bool:
      return "bool";
    case json::Type::Number:
      return "number";
    case json::Type::String:
      return "string";
    case json::Type::Array:
      return "array";
    case json::Type::Object:
      return "object";
    case json::Type::Null:
      break;
  }
  return "null";
}

Error ReceiptErr(std::string reason, std::string field, std::string message) {
  return Error::Typed(std::move(message), ReceiptError{reason, std::move(field)})
      .WithRemediation(reason, {std::string(kReceiptHelpStep)});
}

Error Malformed(std::string message) { return ReceiptErr("receipt_malformed", "", std::move(message)); }

const Shape* FieldShape(const Shape& record, std::string_view key) {
  for (const auto& [name, shape] : *record.Fields) {
    if (name == key) return shape;
  }
  return nullptr;
}

bool IntFits(const std::string& literal) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  return ec == std::errc() && p == literal.data() + literal.size();
}

bool FloatFits(const std::string& literal) {
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(literal.c_str(), &end);
  if (end != literal.c_str() + literal.size()) return false;
  return !(errno == ERANGE && std::isinf(d));
}

// Key and number checks in document order; a value whose shape does not
// match its member is left for the typed pass, which names the mismatch.
Error CheckKeys(const json::Value& v, const Shape& shape, const std::string& path) {
  if (v.is_number()) {
    bool fits = true;
    if (shape.Of == Kind::kInt) fits = IntFits(v.number_text());
    if (shape.Of == Kind::kFloat) fits = FloatFits(v.number_text());
    if (!fits) {
      return ReceiptErr("receipt_field_type", path,
                        fmt::format("receipt field {} must be {} within range, got {}",
                                    strutil::Quote(path), KindWords(shape), v.number_text()));
    }
    return {};
  }
  if (v.is_object() && shape.Of == Kind::kRecord) {
    std::unordered_set<std::string_view> seen;
    for (const auto& [key, member] : v.as_object().members()) {
      std::string full = path.empty() ? key : path + "." + key;
      const Shape* fs = FieldShape(shape, key);
      if (fs == nullptr) {
        return ReceiptErr("receipt_unknown_field", full,
                          fmt::format("receipt field {} is not recognized", strutil::Quote(full)));
      }
      if (!seen.insert(key).second) {
        return ReceiptErr(
            "receipt_duplicate_field", full,
            fmt::format("receipt field {} appears more than once", strutil::Quote(full)));
      }
      if (auto err = CheckKeys(member, *fs, full)) return err;
    }
    return {};
  }
  if (v.is_array() && shape.Of == Kind::kList) {
    const auto& items = v.as_array();
    for (size_t i = 0; i < items.size(); ++i) {
      if (auto err = CheckKeys(items[i], *shape.Element, fmt::format("{}[{}]", path, i))) {
        return err;
      }
    }
  }
  return {};
}

// The typed pass: the first member whose value is of another kind than its
// declared type, by the path without indexes. Null leaves a member as it is.
Error TypeMismatch(const json::Value& v, const Shape& shape, const std::string& path) {
  if (v.is_null()) return {};
  bool match = false;
  switch (shape.Of) {
    case Kind::kBool:
      match = v.is_bool();
      break;
    case Kind::kInt:
    case Kind::kFloat:
      match = v.is_number();
      break;
    case Kind::kString:
      match = v.is_string();
      break;
    case Kind::kList:
      match = v.is_array();
      break;
    case Kind::kRecord:
      match = v.is_object();
      break;
  }
  if (!match) {
    if (path == "success") {
      return ReceiptErr(
          "receipt_success_not_boolean", "success",
          fmt::format("receipt field \"success\" must be a JSON boolean, got {}", FoundKind(v)));
    }
    if (path.empty()) return Malformed("receipt must be a JSON object");
    return ReceiptErr("receipt_field_type", path,
                      fmt::format("receipt field {} must be {}, got {}", strutil::Quote(path),
                                  KindWords(shape), FoundKind(v)));
  }
  if (shape.Of == Kind::kRecord) {
    for (const auto& [key, member] : v.as_object().members()) {
      const Shape* fs = FieldShape(shape, key);
      if (fs == nullptr) continue;
      if (auto err = TypeMismatch(member, *fs, path.empty() ? key : path + "." + key)) return err;
    }
  } else if (shape.Of == Kind::kList) {
    for (const auto& item : v.as_array()) {
      if (auto err = TypeMismatch(item, *shape.Element, path)) return err;
    }
  }
  return {};
}

std::string Str(const json::Value& o, std::string_view key) { return o.GetString(key); }

std::optional<int64_t> Int(const json::Value& o, std::string_view key) {
  const json::Value* v = o.Get(key);
  int64_t out = 0;
  if (v == nullptr || !v->GetInt64(&out)) return std::nullopt;
  return out;
}

std::optional<double> Float(const json::Value& o, std::string_view key) {
  const json::Value* v = o.Get(key);
  double out = 0;
  if (v == nullptr || !v->GetDouble(&out)) return std::nullopt;
  return out;
}

bool FieldValue(Error* out, std::string field, std::string message) {
  *out = ReceiptErr("receipt_field_value", std::move(field), std::move(message));
  return true;
}

// Decodes one UTF-8 sequence at s[i]; invalid bytes read as U+FFFD, one
// byte at a time.
char32_t NextRune(std::string_view s, size_t* i) {
  unsigned char c = s[*i];
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || *i + len > s.size()) {
    ++*i;
    return 0xFFFD;
  }
  char32_t r = len == 1 ? c : c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = s[*i + k];
    if ((cc >> 6) != 2) {
      ++*i;
      return 0xFFFD;
    }
    r = (r << 6) | (cc & 0x3F);
  }
  *i += len;
  return r;
}

}  // namespace

bool ValidLabel(std::string_view text) {
  if (text.size() > 256) return false;
  size_t i = 0;
  while (i < text.size()) {
    char32_t r = NextRune(text, &i);
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029) return false;
  }
  return true;
}

Error ValidateObservation(const Observation& o) {
  if (o.Source.empty()) return Error::New("observed identity requires an evidence source");
  for (const std::string* s : {&o.Runtime, &o.Provider, &o.Model, &o.ModelFamily, &o.Source}) {
    if (s->size() > 256 || s->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Error::New("invalid observed identity");
    }
  }
  return {};
}

Error ValidateReceipt(const Receipt& r) {
  Error err;
  if (!r.Settled &&
      FieldValue(&err, "settled",
                 "receipt field \"settled\" must be true to attest settled execution")) {
    return err;
  }
  if (r.Observed.has_value()) {
    if (auto oerr = ValidateObservation(*r.Observed)) {
      FieldValue(&err, "observed", "receipt field \"observed\": " + oerr.Message());
      return err;
    }
  }
  if (r.Interventions.has_value() && *r.Interventions < 0 &&
      FieldValue(&err, "interventions", "receipt field \"interventions\" must not be negative")) {
    return err;
  }
  if (r.Use.has_value()) {
    const Usage& u = *r.Use;
    std::optional<std::string> bad;
    if (u.InputTokens && *u.InputTokens < 0) {
      bad = "usage.input_tokens";
    } else if (u.OutputTokens && *u.OutputTokens < 0) {
      bad = "usage.output_tokens";
    } else if (u.CostUSD && *u.CostUSD < 0) {
      bad = "usage.cost_usd";
    }
    if (bad) {
      FieldValue(&err, *bad, fmt::format("receipt field {} must not be negative", strutil::Quote(*bad)));
      return err;
    }
  }
  if (!r.ArbiterVerdict.empty() && r.ArbiterVerdict != "pass" && r.ArbiterVerdict != "fail" &&
      r.ArbiterVerdict != "blocked") {
    FieldValue(&err, "arbiter_verdict",
               "receipt field \"arbiter_verdict\" must be \"pass\", \"fail\" or \"blocked\"");
    return err;
  }
  if (!ValidLabel(r.ErrorClass)) {
    FieldValue(&err, "error_class",
               "receipt field \"error_class\" must be at most 256 bytes without control "
               "characters or line breaks");
    return err;
  }
  return {};
}

Observation ObservationFromJSON(const json::Value& v) {
  return Observation{Str(v, "runtime"), Str(v, "provider"), Str(v, "model"),
                     Str(v, "model_family"), Str(v, "source")};
}

Usage UsageFromJSON(const json::Value& v) {
  return Usage{Int(v, "input_tokens"), Int(v, "output_tokens"), Float(v, "cost_usd")};
}

json::Value ObservationJSON(const Observation& o) {
  json::Object out;
  if (!o.Runtime.empty()) out.Append("runtime", o.Runtime);
  if (!o.Provider.empty()) out.Append("provider", o.Provider);
  if (!o.Model.empty()) out.Append("model", o.Model);
  if (!o.ModelFamily.empty()) out.Append("model_family", o.ModelFamily);
  out.Append("source", o.Source);
  return json::Value(std::move(out));
}

json::Value UsageJSON(const Usage& u) {
  json::Object out;
  if (u.InputTokens) out.Append("input_tokens", static_cast<long long>(*u.InputTokens));
  if (u.OutputTokens) out.Append("output_tokens", static_cast<long long>(*u.OutputTokens));
  if (u.CostUSD) out.Append("cost_usd", *u.CostUSD);
  return json::Value(std::move(out));
}

DecodedReceipt DecodeReceipt(std::string_view bytes) {
  DecodedReceipt out;
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  std::string_view trimmed = strutil::TrimSpace(bytes);
  if (trimmed.empty() || trimmed == "null") {
    out.Err = Malformed("receipt must be a JSON object");
    return out;
  }
  json::DecodeOptions opts;
  opts.keep_duplicate_keys = true;
  size_t end = 0;
  auto doc = json::DecodePrefix(bytes, &end, opts);
  if (!doc.ok()) {
    out.Err = Malformed("receipt is not valid JSON: " + doc.error().Message());
    return out;
  }
  if (auto err = CheckKeys(*doc, kReceiptShape, "")) {
    out.Err = err;
    return out;
  }
  if (end != bytes.size()) {
    out.Err = Malformed("receipt must contain exactly one JSON object");
    return out;
  }
  if (auto err = TypeMismatch(*doc, kReceiptShape, "")) {
    out.Err = err;
    return out;
  }
  const json::Value& v = *doc;
  Receipt& r = out.Value;
  if (const auto* o = v.Get("observed"); o && o->is_object()) r.Observed = ObservationFromJSON(*o);
  r.ArbiterVerdict = Str(v, "arbiter_verdict");
  r.Interventions = Int(v, "interventions");
  if (const auto* u = v.Get("usage"); u && u->is_object()) r.Use = UsageFromJSON(*u);
  r.AttemptID = Str(v, "attempt_id");
  if (const auto* s = v.Get("success"); s && s->is_bool()) r.Success = s->as_bool();
  if (const auto* s = v.Get("settled"); s && s->is_bool()) r.Settled = s->as_bool();
  r.ErrorClass = Str(v, "error_class");
  if (const auto* a = v.Get("artifacts"); a && a->is_array()) {
    for (const auto& item : a->as_array()) {
      r.Artifacts.push_back(Artifact{Str(item, "path"), Str(item, "sha256"), Str(item, "from_job"),
                                     Str(item, "from_path")});
    }
  }
  if (!r.Success.has_value()) {
    out.Err = ReceiptErr("receipt_success_missing", "success",
                         "receipt field \"success\" is required and must be true or false");
    return out;
  }
  out.Err = ValidateReceipt(r);
  return out;
}

Result<Receipt> BindReceiptAttempt(std::string_view attempt_id, const Receipt& receipt) {
  if (receipt.AttemptID.empty()) {
    Receipt bound = receipt;
    bound.AttemptID = std::string(attempt_id);
    return bound;
  }
  if (receipt.AttemptID == attempt_id) return receipt;
  return ReceiptErr("receipt_attempt_mismatch", "attempt_id",
                    "receipt field \"attempt_id\" does not match --attempt");
}

}  // namespace zv::orchestrateplan
