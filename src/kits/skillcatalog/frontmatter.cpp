// The SKILL.md front matter the catalog reads: its description and its
// keywords. A file without it, or with one that does not decode, simply
// gives a thinner row.
#include <optional>

#include "kits/skillcatalog/skillcatalog.h"
#include "platform/yamlx/yamlx.h"

namespace zv::skillcatalog {

namespace {

constexpr size_t kFrontmatterWindow = 65536;

// A scalar decodes into text whatever it resolves to; a collection does not.
std::optional<std::string> TextOf(const yamlx::Node& n) {
  if (!n.IsScalar()) return std::nullopt;
  if (n.IsNull()) return std::string();
  return n.text();
}

// The block between the opening line and the first "\n---", if any.
std::optional<std::string_view> Block(std::string_view text) {
  size_t open = 0;
  if (text.rfind("---\n", 0) == 0)
    open = 4;
  else if (text.rfind("---\r\n", 0) == 0)
    open = 5;
  else
    return std::nullopt;
  const size_t end = text.find("\n---", open);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(open, end - open);
}

// Formerly `decode`.
std::optional<frontmatter> DecodeFrontmatter(std::string_view yaml) {
  yamlx::ParseOptions opts;
  opts.read_only = true;
  auto doc = yamlx::Parse(yaml, opts);
  if (!doc.ok()) return std::nullopt;
  frontmatter fm;
  if (!doc->root || doc->root->IsNull()) return fm;
  if (!doc->root->IsMapping()) return std::nullopt;
  if (const yamlx::Node* d = doc->root->Get("description")) {
    auto text = TextOf(*d);
    if (!text) return std::nullopt;
    fm.Description = *text;
  }
  if (const yamlx::Node* k = doc->root->Get("keywords")) {
    if (k->IsSequence()) {
      for (const yamlx::Node& item : k->items()) {
        auto text = TextOf(item);
        if (!text) return std::nullopt;
        fm.Keywords.push_back(*text);
      }
    } else if (!k->IsNull()) {
      return std::nullopt;  // a single word is not a list of keywords
    }
  }
  return fm;
}

}  // namespace

frontmatter ParseFrontmatter(std::string_view bytes) {
  const std::string_view window = bytes.substr(0, std::min(bytes.size(), kFrontmatterWindow));
  const auto yaml = Block(window);
  if (!yaml) return {};
  return DecodeFrontmatter(*yaml).value_or(frontmatter{});
}

}  // namespace zv::skillcatalog
