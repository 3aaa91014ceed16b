/*
 * Converts between an overlay folder, a list of operations (Overlay) and the skill tree that
 * results from applying it to a base. Compile reads the folder through a DirView, gathers one
 * operation per changed path and test-applies the result before returning it. Apply replays the
 * operations on a copy of the base, and Layout produces the folder's files from an overlay again.
 * LoadDir reads a skill folder into a Tree, comparing hashes to notice changes during reading. The
 * overlay is tied to its base by a digest and its changes to existing files by their hashes, so a
 * different base is refused.
 */
#include "core/skilloverlay/apply.h"

#include <fcntl.h>
#include <fmt/core.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

#include "base/fault/fault.h"
#include "core/skilloverlay/patch.h"
#include "install/skilltree/path.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/heldfolders.h"
#include "platform/fsutil/root.h"

namespace zv::skilloverlay {
namespace {

using skilltree::kModeExecutable;
using skilltree::kModeRegular;

constexpr std::string_view kFilesDir = "files";
constexpr std::string_view kPatchesDir = "patches";
constexpr std::string_view kDeleteList = "delete.txt";
constexpr std::string_view kModesList = "modes.txt";
constexpr std::string_view kPatchSuffix = ".diff";
// These two serve both as path prefixes in Layout and as source names in claims_, where ApplyModes
// compares with kSourceFiles.
constexpr std::string_view kSourceFiles = "files/";
constexpr std::string_view kSourcePatches = "patches/";

// Shared by Apply and Compiler::Run so that both refuse an empty base in the same words.
zv::Error EmptyBase() { return MakeError(kCodeInvalid, kDetailBadField, "", "base tree is empty"); }

// An empty side is left out together with the slash, so joining "files" and "" gives "files", the
// root of a walk.
std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (name.empty()) return std::string(dir);
  return std::string(dir) + "/" + std::string(name);
}

// The working set of Apply: path to mode and bytes, in byte order.
struct WorkFile {
  std::string mode;
  std::string data;
};
using WorkSet = std::map<std::string, WorkFile>;

// Applies one operation to the working set. Adding needs the path to be free; the other kinds need
// it present with the expected hash. New content is fully decoded or patched before it is stored,
// so a failing operation leaves its entry as it was.
Status ApplyOp(const Op& op, WorkSet* work) {
  auto it = work->find(op.Path);
  if (op.Kind == kOpAdd) {
    if (it != work->end())
      return MakeError(kCodeConflict, kDetailPathExists, op.Path,
                       "add names a path the base already has");
    ZV_ASSIGN_OR_RETURN(std::string data, DecodeContent(op.Path, op.ContentBase64));
    (*work)[op.Path] = {op.Mode.empty() ? std::string(kModeRegular) : op.Mode, std::move(data)};
    return {};
  }
  if (it == work->end())
    return MakeError(kCodeConflict, kDetailPathMissing, op.Path,
                     fmt::format("{} names a path the base does not have", op.Kind));
  // The hash is taken from the working set, so it reflects operations already applied and not just
  // the original base.
  std::string present = sha256Hex(it->second.data);
  if (present != op.ExpectSha256)
    return MakeError(kCodeConflict, kDetailExpectMismatch, op.Path,
                     fmt::format("base file sha256 is {}, not the expected {}", present,
                                 op.ExpectSha256));
  if (op.Kind == kOpDelete) {
    work->erase(it);
  } else if (op.Kind == kOpReplace) {
    ZV_ASSIGN_OR_RETURN(std::string data, DecodeContent(op.Path, op.ContentBase64));
    it->second.data = std::move(data);
    // An empty mode means the file keeps the one it has.
    if (!op.Mode.empty()) it->second.mode = op.Mode;
  } else {
    // Reached by the remaining kind, a patch. The text test comes before the hunks are parsed, so
    // a binary target is reported as such.
    if (!IsText(it->second.data))
      return MakeError(kCodeInvalid, kDetailBinaryTarget, op.Path,
                       "a patch can only change a UTF-8 text file; replace it instead");
    ZV_ASSIGN_OR_RETURN(std::vector<ParsedHunk> hunks, ParsePatch(op.Path, op.Patch));
    ZV_ASSIGN_OR_RETURN(std::string data, ApplyHunks(op.Path, it->second.data, hunks));
    it->second.data = std::move(data);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Compile

class Compiler {
 public:
  Compiler(const DirView& view, const Tree& base) : view_(view), base_(base) {}

  // The order matters: modes are read first because AddFile consults them, and ApplyModes runs
  // last because it needs the claims of the other three sources.
  Result<Overlay> Run() {
    if (base_.IsEmpty()) return EmptyBase();
    ZV_TRY_STATUS(CheckTop());
    ZV_TRY_STATUS(ReadModes());
    ZV_TRY_STATUS(walk(kFilesDir, [this](const std::string& rel, std::string bytes) {
      return AddFile(rel, std::move(bytes));
    }));
    ZV_TRY_STATUS(walk(kPatchesDir, [this](const std::string& rel, std::string bytes) {
      return AddPatch(rel, std::move(bytes));
    }));
    ZV_TRY_STATUS(ReadDeletes());
    ZV_TRY_STATUS(ApplyModes());
    Overlay o{std::string(kOverlaySchema), base_.Digest(), {}};
    // ops_ is a map keyed by path, so the operations come out in byte order of their paths,
    // whatever source they came from.
    for (auto& [path, op] : ops_) o.Ops.push_back(std::move(op));
    ZV_TRY_STATUS(Validate(o));
    // A trial run whose result is dropped. AddPatch has just parsed the patches, so this is where
    // hunks that do not fit the base text are found.
    ZV_TRY_STATUS(Apply(o, base_).error());
    return o;
  }

 private:
  using Step = std::function<Status(const std::string& rel, std::string bytes)>;

  // Refuses unexpected top-level entries, so a misspelled list name is an error and not silently
  // ignored.
  Status CheckTop() {
    Result<std::vector<ViewEntry>> entries = view_.List("");
    if (!entries.ok())
      return MakeErrorWithCause(kCodeReadFailed, "", "",
                                fmt::format("read overlay directory: {}", entries.error().Message()),
                                entries.error());
    for (const ViewEntry& e : *entries) {
      // The two folder names must be folders and the two list names regular files. Another name
      // passes if it counts as noise and is not a folder.
      bool ok = (e.name == kFilesDir || e.name == kPatchesDir) ? e.type == EntryType::Dir
                : (e.name == kDeleteList || e.name == kModesList)
                    ? e.type == EntryType::Regular
                    : skilltree::IsNoiseFileName(e.name) && e.type != EntryType::Dir;
      if (!ok)
        return MakeError(kCodeInvalid, kDetailMalformed, e.name,
                         "overlay directory entry is not files/, patches/, delete.txt or modes.txt");
    }
    return {};
  }

  // The one place where overlay files are read, so that files/, patches/ and the two lists share
  // the same count and byte totals.
  Result<std::string> ReadDescribed(const std::string& path, const ViewEntry& entry) {
    if (entry.type != EntryType::Regular)
      return MakeError(kCodeUnsupportedEntry, "", path, "overlay entry is a link or special file");
    // Counts before comparing, so exactly kMaxOverlayFiles files are accepted.
    if (++files_ > kMaxOverlayFiles)
      return MakeError(kCodeLimitExceeded, "", path,
                       fmt::format("overlay has more than {} files", kMaxOverlayFiles));
    auto tooLarge = [&] {
      return MakeError(kCodeLimitExceeded, "", path,
                       fmt::format("file exceeds {} bytes", kMaxOverlayFileBytes));
    };
    if (entry.size > kMaxOverlayFileBytes) return tooLarge();
    // The single-file limit has been tested by now, which bounds what one file can add to the
    // total.
    bytes_ += entry.size;
    if (bytes_ > kMaxOverlayBytes)
      return MakeError(kCodeLimitExceeded, "", path,
                       fmt::format("overlay exceeds {} bytes", kMaxOverlayBytes));
    // The listed size may be out of date by now. Asking for one byte over the limit lets the check
    // below notice a file that has grown.
    Result<std::string> data = view_.Read(path, static_cast<size_t>(kMaxOverlayFileBytes) + 1);
    if (!data.ok())
      return MakeErrorWithCause(kCodeReadFailed, "", path, data.error().Message(), data.error());
    if (data->size() > static_cast<size_t>(kMaxOverlayFileBytes)) return tooLarge();
    return data;
  }

  // Depth first in byte order of names; rel paths are relative to root.
  Status walk(std::string_view root, const Step& step) {
    Result<ViewEntry> top = view_.Describe(root);
    if (!top.ok())
      return MakeErrorWithCause(kCodeReadFailed, "", root, top.error().Message(), top.error());
    // Both folders are optional; an absent one contributes no steps.
    if (top->type == EntryType::Missing) return {};
    return WalkDir(std::string(root), "", step);
  }

  Status WalkDir(const std::string& root, const std::string& rel, const Step& step) {
    const std::string dir = JoinPath(root, rel);
    Result<std::vector<ViewEntry>> entries = view_.List(dir);
    if (!entries.ok())
      return MakeErrorWithCause(kCodeReadFailed, "", dir, entries.error().Message(),
                                entries.error());
    for (const ViewEntry& e : *entries) {
      const std::string childRel = JoinPath(rel, e.name);
      const std::string childPath = JoinPath(root, childRel);
      switch (e.type) {
        case EntryType::Dir:
          // The whole subfolder is passed over, so its contents are neither read nor counted
          // towards the limits.
          if (skilltree::IsNoiseDirName(e.name)) continue;
          ZV_TRY_STATUS(WalkDir(root, childRel, step));
          break;
        case EntryType::Regular: {
          // Judged by the path below the root, not by the last name alone.
          if (skilltree::IsNoise(childRel)) continue;
          ZV_ASSIGN_OR_RETURN(std::string bytes, ReadDescribed(childPath, e));
          ZV_TRY_STATUS(step(childRel, std::move(bytes)));
          break;
        }
        // Links and special files are an error here even when their name would count as noise.
        default:
          return MakeError(kCodeUnsupportedEntry, "", childPath,
                           "overlay entry is a link or special file");
      }
    }
    return {};
  }

  // The kept lines of a list file with their numbers; nothing when absent.
  Result<std::vector<std::pair<size_t, std::string>>> ReadList(std::string_view name) {
    std::vector<std::pair<size_t, std::string>> out;
    Result<ViewEntry> entry = view_.Describe(name);
    if (!entry.ok())
      return MakeErrorWithCause(kCodeReadFailed, "", name, entry.error().Message(), entry.error());
    if (entry->type == EntryType::Missing) return out;
    ZV_ASSIGN_OR_RETURN(std::string text, ReadDescribed(std::string(name), *entry));
    // The text "# note\na.md\r\n" yields the single pair 2 and "a.md": skipped lines still advance
    // the number, so messages match what an editor shows. A final newline does not start another
    // line.
    size_t start = 0, number = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      size_t end = nl == std::string::npos ? text.size() : nl;
      std::string line = text.substr(start, end - start);
      start = nl == std::string::npos ? text.size() : nl + 1;
      ++number;
      // Measured before carriage returns are removed, so they count towards the limit.
      if (line.size() > kMaxListLine)
        return MakeError(kCodeInvalid, kDetailMalformed, name,
                         fmt::format("line {} exceeds {} bytes", number, kMaxListLine));
      // Up to two trailing carriage returns are dropped; a third would stay part of the line.
      for (int i = 0; i < 2 && !line.empty() && line.back() == '\r'; ++i) line.pop_back();
      // A "#" starts a comment just in the first column. Spaces are not trimmed, so they remain
      // part of the entry.
      if (line.empty() || line[0] == '#') continue;
      out.emplace_back(number, std::move(line));
    }
    return out;
  }

  Status ReadModes() {
    ZV_ASSIGN_OR_RETURN(auto lines, ReadList(kModesList));
    for (auto& [number, line] : lines) {
      // The split is at the first space, so paths may contain spaces: "100755 bin/run me.sh" gives
      // mode 100755 and path "bin/run me.sh".
      size_t blank = line.find(' ');
      std::string_view mode =
          blank == std::string::npos ? std::string_view() : std::string_view(line).substr(0, blank);
      if (blank == std::string::npos || (mode != kModeRegular && mode != kModeExecutable))
        return MakeError(kCodeInvalid, kDetailMalformed, kModesList,
                         fmt::format("line {} is not \"100644 <path>\" or \"100755 <path>\"",
                                     number));
      std::string path = line.substr(blank + 1);
      ZV_TRY_STATUS(skilltree::ValidatePath(path));
      if (modes_.count(path))
        return MakeError(kCodeInvalid, kDetailDuplicatePath, path, "modes.txt names the path twice");
      modes_[path] = std::string(mode);
    }
    return {};
  }

  // Reserves a path for one source. A second claim fails even from the same source, as when
  // delete.txt lists a path twice, and the message names the source that came first.
  Status Claim(const std::string& path, std::string_view source) {
    ZV_TRY_STATUS(skilltree::ValidatePath(path));
    auto [it, fresh] = claims_.emplace(path, std::string(source));
    if (!fresh)
      return MakeError(kCodeInvalid, kDetailDuplicatePath, path,
                       fmt::format("path is changed by both {} and {}", it->second, source));
    return {};
  }

  // Turns a file under files/ into a replace when the base has the path and into an add otherwise.
  Status AddFile(const std::string& path, std::string bytes) {
    ZV_TRY_STATUS(Claim(path, kSourceFiles));
    auto wanted = modes_.find(path);
    const skilltree::Entry* be = base_.EntryRef(path);
    if (be) {
      // Without a line in modes.txt the file keeps the base's mode.
      const std::string& mode = wanted == modes_.end() ? be->Mode : wanted->second;
      // An identical file needs no operation, but its claim stays, so naming the path in
      // delete.txt as well is still refused.
      if (mode == be->Mode && bytes == *base_.DataRef(path)) return {};
      // The mode is stored just when it changes. If the base has 100644 and modes.txt says 100755,
      // the operation carries 100755; otherwise the field is empty and ApplyOp keeps the old mode.
      ops_[path] = Op{std::string(kOpReplace), path, be->SHA256, EncodeBase64(bytes),
                      mode == be->Mode ? std::string() : mode, ""};
      return {};
    }
    // A new regular file also leaves the mode empty, since ApplyOp fills in kModeRegular for an
    // add.
    std::string mode = wanted == modes_.end() || wanted->second == kModeRegular ? std::string()
                                                                                : wanted->second;
    ops_[path] = Op{std::string(kOpAdd), path, "", EncodeBase64(bytes), mode, ""};
    return {};
  }

  Status AddPatch(const std::string& rel, std::string bytes) {
    // A name that is nothing but the suffix has no target path, hence the "less or equal" test.
    if (rel.size() <= kPatchSuffix.size() ||
        rel.compare(rel.size() - kPatchSuffix.size(), kPatchSuffix.size(), kPatchSuffix) != 0)
      return MakeError(kCodeInvalid, kDetailMalformed, rel,
                       fmt::format("a patch file name must be the target path plus {}",
                                   kPatchSuffix));
    // "docs/a.md.diff" has 14 bytes, and taking off the 5 of the suffix leaves the target
    // "docs/a.md".
    std::string path = rel.substr(0, rel.size() - kPatchSuffix.size());
    ZV_TRY_STATUS(Claim(path, kSourcePatches));
    const skilltree::Entry* be = base_.EntryRef(path);
    if (!be)
      return MakeError(kCodeInvalid, kDetailPathMissing, path,
                       "patch names a path the base does not have");
    // Checks the form of the patch and discards the parsed hunks; the operation keeps the original
    // text.
    ZV_TRY_STATUS(ParsePatch(path, bytes).error());
    ops_[path] = Op{std::string(kOpPatch), path, be->SHA256, "", "", std::move(bytes)};
    return {};
  }

  // The base's hash is recorded with the deletion, so Apply will not delete a file whose content
  // differs from the one seen here.
  Status ReadDeletes() {
    ZV_ASSIGN_OR_RETURN(auto lines, ReadList(kDeleteList));
    for (auto& [number, path] : lines) {
      ZV_TRY_STATUS(Claim(path, kDeleteList));
      const skilltree::Entry* be = base_.EntryRef(path);
      if (!be)
        return MakeError(kCodeInvalid, kDetailPathMissing, path,
                         "delete.txt names a path the base does not have");
      ops_[path] = Op{std::string(kOpDelete), path, be->SHA256, "", "", ""};
    }
    return {};
  }

  // Handles the lines of modes.txt that AddFile did not use, which are mode changes of files left
  // otherwise alone.
  Status ApplyModes() {
    for (const auto& [path, mode] : modes_) {
      auto claimed = claims_.find(path);
      if (claimed != claims_.end()) {
        // AddFile has already worked this mode into its decision.
        if (claimed->second == kSourceFiles) continue;
        // A deleted file has no mode to set, and a patch operation is created without one, so such
        // a combination is refused.
        return MakeError(kCodeInvalid, kDetailDuplicatePath, path,
                         fmt::format("modes.txt names a path changed by {}", claimed->second));
      }
      const skilltree::Entry* be = base_.EntryRef(path);
      if (!be)
        return MakeError(kCodeInvalid, kDetailPathMissing, path,
                         "modes.txt names a path that is neither in files/ nor in the base");
      // Naming the mode the base already has is allowed and changes nothing.
      if (be->Mode == mode) continue;
      // A mode travels with a replace, so the base's own bytes are sent along unchanged. Layout
      // recognises this and writes a modes.txt line without a copy of the file.
      ops_[path] =
          Op{std::string(kOpReplace), path, be->SHA256, EncodeBase64(*base_.DataRef(path)), mode, ""};
    }
    return {};
  }

  const DirView& view_;
  const Tree& base_;
  // Running totals over the whole overlay, advanced by ReadDescribed.
  int64_t files_ = 0;
  int64_t bytes_ = 0;
  // Path to the source that changes it. Entries stay even when no operation results.
  std::map<std::string, std::string> claims_;
  std::map<std::string, Op> ops_;
  // Path to the mode wanted by modes.txt, complete before the first file is read.
  std::map<std::string, std::string> modes_;
};

// ---------------------------------------------------------------------------
// The view of a folder on disk.

// The folders down to the entries read are held open between calls (a
// skill folder is listed, looked at and read entry by entry, in order), so
// each folder is opened once rather than walked from the root per entry.
class FsView final : public DirView {
 public:
  explicit FsView(fsutil::Root root) : root_(std::move(root)), held_(root_) {}

  Result<std::vector<ViewEntry>> List(std::string_view rel) const override {
    // The lock is held until the folder has been used, because another call to held_ could change
    // which folders are kept open.
    std::lock_guard<std::mutex> lock(mu_);
    ZV_ASSIGN_OR_RETURN(const fsutil::Root* dir, held_.Get(FolderOf(rel), false, 0));
    ZV_ASSIGN_OR_RETURN(std::vector<fsutil::DirEntry> names, dir->ReadDir("."));
    std::vector<ViewEntry> out;
    out.reserve(names.size());
    for (const fsutil::DirEntry& n : names) {
      ZV_ASSIGN_OR_RETURN(ViewEntry e, DescribeIn(*dir, n.name));
      // An entry that vanished after the listing comes back from DescribeIn without a name, so the
      // name is set from the listing.
      e.name = n.name;
      out.push_back(std::move(e));
    }
    // Sorting by name makes the walk, and with it the first error reported, independent of the
    // order the file system returns.
    std::sort(out.begin(), out.end(),
              [](const ViewEntry& a, const ViewEntry& b) { return a.name < b.name; });
    return out;
  }

  Result<ViewEntry> Describe(std::string_view rel) const override {
    // The root is looked at directly; it has no parent to split off, and held_ is not touched, so
    // no lock is needed.
    if (rel.empty() || rel == ".") return DescribeIn(root_, ".");
    std::lock_guard<std::mutex> lock(mu_);
    auto [parent, name] = split(rel);
    auto dir = held_.Get(parent, false, 0);
    if (!dir.ok()) {
      // A missing parent folder means the entry is missing too, which is an answer and not an
      // error. Other failures are passed on.
      if (fsutil::IsNotExist(dir.error())) return ViewEntry{};
      return dir.error();
    }
    return DescribeIn(**dir, name);
  }

  Result<std::string> Read(std::string_view rel, size_t limit) const override {
    std::lock_guard<std::mutex> lock(mu_);
    auto [parent, name] = split(rel);
    ZV_ASSIGN_OR_RETURN(const fsutil::Root* dir, held_.Get(parent, false, 0));
    ZV_ASSIGN_OR_RETURN(fsutil::OpenedFile f, fsutil::OpenRegularIn(*dir, name));
    return f.file.ReadAllSized(f.info.size, limit);
  }

 private:
  static std::string FolderOf(std::string_view rel) {
    return rel.empty() ? std::string(".") : std::string(rel);
  }
  // "a/b/c" gives "a/b" and "c"; a name without a slash lies in ".".
  static std::pair<std::string, std::string> split(std::string_view rel) {
    size_t slash = rel.rfind('/');
    if (slash == std::string_view::npos) return {".", std::string(rel)};
    return {std::string(rel.substr(0, slash)), std::string(rel.substr(slash + 1))};
  }
  static Result<ViewEntry> DescribeIn(const fsutil::Root& dir, std::string_view name) {
    // Lstat does not follow links, so a link is reported as Other and the compiler can refuse it.
    Result<fsutil::FileInfo> info = dir.Lstat(name);
    ViewEntry e;
    if (!info.ok()) {
      if (fsutil::IsNotExist(info.error())) return e;
      return info.error();
    }
    e.name = info->name;
    e.type = info->IsDir() ? EntryType::Dir
             : info->IsRegular() ? EntryType::Regular
                                 : EntryType::Other;
    e.size = info->size;
    // One execute bit, for owner, group or others, is enough.
    e.executable = info->IsRegular() && (info->Perm() & 0111) != 0;
    return e;
  }

  // Must stay declared before held_, which is constructed from it; members are initialised in
  // declaration order.
  fsutil::Root root_;
  mutable std::mutex mu_;
  mutable fsutil::HeldFolders held_;
};

}  // namespace

// The result is built in a local working set, so an error part way leaves nothing half applied and
// base untouched.
Result<Tree> Apply(const Overlay& overlay, const Tree& base) {
  ZV_TRY_STATUS(Validate(overlay));
  if (base.IsEmpty()) return EmptyBase();
  if (overlay.BaseTreeDigest != base.Digest())
    return MakeError(kCodeConflict, kDetailBaseMismatch, "",
                     fmt::format("overlay names base {}, not {}", overlay.BaseTreeDigest,
                                 base.Digest()));
  if (overlay.IsEmpty()) return base;
  WorkSet work;
  // Copies the mode and bytes of the base's files, since the operations edit them in place.
  for (const skilltree::Entry& e : base.entries()) work[e.Path] = {e.Mode, *base.DataRef(e.Path)};
  for (const Op& op : overlay.Ops) ZV_TRY_STATUS(ApplyOp(op, &work));
  std::vector<File> files;
  files.reserve(work.size());
  for (auto& [path, f] : work) files.push_back(File{path, std::move(f.mode), std::move(f.data)});
  return NewTree(files);
}

Result<std::unique_ptr<DirView>> OpenDirView(const std::string& dir) {
  ZV_ASSIGN_OR_RETURN(fsutil::Root root, fsutil::Root::Open(dir));
  return std::unique_ptr<DirView>(std::make_unique<FsView>(std::move(root)));
}

// Folders are not stored; they are derived from the paths below them. With "files/a/x",
// "files/a/y" and "files/b", listing "files" gives folder a and file b. An unknown folder gives an
// empty list.
Result<std::vector<ViewEntry>> MemoryDirView::List(std::string_view rel) const {
  const std::string prefix = rel.empty() ? std::string() : std::string(rel) + "/";
  std::vector<ViewEntry> out;
  // Keys sharing a prefix are neighbours in the ordered map, so the scan can stop at the first
  // that does not match.
  for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.rfind(prefix, 0) == 0; ++it) {
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    size_t slash = rest.find('/');
    std::string name(rest.substr(0, slash));
    // Paths below the same subfolder follow each other, so comparing with the last name is enough
    // to list it once.
    if (!out.empty() && out.back().name == name) continue;
    if (slash == std::string_view::npos)
      out.push_back(ViewEntry{name, EntryType::Regular, static_cast<int64_t>(it->second.size())});
    else
      out.push_back(ViewEntry{name, EntryType::Dir, 0});
  }
  return out;
}

Result<ViewEntry> MemoryDirView::Describe(std::string_view rel) const {
  if (rel.empty()) return ViewEntry{"", EntryType::Dir, 0};
  auto it = files_.find(rel);
  if (it != files_.end()) return ViewEntry{it->first, EntryType::Regular, static_cast<int64_t>(it->second.size())};
  const std::string prefix = std::string(rel) + "/";
  // A folder exists if some path continues after its slash. The slash in the prefix keeps "file"
  // from matching "files/a".
  auto below = files_.lower_bound(prefix);
  if (below != files_.end() && below->first.rfind(prefix, 0) == 0) return ViewEntry{std::string(rel), EntryType::Dir, 0};
  return ViewEntry{};
}

Result<std::string> MemoryDirView::Read(std::string_view rel, size_t limit) const {
  auto it = files_.find(rel);
  if (it == files_.end()) return zv::Error::New(fmt::format("{}: no such file", rel));
  // Longer content is cut without an error; ReadDescribed asks for one byte over its limit to tell
  // the difference.
  return it->second.substr(0, limit);
}

Result<Overlay> Compile(const DirView& view, const Tree& base) {
  return Compiler(view, base).Run();
}

// Returns the contents of an overlay folder keyed by relative path, written in the form that
// Compile reads. The base is needed to tell changed bytes from changed modes.
Result<std::map<std::string, std::string>> Layout(const Overlay& overlay, const Tree& base) {
  ZV_TRY_STATUS(Validate(overlay));
  if (overlay.BaseTreeDigest != base.Digest())
    return MakeError(kCodeInvalid, kDetailBadField, "",
                     fmt::format("overlay base {} is not the tree {}", overlay.BaseTreeDigest,
                                 base.Digest()));
  std::map<std::string, std::string> out;
  std::string deletes;
  std::vector<std::string> modeLines;
  for (const Op& op : overlay.Ops) {
    if (op.Kind == kOpPatch) {
      out[std::string(kSourcePatches) + op.Path + std::string(kPatchSuffix)] = op.Patch;
      continue;
    }
    if (op.Kind == kOpDelete) {
      deletes += op.Path + "\n";
      continue;
    }
    ZV_ASSIGN_OR_RETURN(std::string data, DecodeContent(op.Path, op.ContentBase64));
    const skilltree::Entry* be = base.EntryRef(op.Path);
    // The operation's own mode comes first, then the base's, then the regular mode for a new file.
    std::string mode = !op.Mode.empty() ? op.Mode : be ? be->Mode : std::string(kModeRegular);
    // For a base file run.sh with mode 100644 and a replace that has the same bytes but mode
    // 100755, nothing goes under files/ and modes.txt gets "100755 run.sh".
    if (!be || data != *base.DataRef(op.Path))
      out[std::string(kSourceFiles) + op.Path] = std::move(data);
    if ((be && mode != be->Mode) || (!be && mode != kModeRegular))
      modeLines.push_back(mode + " " + op.Path);
  }
  if (!deletes.empty()) out[std::string(kDeleteList)] = std::move(deletes);
  if (!modeLines.empty()) {
    // Whole lines are sorted, so they are grouped by mode first and ordered by path within a mode.
    std::sort(modeLines.begin(), modeLines.end());
    std::string text;
    for (const std::string& l : modeLines) text += l + "\n";
    out[std::string(kModesList)] = std::move(text);
  }
  return out;
}

// Reads the folder twice: FromDir supplies paths, modes and hashes, and the loop below fetches the
// bytes and holds them against those hashes.
Result<Tree> LoadDir(const ctx::Context& ctx, const std::string& dir, skilltree::ModeFunc mode) {
  ZV_ASSIGN_OR_RETURN(skilltree::Manifest manifest, skilltree::FromDir(ctx, dir, std::move(mode)));
  // Between the walk and the second read: where another program's change
  // lands that the digest comparison below must catch.
  ZV_TRY_STATUS(fault::Hit("skilloverlay.loaddir.reread"));
  Result<fsutil::Root> root = fsutil::Root::Open(dir);
  if (!root.ok())
    return MakeErrorWithCause(kCodeReadFailed, "", "",
                              fmt::format("open skill directory: {}", root.error().Message()),
                              root.error());
  std::vector<File> files;
  files.reserve(manifest.Files.size());
  for (const skilltree::Entry& e : manifest.Files) {
    Result<fsutil::OpenedFile> f = fsutil::OpenFileNoFollow(*root, e.Path);
    Result<std::string> data =
        f.ok() ? f->file.ReadAll(static_cast<size_t>(skilltree::defaultLimits.maxFileBytes) + 1)
               : Result<std::string>(f.error());
    if (!data.ok())
      return MakeErrorWithCause(kCodeReadFailed, "", e.Path, data.error().Message(), data.error());
    // Also catches a file that has since grown past the limit, because the bytes read then no
    // longer give the recorded hash.
    if (sha256Hex(*data) != e.SHA256)
      return MakeError(kCodeReadFailed, "", e.Path, "file changed while it was read");
    files.push_back(File{e.Path, e.Mode, std::move(data).value()});
  }
  ZV_ASSIGN_OR_RETURN(Tree tree, NewTree(files));
  if (tree.Digest() != manifest.Digest)
    return MakeError(kCodeReadFailed, "", "", "tree changed while it was read");
  // The manifest knows where the modes came from and a tree built from plain files does not, so
  // that fact is carried over.
  return tree.WithModeSource(manifest.ModeSource);
}

}  // namespace zv::skilloverlay
