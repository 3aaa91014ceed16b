/*
 * Turns the state of a job's workspace into digests that can be compared later, and checks
 * receipts against that workspace. TakeFingerprint gathers the git revision, the input hashes, a
 * tree digest for each owned path and a digest of the git diff. A tree digest comes from TreeHash,
 * which loads a TreeCache, walks the folder and hands each file to the cache, reading content only
 * on a miss. The cache looks files up in old_ and collects the walk's entries in next_, so Save
 * belongs after a complete walk. Git runs as a child process with a filtered environment and a
 * time limit.
 */
#include "core/orchestrateplan/fingerprint.h"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <unordered_set>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "core/orchestrateplan/paths.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "platform/procx/procx.h"

extern char** environ;

namespace zv::orchestrateplan {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

int64_t Nanos(Time t) {
  return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

// The file's look: size and times, its number and device. On this platform
// every look that lstat gave is usable.
CachedFile Identity(const fsutil::FileInfo& info) {
  // SHA256 stays empty here; HashLooked fills it in once the content has been read.
  CachedFile c;
  c.Size = info.size;
  c.MTime = Nanos(info.mtime);
  c.CTime = Nanos(info.ctime);
  c.Inode = info.ino;
  c.Device = info.dev;
  return c;
}

// Rounds to whole seconds, so 3.4 s is shown as 3 s.
std::string Elapsed(Time start, Time now) {
  auto d = std::chrono::round<seconds>(now - start);
  return timefmt::FormatDuration(d);
}

// An engine with its own WalkClock replaces the system clock, and both the settling rule and the
// progress timing then follow it.
Time WalkNow(const Engine& e) { return e.WalkClock ? e.WalkClock() : std::chrono::system_clock::now(); }

constexpr const char* kGitRedirects[] = {
    "GIT_DIR",         "GIT_WORK_TREE",       "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_COMMON_DIR",
    "GIT_NAMESPACE",   "GIT_CEILING_DIRECTORIES", "GIT_PREFIX"};

// The caller's arguments come after -C dir, so git resolves relative paths from that folder. Both
// git helpers share this spec and differ only in how they take the output.
procx::RunSpec GitSpec(const std::string& dir, const std::vector<std::string>& args) {
  procx::RunSpec spec;
  spec.program = "git";
  spec.args = {"-C", dir};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.env = GitEnvironment();
  spec.timeout = std::chrono::milliseconds(5000);
  spec.discard_stderr = true;
  return spec;
}

// The cache file as Save writes it, read without building a JSON tree:
// tens of thousands of entries would cost more to build and free than the
// walk they spare. Any byte off that exact shape (an escape, white space,
// members in another order) gives false, and the general decoder reads the
// file instead, so this only ever agrees with it.
class CacheScanner {
 public:
  explicit CacheScanner(std::string_view s) : s_(s) {}

  bool Scan(std::string* root, std::unordered_map<std::string, CachedFile>* files) {
    if (!Lit("{\"version\":1,\"root\":") || !Str(root) || !Lit(",\"files\":{")) return false;
    // With no files, the first brace closes the files object and the second the document; bytes
    // after that make the scan fail.
    if (Lit("}")) return Lit("}") && i_ == s_.size();
    for (;;) {
      std::string rel;
      CachedFile c;
      if (!Str(&rel) || !Lit(":{\"s\":") || !Int(&c.Size) || !Lit(",\"m\":") || !Int(&c.MTime)) {
        return false;
      }
      // Save omits c, i and d when they are zero, so each may be absent and its field then keeps
      // the default 0. When present they must come in this order.
      if (Lit(",\"c\":") && !Int(&c.CTime)) return false;
      if (Lit(",\"i\":") && !Uint(&c.Inode)) return false;
      if (Lit(",\"d\":") && !Uint(&c.Device)) return false;
      if (!Lit(",\"h\":") || !Str(&c.SHA256) || !Lit("}")) return false;
      (*files)[std::move(rel)] = std::move(c);
      if (Lit(",")) continue;
      // A pair without a comma after it must be the last one, so both objects close here and the
      // text must end.
      return Lit("}}") && i_ == s_.size();
    }
  }

 private:
  // Moves i_ only past text that matched, so a failed try costs nothing and optional members can
  // be probed in turn. As i_ cannot pass the end, substr does not throw.
  bool Lit(std::string_view lit) {
    if (s_.substr(i_, lit.size()) != lit) return false;
    i_ += lit.size();
    return true;
  }
  bool Str(std::string* out) {
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    size_t end = s_.find('"', i_ + 1);
    if (end == std::string_view::npos) return false;
    std::string_view body = s_.substr(i_ + 1, end - i_ - 1);
    for (unsigned char c : body) {
      // A backslash is refused, so the first quote found above really is the closing one whenever
      // the body is accepted.
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;  // escapes and non-ASCII: general path
    }
    out->assign(body);
    i_ = end + 1;
    return true;
  }
  template <typename T>
  bool Number(T* out) {
    const char* b = s_.data() + i_;
    const char* e = s_.data() + s_.size();
    // JSON forbids leading zeros but from_chars takes them, so 007 is turned away here while a
    // lone 0 passes.
    if (b < e && *b == '0' && b + 1 < e && *(b + 1) >= '0' && *(b + 1) <= '9') return false;
    auto [p, ec] = std::from_chars(b, e, *out);
    // A value too large for T also sets ec, so an overflowing number fails the scan instead of
    // being clipped.
    if (ec != std::errc() || p == b) return false;
    i_ += static_cast<size_t>(p - b);
    return true;
  }
  bool Int(int64_t* out) { return Number(out); }
  bool Uint(uint64_t* out) {
    if (i_ < s_.size() && s_[i_] == '-') return false;
    return Number(out);
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

// With t at 10 s the limit is 8 s: a file last changed at 7.9 s is settled, one changed at exactly
// 8 s is not. CTime is tested too because a program can set MTime back, while changing the file
// still moves CTime.
bool CachedFile::Settled(Time t) const {
  int64_t limit = Nanos(t - seconds(2));
  return MTime < limit && CTime < limit;
}

// SHA256 is left out, as the fresh look being compared has no digest yet.
bool CachedFile::SameIdentity(const CachedFile& o) const {
  return Size == o.Size && MTime == o.MTime && CTime == o.CTime && Inode == o.Inode &&
         Device == o.Device;
}

// Keeps the first 32 characters of the digest, which gives a file name of fixed length without
// separators from the root. Two roots could in principle share a name, so the loader also compares
// the root stored inside the file.
std::string CacheFileName(std::string_view root) { return Digest(root).substr(0, 32); }

TreeCache::TreeCache(const Engine& engine, std::string root)
    : engine_(&engine), root_(std::move(root)) {
  // Returning here leaves file_ empty, and Save then does nothing; hashing works the same, just
  // without entries from an earlier walk.
  if (engine.RunDir.empty() || !pathx::IsAbs(engine.RunDir)) return;
  std::string name = pathx::Join({".fingerprint-cache", CacheFileName(root_) + ".json"});
  auto path = ContainedPath(engine.RunDir, name);
  if (!path.ok()) return;
  file_ = *path;
  auto bytes = ReadPrivateFile(file_, kPrivateFileLimit);
  // A failed read leaves old_ empty but file_ set, so the files are hashed afresh and Save can
  // still write a cache.
  if (!bytes.ok()) return;
  {
    std::string root;
    std::unordered_map<std::string, CachedFile> files;
    // The scan fills locals, so entries read before a failure are dropped and cannot mix with what
    // the general decoder reads.
    if (CacheScanner(*bytes).Scan(&root, &files)) {
      if (root == root_) {
        old_ = std::move(files);
      } else {
        dirty_ = true;  // another tree's file: replaced at the next save
      }
      return;
    }
  }
  // Keeping repeated keys as read spares the decoder its repeat index over
  // tens of thousands of members; a repeat (never written by Save) is
  // simply read twice, the later one winning.
  json::DecodeOptions opts;
  opts.keep_duplicate_keys = true;
  auto doc = json::Decode(*bytes, opts);
  const json::Value* files = doc.ok() ? doc->Get("files") : nullptr;
  const json::Value* version = doc.ok() ? doc->Get("version") : nullptr;
  if (files == nullptr || !files->is_object() || version == nullptr ||
      version->number_text() != "1" || doc->GetString("root") != root_) {
    dirty_ = true;  // damaged or foreign: replaced at the next save
    return;
  }
  old_.reserve(files->as_object().size());
  for (const auto& [rel, v] : files->as_object().members()) {
    CachedFile c;
    const json::Value* n = nullptr;
    // A missing member leaves its field at 0, the same value Save stands for by leaving it out. An
    // entry without h gets an empty digest, which HashLooked treats as a miss.
    if ((n = v.Get("s"))) n->GetInt64(&c.Size);
    if ((n = v.Get("m"))) n->GetInt64(&c.MTime);
    if ((n = v.Get("c"))) n->GetInt64(&c.CTime);
    if ((n = v.Get("i"))) n->GetUint64(&c.Inode);
    if ((n = v.Get("d"))) n->GetUint64(&c.Device);
    c.SHA256 = v.GetString("h");
    old_[rel] = std::move(c);
  }
}

// Looks at the file itself and then shares HashLooked's path. TreeHash uses this when the owned
// path is a single file rather than a folder.
Result<std::string> TreeCache::Hash(const std::string& path, const std::string& rel, Time start,
                                    bool* read) {
  *read = true;
  auto info = fsutil::Lstat(path);
  if (!info.ok()) return info.error();
  return HashLooked(*info, rel, start, [&] { return FileHash(path); }, read);
}

Result<std::string> TreeCache::HashLooked(const fsutil::FileInfo& info, const std::string& rel,
                                          Time start,
                                          const std::function<Result<std::string>()>& read_file,
                                          bool* read) {
  *read = true;
  // Anything but a regular file bypasses the cache, leaving read_file to hash or refuse it.
  if (!info.IsRegular()) return read_file();
  CachedFile id = Identity(info);
  auto it = old_.find(rel);
  // The entry counts only if size, both times, file number and device all agree; a difference in
  // one of them forces a new read.
  if (it != old_.end() && !it->second.SHA256.empty() && it->second.SameIdentity(id)) {
    // A walk meets each name once: the old entry moves on instead of being
    // copied.
    std::string digest = it->second.SHA256;
    next_.emplace_back(rel, std::move(it->second));
    *read = false;
    return digest;
  }
  // The look in id was taken before this read. A write that lands between the two normally changes
  // the file's times, so the stored look will not match on the next walk.
  auto digest = read_file();
  if (!digest.ok()) return digest.error();
  // Compared with the start of the walk, not with the present, so a long walk does not make a
  // freshly changed file look settled. An unsettled file still returns its digest but is read
  // again next time.
  if (id.Settled(start)) {
    id.SHA256 = *digest;
    next_.emplace_back(rel, std::move(id));
    dirty_ = true;
  } else if (it != old_.end()) {
    dirty_ = true;  // the old entry must go from the file
  }
  return digest;
}

void TreeCache::Save() {
  if (file_.empty()) return;
  // With dirty_ unset, next_ holds only entries carried over from old_. Fewer of them means that
  // files vanished, so the file is still rewritten; equal counts mean there is nothing to write.
  if (!dirty_ && next_.size() == old_.size()) return;
  json::Object files;
  for (const auto& [rel, c] : next_) {
    json::Object o;
    o.Append("s", static_cast<long long>(c.Size));
    o.Append("m", static_cast<long long>(c.MTime));
    if (c.CTime != 0) o.Append("c", static_cast<long long>(c.CTime));
    if (c.Inode != 0) o.Append("i", static_cast<unsigned long long>(c.Inode));
    if (c.Device != 0) o.Append("d", static_cast<unsigned long long>(c.Device));
    o.Append("h", c.SHA256);
    files.Append(rel, json::Value(std::move(o)));
  }
  json::Object doc;
  doc.Append("version", 1);
  doc.Append("root", root_);
  doc.Append("files", json::Value(std::move(files)));
  std::string text = json::Encode(json::Value(std::move(doc)));
  // The path is resolved again because the walk may have taken long since the constructor did so,
  // and the run directory can have changed meanwhile.
  auto again = ContainedPath(engine_->RunDir, pathx::Join({".fingerprint-cache", pathx::Base(file_)}));
  // The limit of 67108864 bytes is shown as 64 MiB by the shift. The cache file already on disk is
  // removed instead of being left with outdated entries.
  if (text.size() > kCacheFileLimit) {
    if (engine_->Progress) {
      engine_->Progress(fmt::format(
          "zv orchestrate: fingerprint cache for {} exceeds {} MiB; owned files will be rehashed "
          "on every pass\n",
          root_, kCacheFileLimit >> 20));
    }
    if (again.ok()) {
      auto dir = fsutil::OpenRootNoFollow(engine_->RunDir, ".fingerprint-cache", false, 0700);
      if (dir.ok()) (void)dir->Remove(pathx::Base(file_));
    }
    return;
  }
  if (!again.ok()) return;
  if (fsutil::MkdirAll(pathx::Dir(*again), 0700)) return;
  // Checked once more after MkdirAll, so that the write uses a path resolved with the folder in
  // place.
  auto checked = ContainedPath(engine_->RunDir, pathx::Join({".fingerprint-cache", pathx::Base(file_)}));
  if (!checked.ok()) return;
  (void)fsutil::WriteFileAtomic(*checked, text, 0600);
}

TreeProgress::TreeProgress(const Engine& engine, std::string owned, Time start)
    : engine_(&engine), owned_(std::move(owned)), start_(start) {}

void TreeProgress::Step(bool read) {
  ++files_;
  if (read) ++hashed_;
  if (!engine_->Progress) return;
  Time now = WalkNow(*engine_);
  // For a walk that starts at 0 s, a file finished at 2 s prints nothing, one at 4 s prints the
  // first line, and the next line waits until at least 19 s. Lines come only when a file
  // completes, so one large file can delay them.
  if (now - start_ < seconds(3)) return;
  if (last_ && now - *last_ < seconds(15)) return;
  last_ = now;
  engine_->Progress(fmt::format("zv orchestrate: fingerprinting owned path {}: {} files checked, {} hashed ({})\n",
                                owned_, files_, hashed_, Elapsed(start_, now)));
}

void TreeProgress::Done() {
  // last_ is set only when Step has printed, so a short walk stays silent to the end and a closing
  // line always follows a progress line.
  if (!engine_->Progress || !last_) return;
  engine_->Progress(fmt::format("zv orchestrate: fingerprinted owned path {}: {} files, {} hashed in {}\n",
                                owned_, files_, hashed_, Elapsed(start_, WalkNow(*engine_))));
}

std::vector<std::string> GitEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // An entry without an equals sign is taken whole as the name. The match is on the full name,
    // so GIT_DIR is dropped but a variable that merely begins with it is kept.
    std::string_view name = entry.substr(0, entry.find('='));
    bool redirect = false;
    for (const char* v : kGitRedirects) redirect = redirect || name == v;
    if (!redirect) env.emplace_back(entry);
  }
  return env;
}

std::optional<std::string> GitOutput(const std::string& dir, const std::vector<std::string>& args) {
  procx::RunSpec spec = GitSpec(dir, args);
  // The output is held in memory, so it is capped at 1 MiB; output cut off at the cap counts as
  // failure rather than being returned in part.
  spec.output_cap = 1 << 20;
  auto out = procx::Run(ctx::Context::Background(), spec);
  if (!out.ok() || !out->ok() || out->out_truncated) return std::nullopt;
  return out->out;
}

std::string GitOutputDigest(const std::string& dir, const std::vector<std::string>& args) {
  procx::RunSpec spec = GitSpec(dir, args);
  digest::Sha256 h;
  // Hashing chunk by chunk means a large binary diff needs neither a cap nor a buffer for the
  // whole text.
  spec.on_output = [&](procx::OutputStream stream, std::string_view chunk) {
    if (stream == procx::OutputStream::Stdout) h.Update(chunk);
  };
  auto out = procx::Run(ctx::Context::Background(), spec);
  // A failed run may already have fed some bytes to h; they are discarded, so the result does not
  // depend on how far git got.
  if (!out.ok() || !out->ok()) return Digest("");
  return h.HexDigest();
}

namespace {

using ReadFn = std::function<Result<std::string>()>;
using AddFn = std::function<Error(const std::string& path, const std::string& rel,
                                  const fsutil::FileInfo* look, const ReadFn& read_file)>;

// Opens the regular file name of dir without following a link and hashes
// it, refusing a file that is not the one the look found.
Result<std::string> HashInRoot(const fsutil::Root& dir, const std::string& name,
                               const fsutil::FileInfo& look, const std::string& path) {
  auto f = dir.OpenFile(name, O_RDONLY | O_CLOEXEC, 0);
  if (!f.ok()) return Errorf("artifact is not a regular file: {}", path);
  auto st = f->Stat();
  if (!st.ok()) return st.error();
  // The name may point to another file since the look was taken. The open descriptor is compared
  // with that look, and the hash is then read from the same descriptor, so the digest belongs to
  // the file that was examined.
  if (!st->IsRegular() || !fsutil::SameFile(*st, look)) {
    return Errorf("artifact is not a regular file: {}", path);
  }
  return digest::Sha256Fd(f->fd(), path);
}

// Depth first in lexical order, one anchored folder at a time: every name
// is looked at and opened relative to its own folder, never through a
// link, so a link swapped in during the walk cannot lead it elsewhere.
Error WalkOwned(const fsutil::Root& dir, const std::string& rel, const std::string& abs,
                const AddFn& add) {
  auto names = dir.ReadDir(".");
  if (!names.ok()) return names.error();
  std::vector<std::string> sorted;
  sorted.reserve(names->size());
  for (auto& n : *names) sorted.push_back(std::move(n.name));
  // The order in which a folder lists its names is not fixed, so sorting makes the walk, and the
  // first error it meets, repeatable.
  std::sort(sorted.begin(), sorted.end());
  for (const auto& name : sorted) {
    std::string path = abs + "/" + name;
    std::string child = rel.empty() ? name : rel + "/" + name;
    auto info = dir.Lstat(name);
    if (!info.ok()) return info.error();
    // A link stops the whole walk with an error instead of being skipped, so it cannot go
    // unnoticed in the digest.
    if (info->IsSymlink()) return Errorf("owned symlink: {}", path);
    if (info->IsDir()) {
      auto sub = dir.OpenRoot(name);
      if (!sub.ok()) return sub.error();
      // The subfolder handle lives until the recursion returns, so one folder stays open for each
      // level of depth. Folders add no line themselves, which means an empty one leaves the digest
      // unchanged.
      if (auto err = WalkOwned(*sub, child, path, add)) return err;
      continue;
    }
    const fsutil::FileInfo look = *info;
    // Captures the loop's locals by reference, so it must be called before this turn of the loop
    // ends; add does so during its own call.
    ReadFn read_file = [&] {
      if (!look.IsRegular()) return Result<std::string>(Errorf("artifact is not a regular file: {}", path));
      return HashInRoot(dir, name, look, path);
    };
    if (auto err = add(path, child, &look, read_file)) return err;
  }
  return {};
}

}  // namespace

Result<TreeHashResult> TreeHash(const Engine& engine, const std::string& cwd,
                                const std::string& owned) {
  auto abs = ContainedPath(cwd, owned);
  if (!abs.ok()) return abs.error();
  auto info = fsutil::Lstat(*abs);
  if (!info.ok()) {
    // A missing path is a valid state, not an error, so creating or deleting it shows up as a
    // change of digest. An empty folder differs from it, since it gives the digest of empty text.
    if (fsutil::IsNotExist(info.error())) return TreeHashResult{"missing", 0, 0};
    return info.error();
  }
  // Taken before the first file is looked at, as the settling rule measures every file against
  // this moment.
  Time start = WalkNow(engine);
  TreeCache cache(engine, *abs);
  TreeProgress progress(engine, owned, start);
  std::vector<std::string> lines;
  Error err;
  // Joins the walk to the cache: it hashes or reuses one file, counts it, and adds its path and
  // digest to lines. A null look means no folder handle exists and the file is reached by its
  // path.
  auto add = [&](const std::string& path, const std::string& rel,
                 const fsutil::FileInfo* look, const ReadFn& read_file) -> Error {
    bool read = true;
    auto d = look == nullptr ? cache.Hash(path, rel, start, &read)
                             : cache.HashLooked(*look, rel, start, read_file, &read);
    if (!d.ok()) return d.error();
    progress.Step(read);
    lines.push_back(rel + ":" + *d);
    return {};
  };
  if (info->IsSymlink()) {
    err = Errorf("owned symlink: {}", *abs);
  } else if (!info->IsDir()) {
    // A single file is recorded under the name ".", so its own name does not enter the digest.
    err = add(*abs, ".", nullptr, nullptr);
  } else {
    auto root = fsutil::Root::Open(*abs);
    err = root.ok() ? WalkOwned(*root, "", *abs, add) : root.error();
  }
  progress.Done();
  // Save is skipped after an error because next_ then covers only part of the tree, and writing it
  // would drop good entries for the rest.
  if (err) return err;
  cache.Save();
  // The walk order is not the order of the full lines: folder a comes before a.txt, so a/b is
  // added first, yet a.txt sorts before a/b because a dot ranks below a slash. Sorting here fixes
  // the digest whatever the walk order.
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  return TreeHashResult{Digest(joined), progress.Files(), progress.Hashed()};
}

Result<Fingerprint> TakeFingerprint(const Engine& engine, const Job& job) {
  Fingerprint f;
  // Without a revision, for instance outside a repository, BaseRevision keeps its default and the
  // fingerprint is still taken.
  if (auto rev = GitOutput(job.Cwd, {"rev-parse", "HEAD"})) {
    f.BaseRevision = std::string(strutil::TrimSpace(*rev));
  }
  for (const auto& in : job.Inputs) {
    auto path = ContainedPath(job.Cwd, in.Path);
    if (!path.ok()) return path.error();
    auto h = FileHashIn(job.Cwd, in.Path);
    if (!h.ok()) return h.error();
    // A digest is compared only when the job declares one; otherwise the current hash is just
    // recorded, and a later comparison shows any change.
    if (!in.SHA256.empty() && *h != in.SHA256) return Errorf("input hash mismatch: {}", in.Path);
    f.Inputs[in.Path] = *h;
  }
  for (const auto& owned : job.OwnedPaths) {
    auto t = TreeHash(engine, job.Cwd, owned);
    if (!t.ok()) return t.error();
    f.Owned[owned] = t->Digest;
  }
  // The double dash keeps an owned path from being read as an option or a revision. git diff does
  // not report untracked files; under owned paths those are caught by the tree digests above.
  std::vector<std::string> diff = {"diff", "--binary", "HEAD", "--"};
  diff.insert(diff.end(), job.OwnedPaths.begin(), job.OwnedPaths.end());
  f.Dirty = GitOutputDigest(job.Cwd, diff);
  return f;
}

bool SameFingerprint(const Fingerprint& a, const Fingerprint& b) { return a == b; }

Error VerifyArtifacts(const std::vector<Artifact>& artifacts, const Job& job) {
  // Equal counts, no repeated path and no undeclared path together mean that distinct declared
  // outputs are each covered. With outputs a and b, a receipt naming a twice passes this count but
  // fails the duplicate test.
  if (artifacts.size() != job.Outputs.size()) {
    return Error::New("receipt must identify every declared output");
  }
  std::unordered_set<std::string_view> seen;
  for (const auto& a : artifacts) {
    // Only lowercase hex passes, since digests are compared as plain text further down and another
    // letter case would not match.
    bool hex = a.SHA256.size() == 64 &&
               std::all_of(a.SHA256.begin(), a.SHA256.end(),
                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (!seen.insert(a.Path).second || !hex) return Error::New("invalid or duplicate artifact hash");
    bool declared = false;
    for (const auto& o : job.Outputs) {
      if (o.Path != a.Path) continue;
      declared = true;
      if (!o.SHA256.empty() && o.SHA256 != a.SHA256) {
        return Error::New("declared output digest mismatch");
      }
    }
    if (!declared) return Error::New("undeclared output");
    auto path = ContainedPath(job.Cwd, a.Path);
    if (!path.ok()) return path.error();
    auto h = FileHash(*path);
    if (!h.ok()) return h.error();
    auto info = fsutil::Lstat(*path);
    if (!info.ok()) return info.error();
    // An empty output is refused even if its hash agrees with the receipt.
    if (info->size == 0 || *h != a.SHA256) return Errorf("empty or changed output: {}", a.Path);
  }
  return {};
}

void BlockUnsupported(Attempt& attempt, JobState& job, const std::string& reason, Time now) {
  // A finish time already recorded is kept, so blocking an attempt that has ended does not move
  // its end.
  if (!attempt.FinishedAt) attempt.FinishedAt = now;
  attempt.Settled = true;
  attempt.Status = "blocked";
  attempt.ErrorClass = "unsupported_platform";
  job.Status = "blocked";
  job.Reason = reason;
}

}  // namespace zv::orchestrateplan
