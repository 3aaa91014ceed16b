/*
 * Keeps the JSON record in which a kit install claims script files and hook registrations, and
 * reads the records of the installs beside it. Loading decodes the file into a
 * CodexOwnershipIndex, whose path methods clean their argument first; saving settles the index,
 * encodes it and writes it, with notice to the mutation observer before and after. The sibling
 * queries share one folder walk and turn what it loads into claims or deferrals keyed by cleaned
 * path. Saves and loads also share a mutex-guarded copy of the last record written, so that
 * reading it back needs no decoding.
 */
#include "adapters/codex/ownership.h"

#include <algorithm>
#include <mutex>

#include "adapters/codex/outputs.h"
#include "adapters/framework/fsx.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::codex {
namespace {

using strutil::Quote;

// Anything unexpected is dropped rather than reported: a missing or non-array value gives an empty
// list, and ["a", 1] gives ["a"].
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

// std::unique removes only neighbouring equals, so the sort has to come first.
void DedupSorted(std::vector<std::string>* list) {
  std::sort(list->begin(), list->end());
  list->erase(std::unique(list->begin(), list->end()), list->end());
}

// Sorted with each string once; the list itself when it already is.
const std::vector<std::string>& SortedUnique(const std::vector<std::string>& list,
                                             std::vector<std::string>* copy) {
  // The second test catches a sorted list with a repeat, such as [a, a, b]. The result refers to
  // list or to *copy, so both must outlive it.
  if (std::is_sorted(list.begin(), list.end()) &&
      std::adjacent_find(list.begin(), list.end()) == list.end())
    return list;
  *copy = list;
  DedupSorted(copy);
  return *copy;
}

// Paths and hooks come from the arguments; rest supplies only the pending, deferred and rules
// members. Both lists are sorted here even if the caller never ran Dedup, so the order in which
// claims were added does not change the bytes.
std::string EncodeIndexParts(const std::vector<std::string>& paths,
                             const std::map<std::string, std::string>& path_hashes,
                             const std::vector<std::string>& hook_ids,
                             const std::map<std::string, std::string>& hook_hashes,
                             const CodexOwnershipIndex& rest) {
  std::vector<std::string> paths_copy, ids_copy;
  const std::vector<std::string>& p = SortedUnique(paths, &paths_copy);
  const std::vector<std::string>& ids = SortedUnique(hook_ids, &ids_copy);
  writefamily::KeyedIndexWriter w;
  w.List("paths", p);
  w.Map("path_hashes", path_hashes);
  w.List("hook_ids", ids);
  w.Map("hook_hashes", hook_hashes);
  w.Map("pending_hashes", rest.PendingHashes);
  w.Map("deferred_hashes", rest.DeferredHashes);
  w.String("rules_hash", rest.RulesHash);
  return w.Finish();
}

// A missing key and an empty stored hash give the same answer.
std::string Lookup(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// Calls fn with each sibling folder's name and loaded index, in name order;
// a sibling without an index is passed over.
Status ForEachSiblingIndex(
    const std::string& lifecycle_dir,
    const std::function<void(const std::string&, const CodexOwnershipIndex&)>& fn) {
  // Parent and own name both come from the cleaned path: for /h/kits/a they are /h/kits and a.
  const std::string clean = pathx::Clean(lifecycle_dir);
  const std::string parent = pathx::Dir(clean);
  const std::string own = pathx::Base(clean);
  auto entries = framework::ReadDirSorted(parent);
  if (!entries.ok()) {
    // No parent folder means no siblings. Any other scan failure is reported, since taking it for
    // an empty folder would hide claims.
    if (fsutil::IsNotExist(entries.error())) return {};
    return Errorf("codex ownership: scan sibling installs {}: {}", Quote(parent),
                  entries.error());
  }
  for (const framework::DirEntry& e : *entries) {
    if (!e.is_dir || e.name == own) continue;
    const std::string file = pathx::Join({parent, e.name, std::string(kOwnershipIndexFile)});
    // Loading a missing file gives an empty index, so presence is tested first to keep such
    // folders from reaching fn. Another Lstat error falls through and the load decides.
    auto present = fsutil::Lstat(file);
    if (!present.ok() && fsutil::IsNotExist(present.error())) continue;
    auto index = LoadCodexOwnershipIndex(file);
    // One bad sibling record ends the walk; skipping it would make its claims look absent.
    if (!index.ok()) return Errorf("codex ownership: sibling {}: {}", e.name, index.error());
    fn(e.name, *index);
  }
  return {};
}

// The record this process last wrote, with the members it was encoded
// from: an install saves its record and reads it back a moment later (the
// script placement, then the hooks merge). Reading bytes equal to these
// gives these members without decoding them again: every string of the
// record reads back as itself unless invalid UTF-8 was written as a
// replacement escape, and such a record is not kept.
struct LastSaved {
  // Guards the members below. An empty path means that nothing can be recalled, whatever bytes
  // still holds.
  std::mutex mu;
  std::string path;
  std::string bytes;
  CodexOwnershipIndex index;
};

LastSaved& LastSavedRecord() {
  static LastSaved last;
  return last;
}

// The members the record file holds (the line-ending notes live beside it).
void CopyRecordMembers(const CodexOwnershipIndex& from, CodexOwnershipIndex* to) {
  // The line-ending members of the target stay untouched, which lets a load fill LineEndings
  // before it tries the recall. A member added to the encoded record must be added here too, or a
  // recall would lose it.
  to->Paths = from.Paths;
  to->PathHashes = from.PathHashes;
  to->HookIDs = from.HookIDs;
  to->HookHashes = from.HookHashes;
  to->PendingHashes = from.PendingHashes;
  to->DeferredHashes = from.DeferredHashes;
  to->RulesHash = from.RulesHash;
}

void RememberSaved(const std::string& path, const std::string& bytes,
                   const CodexOwnershipIndex& index) {
  LastSaved& last = LastSavedRecord();
  std::lock_guard<std::mutex> lock(last.mu);
  // Cleared first, so that a record refused by the next test leaves nothing to recall instead of
  // the one saved before it.
  last.path.clear();
  if (bytes.find("\\ufffd") != std::string::npos) return;
  last.path = path;
  last.bytes = bytes;
  CopyRecordMembers(index, &last.index);
}

// The members of the record at path when data is what this process last
// wrote there.
bool RecallSaved(const std::string& path, const std::string& data, CodexOwnershipIndex* out) {
  LastSaved& last = LastSavedRecord();
  std::lock_guard<std::mutex> lock(last.mu);
  // Path and whole content must both match, so a file that was changed since the save is decoded
  // afresh.
  if (last.path.empty() || last.path != path || last.bytes != data) return false;
  CopyRecordMembers(last.index, out);
  return true;
}

}  // namespace

void CodexOwnershipIndex::AddPath(const std::string& path, const std::string& hash) {
  const std::string p = pathx::Clean(path);
  DeferredHashes.erase(p);
  // A second call for the same path appends it again; the repeat lasts until Dedup, which each
  // save runs through SettleCodexOwnershipIndex.
  Paths.push_back(p);
  if (!hash.empty()) PathHashes[p] = hash;
}

bool CodexOwnershipIndex::ResolvePending(const std::string& path, const std::string& hash) {
  const std::string p = pathx::Clean(path);
  auto it = PendingHashes.find(p);
  if (it == PendingHashes.end()) return false;
  // Copied because the erase below invalidates the iterator.
  const std::string pending = it->second;
  PendingHashes.erase(it);
  // The entry is gone by now whether or not the hash fits: with h1 pending, a call with h2 returns
  // false, and so does a later call with h1.
  if (hash.empty() || hash != pending) return false;
  AddPath(p, pending);
  return true;
}

std::string CodexOwnershipIndex::PathHash(const std::string& path) const {
  return Lookup(PathHashes, pathx::Clean(path));
}

std::string CodexOwnershipIndex::PendingHash(const std::string& path) const {
  return Lookup(PendingHashes, pathx::Clean(path));
}

bool CodexOwnershipIndex::HasPathClaim(const std::string& path) const {
  // Stored paths are cleaned for the comparison too, because a loaded record keeps them as the
  // file spells them.
  const std::string p = pathx::Clean(path);
  for (const std::string& c : Paths)
    if (pathx::Clean(c) == p) return true;
  return false;
}

bool CodexOwnershipIndex::Empty() const {
  // The two claim hash tables are not consulted, since a hash without its path or id claims
  // nothing. A rules hash alone makes the index non-empty.
  return Paths.empty() && HookIDs.empty() && PendingHashes.empty() && DeferredHashes.empty() &&
         RulesHash.empty();
}

void SettleCodexOwnershipIndex(const std::string& path, CodexOwnershipIndex* index) {
  (void)framework::WriteLineEndingHashes(pathx::Dir(path), index->LineEndingNotes);
  index->Dedup();
}

Status SaveCodexOwnershipIndex(const ctx::Context& ctx, const std::string& path,
                               CodexOwnershipIndex* index) {
  SettleCodexOwnershipIndex(path, index);
  // Encoded after settling; the same bytes then go to the file, the observer and the remembered
  // copy.
  const std::string bytes = EncodeCodexOwnershipIndex(*index);
  if (Error e = MkdirAllTracked(ctx, pathx::Dir(path), 0750))
    return Errorf("codex ownership: mkdir for {}: {}", Quote(path), e);
  if (Error e = NotifyBeforeMutation(ctx, path))
    return Errorf("codex ownership: write {}: {}", Quote(path), e);
  if (Error e = fsutil::WriteFileAtomicNoFollow(path, bytes, 0600))
    return Errorf("codex ownership: write {}: {}", Quote(path), e);
  if (auto s = MutationStateFrom(ctx)) s->Started = true;
  // An observer error here fails the save although the new record is already on disk.
  if (Error e = NotifyAfterMutation(ctx, path, bytes, 0600))
    return Errorf("codex ownership: write {}: {}", Quote(path), e);
  // Comes last, so only a save that went through to the end is remembered.
  RememberSaved(path, bytes, *index);
  return {};
}

bool CodexPathWithin(const std::string& path, const std::string& root) {
  const std::string p = pathx::Clean(path);
  const std::string r = pathx::Clean(root);
  if (p == r) return false;
  // The root folder needs its own case: r + "/" would be "//", which /a does not start with. In
  // the general case the added slash keeps /a/bc from counting as inside /a/b.
  if (r == "/") return strutil::HasPrefix(p, "/") && p.size() > 1;
  return strutil::HasPrefix(p, r + "/");
}

void CodexOwnershipIndex::Dedup() {
  DedupSorted(&Paths);
  DedupSorted(&HookIDs);
}

Result<CodexOwnershipIndex> LoadCodexOwnershipIndex(const std::string& path) {
  CodexOwnershipIndex index;
  // Read before the record, so that it is filled for a missing or recalled record as well.
  index.LineEndings = framework::ReadLifecycleLineEndingHashes(pathx::Dir(path));
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return index;
    return Errorf("codex ownership: read {}: {}", Quote(path), data.error());
  }
  // The file itself is read each time; a match spares only the decoding.
  if (RecallSaved(path, *data, &index)) return index;
  auto doc = json::Decode(*data);
  if (!doc.ok()) return Errorf("codex ownership: parse {}: {}", Quote(path), doc.error());
  if (doc->is_null())
    return Error::New("codex ownership: " + Quote(path) + ": null is not a valid ownership index");
  if (!doc->is_object())
    return Errorf("codex ownership: parse {}: {}", Quote(path),
                  Error::New(std::string("json: cannot unmarshal ") + json::TypeName(*doc) +
                             " into an ownership index"));
  // Lists and tables that are absent load as empty, which fits an encoder that leaves empty tables
  // out.
  index.Paths = StringList(doc->Get("paths"));
  index.PathHashes = StringMap(doc->Get("path_hashes"));
  index.HookIDs = StringList(doc->Get("hook_ids"));
  index.HookHashes = StringMap(doc->Get("hook_hashes"));
  index.PendingHashes = StringMap(doc->Get("pending_hashes"));
  index.DeferredHashes = StringMap(doc->Get("deferred_hashes"));
  index.RulesHash = doc->GetString("rules_hash");
  return index;
}

std::string EncodeCodexOwnershipIndex(const CodexOwnershipIndex& index) {
  return EncodeIndexParts(index.Paths, index.PathHashes, index.HookIDs, index.HookHashes, index);
}

std::string EncodeCodexOwnershipIndexWithHooks(const CodexOwnershipIndex& index,
                                               const std::vector<std::string>& hook_ids,
                                               const std::map<std::string, std::string>& hook_hashes) {
  return EncodeIndexParts(index.Paths, index.PathHashes, hook_ids, hook_hashes, index);
}

bool CodexSiblingClaims::PathClaimsContent(const std::string& path,
                                           const std::string& hash) const {
  return !path.empty() && Paths.Owns(pathx::Clean(path), hash);
}

bool CodexSiblingClaims::PathClaimsAny(const std::string& path) const {
  return !path.empty() && Paths.Claims(pathx::Clean(path));
}

Result<CodexSiblingClaims> LoadSiblingCodexOwnershipClaims(const std::string& lifecycle_dir) {
  CodexSiblingClaims claims;
  ZV_TRY_STATUS(ForEachSiblingIndex(lifecycle_dir, [&](const std::string&,
                                                       const CodexOwnershipIndex& loaded) {
    for (const std::string& p : loaded.Paths) {
      const std::string key = pathx::Clean(p);
      if (key.empty() || key == ".") continue;
      // The hash is looked up under the path as the record spells it, while the claim is filed
      // under the cleaned key. Without a hash the claim is bare: the path is taken, but by unknown
      // content.
      auto h = loaded.PathHashes.find(p);
      claims.Paths.Add(key, h != loaded.PathHashes.end() ? h->second : std::string());
    }
    // A pending entry also claims its content, so a path that a sibling has yet to resolve counts
    // as taken. Unlike a listed path, it needs a hash to count.
    for (const auto& [p, h] : loaded.PendingHashes)
      if (!p.empty() && !h.empty()) claims.Paths.Add(pathx::Clean(p), h);
    for (const std::string& id : loaded.HookIDs) {
      auto h = loaded.HookHashes.find(id);
      claims.Hooks.Add(id, h != loaded.HookHashes.end() ? h->second : std::string());
    }
  }));
  return claims;
}

Result<std::map<std::string, std::vector<std::string>>> SiblingDeferredScripts(
    const std::string& lifecycle_dir) {
  std::map<std::string, std::vector<std::string>> out;
  ZV_TRY_STATUS(ForEachSiblingIndex(
      lifecycle_dir, [&](const std::string& name, const CodexOwnershipIndex& index) {
        // Cleaned keys bring siblings together: if a and b both defer /h/x.sh, the result holds
        // /h/x.sh with [a, b].
        for (const auto& [p, h] : index.DeferredHashes)
          if (!p.empty()) out[pathx::Clean(p)].push_back(name);
      }));
  for (auto& [p, names] : out) std::sort(names.begin(), names.end());
  return out;
}

Result<std::string> ClaimedHookScriptHash(const std::string& lifecycle_dir,
                                          const std::string& path) {
  // A missing index loads as empty and so ends in "", like a path without a hash; a record that
  // cannot be read or parsed is an error.
  ZV_ASSIGN_OR_RETURN(CodexOwnershipIndex index,
                      LoadCodexOwnershipIndex(
                          pathx::Join({lifecycle_dir, std::string(kOwnershipIndexFile)})));
  return index.PathHash(path);
}

}  // namespace zv::codex
