/*
 * Copies single kit files to <InstallRoot>/<kit>/<kind>/<leaf> and removes them again. Both
 * directions open the destination folder through one helper that refuses links below the install
 * root, and then work relative to that open folder instead of by full path. ReadSource supplies
 * the kit's own bytes and tells "no source" (nullopt) from "refused" (error); removal compares
 * them with the installed file before deleting. The other functions support the listing and the
 * reports: finding kit folders, cutting out front matter, matching tags and formatting rows.
 */
#include "kits/kitassets/kitassets.h"

#include <dirent.h>
#include <fcntl.h>

#include <fmt/core.h>

#include "adapters/framework/homes.h"
#include "base/errors/error.h"
#include "base/fault/fault.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/kitassets/kitassets.h"
#include "kits/kituninstall/kituninstall.h"
#include "platform/env/env.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "platform/fsutil/root.h"

namespace zv::kitassets {

Result<AssetRoots> AssetRootsFromEnv(std::string_view group) {
  AssetRoots r;
  r.KitsDir = env::Get("ZOLVANE_KITS_DIR");
  // The default is relative, so it depends on the working directory; CopyReport makes it absolute
  // before printing a command.
  if (r.KitsDir.empty()) r.KitsDir = "./kits";
  r.InstallRoot = env::Get("ZOLVANE_PLUGIN_DIR");
  if (r.InstallRoot.empty()) {
    auto root = framework::ResolvePluginsRoot("");
    if (!root.ok()) return Errorf("{}: cannot determine home directory: {}", group, root.error());
    r.InstallRoot = *root;
  }
  return r;
}

namespace {

// Plugin delivery installs each kit as the plugin folder "zv-<kit>".
bool DeliveryFolder(const std::string& kit) { return strutil::HasPrefix(kit, "zv-"); }

// The kit name already starts with "zv-" here, so it is printed as the plugin folder's name
// unchanged.
Error RefuseDelivery(const CopyPlace& p, std::string_view verb) {
  return Errorf(
      "{}: refusing to {} {}: the \"{}\" plugin folder belongs to plugin delivery (zv kit)",
      p.Prefix, verb, strutil::Quote(p.DestPath()), p.Kit);
}

// Relative on purpose: the same text is resolved under InstallRoot for the destination and under
// KitsDir for the source.
std::string KindRel(const CopyPlace& p) { return p.Kit + "/" + p.Kind; }

// The anchored folder <InstallRoot>/<kit>/<kind>; nullopt when a part is
// missing and create is false.
Result<std::optional<fsutil::Root>> OpenKindFolder(const CopyPlace& p, bool create) {
  // Only the install root is made with a plain MkdirAll; the kit and kind folders below it are
  // created by the no-follow open.
  if (create) {
    if (Error e = fsutil::MkdirAll(p.InstallRoot, 0750))
      return Errorf("{}: mkdir {}: {}", p.Prefix, strutil::Quote(p.InstallRoot), e);
  }
  auto root = fsutil::Root::Open(p.InstallRoot);
  if (!root.ok()) {
    if (!create && fsutil::IsNotExist(root.error())) return std::optional<fsutil::Root>{};
    return Errorf("{}: open install root {}: {}", p.Prefix, strutil::Quote(p.InstallRoot),
                  root.error());
  }
  auto kind = fsutil::OpenDescendantRootNoFollow(*root, KindRel(p), create, 0750);
  if (kind.ok()) return std::optional<fsutil::Root>(std::move(*kind));
  const std::string dir = pathx::Join({p.InstallRoot, p.Kit, p.Kind});
  // Tested whether or not create is set, so a removal reports a link in the way instead of taking
  // the copy for absent.
  if (errors::Is(kind.error(), fsutil::ErrPathTraversal()))
    return Errorf("{}: refusing to use {}: a link or a file is in the way ({})", p.Prefix,
                  strutil::Quote(dir), kind.error());
  if (!create && fsutil::IsNotExist(kind.error())) return std::optional<fsutil::Root>{};
  return Errorf("{}: mkdir {}: {}", p.Prefix, strutil::Quote(dir), kind.error());
}

// File covers whatever is neither a link nor a folder, sockets and devices included, so WriteCopy
// still has to test IsRegular.
DestState StateOf(const fsutil::FileInfo& info) {
  if (info.IsSymlink()) return DestState::Link;
  if (info.IsDir()) return DestState::Folder;
  return DestState::File;
}

// Reads one file below an anchored root without following a link.
Result<std::string> ReadNoFollow(const fsutil::Root& root, std::string_view rel) {
  ZV_ASSIGN_OR_RETURN(fsutil::OpenedFile f, fsutil::OpenFileNoFollow(root, rel));
  return f.file.ReadAll();
}

}  // namespace

std::string CopyPlace::SourcePath() const {
  return pathx::Join({KitsDir, Kit, Kind, SourceRel});
}
std::string CopyPlace::DestPath() const { return pathx::Join({InstallRoot, Kit, Kind, Leaf}); }

InstallReport CopyReport(const CopyPlace& place, std::string_view singular) {
  InstallReport r;
  r.FilesWritten = 1;
  r.Path = place.DestPath();
  // The printed command may be run from another folder, so a relative kits path is made absolute;
  // if that fails, the path is shown as given.
  auto kits = pathx::Abs(place.KitsDir);
  r.NotLoaded = fmt::format(
      "no runtime loads {} {} from there by itself; to have Claude Code and the other runtimes "
      "load it, install its kit: zv kit install {} --local --kits-dir {}",
      singular == "agent" ? "an" : "a", singular, place.Kit,
      kituninstall::ShellQuoteArgFor(kituninstall::HostOS(), kits.ok() ? *kits : place.KitsDir));
  return r;
}

Result<std::vector<std::string>> KitFolders(const std::string& root) {
  fsutil::ListOptions opts;
  // The DT_DIR test below needs the entry types. A link to a folder has type DT_LNK and is
  // therefore not listed as a kit.
  opts.typed = true;
  auto entries = fsutil::ListDir(root, opts);
  if (!entries.ok()) {
    if (fsutil::IsNotExist(entries.error())) return std::vector<std::string>{};
    return entries.error();
  }
  std::vector<std::string> out;
  for (const fsutil::ListedEntry& e : *entries)
    if (e.type == DT_DIR) out.push_back(e.name);
  return out;
}

Result<std::string> ReadHead(const std::string& path) {
  ZV_ASSIGN_OR_RETURN(fsutil::File f, fsutil::OpenRead(path));
  // Passes the limit that FrontmatterBlock also applies, so both agree on how far a block may
  // reach.
  return f.ReadAll(kFrontmatterLimit);
}

// Returns a view into head, so the caller's buffer must outlive it. A block whose closing mark
// lies beyond the limit counts as no block.
std::optional<std::string_view> FrontmatterBlock(std::string_view head) {
  if (head.size() > kFrontmatterLimit) head = head.substr(0, kFrontmatterLimit);
  size_t start = 0;
  if (strutil::HasPrefix(head, "---\n")) {
    start = 4;
  } else if (strutil::HasPrefix(head, "---\r\n")) {
    start = 5;
  } else {
    return std::nullopt;
  }
  // The closing mark may directly follow the opening line: an empty block.
  const std::string_view rest = head.substr(start - 1);
  // For "---\na: 1\n---\n" rest begins at the newline at index 3, the mark is found at 5, and the
  // four characters "a: 1" come back. With CRLF line ends the last line keeps its "\r".
  const size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return std::nullopt;
  if (close == 0) return std::string_view{};
  return rest.substr(1, close - 1);
}

// A look for display: WriteCopy and RemoveCopy examine the destination again through the anchored
// folder and do not use this answer. A failed Lstat reads as Absent.
DestState LookAtDest(const CopyPlace& place) {
  auto info = fsutil::Lstat(place.DestPath());
  if (!info.ok()) return DestState::Absent;
  return StateOf(*info);
}

Result<std::optional<std::string>> ReadSource(const CopyPlace& p) {
  if (p.SourceRel.empty()) return std::optional<std::string>{};
  auto root = fsutil::Root::Open(p.KitsDir);
  if (!root.ok()) return std::optional<std::string>{};
  const std::string rel = KindRel(p) + "/" + p.SourceRel;
  auto info = root->Lstat(rel);
  if (!info.ok()) {
    // A link in a parent folder surfaces as a traversal error, and a link as the file itself
    // through IsSymlink below; both give the same message.
    if (errors::Is(info.error(), fsutil::ErrPathTraversal()))
      return Errorf("{}: refusing to install symlinked source {}", p.Prefix,
                    strutil::Quote(p.SourcePath()));
    return std::optional<std::string>{};
  }
  if (info->IsDir()) return std::optional<std::string>{};
  if (info->IsSymlink())
    return Errorf("{}: refusing to install symlinked source {}", p.Prefix,
                  strutil::Quote(p.SourcePath()));
  if (!info->IsRegular())
    return Errorf("{}: source {} is not a regular file", p.Prefix, strutil::Quote(p.SourcePath()));
  auto bytes = ReadNoFollow(*root, rel);
  if (!bytes.ok()) {
    // The file could have become a link since the Lstat, so the no-follow open can still refuse
    // it.
    if (errors::Is(bytes.error(), fsutil::ErrPathTraversal()))
      return Errorf("{}: refusing to install symlinked source {}", p.Prefix,
                    strutil::Quote(p.SourcePath()));
    return Errorf("{}: open source {}: {}", p.Prefix, strutil::Quote(p.SourcePath()),
                  bytes.error());
  }
  return std::optional<std::string>(std::move(*bytes));
}

Error WriteCopy(const CopyPlace& p, std::string_view bytes, bool force) {
  if (DeliveryFolder(p.Kit)) return RefuseDelivery(p, "write");
  ZV_ASSIGN_OR_RETURN(std::optional<fsutil::Root> dir, OpenKindFolder(p, true));
  const std::string dest = p.DestPath();
  auto info = dir->Lstat(p.Leaf);
  if (info.ok()) {
    const DestState state = StateOf(*info);
    // Comes before the force test, so --force does not replace a link either.
    if (state == DestState::Link)
      return Errorf("{}: refusing to replace {}: it is a link", p.Prefix, strutil::Quote(dest));
    // The message drops the last three characters of the leaf, so "review.md" shows as "review";
    // Leaf must end in a three-character extension.
    if (!force)
      return Errorf("{}: {}/{} (re-run with --force)", ErrAlreadyInstalled(), p.Kit,
                    p.Leaf.substr(0, p.Leaf.size() - 3));
    if (state == DestState::Folder)
      return Errorf("{}: refusing to replace {}: it is a folder", p.Prefix, strutil::Quote(dest));
    if (!info->IsRegular())
      return Errorf("{}: refusing to replace {}: it is not a regular file", p.Prefix,
                    strutil::Quote(dest));
  }
  // The temporary file lives in the destination folder, so the rename stays within one file system
  // and a reader sees the old file or the complete new one.
  auto tmp = fsutil::CreateAtomicTempInRoot(*dir, ".", p.Leaf);
  if (!tmp.ok()) return Errorf("{}: open dest {}: {}", p.Prefix, strutil::Quote(dest), tmp.error());
  Error err = [&]() -> Error {
    // The mode is narrowed before any bytes are written, so the content is not exposed under a
    // wider one.
    ZV_TRY_STATUS(tmp->file.Chmod(0600));
    ZV_TRY_STATUS(tmp->file.Write(bytes));
    ZV_TRY_STATUS(fault::Hit("assets.copy.before-rename"));
    // Closed before the rename, so that an error reported on close still leaves the old copy in
    // place.
    ZV_TRY_STATUS(tmp->file.Close());
    return fsutil::RenameReplacingInRoot(*dir, tmp->rel, p.Leaf);
  }();
  if (err) {
    // The file is still open if a step before Close failed. Cleanup errors are ignored so that the
    // first error is the one reported.
    if (tmp->file.is_open()) (void)tmp->file.Close();
    (void)dir->Remove(tmp->rel);
    return Errorf("{}: copy {} -> {}: {}", p.Prefix, strutil::Quote(p.SourcePath()),
                  strutil::Quote(dest), err);
  }
  return Error();
}

// True means there was nothing to remove, false that the copy was deleted. A folder at the
// destination counts as nothing to remove.
Result<bool> RemoveCopy(const CopyPlace& p) {
  if (DeliveryFolder(p.Kit)) return RefuseDelivery(p, "remove");
  ZV_ASSIGN_OR_RETURN(std::optional<fsutil::Root> dir, OpenKindFolder(p, false));
  if (!dir) return true;
  const std::string dest = p.DestPath();
  auto info = dir->Lstat(p.Leaf);
  if (!info.ok() || info->IsDir()) return true;
  if (info->IsSymlink())
    return Errorf("{}: refusing to remove {}: it is a link", p.Prefix, strutil::Quote(dest));
  auto installed = ReadNoFollow(*dir, p.Leaf);
  if (!installed.ok())
    return Errorf("{}: remove {}: {}", p.Prefix, strutil::Quote(dest), installed.error());
  auto source = ReadSource(p);
  // Deletes only a byte-for-byte match. A source that is missing, refused or unreadable proves no
  // match, so it also ends in the conflict error; the order of the tests keeps the dereferences
  // valid.
  if (!source.ok() || !*source || **source != *installed)
    return Error::New(fmt::format(
                          "{}: refusing to remove {}: it differs from the kit's copy (edited, or "
                          "put there by another tool); delete it by hand if it should go",
                          p.Prefix, strutil::Quote(dest)))
        .WithJSONCode("conflict");
  if (Error e = dir->Remove(p.Leaf))
    return Errorf("{}: remove {}: {}", p.Prefix, strutil::Quote(dest), e);
  return false;
}

// Compares whole tags without regard to case; an empty wanted list matches everything.
bool HasEveryTag(const std::vector<std::string>& have, const std::vector<std::string>& wanted) {
  for (const std::string& w : wanted) {
    const std::string lw = strutil::ToLower(w);
    bool found = false;
    for (const std::string& h : have)
      if (strutil::ToLower(h) == lw) found = true;
    if (!found) return false;
  }
  return true;
}

std::string AssetSummaryLine(const std::string& ref, bool installed,
                             const std::string& description) {
  std::string desc = description;
  // 57 characters plus the three dots make 60: a description of 60 stays whole, one of 61 is cut.
  // The column widths only pad, so a longer ref pushes the rest to the right.
  if (desc.size() > 60) desc = desc.substr(0, 57) + "...";
  return fmt::format("{:<40} {:<10} {}", ref, installed ? "installed" : "available", desc);
}

}  // namespace zv::kitassets
