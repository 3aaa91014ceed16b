/*
 * Captures the system state into a new checkpoint folder, from planning to the final rename.
 * CreateCheckpoint takes the lock, sweeps leftovers, walks the roots into a CheckpointPlan and
 * checks the free space before it makes a stage. WriteCheckpointArchive then sends ordinary files,
 * links and database snapshots through TarWriter, ZstdSink and HashedFile, while secret files take
 * a second tar stream through SecretsWriter. The manifest is written and the stage verified before
 * the rename to the final id, so a failure up to then removes the stage and its key. The lock is
 * held from before the sweep until after retention, which the sweep and the key cleanup depend on.
 */
#include "state/backups/checkpoint_create.h"
#include "state/backups/checkpoint_restore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/fault/fault.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/backups/checkpoint_manifest.h"
#include "state/backups/checkpoint_sqlite.h"
#include "state/backups/checkpoint_verify.h"
#include "state/backups/rollback_journal.h"
#include "state/backups/util.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::backups {

// ---- Seams ---------------------------------------------------------------------------

namespace {

// One mutex guards the three replaceable functions below. They live in function-local statics, so
// they are initialised on first use, whatever the order of static initialisation.
std::mutex& SeamMu() {
  static std::mutex mu;
  return mu;
}
DiskFreeFn& DiskFree() {
  static DiskFreeFn fn = DiskFreeBytes;
  return fn;
}
ClockFn& Clock() {
  static ClockFn fn = [] { return std::chrono::system_clock::now(); };
  return fn;
}
CaptureOpenHook& OpenHook() {
  static CaptureOpenHook fn;
  return fn;
}
// Returns a copy made under the lock, and the caller runs it after the lock is released. A hook
// may therefore call a Swap function without a deadlock.
template <typename F>
F Current(F& slot) {
  std::lock_guard<std::mutex> lock(SeamMu());
  return slot;
}
template <typename F>
F Swap(F& slot, F fn) {
  std::lock_guard<std::mutex> lock(SeamMu());
  // After the swap, fn holds the previous function; returning it lets a caller put it back later.
  std::swap(slot, fn);
  return fn;
}

Time Now() { return Current(Clock())(); }

}  // namespace

DiskFreeFn SwapDiskFree(DiskFreeFn fn) { return Swap(DiskFree(), std::move(fn)); }
ClockFn SwapCheckpointClock(ClockFn fn) { return Swap(Clock(), std::move(fn)); }
CaptureOpenHook SwapCaptureOpenHook(CaptureOpenHook fn) { return Swap(OpenHook(), std::move(fn)); }

// ---- Lock, sweep, free space -------------------------------------------------------------

Result<FileLock> AcquireCheckpointLock(const ctx::Context& ctx) {
  // Another process may hold the lock for a moment, so a busy lock is tried again about every 25
  // ms for some two seconds. The deadline is tested after an attempt, so at least one attempt is
  // made. Errors other than a busy lock return at once.
  const auto deadline = ctx::Clock::now() + std::chrono::seconds(2);
  for (;;) {
    auto lock = AcquireNamedLock(kCheckpointLockName);
    if (lock.ok()) return lock;
    if (!errors::Is(lock.error(), ErrLockBusy())) return lock.error();
    if (ctx::Clock::now() > deadline)
      return NewCheckpointError(
          "checkpoint.lock_busy", ErrLockBusy(),
          {"Another checkpoint or rollback is running; wait for it to finish and retry."});
    ZV_TRY_STATUS(ctx.SleepFor(std::chrono::milliseconds(25)));
  }
}

// Call with the checkpoint lock held: it deletes stages and keys by name, and those of a running
// creation would look the same as abandoned ones. Failures to delete are passed over, and a later
// sweep can try again.
void ReconcileCheckpointStages(const std::string& root) {
  auto names = SortedDirNames(root);
  if (!names.ok()) return;
  // The restore stage of a rollback still in progress is what its resumed
  // restore picks up; every other stage is left over from a stopped restore.
  std::string rollback_stage;
  if (auto j = ReadRollbackJournal(); j.ok() && j->has_value() && (*j)->Status == "in_progress")
    rollback_stage = ".restore-" + (*j)->CheckpointID;
  const auto now = std::chrono::system_clock::now();
  for (const std::string& name : *names) {
    std::string path = pathx::Join({root, name});
    auto fi = fsutil::Lstat(path);
    if (!fi.ok() || !fi->IsDir()) continue;
    if (strutil::HasPrefix(name, ".restore-")) {
      if (name != rollback_stage) (void)RemoveAll(path);
    } else if (strutil::HasPrefix(name, ".verify-")) {
      // Verify stages are judged by age: one changed within the last hour is left alone.
      if (fi->mtime + std::chrono::hours(1) < now) (void)RemoveAll(path);
    } else if (strutil::HasPrefix(name, ".pruning-")) {
      // The id follows the nine characters of ".pruning-". The key goes only after the folder is
      // fully removed, so a failed removal keeps the name from which the next sweep finds the key.
      std::string id = name.substr(9);
      if (!RemoveAll(path) && !Validate(id)) RemoveCheckpointKey(id);
    } else if (strutil::HasPrefix(name, ".tmp-")) {
      std::string id = name.substr(5);
      (void)RemoveAll(path);
      // The key is kept if a committed checkpoint has the same id, since its secrets could not be
      // opened without it.
      if (!Validate(id) && !IsCheckpoint(id)) RemoveCheckpointKey(id);
    }
  }
  // The key folder: a key write stopped half-way leaves its temporary file,
  // and a key whose checkpoint is gone protects nothing. No key is being
  // written while the checkpoint lock is held.
  const std::string keys = pathx::Join({root, ".keys"});
  auto key_names = SortedDirNames(keys);
  if (!key_names.ok()) return;
  for (const std::string& name : *key_names) {
    const std::string path = pathx::Join({keys, name});
    if (strutil::HasPrefix(name, ".zv-tmp.")) {
      (void)::unlink(path.c_str());
      continue;
    }
    if (!strutil::HasSuffix(name, ".key")) continue;
    const std::string id = name.substr(0, name.size() - 4);
    // A file whose stem is not a valid id is left alone, as it cannot be matched to a checkpoint.
    if (!Validate(id) && !IsCheckpoint(id)) (void)::unlink(path.c_str());
  }
}

Result<int64_t> DiskFreeBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0)
    return fsutil::NewPathError("statvfs", path, fsutil::Errno(errno));
  // f_bavail counts the blocks open to ordinary users, without those reserved for root, and is
  // given in units of f_frsize.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

// Returns warnings to pass on, an empty list when there is room. Confirmation helps only when the
// space could not be measured; a measured shortage fails regardless. The extra lines are added to
// the advice for a shortage.
Result<std::vector<std::string>> CheckFreeSpace(const std::string& dir, int64_t need,
                                                bool confirmed,
                                                const std::vector<std::string>& extra) {
  constexpr int64_t MiB = 1 << 20;
  auto free = Current(DiskFree())(dir);
  if (!free.ok()) {
    if (confirmed)
      return std::vector<std::string>{fmt::format(
          "free space under {} could not be measured ({}); proceeding because it was confirmed "
          "(needs about {} MiB)",
          dir, free.error().Message(), need / MiB)};
    return NewCheckpointError(
        "checkpoint.disk_unmeasured",
        Errorf("backups: cannot measure free space under {} (needs about {} MiB): {}", dir,
               need / MiB, free.error()),
        {"Check that the Zolvane home volume is mounted and readable, then retry.",
         "To proceed anyway, re-run with --yes after confirming enough space is free."});
  }
  if (*free >= need) return std::vector<std::string>{};
  std::vector<std::string> steps = {"Free disk space on the Zolvane home volume and retry."};
  steps.insert(steps.end(), extra.begin(), extra.end());
  return NewCheckpointError("checkpoint.insufficient_disk",
                            Errorf("{}: need about {} MiB free under {}, have {} MiB",
                                   ErrInsufficientDisk(), need / MiB, dir, *free / MiB),
                            std::move(steps));
}

const Error& ErrInsufficientDisk() {
  static const Error e = Error::Sentinel("backups: insufficient disk space for checkpoint");
  return e;
}

// Splits an archive name into root key and path: "home/a/b" gives "home" and "a/b". A name without
// a second part is reported as corrupt.
Result<TarEntryNameParts> TarEntryName(std::string_view name) {
  std::string n(name);
  ZV_TRY_STATUS(ValidateCheckpointRel(n));
  // The search starts at the second character, so the root part cannot come out empty.
  size_t slash = n.find('/', 1);
  if (slash == std::string::npos)
    return NewCheckpointError(
        "checkpoint.unsafe_path",
        Corrupt(fmt::format("archive entry without root: {}", strutil::Quote(n))));
  return TarEntryNameParts{n.substr(0, slash), pathx::Clean(n.substr(slash + 1))};
}

// ---- Planning ----------------------------------------------------------------------

namespace {

// Folders with these names are recorded as skipped and not entered. The restore's extras walk has
// the same list and must agree with it, or uncaptured files would show up there as extras.
const char* const kDependencyDirs[] = {".git",          ".venv",       "venv",
                                       "node_modules",  "__pycache__", ".mypy_cache",
                                       ".pytest_cache", ".ruff_cache"};

bool IsDependencyDir(std::string_view name) {
  for (const char* d : kDependencyDirs)
    if (name == d) return true;
  return false;
}

// Walks one root and appends to the shared plan. It holds references to the spec, the exclusions
// and the plan, so these must outlive it.
struct Walker {
  const ctx::Context& ctx;
  CheckpointPlan& plan;  // NOLINT(readability-identifier-naming)
  const CheckpointRootSpec& spec;  // NOLINT(readability-identifier-naming)
  const std::vector<std::string>& excluded;
  bool lean;

  // An excluded path leaves no record in the skipped list; the exclusions themselves are stored on
  // the root instead.
  bool Excluded(const std::string& rel) const {
    for (const std::string& e : excluded)
      if (RelMatches(rel, e)) return true;
    return false;
  }

  void Skip(const std::string& rel, const char* reason) {
    plan.skipped.push_back({spec.Root.Key, rel, reason});
  }

  // One path below the root: rel is its root-relative "/" path.
  Error Visit(const std::string& abs, const std::string& rel, const fsutil::FileInfo* known) {
    ZV_TRY_STATUS(ctx.Err());
    if (rel.empty() || rel == "." || HasDotDotSegment(rel) || pathx::IsAbs(rel))
      return NewCheckpointError("checkpoint.unsafe_path",
                                Errorf("backups: walk escaped root: {}", abs));
    if (Excluded(rel)) return {};
    std::string name = pathx::Base(rel);
    fsutil::FileInfo fi;
    if (known != nullptr) {
      fi = *known;
    } else {
      auto st = fsutil::Lstat(abs);
      if (!st.ok()) {
        // Live programs may delete files during the walk; a path that is gone by now is treated as
        // if it had not been listed.
        if (fsutil::IsNotExist(st.error())) return {};
        return st.error();
      }
      fi = *st;
    }
    if (fi.IsDir()) {
      if (IsDependencyDir(name)) {
        Skip(rel, "regenerable-dependency-dir");
        return {};
      }
      return Walk(abs, rel);
    }
    if (!strutil::ValidUTF8(rel)) {
      // The manifest is JSON text: a name that is not UTF-8 cannot be
      // recorded exactly, and a changed name would not restore.
      Skip(strutil::ToValidUTF8(rel), "non-utf8-name");
      return {};
    }
    // Locks and snapshot control files describe the running system, not its content, so they are
    // left out without a record. The extras walk ignores them in the same way.
    if (IsRuntimeLockFile(name) || SnapshotControlFile(spec.Root.Abs, rel)) return {};
    PlannedItem item;
    item.root = spec.Root.Key;
    item.rel = rel;
    item.abs = abs;
    item.mode = fi.mode & 0777;
    // Lstat did not follow the link, so the link itself is captured with its target text, and what
    // it points to is not read through it.
    if (fi.IsSymlink()) {
      char buf[4096];
      ssize_t n = ::readlink(abs.c_str(), buf, sizeof buf);
      if (n < 0) {
        if (errno == ENOENT) return {};
        return fsutil::NewPathError("readlink", abs, fsutil::Errno(errno));
      }
      item.kind = "symlink";
      item.target.assign(buf, static_cast<size_t>(n));
      // The target must also fit into the JSON manifest unchanged, so a target that is not UTF-8
      // is skipped like such a name.
      if (item.target.empty() || !strutil::ValidUTF8(item.target)) {
        Skip(rel, "non-utf8-name");
        return {};
      }
      plan.items.push_back(std::move(item));
      return {};
    }
    if (!fi.IsRegular()) {
      Skip(rel, "irregular-file");
      return {};
    }
    // Tested before the look for a database, because a sidecar is not captured as a file; its
    // database is copied through a snapshot instead.
    if (IsSQLiteSidecar(name)) {
      Skip(rel, "sqlite-sidecar-captured-in-snapshot");
      return {};
    }
    // Databases are recognised by LooksLikeSQLite on the file, not by a name test here, and they
    // need a snapshot because a plain copy of one in use can be inconsistent.
    if (LooksLikeSQLite(abs)) {
      if (lean && spec.leanExcludeSQLite) {
        Skip(rel, "runtime-owned-database");
        return {};
      }
      item.kind = "sqlite";
      item.fatalDB = spec.fatalDB;
    } else {
      item.kind = "file";
    }
    item.size = fi.size;
    item.secret = IsSecretRel(rel);
    // Links returned earlier and add nothing, so this sum covers files and databases, and
    // CreateCheckpoint builds its space estimate on it.
    plan.bytes += item.size;
    plan.items.push_back(std::move(item));
    return {};
  }

  // The contents of a directory, in byte order of their names.
  Error Walk(const std::string& dir, const std::string& rel) {
    auto names = SortedDirNames(dir);
    if (!names.ok()) {
      // A folder removed since it was listed is passed over. Other failures stop the plan, so an
      // unreadable folder is not silently missing from the checkpoint.
      if (fsutil::IsNotExist(names.error())) return {};
      return NewCheckpointError("checkpoint.capture_failed", names.error(),
                                {"Check permissions on the reported path, then retry."});
    }
    for (const std::string& n : *names) {
      std::string child_rel = rel.empty() ? n : rel + "/" + n;
      ZV_TRY_STATUS(Visit(pathx::Join({dir, n}), child_rel, nullptr));
    }
    return {};
  }
};

}  // namespace

// Called for a root that is not itself a folder. Stat follows the link, so a dangling link or a
// plain file gives an error. The result is the resolved path, or the link's own text when
// resolution yields the same path key as the input.
Result<std::string> ResolveRootLink(const std::string& path) {
  auto fi = fsutil::Stat(path);
  if (!fi.ok()) return fi.error();
  if (!fi->IsDir()) return Error::New("not a directory");
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) {
    std::string real = pathx::Clean(buf);
    if (CanonicalManifestPathKey(real) != CanonicalManifestPathKey(path)) return real;
  }
  char link[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), link, sizeof link);
  if (n < 0) return path;
  return std::string(link, static_cast<size_t>(n));
}

// Builds the plan without reading file content into a stage or changing the disk. Roots are taken
// in the order of specs, and names within a folder in sorted order, which also fixes the order of
// the archive.
Result<CheckpointPlan> PlanCheckpoint(const ctx::Context& ctx,
                                      const std::vector<CheckpointRootSpec>& specs, bool lean) {
  CheckpointPlan plan;
  for (const CheckpointRootSpec& spec : specs) {
    ZV_TRY_STATUS(ctx.Err());
    auto fi = fsutil::Lstat(spec.Root.Abs);
    if (!fi.ok()) {
      plan.skipped.push_back({spec.Root.Key, ".", "root-absent"});
      continue;
    }
    // A copy, because the link target and the final exclusions belong to this capture and not to
    // the spec.
    CheckpointRoot root = spec.Root;
    if (!fi->IsDir()) {
      auto target = ResolveRootLink(spec.Root.Abs);
      if (!target.ok())
        return NewCheckpointError(
            "checkpoint.unsafe_path",
            Errorf("backups: root {} ({}) is a link that does not resolve to a directory: {}",
                   spec.Root.Key, spec.Root.Abs, target.error()),
            {"Repair or remove the broken link, then retry."});
      root.LinkTarget = *target;
    }
    std::vector<std::string> excluded = spec.alwaysExclude;
    if (lean) excluded.insert(excluded.end(), spec.leanExclude.begin(), spec.leanExclude.end());
    for (std::string& n : NestedRootRels(specs, spec)) excluded.push_back(std::move(n));
    // std::unique drops only neighbouring duplicates, so the list is sorted first.
    std::sort(excluded.begin(), excluded.end());
    excluded.erase(std::unique(excluded.begin(), excluded.end()), excluded.end());
    root.Excluded = excluded;
    size_t before = plan.items.size();
    Walker w{ctx, plan, spec, excluded, lean};
    if (spec.include.empty()) {
      // Through a root that is a link: its target's contents.
      ZV_TRY_STATUS(w.Walk(spec.Root.Abs + "/", ""));
    } else {
      for (const std::string& inc : spec.include) {
        std::string start = pathx::Join({spec.Root.Abs, inc});
        auto st = fsutil::Lstat(start);
        if (!st.ok()) {
          // An include is optional: a project that lacks one of these paths is still captured.
          if (fsutil::IsNotExist(st.error())) continue;
          return st.error();
        }
        ZV_TRY_STATUS(w.Visit(start, pathx::Clean(inc), &*st));
      }
    }
    // A root with an include list is recorded only if it added at least one item, so a project
    // without matching content does not appear in the manifest. A root without such a list is
    // recorded even when empty.
    if (spec.include.empty() || plan.items.size() > before) plan.roots.push_back(std::move(root));
  }
  return plan;
}

// ---- Tar writing ---------------------------------------------------------------------

namespace {

constexpr size_t kBlock = 512;

// Fills a fixed-width header number with leading zeros. Mode 0644 in a field of 8 gives "0000644"
// and a NUL. The value must fit in width - 1 octal digits.
void Octal(char* field, size_t width, uint64_t v) {
  // width-1 octal digits and a NUL.
  std::string s = fmt::format("{:0{}o}", v, width - 1);
  std::memcpy(field, s.data(), width - 1);
  field[width - 1] = '\0';
}

// The length at the front of a pax record counts its own digits, so it is found by repetition. For
// "path" with a 101-byte value, base is 108; len goes from 109 to 111, where three digits plus 108
// agree.
std::string PaxRecord(std::string_view key, std::string_view value) {
  size_t base = key.size() + value.size() + 3;  // " " "=" "\n"
  size_t len = base + 1;
  while (std::to_string(len).size() + base != len) len = std::to_string(len).size() + base;
  return fmt::format("{} {}={}\n", len, key, value);
}

// False for text that is too long or has bytes beyond ASCII. The caller then adds a pax record
// with the exact text.
bool FitsUstar(std::string_view s, size_t n) {
  if (s.size() > n) return false;
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

// Closes the current entry by filling its last block with zeros. It refuses if content is still
// owed, because a reader would take the following header for file data.
Error TarWriter::Finish() {
  if (remaining_ != 0)
    return Error::New("backups: tar: entry content shorter than its header says");
  if (pad_ > 0) {
    static const char zeros[kBlock] = {};
    ZV_TRY_STATUS(w_->Write(std::string_view(zeros, static_cast<size_t>(pad_))));
    pad_ = 0;
  }
  return {};
}

// Starts an entry after finishing the one before it. Values the classic header cannot hold go
// first, in a pax block of type 'x' that applies to the next header. The caller must then write
// exactly size bytes.
Error TarWriter::Header(char type, std::string_view name, std::string_view link, int64_t size,
                        uint32_t mode, Time mtime) {
  ZV_TRY_STATUS(Finish());
  auto since = mtime.time_since_epoch();
  // Rounds down instead of towards zero, so nanos stays between 0 and 999999999 for times before
  // 1970 too.
  int64_t secs = std::chrono::floor<std::chrono::seconds>(since).count();
  int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() - secs * 1000000000LL;
  std::string pax;
  if (!FitsUstar(name, 100)) pax += PaxRecord("path", name);
  if (!FitsUstar(link, 100)) pax += PaxRecord("linkpath", link);
  if (nanos != 0) {
    // Nine digits with the trailing zeros cut: 1 second and 500000000 ns become "1.5".
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    pax += PaxRecord("mtime", fmt::format("{}.{}", secs, frac));
  }
  // The size field has 11 octal digits, which end at 8 GiB - 1, so from 8 GiB on the size is
  // carried in a pax record and the header field is set to 0.
  if (size >= (int64_t{1} << 33)) pax += PaxRecord("size", std::to_string(size));
  // Builds one 512-byte header. Long names are cut to 100 bytes here, and bytes beyond ASCII in
  // names become '_'; readers of pax take the exact text from the record before it.
  auto block = [&](char t, std::string_view n, std::string_view l, int64_t sz) {
    char h[kBlock] = {};
    std::string short_name(n.substr(0, std::min<size_t>(n.size(), 100)));
    for (char& c : short_name)
      if (static_cast<unsigned char>(c) >= 0x80) c = '_';
    std::memcpy(h, short_name.data(), short_name.size());
    Octal(h + 100, 8, t == 'x' ? 0644 : mode & 07777);
    Octal(h + 108, 8, 0);
    Octal(h + 116, 8, 0);
    Octal(h + 124, 12, sz < (int64_t{1} << 33) ? static_cast<uint64_t>(sz) : 0);
    Octal(h + 136, 12, secs > 0 ? static_cast<uint64_t>(secs) : 0);
    // The checksum is defined with its own field counted as eight spaces, so the spaces must be in
    // place before the sum.
    std::memset(h + 148, ' ', 8);
    h[156] = t;
    std::string short_link(l.substr(0, std::min<size_t>(l.size(), 100)));
    std::memcpy(h + 157, short_link.data(), short_link.size());
    // The literal is split so that the zeros of the version are not read as part of the octal
    // escape for the NUL. Together the parts give the eight bytes of magic and version.
    std::memcpy(h + 257,
                "ustar\0"
                "00",
                8);
    Octal(h + 329, 8, 0);
    Octal(h + 337, 8, 0);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    // Six octal digits are enough: 512 bytes of 255 sum to 130560, which is 377000 in octal.
    std::string chk = fmt::format("{:06o}", sum);
    std::memcpy(h + 148, chk.data(), 6);
    h[154] = '\0';
    h[155] = ' ';
    return std::string(h, kBlock);
  };
  if (!pax.empty()) {
    std::string pax_name = "PaxHeaders.0/" + pathx::Base(name);
    // The header states the length of the records before padding; the zeros added below only fill
    // the block.
    ZV_TRY_STATUS(w_->Write(block('x', pax_name, "", static_cast<int64_t>(pax.size()))));
    size_t padded = (pax.size() + kBlock - 1) / kBlock * kBlock;
    pax.resize(padded, '\0');
    ZV_TRY_STATUS(w_->Write(pax));
  }
  ZV_TRY_STATUS(w_->Write(block(type, name, link, size)));
  remaining_ = size;
  // The outer remainder turns a full block of padding into none: a size of 700 needs 324 bytes,
  // and a size of 1024 needs 0.
  pad_ = static_cast<int64_t>((kBlock - static_cast<size_t>(size % kBlock)) % kBlock);
  return {};
}

Error TarWriter::WriteFileHeader(std::string_view name, int64_t size, uint32_t mode, Time mtime) {
  return Header('0', name, "", size, mode & 0777, mtime);
}

Error TarWriter::WriteSymlinkHeader(std::string_view name, std::string_view target, Time mtime) {
  return Header('2', name, target, 0, 0777, mtime);
}

// Refuses data beyond the announced size before any of it is written, as the surplus would be read
// as the next header.
Error TarWriter::Write(std::string_view data) {
  if (static_cast<int64_t>(data.size()) > remaining_)
    return Error::New("backups: tar: write past the entry's size");
  remaining_ -= static_cast<int64_t>(data.size());
  return w_->Write(data);
}

Error TarWriter::Close() {
  ZV_TRY_STATUS(Finish());
  // Two blocks of zeros mark the end of a tar archive. This does not close the sink below, which
  // the caller does next.
  static const char zeros[2 * kBlock] = {};
  return w_->Write(std::string_view(zeros, sizeof zeros));
}

// ---- Streams -------------------------------------------------------------------------

namespace {

// A new file created exclusively (0600); its bytes also feed a SHA-256 and a
// count, in the same pass.
class HashedFile final : public ByteSink {
 public:
  ~HashedFile() override {
    // Reached with an open file only when SyncClose did not run, that is on an error path, so
    // nothing is synced here.
    if (fd_ >= 0) ::close(fd_);
  }
  Error Create(const std::string& path) {
    path_ = path;
    // O_EXCL refuses a name that already exists and O_NOFOLLOW a link, so the bytes go into a file
    // made by this call.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return fsutil::NewPathError("open", path, fsutil::Errno(errno));
    return {};
  }
  Error Write(std::string_view d) override {
    sha_.Update(d);
    count_ += static_cast<int64_t>(d.size());
    // write may take only part of the data, so the rest is offered again until none is left.
    while (!d.empty()) {
      ssize_t n = ::write(fd_, d.data(), d.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fsutil::NewPathError("write", path_, fsutil::Errno(errno));
      }
      d.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  // Flushes to stable storage and closes.
  Error SyncClose() {
    int fd = fd_;
    // Cleared before the calls that can fail, so the destructor does not close the same descriptor
    // a second time.
    fd_ = -1;
    if (::fsync(fd) != 0) {
      // close may overwrite errno, so the error of fsync is saved first.
      int e = errno;
      ::close(fd);
      return fsutil::NewPathError("sync", path_, fsutil::Errno(e));
    }
    if (::close(fd) != 0) return fsutil::NewPathError("close", path_, fsutil::Errno(errno));
    return {};
  }
  std::string Digest() { return sha_.HexDigest(); }
  int64_t Count() const { return count_; }

 private:
  std::string path_;
  int fd_ = -1;
  Sha256 sha_;
  int64_t count_ = 0;
};

// One Zstandard frame: level 3, 8 MiB window, one thread, checksum on.
class ZstdSink final : public ByteSink {
 public:
  // Does not own the sink it writes to, which must outlive it. Init must succeed before the first
  // Write, because the compression context is created there.
  explicit ZstdSink(ByteSink* w) : w_(w), out_(ZSTD_CStreamOutSize(), '\0') {}
  ~ZstdSink() override {
    if (cctx_) ZSTD_freeCCtx(cctx_);
  }
  Error Init() {
    cctx_ = ZSTD_createCCtx();
    if (cctx_ == nullptr) return Error::New("backups: zstd: out of memory");
    for (auto [p, v] : {std::pair{ZSTD_c_compressionLevel, 3}, std::pair{ZSTD_c_windowLog, 23},
                        std::pair{ZSTD_c_checksumFlag, 1}, std::pair{ZSTD_c_nbWorkers, 0}}) {
      size_t rc = ZSTD_CCtx_setParameter(cctx_, p, v);
      if (ZSTD_isError(rc)) return Errorf("backups: zstd: {}", ZSTD_getErrorName(rc));
    }
    return {};
  }
  Error Write(std::string_view d) override { return Run(d, ZSTD_e_continue); }
  // Writes the end of the frame with its checksum. Without it the file would hold a cut-off frame,
  // so it must come before the file below is synced.
  Error Close() { return Run({}, ZSTD_e_end); }

 private:
  Error Run(std::string_view d, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{d.data(), d.size(), 0};
    for (;;) {
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      size_t rc = ZSTD_compressStream2(cctx_, &out, &in, mode);
      if (ZSTD_isError(rc)) return Errorf("backups: zstd: {}", ZSTD_getErrorName(rc));
      if (out.pos > 0) ZV_TRY_STATUS(w_->Write(std::string_view(out_.data(), out.pos)));
      // While continuing, it is enough that the input is consumed, as zstd may hold output back.
      // At the end, rc must reach 0, which says that nothing is left to flush.
      bool done = mode == ZSTD_e_end ? rc == 0 : in.pos == in.size;
      if (done) return {};
    }
  }
  ByteSink* w_;
  ZSTD_CCtx* cctx_ = nullptr;
  std::string out_;
};

struct AppendResult {
  std::string sha256;
  int64_t size = 0;
};

// Captures one file: header with the size read from the open handle, then
// exactly that many bytes into the tar writer and a hasher together.
Result<AppendResult> AppendFileEntry(TarWriter& tw, const std::string& name,
                                     const std::string& source, uint32_t mode, Time mtime) {
  const CaptureOpenHook hook = Current(OpenHook());
  if (hook) hook(source, false);
  // The path was a regular file when planned; O_NOFOLLOW and the type check below catch one that
  // has since become a link or something else.
  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fsutil::NewPathError("open", source, fsutil::Errno(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fsutil::NewPathError("stat", source, fsutil::Errno(errno));
  if (!S_ISREG(st.st_mode))
    return fsutil::NewPathError("open", source, Error::New("not a regular file"));
  if (hook) hook(source, true);
  // The tar header must state the size in advance. Bytes appended to the file after this point are
  // not read, and a file that shrinks ends in the EOF error below.
  const int64_t size = st.st_size;
  ZV_TRY_STATUS(tw.WriteFileHeader(name, size, mode, mtime));
  Sha256 sha;
  // As large as the file, within 1 byte and 1 MiB: a file of 700 bytes gets a buffer of 700.
  std::string buf(std::min<int64_t>(std::max<int64_t>(size, 1), 1 << 20), '\0');
  int64_t left = size;
  while (left > 0) {
    ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("backups: capture {}: {}", source, fsutil::Errno(errno));
    }
    if (n == 0) return Errorf("backups: capture {}: unexpected EOF", source);
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    sha.Update(chunk);
    ZV_TRY_STATUS(tw.Write(chunk));
    left -= n;
  }
  return AppendResult{sha.HexDigest(), size};
}

// secrets.bin, opened by the first secret file.
class SecretsStream {
 public:
  SecretsStream(std::string path, const CheckpointKey& key, std::string id)
      : path_(std::move(path)), key_(key), id_(std::move(id)) {}
  Result<TarWriter*> Tar() {
    // The file is created on first use, so a checkpoint without secret files has no secrets.bin.
    if (tar_) return tar_.get();
    ZV_TRY_STATUS(file_.Create(path_));
    opened_ = true;
    ZV_ASSIGN_OR_RETURN(sealer_, SecretsWriter::New(key_, id_, &file_));
    tar_ = std::make_unique<TarWriter>(sealer_.get());
    return tar_.get();
  }
  // Closes from the inside out: the tar trailer passes through the sealer, the sealer writes its
  // end to the file, and then the file is synced. The digest and count therefore describe the
  // sealed file. Protection stays empty here, and CreateCheckpoint fills it in from the key.
  Result<std::optional<CheckpointSecrets>> Finish(int64_t count) {
    if (!opened_) return std::optional<CheckpointSecrets>();
    ZV_TRY_STATUS(tar_->Close());
    ZV_TRY_STATUS(sealer_->Close());
    ZV_TRY_STATUS(file_.SyncClose());
    return std::optional<CheckpointSecrets>(CheckpointSecrets{
        "secrets.bin", "", "aes-256-gcm-stream", file_.Digest(), file_.Count(), count});
  }

 private:
  std::string path_;
  CheckpointKey key_;
  std::string id_;
  // Declared before the sealer and the tar writer, which hold pointers down the chain. Members are
  // destroyed in reverse order, so the file goes last.
  HashedFile file_;
  bool opened_ = false;
  std::unique_ptr<SecretsWriter> sealer_;
  std::unique_ptr<TarWriter> tar_;
};

Error DatabaseError(Error err) {
  return NewCheckpointError(
      "checkpoint.database", std::move(err),
      {"Close Zolvane Desktop and other zv processes so the database is not locked, then retry.",
       "Run `zv doctor` to check database health."});
}

Error CaptureFailed(Error err) {
  return NewCheckpointError(
      "checkpoint.capture_failed", std::move(err),
      {"A file changed or became unreadable during capture; close running agents and retry."});
}

}  // namespace

// Writes the archive and, if needed, the secrets file, and fills in the entries, skips, counts,
// digest and archive record of m. Entries follow the plan's order, with the embedded manifest
// after them. On an error the partial files stay in the stage for the caller's cleanup.
Result<std::optional<CheckpointSecrets>> WriteCheckpointArchive(
    const ctx::Context& ctx, const std::string& archive_path, const std::string& stage,
    const CheckpointPlan& plan, CheckpointManifest& m, const CheckpointKey& key) {
  HashedFile file;
  ZV_TRY_STATUS(file.Create(archive_path));
  ZstdSink zstd(&file);
  ZV_TRY_STATUS(zstd.Init());
  TarWriter tar(&zstd);
  SecretsStream secrets(pathx::Join({stage, "secrets.bin"}), key, m.ID);

  const std::string db_dir = pathx::Join({stage, ".db"});
  std::vector<CheckpointDBItem> dbs;
  for (size_t i = 0; i < plan.items.size(); ++i)
    if (plan.items[i].kind == "sqlite")
      dbs.push_back({i, plan.items[i].root, plan.items[i].rel, plan.items[i].abs});
  // Snapshots are taken for all databases before the copying starts, so they are not spread over
  // the time the archive takes to write.
  ZV_ASSIGN_OR_RETURN(auto snaps, SnapshotCheckpointDatabases(ctx, dbs, db_dir));

  // Tar headers carry the creation time of the checkpoint, not the time of the source file.
  const Time mtime = m.CreatedAt;
  for (size_t i = 0; i < plan.items.size(); ++i) {
    ZV_TRY_STATUS(ctx.Err());
    const PlannedItem& item = plan.items[i];
    CheckpointEntry e;
    e.Root = item.root;
    e.Rel = item.rel;
    e.Type = item.kind;
    e.Mode = item.mode & 0777;
    const std::string name = item.root + "/" + item.rel;
    if (item.kind == "sqlite") {
      // Database captures always go into the archive, so the entry is not
      // marked secret even under a secret-bearing path.
      const CheckpointDBSnapshot& s = snaps[i];
      if (s.err) {
        // A database marked fatal ends the creation. For others the manifest notes the failure and
        // the checkpoint goes on without them.
        if (item.fatalDB) return DatabaseError(s.err);
        m.Skipped.push_back({item.root, item.rel, "sqlite-snapshot-failed"});
        continue;
      }
      e.ApplicationID = s.info.ApplicationID;
      e.SchemaVersion = s.info.SchemaVersion;
      auto appended = AppendFileEntry(tar, name, s.path, e.Mode, mtime);
      ::unlink(s.path.c_str());
      if (!appended.ok()) return appended.error();
      e.SHA256 = appended->sha256;
      e.Size = appended->size;
      ++m.Stats.Databases;
      m.Stats.SourceBytes += e.Size;
    } else if (item.kind == "symlink") {
      e.Target = item.target;
      ZV_TRY_STATUS(tar.WriteSymlinkHeader(name, item.target, mtime));
      ++m.Stats.Symlinks;
    } else {
      TarWriter* tw = &tar;
      if (item.secret) {
        ZV_ASSIGN_OR_RETURN(tw, secrets.Tar());
        e.Secret = true;
      }
      auto appended = AppendFileEntry(*tw, name, item.abs, e.Mode, mtime);
      if (!appended.ok()) {
        // A file deleted since planning becomes a skip, which is possible because the failed open
        // came before the tar header. A file that changed halfway ends the capture instead, since
        // its header is already written.
        if (fsutil::IsNotExist(appended.error()) && SourceVanished(item.abs)) {
          m.Skipped.push_back({item.root, item.rel, "vanished-during-capture"});
          continue;
        }
        return CaptureFailed(appended.error());
      }
      e.SHA256 = appended->sha256;
      e.Size = appended->size;
      ++(item.secret ? m.Stats.SecretFiles : m.Stats.Files);
      m.Stats.SourceBytes += e.Size;
    }
    m.Entries.push_back(std::move(e));
  }
  (void)RemoveAll(db_dir);

  // Computed before the archive is closed, because the copy of the manifest inside the archive
  // carries this digest too.
  ZV_ASSIGN_OR_RETURN(m.MetadataSHA256, MetadataDigest(m));
  {
    // The embedded copy leaves out what is not known yet: an archive cannot hold its own hash, and
    // the secrets record, the MAC and the duration are settled later.
    CheckpointManifest embedded = m;
    embedded.Archive.reset();
    embedded.Secrets.reset();
    embedded.MAC.clear();
    embedded.Stats.DurationMS = 0;
    ZV_ASSIGN_OR_RETURN(std::string bytes, EncodeCheckpointManifest(embedded));
    ZV_TRY_STATUS(tar.WriteFileHeader(kEmbeddedManifestName, static_cast<int64_t>(bytes.size()),
                                      0600, mtime));
    ZV_TRY_STATUS(tar.Write(bytes));
  }
  ZV_TRY_STATUS(tar.Close());
  ZV_TRY_STATUS(zstd.Close());
  ZV_TRY_STATUS(file.SyncClose());
  // Read after the last byte has gone through, so digest and count cover the finished file.
  m.Archive = CheckpointArchiveInfo{"archive.tar.zst", "zstd", file.Digest(), file.Count()};
  return secrets.Finish(m.Stats.SecretFiles);
}

// ---- Creation ------------------------------------------------------------------------

Result<json::Value> CreateCheckpoint(const ctx::Context& ctx, const CheckpointOptions& opts) {
  const Time start = Now();
  const std::string scope = opts.Full ? "full" : "lean";
  if (!opts.Layout.empty() && opts.Layout != "legacy" && opts.Layout != "ssot")
    return Errorf("backups: unknown state layout {} (want {} or {})", strutil::Quote(opts.Layout),
                  strutil::Quote("legacy"), strutil::Quote("ssot"));
  ZV_ASSIGN_OR_RETURN(std::string root, CheckpointsRoot());
  ZV_TRY_STATUS(fsutil::MkdirAll(root, 0700));
  ZV_ASSIGN_OR_RETURN(FileLock lock, AcquireCheckpointLock(ctx));
  ReconcileCheckpointStages(root);

  ZV_ASSIGN_OR_RETURN(std::vector<CheckpointRootSpec> specs, ResolveCheckpointRoots(ctx, opts));
  ZV_ASSIGN_OR_RETURN(auto widened, ApplyWriteSet(specs, opts.WriteSet, opts.StrictWriteSet));
  ZV_ASSIGN_OR_RETURN(CheckpointPlan plan, PlanCheckpoint(ctx, specs, scope == "lean"));
  // The plan holds copies of the roots, so the widened paths are attached here by root key.
  for (CheckpointRoot& r : plan.roots)
    if (auto it = widened.find(r.Key); it != widened.end()) r.Widened = it->second;
  if (plan.items.empty())
    return NewCheckpointError("checkpoint.empty",
                              Error::New("backups: the checkpoint would capture no files"),
                              {"Check that ZOLVANE_HOME and the runtime home variables point at "
                               "your real homes, then retry."});

  // Room for the content without counting on compression, plus 32 MiB, plus the databases a second
  // time because their snapshots lie in the stage beside the archive. With 10 MiB of files and a 5
  // MiB database this gives 15 + 32 + 5 = 52 MiB.
  int64_t need = plan.bytes + (int64_t{32} << 20);
  for (const PlannedItem& it : plan.items)
    if (it.kind == "sqlite") need += it.size;
  ZV_ASSIGN_OR_RETURN(
      std::vector<std::string> warnings,
      CheckFreeSpace(root, need, opts.Yes,
                     {"Old checkpoints can be removed with `zv backups prune --checkpoints "
                      "--keep-last 1`.",
                      "The upgrade was not started; nothing was changed."}));

  ZV_ASSIGN_OR_RETURN(BackupID id, NewBackupID(Now()));
  const std::string stage = pathx::Join({root, ".tmp-" + id});
  // mkdir fails if the name exists, and Cleanup is declared only afterwards, so a folder this run
  // did not make is not removed by it.
  if (::mkdir(stage.c_str(), 0700) != 0)
    return fsutil::NewPathError("mkdir", stage, fsutil::Errno(errno));
  bool committed = false;
  // Removes the stage and the key on each early return until the commit. It is declared after the
  // lock, so it is destroyed first and works while the lock is still held.
  struct Cleanup {
    const std::string& stage;
    const std::string& id;
    bool& committed;
    ~Cleanup() {
      if (committed) return;
      (void)RemoveAll(stage);
      RemoveCheckpointKey(id);
    }
  } cleanup{stage, id, committed};
  ZV_TRY_STATUS(fault::Hit(kCheckpointStagedPoint));

  std::string home;
  // The home path is recorded for information; if it cannot be found, the field stays empty and
  // the creation goes on.
  if (auto h = ZolvaneHome(); h.ok()) home = *h;
  const std::string producer = opts.CLIVersion.empty() ? opts.StateVersion : opts.CLIVersion;

  CheckpointManifest m;
  m.Format = "zolvane.checkpoint";
  m.FormatVersion = 1;
  m.ID = id;
  m.CreatedAt = start;
  m.Label = opts.Label;
  m.Purpose = opts.Purpose.empty() ? "pre-upgrade" : opts.Purpose;
  m.Scope = scope;
  m.Protected = opts.Protected;
  m.Platform = {std::string(CheckpointGOOS()), std::string(CheckpointGOARCH())};
  m.Provenance = {"zv", producer, opts.TargetVersion, opts.DesktopVersion, home};
  m.Roots = plan.roots;
  m.Skipped = plan.skipped;
  m.Restoration = NewCheckpointRestoration(opts.StateVersion, producer, opts.DesktopVersion);
  m.Restoration.Layout = opts.Layout;
  if (opts.Layout == "legacy" && !IsV2Version(opts.StateVersion))
    PinRestoration(m.Restoration, "2.19.0", producer);

  // The key is made after the stage, whose name holds the id. If the process is killed from here
  // on, the next sweep finds ".tmp-<id>" and removes both.
  auto key = NewCheckpointKey(id);
  if (!key.ok())
    return NewCheckpointError("checkpoint.capture_failed", key.error(),
                              {"The OS refused to protect the checkpoint key; check user profile "
                               "permissions and retry."});
  ZV_TRY_STATUS(fault::Hit(kCheckpointKeyMadePoint));

  ZV_ASSIGN_OR_RETURN(std::optional<CheckpointSecrets> secrets,
                      WriteCheckpointArchive(ctx, pathx::Join({stage, "archive.tar.zst"}), stage,
                                             plan, m, key->Key));
  if (secrets) {
    secrets->Protection = key->Protection;
    m.Secrets = secrets;
  }
  ZV_TRY_STATUS(fault::Hit(kCheckpointArchivedPoint));
  m.Stats.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(Now() - start).count();
  // Computed once the archive, the secrets record and the duration are filled in; a change to m
  // between here and the write could leave the MAC not matching the document.
  m.MAC = ComputeCheckpointMAC(key->Key, m);
  ZV_TRY_STATUS(WriteCheckpointManifestFile(stage, m));
  ZV_TRY_STATUS(fault::Hit(kCheckpointManifestPoint));
  {
    // Verification reads the stage as written; it decodes the file so the
    // checks see exactly what a later reader will.
    auto text = fsutil::ReadFile(pathx::Join({stage, "checkpoint.json"}));
    if (!text.ok()) return text.error();
    ZV_ASSIGN_OR_RETURN(CheckpointManifest written, DecodeCheckpointManifest(*text));
    // Runs before the rename, so a checkpoint that does not verify is removed with its stage and
    // does not appear under its final id.
    auto verified = VerifyCheckpointDir(ctx, stage, written, &key->Key);
    if (!verified.ok()) return verified.error();
  }
  const std::string dir = pathx::Join({root, id});
  // The stage lies in the same folder as the target, so the rename makes the whole checkpoint
  // visible in one step.
  if (::rename(stage.c_str(), dir.c_str()) != 0)
    return Errorf("backups: commit checkpoint: {}",
                  fsutil::NewLinkError("rename", stage, dir, fsutil::Errno(errno)));
  // Set directly after the rename: from here Cleanup must leave the key alone, since the committed
  // checkpoint needs it.
  committed = true;
  // Syncs the parent folder so that the new name itself reaches the disk. A failure is passed over
  // because the checkpoint is already in place.
  if (int dfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  // The checkpoint stands from here: only a kill can stop the run at this
  // point, and it leaves a whole checkpoint that retention has not seen.
  (void)fault::Hit(kCheckpointCommittedPoint);
  // Retention runs still under the lock; its outcome never fails the
  // checkpoint just committed.
  std::vector<BackupID> keep = {id};
  keep.insert(keep.end(), opts.Keep.begin(), opts.Keep.end());
  Error pruned;
  (void)PruneCheckpointsLocked(2, false, keep, false, &pruned);
  (void)lock.Unlock();

  for (const CheckpointRoot& r : m.Roots)
    if (!r.LinkTarget.empty())
      warnings.push_back(
          fmt::format("root {} is a link to {}; captured through the link", r.Abs, r.LinkTarget));
  return Receipt(m, dir, warnings);
}

}  // namespace zv::backups
