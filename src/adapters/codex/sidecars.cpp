/*
 * Writes the parts of a kit that go beside its hooks: rule texts as a fenced block in AGENTS.md,
 * sidecar files under .zolvane, and runnable scripts next to the hooks folder. The writers read
 * their entries from the kit or the kit it extends and return counts, paths and warnings in a
 * WriterResult. Outside a build, runnable scripts pass through ApplyCodexScriptTreeOwnership; a
 * build writes them directly. Two separate steps complete this: storing the hash of the rules
 * block in the ownership index, and explaining why a scripts tree cannot be written into.
 */
#include "adapters/codex/sidecars.h"

#include <fmt/format.h>

#include <algorithm>

#include "adapters/codex/configtoml.h"
#include "adapters/codex/outputs.h"
#include "adapters/codex/ownership.h"
#include "adapters/codex/scriptladder.h"
#include "adapters/codex/strips.h"
#include "adapters/framework/fsx.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::codex {
namespace {

using strutil::Quote;

// Validate returns an error, so its negation means the name is valid. FolderKit relies on this
// before it turns Extends into a kit to read from.
bool ValidParent(const framework::EmitRequest& req) {
  return req.Kit && !req.Kit->Extends.empty() && !kitsource::KitID(req.Kit->Extends).Validate();
}

// Takes off one slash only: a/ becomes a, and a// becomes a/.
std::string TrimSlash(const std::string& p) {
  return !p.empty() && p.back() == '/' ? p.substr(0, p.size() - 1) : p;
}

// The kit a folder entry is walked in: the kit itself, or the kit it
// extends when only that one has the folder.
Result<kitsource::KitID> FolderKit(const ctx::Context& ctx, const framework::EmitRequest& req,
                                   const std::string& dir) {
  kitsource::KitID kit(req.Kit->Name);
  auto exists = req.Source->Exists(ctx, kit, dir);
  if (!exists.ok()) return exists.error();
  // The kit's own folder wins as a whole and is not merged with the parent's. When neither kit has
  // it, the parent is returned unchecked and the walk reports what it finds.
  if (*exists || !ValidParent(req)) return kit;
  return kitsource::KitID(req.Kit->Extends);
}

struct KitFile {
  std::string Path;
  std::string Data;
};

// The files of the entries in order: folders walked, files read, each
// from the kit or, failing that, the kit it extends.
Result<std::vector<KitFile>> CollectEntryFiles(const ctx::Context& ctx,
                                               const std::vector<EntryItem>& entries,
                                               const framework::EmitRequest& req,
                                               std::string_view walk_error,
                                               std::string_view read_error) {
  std::vector<KitFile> out;
  const kitsource::DirWalker* walker = kitsource::AsDirWalker(*req.Source);
  for (const EntryItem& e : entries) {
    if (e.IsDir()) {
      // A source that cannot walk folders gives a null walker, and then only the single-file
      // entries yield files.
      if (!walker) continue;
      const std::string dir = TrimSlash(e.Path);
      ZV_ASSIGN_OR_RETURN(kitsource::KitID kit, FolderKit(ctx, req, dir));
      Error err = walker->WalkDir(ctx, kit, dir, [&](const std::string& path) -> Error {
        // Reads from the kit that was walked and not along the chain, so the files of one folder
        // all come from the same kit.
        auto data = req.Source->Read(ctx, kit, path);
        // read_error must take the path, the kit and the message, in this order. It is formatted
        // at run time, so the compiler does not check it.
        if (!data.ok())
          return Error::Wrapping(fmt::format(fmt::runtime(std::string(read_error)), Quote(path),
                                             Quote(kit.str()), data.error().Message()),
                                 {data.error()});
        out.push_back({path, std::move(data).value()});
        return {};
      });
      if (err) {
        // An empty walk_error asks for the error as it is; a failed read inside the walk already
        // carries the read_error text.
        if (walk_error.empty()) return err;
        return Error::Wrapping(fmt::format(fmt::runtime(std::string(walk_error)), Quote(dir),
                                           Quote(kit.str()), err.Message()),
                               {err});
      }
      continue;
    }
    auto data = ReadFromChain(ctx, req, e.Path);
    if (!data.ok())
      return Error::Wrapping(fmt::format(fmt::runtime(std::string(read_error)), Quote(e.Path),
                                         Quote(req.Kit->Name), data.error().Message()),
                             {data.error()});
    out.push_back({e.Path, std::move(data).value()});
  }
  return out;
}

}  // namespace

// The kit's name in the marker lets several kits keep their own blocks in one AGENTS.md. Changing
// the wording would leave blocks already on disk unrecognised by the next run.
std::string RulesStartMarker(const std::string& kit) {
  return "<!-- zv-managed-rules-" + kit + "-start -->";
}
std::string RulesEndMarker(const std::string& kit) {
  return "<!-- zv-managed-rules-" + kit + "-end -->";
}

Result<WriterResult> WriteRulesEntries(const ctx::Context& ctx, const std::string& codex_root,
                                       const std::vector<EntryItem>& entries,
                                       const framework::EmitRequest& req) {
  WriterResult out;
  const std::string path = pathx::Join({codex_root, "AGENTS.md"});
  if (Error e = MakeCodexManagedParentTracked(ctx, codex_root, path, 0750))
    return Errorf("codex emitter: mkdir for AGENTS.md: {}", e);
  std::vector<std::string> texts;
  for (const EntryItem& e : entries) {
    auto data = ReadFromChain(ctx, req, e.Path);
    if (!data.ok()) {
      // An unreadable rule costs a warning and not the whole emission; the remaining rules are
      // still written.
      out.Warnings.push_back(fmt::format("codex emitter: could not read rule {}: {}",
                                         Quote(e.Path), data.error().Message()));
      continue;
    }
    texts.push_back(std::move(data).value());
  }
  // With no text to write, AGENTS.md is neither read nor changed, so a block from an earlier run
  // stays.
  if (texts.empty()) return out;
  auto current = fsutil::ReadFile(path);
  // A file that is there but cannot be read is not an empty one: rewriting
  // it would drop the user's text.
  if (!current.ok() && !fsutil::IsNotExist(current.error()))
    return Errorf("codex emitter: read AGENTS.md: {}", current.error());
  const std::string kit = req.Kit->Name;
  // The kit's old block is cut out and the new one goes to the end, so repeated runs do not stack
  // blocks. Text the user added after the block ends up before it.
  std::string rest =
      StripFencedBlock(current.ok() ? *current : std::string(), RulesStartMarker(kit),
                       RulesEndMarker(kit))
          .first;
  // Without the trim, the blank line put in front of the block would stay behind and grow with
  // each run.
  rest = std::string(strutil::TrimSpace(rest));
  std::string text = rest.empty() ? std::string() : rest + "\n\n";
  text += RulesStartMarker(kit) + "\n" + strutil::Join(texts, "\n\n") + "\n" +
          RulesEndMarker(kit) + "\n";
  if (Error e = WriteCodexLinkedConfigFileTracked(ctx, codex_root, path, text, 0600))
    return Errorf("codex emitter: write AGENTS.md: {}", e);
  out.FilesWritten = 1;
  out.WrittenPaths.push_back(path);
  digest::Sha256 h;
  // Hashes the block taken from the final text and not the whole file, so the user's own text has
  // no part in it.
  h.Update(RulesBlockText(text, kit));
  out.RulesBlockHash = h.HexDigest();
  return out;
}

Status RecordRulesBlockHash(const ctx::Context& ctx, const std::string& lifecycle_dir,
                            const std::string& hash) {
  const std::string path = pathx::Join({lifecycle_dir, std::string(kOwnershipIndexFile)});
  ZV_ASSIGN_OR_RETURN(CodexOwnershipIndex index, LoadCodexOwnershipIndex(path));
  // An unchanged hash leaves the record on disk untouched.
  if (index.RulesHash == hash) return {};
  index.RulesHash = hash;
  return SaveCodexOwnershipIndex(ctx, path, &index);
}

Result<WriterResult> WriteSidecarEntries(const ctx::Context& ctx, const std::string& output_dir,
                                         const std::string& export_name,
                                         const std::vector<EntryItem>& entries,
                                         const framework::EmitRequest& req) {
  WriterResult out;
  ZV_ASSIGN_OR_RETURN(std::vector<KitFile> files,
                      CollectEntryFiles(ctx, entries, req, "", "codex sidecar: read {} from kit {}: {}"));
  const std::string prefix = export_name + "/";
  for (const KitFile& f : files) {
    std::string rel = f.Path;
    if (strutil::HasPrefix(rel, prefix) && rel.size() > prefix.size())
      rel = rel.substr(prefix.size());
    const std::string dest = pathx::Join({output_dir, ".zolvane", export_name, rel});
    if (Error e = MakeCodexManagedParentTracked(ctx, output_dir, dest, 0750))
      return Errorf("codex sidecar: mkdir {}: {}", Quote(pathx::Dir(dest)), e);
    if (Error e = WriteCodexManagedFileTracked(ctx, output_dir, dest, f.Data, 0600))
      return Errorf("codex sidecar: write {}: {}", Quote(dest), e);
    out.FilesWritten++;
    out.WrittenPaths.push_back(dest);
  }
  return out;
}

// Cleaning first removes a trailing slash, so /u/.codex/hooks/ also gives /u/.codex/scripts.
std::string CodexRunnableScriptsRoot(const std::string& hooks_root) {
  return pathx::Join({pathx::Dir(pathx::Clean(hooks_root)), "scripts"});
}

// The empty string means the tree may be written into. Otherwise the result is a warning for the
// user about the first problem found, and not an error.
Result<std::string> RunnableScriptsTreeSkip(const std::string& scripts_root) {
  const std::string root = AbsoluteCodexPath(scripts_root);
  std::string problem;
  std::string reason;
  // A lambda cannot name itself, so it is handed in as self. A non-empty problem also serves as
  // the stop signal that unwinds the recursion.
  auto inspect = [&](const std::string& path, bool is_root, auto& self) -> void {
    auto info = fsutil::Lstat(path);
    if (!info.ok()) {
      // Only the root may be missing, since it can still be created. An entry that vanishes
      // between the listing and this look is reported as not readable.
      if (is_root && fsutil::IsNotExist(info.error())) return;
      problem = path;
      reason = fmt::format("not readable ({})", info.error().Message());
      return;
    }
    // Tested before the file kinds, for the root as well, so the walk does not leave the tree
    // through a link.
    if (info->IsSymlink()) {
      problem = path;
      reason = "a link or reparse point";
      return;
    }
    if (is_root && !info->IsDir()) {
      problem = path;
      reason = "not a directory";
      return;
    }
    if (!info->IsDir()) {
      if (info->IsRegular()) return;
      problem = path;
      reason = "not a regular file";
      return;
    }
    auto entries = framework::ReadDirSorted(path);
    // The sorted order makes the first problem reported the same from run to run.
    if (!entries.ok()) {
      problem = path;
      reason = fmt::format("not readable ({})", entries.error().Message());
      return;
    }
    for (const framework::DirEntry& e : *entries) {
      self(pathx::Join({path, e.name}), false, self);
      if (!problem.empty()) return;
    }
  };
  inspect(root, true, inspect);
  if (problem.empty()) return std::string();
  return fmt::format(
      "codex emitter: skipped runnable kit scripts: {} is {}, so Zolvane does not write into {}; "
      "hooks that look for scripts/lib/storage-gc.cjs there will not find it until the tree holds "
      "only real directories and files",
      Quote(problem), reason, Quote(root));
}

bool CodexRunnableScriptFile(const std::string& path) {
  std::vector<std::string> parts = strutil::Split(strutil::ReplaceAll(path, "\\", "/"), "/");
  for (const std::string& p : parts)
    if (strutil::ToLower(p) == "__tests__") return false;
  const std::string base = strutil::ToLower(parts.empty() ? path : parts.back());
  return !strutil::Contains(base, ".test.") && !strutil::Contains(base, ".spec.");
}

// A script starting with #! gets 0750, any other file 0640. The size test comes first so that
// empty or one-byte content is not indexed past its end.
uint32_t CodexRunnableScriptMode(std::string_view content) {
  return content.size() >= 2 && content[0] == '#' && content[1] == '!' ? 0750 : 0640;
}

Result<WriterResult> WriteRunnableScriptEntries(const ctx::Context& ctx, const EmitRoots& roots,
                                                const std::string& hooks_root,
                                                const std::vector<EntryItem>& entries,
                                                bool marker_verified,
                                                const framework::EmitRequest& req) {
  WriterResult out;
  ZV_ASSIGN_OR_RETURN(std::vector<KitFile> files,
                      CollectEntryFiles(ctx, entries, req, "codex scripts: walk {} in kit {}: {}",
                                        "codex scripts: read {} from kit {}: {}"));
  files.erase(std::remove_if(files.begin(), files.end(),
                             [](const KitFile& f) { return !CodexRunnableScriptFile(f.Path); }),
              files.end());
  // Checked after the filter, so a kit whose scripts are all tests does not create an empty
  // scripts folder.
  if (files.empty()) return out;
  const std::string root = CodexRunnableScriptsRoot(hooks_root);
  if (Error e = MakeCodexManagedDirTracked(ctx, pathx::Dir(root), root, 0750))
    return Errorf("codex emitter: mkdir scripts: {}", e);
  if (roots.Scope != EmitScope::Build) {
    // marker_verified is only a candidate here: it becomes AdoptIdentical solely under force
    // without destructive leave.
    LadderModes modes = CodexScriptLadderModes(marker_verified, req);
    // Scope stays null, so nothing is superseded: a script with other content and no record is
    // kept and reported.
    ScriptPlacement pl;
    pl.Root = root;
    pl.SubDir = "scripts";
    pl.Label = "runnable script";
    pl.Mode = [](const std::string&, const std::string& data, const std::string&) {
      return CodexRunnableScriptMode(data);
    };
    pl.LifecycleDir = CodexHookLifecycleDir(req);
    pl.AdoptIdentical = modes.AdoptIdentical;
    pl.Discards = modes.Discards;
    std::vector<hookrefs::File> plan;
    for (const KitFile& f : files) plan.push_back({f.Path, f.Data, ""});
    ScriptPlacementResult placed;
    Error err = ApplyCodexScriptTreeOwnership(ctx, pl, plan, &placed);
    out.FilesWritten = placed.Written;
    out.Warnings = std::move(placed.Warnings);
    out.WrittenPaths = std::move(placed.Managed);
    out.PreservedPaths = std::move(placed.Preserved);
    if (err) return err;
    return out;
  }
  // A build loads and saves no ownership index; its files are written without a verdict.
  for (const KitFile& f : files) {
    std::string rel = f.Path;
    // Cuts the 8 characters of scripts/, so scripts/lib/a.cjs lands in lib/a.cjs below the root.
    if (strutil::HasPrefix(rel, "scripts/")) rel = rel.substr(8);
    const std::string dest = pathx::Join({root, rel});
    if (Error e = MakeCodexManagedParentTracked(ctx, root, dest, 0750))
      return Errorf("codex emitter: mkdir runnable script {}: {}", Quote(dest), e);
    if (Error e = WriteCodexManagedFileTracked(ctx, root, dest, f.Data,
                                               CodexRunnableScriptMode(f.Data)))
      return Errorf("codex emitter: write runnable script {}: {}", Quote(dest), e);
    out.FilesWritten++;
    out.WrittenPaths.push_back(dest);
  }
  return out;
}

}  // namespace zv::codex
