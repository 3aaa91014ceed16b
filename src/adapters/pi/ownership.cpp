/*
 * Keeps the records of which native files an extension owns and with which content hash, and
 * answers ownership questions from them. The path list and the path-to-hash map work as a pair: a
 * file counts as the extension's own when both hold its path, and the writer replaces the hashes
 * before the list. A separate record holds the hashes of the extension's own files and decides
 * whether a changed one may be replaced. Paths are matched in cleaned form, so new code must clean
 * them before a lookup. The last part finds what a Pi profile holds and which entries there carry
 * an owned name.
 */
#include "adapters/pi/ownership.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "adapters/framework/emit.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitsource/kitsource.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "platform/fsutil/walk.h"

namespace zv::pi {
namespace {

using strutil::Quote;

std::string RecordPath(const std::string& extension_root, std::string_view file) {
  return pathx::Join({extension_root, kRecordsDir, file});
}

// A JSON array of strings; none when the text is not one (null included).
std::optional<std::vector<std::string>> DecodeStringList(std::string_view data) {
  auto v = json::Decode(data);
  if (!v.ok() || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json::Value& e : v->as_array()) {
    // One wrong element voids the whole list instead of being dropped: ["a", 1] gives none. An
    // empty array gives an empty list, which callers can tell from none.
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.as_string());
  }
  return out;
}

// A JSON object of strings; none when the text is not one (null included).
std::optional<std::map<std::string, std::string>> DecodeStringMap(std::string_view data) {
  auto v = json::Decode(data);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [k, e] : v->as_object()) {
    if (!e.is_string()) return std::nullopt;
    out[k] = e.as_string();
  }
  return out;
}

std::string EncodeIndented(const json::Value& v) {
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  return json::Encode(v, opts);
}

std::string EncodeList(const std::vector<std::string>& list) {
  json::Array a(list.begin(), list.end());
  return EncodeIndented(json::Value(std::move(a)));
}

// The map iterates in key order, so equal maps give equal text. WriteExtensionLeafHashes relies on
// this to recognise an unchanged record.
std::string EncodeMap(const std::map<std::string, std::string>& m) {
  json::Object o;
  for (const auto& [k, v] : m) o.Append(k, v);
  return EncodeIndented(json::Value(std::move(o)));
}

// An empty hash stands for no record and matches nothing, not even empty data.
bool HashMatches(const std::string& data, const std::string& hash) {
  return !hash.empty() && HashSkillData(data) == hash;
}

}  // namespace

// A missing, unreadable or malformed record gives none, while a valid empty list gives an empty
// set.
std::optional<std::set<std::string>> ReadNativeSkillPathSet(const std::string& extension_root) {
  auto data = fsutil::ReadFile(RecordPath(extension_root, kNativePathsFile));
  if (!data.ok()) return std::nullopt;
  auto list = DecodeStringList(*data);
  if (!list) return std::nullopt;
  std::vector<std::string> cleaned = framework::CleanReportPaths(*list);
  return std::set<std::string>(cleaned.begin(), cleaned.end());
}

std::optional<std::map<std::string, std::string>> ReadNativeSkillHashes(
    const std::string& extension_root) {
  auto data = fsutil::ReadFile(RecordPath(extension_root, kNativeHashesFile));
  if (!data.ok()) return std::nullopt;
  auto m = DecodeStringMap(*data);
  if (!m) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : *m) {
    // Entries with a blank path or an empty hash prove nothing and are dropped. Keys that clean to
    // the same path collapse into one, and the later in key order wins.
    if (strutil::TrimSpace(k).empty() || v.empty()) continue;
    std::string key = pathx::Clean(k);
    if (!key.empty()) out[key] = v;
  }
  return out;
}

// Takes the intersection of both records: paths {a, b} with hashes for {b, c} give b alone. If
// either record cannot be read, nothing is owned.
std::map<std::string, std::string> ReadOwnedNativeHashes(const std::string& extension_root) {
  std::map<std::string, std::string> out;
  auto paths = ReadNativeSkillPathSet(extension_root);
  auto hashes = ReadNativeSkillHashes(extension_root);
  if (!paths || !hashes) return out;
  for (const auto& [k, v] : *hashes)
    if (paths->count(k) != 0) out[k] = v;
  return out;
}

// Reads both records from disk on each call, so the answer reflects what was last written. A blank
// hash is refused first.
bool CurrentNativeClaimMatches(const std::string& extension_root, const std::string& path,
                               const std::string& hash) {
  if (strutil::TrimSpace(hash).empty()) return false;
  auto paths = ReadNativeSkillPathSet(extension_root);
  auto hashes = ReadNativeSkillHashes(extension_root);
  std::string p = pathx::Clean(path);
  if (!paths || paths->count(p) == 0 || !hashes) return false;
  auto it = hashes->find(p);
  return it != hashes->end() && it->second == hash;
}

// Collects, for each cleaned path, the set of hashes that sibling extensions claim. A damaged
// sibling record fails the whole call, because a claim left out would make the sibling's file look
// unclaimed.
Result<SiblingClaims> ReadSiblingNativeIndexClaims(const std::string& extension_root,
                                                   const ClaimFilter& filter) {
  SiblingClaims out;
  const std::string self = pathx::Base(pathx::Clean(extension_root));
  const std::string dir = pathx::Dir(pathx::Clean(extension_root));
  auto listed = fsutil::ListDir(dir, {.by_name = true});
  if (!listed.ok()) {
    const int e = fsutil::ErrnoOf(listed.error());
    const auto* failed = errors::As<fsutil::PathError>(listed.error());
    const bool at_open = failed != nullptr && failed->op == "open";
    // Only a folder that does not exist at open means there are no siblings. The same errno from a
    // later step of the listing is an error.
    if (at_open && e == ENOENT) return out;
    const std::string why = std::generic_category().message(e);
    if (at_open) return Errorf("pi emitter: inspect sibling extensions: open {}: {}", dir, why);
    return Errorf("pi emitter: inspect sibling extensions: {}", why);
  }
  std::vector<std::string> names;
  for (fsutil::ListedEntry& e : *listed) {
    // Lstat does not follow links, so a symlink to a folder is not taken for a sibling.
    auto st = fsutil::Lstat(pathx::Join({dir, e.name}));
    if (st.ok() && st->IsDir()) names.push_back(std::move(e.name));
  }
  for (const std::string& name : names) {
    if (name == self || name.rfind(kExtensionPrefix, 0) != 0) continue;
    std::string kit = name.substr(kExtensionPrefix.size());
    // Validate returns an error for a bad id, so a true result here skips the folder.
    if (kitsource::KitID(kit).Validate()) continue;
    const std::string sib = pathx::Join({dir, name});
    auto pathsData = fsutil::ReadFile(RecordPath(sib, kNativePathsFile));
    if (!pathsData.ok()) {
      // Without a path list the sibling claims nothing. Once the list exists, a missing hash
      // record is an error, since the writer puts the hashes down first.
      if (fsutil::IsNotExist(pathsData.error())) continue;
      return Errorf("pi emitter: read sibling skill index for {}: {}", Quote(kit),
                    pathsData.error());
    }
    auto list = DecodeStringList(*pathsData);
    if (!list) return Errorf("pi emitter: invalid sibling skill index for {}", Quote(kit));
    auto hashData = fsutil::ReadFile(RecordPath(sib, kNativeHashesFile));
    if (!hashData.ok())
      return Errorf("pi emitter: read sibling skill hashes for {}: {}", Quote(kit),
                    hashData.error());
    auto hashes = DecodeStringMap(*hashData);
    if (!hashes) return Errorf("pi emitter: invalid sibling skill hashes for {}", Quote(kit));
    std::map<std::string, std::string> byClean;
    for (const auto& [k, v] : *hashes) byClean[pathx::Clean(k)] = v;
    for (const std::string& p : framework::CleanReportPaths(*list)) {
      std::string c = pathx::Clean(p);
      // The filter runs before the hash lookup, so a path it drops cannot fail the call for lack
      // of a hash.
      if (filter && filter(c)) continue;
      auto h = byClean.find(c);
      if (h == byClean.end() || h->second.empty())
        return Errorf("pi emitter: sibling skill {} for {} has no ownership hash", Quote(c),
                      Quote(kit));
      // Two siblings may claim one path with different hashes, and the set keeps both.
      out[c].insert(h->second);
    }
  }
  return out;
}

Error ValidateNativeSkillIndexPaths(const std::vector<std::string>& paths,
                                    const NativeOwnershipRoots& roots) {
  // One guard, built from the authorized profile, serves the whole list. The first path that fails
  // ends the check with an error.
  const ProfileGuard guard(AuthorizedProfile(roots.global, roots.profileBoundary));
  for (const std::string& p : framework::CleanReportPaths(paths))
    if (Error e = roots.ValidatePath(p, &guard))
      return Errorf("pi emitter: poisoned skill index: {}", e);
  return {};
}

Error ValidateRecordedNativeSkillIndex(const std::string& extension_root,
                                       const NativeOwnershipRoots& roots) {
  auto data = fsutil::ReadFile(RecordPath(extension_root, kNativePathsFile));
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return {};
    return Errorf("pi emitter: read skill index: {}", data.error());
  }
  auto list = DecodeStringList(*data);
  // Text that is not a list of strings holds no path to check. ReadNativeSkillPathSet gives none
  // for it as well, so it yields no claims for this extension.
  if (!list) return {};
  return ValidateNativeSkillIndexPaths(*list, roots);
}

// Builds the new records in a fixed order: previous entries if merging, minus yielded paths, plus
// preserved paths, and last the current hashes. With previous hashes a:1, b:2, c:3, a current a:9,
// b yielded and c preserved with 7, the result is a:9 and c:7.
Result<std::vector<std::string>> WriteNativeSkillIndex(
    const std::string& extension_root, const std::vector<std::string>& native_paths,
    const std::map<std::string, std::string>& hashes, const std::vector<std::string>& yielded,
    const std::map<std::string, std::string>& preserved, const NativeOwnershipRoots& roots,
    bool merge) {
  const std::vector<std::string> current = framework::CleanReportPaths(native_paths);
  const ProfileGuard guard(AuthorizedProfile(roots.global, roots.profileBoundary));
  for (const std::string& p : current)
    if (Error e = roots.ValidatePath(p, &guard)) return Errorf("pi emitter: {}", e);
  // Preserved paths enter the list, so they are checked like the current ones. Yielded paths only
  // remove entries and need no check. This happens before the first write, so a bad path leaves
  // the records as they were.
  for (const auto& [p, h] : preserved)
    if (Error e = roots.ValidatePath(p, &guard)) return Errorf("pi emitter: {}", e);
  const std::set<std::string> currentSet(current.begin(), current.end());
  std::map<std::string, std::string> outHashes;
  std::vector<std::string> outList = current;
  // Sidecar and runnable script paths survive a merge only if this run emitted them again. Other
  // recorded paths are carried over even when this run did not touch them.
  auto carried = [&](const std::string& p) {
    bool scoped = roots.IsSidecarPath(p) || roots.IsRunnableScriptsPath(p);
    return !scoped || currentSet.count(pathx::Clean(p)) != 0;
  };
  if (merge) {
    auto data = fsutil::ReadFile(RecordPath(extension_root, kNativePathsFile));
    std::optional<std::vector<std::string>> prev;
    if (data.ok()) prev = DecodeStringList(*data);
    if (prev) {
      // The old list is checked before it is copied, so a bad recorded path fails the write
      // instead of living on in the new record.
      if (Error e = ValidateNativeSkillIndexPaths(*prev, roots)) return e;
      for (const std::string& p : *prev)
        if (carried(p)) outList.push_back(p);
    }
    if (auto prevHashes = ReadNativeSkillHashes(extension_root)) outHashes = *prevHashes;
    // The loop header has no increment because erase already returns the next element. Advancing
    // again would skip one.
    for (auto it = outHashes.begin(); it != outHashes.end();)
      it = carried(it->first) ? std::next(it) : outHashes.erase(it);
  }
  // Entries from the previous list are still spelled as recorded, so both sides are compared
  // cleaned.
  auto dropCleaningTo = [&](const std::string& c) {
    outList.erase(std::remove_if(outList.begin(), outList.end(),
                                 [&](const std::string& p) { return pathx::Clean(p) == c; }),
                  outList.end());
    for (auto it = outHashes.begin(); it != outHashes.end();)
      it = pathx::Clean(it->first) == c ? outHashes.erase(it) : std::next(it);
  };
  for (const std::string& y : yielded) {
    std::string c = pathx::Clean(y);
    // A path that is both yielded and current keeps its entry, because current paths belong to
    // this run's output.
    if (currentSet.count(c) == 0) dropCleaningTo(c);
  }
  for (const auto& [p, h] : preserved) {
    std::string c = pathx::Clean(p);
    outList.push_back(c);
    // Removes other spellings of the same path first, so that the hash stored below is the one
    // entry for it.
    for (auto it = outHashes.begin(); it != outHashes.end();)
      it = pathx::Clean(it->first) == c ? outHashes.erase(it) : std::next(it);
    outHashes[c] = h;
  }
  const std::vector<std::string> finalList = framework::CleanReportPaths(outList);
  // Runs last, so a current hash wins over a merged or preserved one. A current path without a new
  // hash keeps whatever the steps above left for it.
  for (const std::string& p : current) {
    auto it = hashes.find(p);
    if (it != hashes.end() && !it->second.empty()) outHashes[p] = it->second;
  }
  const std::string hashBytes = EncodeMap(outHashes);
  const std::string listBytes = EncodeList(finalList);
  std::vector<std::string> written;
  // Hashes go first: if the run stops between the two writes, a newly added path has a hash but is
  // not listed yet, which readers take as unclaimed. The reverse order could list a path without a
  // hash, which ReadSiblingNativeIndexClaims treats as an error.
  for (const auto& [file, bytes] : {std::pair{kNativeHashesFile, &hashBytes},
                                    std::pair{kNativePathsFile, &listBytes}}) {
    const std::string dest = RecordPath(extension_root, file);
    if (Error e = ValidateExtensionPath(extension_root, extension_root, dest)) return e;
    if (Error e = fsutil::MkdirAll(pathx::Dir(dest), 0750))
      return Errorf("pi emitter: create skill index directory: {}", e);
    if (Error e = fsutil::WriteFileAtomic(dest, *bytes, 0600))
      return Errorf("pi emitter: write {}: {}", Quote(dest), e);
    written.push_back(dest);
  }
  return written;
}

// Has three outcomes: present false means no record, present without hashes means a record that
// could not be used, and present with hashes means a readable one. Callers must look at both
// fields.
LeafHashes ReadExtensionLeafHashes(const std::string& anchor, const std::string& extension_root) {
  LeafHashes out;
  const std::string path = RecordPath(extension_root, kExtensionHashesFile);
  // A record path that fails validation is reported as present without hashes, so it is not
  // mistaken for an extension that has no record.
  if (ValidateExtensionPath(anchor, extension_root, path)) {
    out.present = true;
    return out;
  }
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) {
    out.present = !fsutil::IsNotExist(data.error());
    return out;
  }
  out.present = true;
  out.hashes = DecodeStringMap(*data);
  return out;
}

// Decides what to do with one extension file by comparing the disk with the wanted bytes and the
// recorded hash. An edited file gives Write when authorized, Preserve with force alone, and an
// error with neither.
Result<ExtensionLeafResult> ResolveExtensionLeaf(const std::string& anchor,
                                                 const std::string& extension_root,
                                                 const std::string& path,
                                                 const std::string& desired,
                                                 const std::string& recorded_hash, bool force,
                                                 bool authorized) {
  if (Error e = ValidateExtensionPath(anchor, extension_root, path)) return e;
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return ExtensionLeafResult::Write;
    return Errorf("pi emitter: inspect {}: {}", Quote(path), data.error());
  }
  // Comes before the hash test, so a file that already has the wanted bytes needs no write and no
  // record to prove whose it is.
  if (*data == desired) return ExtensionLeafResult::Unchanged;
  // The bytes on disk are still those the kit recorded, so replacing them loses no edit.
  if (HashMatches(*data, recorded_hash)) return ExtensionLeafResult::Write;
  if (authorized) return ExtensionLeafResult::Write;
  if (force) return ExtensionLeafResult::Preserve;
  return Errorf("pi emitter: preserve modified extension file {}; use --force after preview and "
                "backup",
                Quote(path));
}

Result<LeafHashWrite> WriteExtensionLeafHashes(const std::string& anchor,
                                               const std::string& extension_root,
                                               const std::map<std::string, std::string>& hashes) {
  LeafHashWrite out;
  out.path = RecordPath(extension_root, kExtensionHashesFile);
  if (Error e = ValidateExtensionPath(anchor, extension_root, out.path)) return e;
  const std::string bytes = EncodeMap(hashes);
  auto existing = fsutil::ReadFile(out.path);
  // The path is returned even when nothing changed, with changed left false. An existing record
  // that cannot be read goes on to be written.
  if (existing.ok() && *existing == bytes) return out;
  if (Error e = fsutil::MkdirAll(pathx::Dir(out.path), 0750))
    return Errorf("pi emitter: create extension hash directory: {}", e);
  if (Error e = fsutil::WriteFileAtomic(out.path, bytes, 0600))
    return Errorf("pi emitter: write extension hashes: {}", e);
  out.changed = true;
  return out;
}

std::vector<std::string> ExtensionRootFiles(const std::string& extension_root) {
  std::vector<std::string> out;
  // The records are zv's own, not the extensions'; a tree that cannot be
  // read whole gives the files read before the failure.
  auto walked = fsutil::Walk(extension_root,
                             {.keep_partial = true, .enter = [](const fsutil::WalkEntry& e) {
                                // Depth 0 with this name is the records folder directly under the
                                // root. A folder of the same name deeper down is still entered.
                                return !(e.depth == 0 && e.rel == kRecordsDir);
                              }});
  for (fsutil::WalkEntry& e : *walked)
    if (e.IsRegular()) out.push_back(std::move(e.rel));
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<std::string>> ProfileInventory(const std::string& profile) {
  const std::string dir = pathx::Clean(profile);
  std::vector<std::string> out;
  for (const char* name : {"extensions", "skills", "npm", "git", "rules", "agents", "mcp.json"}) {
    auto info = fsutil::Lstat(pathx::Join({dir, name}));
    if (!info.ok()) {
      if (fsutil::IsNotExist(info.error())) continue;
      return info.error();
    }
    // Lstat sees the entry itself: a symlinked mcp.json counts even if its target is gone, while a
    // symlink in place of one of the folders does not.
    const bool occupied = std::string_view(name) == "mcp.json"
                              ? info->IsRegular() || info->IsSymlink()
                              : info->IsDir();
    if (occupied) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// The entries of dir with their link-free types (DT_*); none for a missing
// folder.
Result<std::vector<fsutil::ListedEntry>> ListFolder(const std::string& dir) {
  auto listed = fsutil::ListDir(dir);
  if (!listed.ok()) {
    if (fsutil::ErrnoOf(listed.error()) == ENOENT) return std::vector<fsutil::ListedEntry>{};
    return Errorf("pi: list {}: {}", Quote(dir), fsutil::ErrnoText(listed.error()));
  }
  // Some file systems report no entry type, so lstat fills it in. A link stays DT_UNKNOWN here or
  // arrives as DT_LNK, and neither matches the DT_DIR and DT_REG that callers ask for.
  for (fsutil::ListedEntry& e : *listed) {
    if (e.type != DT_UNKNOWN) continue;
    const std::string path = pathx::Join({dir, e.name});
    struct stat st {};
    // An entry that vanishes after the listing also ends here and fails the whole call.
    if (::lstat(path.c_str(), &st) != 0)
      return Errorf("pi: inspect {}: {}", Quote(path), std::generic_category().message(errno));
    e.type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
  }
  return listed;
}

// Either record is enough, but it must be a regular file, so a link or a folder of that name does
// not count.
bool HasLifecycleEvidence(const std::string& dir) {
  for (const char* rel : {".zolvane/native-skill-paths.json", ".zolvane/install-manifest.json"}) {
    auto info = fsutil::Lstat(pathx::Join({dir, rel}));
    if (info.ok() && info->IsRegular()) return true;
  }
  return false;
}

// Tries every kit id the name's hyphens allow.
template <typename Owned>
bool OwnedByAnyKit(const std::string& name, Owned owned) {
  const std::string prefix = "zv-", suffix = ".md";
  // Requires at least one character between prefix and suffix, so "zv-.md" with its 6 characters
  // is refused and the length computed below cannot underflow.
  if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  const std::string rest = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // A kit id may contain hyphens, so each hyphen is tried as its end: "zv-my-kit-style.md" tries
  // "my", then "my-kit". The full rest is not tried, so "zv-style.md", with no hyphen after the
  // prefix, is refused.
  for (size_t cut = rest.find('-'); cut != std::string::npos; cut = rest.find('-', cut + 1)) {
    const std::string kit = rest.substr(0, cut);
    if (kitsource::IsValidKitID(kit) && owned(kit, name)) return true;
  }
  return false;
}

}  // namespace

bool IsOwnedGlobalRuleFileName(const std::string& name) {
  return OwnedByAnyKit(name, [](const std::string& kit, const std::string& n) {
    return IsOwnedRuleFileName(kit, n);
  });
}

bool IsOwnedGlobalAgentFileName(const std::string& name) {
  // These two names carry no kit id, so the search over kits could not find them.
  if (name == "Explore.md" || name == "Plan.md") return true;
  return OwnedByAnyKit(name, [](const std::string& kit, const std::string& n) {
    return IsOwnedAgentFileName(kit, n);
  });
}

Result<std::vector<std::string>> OwnedGlobalMutationPaths(const std::string& profile) {
  const std::string dir = pathx::Clean(profile);
  std::set<std::string> out;
  for (const std::string& rel :
       {std::string("extensions/zolvane-agent"), std::string("mcp.json")}) {
    const std::string path = pathx::Join({dir, rel});
    auto info = fsutil::Lstat(path);
    // Skips an entry that is neither folder nor regular file, such as a link. A missing one is
    // still listed, so the result can name paths that do not exist yet.
    if (info.ok() && !info->IsDir() && !info->IsRegular()) continue;
    out.insert(path);
  }
  auto extensions = ListFolder(pathx::Join({dir, "extensions"}));
  if (!extensions.ok()) return extensions.error();
  for (const fsutil::ListedEntry& e : *extensions) {
    if (e.type != DT_DIR) continue;
    const std::string& name = e.name;
    const std::string path = pathx::Join({dir, "extensions", name});
    // The runner may already be in the set from above, and the set drops the duplicate. A hook
    // extension needs more than its name: a valid kit id and a record file inside it as well.
    if (name == "zolvane-agent") {
      out.insert(path);
    } else if (name.rfind(kExtensionPrefix, 0) == 0 &&
               kitsource::IsValidKitID(name.substr(kExtensionPrefix.size())) &&
               HasLifecycleEvidence(path)) {
      out.insert(path);
    }
  }
  // Pairs each folder with the entry type and the name test an owned entry must pass. Skills are
  // folders and the rest regular files, so a folder named like a rule is left out.
  struct Category {
    const char* folder;
    unsigned char type;  // DT_*
    bool (*owned)(const std::string&);
  };
  const Category categories[] = {
      {"skills", DT_DIR, [](const std::string& n) { return IsOwnedSkillDirName(n); }},
      {"rules", DT_REG, IsOwnedGlobalRuleFileName},
      {"agents", DT_REG, IsOwnedGlobalAgentFileName},
      {"prompts", DT_REG, [](const std::string& n) { return IsOwnedPromptFileName(n); }},
  };
  for (const Category& c : categories) {
    auto entries = ListFolder(pathx::Join({dir, c.folder}));
    if (!entries.ok()) return entries.error();
    for (const fsutil::ListedEntry& e : *entries)
      if (e.type == c.type && c.owned(e.name)) out.insert(pathx::Join({dir, c.folder, e.name}));
  }
  // The set makes the result sorted and free of duplicates.
  return std::vector<std::string>(out.begin(), out.end());
}

}  // namespace zv::pi
