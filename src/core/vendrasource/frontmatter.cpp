/*
 * Reads the YAML block between "---" lines at the head of a skill text, in two independent ways.
 * SkillExposure cuts the block out and FrontmatterExposure derives an exposure from two of its
 * keys; neither returns an error, and a doubtful block gives the automatic exposure with its
 * defaulted flag set. ParseFrontmatter turns the whole block into a JSON object through
 * NormalizeYaml and does report errors. Both ways normalize the text first, but SkillExposure
 * accepts blanks after the dashes and ParseFrontmatter does not.
 */
#include "core/vendrasource/frontmatter.h"

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <vector>

#include "base/strutil/strutil.h"

namespace zv::vendrasource {
namespace {

constexpr std::string_view kUserInvocable = "user-invocable";
constexpr std::string_view kDisableModel = "disable-model-invocation";
// Aliases may repeat a subtree; the map never grows past this many values.
constexpr size_t kMaxValues = 100000;

// Drops a leading UTF-8 byte order mark and the CR of each CRLF pair. A lone CR stays, so
// "a\r\r\nb" becomes "a\r\nb".
std::string NormalizedText(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

std::string_view TrimTrailingBlanks(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

exposure Automatic(bool defaulted) { return {std::string(kExposureAuto), defaulted}; }

// true or false only for a plain, untagged scalar of the core schema's forms.
std::optional<bool> PlainBool(const yamlx::Node* n) {
  // A null node means the key was absent; it gives the same empty answer as a quoted, tagged or
  // otherwise unusable value.
  if (n == nullptr || !n->IsScalar() || n->style() != yamlx::ScalarStyle::Plain || n->explicit_tag())
    return std::nullopt;
  const std::string& t = n->text();
  if (t == "true" || t == "True" || t == "TRUE") return true;
  if (t == "false" || t == "False" || t == "FALSE") return false;
  return std::nullopt;
}

bool Doubtful(const yamlx::Node& n) { return n.IsAlias() || !n.anchor().empty() || n.explicit_tag(); }

// The default text form of a scalar key: 1.0 is the number 1, written "1".
std::string KeyText(const yamlx::Node& key) {
  if (key.IsFloat()) {
    const std::optional<double> v = key.AsFloat();
    // Whole numbers below 1e21 are written without fraction or exponent; 1.5 stays "1.5" and 1e21
    // becomes "1e+21".
    if (v && std::isfinite(*v) && std::trunc(*v) == *v && std::fabs(*v) < 1e21) return fmt::format("{:.0f}", *v);
    if (v) return fmt::format("{}", *v);
  }
  if (key.IsInt()) {
    if (std::optional<int64_t> v = key.AsInt()) return std::to_string(*v);
  }
  if (key.IsBool()) return *key.AsBool() ? "true" : "false";
  if (key.IsNull()) return "null";
  return key.text();
}

struct converter {
  // Points into the parsed document, which must outlive the conversion.
  std::map<std::string, const yamlx::Node*> anchors;
  size_t values = 0;

  Result<json::Value> scalar(const yamlx::Node& n) {
    if (n.IsNull()) return json::Value();
    if (n.IsBool()) return json::Value(*n.AsBool());
    if (n.IsInt()) {
      if (std::optional<int64_t> v = n.AsInt()) return json::Value(static_cast<long long>(*v));
      // An integer that AsInt can't give as an int64 keeps its written digits as a JSON number
      // instead of losing precision as a double.
      return json::Value::NumberLiteral(n.text());
    }
    if (n.IsFloat()) {
      if (std::optional<double> v = n.AsFloat(); v && std::isfinite(*v)) return json::Value(*v);
      // JSON has no infinity or NaN, so these stay as their text.
      return json::Value(n.text());
    }
    return json::Value(n.text());
  }

  Result<json::Value> value(const yamlx::Node& n) {
    // Counts visits, not nodes: an alias to a list of three scalars costs five, one for itself,
    // one for the list and three for its items, each time it is used.
    if (++values > kMaxValues) return Error::New("frontmatter is too large to expand");
    // Recorded in document order, so an alias sees the latest anchor of that name before it.
    if (!n.anchor().empty()) anchors[n.anchor()] = &n;
    switch (n.kind()) {
      case yamlx::Kind::Alias: {
        auto it = anchors.find(n.text());
        if (it == anchors.end()) return Error::New("frontmatter is not valid YAML");
        return value(*it->second);
      }
      case yamlx::Kind::Sequence: {
        json::Array out;
        for (const yamlx::Node& item : n.items()) {
          ZV_ASSIGN_OR_RETURN(json::Value v, value(item));
          out.push_back(std::move(v));
        }
        return json::Value(std::move(out));
      }
      case yamlx::Kind::Mapping: {
        json::Object out;
        for (const yamlx::Pair& p : n.pairs()) {
          if (!p.key.IsScalar()) return Error::New("frontmatter is not valid YAML");
          const std::string key = KeyText(p.key);
          // Catches keys that differ in YAML but share a text form, such as 1 and 1.0, which both
          // become "1".
          if (out.Has(key)) return Errorf("frontmatter key {} appears twice", strutil::Quote(key));
          ZV_ASSIGN_OR_RETURN(json::Value v, value(p.value));
          out.Set(key, std::move(v));
        }
        return json::Value(std::move(out));
      }
      case yamlx::Kind::Scalar:
        break;
    }
    return scalar(n);
  }
};

}  // namespace

exposure SkillExposure(std::string_view skillMD) {
  const std::string text = NormalizedText(skillMD);
  const std::vector<std::string> lines = strutil::Split(text, "\n");
  // Without an opening line nothing was declared, so the default is not marked as a doubt; an
  // unclosed block below is.
  if (lines.empty() || TrimTrailingBlanks(lines[0]) != "---") return Automatic(false);
  for (size_t end = 1; end < lines.size(); ++end) {
    if (TrimTrailingBlanks(lines[end]) != "---") continue;
    std::string inner;
    for (size_t i = 1; i < end; ++i) {
      if (i > 1) inner.push_back('\n');
      inner.append(lines[i]);
    }
    if (inner.size() > kMaxFrontmatterBytes) return Automatic(true);
    return FrontmatterExposure(inner);
  }
  return Automatic(true);
}

exposure FrontmatterExposure(std::string_view text) {
  yamlx::ParseOptions opts;
  opts.allow_duplicate_keys = true;  // a repeated key is a doubt of its own
  opts.read_only = true;
  Result<yamlx::Document> doc = yamlx::Parse(text, opts);
  if (!doc.ok()) return Automatic(true);
  if (!doc->root) return Automatic(false);
  if (!doc->root->IsMapping()) return Automatic(true);
  const yamlx::Node* user = nullptr;
  const yamlx::Node* model = nullptr;
  for (const yamlx::Pair& p : doc->root->pairs()) {
    const yamlx::Node** slot = p.key.IsScalar() && p.key.text() == kUserInvocable ? &user
                               : p.key.IsScalar() && p.key.text() == kDisableModel ? &model
                                                                                    : nullptr;
    if (slot == nullptr) continue;
    // A second occurrence, an alias, an anchor or a tag makes either key doubtful and ends the
    // search; other keys are not looked at.
    if (*slot != nullptr || Doubtful(p.key) || Doubtful(p.value)) return Automatic(true);
    *slot = &p.value;
  }
  // Comparing the optional with false is true only for an explicit false, not for an empty answer.
  // Internal is tested first and so wins when both keys are set.
  if (PlainBool(user) == false) return {std::string(kExposureInternal), false};
  if (PlainBool(model) == true) return {std::string(kExposureExplicit), false};
  return Automatic(false);
}

const Error& ErrNoFrontmatter() {
  static const Error e = Error::Sentinel("no frontmatter");
  return e;
}

Result<json::Object> ParseFrontmatter(std::string_view skillMD) {
  const std::string text = NormalizedText(skillMD);
  if (text.rfind("---\n", 0) != 0) return ErrNoFrontmatter();
  const std::string_view rest = std::string_view(text).substr(4);
  // An empty block has no newline before its closing dashes, so the searches below would miss it.
  if (rest.rfind("---\n", 0) == 0 || rest == "---") return json::Object{};
  std::string_view front;
  if (size_t end = rest.find("\n---\n"); end != std::string_view::npos) {
    front = rest.substr(0, end);
  } else if (rest.size() >= 4 && rest.substr(rest.size() - 4) == "\n---") {
    front = rest.substr(0, rest.size() - 4);
  } else {
    return Error::New("frontmatter is not terminated");
  }
  if (front.size() > kMaxFrontmatterBytes) return Error::New("frontmatter exceeds its size cap");
  // A blank block counts as an empty object; passed on, it would have no mapping at its root and
  // be reported as invalid.
  if (front.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos) return json::Object{};
  yamlx::ParseOptions opts;
  opts.read_only = true;
  Result<yamlx::Document> doc = yamlx::Parse(front, opts);
  if (!doc.ok() || !doc->root || !doc->root->IsMapping())
    return Error::Wrapping("frontmatter is not valid YAML", doc.ok() ? std::vector<Error>{} : std::vector{doc.error()});
  Result<json::Value> map = NormalizeYaml(*doc->root);
  if (!map.ok()) return map.error();
  // The root was checked to be a mapping, and value turns a mapping into an object.
  return map->as_object();
}

// Each call starts with no anchors and a zero count, so an alias to an anchor outside node is an
// error.
Result<json::Value> NormalizeYaml(const yamlx::Node& node) { return converter{}.value(node); }

}  // namespace zv::vendrasource
