/*
 * Plans, writes and cleans up the on-disk copies of a kit's commands, scripts and schemas exports.
 * PrepareSidecarFiles turns the export lists into an in-memory plan of kind, relative path and
 * bytes, and EmitSidecars puts that plan on disk; ValidateSidecarEntries checks the same lists
 * without reading any content. EmitSidecars writes first and collects the paths it handled, then
 * sweeps recorded paths missing from that set, so the sweep relies on the writes having finished.
 * Ownership checks come before both writes and removals, and content hashes decide whether an old
 * file may go.
 */
#include "adapters/pi/sidecars.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "adapters/pi/ownership.h"
#include "adapters/pi/paths.h"
#include "adapters/pi/skills.h"
#include "base/errors/error.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::pi {
namespace {

using strutil::Quote;

const char* const kKinds[] = {"commands", "scripts", "schemas"};

// Drops a single trailing slash, so "tools/" gives "tools" and "/" gives an empty string.
std::string WithoutTrailingSlash(std::string p) {
  if (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

// The trailing slash goes first so that a folder entry yields its own name: "scripts/tools/" gives
// "tools", not an empty segment.
std::string LastSegment(const std::string& path) {
  std::string p = WithoutTrailingSlash(path);
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string WithoutExt(const std::string& name) {
  std::string ext = pathx::Ext(name);
  return name.substr(0, name.size() - ext.size());
}

// An entry can be disabled under its entry name or under its path's last segment without
// extension. With name "deploy" and path "scripts/run.sh", disabling either "deploy" or "run"
// skips it.
bool ShouldSkipSidecar(const std::string& kind, const SkillEntry& e,
                       const framework::EmitRequest& req) {
  if (IsDisabled(req, kind, SidecarEntryName(e.name, e.path))) return true;
  std::string seg = LastSegment(e.path);
  if (seg.empty() || seg == ".") return false;
  return IsDisabled(req, kind, WithoutExt(seg));
}

// Strictly below root: the local relative path, or empty.
std::string StrictlyBelow(const std::string& root, const std::string& path) {
  // Both sides are cleaned before comparing. Root /a/b with path /a/b/c gives "c"; the root itself
  // gives "." and so counts as not below.
  auto rel = pathx::Rel(pathx::Clean(root), pathx::Clean(path));
  if (!rel.ok() || *rel == "." || !pathx::IsLocal(*rel)) return "";
  return *rel;
}

// Which of the two stale-file families a removal is about.
struct StaleKind {
  const char* what;      // "sidecar" or "runnable script"
  const char* rootWhat;  // "sidecar root" or "extension root"
};
const StaleKind kStaleSidecar{"sidecar", "sidecar root"};
const StaleKind kStaleScript{"runnable script", "extension root"};

// Deletes one file by descending from boundary to root to the file's parent directory, then acting
// on the bare leaf name inside that opened directory instead of on the full path. Callers must
// already have settled ownership and content; this only checks containment and file type.
Error RemoveOwnedLeaf(const ctx::Context& ctx, const StaleKind& k, const std::string& boundary,
                      const std::string& root, const std::string& path) {
  // The notification precedes every other step, and its failure stops the removal while the file
  // is still in place.
  if (Error e = NotifyBeforeMutation(ctx, path))
    return Errorf("pi emitter: prepare stale {} removal {}: {}", k.what, Quote(path), e);
  const std::string rootRel = StrictlyBelow(boundary, root);
  if (rootRel.empty())
    return Errorf("pi emitter: {} {} escapes project boundary {}", k.rootWhat, Quote(root),
                  Quote(boundary));
  const std::string rel = StrictlyBelow(root, path);
  if (rel.empty())
    return Errorf("pi emitter: destination {} escapes {} {}", Quote(path), k.rootWhat,
                  Quote(root));
  auto r = fsutil::OpenRootNoFollow(pathx::Clean(boundary), rootRel, false, 0);
  if (!r.ok())
    return Errorf("pi emitter: open {}: {}", k.rootWhat, r.error());
  auto dir = fsutil::OpenDescendantRootNoFollow(*r, pathx::Dir(rel), false, 0);
  if (!dir.ok()) return Errorf("pi emitter: open directory for {}: {}", Quote(path), dir.error());
  const std::string name = pathx::Base(rel);
  auto look = dir->Lstat(name);
  if (!look.ok()) {
    // A leaf that is already gone is the wanted end state, so it counts as success.
    if (fsutil::IsNotExist(look.error())) return {};
    return Errorf("pi emitter: inspect stale {} {}: {}", k.what, Quote(path), look.error());
  }
  // A directory or link at this path is an error rather than a kept file, and that error ends the
  // whole emission.
  if (!look->IsRegular())
    return Errorf("pi emitter: refusing stale {} removal of non-regular path {}", k.what,
                  Quote(path));
  // The file may vanish between the Lstat and this call, so a not-exist error is accepted here
  // too.
  if (Error e = dir->Remove(name); e && !fsutil::IsNotExist(e))
    return Errorf("pi emitter: remove stale {} {}: {}", k.what, Quote(path), e);
  return {};
}

// Holds references only, so the sets and maps must outlive it. The emitted paths are in cleaned
// form, which is why candidates are cleaned before the lookup.
struct StaleInputs {
  const std::set<std::string>& recorded;
  const std::map<std::string, std::string>& hashes;
  const SiblingClaims& siblings;
  const std::set<std::string>& emitted;
};

// Removes the recorded files below root this emission did not write, when
// they still hold what the kit wrote; returns the ones left in place.
Result<std::vector<std::string>> RemoveStale(const ctx::Context& ctx, const StaleKind& k,
                                             const std::string& anchor, const std::string& root,
                                             const std::string& remove_root,
                                             const StaleInputs& in,
                                             const std::function<Error(const std::string&)>& own) {
  std::vector<std::string> kept;
  // Without a root or any recorded path there is nothing that could be proved stale, so nothing is
  // touched.
  if (root.empty() || in.recorded.empty()) return kept;
  const std::string c = pathx::Clean(root);
  if (!pathx::IsAbs(c)) return Errorf("path is not absolute: {}", Quote(root));
  std::vector<std::string> candidates;
  for (const std::string& p : in.recorded) {
    std::string cp = pathx::Clean(p);
    // Two recorded spellings of one path can both become candidates; once the first is removed,
    // the second finds no file and is passed over.
    if (in.emitted.count(cp) == 0 && fsutil::IsUnderBase(c, cp)) candidates.push_back(cp);
  }
  std::sort(candidates.begin(), candidates.end());
  for (const std::string& p : candidates) {
    // Ownership is checked before the file is even read, and a refusal aborts the sweep instead of
    // keeping the file.
    if (Error e = own(p)) return Errorf("pi emitter: {}", e);
    auto data = fsutil::ReadFile(p);
    if (!data.ok()) {
      if (fsutil::IsNotExist(data.error())) continue;
      return Errorf("pi emitter: read stale {} {}: {}", k.what, Quote(p), data.error());
    }
    const std::string hash = HashSkillData(*data);
    auto claim = in.siblings.find(p);
    // A sibling that claims this path with the same content still relies on the file, so it stays
    // although this emission dropped it.
    if (claim != in.siblings.end() && claim->second.count(hash) != 0) {
      kept.push_back(p);
      continue;
    }
    auto recorded = in.hashes.find(p);
    // Deletion needs a recorded hash equal to the current content. A missing hash or an edited
    // file means the file is kept and reported to the caller.
    if (recorded == in.hashes.end() || recorded->second != hash) {
      kept.push_back(p);
      continue;
    }
    // The root used for finding candidates and remove_root may differ: runnable scripts are
    // searched below the scripts folder but removed relative to the extension root.
    if (Error e = RemoveOwnedLeaf(ctx, k, anchor, remove_root, p)) return e;
  }
  return kept;
}

}  // namespace

// The extension is compared in lower case, so "Tool.MJS" counts as a Node script while "tool.ts"
// does not.
bool IsNodeScriptRel(const std::string& rel) {
  std::string ext = strutil::ToLower(pathx::Ext(LastSegment(rel)));
  return ext == ".cjs" || ext == ".js" || ext == ".mjs";
}

std::string NodeScriptSidecarStub(const std::string& rel) {
  // Backslashes become forward slashes so the require path has one form on every platform.
  std::string r = strutil::ReplaceAll(rel, "\\", "/");
  if (r.empty() || r == ".") r = "./";
  return "#!/usr/bin/env node\n"
         "// Zolvane Pi sidecar stub: forwards to the runnable script beside hooks.\n"
         "require(" +
         Quote(r) + ");\n";
}

// An explicit name wins; otherwise path "scripts/run.sh" gives "run".
std::string SidecarEntryName(const std::string& name, const std::string& path) {
  if (!name.empty()) return name;
  return WithoutExt(LastSegment(path));
}

Result<std::string> SidecarDestRel(const std::string& kind, const std::string& name,
                                   const std::string& path, const std::string& walked) {
  std::string p = WithoutTrailingSlash(path);
  // The kind's folder is already part of the destination, so a leading one is dropped: kind
  // "commands", path "commands/deploy/" and walked "a/b.md" give "deploy/a/b.md".
  if (p.rfind(kind + "/", 0) == 0) p = p.substr(kind.size() + 1);
  const std::string dashed = strutil::ReplaceAll(kind, "_", "-");
  if (p.rfind(dashed + "/", 0) == 0) p = p.substr(dashed.size() + 1);
  if (p.empty() || p == ".") p = SidecarEntryName(name, path);
  if (!walked.empty()) p = p + "/" + walked;
  std::string c = pathx::Clean(p);
  // The prefix is stripped before cleaning, so "scripts/../x" is judged as "../x" and rejected
  // instead of being folded into "x".
  if (c.empty() || c == "." || !pathx::IsLocal(c))
    return Errorf("pi emitter: unsafe {} sidecar path {}", kind, Quote(path));
  return c;
}

// A request without a kit is valid. Disabled entries are skipped before any check, so they can
// neither fail nor collide with others.
Error ValidateSidecarEntries(const framework::EmitRequest& req) {
  if (!req.Kit) return {};
  std::map<std::string, std::string> taken;  // kind/dest -> entry path
  for (const char* kind : kKinds) {
    const kitloader::Value* v = KitExport(req, kind);
    if (v == nullptr) continue;
    auto [entries, isList] = SkillEntryList(*v);
    if (!isList) return Errorf("pi emitter: {} export must be a list", kind);
    for (const SkillEntry& e : entries) {
      if (ShouldSkipSidecar(kind, e, req)) continue;
      // The destination is computed for folder entries as well, so an unsafe folder path fails
      // here; only single files go on to the duplicate check.
      auto dest = SidecarDestRel(kind, e.name, e.path, "");
      if (!dest.ok()) return dest.error();
      if (e.path.back() == '/') continue;
      // The key includes the kind, so equal names under different kinds do not clash. Script
      // entries "scripts/run.sh" and "run.sh" both map to "scripts/run.sh", and the second is
      // reported.
      auto [it, inserted] = taken.emplace(std::string(kind) + "/" + *dest, e.path);
      if (!inserted)
        return Errorf("pi emitter: {} {} and {} both resolve to {}", kind, Quote(it->second),
                      Quote(e.path), Quote(*dest));
    }
  }
  return {};
}

// Reads every enabled entry into memory and writes nothing, so a read failure surfaces before
// EmitSidecars has changed any file.
Result<std::vector<PlannedSidecarFile>> PrepareSidecarFiles(const ctx::Context& ctx,
                                                            const framework::EmitRequest& req) {
  if (Error e = ctx.Err()) return e;
  std::vector<PlannedSidecarFile> out;
  if (!req.Kit) return out;
  for (const char* kind : kKinds) {
    const kitloader::Value* v = KitExport(req, kind);
    if (v == nullptr) continue;
    auto [entries, isList] = SkillEntryList(*v);
    if (!isList) return Errorf("pi emitter: {} export must be a list", kind);
    for (const SkillEntry& e : entries) {
      if (ShouldSkipSidecar(kind, e, req)) continue;
      std::vector<std::pair<std::string, std::string>> files;  // rel, data
      if (e.path.back() != '/') {
        auto data = ReadSkillFromChain(ctx, e.path, req);
        if (!data.ok())
          return Errorf("pi emitter: read sidecar {}: {}", Quote(e.path), data.error());
        // The empty relative path marks a single file, whose destination then comes from the
        // entry's own path.
        files.emplace_back("", std::move(data).value());
      } else {
        const kitsource::DirWalker* walker = kitsource::AsDirWalker(*req.Source);
        if (walker == nullptr)
          return Errorf("pi emitter: source cannot walk sidecar directory {}", Quote(e.path));
        const std::string dir = WithoutTrailingSlash(e.path);
        // The owner is resolved once for the folder and used for both the walk and each read, so
        // all files of one entry come from the same kit.
        const std::string owner = SkillSourceOwner(ctx, dir, req);
        Error err = walker->WalkDir(
            ctx, kitsource::KitID(owner), dir, [&](const std::string& walked) -> Error {
              std::string c = strutil::ReplaceAll(pathx::Clean(walked), "\\", "/");
              if (kitsource::ShouldSkipGeneratedRelPath(c)) return {};
              // The slash is part of the comparison, so "scripts/tools-old/x" does not pass as
              // content of "scripts/tools".
              if (c.rfind(dir + "/", 0) != 0)
                return Errorf("pi emitter: walked path {} escapes sidecar export {}",
                              Quote(walked), Quote(e.path));
              std::string rest = c.substr(dir.size() + 1);
              if (rest.empty() || rest == ".") return {};
              auto data = req.Source->Read(ctx, kitsource::KitID(owner), walked);
              if (!data.ok())
                return Errorf("pi emitter: read sidecar {}: {}", Quote(walked), data.error());
              files.emplace_back(rest, std::move(data).value());
              return {};
            });
        if (err) return err;
        // Sorting by relative path makes the plan, and the first error reported, independent of
        // walk order.
        std::sort(files.begin(), files.end());
      }
      for (auto& [rel, data] : files) {
        auto dest = SidecarDestRel(kind, e.name, e.path, rel);
        if (!dest.ok()) return dest.error();
        out.push_back({kind, *dest, std::move(data)});
      }
    }
  }
  // The final order is by kind name and then path, so schemas come before scripts here, unlike in
  // kKinds.
  std::sort(out.begin(), out.end(), [](const PlannedSidecarFile& a, const PlannedSidecarFile& b) {
    return std::tie(a.key, a.relPath) < std::tie(b.key, b.relPath);
  });
  return out;
}

// An empty file list is still a full run: nothing is written, but files recorded earlier are
// swept.
Result<SidecarResult> EmitSidecars(const ctx::Context& ctx, const std::string& extension_root,
                                   const std::string& anchor, const std::string& sidecar_root,
                                   const framework::EmitRequest& req,
                                   const std::vector<PlannedSidecarFile>& files,
                                   ManagedWriteOutcomes& outcomes) {
  if (Error e = ctx.Err()) return e;
  SidecarResult out;
  if (Error e = RejectForeignCodingAgentPath(extension_root, AuthorizedProfile(req.Global, anchor)))
    return Errorf("pi emitter: {}", e);
  // An empty sidecar root is accepted only with no files to write; RemoveStale then returns at
  // once for it.
  if (!files.empty() && sidecar_root.empty())
    return Error::New("pi emitter: sidecar root is required when sidecar exports are present");
  if (!sidecar_root.empty()) {
    if (Error e = RejectForeignCodingAgentPath(sidecar_root, AuthorizedProfile(req.Global, anchor)))
      return Errorf("pi emitter: {}", e);
    if (Error e = ValidateCategoryPath(Category::Sidecar, anchor, sidecar_root, sidecar_root))
      return e;
  }
  const std::string ext = pathx::Clean(extension_root);
  const std::string scripts = ext.empty() ? "" : pathx::Join({ext, "scripts"});
  const ProfileGuard guard(AuthorizedProfile(req.Global, anchor));
  // These two validators serve the writes, the sweep and the sibling claims, so a path is held to
  // the same ownership rule in each.
  auto ownSidecar = [&](const std::string& p) {
    return ValidateOwnedSidecarPath(p, sidecar_root, anchor, guard);
  };
  auto ownScript = [&](const std::string& p) {
    return ValidateOwnedExtensionScriptsPath(p, scripts, ext, anchor, guard);
  };
  auto siblings = ReadSiblingNativeIndexClaims(extension_root, [&](const std::string& p) {
    // Paths below the runnable scripts folder get the script rule; every other claimed path must
    // satisfy the sidecar rule.
    if (!scripts.empty() && fsutil::IsUnderBase(scripts, p)) return ownScript(p);
    return ownSidecar(p);
  });
  if (!siblings.ok()) return siblings.error();
  // When no record is available the fallback is empty, which errs towards keeping: without paths
  // there are no candidates, and without hashes no candidate qualifies for removal.
  const std::set<std::string> recorded =
      ReadNativeSkillPathSet(extension_root).value_or(std::set<std::string>());
  const std::map<std::string, std::string> recordedHashes =
      ReadNativeSkillHashes(extension_root).value_or(std::map<std::string, std::string>());
  const std::map<std::string, std::string> owned = ReadOwnedNativeHashes(extension_root);
  std::set<std::string> emitted, kinds;
  bool runnable = false;

  // Validates, writes and books one file. A returned error ends the emission, leaving files from
  // earlier iterations in place.
  auto write = [&](const std::string& root, const std::string& dest, const std::string& data,
                   const std::function<Error(const std::string&)>& validator) -> Error {
    if (Error e = validator(dest)) return Errorf("pi emitter: {}", e);
    ManagedWriteOptions opts;
    opts.force = req.Force;
    // Force alone does not enable destructive overwriting; the request must authorize it
    // separately.
    opts.destructiveForceAuthorized = req.Force && req.DestructiveForceAuthorized;
    const std::string d = pathx::Clean(dest);
    if (auto it = owned.find(d); it != owned.end()) opts.ownedHash = it->second;
    opts.siblingClaims = *siblings;
    auto r = WriteManagedProjectFile(ctx, anchor, root, d, data, opts);
    if (!r.ok()) return r.error();
    // Recorded for every outcome, including yielded and preserved ones, so that the sweep does not
    // treat a path still exported as stale.
    emitted.insert(d);
    const std::string hash = HashSkillData(data);
    switch (*r) {
      case ManagedWriteResult::Written:
        ++out.files.filesWritten;
        out.files.Claim(d, data);
        break;
      case ManagedWriteResult::Yielded:
        outcomes.Yield(d);
        break;
      case ManagedWriteResult::Preserved:
        outcomes.Preserve(d, opts.ownedHash);
        out.files.preservedPaths.push_back(d);
        break;
      // Matching bytes alone do not prove ownership. The file is claimed only if the current index
      // or a sibling already claims this content; otherwise it is listed as preserved.
      case ManagedWriteResult::Unchanged: {
        auto claim = siblings->find(d);
        if (CurrentNativeClaimMatches(extension_root, d, hash) ||
            (claim != siblings->end() && claim->second.count(hash) != 0)) {
          out.files.Claim(d, data);
        } else {
          out.files.preservedPaths.push_back(d);
        }
        break;
      }
    }
    return {};
  };

  for (const PlannedSidecarFile& f : files) {
    const std::string s = pathx::Join({sidecar_root, f.key, f.relPath});
    std::string sidecarData = f.data;
    // Scripts are written twice, the runnable copy first, so a stub is not written when its target
    // failed.
    if (f.key == "scripts" && !scripts.empty()) {
      const std::string p = pathx::Join({scripts, f.relPath});
      if (Error e = ValidateCategoryPath(Category::RunnableScripts, anchor, scripts, p)) return e;
      if (Error e = write(ext, p, f.data, ownScript)) return e;
      if (IsNodeScriptRel(f.relPath)) {
        // The path is relative to the stub's own folder: from <E>/sidecars/scripts/run.js to
        // <E>/scripts/run.js it is "../../scripts/run.js". Scripts in other languages keep their
        // full content in the sidecar.
        auto rel = pathx::Rel(pathx::Dir(s), p);
        if (!rel.ok())
          return Errorf("pi emitter: relative path for script stub {}: {}", Quote(f.relPath),
                        rel.error());
        sidecarData = NodeScriptSidecarStub(*rel);
      }
      runnable = true;
    }
    if (Error e = ValidateCategoryPath(Category::Sidecar, anchor, sidecar_root, s)) return e;
    if (Error e = write(sidecar_root, s, sidecarData, ownSidecar)) return e;
    kinds.insert(f.key);
  }

  // Must follow the write loop, since a path not yet in emitted would look stale.
  const StaleInputs in{recorded, recordedHashes, *siblings, emitted};
  auto keptSidecars = RemoveStale(ctx, kStaleSidecar, anchor, sidecar_root, sidecar_root, in,
                                  ownSidecar);
  if (!keptSidecars.ok()) return keptSidecars.error();
  for (const std::string& p : *keptSidecars) out.files.preservedPaths.push_back(p);
  if (!scripts.empty()) {
    auto keptScripts = RemoveStale(ctx, kStaleScript, anchor, scripts, ext, in, ownScript);
    if (!keptScripts.ok()) return keptScripts.error();
    for (const std::string& p : *keptScripts) out.files.preservedPaths.push_back(p);
  }

  // Kinds is a set filled after successful writes, so a kind gives at most one notice however many
  // files it has.
  for (const std::string& kind : kinds) {
    if (kind == "scripts" && runnable) {
      out.notices.push_back(
          "pi emitter: scripts export runnable at extension/scripts/ (beside hooks); "
          "sidecars/scripts/ keeps a forwarder stub for inventory");
    } else if (kind == "commands") {
      // The commands Pi can take are its prompt templates; the install
      // says so itself, and which it could not take.
      continue;
    } else {
      // Reached by schemas, and by scripts when no runnable copy was made.
      out.notices.push_back(fmt::format(
          "pi emitter: {} export sidecar-preserved; no active native Pi projection", kind));
    }
  }
  return out;
}

}  // namespace zv::pi
