#include "secrets/secrets/manifest.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "base/ctx/context.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "platform/fsutil/modetext.h"
#include "platform/lockhome/lockhome.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/fingerprint.h"
#include "secrets/secrets/home.h"

namespace zv::secrets {

bool RedactionFingerprint::Usable() const {
  if (ValueLen <= 0) return false;
  return HMAC.empty() ? !SHA256.empty() : Key != nullptr;
}

std::string RedactionFingerprint::DigestKey() const {
  return HMAC.empty() ? "sha256:" + SHA256 : "hmac:" + HMAC;
}

Result<std::string> HomeManifestsDir() {
  ZV_ASSIGN_OR_RETURN(std::string home, ZolvaneHome());
  return pathx::Join({home, "diagnostics", "manifests"});
}

bool UsableManifestName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 128) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          c == '-' || c == '.' || c == '_'))
      return false;
  return true;
}

std::string SafeManifestStem(std::string_view prefix, std::string_view id) {
  std::string whole = std::string(prefix) + std::string(id);
  if (UsableManifestName(whole)) return whole;
  digest::Sha256 h;
  h.Update(id);
  return std::string(prefix) + h.HexDigest();
}

namespace {

json::Value RowValue(const RedactionFingerprint& r) {
  json::Object o;
  o.Set("name", r.Name);
  if (!r.SHA256.empty()) o.Set("sha256", r.SHA256);
  if (!r.HMAC.empty()) o.Set("hmac", r.HMAC);
  o.Set("valueLen", static_cast<long long>(r.ValueLen));
  if (!r.PrefixTag.empty()) o.Set("prefixTag", r.PrefixTag);
  return o;
}

struct ManifestDoc {
  std::string key_id;
  std::vector<RedactionFingerprint> rows;
};

Result<ManifestDoc> ParseManifest(std::string_view text) {
  ZV_ASSIGN_OR_RETURN(json::Value v, json::Decode(text));
  if (!v.is_object()) return Error::New("json: cannot unmarshal non-object into a manifest");
  ManifestDoc doc;
  if (const json::Value* k = v.Get("keyId")) {
    if (!k->is_string()) return Error::New("json: keyId is not a string");
    doc.key_id = k->as_string();
  }
  if (const json::Value* vals = v.Get("values"); vals && !vals->is_null()) {
    if (!vals->is_array()) return Error::New("json: values is not a list");
    for (const json::Value& e : vals->as_array()) {
      if (!e.is_object()) return Error::New("json: a manifest row is not an object");
      RedactionFingerprint r;
      for (auto [key, field] : {std::pair{"name", &r.Name}, std::pair{"sha256", &r.SHA256},
                                std::pair{"hmac", &r.HMAC}, std::pair{"prefixTag", &r.PrefixTag}}) {
        const json::Value* m = e.Get(key);
        if (m && !m->is_null() && !m->is_string())
          return Error::New(fmt::format("json: {} is not a string", key));
        if (m && m->is_string()) *field = m->as_string();
      }
      if (const json::Value* l = e.Get("valueLen"); l && !l->is_null() && !l->GetInt64(&r.ValueLen))
        return Error::New("json: valueLen is not an integer");
      doc.rows.push_back(std::move(r));
    }
  }
  return doc;
}

std::vector<RedactionFingerprint> Dedupe(std::vector<RedactionFingerprint> rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    std::string ka = a.DigestKey(), kb = b.DigestKey();
    return ka != kb ? ka < kb : a.Name < b.Name;
  });
  std::vector<RedactionFingerprint> out;
  for (RedactionFingerprint& r : rows) {
    if (!out.empty() && out.back().DigestKey() == r.DigestKey()) {
      RedactionFingerprint& kept = out.back();
      if (kept.ValueLen == r.ValueLen && !ParsePrefixTag(kept.PrefixTag, kept.ValueLen))
        kept.PrefixTag = r.PrefixTag;
      continue;
    }
    out.push_back(std::move(r));
  }
  return out;
}

Error PersistFile(const std::string& path, const std::string& session, const ManifestKey& key,
                  std::vector<RedactionFingerprint> rows) {
  auto lock = lockhome::AcquirePath(ctx::Context::Background(), path + ".lock",
                                    std::chrono::seconds(5));
  if (!lock.ok() && !errors::Is(lock.error(), lockhome::ErrUnsupported()))
    return Errorf("secrets: lock redaction manifest: {}", lock.error());
  auto existing = ReadFileDirect(path);
  if (existing.ok()) {
    auto doc = ParseManifest(existing.value());
    if (!doc.ok())
      return Errorf("secrets: existing redaction manifest {} is corrupt; refusing to overwrite it: {}",
                    path, doc.error());
    bool keyed = std::any_of(doc->rows.begin(), doc->rows.end(),
                             [](const auto& r) { return !r.HMAC.empty(); });
    if (keyed && doc->key_id != key.Id()) return Errorf("{}: {}", ErrManifestKeyedByOtherKey(), path);
    doc->rows.insert(doc->rows.end(), rows.begin(), rows.end());
    rows = std::move(doc->rows);
  } else if (!fsutil::IsNotExist(existing.error())) {
    return Errorf("secrets: read existing redaction manifest: {}", existing.error());
  }
  rows = Dedupe(std::move(rows));
  bool all_hmac = std::all_of(rows.begin(), rows.end(), [](const auto& r) { return !r.HMAC.empty(); });
  json::Array values;
  for (const auto& r : rows) values.push_back(RowValue(r));
  json::Object o;
  o.Set("schemaVersion", all_hmac ? 2 : 1);
  o.Set("sessionId", session);
  o.Set("keyId", key.Id());
  o.Set("values", json::Value(std::move(values)));
  json::EncodeOptions eo;
  eo.indent = "  ";
  std::string text = json::Encode(o, eo) + "\n";
  if (Error e = fsutil::WriteFileAtomicDurable(path, text, 0600))
    return Errorf("secrets: write redaction manifest: {}", e);
  return {};
}

}  // namespace

Result<std::string> PersistManifest(const RedactorSet* set, const std::string& dir,
                                    std::string_view session_id) {
  if (!set) return Error::New("secrets: no redactor set to persist");
  std::string session(strutil::TrimSpace(session_id));
  if (session.empty()) return Error::New("secrets: redaction manifest needs a session id");
  if (!UsableManifestName(session))
    return Errorf("secrets: session id {} is not a usable manifest name", strutil::Quote(session));
  ZV_ASSIGN_OR_RETURN(ManifestKeyRef key, EnsureManifestKey(dir));
  std::vector<RedactionFingerprint> rows;
  for (const auto& [form, name] : set->Forms()) {
    RedactionFingerprint r;
    r.Name = name;
    r.HMAC = key->Mac(form);
    r.ValueLen = static_cast<int64_t>(form.size());
    r.PrefixTag = FormatPrefixTag(key->PrefixTag(form));
    r.Key = key;
    rows.push_back(std::move(r));
  }
  std::string path = pathx::Join({dir, session + ".json"});
  Error e = PersistFile(path, session, *key, rows);
  if (e && errors::Is(e, ErrManifestKeyedByOtherKey())) {
    path = pathx::Join({dir, session + "." + key->Id() + ".json"});
    e = PersistFile(path, session, *key, std::move(rows));
  }
  if (e) return e;
  return path;
}

namespace {

std::string PathKind(const fsutil::FileInfo& info) {
  if (info.IsRegular()) return "regular file";
  if (info.IsSymlink()) return "symlink to a missing or non-directory target";
  std::string text = fsutil::ModeText(info.mode);
  return "non-directory (" + text + ")";
}

}  // namespace

LoadedFingerprints LoadRedactionFingerprints(const std::string& dir) {
  LoadedFingerprints out;
  auto listed = fsutil::ListDirNames(dir, {.keep_partial = true});
  if (!listed.ok()) {
    const Error& list_err = listed.error();
    auto info = fsutil::Lstat(dir);
    if (!info.ok()) {
      if (fsutil::IsNotExist(info.error())) return out;
      out.err = Errorf("secrets: inspect manifest directory: {}", info.error());
      return out;
    }
    if (info->IsDir() && fsutil::ErrnoOf(list_err) == ENOENT) return out;
    if (!info->IsDir()) {
      out.err = Errorf("secrets: read manifest directory: {} is a {}, not a directory: {}", dir,
                       PathKind(info.value()), list_err.Message());
      return out;
    }
    out.err = Errorf("secrets: read manifest directory: {}", list_err);
    return out;
  }
  std::vector<std::string> names;
  for (std::string& name : *listed) {
    auto st = fsutil::Stat(pathx::Join({dir, name}));
    if (st.ok() && st->IsDir()) continue;
    if (strutil::HasSuffix(name, ".json")) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  int unreadable = 0;
  bool key_loaded = false;
  ManifestKeyRef key;
  for (const std::string& name : names) {
    auto text = ReadFileDirect(pathx::Join({dir, name}));
    if (!text.ok()) {
      ++unreadable;
      continue;
    }
    auto doc = ParseManifest(text.value());
    if (!doc.ok()) {
      ++unreadable;
      continue;
    }
    bool keyed = std::any_of(doc->rows.begin(), doc->rows.end(),
                             [](const auto& r) { return !r.HMAC.empty(); });
    bool current = true;
    if (keyed) {
      if (!key_loaded) {
        key_loaded = true;
        auto k = LoadManifestKey(dir);
        if (k.ok()) key = k.value();
      }
      current = key && doc->key_id == key->Id();
      if (!current) ++unreadable;
    }
    for (RedactionFingerprint& r : doc->rows) {
      if (!r.HMAC.empty()) {
        if (!current) continue;
        r.Key = key;
      }
      out.rows.push_back(std::move(r));
    }
  }
  if (unreadable > 0) out.err = Errorf("secrets: {} manifest file(s) could not be read", unreadable);
  return out;
}

LoadedRedactor LoadReleasedValueRedactor(const std::string& home) {
  LoadedFingerprints loaded = LoadRedactionFingerprints(pathx::Join({home, "diagnostics", "manifests"}));
  LoadedRedactor out;
  out.err = loaded.err;
  if (!loaded.rows.empty()) {
    auto r = std::make_shared<FingerprintRedactor>(loaded.rows);
    out.redactor = r;
  }
  return out;
}

LoadedRedactor LoadHomeReleasedValueRedactor() {
  auto home = ZolvaneHome();
  if (!home.ok()) return {nullptr, home.error()};
  return LoadReleasedValueRedactor(home.value());
}

}  // namespace zv::secrets
