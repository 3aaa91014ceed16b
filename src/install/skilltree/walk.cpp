/*
 * Walks an opened directory tree and collects hashed entries for BuildListed. WalkTree drives a
 * Walker, which recurses from WalkDir through Visit into Descend for directories and HashFile for
 * files, and hands opened files to a HashPool. Since hashes may arrive after the walk has moved
 * on, each file leaves a FileEvent, and Settle replays the size checks with the real byte counts
 * in walk order. FromDirWithLimits opens the root and closes it after the walk.
 */
#include <fmt/format.h>

#include "install/skilltree/path.h"
#include "install/skilltree/walk_hash.h"
#include "install/skilltree/walk_internal.h"
#include "platform/fsutil/errors.h"

namespace zv::skilltree {

// A directory with mode 0755 gives "drwxr-xr-x"; a mode without type bits starts with "-". The
// second loop reads the permission bits from 0400 down to 0001.
std::string ModeString(FileMode mode) {
  std::string s;
  static constexpr struct {
    FileMode flag;
    char letter;
  } kLetters[] = {{ModeDir, 'd'},       {ModeSymlink, 'L'}, {ModeDevice, 'D'},
                  {ModeNamedPipe, 'p'}, {ModeSocket, 'S'},  {ModeCharDevice, 'c'},
                  {ModeIrregular, '?'}};
  for (const auto& l : kLetters)
    if (mode & l.flag) s.push_back(l.letter);
  if (s.empty()) s.push_back('-');
  static constexpr char kRWX[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s.push_back((mode & (1u << (8 - i))) ? kRWX[i] : '-');
  return s;
}

// WalkDir looks for this sentinel in a ReadDir error to tell a finished listing from a failed one.
const zv::Error& ErrEndOfData() {
  static const zv::Error err = zv::Error::Sentinel("EOF");
  return err;
}

namespace {

// A path error's text without its path, still wrapping the underlying error.
// Formerly withoutPath.
zv::Error WithoutPath(const zv::Error& err) {
  // ReadFailed adds a path of its own, so the one in the file system error would be a second in
  // the text. Only the outermost error is looked at; one of another type passes unchanged.
  const errors::detail::Node* n = err.node();
  if (n && n->payload_type && *n->payload_type == typeid(fsutil::PathError)) {
    const auto* pe = static_cast<const fsutil::PathError*>(n->payload.get());
    return zv::Error::Wrapping(pe->op + ": " + pe->err.Message(), {pe->err});
  }
  return err;
}

}  // namespace

zv::Error ReadFailed(std::string path, std::string_view step, const zv::Error& err) {
  zv::Error e = WithoutPath(err);
  std::string detail = fmt::format("cannot {}: {}", step, e.Message());
  return MakeErrorWithCause(std::string(kCodeReadFailed), std::move(path), std::move(detail), e);
}

zv::Error RootNotPlainDir(std::string_view reason) {
  return NewError(std::string(kCodeUnsupportedEntry), "", "tree root is not a plain directory: {}",
                  reason);
}

// Type 0 stands for a regular file and ModeDir for a directory; the walker treats other values as
// special entries and reports their reason. When entryType is set, it decides alone.
Result<Classification> WalkOptions::Classify(const FileInfo& info) const {
  if (entryType) return entryType(info);
  FileMode type = info.Type();
  return Classification{type, fmt::format("not a regular file (type {})", ModeString(type))};
}

Status WalkOptions::RefuseNamedStream(std::string_view path, const FileInfo& info) const {
  if (!streamRefusal) return {};
  std::string why = streamRefusal(info);
  if (why.empty()) return {};
  return MakeError(std::string(kCodeUnsafePath), std::string(path), std::move(why));
}

namespace {

constexpr int kBatchSize = 1024;

// One regular file met by the walk, for replaying the size checks with the
// bytes actually read once the hashes are in.
struct FileEvent {
  // An index rather than a pointer, because entries_ may reallocate as it grows.
  size_t entry;
  int64_t listedSize;
  bool hashed;
  // Meaningful only when hashed is true, as is job; otherwise both are 0.
  int64_t openedSize;
  size_t job;
};

// Serves one walk, since counters and totals are not reset. The context, limits and options are
// held by reference and must outlive it.
class Walker {
 public:
  Walker(const ctx::Context& ctx, const Limits& limits, const WalkOptions& opts,
         const HashConfig& hash)
      : ctx_(ctx), limits_(limits), opts_(opts), pool_(ctx, limits.maxFileBytes, hash) {}

  // Formerly `run`.
  Status RunWalk(TreeDir& root) {
    Status s = RunRoot(root);
    // Whatever stopped the walk, an earlier file's read outcome comes first.
    Status settled = Settle();
    if (settled) return settled;
    if (s) return s;
    // Until now a hashed entry had the size seen at opening and an empty hash. The unhashed ones
    // keep zeroSHA256 as a placeholder, since BuildListed drops noise and refuses bad paths.
    for (const FileEvent& ev : events_) {
      if (!ev.hashed) continue;
      const HashOutcome& out = pool_.Outcome(ev.job);
      Entry& e = entries_[ev.entry];
      e.Size = out.bytes;
      e.SHA256 = out.sha;
    }
    return {};
  }

  const std::vector<Entry>& Entries() const { return entries_; }
  // Formerly entriesSeen.
  int64_t EntriesSeen() const { return entriesSeen_; }
  // Formerly modesAssumed.
  bool ModesAssumed() const { return modesAssumed_; }

 private:
  Status RunRoot(TreeDir& root) {
    auto info = root.stat();
    if (!info.ok()) return ReadFailed("", "describe tree root", info.error());
    ZV_ASSIGN_OR_RETURN(Classification c, opts_.Classify(*info));
    if (c.type != ModeDir) return RootNotPlainDir(c.reason);
    ZV_TRY_STATUS(opts_.RefuseNamedStream("", *info));
    return WalkDir(root, "");
  }

  Status WalkDir(TreeDir& dir, const std::string& path) {
    std::vector<DirEntry> batch;
    while (true) {
      batch.clear();
      Status err = dir.ReadDir(kBatchSize, &batch);
      // The batch is visited before err is examined, so entries handed over together with the end
      // or a failure aren't lost. An error from Visit therefore wins.
      for (DirEntry& e : batch) ZV_TRY_STATUS(Visit(dir, path, e.name, e.info));
      if (!err) continue;
      if (errors::Is(err, ErrEndOfData())) return {};
      return ReadFailed(path, "list directory", err);
    }
  }

  // Formerly visit.
  Status Visit(TreeDir& parent, const std::string& parentPath, const std::string& name,
               std::optional<FileInfo>& listed) {
    if (ctx_.Done()) return ctx_.Err();
    std::string path = parentPath.empty() ? name : parentPath + "/" + name;
    // Counted before anything is classified, so noise counts too; with a limit of 10000, the
    // 10001st entry fails.
    if (++entriesSeen_ > limits_.maxEntries)
      return NewError(std::string(kCodeLimitExceeded), path, "tree has more than {} entries",
                      limits_.maxEntries);
    FileInfo info;
    if (listed) {
      info = *listed;
    } else {
      auto st = parent.lstat(name);
      if (!st.ok()) return ReadFailed(path, "describe", st.error());
      info = std::move(st).value();
    }
    ZV_ASSIGN_OR_RETURN(Classification c, opts_.Classify(info));
    if (c.type == ModeDir) {
      // Neither recorded nor entered, so its contents count towards no limit.
      if (IsNoiseDirName(name)) return {};
      entries_.push_back(Entry{.Path = path, .Mode = "", .Size = 0, .SHA256 = "", .Kind = KindDir});
      // A set Status means failure. Nothing below a badly named directory is read; the entry just
      // recorded is enough for BuildListed to refuse the tree.
      if (CheckPathRules(path)) return {};  // reported when the manifest is built
      return Descend(parent, name, path);
    }
    // Formerly `file`.
    if (c.type == 0) return VisitFile(parent, name, path, info);

    Entry e{.Path = path,
            .Mode = std::string(kModeRegular),
            .Size = 0,
            .SHA256 = std::string(zeroSHA256),
            .Kind = (c.type & ModeSymlink) ? KindSymlink : KindOther,
            .PAXRecords = {},
            .reason = c.reason};
    // One such entry is enough to fail the build. The walk goes on regardless, so a limit or read
    // failure met later is reported in its place.
    if (!IsNoiseEntry(e) && !specialRecorded_) {
      entries_.push_back(std::move(e));
      specialRecorded_ = true;
    }
    return {};
  }

  // Formerly descend.
  Status Descend(TreeDir& parent, const std::string& name, const std::string& path) {
    auto opened = parent.OpenDir(name);
    if (!opened.ok()) return ReadFailed(path, "open directory", opened.error());
    std::unique_ptr<TreeDir> dir = std::move(opened).value();
    // Closes the handle on each return below. It is declared after dir and so runs before dir is
    // freed. The handle stays open while the subtree is walked, one for each level of depth.
    struct Closer {
      TreeDir* d;
      ~Closer() { d->close(); }
    } closer{dir.get()};
    auto info = dir->stat();
    if (!info.ok()) return ReadFailed(path, "describe", info.error());
    ZV_TRY_STATUS(VerifyOpened(parent, name, path, *info, ModeDir));
    ZV_TRY_STATUS(opts_.RefuseNamedStream(path, *info));
    return WalkDir(*dir, path);
  }

  Status VisitFile(TreeDir& parent, const std::string& name, const std::string& path,
              const FileInfo& info) {
    if (++filesSeen_ > limits_.maxFiles)
      return NewError(std::string(kCodeLimitExceeded), path, "tree has more than {} files",
                      limits_.maxFiles);
    ZV_TRY_STATUS(CheckSize(path, info.size));
    // These files are not opened, but their listed size still counts towards the tree limit.
    if (IsNoiseFileName(name) || CheckPathRules(path)) {
      events_.push_back(FileEvent{entries_.size(), info.size, false, 0, 0});
      entries_.push_back(Entry{.Path = path,
                               .Mode = std::string(kModeRegular),
                               .Size = info.size,
                               .SHA256 = std::string(zeroSHA256)});
      provisionalTotal_ += info.size;
      return {};
    }
    return HashFile(parent, name, path, info.size);
  }

  // Formerly hashFile.
  Status HashFile(TreeDir& parent, const std::string& name, const std::string& path,
                  int64_t listedSize) {
    auto opened = parent.open(name);
    if (!opened.ok()) return ReadFailed(path, "open", opened.error());
    std::unique_ptr<TreeFile> f = std::move(opened).value();
    // Holds the address of f, not the file: once Submit has taken the file, f is empty and nothing
    // is closed here, while the earlier returns still close it.
    struct Closer {
      std::unique_ptr<TreeFile>* f;
      ~Closer() {
        if (*f) (*f)->Close();
      }
    } closer{&f};
    auto st = f->Stat();
    if (!st.ok()) return ReadFailed(path, "describe", st.error());
    ZV_TRY_STATUS(VerifyOpened(parent, name, path, *st, 0));
    ZV_TRY_STATUS(opts_.RefuseNamedStream(path, *st));
    // The file may have grown since it was listed, so the size of the opened file is checked as
    // well.
    ZV_TRY_STATUS(CheckSize(path, st->size));

    auto [mode, assumed] = ModeOfFile(path, *st);
    // One assumed file is enough to label the whole manifest "assumed".
    if (assumed) modesAssumed_ = true;
    size_t job = pool_.Submit(std::move(f), path);
    events_.push_back(FileEvent{entries_.size(), listedSize, true, st->size, job});
    entries_.push_back(Entry{.Path = path, .Mode = std::move(mode), .Size = st->size});
    provisionalTotal_ += st->size;
    // With inline hashing, settling here lets a read failure stop the walk at this very file.
    if (pool_.InlineHashing()) return Settle();
    return {};
  }

  // The mode text of a file and whether it was assumed.
  // Formerly `fileMode`.
  std::pair<std::string, bool> ModeOfFile(const std::string& path, const FileInfo& info) {
    if (opts_.mode) {
      auto [text, known] = opts_.mode(path, info);
      if (known) return {text, false};
    }
    if (opts_.assumeModes) return {std::string(kModeRegular), true};
    // Any execute bit is enough: 0744 gives "100755", 0600 gives "100644".
    return {std::string((info.mode & 0111) ? kModeExecutable : kModeRegular), false};
  }

  // Formerly verifyOpened.
  Status VerifyOpened(TreeDir& parent, const std::string& name, const std::string& path,
                      const FileInfo& opened, FileMode want) {
    // Looked up again after the open, to notice an object swapped in since the listing. Both the
    // path and the handle must have the wanted type, and sameFile, when set, must find them to be
    // one object.
    auto fresh = parent.lstat(name);
    if (!fresh.ok()) return ReadFailed(path, "describe", fresh.error());
    for (const FileInfo* info : {static_cast<const FileInfo*>(&*fresh), &opened}) {
      ZV_ASSIGN_OR_RETURN(Classification c, opts_.Classify(*info));
      if (c.type == want) continue;
      std::string why = (c.type != 0 && c.type != ModeDir)
                            ? c.reason
                            : fmt::format("type {}, want {}", ModeString(c.type), ModeString(want));
      return NewError(std::string(kCodeUnsupportedEntry), path, "changed after listing: {}", why);
    }
    if (opts_.sameFile && !opts_.sameFile(*fresh, opened))
      return MakeError(std::string(kCodeUnsupportedEntry), path,
                       "changed after listing: the opened object is not the one at its path");
    return {};
  }

  // A size that just reaches a limit passes: with 268435456 bytes allowed and 268435000 counted,
  // 456 more fit and 457 don't. totalBefore must not include this file.
  Status SizeFailure(const std::string& path, int64_t size, int64_t totalBefore) const {
    if (size > limits_.maxFileBytes)
      return NewError(std::string(kCodeLimitExceeded), path, "file exceeds {} bytes",
                      limits_.maxFileBytes);
    if (totalBefore + size > limits_.maxTreeBytes)
      return NewError(std::string(kCodeLimitExceeded), path, "tree exceeds {} bytes",
                      limits_.maxTreeBytes);
    return {};
  }

  // The size checks run on the running total of the bytes read. While
  // hashes are outstanding the total is provisional (the sizes the opened
  // files reported); before a check may fail on it, the hashes are settled.
  // Formerly checkSize.
  Status CheckSize(const std::string& path, int64_t size) {
    // A file may yield fewer bytes than it reported. With a tree limit of 120, one that reported
    // 100 but gave 60 makes a next one of 50 fail at 150; after Settle the sum is 110 and it
    // passes.
    if (!SizeFailure(path, size, provisionalTotal_)) return {};
    ZV_TRY_STATUS(Settle());
    return SizeFailure(path, size, provisionalTotal_);
  }

  // Waits for every outstanding hash and replays the size checks of the files
  // met since the last settle with the bytes actually read, in walk order.
  Status Settle() {
    if (settledEvents_ == events_.size()) return {};
    // Replaying in walk order once the jobs are done keeps the reported error independent of which
    // hash finished first.
    pool_.Drain();
    int64_t total = settledTotal_;
    for (; settledEvents_ < events_.size(); ++settledEvents_) {
      const FileEvent& ev = events_[settledEvents_];
      const std::string& path = entries_[ev.entry].Path;
      ZV_TRY_STATUS(SizeFailure(path, ev.listedSize, total));
      if (!ev.hashed) {
        total += ev.listedSize;
        continue;
      }
      ZV_TRY_STATUS(SizeFailure(path, ev.openedSize, total));
      const HashOutcome& out = pool_.Outcome(ev.job);
      if (out.err) return out.err;
      ZV_TRY_STATUS(SizeFailure(path, out.bytes, total));
      total += out.bytes;
    }
    settledTotal_ = total;
    provisionalTotal_ = total;
    return {};
  }

  const ctx::Context& ctx_;
  const Limits& limits_;
  const WalkOptions& opts_;
  HashPool pool_;
  std::vector<Entry> entries_;
  std::vector<FileEvent> events_;
  int64_t entriesSeen_ = 0;
  int64_t filesSeen_ = 0;
  int64_t provisionalTotal_ = 0;
  int64_t settledTotal_ = 0;
  // Index of the first event not yet replayed; Settle resumes here.
  size_t settledEvents_ = 0;
  bool modesAssumed_ = false;
  bool specialRecorded_ = false;
};

// The skill tree Error node in the chain of err, or an empty error.
zv::Error FindTreeError(const zv::Error& err) {
  zv::Error found;
  errors::Walk(err, [&](const zv::Error& e) {
    const errors::detail::Node* n = e.node();
    if (n->payload_type && *n->payload_type == typeid(Error)) {
      found = e;
      return true;
    }
    return false;
  });
  return found;
}

}  // namespace

Result<Manifest> WalkTree(const ctx::Context& ctx, TreeDir& rootDir, const Limits& limits,
                          const WalkOptions& options, const HashConfig& hash) {
  Walker w(ctx, limits, options, hash);
  Status s = w.RunWalk(rootDir);
  if (s) {
    // A tree error is returned without the prefix, so callers get its code and path directly; a
    // failure with no such error in its chain is wrapped.
    if (zv::Error treeErr = FindTreeError(s)) return treeErr;
    return Errorf("skilltree: walk tree: {}", s);
  }
  return BuildListed(w.Entries(), w.EntriesSeen(), limits,
                     w.ModesAssumed() ? kModeSourceAssumed : kModeSourceRecorded);
}

Result<Manifest> FromDirWithLimits(const ctx::Context& ctx, const std::string& root, const Limits& limits,
                         ModeFunc mode, const HashConfig& hash) {
  if (ctx.Done()) return Errorf("skilltree: walk tree: {}", ctx.Err());
  ZV_ASSIGN_OR_RETURN(OpenedTree tree, OpenTree(root, std::move(mode)));
  auto result = WalkTree(ctx, *tree.root, limits, tree.options, hash);
  // WalkTree leaves the root open, so the result is held while the root is closed, on success and
  // failure alike.
  tree.root->close();
  return result;
}

Result<Manifest> FromDir(const ctx::Context& ctx, const std::string& root, ModeFunc mode) {
  return FromDirWithLimits(ctx, root, defaultLimits, std::move(mode));
}

}  // namespace zv::skilltree
