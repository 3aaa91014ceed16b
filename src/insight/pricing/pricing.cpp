/*
 * Reads price tables from JSON and turns token counts into dollars with them. Default loads the
 * compiled-in files once through Load, which hands each file to Parse and keeps the newest table
 * per provider in a Catalog. Parse stores prices under the name NormalizeModel gives, and Price
 * passes a requested name through the same function, so both sides must keep using it. Estimate
 * and UnpricedModels both look prices up through Price and ignore rows without tokens.
 */
#include "insight/pricing/pricing.h"

#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"

namespace zv::pricing {
namespace {

// The highest rate accepted in any lane, in dollars per million tokens; the limit itself is
// allowed.
constexpr double kMaxPrice = 10000;

// Accepts a lowercase letter followed by lowercase letters, digits and hyphens. An empty text
// fails, which is how a missing provider is caught in Parse.
bool IsLowerId(std::string_view s) {
  if (s.empty() || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Checks the shape first, so the stoi calls below see only digits, and then the calendar:
// 2024-02-29 passes, 2023-02-29 and 2024-04-31 do not. The fixed width is also what lets Load
// compare dates as text.
bool IsDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  const int y = std::stoi(std::string(s.substr(0, 4)));
  const int m = std::stoi(std::string(s.substr(5, 2)));
  const int d = std::stoi(std::string(s.substr(8, 2)));
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The Gregorian rule: 2000 is a leap year, 1900 is not.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// Refuses members outside the allowed keys, as a strict decoder would.
Error OnlyKeys(const json::Object& o, std::initializer_list<std::string_view> keys) {
  for (const auto& m : o) {
    bool known = false;
    for (std::string_view k : keys) known = known || m.first == k;
    if (!known) return Error::New(fmt::format("json: unknown field {}", strutil::Quote(m.first)));
  }
  return {};
}

// An absent or null member reads as an empty text, not an error; Parse then refuses the empty text
// where a value is needed.
Result<std::string> StringMember(const json::Object& o, std::string_view key) {
  const json::Value* v = o.Find(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string())
    return Error::New(fmt::format("json: cannot unmarshal into field {} of type string", key));
  return v->as_string();
}

Result<ModelPrice> ParsePrice(const json::Value& v) {
  if (!v.is_object()) return Error::New("json: cannot unmarshal into a price object");
  const json::Object& o = v.as_object();
  ZV_TRY_STATUS(OnlyKeys(o, {"input_per_million", "output_per_million", "cache_read_per_million",
                             "cache_write_per_million"}));
  ModelPrice p;
  // Pairs each key with the field it fills, so the four lanes share the same checks. The pointers
  // lead into p, which has to outlive the loop.
  const std::pair<const char*, double*> lanes[] = {
      {"input_per_million", &p.InputPerMillion},
      {"output_per_million", &p.OutputPerMillion},
      {"cache_read_per_million", &p.CacheReadPerMillion},
      {"cache_write_per_million", &p.CacheWritePerMillion},
  };
  for (const auto& [key, out] : lanes) {
    const json::Value* f = o.Find(key);
    // A free lane must be written as 0; leaving it out is an error, so a forgotten price cannot
    // pass as free.
    if (f == nullptr || f->is_null()) return Error::New(fmt::format("{} is required", key));
    double x = 0;
    if (!f->is_number() || !f->GetDouble(&x))
      return Error::New(fmt::format("json: cannot unmarshal into field {} of type float64", key));
    // The finite test is needed for NaN, which would slip through both comparisons.
    if (!std::isfinite(x) || x < 0 || x > kMaxPrice)
      return Error::New(fmt::format("{} {} must be between 0 and {}", key, x,
                                    static_cast<int>(kMaxPrice)));
    *out = x;
  }
  return p;
}

}  // namespace

// The steps depend on their order: the tag and the version go first, so that a date stamp before
// them is then at the end. "Claude-Opus-4.1-20250805[1m]" loses "[1m]", then "-20250805", and ends
// as "claude-opus-4-1".
std::string NormalizeModel(std::string_view model) {
  std::string s = strutil::ToLower(strutil::TrimSpace(model));
  // A context-size tag such as "[1m]" at the very end.
  if (!s.empty() && s.back() == ']') {
    size_t open = s.rfind('[');
    // Cuts only when the last "[" is closed by the final character and not earlier: "a[1]b]" stays
    // as it is.
    if (open != std::string::npos && s.find(']', open) == s.size() - 1) s.resize(open);
  }
  if (size_t at = s.find('@'); at != std::string::npos) s.resize(at);
  // A release date without separators: "-20" and six more digits.
  if (s.size() >= 9) {
    // The last nine characters, a hyphen and eight digits starting with 20. A hyphenated date such
    // as "-2025-08-05" does not match and stays in the name.
    std::string_view tail(s.data() + s.size() - 9, 9);
    bool stamp = tail[0] == '-' && tail[1] == '2' && tail[2] == '0';
    for (size_t i = 3; stamp && i < 9; ++i) stamp = tail[i] >= '0' && tail[i] <= '9';
    if (stamp) s.resize(s.size() - 9);
  }
  for (char& c : s)
    if (c == '.') c = '-';
  return s;
}

// Works in stages: JSON syntax, allowed keys, member types, then values, and the models last. The
// first problem ends it, and the message carries the file's base name.
Result<Table> Parse(std::string_view name, std::string_view bytes) {
  const std::string base = pathx::Base(name);
  auto fail = [&](const std::string& what) {
    return Error::New(fmt::format("pricing: {}: {}", base, what));
  };
  auto doc = json::Decode(bytes);
  if (!doc.ok()) {
    // The decoder's own wording is matched to give a plainer message. If that wording changes, the
    // error still comes out, through the general branch below.
    if (doc.error().Message().find("after top-level value") != std::string::npos)
      return fail("trailing data after the table");
    return Errorf("pricing: {}: {}", base, doc.error());
  }
  if (!doc->is_object()) return fail("json: cannot unmarshal into a price table");
  const json::Object& o = doc->as_object();
  if (Error e = OnlyKeys(o, {"$schema", "provider", "as_of", "currency", "models"}))
    return Errorf("pricing: {}: {}", base, e);
  // Checks the types of all four text members up front, so the later dereferences of StringMember
  // cannot meet an error. "$schema" is checked here but not kept.
  for (const char* key : {"$schema", "provider", "as_of", "currency"})
    if (auto v = StringMember(o, key); !v.ok()) return Errorf("pricing: {}: {}", base, v.error());
  const json::Value* models = o.Find("models");
  if (models != nullptr && !models->is_null() && !models->is_object())
    return fail("json: cannot unmarshal into field models of type map");
  Table t;
  t.Provider = *StringMember(o, "provider");
  t.AsOf = *StringMember(o, "as_of");
  t.Currency = *StringMember(o, "currency");
  if (!IsLowerId(t.Provider))
    return fail(fmt::format("provider {} must be a lowercase id", strutil::Quote(t.Provider)));
  if (!IsDate(t.AsOf))
    return fail(fmt::format("as_of {} must be a YYYY-MM-DD date", strutil::Quote(t.AsOf)));
  // The expected name is built from the contents, not split out of the file name, so a provider id
  // may itself contain hyphens.
  const std::string want = t.Provider + "-" + t.AsOf + ".json";
  if (base != want) return fail("file name must be " + want);
  if (t.Currency != "USD")
    return fail(fmt::format("currency {} is not USD", strutil::Quote(t.Currency)));
  if (models == nullptr || !models->is_object() || models->as_object().empty())
    return fail("models must list at least one model");
  for (const auto& m : models->as_object()) {
    std::string key = NormalizeModel(m.first);
    if (key.empty()) return fail("empty model name");
    // Two spellings of one model, such as "x-4.1" and "x-4-1", would share a key, and one price
    // would silently win; the file is refused instead.
    if (t.models_.count(key))
      return fail(fmt::format("model {} duplicates another entry once normalized",
                              strutil::Quote(m.first)));
    auto price = ParsePrice(m.second);
    if (!price.ok())
      return Errorf("pricing: {}: model {}: {}", base, strutil::Quote(m.first), price.error());
    t.models_.emplace(std::move(key), *price);
  }
  return t;
}

// Null when the model has no price. The pointer leads into this table and is valid only as long as
// the table is.
const ModelPrice* Table::Price(std::string_view model) const {
  auto it = models_.find(NormalizeModel(model));
  return it == models_.end() ? nullptr : &it->second;
}

std::pair<double, bool> Table::Estimate(const std::vector<ModelTokens>& rows) const {
  double sum = 0;
  for (const ModelTokens& r : rows) {
    // A row without tokens costs nothing whatever its model, so an unknown name there does not
    // spoil the estimate.
    if (r.tokens.Total() == 0) continue;
    const ModelPrice* p = Price(r.Model);
    if (p == nullptr) return {0, false};
    // Tokens times dollars per million gives millionths of a dollar directly: 1000 input tokens at
    // 3 add 3000, which the return below turns into 0.003.
    sum += ((static_cast<double>(r.tokens.Input) * p->InputPerMillion +
             static_cast<double>(r.tokens.Output) * p->OutputPerMillion) +
            static_cast<double>(r.tokens.CacheRead) * p->CacheReadPerMillion) +
           static_cast<double>(r.tokens.CacheWrite) * p->CacheWritePerMillion;
  }
  // The sum is in millionths of a dollar: whole millionths, halves away from
  // zero.
  return {std::round(sum) / 1e6, true};
}

// One name per row, in row order, so a model that occurs in two rows is listed twice.
std::vector<std::string> Table::UnpricedModels(const std::vector<ModelTokens>& rows) const {
  std::vector<std::string> out;
  for (const ModelTokens& r : rows)
    if (r.tokens.Total() != 0 && Price(r.Model) == nullptr)
      out.emplace_back(strutil::TrimSpace(r.Model));
  return out;
}

const Table* Catalog::Find(std::string_view provider) const {
  auto it = tables_.find(provider);
  return it == tables_.end() ? nullptr : &it->second;
}

Result<Catalog> Load(const std::map<std::string, std::string>& files, std::string_view dir) {
  Catalog c;
  const std::string prefix = std::string(dir) + "/";
  for (const auto& [path, bytes] : files) {  // map order: ascending names
    // The prefix ends in a slash, so "data/a.json" matches the directory "data" and "data2/a.json"
    // does not. Files in deeper folders are left out by the next check.
    if (path.compare(0, prefix.size(), prefix) != 0) continue;
    std::string_view rest = std::string_view(path).substr(prefix.size());
    if (rest.find('/') != std::string_view::npos || pathx::Ext(rest) != ".json") continue;
    ZV_ASSIGN_OR_RETURN(Table t, Parse(rest, bytes));
    auto it = c.tables_.find(t.Provider);
    if (it == c.tables_.end()) {
      c.tables_.emplace(t.Provider, std::move(t));
    } else if (t.AsOf > it->second.AsOf) {
      it->second = std::move(t);
    }
  }
  return c;
}

// The result is allocated once and not freed, so the catalog pointer stays valid until the process
// ends. call_once makes concurrent first calls wait for the same load.
Result<const Catalog*> Default() {
  static std::once_flag once;
  static Result<Catalog>* loaded = nullptr;
  std::call_once(once, [] { loaded = new Result<Catalog>(Load(CompiledTables(), "data")); });
  if (!loaded->ok()) return loaded->error();
  return &loaded->value();
}

}  // namespace zv::pricing
