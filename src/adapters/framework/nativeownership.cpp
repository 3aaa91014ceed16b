/*
 * Keeps two JSON indexes per lifecycle directory, the paths a kit placed and the hash of each, and
 * answers from them whether bytes on disk still belong to a kit. WriteNativePathIndex fills both
 * files. LoadLifecycleNativeSkillHashes merges the hash files of the directories next to each
 * other, taking only those IsZolvaneLifecycleRoot recognises, apart from the caller's own. Sets of
 * such hashes go into AcceptHashes, whose predicate OwnershipHash applies to existing content.
 */
#include "adapters/framework/nativeownership.h"

#include <algorithm>

#include <fmt/format.h>

#include "adapters/framework/fsx.h"
#include "adapters/framework/manifest.h"
#include "adapters/framework/sha.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::framework {

namespace {

std::string EncodeIndented(const json::Value& v) {
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  return json::Encode(v, opts);
}

// Null members are dropped, while another type fails the whole document: {"a":"x","b":null} gives
// only a, and {"a":1} is an error.
Result<std::map<std::string, std::string>> DecodeStringObject(std::string_view data) {
  ZV_ASSIGN_OR_RETURN(json::Value v, json::Decode(data));
  if (!v.is_object())
    return Errorf("json: cannot decode {} as an object of strings", json::TypeName(v));
  std::map<std::string, std::string> out;
  for (const auto& [k, val] : v.as_object()) {
    if (val.is_null()) continue;
    if (!val.is_string())
      return Errorf("json: member {} is {}, not a string", strutil::Quote(k), json::TypeName(val));
    out[k] = val.as_string();
  }
  return out;
}

// A missing, unreadable or malformed manifest simply does not match. The author sits at
// interface.author in the Codex form and at author.name in the other.
bool PluginManifestMatches(const std::string& path, const std::string& candidate, bool codex) {
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) return false;
  auto v = json::Decode(*data);
  if (!v.ok() || !v->is_object()) return false;
  if (v->GetString("name") != candidate) return false;
  const json::Value* holder = v->Get(codex ? "interface" : "author");
  if (!holder || !holder->is_object()) return false;
  return holder->GetString(codex ? "author" : "name") == "Zolvane";
}

}  // namespace

std::vector<std::string> ReadNativePathsFile(const std::string& lifecycle_root) {
  auto data = fsutil::ReadFile(pathx::Join({lifecycle_root, std::string(kNativePathsRelPath)}));
  if (!data.ok()) return {};
  auto v = json::Decode(*data);
  if (!v.ok() || !v->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& e : v->as_array()) {
    // One element that is not a string discards the whole list, not just that element.
    if (!e.is_string()) return {};
    out.push_back(e.as_string());
  }
  return out;
}

Result<std::map<std::string, std::string>> ReadNativeHashesFile(const std::string& lifecycle_root,
                                                                bool* parse_error) {
  // Reset first, so after the call true means the content was read but did not decode. A caller
  // that passes a pointer can tell this from a read failure.
  if (parse_error) *parse_error = false;
  auto data = fsutil::ReadFile(pathx::Join({lifecycle_root, std::string(kNativeHashesRelPath)}));
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return std::map<std::string, std::string>{};
    return data.error();
  }
  auto m = DecodeStringObject(*data);
  if (!m.ok() && parse_error) *parse_error = true;
  return m;
}

// The path list covers new and, with merge, old paths; hashes are worked out for the new paths
// only. Both documents are built before either file is written.
Status WriteNativePathIndex(const std::string& lifecycle_root,
                            const std::vector<std::string>& paths, bool merge,
                            const std::map<std::string, std::string>& hashes) {
  // Returns before touching the disk, so an existing index stays as it is even without merge.
  if (paths.empty()) return {};
  std::vector<std::string> all = paths;
  if (merge)
    for (auto& p : ReadNativePathsFile(lifecycle_root)) all.push_back(std::move(p));
  std::vector<std::string> list;
  std::set<std::string> taken;
  for (const auto& p : all) {
    std::string c = pathx::Clean(p);
    if (c == ".") continue;
    // Duplicates are found by cleaned form, so a path both passed in and already recorded is
    // listed once.
    if (taken.insert(c).second) list.push_back(c);
  }
  // Sorting gives the same bytes for the same set of paths, whatever order they came in.
  std::sort(list.begin(), list.end());
  std::string dir = pathx::Join({lifecycle_root, ".zolvane"});
  if (Error err = fsutil::MkdirAll(dir, 0750)) return Errorf("native path index: mkdir: {}", err);
  json::Array arr;
  for (const auto& p : list) arr.emplace_back(p);
  std::string paths_doc = EncodeIndented(json::Value(std::move(arr)));

  std::map<std::string, std::string> record;
  if (merge) {
    auto old = ReadNativeHashesFile(lifecycle_root, nullptr);
    if (old.ok()) record = *old;
  }
  // Goes over the paths passed in, not the merged list. Older paths keep the hash recorded for
  // them; hashing their files now could record a user's later edit as the kit's own content.
  for (const auto& p : paths) {
    std::string c = pathx::Clean(p);
    if (c == ".") continue;
    // The lookup uses the cleaned path, so the caller's keys must be clean too, or the file is
    // hashed instead.
    if (auto it = hashes.find(c); it != hashes.end()) {
      record[c] = it->second;
      continue;
    }
    auto data = fsutil::ReadFile(c);
    // An unreadable file gets no new hash, though its path is still listed; a hash merged from the
    // old record stays.
    if (data.ok()) record[c] = framework::HashBytes(*data);
  }
  json::Object obj;
  for (const auto& [k, v] : record) obj.Append(k, v);
  std::string hashes_doc = EncodeIndented(json::Value(std::move(obj)));
  // Written before the path list: if this fails, the path list on disk is left as it was.
  if (Error err = fsutil::WriteFileAtomic(
          pathx::Join({lifecycle_root, std::string(kNativeHashesRelPath)}), hashes_doc, 0600))
    return Errorf("native hash index: write: {}", err);
  if (Error err = fsutil::WriteFileAtomic(
          pathx::Join({lifecycle_root, std::string(kNativePathsRelPath)}), paths_doc, 0600))
    return Errorf("native path index: write: {}", err);
  return {};
}

Result<SiblingHashes> LoadLifecycleNativeSkillHashes(const std::string& parent,
                                                     const std::string& own, bool include_own,
                                                     SiblingOwners* owners) {
  SiblingHashes out;
  auto entries = ReadDirSorted(parent);
  if (!entries.ok()) {
    // No parent directory means no siblings, which is an empty result and not an error.
    if (fsutil::IsNotExist(entries.error())) return out;
    return Errorf("list native lifecycle owners: {}", entries.error());
  }
  std::string own_clean = own.empty() ? std::string() : pathx::Clean(own);
  for (const DirEntry& e : *entries) {
    if (!e.is_dir) continue;
    std::string dir = pathx::Join({parent, e.name});
    // The own directory is known by its path and, when included, skips the product test below.
    // With an empty own, include_own has no effect.
    if (!own_clean.empty() && dir == own_clean) {
      if (!include_own) continue;
    } else if (!IsZolvaneLifecycleRoot(e.name, dir)) {
      continue;
    }
    std::string file = pathx::Join({dir, std::string(kNativeHashesRelPath)});
    auto data = fsutil::ReadFile(file);
    if (!data.ok()) {
      // A directory without a hash file has recorded nothing. Other failures end the load, because
      // a partial union would make a sibling's files look unowned.
      if (fsutil::IsNotExist(data.error())) continue;
      return Errorf("read native skill hashes {}: {}", strutil::Quote(dir), data.error());
    }
    auto m = DecodeStringObject(*data);
    if (!m.ok()) return Errorf("parse native skill hashes {}: {}", strutil::Quote(dir), m.error());
    for (const auto& [k, v] : *m) {
      if (v.empty()) continue;
      // Kits that recorded different hashes for one path all count: h1 from one and h2 from
      // another give the set {h1, h2}.
      out[pathx::Clean(k)].insert(v);
      if (owners) (*owners)[pathx::Clean(k)].insert(e.name);
    }
  }
  return out;
}

// A plugin manifest may name the directory itself or its name with zv- in front: for directory
// web, both web and zv-web match. Only if neither manifest matches is the install manifest read.
bool IsZolvaneLifecycleRoot(const std::string& name, const std::string& dir) {
  for (const std::string& candidate : {name, "zv-" + name}) {
    if (PluginManifestMatches(pathx::Join({dir, ".claude-plugin/plugin.json"}), candidate, false))
      return true;
    if (PluginManifestMatches(pathx::Join({dir, ".codex-plugin/plugin.json"}), candidate, true))
      return true;
  }
  auto m = framework::ReadInstallManifest(dir);
  if (!m.ok() || !m->has_value() || (*m)->Kit.empty()) return false;
  const std::string& kit = (*m)->Kit;
  // Here the prefix is on the directory's side: kit web is accepted in directory web or zv-web.
  return kit == name || "zv-" + kit == name;
}

// The candidates are stored in the returned function, but the sets are held by pointer. They must
// outlive it, and a change to them shows in later calls. Null pointers are skipped.
framework::HashAccept AcceptHashes(std::vector<std::string> candidates,
                                   std::vector<const std::set<std::string>*> sets) {
  return [candidates = std::move(candidates), sets = std::move(sets)](const std::string& h) {
    if (h.empty()) return false;
    for (const auto& c : candidates)
      if (!c.empty() && c == h) return true;
    for (const auto* s : sets)
      if (s && s->count(h)) return true;
    return false;
  };
}

framework::RecordedHash OwnershipHash(
    std::string_view data, const framework::HashAccept& accept,
    const std::vector<std::optional<std::string_view>>& candidates,
    const framework::LineEndingHashes& pairs) {
  // The callee takes the pairs before the candidates, the reverse of this function's own order.
  return framework::OwnershipHashRecorded(data, framework::SHA256Hex, accept, pairs, candidates);
}

std::string LFIfCRLFCheckout(std::string_view data, const std::string& recorded_hash) {
  // Content recorded with CRLF must stay as it is to match its record. So "a\r\n" comes back
  // unchanged if that is what was hashed, and as "a\n" otherwise, also when no hash is recorded.
  if (!recorded_hash.empty() && recorded_hash == framework::HashBytes(data))
    return std::string(data);
  return framework::LFNormalized(data).first;
}

}  // namespace zv::framework
