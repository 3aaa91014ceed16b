// The records, targets and previews of exported values.
#include "base/strutil/strutil.h"
#include "core/kitloader/explain.h"

namespace zv::kitloader {

// The switch names each enumerator, so the empty text after it is reached only by a value outside
// the enum.
std::string_view OperatorText(ExplainOperator op) {
  switch (op) {
    case ExplainOperator::Base:
      return "base";
    case ExplainOperator::Override:
      return "override";
    case ExplainOperator::Append:
      return "append";
    case ExplainOperator::Merge:
      return "merge";
    case ExplainOperator::UserOverride:
      return "user_override";
  }
  return "";
}

// Matches a word anywhere in the key, so "GitHub_Token" looks secret and so does "max_tokens".
// Only the key is lowered, so the words in the table must themselves stay in lower case.
bool LooksSecret(std::string_view key) {
  static const char* const kWords[] = {"secret",  "token",  "password",     "credential",
                                       "api_key", "apikey", "authorization"};
  std::string lower = strutil::ToLower(key);
  for (const char* w : kWords)
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

namespace {

// Builds a masked copy and leaves v as it is. Under a key that looks secret the whole value
// becomes "***", a map or list included, and the descent stops there. List items have no key of
// their own, so only the keys above or inside them decide.
Value Mask(const Value& v) {
  if (v.is_map()) {
    Value::Map out;
    for (const auto& [k, item] : v.as_map())
      out.emplace(k, LooksSecret(k) ? Value::String("***") : Mask(item));
    return Value::MakeMap(std::move(out));
  }
  if (v.is_list()) {
    Value::List out;
    out.reserve(v.as_list().size());
    for (const Value& item : v.as_list()) out.push_back(Mask(item));
    return Value::MakeList(std::move(out));
  }
  return v;
}

constexpr size_t kPreviewBytes = 240;

}  // namespace

std::string PreviewValue(const Value& v, bool mask_whole) {
  Value masked = mask_whole ? Value::String("***") : Mask(v);
  json::Value j;
  // Both this way out and the JSON one below work from the masked copy.
  if (!ToJSON(masked, &j)) return PlainText(masked);
  std::string text = json::Compact(j);
  // Text of exactly 240 bytes stays whole; 241 bytes become 240 and the three dots, 243 in all.
  if (text.size() > kPreviewBytes) {
    text.resize(kPreviewBytes);
    text += "...";
  }
  return text;
}

std::string AdapterTargetOf(const Value& v) {
  if (!v.is_map()) return "all";
  // The first of these keys that gives some text wins. An empty or unusable one does not end the
  // search: with target "" and adapters ["a", "b"] the result is "a,b".
  for (const char* key : {"target", "targets", "adapter", "adapters"}) {
    const Value* m = v.Get(key);
    if (m == nullptr) continue;
    std::string got;
    if (m->is_string()) {
      got = m->as_string();
    } else if (m->is_list()) {
      std::vector<std::string> parts;
      // Items that are not text, or are empty, are left out; when none remains, the join is empty
      // and the next key is tried.
      for (const Value& e : m->as_list())
        if (e.is_string() && !e.as_string().empty()) parts.push_back(e.as_string());
      got = strutil::Join(parts, ",");
    }
    if (!got.empty()) return got;
  }
  return "all";
}

json::Value ExplainRecord::ToJSON() const {
  json::Object o;
  o.Append("item_type", ItemType);
  o.Append("item_key", ItemKey);
  o.Append("kit", Kit);
  o.Append("source_path", SourcePath);
  if (!Path.empty()) o.Append("path", Path);
  o.Append("operator", std::string(OperatorText(Operator)));
  o.Append("adapter_target", AdapterTarget);
  o.Append("preview", Preview);
  if (!BaselinePreview.empty()) o.Append("baseline_preview", BaselinePreview);
  o.Append("changed_from_baseline", ChangedFromBaseline);
  return json::Value(std::move(o));
}

json::Value KitToJSON(const Kit& kit) {
  json::Object exports;
  for (const auto& [kind, v] : kit.Exports) {
    json::Value j;
    // A value with no JSON form is shown as plain text, so its kind still appears among the
    // exports.
    if (!kitloader::ToJSON(v, &j)) j = json::Value(PlainText(v));
    exports.Append(kind, std::move(j));
  }
  json::Object o;
  o.Append("Name", kit.Name);
  o.Append("Version", kit.Version);
  o.Append("Description", kit.Description);
  o.Append("Extends", kit.Extends);
  o.Append("Exports", json::Value(std::move(exports)));
  return json::Value(std::move(o));
}

json::Value ExplainResult::ToJSON() const {
  json::Array recs;
  recs.reserve(Records.size());
  for (const ExplainRecord& r : Records) recs.push_back(r.ToJSON());
  json::Object o;
  // Kit is the member here, which hides the type of the same name.
  o.Append("kit", KitToJSON(Kit));
  o.Append("records", json::Value(std::move(recs)));
  return json::Value(std::move(o));
}

}  // namespace zv::kitloader
