/*
 * Converts entries and manifests to JSON values and back. Writing cannot fail and simply nests
 * EntryJSON results in the file array. Reading stops at the first missing or wrongly typed member
 * and returns an error naming it, so a caller gets either a complete value or none.
 */
#include "install/skilltree/manifest_json.h"

#include "base/strutil/strutil.h"

namespace zv::skilltree {

namespace {

// Formerly stringMember.
Result<std::string> StringMember(const json::Value& v, std::string_view what,
                                 std::string_view key) {
  const json::Value* m = v.Get(key);
  // The null test must come first, because Get yields a null pointer for an absent member.
  if (!m || !m->is_string())
    return Errorf("skilltree: {} member {} is missing or not a string", what, strutil::Quote(key));
  return m->as_string();
}

}  // namespace

json::Value EntryJSON(const Entry& e) {
  return json::Object{{"path", e.Path}, {"mode", e.Mode}, {"size", e.Size}, {"sha256", e.SHA256}};
}

json::Value ManifestJSON(const Manifest& m) {
  json::Array files;
  files.reserve(m.Files.size());
  for (const Entry& e : m.Files) files.push_back(EntryJSON(e));
  return json::Object{{"schema", m.Schema},
                      {"digest", m.Digest},
                      {"modeSource", m.ModeSource},
                      {"files", json::Value(std::move(files))}};
}

Result<Entry> EntryFromJSON(const json::Value& v) {
  if (!v.is_object()) return Errorf("skilltree: entry is not an object");
  Entry e;
  ZV_ASSIGN_OR_RETURN(e.Path, StringMember(v, "entry", "path"));
  ZV_ASSIGN_OR_RETURN(e.Mode, StringMember(v, "entry", "mode"));
  ZV_ASSIGN_OR_RETURN(e.SHA256, StringMember(v, "entry", "sha256"));
  const json::Value* size = v.Get("size");
  // GetInt64 both tests the member and stores it in e.Size.
  if (!size || !size->GetInt64(&e.Size))
    return Errorf("skilltree: entry member \"size\" is missing or not an integer");
  return e;
}

Result<Manifest> ManifestFromJSON(const json::Value& v) {
  if (!v.is_object()) return Errorf("skilltree: manifest is not an object");
  Manifest m;
  ZV_ASSIGN_OR_RETURN(m.Schema, StringMember(v, "manifest", "schema"));
  // Checked before the other members are read, so a manifest of another schema is reported as such
  // and not as lacking a member this one expects.
  if (m.Schema != kSchema)
    return Errorf("skilltree: unsupported manifest schema {}", strutil::Quote(m.Schema));
  ZV_ASSIGN_OR_RETURN(m.Digest, StringMember(v, "manifest", "digest"));
  ZV_ASSIGN_OR_RETURN(m.ModeSource, StringMember(v, "manifest", "modeSource"));
  const json::Value* files = v.Get("files");
  if (!files || !files->is_array())
    return Errorf("skilltree: manifest member \"files\" is missing or not an array");
  for (const json::Value& f : files->as_array()) {
    auto e = EntryFromJSON(f);
    // Only entries that were read successfully are appended, so the current size is the zero-based
    // index of the failing one: after two good entries the message says "manifest file 2".
    if (!e.ok()) return Errorf("skilltree: manifest file {}: {}", m.Files.size(), e.error());
    m.Files.push_back(std::move(e).value());
  }
  return m;
}

}  // namespace zv::skilltree
