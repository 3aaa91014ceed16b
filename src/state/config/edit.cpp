// Edits of config.yaml documents that keep everything they do not change.

#include <fmt/format.h>

#include <algorithm>

#include "base/strutil/strutil.h"
#include "state/config/config.h"
#include "state/config/internal.h"
#include "platform/yamlx/tojson.h"

namespace zv::config {

namespace detail {

// Compares the exact text, so "Kit" is not owned although "kit" is.
bool IsOwned(std::string_view key) {
  const auto& owned = OwnedKeys();
  return std::find(owned.begin(), owned.end(), key) != owned.end();
}

// The pointer leads into doc itself, so doc must outlive it and its root must not be reassigned
// meanwhile. A null root really is replaced in doc, not just reported as empty.
Result<yamlx::Node*> RootMapping(yamlx::Document& doc) {
  if (!doc.root || doc.root->IsNull()) {
    doc.root = yamlx::Node::Mapping();
    return &*doc.root;
  }
  if (doc.root->IsMapping()) return &*doc.root;
  return Error::New("setup: config document is not a mapping");
}

}  // namespace detail

namespace {

// Existing entries win; mappings on both sides merge recursively; incoming
// keys the existing mapping lacks are appended in incoming order.
void MergeInto(yamlx::Node& existing, const yamlx::Node& incoming) {
  // With "kit: {default: a}" in the file and "kit: {default: b, channel: beta}" coming in, default
  // stays a and channel is appended. An existing scalar also stays when the incoming value is a
  // mapping.
  for (const yamlx::Pair& in : incoming.pairs()) {
    yamlx::Pair* have = existing.FindPair(in.key.text());
    if (!have) {
      existing.Append(in.key, in.value);
    } else if (have->value.IsMapping() && in.value.IsMapping()) {
      MergeInto(have->value, in.value);
    }
  }
}

// Removes path from m; true when something went. Parents left empty go too.
bool DeleteIn(yamlx::Node& m, const std::vector<std::string>& path, size_t i) {
  yamlx::Pair* p = m.FindPair(path[i]);
  if (!p) return false;
  if (i + 1 == path.size()) return m.Erase(path[i]);
  // A path that runs through a scalar names nothing to delete, so this is a plain false, not the
  // error UpsertConfigLeaf gives.
  if (!p->value.IsMapping()) return false;
  if (!DeleteIn(p->value, path, i + 1)) return false;
  // Runs as the recursion unwinds, innermost parent first. Deleting a.b.c, where c is alone in b
  // and b alone in a, removes b from a and then a from the root. A parent that was already empty
  // stays when nothing was removed below it.
  if (p->value.empty()) m.Erase(path[i]);
  return true;
}

}  // namespace

Result<std::string> MergeDocumentSections(std::string_view document,
                                          const std::map<std::string, json::Value>& sections) {
  // Returns before parsing, so without sections even a malformed document comes back as it is.
  if (sections.empty()) return std::string(document);
  auto doc = yamlx::Parse(document);
  if (!doc.ok()) return Errorf("setup: parse existing config for merge: {}", doc.error());
  ZV_ASSIGN_OR_RETURN(yamlx::Node * root, detail::RootMapping(*doc));
  yamlx::Node incoming = yamlx::Node::Mapping();
  for (const auto& [key, value] : sections)  // std::map: byte order
    incoming.Append(yamlx::Node::String(key), yamlx::FromJSON(value));
  MergeInto(*root, incoming);
  return yamlx::Emit(*doc);
}

Result<std::string> UpsertConfigLeaf(std::string_view document,
                                     const std::vector<std::string>& path,
                                     const yamlx::Node& value) {
  if (path.empty()) return Error::New("setup: empty config path");
  auto doc = yamlx::Parse(document);
  if (!doc.ok()) return Errorf("setup: parse config for upsert: {}", doc.error());
  ZV_ASSIGN_OR_RETURN(yamlx::Node * m, detail::RootMapping(*doc));
  // Walks the parents only and leaves m at the mapping that holds the leaf. For kit.channel the
  // loop runs once, for kit; a single-element path skips it and sets the key in the root. An error
  // on the way loses nothing, since only the parsed copy was changed.
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    yamlx::Pair* p = m->FindPair(path[i]);
    if (!p) {
      m = &m->Append(yamlx::Node::String(path[i]), yamlx::Node::Mapping());
      continue;
    }
    if (!p->value.IsMapping())
      return Errorf("setup: config path {} is not a mapping", strutil::Quote(path[i]));
    m = &p->value;
  }
  m->Set(path.back(), value);
  return yamlx::Emit(*doc);
}

Result<DeleteResult> DeleteConfigLeaf(std::string_view document,
                                      const std::vector<std::string>& path) {
  if (path.empty()) return Error::New("setup: empty config path");
  auto doc = yamlx::Parse(document);
  if (!doc.ok()) return Errorf("setup: parse config for delete: {}", doc.error());
  if (!doc->root) return DeleteResult{std::string(document), false};
  ZV_ASSIGN_OR_RETURN(yamlx::Node * root, detail::RootMapping(*doc));
  // Returns the input, not the emitted tree: emitting could change the layout, and RootMapping may
  // have put an empty mapping in place of a null root.
  if (!DeleteIn(*root, path, 0)) return DeleteResult{std::string(document), false};
  return DeleteResult{yamlx::Emit(*doc), true};
}

Result<yamlx::Node> JSONValueNode(std::string_view json_text) {
  // The JSON check has to come first, because YAML accepts more than JSON: a bare word such as abc
  // would parse below as a string. The YAML parse then supplies the node, which a decoded JSON
  // value could not do with its original quoting.
  if (!json::Decode(json_text).ok()) return Error::New("setup: value is not valid JSON");
  auto node = yamlx::ParseNode(json_text);
  if (!node.ok()) return Errorf("setup: parse JSON value: {}", node.error());
  return node;
}

}  // namespace zv::config
