#include "adapters/codex/ownership.h"

#include <algorithm>

#include "adapters/claude_code/fsx.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "runtime/fsutil/errors.h"
#include "runtime/fsutil/file.h"

namespace zv::codex {
namespace {

using strutil::Quote;

std::vector<std::string> StringList(const json::Value* v) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const json::Value& e : v->as_array())
    if (e.is_string()) out.push_back(e.as_string());
  return out;
}

std::map<std::string, std::string> StringMap(const json::Value* v) {
  std::map<std::string, std::string> out;
  if (!v || !v->is_object()) return out;
  for (const auto& [k, e] : v->as_object())
    if (e.is_string()) out[k] = e.as_string();
  return out;
}

void DedupSorted(std::vector<std::string>* list) {
  std::sort(list->begin(), list->end());
  list->erase(std::unique(list->begin(), list->end()), list->end());
}

json::Value ListValue(const std::vector<std::string>& list) {
  json::Array a;
  for (const std::string& s : list) a.emplace_back(s);
  return json::Value(std::move(a));
}

void AppendMap(json::Object* o, const char* key, const std::map<std::string, std::string>& m) {
  if (m.empty()) return;
  json::Object t;
  for (const auto& [k, v] : m) t.Append(k, json::Value(v));
  o->Append(key, json::Value(std::move(t)));
}

}  // namespace

void CodexOwnershipIndex::Dedup() {
  DedupSorted(&Paths);
  DedupSorted(&HookIDs);
}

Result<CodexOwnershipIndex> LoadCodexOwnershipIndex(const std::string& path) {
  CodexOwnershipIndex index;
  index.LineEndings = adapter::ReadLifecycleLineEndingHashes(pathx::Dir(path));
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return index;
    return Errorf("codex ownership: read {}: {}", Quote(path), data.error());
  }
  auto doc = json::Decode(*data);
  if (!doc.ok()) return Errorf("codex ownership: parse {}: {}", Quote(path), doc.error());
  if (doc->is_null())
    return Error::New("codex ownership: " + Quote(path) + ": null is not a valid ownership index");
  if (!doc->is_object())
    return Errorf("codex ownership: parse {}: {}", Quote(path),
                  Error::New(std::string("json: cannot unmarshal ") + json::TypeName(*doc) +
                             " into an ownership index"));
  index.Paths = StringList(doc->Get("paths"));
  index.PathHashes = StringMap(doc->Get("path_hashes"));
  index.HookIDs = StringList(doc->Get("hook_ids"));
  index.HookHashes = StringMap(doc->Get("hook_hashes"));
  index.PendingHashes = StringMap(doc->Get("pending_hashes"));
  index.DeferredHashes = StringMap(doc->Get("deferred_hashes"));
  return index;
}

std::string EncodeCodexOwnershipIndex(CodexOwnershipIndex index) {
  index.Dedup();
  json::Object o;
  o.Append("paths", ListValue(index.Paths));
  AppendMap(&o, "path_hashes", index.PathHashes);
  o.Append("hook_ids", ListValue(index.HookIDs));
  AppendMap(&o, "hook_hashes", index.HookHashes);
  AppendMap(&o, "pending_hashes", index.PendingHashes);
  AppendMap(&o, "deferred_hashes", index.DeferredHashes);
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  return json::Encode(json::Value(std::move(o)), opts);
}

bool CodexSiblingClaims::HookClaimsContent(const std::string& key, const std::string& hash) const {
  if (key.empty()) return false;
  if (UnhashedHooks.count(key)) return true;
  if (hash.empty()) return false;
  auto it = HookHashes.find(key);
  return it != HookHashes.end() && it->second.count(hash) != 0;
}

bool CodexSiblingClaims::HookClaimsAny(const std::string& key) const {
  if (key.empty()) return false;
  if (UnhashedHooks.count(key)) return true;
  auto it = HookHashes.find(key);
  return it != HookHashes.end() && !it->second.empty();
}

Result<CodexSiblingClaims> LoadSiblingCodexOwnershipClaims(const std::string& lifecycle_dir) {
  CodexSiblingClaims claims;
  const std::string clean = pathx::Clean(lifecycle_dir);
  const std::string parent = pathx::Dir(clean);
  const std::string own = pathx::Base(clean);
  auto entries = claude_code::ReadDirSorted(parent);
  if (!entries.ok()) {
    if (fsutil::IsNotExist(entries.error())) return claims;
    return Errorf("codex ownership: scan sibling installs {}: {}", Quote(parent),
                  entries.error());
  }
  for (const claude_code::DirEntry& e : *entries) {
    if (!e.is_dir || e.name == own) continue;
    auto index = LoadCodexOwnershipIndex(
        pathx::Join({parent, e.name, std::string(kOwnershipIndexFile)}));
    if (!index.ok()) return Errorf("codex ownership: sibling {}: {}", e.name, index.error());
    for (const std::string& p : index->Paths) {
      const std::string key = pathx::Clean(p);
      if (key.empty() || key == ".") continue;
      auto h = index->PathHashes.find(p);
      if (h != index->PathHashes.end() && !h->second.empty()) {
        claims.PathHashes[key].insert(h->second);
      } else {
        claims.UnhashedPaths.insert(key);
      }
    }
    for (const auto& [p, h] : index->PendingHashes)
      if (!p.empty() && !h.empty()) claims.PathHashes[pathx::Clean(p)].insert(h);
    for (const std::string& id : index->HookIDs) {
      if (id.empty()) continue;
      auto h = index->HookHashes.find(id);
      if (h != index->HookHashes.end() && !h->second.empty()) {
        claims.HookHashes[id].insert(h->second);
      } else {
        claims.UnhashedHooks.insert(id);
      }
    }
  }
  return claims;
}

}  // namespace zv::codex
