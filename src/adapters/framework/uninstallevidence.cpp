/*
 * Gathers the proof an uninstall needs before a file may go: content hashes, the path and hash
 * indexes of a lifecycle folder, the manifests that mark such a folder, and the claims of sibling
 * folders. ClassifyRecordedNativePaths brings it together, comparing each recorded path's current
 * hash with the recorded one and asking the caller's rules about siblings before it sorts the path
 * into the plan. ScanSiblingNativeOwnership works out owned and stale paths from the siblings'
 * indexes. Both clean paths before using them as keys, so different spellings of one path meet.
 */
#include "adapters/framework/uninstallevidence.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "adapters/framework/behaviour.h"
#include "adapters/framework/lineendings.h"
#include "adapters/framework/manifest.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/links.h"
#include "platform/fsutil/listing.h"
#include "platform/fsutil/walk.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::framework {


namespace {

constexpr std::string_view kPaths = ".zolvane/native-skill-paths.json";
constexpr std::string_view kHashes = ".zolvane/native-skill-hashes.json";

// The two hashes are one content with other line endings, by a line-ending
// record (CRLF form to LF form) of some kit beside it.
bool MatchesIgnoringLineEndings(const framework::LineEndingHashes& pairs,
                                const std::string& current, const std::string& recorded) {
  // Either hash may be the CRLF form, so the pair is tried in both directions. Two CRLF hashes
  // that share one LF hash do not match each other.
  auto a = pairs.find(current);
  if (a != pairs.end() && a->second == recorded) return true;
  auto b = pairs.find(recorded);
  return b != pairs.end() && b->second == current;
}

}  // namespace

Result<std::string> HashPath(const std::string& path) { return digest::Sha256File(path); }

Result<std::map<std::string, std::string>> ListRegularFiles(const std::string& dir) {
  std::map<std::string, std::string> out;
  // Links are listed, never followed: only the tree's own files count.
  auto walked = fsutil::Walk(dir);
  if (!walked.ok()) {
    // An lstat failure names the entry it happened at; any other failure can only be pinned to the
    // folder as a whole.
    const auto* failed = errors::As<fsutil::PathError>(walked.error());
    if (failed != nullptr && failed->op == "lstat")
      return Errorf("inspect {}: {}", failed->path, fsutil::ErrnoText(walked.error()));
    return Errorf("list {}: {}", dir, fsutil::ErrnoText(walked.error()));
  }
  for (const fsutil::WalkEntry& e : *walked) {
    if (!e.IsRegular()) continue;
    auto sum = HashPath(e.path);
    // One file that cannot be hashed fails the whole listing, so a caller does not mistake a
    // partial map for the full tree.
    if (!sum.ok()) return sum.error();
    out[e.rel] = *sum;
  }
  return out;
}

Result<std::vector<std::string>> ReadRecordedNativeSkillIndex(const std::string& root,
                                                              bool strict) {
  auto data = fsutil::ReadFile(pathx::Join({root, kPaths}));
  if (!data.ok()) {
    // A missing index means nothing was recorded, in strict mode too. Any other read failure is an
    // error even in lenient mode.
    if (fsutil::IsNotExist(data.error())) return std::vector<std::string>{};
    return Errorf("read native skill index: {}", data.error());
  }
  auto doc = json::Decode(*data);
  if (!doc.ok()) {
    if (strict) return Errorf("parse native skill index: {}", doc.error());
    return std::vector<std::string>{};
  }
  if (doc->is_null()) {
    if (strict) return Error::New("parse native skill index: null is not a valid path list");
    return std::vector<std::string>{};
  }
  std::vector<std::string> out;
  bool shaped = doc->is_array();
  if (shaped) {
    for (const json::Value& v : doc->as_array()) {
      // One entry that is not a string spoils the whole index: for ["/a", 1] a lenient read gives
      // an empty list, not "/a".
      if (!v.is_string()) {
        shaped = false;
        break;
      }
      out.push_back(v.as_string());
    }
  }
  if (!shaped) {
    if (strict) return Error::New("parse native skill index: not an array of path strings");
    return std::vector<std::string>{};
  }
  return out;
}

Result<std::vector<std::string>> ReadNativeSkillIndex(const std::string& root, bool strict) {
  auto recorded = ReadRecordedNativeSkillIndex(root, strict);
  if (!recorded.ok()) return recorded.error();
  std::vector<std::string> out;
  // The order and the recorded spelling are kept. A link whose target is gone fails Stat and drops
  // out.
  for (const std::string& p : *recorded)
    if (fsutil::Stat(p).ok()) out.push_back(p);
  return out;
}

Result<std::map<std::string, std::string>> ReadNativeSkillHashIndex(const std::string& root,
                                                                    bool strict) {
  std::map<std::string, std::string> out;
  auto data = fsutil::ReadFile(pathx::Join({root, kHashes}));
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return out;
    return Errorf("read native skill hash index: {}", data.error());
  }
  auto doc = json::Decode(*data);
  bool shaped = doc.ok() && doc->is_object();
  if (shaped) {
    for (const auto& [k, v] : doc->as_object()) {
      if (!v.is_string()) {
        shaped = false;
        break;
      }
      // Lookups use cleaned paths, so the keys are cleaned here. If two keys clean to the same
      // path, the one visited later wins.
      out[pathx::Clean(k)] = v.as_string();
    }
  }
  if (!shaped) {
    // A fresh map is returned so that entries read before the bad one do not leak out as a partial
    // index.
    if (!strict) return std::map<std::string, std::string>{};
    if (!doc.ok()) return Errorf("parse native skill hash index: {}", doc.error());
    return Error::New("parse native skill hash index: not an object of hashes");
  }
  return out;
}

// A manifest that is missing or cannot be read counts as no match, not as an error.
bool HasZolvaneInstallManifestForKit(const std::string& root, const std::string& kit) {
  auto m = framework::ReadInstallManifest(root);
  return m.ok() && m->has_value() && (*m)->Kit == kit;
}

Error VerifyProductPluginManifest(const std::string& plugin, const std::string& dir,
                                  std::string_view rel, std::string_view kind,
                                  std::string (*author)(const json::Value& manifest)) {
  const std::string path = pathx::Join({dir, std::string(rel)});
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) {
    return Errorf("kit uninstall: refusing to remove {} without Zolvane {}plugin manifest: {}", dir,
                  kind, data.error());
  }
  auto doc = json::Decode(*data);
  if (!doc.ok()) return Errorf("kit uninstall: parse {}plugin manifest: {}", kind, doc.error());
  bool named = false;
  if (doc->is_object()) {
    const json::Value* n = doc->Get("name");
    named = n != nullptr && n->is_string() && n->as_string() == plugin;
  }
  // The object test stands before the call, so author is not handed a manifest of another shape.
  if (!named || !doc->is_object() || author(*doc) != "Zolvane")
    return Error::New(fmt::format("kit uninstall: refusing non-Zolvane {}plugin at {}", kind, dir));
  return {};
}

bool IsZolvaneInstallRoot(const std::string& name, const std::string& dir) {
  // The folder is a row's plugin of the kit name or of the kit whose
  // plugin folder name it is.
  const auto rows = RowsOffering(&Behaviour::plugin_manifest);
  for (const auto& row : rows) {
    for (const std::string& n : {name, runtimeinfo::PluginFolderName(row.Id, name)}) {
      // Verify returns an error when it refuses, so the negation means the manifest was accepted.
      if (!row.Caps->Verify(n, dir)) return true;
    }
  }
  // No plugin manifest vouched for the folder, so the install manifest must tie its kit to the
  // folder's name: the same name, a row's plugin folder name for that kit, or the hook extension
  // layout below.
  auto m = framework::ReadInstallManifest(dir);
  if (!m.ok() || !m->has_value() || (*m)->Kit.empty()) return false;
  const std::string& kit = (*m)->Kit;
  if (kit == name) return true;
  for (const auto& row : rows)
    if (runtimeinfo::PluginFolderName(row.Id, kit) == name) return true;
  // A kit name that fails validation ends the check before it is used to build a folder name.
  if (kitloader::ValidateInstallableKitID(kit)) return false;
  // A Pi hook extension folder of a project.
  const std::string parent = pathx::Dir(pathx::Clean(dir));
  // Kit "demo" matches /p/.pi/extensions/zolvane-hooks-demo; the name alone is not enough, both
  // parent folders must fit as well.
  return name == "zolvane-hooks-" + kit && pathx::Base(parent) == "extensions" &&
         pathx::Base(pathx::Dir(parent)) == ".pi";
}

const Error& ErrSiblingNativeIndexAbsent() {
  // One shared static object serves every caller, so the wrapped error below can be matched
  // against it.
  static const Error e = Error::Sentinel("sibling native index absent");
  return e;
}

Result<SiblingOwnership> ScanSiblingNativeOwnership(const std::string& parent,
                                                    const std::string& own, bool strict,
                                                    SiblingOwnership* partial) {
  SiblingOwnership out;
  auto listed = fsutil::ListDirFolders(parent, {.by_name = true});
  if (!listed.ok()) {
    // A lenient scan treats a parent it cannot list as having no siblings.
    if (strict)
      return Errorf("read plugin root {}: {}", parent, fsutil::ErrnoText(listed.error()));
    return out;
  }
  const std::vector<std::string>& names = *listed;
  std::map<std::string, std::string> current;  // path -> hash, "" when it cannot be hashed
  framework::LineEndingHashes pairs;
  bool pairs_read = false;
  std::vector<std::string> absent;
  for (const std::string& name : names) {
    if (name == own) continue;
    const std::string dir = pathx::Join({parent, name});
    if (!IsZolvaneInstallRoot(name, dir)) continue;
    // The index reader turns a missing file into an empty list, so a strict scan has to look for
    // the file itself to tell "no index" from "claims nothing". The scan goes on and reports all
    // absences together at the end.
    if (strict && !fsutil::Lstat(pathx::Join({dir, kPaths})).ok()) {
      absent.push_back(pathx::Join({dir, kPaths}));
      continue;
    }
    auto recorded = ReadRecordedNativeSkillIndex(dir, strict);
    if (!recorded.ok()) {
      if (partial != nullptr) *partial = out;
      return recorded.error();
    }
    // Hashes are read leniently even in a strict scan: a claim without a usable hash counts as
    // ownership below, which errs towards keeping the file.
    auto hashes = ReadNativeSkillHashIndex(dir, false);
    const std::map<std::string, std::string> none;
    const auto& recorded_hashes = hashes.ok() ? *hashes : none;
    for (const std::string& raw : *recorded) {
      const std::string p = pathx::Clean(raw);
      auto rh = recorded_hashes.find(p);
      if (rh == recorded_hashes.end() || rh->second.empty()) {
        out.owned.insert(p);
        continue;
      }
      auto cur = current.find(p);
      // Several siblings may list the same file, so its hash is computed once and kept, failures
      // included.
      if (cur == current.end()) {
        auto h = HashPath(p);
        cur = current.emplace(p, h.ok() ? *h : std::string()).first;
      }
      // An empty current hash means the file could not be hashed; the claim cannot be disproved,
      // so it stands.
      if (cur->second.empty() || cur->second == rh->second) {
        out.owned.insert(p);
        continue;
      }
      // The line-ending records under the parent are read at most once, and only after some hash
      // has differed.
      if (!pairs_read) {
        pairs_read = true;
        pairs = framework::ReadLineEndingHashesUnder(parent);
      }
      const bool matched = MatchesIgnoringLineEndings(pairs, cur->second, rh->second);
      if (matched)
        out.owned.insert(p);
      else
        out.stale[p].push_back(name);
    }
  }
  // One claim at the current content outweighs older ones: if sibling a recorded h1, sibling b
  // recorded h2 and the file is at h2, the path is owned and a's stale entry goes.
  for (const std::string& p : out.owned) out.stale.erase(p);
  if (!absent.empty()) {
    // The returned error cannot carry the results, so they go out through partial, already pruned
    // of stale entries that are owned.
    if (partial != nullptr) *partial = out;
    return Error::Wrapping(fmt::format("{}: {}: file does not exist",
                                       ErrSiblingNativeIndexAbsent().Message(),
                                       strutil::Join(absent, ", ")),
                           {ErrSiblingNativeIndexAbsent()});
  }
  return out;
}

std::string ProjectRootForNativeLifecycle(const std::string& dir) {
  const std::string clean = pathx::Clean(dir);
  const std::string parent = pathx::Dir(clean);
  const std::string grand = pathx::Dir(parent);
  // /p/.zolvane/adapters/x/demo gives /p, and so does /p/.pi/extensions/demo in the next case.
  // Only the folder names are compared; nothing is looked up on disk.
  if (pathx::Base(grand) == "adapters" && pathx::Base(pathx::Dir(grand)) == ".zolvane")
    return pathx::Dir(pathx::Dir(grand));
  if (pathx::Base(parent) == "extensions" && pathx::Base(grand) == ".pi") return pathx::Dir(grand);
  return {};
}

Result<std::map<std::string, std::string>> ClassifyRecordedNativePaths(UninstallPlan& plan,
                                                                      const std::string& root,
                                                                      const NativeIndexRules& rules) {
  std::map<std::string, std::string> out;
  auto recorded = ReadNativeSkillIndex(root, rules.strict);
  if (!recorded.ok()) return recorded.error();
  auto hashes = ReadNativeSkillHashIndex(root, rules.strict);
  if (!hashes.ok()) return hashes.error();
  int64_t unreadable = 0;
  std::set<std::string> seen;
  for (const std::string& raw : *recorded) {
    const std::string clean = pathx::Clean(raw);
    // "/a/b" and "/a/./b" are one path and get one decision, so the plan does not list the file
    // twice.
    if (!seen.insert(clean).second) continue;
    // Skipping comes before validation, so a path another step handles cannot fail the plan here.
    if (rules.skip && rules.skip(clean)) continue;
    if (rules.validate) {
      // The plan may already hold entries from earlier paths when this returns.
      if (Error e = rules.validate(clean)) return e;
    }
    auto now = HashPath(clean);
    const std::string current = now.ok() ? *now : std::string();
    // Siblings are asked before the recorded hash is needed, so a strict run preserves a sibling's
    // file even when this index has no hash for it.
    if (rules.sibling_owned && rules.sibling_owned(clean, current)) {
      plan.preserved.push_back(raw);
      continue;
    }
    auto rh = hashes->find(clean);
    // Without a recorded hash nothing shows the file is unchanged: strict refuses the whole plan,
    // lenient keeps the file.
    if (rh == hashes->end() || rh->second.empty()) {
      if (rules.strict)
        return Error::New(fmt::format(
            "global native ownership for {} has no recorded hash; refusing removal",
            strutil::Quote(clean)));
      plan.preserved.push_back(raw);
      continue;
    }
    if (!now.ok()) {
      // A file that cannot be read cannot be shown to be the kit's.
      ++unreadable;
      plan.preserved.push_back(raw);
      continue;
    }
    // Changed content lands in both lists: preserved keeps the file, edited lets the report name
    // it.
    if (current != rh->second) {
      plan.preserved.push_back(raw);
      plan.edited.push_back(raw);
      continue;
    }
    if (rules.stale_owners) {
      // Siblings that list the path at another content do not hold the removal back; they only add
      // a warning.
      const std::vector<std::string> stale = rules.stale_owners(clean);
      if (!stale.empty())
        plan.warnings.push_back(fmt::format(
            "kit uninstall: removing shared native file {} that {} still lists at an older "
            "version; refresh that kit to restore it",
            strutil::Quote(clean), strutil::Join(stale, ", ")));
    }
    // Only paths that passed every test above arrive here. The cleaned path is recorded, and the
    // returned hash equals the recorded one, so it can serve as the proof for the removal.
    plan.removable.push_back(clean);
    out[clean] = current;
  }
  // Unreadable files are counted into a single warning instead of one for each path.
  if (unreadable > 0)
    plan.warnings.push_back(fmt::format(
        "kit uninstall: kept {} recorded file(s) of {} that cannot be read, so they cannot be "
        "shown to be unchanged",
        unreadable, root));
  return out;
}

}  // namespace zv::framework
