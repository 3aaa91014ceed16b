/*
 * Keeps the record of what a kit wrote for Cursor and answers whether a path, server or hook is
 * claimed. An OwnershipIndex is loaded from and saved to a JSON file, and the indexes of
 * neighbouring install folders are gathered into one set of sibling claims. There, paths are
 * matched by file identity as well as by spelling, so answers depend on what is on disk at that
 * moment. The index path is validated before it is read or written, which refuses links and paths
 * outside the given root.
 */
#include "adapters/cursor/ownership.h"

#include <cerrno>

#include <algorithm>
#include <cstdlib>

#include "adapters/cursor/emission.h"
#include "adapters/framework/sha.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/links.h"
#include "platform/fsutil/listing.h"
#include "platform/fsutil/winnames.h"

namespace zv::cursor {
namespace {

using strutil::Quote;

// Rebuilds both containers together so that they name the same keys. The map passed as owned must
// not be hashes itself, which is cleared before owned is read.
void ReplaceOwned(std::vector<std::string>& list, std::map<std::string, std::string>& hashes,
                  const std::map<std::string, std::string>& owned) {
  list.clear();
  hashes.clear();
  for (const auto& [key, digest] : owned) {
    // A claim without a digest could not be compared with content later, so it is dropped.
    if (key.empty() || digest.empty()) continue;
    list.push_back(key);
    hashes[key] = digest;
  }
  std::sort(list.begin(), list.end());
}

// An absent or null member leaves out untouched. After an error out may hold the items read before
// the bad one; LoadOwnership then discards the whole index.
Error ReadStringList(const json::Object& doc, std::string_view key,
                     std::vector<std::string>* out) {
  const json::Value* v = doc.Find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array())
    return Errorf("member {} is {}, not a list of strings", Quote(key), json::TypeName(*v));
  for (const json::Value& item : v->as_array()) {
    if (!item.is_string())
      return Errorf("member {} holds {}, not a string", Quote(key), json::TypeName(item));
    out->push_back(item.as_string());
  }
  return {};
}

Error ReadStringMap(const json::Object& doc, std::string_view key,
                    std::map<std::string, std::string>* out) {
  const json::Value* v = doc.Find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object())
    return Errorf("member {} is {}, not an object of strings", Quote(key), json::TypeName(*v));
  for (const auto& [k, item] : v->as_object()) {
    if (!item.is_string())
      return Errorf("member {} holds {} under {}, not a string", Quote(key),
                    json::TypeName(item), Quote(k));
    (*out)[k] = item.as_string();
  }
  return {};
}

}  // namespace

std::string HashCursorBytes(std::string_view data) { return framework::SHA256Hex(data); }

std::vector<std::string> DedupStrings(const std::vector<std::string>& in) {
  std::vector<std::string> out = in;
  // std::unique removes neighbouring duplicates alone, so the sort has to come first: b, a, b
  // becomes a, b, b and then a, b.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool CursorPathsReferToSameFile(const std::string& a, const std::string& b) {
  std::string ca = pathx::Clean(a), cb = pathx::Clean(b);
  // Equal spellings match even if nothing exists there; different ones need both files on disk to
  // be compared.
  if (ca == cb) return true;
  auto sa = fsutil::Stat(ca);
  auto sb = fsutil::Stat(cb);
  if (!sa.ok() || !sb.ok()) return false;
  return fsutil::SameFile(*sa, *sb);
}

void OwnershipIndex::AddPath(const std::string& path, const std::string& digest) {
  std::string c = pathx::Clean(path);
  Paths.push_back(c);
  // An empty digest does not erase one recorded earlier for the same path.
  if (!digest.empty()) PathHashes[c] = digest;
}

void OwnershipIndex::Dedup() {
  Paths = DedupStrings(Paths);
  MCPServers = DedupStrings(MCPServers);
  HookIDs = DedupStrings(HookIDs);
}

// Looks up the cleaned spelling without touching the disk, unlike HasPathClaim. An empty result
// means that no digest is recorded.
std::string OwnershipIndex::PathHash(const std::string& path) const {
  auto it = PathHashes.find(pathx::Clean(path));
  return it == PathHashes.end() ? std::string() : it->second;
}

bool OwnershipIndex::HasPathClaim(const std::string& path) const {
  std::string c = pathx::Clean(path);
  // The spelling first: one look at the disk per listed path is only needed
  // when no entry is spelled the same.
  for (const std::string& p : Paths)
    if (pathx::Clean(p) == c) return true;
  // A path that does not exist can be claimed by its spelling alone.
  auto target = fsutil::Stat(c);
  if (!target.ok()) return false;
  for (const std::string& p : Paths) {
    auto other = fsutil::Stat(pathx::Clean(p));
    if (other.ok() && fsutil::SameFile(*other, *target)) return true;
  }
  return false;
}

void SetOwnedMCPHashes(OwnershipIndex& idx, const std::map<std::string, std::string>& owned) {
  ReplaceOwned(idx.MCPServers, idx.MCPHashes, owned);
}

void SetOwnedHookHashes(OwnershipIndex& idx, const std::map<std::string, std::string>& owned) {
  ReplaceOwned(idx.HookIDs, idx.HookHashes, owned);
}

// A missing index loads as an empty one, so a first install needs no special case. Other failures
// are errors, since an unreadable record must not pass for one without claims.
Result<OwnershipIndex> LoadOwnership(const std::string& path, const std::string& root) {
  std::string cleaned;
  if (Error e = ValidateCursorLifecycleFilePath(root, path, true, &cleaned)) {
    // The validation reports a missing file as an error even when that is allowed, so it is sorted
    // out here. The same test after the read covers a file that vanishes in between.
    if (fsutil::IsNotExist(e)) return OwnershipIndex{};
    return e;
  }
  Result<std::string> data = fsutil::ReadFile(cleaned);
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return OwnershipIndex{};
    return Errorf("read ownership index: {}", data.error());
  }
  Result<json::Value> doc = json::Decode(*data);
  if (!doc.ok()) return Errorf("parse ownership index: {}", doc.error());
  if (doc->is_null())
    return Error::New("parse ownership index: null is not a valid ownership index");
  if (!doc->is_object())
    return Errorf("parse ownership index: the document is {}, not an object",
                  json::TypeName(*doc));
  OwnershipIndex idx;
  const json::Object& o = doc->as_object();
  Error e = ReadStringList(o, "paths", &idx.Paths);
  // Reading goes on while e is empty, so the first bad member is the one reported.
  if (!e) e = ReadStringMap(o, "path_hashes", &idx.PathHashes);
  if (!e) e = ReadStringList(o, "mcp_servers", &idx.MCPServers);
  if (!e) e = ReadStringMap(o, "mcp_hashes", &idx.MCPHashes);
  if (!e) e = ReadStringList(o, "hook_ids", &idx.HookIDs);
  if (!e) e = ReadStringMap(o, "hook_hashes", &idx.HookHashes);
  if (e) return Errorf("parse ownership index: {}", e);
  return idx;
}

// The member names must stay the same as those LoadOwnership reads, or the claims under them would
// load as empty.
std::string EncodeOwnership(const OwnershipIndex& idx) {
  writefamily::KeyedIndexWriter w;
  w.List("paths", idx.Paths);
  w.Map("path_hashes", idx.PathHashes);
  w.List("mcp_servers", idx.MCPServers);
  w.Map("mcp_hashes", idx.MCPHashes);
  w.List("hook_ids", idx.HookIDs);
  w.Map("hook_hashes", idx.HookHashes);
  return w.Finish();
}

// Takes idx by value so that removing duplicates leaves the caller's lists alone. The order
// matters: folder, check, notice, second check, write, record.
Error SaveOwnership(const ctx::Context& ctx, const std::string& path, OwnershipIndex idx,
                    const std::string& root) {
  idx.Dedup();
  std::string bytes = EncodeOwnership(idx);
  if (Error e = EnsureCursorLifecycleDir(root, pathx::Dir(pathx::Clean(path)))) return e;
  std::string cleaned;
  // Not-exist passes because the first save creates the file; cleaned is filled in that case too.
  if (Error e = ValidateCursorLifecycleFilePath(root, path, true, &cleaned);
      e && !fsutil::IsNotExist(e))
    return e;
  if (Error e = NotifyBeforeMutation(ctx, cleaned)) return Errorf("prepare ownership mutation: {}", e);
  // The path may have been swapped for a link while the notification ran, so it is checked again
  // right before the write.
  if (Error e = ValidateCursorLifecycleFilePath(root, path, true, &cleaned);
      e && !fsutil::IsNotExist(e))
    return Errorf("ownership path changed before write: {}", e);
  if (Error e = fsutil::WriteFileAtomicNoFollow(cleaned, bytes, 0600)) return e;
  // The file is already in place at this point, so an error here means that the write was not
  // recorded, not that it did not happen.
  if (Error e = NotifyAfterMutation(ctx, cleaned, bytes, 0600))
    return Errorf("record ownership mutation: {}", e);
  return {};
}

std::string FoldName(std::string_view name, NameCase rule) {
  if (rule == NameCase::kExact) return std::string(name);
  return fsutil::FoldWindowsNameKey(name);
}

// Windows file names normally ignore case, so they are folded there before they are compared.
NameCase PlatformNameCase() {
#ifdef _WIN32
  return NameCase::kFolded;
#else
  return NameCase::kExact;
#endif
}

// Device and inode identify a file whatever path leads to it. There is no identity when the path
// cannot be looked up.
std::optional<SharedPathHashes::Identity> SharedPathHashes::StatIdentity(const std::string& path) {
  auto info = fsutil::Stat(path);
  if (!info.ok()) return std::nullopt;
  return Identity{info->dev, info->ino};
}

std::string SharedPathHashes::FoldedSpelling(const std::string& path) const {
  return FoldName(fsutil::CanonicalPathForCompare(path), rule_);
}

// Files a new key under its identity, its folded spelling and its base name, the three ways
// Resolve searches. A file that does not exist yet has no identity and is found by the other two.
void SharedPathHashes::Index(const std::string& key, const std::optional<Identity>& identity,
                             std::string spelling) {
  Known& k = known_[key];
  k.file = identity;
  k.folder = StatIdentity(pathx::Dir(key));
  if (identity) by_identity_[*identity].push_back(key);
  // Resolve gives no spelling for a path that does not exist, so it is worked out here.
  if (spelling.empty()) spelling = FoldedSpelling(key);
  by_spelling_[spelling].push_back(key);
  by_base_[FoldName(pathx::Base(key), rule_)].push_back(key);
}

// Looks at the disk again, because the file behind key may have been replaced since it was
// indexed, and updates the stored identity. Old entries stay in by_identity_, which is why a hit
// there has to pass through here before it counts.
bool SharedPathHashes::Verify(const std::string& key, const Identity& identity) const {
  std::optional<Identity> now = StatIdentity(key);
  Known& k = known_[key];
  if (!now) {
    k.file.reset();
    return false;
  }
  if (k.file != now) {
    k.file = now;
    auto& keys = by_identity_[*now];
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
  return *now == identity;
}

// Finds the key under which the same file is already filed, or returns the cleaned path itself.
// The cheapest test comes first: exact spelling, then identity, folded spelling, and base name
// within the same folder. Matches after the first test are confirmed by Verify.
SharedPathHashes::Resolved SharedPathHashes::Resolve(const std::string& path) const {
  std::string c = pathx::Clean(path);
  if (hashed_.count(c) != 0) return {c, std::nullopt, ""};
  std::optional<Identity> id = StatIdentity(c);
  if (!id) return {c, std::nullopt, ""};
  if (auto it = by_identity_.find(*id); it != by_identity_.end()) {
    // Iterates over a copy because Verify may change by_identity_ during the loop.
    const std::vector<std::string> keys = it->second;
    for (const std::string& key : keys)
      if (Verify(key, *id)) return {key, id, ""};
  }
  std::string spelling = FoldedSpelling(c);
  // Reaches a key whose file was missing or a different one when indexed, and so is not listed
  // under the current identity.
  if (auto it = by_spelling_.find(spelling); it != by_spelling_.end())
    for (const std::string& key : it->second)
      if (Verify(key, *id)) return {key, id, spelling};
  // Replacing a file by rename changes its inode but not that of its folder. A key with the same
  // base name in the same folder can therefore still be found when identity and spelling both
  // miss.
  if (auto it = by_base_.find(FoldName(pathx::Base(c), rule_)); it != by_base_.end()) {
    if (std::optional<Identity> folder = StatIdentity(pathx::Dir(c))) {
      for (const std::string& key : it->second) {
        auto k = known_.find(key);
        if (k != known_.end() && k->second.folder == folder && Verify(key, *id))
          return {key, id, spelling};
      }
    }
  }
  return {c, id, spelling};
}

void SharedPathHashes::Add(const std::string& path, const std::string& digest) {
  if (path.empty()) return;
  if (digest.empty()) {
    // A claim without a digest is kept as a bare one, which Has accepts for whatever content is
    // asked about.
    bare_.insert(Resolve(path).key);
    return;
  }
  Resolved r = Resolve(path);
  // Just a fresh key is indexed, so the tables get no duplicates. Siblings that recorded different
  // content for one file add their digests to the same set.
  auto [it, fresh] = hashed_.try_emplace(r.key);
  if (fresh) Index(r.key, r.identity, std::move(r.spelling));
  it->second.insert(digest);
}

// With h1 and h2 filed for a path, h2 matches and h3 does not, unless a bare claim stands, which
// matches both.
bool SharedPathHashes::Has(const std::string& path, const std::string& digest) const {
  std::string key = Resolve(path).key;
  if (bare_.count(key) != 0) return true;
  if (digest.empty()) return false;
  auto it = hashed_.find(key);
  return it != hashed_.end() && it->second.count(digest) != 0;
}

// Asks whether the path is claimed at all, whatever its content.
bool SharedPathHashes::Claims(const std::string& path) const {
  std::string key = Resolve(path).key;
  if (bare_.count(key) != 0) return true;
  auto it = hashed_.find(key);
  return it != hashed_.end() && !it->second.empty();
}

// The siblings are the other folders beside lifecycle. One that fails validation or has a broken
// index fails the whole load, because leaving out its claims would make its files look unowned.
Result<SiblingOwnershipClaims> LoadSiblingOwnershipClaims(const std::string& lifecycle) {
  std::string own = pathx::Clean(lifecycle);
  std::string parent = pathx::Dir(own);
  std::string self = pathx::Base(own);
  if (Error e = ValidateCursorLifecyclePath(own, parent))
    return Errorf("validate sibling lifecycle root: {}", e);
  SiblingOwnershipClaims out;
  auto names = fsutil::ListDirNames(parent, {.by_name = true, .keep_partial = true});
  if (!names.ok()) {
    // Without a parent folder there are no siblings, hence no claims.
    if (fsutil::IsNotExist(names.error())) return out;
    return Errorf("scan sibling installs: {}", names.error());
  }
  for (const std::string& name : *names) {
    if (name == self) continue;
    std::string dir = pathx::Join({parent, name});
    auto info = fsutil::Lstat(dir);
    // Lstat does not follow links, so a link to a folder is skipped like a plain file.
    if (!info.ok() || !info->IsDir()) continue;
    if (Error e = ValidateCursorLifecyclePath(own, dir)) return Errorf("sibling {}: {}", name, e);
    auto idx = LoadOwnership(pathx::Join({dir, kOwnershipFile}), dir);
    if (!idx.ok()) return Errorf("sibling {}: {}", name, idx.error());
    for (const std::string& p : idx->Paths) {
      std::string c = pathx::Clean(p);
      auto h = idx->PathHashes.find(c);
      // A path listed without a digest is passed on with an empty one and so becomes a bare claim.
      out.Paths.Add(c, h == idx->PathHashes.end() ? std::string() : h->second);
    }
    for (const std::string& s : idx->MCPServers) {
      auto h = idx->MCPHashes.find(s);
      out.MCP.Add(s, h == idx->MCPHashes.end() ? std::string() : h->second);
    }
    for (const std::string& s : idx->HookIDs) {
      auto h = idx->HookHashes.find(s);
      out.Hooks.Add(s, h == idx->HookHashes.end() ? std::string() : h->second);
    }
  }
  return out;
}

// Picks the folder where the link checks begin: the product home if it is absolute and root lies
// under it, else the folder four levels up. For /a/b/c/d/e/f that is /a/b, while /a/b stops early
// at the file system root.
std::string CursorLifecycleAnchor(const std::string& root) {
  std::string r = pathx::Clean(root);
  if (const std::optional<std::string> zh = env::Lookup(env::kProductHomeVar)) {
    std::string h = pathx::Clean(*zh);
    if (h != "." && pathx::IsAbs(h) && fsutil::IsUnderBase(h, r)) return h;
  }
  std::string a = r;
  for (int i = 0; i < 4; ++i) {
    std::string up = pathx::Dir(a);
    if (up == a) break;
    a = up;
  }
  return a;
}

Error ValidateCursorLifecyclePath(const std::string& root, const std::string& path) {
  return fsutil::ValidateNoLinkPath(CursorLifecycleAnchor(root), pathx::Clean(path), false);
}

Error ValidateCursorLifecycleFilePath(const std::string& root, const std::string& path,
                                      bool allow_missing, std::string* cleaned) {
  // Both paths are cleaned before the comparison, so /r/../x is judged as /x and found outside /r.
  std::string r = pathx::Clean(root), p = pathx::Clean(path);
  if (!pathx::IsAbs(r) || !pathx::IsAbs(p))
    return Errorf("cursor lifecycle path {} must be absolute under {}", Quote(path), Quote(root));
  if (!fsutil::IsUnderBase(r, p))
    return Errorf("cursor lifecycle path {} is outside lifecycle root {}", Quote(p), Quote(r));
  // A final link is let through here so that the look below names it.
  if (Error e = fsutil::ValidateNoLinkPath(CursorLifecycleAnchor(r), p, true))
    return Errorf("cursor lifecycle path {} is unsafe: {}", Quote(p), e);
  auto info = fsutil::Lstat(p);
  if (!info.ok()) {
    // A missing file returns the not-exist error even with allow_missing, which merely fills
    // cleaned as well. Callers that accept a missing file have to let that error pass themselves.
    if (fsutil::IsNotExist(info.error()) && allow_missing && cleaned) *cleaned = p;
    return info.error();
  }
  if (info->IsSymlink()) return Errorf("cursor lifecycle path {} is a symlink", Quote(p));
  if (cleaned) *cleaned = p;
  return {};
}

Error EnsureCursorLifecycleDir(const std::string& root, const std::string& dir) {
  std::string d = pathx::Clean(dir);
  // Checked before creation so that no folder is made through a link, and once more afterwards in
  // case a part of the path was swapped meanwhile.
  if (Error e = ValidateCursorLifecyclePath(root, d))
    return Errorf("cursor lifecycle directory {} is unsafe: {}", Quote(d), e);
  if (Error e = fsutil::MkdirAll(d, 0750))
    return Errorf("create cursor lifecycle directory {}: {}", Quote(d), e);
  if (Error e = ValidateCursorLifecyclePath(root, d))
    return Errorf("cursor lifecycle directory {} changed during creation: {}", Quote(d), e);
  return {};
}

// Unlike the lifecycle check, this takes its anchor from the caller and lets nothing but a regular
// file pass. A missing file is reported the same way, as an error with cleaned filled when
// allow_missing is set.
Error ValidateCursorRuntimeConfigPath(const std::string& anchor, const std::string& cursor_root,
                                      const std::string& path, bool allow_missing,
                                      std::string* cleaned) {
  std::string p = pathx::Clean(path);
  if (!pathx::IsAbs(p)) return Errorf("cursor managed config path {} is not absolute", Quote(path));
  std::string r = pathx::Clean(cursor_root);
  if (!fsutil::IsUnderBase(r, p))
    return Errorf("cursor managed config path {} is outside cursor root {}", Quote(p), Quote(r));
  if (Error e = fsutil::ValidateNoLinkPath(pathx::Clean(anchor), p, false))
    return Errorf("cursor managed config path {} is unsafe: {}", Quote(p), e);
  auto info = fsutil::Lstat(p);
  if (!info.ok()) {
    if (fsutil::IsNotExist(info.error()) && allow_missing && cleaned) *cleaned = p;
    return info.error();
  }
  if (!info->IsRegular()) return Errorf("cursor managed config path {} is not a regular file", Quote(p));
  if (cleaned) *cleaned = p;
  return {};
}

}  // namespace zv::cursor
