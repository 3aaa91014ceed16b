// The uninstall plan of a kit's Cursor lifecycle folder.
//
// The kit's Cursor ownership index names every file it wrote under the
// Cursor root with the hash of what it wrote, and the hook entries and MCP
// servers it put into the two shared files with the hash of each object as
// the Cursor emitter encoded it. A file or entry goes only while it still
// hashes to that and no other kit of the same Cursor root records the same
// content (or lists it without a hash); a shared file loses only the kit's
// entries, and mcp.json is never removed.
#include "adapters/cursor/uninstallplan.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "adapters/cursor/hooks.h"
#include "adapters/cursor/ownership.h"
#include "adapters/framework/uninstallrecords.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/installtxn/paths.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"

namespace zv::cursor {

namespace fs = std::filesystem;

namespace {

using strutil::Quote;

// Folders below the Cursor root that PlanCursor names as cleanup roots, whether or not the kit
// wrote into them.
constexpr const char* kCleanupFolders[] = {"agents", "hooks", "rules", "scripts", "skills"};

// Appends only what is not there yet, so the order of first appearance is kept.
void Merge(std::vector<std::string>& into, const std::string& s) {
  if (std::find(into.begin(), into.end(), s) == into.end()) into.push_back(s);
}

// The claims of the sibling kits of one Cursor root, and the files they
// claim below it, looked at once so that another spelling of a claimed
// file (a hard link, a name reached through a link) is found too.
struct Siblings {
  // The claims answer whether a sibling holds a key and with which hash; pathKits adds the names
  // of the kits for the warnings. Both use the mapped path as key, and so does files.
  CursorClaims paths, mcp, hooks;
  std::map<std::string, std::vector<std::string>> pathKits;
  std::vector<std::pair<std::string, fsutil::FileInfo>> files;

  // The path and every claimed key that names the same file.
  std::vector<std::string> SameFileKeys(const std::string& path) const {
    // The path itself comes first and is returned even when it cannot be looked at, so a match by
    // spelling still works. If a sibling claims a.md and b.md is a hard link to it, asking for
    // b.md gives both.
    std::vector<std::string> keys{path};
    if (files.empty()) return keys;
    auto look = fsutil::Lstat(path);
    if (!look.ok()) return keys;
    for (const auto& [key, info] : files)
      if (key != path && fsutil::SameFile(info, *look)) keys.push_back(key);
    return keys;
  }
};

// A path recorded under another spelling of the project folder (a link to
// it) re-spelled below the project; any other path as it is.
std::string CanonicalCursorOwnedPath(const std::string& project, const std::string& path) {
  const std::string clean = pathx::Clean(path);
  // A relative path also returns here unchanged, and ValidateCursorOwnedPath refuses it later.
  if (!pathx::IsAbs(clean) || fsutil::IsUnderBase(project, clean)) return clean;
  std::vector<std::string> candidates;  // innermost first
  for (std::string at = clean;;) {
    const std::string up = pathx::Dir(at);
    if (up == at) break;
    // Each ".cursor" on the way up marks its parent as a possible project folder:
    // /link/.cursor/rules/a.md gives /link.
    if (pathx::Base(at) == ".cursor") candidates.push_back(up);
    at = up;
  }
  std::error_code ec;
  const fs::path want = fs::canonical(project, ec);
  // A project folder that cannot be resolved leaves nothing to compare with, so the recorded
  // spelling stands.
  if (ec) return clean;
  // Walking the list backwards tries the outermost folder first, and the first one that resolves
  // to the project wins.
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    std::error_code e;
    const fs::path resolved = fs::canonical(*it, e);
    if (e || resolved != want) continue;
    // For /link the cut is 5 + 1 = 6 characters, which leaves .cursor/rules/a.md to be joined to
    // the project. The folder "/" already ends in its separator, so nothing is added for it.
    const std::string rel = clean.substr(it->size() + (*it == "/" ? 0 : 1));
    return pathx::Join({project, rel});
  }
  return clean;
}

// Gathers the claims of the other kit folders beside this one, with paths passed through map so
// that they compare with the kit's own. A sibling index that cannot be loaded is an error, not an
// empty set: going on without its claims could plan the removal of a file it shares.
Result<Siblings> LoadSiblingCursorClaims(const std::string& lifecycle,
                                         const std::function<std::string(const std::string&)>& map,
                                         const std::string& cursor_root) {
  const std::string own = pathx::Clean(lifecycle);
  const std::string parent = pathx::Dir(own);
  if (Error e = cursor::ValidateCursorLifecyclePath(own, parent))
    return Errorf("validate cursor lifecycle parent: {}", e);
  auto listed = fsutil::ListDirNames(parent, {.by_name = true});
  if (!listed.ok())
    return Errorf("read cursor lifecycle roots: {}", fsutil::ErrnoText(listed.error()));
  const std::vector<std::string>& names = *listed;
  Siblings out;
  for (const std::string& name : names) {
    // The kit's own index must not count as a sibling, or everything it owns would look shared and
    // be kept.
    if (name == pathx::Base(own)) continue;
    const std::string dir = pathx::Join({parent, name});
    auto look = fsutil::Lstat(dir);
    if (!look.ok() || look->IsSymlink() || !look->IsDir()) continue;
    if (Error e = cursor::ValidateCursorLifecyclePath(own, dir))
      return Errorf("validate sibling cursor lifecycle root {}: {}", Quote(dir), e);
    const std::string index = pathx::Join({dir, cursor::kOwnershipFile});
    auto present = fsutil::Lstat(index);
    // A folder without an index claims nothing. Another failure to look at it goes on to
    // LoadOwnership, whose error then names the kit.
    if (!present.ok() && fsutil::IsNotExist(present.error())) continue;
    auto idx = cursor::LoadOwnership(index, dir);
    if (!idx.ok()) return Errorf("sibling cursor kit {}: {}", name, idx.error());
    for (const std::string& p : idx->Paths) {
      const std::string key = map(p);
      // The hash is looked up under the cleaned recorded spelling, while the claim is filed under
      // the mapped one. A path listed without a hash is added with an empty one.
      auto h = idx->PathHashes.find(pathx::Clean(p));
      out.paths.Add(key, h == idx->PathHashes.end() ? std::string() : h->second);
      out.pathKits[key].push_back(name);
    }
    for (const std::string& s : idx->MCPServers) {
      auto h = idx->MCPHashes.find(s);
      out.mcp.Add(s, h == idx->MCPHashes.end() ? std::string() : h->second);
    }
    for (const std::string& s : idx->HookIDs) {
      auto h = idx->HookHashes.find(s);
      out.hooks.Add(s, h == idx->HookHashes.end() ? std::string() : h->second);
    }
  }
  const std::string root = pathx::Clean(cursor_root);
  for (const auto& [key, kits] : out.pathKits) {
    // Only claims below this Cursor root can meet a planned file under another name; the others
    // are still matched by spelling.
    if (!fsutil::IsUnderBase(root, key)) continue;
    auto look = fsutil::Lstat(key);
    if (look.ok()) out.files.emplace_back(key, *look);
  }
  return out;
}

// A project file the kit may own: absolute, below the Cursor root, reached
// through real folders from the root's parent, a regular file when present.
Result<std::string> ValidateCursorOwnedPath(const std::string& cursor_root,
                                            const std::string& path) {
  const std::string clean = pathx::Clean(path);
  if (!pathx::IsAbs(clean))
    return Error::New(fmt::format("cursor uninstall: owned path {} is not absolute", Quote(path)));
  const std::string root = pathx::Clean(cursor_root);
  // The root itself is refused by its own test, since a claim must name something inside it.
  if (!fsutil::IsUnderBase(root, clean) || clean == root)
    return Error::New(
        fmt::format("cursor uninstall: owned path {} is outside managed cursor root {}",
                    Quote(clean), Quote(root)));
  // Starting at the parent of the root puts the root folder itself under the link check.
  if (Error e = fsutil::ValidateNoLinkPath(pathx::Dir(root), clean, false))
    return Errorf("cursor uninstall: unsafe owned path {}: {}", Quote(clean), e);
  auto look = fsutil::Lstat(clean);
  if (!look.ok()) {
    // A missing file is a valid claim here; PlanCursor passes over it when hashing finds nothing.
    if (fsutil::IsNotExist(look.error())) return clean;
    return Errorf("cursor uninstall: inspect owned path {}: {}", Quote(clean), look.error());
  }
  if (look->IsSymlink() || !look->IsRegular())
    return Error::New(
        fmt::format("cursor uninstall: owned path {} is not a regular file", Quote(clean)));
  return clean;
}

// The shared file read for a strip; none when it is absent.
using ConfigRead = std::optional<std::pair<std::string, json::Value>>;

// Returns the raw bytes next to the parsed document, because the rewrite op needs both the old
// content and the new. Absence is tested at every step, since the file may vanish between the
// checks and the read. A file that is present but does not parse, or is not an object, is an error
// that ends the planning.
Result<ConfigRead> ReadCursorConfig(const std::string& path, const std::string& anchor,
                                    const char* what) {
  if (Error e = fsutil::ValidateNoLinkPath(pathx::Clean(anchor), pathx::Clean(path), false)) {
    if (fsutil::IsNotExist(e)) return ConfigRead();
    return Errorf("cursor uninstall: unsafe config path {}: {}", Quote(path), e);
  }
  auto look = fsutil::Lstat(path);
  if (!look.ok()) {
    if (fsutil::IsNotExist(look.error())) return ConfigRead();
    return look.error();
  }
  if (look->IsSymlink() || !look->IsRegular())
    return Error::New(
        fmt::format("cursor uninstall: config path {} is not a regular file", Quote(path)));
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return ConfigRead();
    return Errorf("read cursor {} for uninstall: {}", what, data.error());
  }
  auto doc = json::Decode(*data);
  if (!doc.ok()) return Errorf("parse cursor {} for uninstall: {}", what, doc.error());
  if (!doc->is_object())
    return Error::New(
        fmt::format("parse cursor {} for uninstall: the document is {}, not an object", what,
                    json::TypeName(*doc)));
  return std::make_optional(std::make_pair(std::move(data).value(), std::move(doc).value()));
}

// Sorted members, two-space indent, the hash's escaping, one newline.
Result<std::string> EncodeCursorDocument(const json::Value& doc) {
  // The compact encoding puts the members in order and decoding it again keeps that order, so the
  // second encoding adds only the layout. A rewritten file may therefore differ from the user's
  // own formatting.
  auto sorted = json::Decode(cursor::CompactSorted(doc));
  if (!sorted.ok()) return sorted.error();
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  return json::Encode(*sorted, opts);
}

std::string SiblingWarning(const std::string& what, const std::string& name) {
  return fmt::format(
      "cursor: removing {} {} that a sibling kit records with different content; refresh that "
      "kit to restore its entry",
      what, Quote(name));
}

}  // namespace

// Plans the removal of the hook entries whose key and hash both match the kit's index. The result
// stays unchanged, with no op, when the file is absent, its "hooks" member is not an object, or no
// entry is dropped. Nothing is written here; warnings are appended to the caller's list.
Result<CursorStripPlan> PlanCursorHooksStrip(const std::string& path, const std::string& anchor,
                                             const std::map<std::string, std::string>& own,
                                             const CursorClaims& siblings,
                                             std::vector<std::string>& warnings) {
  CursorStripPlan out;
  auto read = ReadCursorConfig(path, anchor, "hooks");
  if (!read.ok()) return read.error();
  if (!read->has_value()) return out;
  auto& [bytes, doc] = **read;
  json::Object& top = doc.as_object();
  json::Value* nested = top.Find("hooks");
  if (nested != nullptr && !nested->is_object()) return out;
  // Events may sit under "hooks" or at the top level. The reference points into doc, so the edits
  // below change the document that is encoded later.
  json::Object& events = nested != nullptr ? nested->as_object() : top;

  bool dropped = false;
  std::vector<std::string> emptied;
  for (auto& [event, list] : events) {
    // In the top-level form this also passes over members such as "version": 1, which hold no
    // entries.
    if (!list.is_array()) continue;
    json::Array kept;
    for (const json::Value& entry : list.as_array()) {
      if (!entry.is_object()) {
        kept.push_back(entry);
        continue;
      }
      // An entry can have several ownership keys but has one hash, so a match under one key is
      // enough to make it the kit's.
      const std::vector<std::string> keys = cursor::HookOwnershipKeys(event, entry);
      const std::string hash = cursor::HookHash(entry);
      bool mine = false, shared = false, listed = false;
      for (const std::string& k : keys) {
        if (k.empty()) continue;
        auto o = own.find(k);
        // If the index records k1 with hash h1 and the user edited the entry, it now hashes to h2,
        // is not taken as the kit's and stays.
        if (o != own.end() && o->second == hash) mine = true;
        if (siblings.Owns(k, hash)) shared = true;
        if (siblings.Claims(k)) listed = true;
      }
      // A sibling that owns the same content outweighs the kit's own claim. One that claims the
      // key with other content does not: the entry goes, and the warning names its command.
      if (!mine || shared) {
        kept.push_back(entry);
        continue;
      }
      dropped = true;
      if (listed) warnings.push_back(SiblingWarning(event + " hook", entry.GetString("command")));
    }
    // Events are only noted here, because erasing one would disturb the loop over them. A list
    // that was empty from the start is noted too, and goes along once some entry is dropped.
    if (kept.empty()) emptied.push_back(event);
    list = json::Value(std::move(kept));
  }
  // The lists were rebuilt in memory only, so returning here leaves the file as it is, formatting
  // included.
  if (!dropped) return out;
  for (const std::string& e : emptied) events.Erase(e);

  std::string next;
  if (nested != nullptr) {
    if (nested->as_object().empty()) {
      top.Erase("hooks");
      // {"version": 1, "hooks": {"stop": [ours]}} ends as {"version": 1}, which carries nothing of
      // the user's, so next stays empty. With another member beside "version" the remaining
      // document is encoded.
      const bool only_version = top.empty() || (top.size() == 1 && top.Has("version"));
      if (!only_version) {
        auto enc = EncodeCursorDocument(doc);
        if (!enc.ok()) return Errorf("encode cursor hooks uninstall: {}", enc.error());
        next = *enc;
      }
    } else {
      auto enc = EncodeCursorDocument(doc);
      if (!enc.ok()) return Errorf("encode cursor hooks uninstall: {}", enc.error());
      next = *enc;
    }
  } else if (!top.empty()) {
    auto enc = EncodeCursorDocument(doc);
    if (!enc.ok()) return Errorf("encode cursor hooks uninstall: {}", enc.error());
    next = *enc;
  }
  out.changed = true;
  out.op = framework::SectionRewriteOp(path, anchor, bytes, std::move(next), false);
  return out;
}

// Plans the removal of the servers that still match the kit's index by name and hash. An absent
// file, or one without an "mcpServers" object, gives an unchanged result.
Result<CursorStripPlan> PlanCursorMCPStrip(const std::string& path, const std::string& anchor,
                                           const std::map<std::string, std::string>& own,
                                           const CursorClaims& siblings,
                                           std::vector<std::string>& warnings) {
  CursorStripPlan out;
  auto read = ReadCursorConfig(path, anchor, "mcp");
  if (!read.ok()) return read.error();
  if (!read->has_value()) return out;
  auto& [bytes, doc] = **read;
  json::Object& top = doc.as_object();
  json::Value* servers = top.Find("mcpServers");
  if (servers == nullptr || !servers->is_object()) return out;
  std::vector<std::string> gone;
  for (const auto& [name, server] : servers->as_object()) {
    if (!server.is_object()) continue;
    // The hash is taken over the compact, sorted encoding, so new spacing or member order does not
    // count as an edit, while a changed value does.
    const std::string hash = cursor::HashCursorBytes(cursor::CompactSorted(server));
    auto o = own.find(name);
    if (o == own.end() || o->second != hash) continue;
    // A server that a sibling owns with the same content stays for it; one that it claims with
    // other content goes, with a warning.
    if (siblings.Owns(name, hash)) continue;
    // Names are collected first and erased after the loop, so that the object does not change
    // while it is walked.
    gone.push_back(name);
    if (siblings.Claims(name)) warnings.push_back(SiblingWarning("mcp server", name));
  }
  if (gone.empty()) return out;
  for (const std::string& name : gone) servers->as_object().Erase(name);
  // When the last server goes, its container goes as well: {"mcpServers": {"a": ours}} becomes {},
  // and other top-level members stay.
  if (servers->as_object().empty()) top.Erase("mcpServers");
  auto enc = EncodeCursorDocument(doc);
  if (!enc.ok()) return Errorf("encode cursor mcp uninstall: {}", enc.error());
  out.changed = true;
  // Cursor reads mcp.json for the user's servers too: the file stays, at
  // worst as an empty object.
  out.op = framework::SectionRewriteOp(path, anchor, bytes, *enc, false);
  return out;
}

namespace {

// Fills the plan from the kit's ownership index: first the Cursor root, then the siblings' claims,
// then a decision for each owned file, and last the two shared files. Nothing on disk is changed.
// An error returns at once and may leave the plan partly filled.
Error PlanCursor(const installtxn::LifecycleRegistry& lifecycle, framework::UninstallPlan& plan,
                 const framework::UninstallIntent& intent, const std::string& root) {
  const std::string lc = pathx::Clean(root);
  const std::string index_path = pathx::Join({lc, cursor::kOwnershipFile});
  auto present = fsutil::Lstat(index_path);
  if (!present.ok()) {
    // Without an index the kit has no recorded claims under a Cursor root, so the plan stays as it
    // came.
    if (fsutil::IsNotExist(present.error())) return {};
    return Errorf("kit uninstall: inspect cursor ownership index: {}", present.error());
  }
  auto index = cursor::LoadOwnership(index_path, lc);
  if (!index.ok()) return Errorf("kit uninstall: cursor {}", index.error());
  // The index is the kit's own record: it goes with the kit whatever the
  // install manifest last recorded of it.
  auto kept = std::find(plan.preserved.begin(), plan.preserved.end(), index_path);
  if (kept != plan.preserved.end()) {
    plan.preserved.erase(kept);
    Merge(plan.removable, index_path);
  }

  const bool project = intent.projectNative;
  std::string cursor_root;
  if (project) {
    std::string up = lc;
    // Four steps up from the lifecycle folder lead to the project: /p/a/b/c/kit gives /p, and the
    // Cursor root becomes /p/.cursor.
    for (int i = 0; i < 4; ++i) up = pathx::Dir(up);
    cursor_root = pathx::Join({up, ".cursor"});
  } else {
    auto boundary = installtxn::LifecycleRootExternalMutationBoundary(lc, lifecycle);
    if (!boundary.ok())
      return Errorf("kit uninstall: resolve cursor external mutation roots: {}", boundary.error());
    // Without a boundary there is no root to hold the recorded paths against, so planning stops
    // instead of guessing one.
    if (!boundary->found || boundary->paths.empty())
      return Error::New(fmt::format(
          "kit uninstall: cursor lifecycle root {} has no external mutation boundary", Quote(lc)));
    // Set before the loop over the paths, which validates each of them against these roots and
    // anchors. The first boundary path serves as the Cursor root.
    plan.externalRoots = boundary->paths;
    plan.externalAnchors = boundary->anchors;
    cursor_root = pathx::Clean(boundary->paths.front());
  }

  for (const char* sub : kCleanupFolders) {
    const std::string dir = pathx::Join({cursor_root, sub});
    auto canonical = installtxn::CanonicalEmitComparisonPath(dir);
    if (!canonical.ok())
      return Errorf("kit uninstall: resolve cursor {} cleanup root: {}", sub, canonical.error());
    // Each folder is listed as joined and as resolved, so a comparison by either spelling finds
    // it; where the two are equal, Merge keeps one.
    Merge(plan.nativeCleanupRoots, dir);
    Merge(plan.nativeCleanupRoots, *canonical);
  }

  const std::string project_dir = pathx::Dir(cursor_root);
  // Own and sibling paths have to be spelled by the same rule, or a shared file would go
  // unnoticed. Only a project install can have paths recorded through a link to the project.
  std::function<std::string(const std::string&)> map = [&](const std::string& p) {
    return project ? CanonicalCursorOwnedPath(project_dir, p) : pathx::Clean(p);
  };
  auto siblings = LoadSiblingCursorClaims(lc, map, cursor_root);
  if (!siblings.ok()) return siblings.error();

  // Each listed path ends as preserved or removable, or is left out when the file is gone. One
  // path that fails validation stops the whole plan, so a damaged index does not lead to a partial
  // removal.
  for (const std::string& entry : index->Paths) {
    std::string planned;
    if (project) {
      auto v = ValidateCursorOwnedPath(cursor_root, map(entry));
      if (!v.ok()) return v.error();
      planned = *v;
    } else {
      auto v =
          framework::ValidateExternalNativePath(plan.externalRoots, plan.externalAnchors, entry);
      if (!v.ok()) return v.error();
      planned = pathx::Clean(entry);
    }
    const std::string expected = index->PathHash(entry);
    // Without a recorded hash the content cannot be shown to be the kit's, so the file is kept.
    if (expected.empty()) {
      plan.preserved.push_back(planned);
      continue;
    }
    auto now = digest::Sha256File(planned);
    if (!now.ok() && fsutil::IsNotExist(now.error())) continue;
    const std::vector<std::string> keys = siblings->SameFileKeys(planned);
    // A file that cannot be hashed is kept as well, but only one that was read and differs is
    // reported as edited.
    if (!now.ok() || *now != expected) {
      plan.preserved.push_back(planned);
      if (now.ok()) plan.edited.push_back(planned);
      continue;
    }
    bool shared = false;
    std::vector<std::string> kits;
    for (const std::string& k : keys) {
      // Say the kit recorded h1. A sibling that records h1 for the same file makes it shared and
      // it is kept; one that records h0 does not, so the file goes and the warning names that kit.
      // The names are gathered over all spellings of the file.
      if (siblings->paths.Owns(k, expected)) shared = true;
      auto listed = siblings->pathKits.find(k);
      if (listed != siblings->pathKits.end())
        for (const std::string& kit : listed->second) Merge(kits, kit);
    }
    if (shared) {
      plan.preserved.push_back(planned);
      continue;
    }
    plan.removable.push_back(planned);
    // Both forms tie the path to the hash it had when planned; the project form also records the
    // Cursor root.
    if (project)
      plan.proofs[planned] = framework::RemovalProof{pathx::Clean(cursor_root), expected};
    else
      plan.externalHashes[planned] = expected;
    if (!kits.empty())
      plan.warnings.push_back(fmt::format(
          "kit uninstall: removing shared native file {} that {} still lists at an older version; "
          "refresh that kit to restore it",
          Quote(planned), strutil::Join(kits, ", ")));
  }

  // The first external anchor that holds hooks.json is used, or else the parent of the Cursor
  // root. It serves mcp.json too, which lies in the same folder.
  std::string anchor = project_dir;
  const std::string hooks = pathx::Join({cursor_root, "hooks.json"});
  if (!project) {
    for (const std::string& a : plan.externalAnchors) {
      if (fsutil::IsUnderBase(pathx::Clean(a), hooks)) {
        anchor = pathx::Clean(a);
        break;
      }
    }
  }
  auto hook_strip =
      PlanCursorHooksStrip(hooks, anchor, index->HookHashes, siblings->hooks, plan.warnings);
  if (!hook_strip.ok()) return hook_strip.error();
  if (hook_strip->changed) {
    // The path is taken before the op is moved into the plan, since the move may leave it empty.
    Merge(plan.configPaths, hook_strip->op.path);
    plan.configOps.push_back(std::move(hook_strip->op));
  }
  auto mcp_strip = PlanCursorMCPStrip(pathx::Join({cursor_root, "mcp.json"}), anchor,
                                      index->MCPHashes, siblings->mcp, plan.warnings);
  if (!mcp_strip.ok()) return mcp_strip.error();
  if (mcp_strip->changed) {
    Merge(plan.configPaths, mcp_strip->op.path);
    plan.configOps.push_back(std::move(mcp_strip->op));
  }
  return {};
}

}  // namespace

// The context is not used. scope.lifecycle is dereferenced without a test, so the caller must set
// it.
Error PlanUninstall(const ctx::Context&, framework::UninstallPlan& plan,
                    const framework::UninstallIntent& intent, const std::string& root,
                    const framework::UninstallScope& scope) {
  return PlanCursor(*scope.lifecycle, plan, intent, root);
}

}  // namespace zv::cursor
