/*
 * Turns the bytes of a marketplace document into a MarketplaceJSON and back into text. Reading
 * runs from ParseDocument into DecodeMarketplaceJSON, which hands the owner and the plugin entries
 * to their own decoders; the first failure ends the read. Members outside the model are kept in
 * extraFields at their own level, and the Value builders start from those and set the modelled
 * members on top, so a load, edit and encode carries foreign members through. The file also works
 * out which marketplace name a project uses. Nothing here writes to disk.
 */
#include "adapters/claude_code/plugin_marketplace.h"

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "platform/fsutil/file.h"
#include "base/strutil/strutil.h"

namespace zv::claude_code {

namespace {

std::string Q(std::string_view s) { return strutil::Quote(s); }

// True for the empty string as well, since the search then finds nothing; the plugin entry decoder
// relies on that to refuse both "" and "  " as a name.
bool BlankText(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == s.npos; }

Error TypeMismatch(const json::Value& v, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into {}", json::TypeName(v), want);
}

// The members of an object document; null fails with "<label> must be an
// object", other kinds as the JSON reader would name them.
Result<json::Object> DecodeObject(const json::Value& v, std::string_view label) {
  if (v.is_null()) return Errorf("{} must be an object", label);
  if (!v.is_object()) return TypeMismatch(v, "object");
  return v.as_object();
}

// The named member as text; absent leaves it empty.
Status DecodeTextField(const json::Object& o, std::string_view key, std::string* out) {
  const json::Value* v = o.Find(key);
  // Success with *out untouched, so callers that require the member must test for it themselves.
  if (v == nullptr) return {};
  if (v->is_null()) return Errorf("marketplace field {} must not be null", Q(key));
  if (!v->is_string()) return Errorf("marketplace field {}: {}", Q(key), TypeMismatch(*v, "string"));
  *out = v->as_string();
  return {};
}

json::Object Sorted(json::Object o) {
  o.SortKeys();
  return o;
}

std::string_view DropBOM(std::string_view data) {
  // substr shortens its count at the end of the data, so input of fewer than three bytes just
  // fails the comparison.
  if (data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
  return data;
}

Result<MarketplaceJSON> ParseDocument(std::string_view bytes, const std::string& path) {
  auto v = json::Decode(DropBOM(bytes));
  if (!v.ok()) return Errorf("parse {}: {}", path, v.error());
  if (v->is_null()) return Errorf("parse {}: marketplace JSON must be an object", path);
  if (!v->is_object()) return Errorf("parse {}: {}", path, TypeMismatch(*v, "object"));
  // Looks for nulls in all three members before any of them is decoded, so a null is reported
  // ahead of other faults: {"name": 5, "owner": null} fails on owner here, while the decoder alone
  // would have stopped at the type of name.
  for (std::string_view key : {"name", "owner", "plugins"}) {
    const json::Value* m = v->as_object().Find(key);
    if (m != nullptr && m->is_null())
      return Errorf("parse {}: marketplace field {} must not be null", path, Q(key));
  }
  auto doc = DecodeMarketplaceJSON(*v);
  if (!doc.ok()) return Errorf("parse {}: {}", path, doc.error());
  return doc;
}

}  // namespace

Result<MarketplaceOwner> DecodeMarketplaceOwner(const json::Value& v) {
  ZV_ASSIGN_OR_RETURN(json::Object o, DecodeObject(v, "marketplace owner"));
  MarketplaceOwner out;
  ZV_TRY_STATUS(DecodeTextField(o, "name", &out.Name));
  // The modelled name stays out of extraFields, so it has one home and an edit of Name cannot
  // compete with a stale copy.
  for (const auto& [k, m] : o)
    if (k != "name") out.extraFields.Set(k, m);
  return out;
}

Result<MarketplacePluginEntry> DecodeMarketplacePluginEntry(const json::Value& v) {
  ZV_ASSIGN_OR_RETURN(json::Object o, DecodeObject(v, "marketplace plugin"));
  MarketplacePluginEntry out;
  // Tested first because DecodeTextField accepts an absent member; without this a missing name
  // would be reported as an empty one.
  if (!o.Has("name")) return Errorf("marketplace plugin field {} is required", Q("name"));
  ZV_TRY_STATUS(DecodeTextField(o, "name", &out.Name));
  if (BlankText(out.Name)) return Errorf("marketplace plugin field {} must not be empty", Q("name"));
  const json::Value* src = o.Find("source");
  if (src == nullptr) return Errorf("marketplace plugin field {} is required", Q("source"));
  if (src->is_null()) return Errorf("marketplace plugin field {} must not be null", Q("source"));
  // Exactly one of Source and rawSource is filled. An object source is kept whole, because the
  // model does not interpret its members and must be able to write it back.
  if (src->is_string()) {
    out.Source = src->as_string();
  } else if (src->is_object()) {
    out.rawSource = *src;
  } else {
    return Errorf("marketplace plugin field {}: {}", Q("source"), TypeMismatch(*src, "string"));
  }
  // Only a text source of "" ends up here, as an object source always sets rawSource, even when it
  // is {}.
  if (out.Source.empty() && !out.rawSource)
    return Errorf("marketplace plugin field {} must not be empty", Q("source"));
  for (const auto& [k, m] : o)
    if (k != "name" && k != "source") out.extraFields.Set(k, m);
  return out;
}

Result<MarketplaceJSON> DecodeMarketplaceJSON(const json::Value& v) {
  ZV_ASSIGN_OR_RETURN(json::Object o, DecodeObject(v, "marketplace"));
  MarketplaceJSON out;
  ZV_TRY_STATUS(DecodeTextField(o, "name", &out.Name));
  // An absent owner is accepted and leaves the default one with an empty name; only an explicit
  // null or a malformed owner fails.
  if (const json::Value* owner = o.Find("owner")) {
    if (owner->is_null()) return Errorf("marketplace field {} must not be null", Q("owner"));
    auto decoded = DecodeMarketplaceOwner(*owner);
    if (!decoded.ok()) return Errorf("marketplace field {}: {}", Q("owner"), decoded.error());
    out.Owner = std::move(decoded).value();
  }
  if (const json::Value* plugins = o.Find("plugins")) {
    if (plugins->is_null()) return Errorf("marketplace field {} must not be null", Q("plugins"));
    if (!plugins->is_array())
      return Errorf("marketplace field {}: {}", Q("plugins"), TypeMismatch(*plugins, "array"));
    // One unreadable entry fails the whole document instead of being skipped, since a skipped
    // entry would vanish from the file at the next write. Entries keep their order, and duplicate
    // names are not rejected.
    for (const auto& e : plugins->as_array()) {
      auto decoded = DecodeMarketplacePluginEntry(e);
      if (!decoded.ok()) return Errorf("marketplace field {}: {}", Q("plugins"), decoded.error());
      out.Plugins.push_back(std::move(decoded).value());
    }
  }
  for (const auto& [k, m] : o)
    if (k != "name" && k != "owner" && k != "plugins") out.extraFields.Set(k, m);
  return out;
}

json::Value MarketplaceOwnerValue(const MarketplaceOwner& o) {
  json::Object out = o.extraFields;
  out.Set("name", o.Name);
  return Sorted(std::move(out));
}

json::Value MarketplacePluginEntryValue(const MarketplacePluginEntry& e) {
  json::Object out = e.extraFields;
  out.Set("name", e.Name);
  // Text wins when both forms are set, so code that switches an entry to an object source must
  // also clear Source. An entry built in code needs one of the two, or the decoder above will
  // refuse the result.
  if (!e.Source.empty())
    out.Set("source", e.Source);
  else if (e.rawSource)
    out.Set("source", *e.rawSource);
  else
    out.Set("source", "");
  return Sorted(std::move(out));
}

// The three modelled members are written even if the document read lacked them: {} comes back with
// an empty name, an owner holding an empty name, and an empty plugins array.
json::Value MarketplaceJSONValue(const MarketplaceJSON& m) {
  json::Object out = m.extraFields;
  out.Set("name", m.Name);
  out.Set("owner", MarketplaceOwnerValue(m.Owner));
  json::Array plugins;
  // Plugins stay in document order; sorting applies to the keys of objects, not to this array.
  for (const auto& e : m.Plugins) plugins.push_back(MarketplacePluginEntryValue(e));
  out.Set("plugins", json::Value(std::move(plugins)));
  return Sorted(std::move(out));
}

std::string EncodeMarketplaceJSON(const MarketplaceJSON& m) {
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  return json::Encode(MarketplaceJSONValue(m), opts);
}

// A readable document with a name decides alone, and any name but the legacy one maps to the
// project name: "acme" gives "zolvane-project". A missing, unreadable or nameless document falls
// through to the settings, whose own read and parse failures count as no evidence, so the caller
// gets a name in every case.
std::string ProjectMarketplaceNameAt(const std::string& project_dir) {
  const std::string legacy(kLocalMarketplaceName);
  auto doc = LoadMarketplaceJSONAt(pathx::Join({project_dir, std::string(kMarketplaceManifestRel)}),
                                   nullptr);
  if (doc.ok() && !doc->Name.empty())
    return doc->Name == legacy ? legacy : std::string(kProjectMarketplaceName);
  // No document to go by (a manual activation's settings alone): the name
  // the project's settings enable kit plugins under.
  auto text = fsutil::ReadFile(pathx::Join({project_dir, ".claude", "settings.json"}));
  auto settings = text.ok() ? json::Decode(*text) : Result<json::Value>(Error::New(""));
  const json::Value* enabled = settings.ok() ? settings->Get("enabledPlugins") : nullptr;
  bool old_name = false;
  if (enabled != nullptr && enabled->is_object())
    for (const auto& [key, value] : enabled->as_object()) {
      // rfind with position 0 can match only at the start, which makes this a prefix test. The
      // member's value is not looked at, so a plugin switched off still counts.
      if (key.rfind("zv-", 0) != 0) continue;
      if (strutil::HasSuffix(key, "@" + std::string(kProjectMarketplaceName)))
        return std::string(kProjectMarketplaceName);
      // The old name is only remembered, because a later key may carry the new one, which wins:
      // "zv-a@zolvane-local" followed by "zv-b@zolvane-project" gives "zolvane-project".
      if (strutil::HasSuffix(key, "@" + legacy)) old_name = true;
    }
  return old_name ? legacy : std::string(kProjectMarketplaceName);
}

Result<MarketplaceJSON> LoadMarketplaceJSONAt(const std::string& path,
                                              const ActivationFileSnapshot* snap) {
  auto r = ReadActivationFile(path, snap);
  if (!r.ok()) return Errorf("read {}: {}", path, r.error());
  // Only a file that does not exist counts as empty; one that exists with no bytes still goes to
  // the parser.
  if (!r->exists) return MarketplaceJSON{};
  return ParseDocument(r->data, path);
}

Result<LoadedMarketplace> LoadMarketplaceJSONForMutation(const std::string& path,
                                                         const ActivationFileSnapshot* snap) {
  // Without a snapshot there is no image to hand back, so input stays default-constructed.
  if (snap == nullptr) {
    ZV_ASSIGN_OR_RETURN(MarketplaceJSON doc, LoadMarketplaceJSONAt(path, nullptr));
    return LoadedMarketplace{std::move(doc), {}};
  }
  // The document is parsed from the captured image itself, not from a second read, so doc and
  // input cannot describe different states of the file.
  ZV_ASSIGN_OR_RETURN(ActivationFileImage img, CaptureActivationFileImage(snap, true));
  if (!img.exists) return LoadedMarketplace{MarketplaceJSON{}, img};
  ZV_ASSIGN_OR_RETURN(MarketplaceJSON doc, ParseDocument(img.data, path));
  // The image is moved only after parsing, which reads img.data through a view.
  return LoadedMarketplace{std::move(doc), std::move(img)};
}

}  // namespace zv::claude_code
