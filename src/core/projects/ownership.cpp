/*
 * Turns a project's ownership manifest into checked in-memory entries and back to JSON, and
 * compares those entries with the files on disk. Paths pass through one lexical clean first, then
 * a check with links resolved, so neither ".." nor a link leads out of the project. An edit goes
 * through EditLocked in a fixed order: process gate, project lock, fresh read from disk, change,
 * write, then the cached copy. Listing and verifying work from that cached copy, so they reflect
 * this tracker's last read or write. Files are inspected and hashed before the locks are taken.
 */
#include "core/projects/ownership.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/parallel/parallel.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "core/projects/lock.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "insight/sessions/jsonscan.h"

namespace zv::projects {
namespace {

// Written in place of an empty time by EncodeManifest. Decoding returns this text as it stands, so
// an empty time does not come back empty after a round trip.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";
// The longest an edit waits for another holder of the project lock. New does not use it, because
// it takes the lock at once or fails.
constexpr auto kTrackLockWait = std::chrono::seconds(5);

// Wraps the sentinel, so callers can match ErrCorruptManifest while the message still carries the
// detail.
Error Corrupt(std::string detail) {
  return Error::Wrapping(fmt::format("{}: {}", ErrCorruptManifest().Message(), detail),
                         {ErrCorruptManifest()});
}

// The lexical clean of a manifest path. Both "/" and "\" separate elements,
// as on Windows, so a manifest names the same files on every platform.
std::string CleanPortable(std::string_view p) {
  // Noted before the split, which drops empty elements and would otherwise make "/a" and "a" the
  // same path.
  const bool rooted = !p.empty() && (p.front() == '/' || p.front() == '\\');
  std::vector<std::string_view> out;
  size_t i = 0;
  // The bound includes p.size(), where the last element is an empty view. After it i becomes
  // p.size() + 1 and the loop ends, also for an empty p.
  while (i <= p.size()) {
    size_t j = p.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." cancels the element before it, unless that is itself a kept "..". So "a/../../b"
      // gives "../b", while a rooted "/../b" gives "/b" because nothing lies above the root.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(el);
      }
      continue;
    }
    out.push_back(el);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) s += '/';
    s.append(out[k]);
  }
  // When everything cancels out, as in "a/..", the result is "." and never empty, so
  // ValidateRelPath can look at its first character.
  if (s.empty()) s = ".";
  return s;
}

// An absent member and a null both give an empty string without an error, so a required field
// needs its own check by the caller, as project_id has in DecodeManifest.
Result<std::string> StringField(const json::Value& obj, std::string_view key, std::string_view where) {
  const json::Value* m = obj.Get(key);
  if (m == nullptr || m->is_null()) return std::string();
  if (!m->is_string())
    return Corrupt(fmt::format("json: cannot unmarshal {} into {}.{} of type string",
                               json::TypeName(*m), where, key));
  return m->as_string();
}

// An empty time passes unchecked. Any other text must parse, but is kept as written rather than
// normalised.
Result<std::string> TimeField(const json::Value& obj, std::string_view key, std::string_view where) {
  ZV_ASSIGN_OR_RETURN(std::string t, StringField(obj, key, where));
  if (!t.empty() && !timefmt::IsRFC3339(t))
    return Corrupt(fmt::format("parsing time {} as RFC 3339: cannot parse", strutil::Quote(t)));
  return t;
}

// Counts the files before anything is decoded, so an oversized list is
// refused without building its entries.
// Formerly preflightManifestEntryCount.
Error PreflightManifestEntryCount(std::string_view bytes, size_t max_entries) {
  auto root = sessions::jsonscan::Whole(bytes);
  if (!root.ok()) return Corrupt(root.error().Message());
  if (root->kind != sessions::jsonscan::Kind::Object)
    return Corrupt("manifest root must be an object");
  Error err;
  // Returning false ends the walk. Other keys are passed over, and after a files array within the
  // limit the walk goes on to the remaining members.
  sessions::jsonscan::Members(*root, [&](std::string_view key, const sessions::jsonscan::Raw& v) {
    if (key != "files") return true;
    if (v.kind != sessions::jsonscan::Kind::Array) {
      err = Corrupt("files must be an array");
      return false;
    }
    size_t n = 0;
    sessions::jsonscan::Elements(v, [&](const sessions::jsonscan::Raw&) {
      // Stops at the first element over the limit: with a maximum of 3, the fourth ends the count
      // and the rest of the array is not counted.
      if (++n > max_entries) {
        err = Corrupt(fmt::format("too many files (max {})", max_entries));
        return false;
      }
      return true;
    });
    return !err;
  });
  return err;
}

// Opens a file for reading only when it is a regular file: the open does
// not wait for a writer (a FIFO), and the type is checked on the open handle.
// The flag stays set: it changes nothing for a regular file's reads.
// Formerly openRegular.
Result<fsutil::File> OpenRegular(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fsutil::NewPathError("open", path, fsutil::Errno(errno));
  fsutil::File f(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fsutil::NewPathError("stat", path, fsutil::Errno(errno));
  // Built without an errno, which is how ReadManifestWithLimit tells a wrong file type from a
  // failed system call.
  if (!S_ISREG(st.st_mode)) return Errorf("{} is not a regular file", path);
  return f;
}

// Sets err on both outcomes, 0 for success, so callers test err rather than the string. realpath
// needs the whole path to exist, hence ENOENT for a missing name.
std::string RealOrEmpty(const std::string& p, int* err) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) {
    *err = errno;
    return "";
  }
  *err = 0;
  return buf;
}

}  // namespace

// This sentinel and those below are function-local statics: built once on first call, even when
// threads race, and returned by reference to the same object each time.
const Error& ErrManifestNotFound() {
  static const Error e = Error::Sentinel("ownership: manifest not found");
  return e;
}
const Error& ErrManifestAlreadyExists() {
  static const Error e = Error::Sentinel("ownership: manifest already exists");
  return e;
}
const Error& ErrCorruptManifest() {
  static const Error e = Error::Sentinel("ownership: corrupt manifest");
  return e;
}
const Error& ErrInvalidRelPath() {
  static const Error e = Error::Sentinel("ownership: invalid rel path");
  return e;
}
const Error& ErrLockBusy() {
  static const Error e = Error::Sentinel("ownership: lock busy");
  return e;
}
const Error& ErrTrackerLockBusy() {
  static const Error e = Error::Sentinel("ownership: lock busy (another tracker is active)");
  return e;
}
const Error& ErrInvalidProjectName() {
  static const Error e = Error::Sentinel("projects: invalid project name");
  return e;
}

std::string NowText() { return timefmt::FormatRFC3339NanoUTC(std::chrono::system_clock::now()); }

Result<std::string> ValidateRelPath(std::string_view rel) {
  // Tested before the clean, which would turn an empty path into "." and let it pass.
  if (rel.empty()) return ErrInvalidRelPath();
  std::string c = CleanPortable(rel);
  // The clean leaves ".." elements only at the front, so an escaping path shows as ".." or a
  // leading "../". The manifest and the lock file are refused because they are zv's own records
  // and must not become owned files. A plain "." is accepted here.
  if (c.front() == '/' || c == ".." || strutil::HasPrefix(c, "../") ||
      strutil::Contains(c, "/../") || c == ".zolvane/ownership.json" || c == ".zolvane/.lock")
    return ErrInvalidRelPath();
  return c;
}

Result<std::string> ValidateGivenRelPath(std::string_view rel) {
  auto c = ValidateRelPath(rel);
  // Compares the input, with "\" turned into "/", against its clean form. "a\b" matches "a/b" and
  // is returned in that form, ready to compare with the stored RelPath; "a/./b" does not match and
  // is refused.
  if (!c.ok() || *c == "." || strutil::ReplaceAll(rel, "\\", "/") != *c) return ErrInvalidRelPath();
  return c;
}

// Expects a rel that has passed ValidateRelPath. This is only a join, so links are left to
// insideRootCheck.
std::string ResolveAbs(const std::string& root, const std::string& rel) {
  return pathx::Join({root, rel});
}

std::string ManifestPath(const std::string& root) {
  return pathx::Join({root, ".zolvane", "ownership.json"});
}

namespace {

// path, resolved to real_path, must lie strictly below real_root.
Error CheckResolvedInside(const std::string& real_root, const std::string& path,
                          const std::string& real_path) {
  // Both sides must already be resolved. With root /p, /p/a gives "a" and passes, while /q gives
  // "../q" and is refused below.
  auto rel = pathx::Rel(real_root, real_path);
  if (!rel.ok()) return Errorf("ownership: resolve relative path: {}", rel.error());
  // The root itself is not a file inside the project, so a "." that passed ValidateRelPath stops
  // here.
  if (rel->empty() || *rel == ".") return ErrInvalidRelPath();
  // The slash in "../" matters: a file named "..b" lies inside the root and must not count as an
  // escape.
  if (*rel == ".." || strutil::HasPrefix(*rel, "../") || pathx::IsAbs(*rel)) {
    // Named with where it leads: the user can only fix what is shown.
    auto look = fsutil::Lstat(path);
    // True when the last element is the link. When a folder above it is the link, or the lstat
    // fails, the message says "resolves to" instead.
    const bool link = look.ok() && look->IsSymlink();
    return Error::Wrapping(
        fmt::format("ownership: {} {} {}, outside the project {}; zv never follows a link out of "
                    "a project, so move the link away or put a regular file there, then run the "
                    "command again",
                    path, link ? "is a link to" : "resolves to", real_path, real_root),
        {ErrInvalidRelPath()});
  }
  return Error();
}

}  // namespace

// Uses a fresh check for each call, so nothing resolved earlier is reused.
Error VerifyInsideRoot(const std::string& root, const std::string& path) {
  return insideRootCheck(root).Verify(path);
}

// Remembers the real root and real folders for as long as the object lives, so use one object for
// one pass: a folder swapped for a link later would go unseen. Nothing here is locked, so threads
// must not share one.
Error insideRootCheck::Verify(const std::string& path) {
  int err = 0;
  if (!resolved_) {
    real_root_ = RealOrEmpty(root_, &err);
    if (err != 0)
      return Errorf("ownership: resolve project root: {}",
                    fsutil::NewPathError("lstat", root_, fsutil::Errno(err)));
    // Set only after success, so a root that could not be resolved is tried again on the next
    // call.
    resolved_ = true;
  }
  // A name that is not a link itself resolves to its folder's real path
  // joined with it, and the folders of a tree are few.
  const std::string clean = pathx::Clean(path);
  struct stat st {};
  // The short way is for names that exist and are not links. A link or a missing name goes to the
  // full realpath below.
  if (::lstat(clean.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    const std::string dir = pathx::Dir(clean);
    auto it = real_dirs_.find(dir);
    if (it == real_dirs_.end()) {
      std::string real_dir = RealOrEmpty(dir, &err);
      // Only a resolved folder is remembered. On failure the whole path is resolved below, and
      // that call supplies the error.
      if (err == 0) it = real_dirs_.emplace(dir, std::move(real_dir)).first;
    }
    if (it != real_dirs_.end())
      return CheckResolvedInside(real_root_, path, pathx::Join({it->second, pathx::Base(clean)}));
  }
  std::string real_path = RealOrEmpty(path, &err);
  // A name that does not exist is not an error here. Its cleaned text is judged instead, with no
  // links in it resolved.
  if (err == ENOENT) {
    real_path = clean;
  } else if (err != 0) {
    return Errorf("ownership: resolve path: {}", fsutil::NewPathError("lstat", path, fsutil::Errno(err)));
  }
  return CheckResolvedInside(real_root_, path, real_path);
}

Result<Trackable> InspectTrackable(const std::string& root, const std::string& rel) {
  insideRootCheck inside(root);
  return InspectTrackable(inside, rel, "");
}

Result<Trackable> InspectTrackable(insideRootCheck& inside, const std::string& rel,
                                   const std::string& known_sha256) {
  const std::string abs = ResolveAbs(inside.Root(), rel);
  // Comes before the file is examined, so a path leading out of the project is refused without
  // being hashed.
  ZV_TRY_STATUS(inside.Verify(abs));
  auto lst = fsutil::Lstat(abs);
  if (!lst.ok()) return Errorf("ownership: lstat {}: {}", rel, lst.error());
  // The check above accepts a link whose target stays inside the root. It is refused here, since a
  // tracked path must be the file itself.
  if (lst->IsSymlink()) return Error::New(fmt::format("ownership: {} is a symlink", rel));
  auto st = fsutil::Stat(abs);
  if (!st.ok()) return Errorf("ownership: stat {}: {}", rel, st.error());
  if (!st->IsRegular()) return Error::New(fmt::format("ownership: {} is not a regular file", rel));
  // A known digest saves only the reading: the location, link and type checks above still apply.
  // It is taken as given, without a look at its format.
  if (!known_sha256.empty()) return Trackable{*st, known_sha256};
  auto sum = HashFile(abs);
  if (!sum.ok()) return Errorf("ownership: hash {}: {}", rel, sum.error());
  return Trackable{*st, *sum};
}

Result<std::string> HashFile(const std::string& path) {
  ZV_ASSIGN_OR_RETURN(fsutil::File f, OpenRegular(path));
  digest::Sha256 h;
  char buf[65536];
  for (;;) {
    // Reads 64 KiB at a time, so memory use does not grow with the file. A short read is simply
    // hashed, 0 means the end, and a read interrupted by a signal is repeated.
    ssize_t n = ::read(f.fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fsutil::NewPathError("read", path, fsutil::Errno(errno));
    }
    if (n == 0) break;
    h.Update(buf, static_cast<size_t>(n));
  }
  return h.HexDigest();
}

// Compares whole paths byte by byte, not element by element: "a-b" sorts before "a/b" because "-"
// has the lower code. Edits sort before writing, so the order does not depend on when files were
// added.
void SortEntries(std::vector<ManifestEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ManifestEntry& a, const ManifestEntry& b) { return a.RelPath < b.RelPath; });
}

Result<Manifest> DecodeManifest(std::string_view bytes, size_t max_entries) {
  // A max_entries of 0 means no limit, both here and in the count after decoding.
  if (max_entries > 0) ZV_TRY_STATUS(PreflightManifestEntryCount(bytes, max_entries));
  auto doc = json::Decode(bytes);
  if (!doc.ok()) return Corrupt(doc.error().Message());
  if (!doc->is_object()) return Corrupt("manifest root must be an object");
  Manifest m;
  // Clears the default of 1, so a document without a version is refused below instead of passing
  // as version 1.
  m.Version = 0;
  if (const json::Value* v = doc->Get("version"); v != nullptr && !v->is_null()) {
    if (!v->GetInt64(&m.Version))
      return Corrupt(fmt::format("json: cannot unmarshal {} into manifest.version of type int",
                                 json::TypeName(*v)));
  }
  ZV_ASSIGN_OR_RETURN(m.ProjectID, StringField(*doc, "project_id", "manifest"));
  ZV_ASSIGN_OR_RETURN(m.CreatedAt, TimeField(*doc, "created_at", "manifest"));
  ZV_ASSIGN_OR_RETURN(m.CreatedBy, StringField(*doc, "created_by", "manifest"));
  if (const json::Value* files = doc->Get("files"); files != nullptr && !files->is_null()) {
    if (!files->is_array()) return Corrupt("files must be an array");
    for (const json::Value& f : files->as_array()) {
      ManifestEntry e;
      // A null element leaves an empty entry, whose empty RelPath the path check below then
      // refuses.
      if (!f.is_null()) {
        if (!f.is_object())
          return Corrupt(fmt::format("json: cannot unmarshal {} into manifest.files of type entry",
                                     json::TypeName(f)));
        ZV_ASSIGN_OR_RETURN(e.RelPath, StringField(f, "rel_path", "files"));
        ZV_ASSIGN_OR_RETURN(e.SHA256, StringField(f, "sha256", "files"));
        if (const json::Value* mode = f.Get("mode"); mode != nullptr && !mode->is_null()) {
          int64_t v = 0;
          // Checked before the narrowing cast, where 4294967296 would otherwise become mode 0.
          // Bits above 0777 are kept as read; the track calls mask them.
          if (!mode->GetInt64(&v) || v < 0 || v > 0xFFFFFFFFll)
            return Corrupt("json: cannot unmarshal number into files.mode of type uint32");
          e.Mode = static_cast<uint32_t>(v);
        }
        ZV_ASSIGN_OR_RETURN(e.CreatedBy, StringField(f, "created_by", "files"));
        ZV_ASSIGN_OR_RETURN(e.InstalledAt, TimeField(f, "installed_at", "files"));
      }
      m.Files.push_back(std::move(e));
    }
  }
  if (m.Version != 1) return Corrupt(fmt::format("unsupported version {} (want 1)", m.Version));
  if (m.ProjectID.empty()) return Corrupt("missing project_id");
  if (max_entries > 0 && m.Files.size() > max_entries)
    return Corrupt(fmt::format("too many files {} (max {})", m.Files.size(), max_entries));
  std::set<std::string> seen;
  for (size_t i = 0; i < m.Files.size(); ++i) {
    auto c = ValidateRelPath(m.Files[i].RelPath);
    if (!c.ok()) return Corrupt(fmt::format("invalid rel_path at files[{}]", i));
    // Refusing other spellings, such as "a//b" for "a/b", lets the rest of the code compare
    // RelPath as plain text.
    if (*c != m.Files[i].RelPath) return Corrupt(fmt::format("non-canonical rel_path at files[{}]", i));
    // One entry for each path is what lets Track stop at its first match.
    if (!seen.insert(*c).second) return Corrupt(fmt::format("duplicate rel_path at files[{}]", i));
  }
  return m;
}

Result<std::string> EncodeManifest(const Manifest& m) {
  // The write limits are the ones Open reads with, so a manifest encoded here is not too large to
  // be opened again.
  if (m.Files.size() > kManifestMaxEntries)
    return Corrupt(fmt::format("too many files {} (max {})", m.Files.size(), kManifestMaxEntries));
  json::Array files;
  for (const ManifestEntry& e : m.Files) {
    json::Object o;
    o.Set("rel_path", e.RelPath);
    o.Set("sha256", e.SHA256);
    o.Set("mode", static_cast<int64_t>(e.Mode));
    o.Set("created_by", e.CreatedBy);
    o.Set("installed_at", e.InstalledAt.empty() ? kZeroTime : e.InstalledAt);
    files.push_back(json::Value(std::move(o)));
  }
  json::Object doc;
  doc.Set("version", m.Version);
  doc.Set("project_id", m.ProjectID);
  doc.Set("created_at", m.CreatedAt.empty() ? kZeroTime : m.CreatedAt);
  doc.Set("created_by", m.CreatedBy);
  doc.Set("files", json::Value(std::move(files)));
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.escape_html = true;
  opts.trailing_newline = true;
  std::string out = json::Encode(json::Value(std::move(doc)), opts);
  // Measured on the finished text, because indentation and escapes count towards the file size.
  // Too large a result is refused whole, not cut.
  if (out.size() > kManifestMaxBytes)
    return Corrupt(fmt::format("manifest exceeds {} bytes", kManifestMaxBytes));
  return out;
}

Result<Manifest> ReadManifestWithLimit(const std::string& root, size_t max_bytes,
                                       size_t max_entries) {
  const std::string path = ManifestPath(root);
  auto f = OpenRegular(path);
  if (!f.ok()) {
    // Three outcomes: a missing file has its own error, a path that is not a regular file counts
    // as corrupt, and a system failure such as denied permission is passed on unchanged.
    if (fsutil::IsNotExist(f.error())) return ErrManifestNotFound();
    if (fsutil::ErrnoOf(f.error()) == 0) return Corrupt(f.error().Message());
    return f.error();
  }
  // Asks for one byte over the limit, which tells a file of exactly max_bytes, accepted, from a
  // longer one.
  ZV_ASSIGN_OR_RETURN(std::string bytes, f->ReadAll(max_bytes + 1));
  if (bytes.size() > max_bytes) return Corrupt(fmt::format("manifest exceeds {} bytes", max_bytes));
  return DecodeManifest(bytes, max_entries);
}

Error ValidateProjectName(std::string_view name) {
  // The explicit length of 3 keeps the NUL in the search set; built from the literal alone, the
  // view would end before it. Any ".." is refused, even inside a name such as "a..b".
  if (name.empty() || name.size() > 255 || name == "." || name == ".." ||
      name.find("..") != std::string_view::npos || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return ErrInvalidProjectName();
  return Error();
}

// ---- Tracker ---------------------------------------------------------------

Tracker::Tracker(std::string project_dir, Manifest manifest)
    : dir_(std::move(project_dir)), manifest_(std::move(manifest)) {}

// The gate is a flag rather than a held mutex, so a waiting task can give up when its context
// ends. On an error the gate was not taken, and UnlockWriter must not be called.
Error Tracker::LockWriter(const ctx::Context& ctx) {
  std::unique_lock<std::mutex> l(gate_mu_);
  while (gate_taken_) {
    if (Error err = ctx.Err()) return err;
    // Woken by the holder's release; the slice only lets a cancelled
    // context end the wait.
    gate_cv_.wait_for(l, std::chrono::milliseconds(20));
  }
  // Checked once more after the wait, so a task cancelled while waiting does not take the gate.
  if (Error err = ctx.Err()) return err;
  gate_taken_ = true;
  return Error();
}

void Tracker::UnlockWriter() {
  {
    std::lock_guard<std::mutex> l(gate_mu_);
    // Cleared under gate_mu_, so a waiter cannot miss the release between testing the flag and
    // going to sleep. Waking one is enough: if that one leaves cancelled, the others look again
    // within 20 ms.
    gate_taken_ = false;
  }
  gate_cv_.notify_one();
}

Error Tracker::Track(const ctx::Context& ctx, std::string_view rel_path, uint32_t mode) {
  if (Error err = ctx.Err()) return err;
  ZV_ASSIGN_OR_RETURN(std::string rel, ValidateRelPath(rel_path));
  // Hashing can take long, so it is done before the gate and the project lock are taken.
  ZV_ASSIGN_OR_RETURN(Trackable file, InspectTrackable(dir_, rel));
  const std::string& sum = file.sha256;

  return EditLocked(ctx, [&](Manifest& m) -> Result<bool> {
    // Keeps the nine permission bits: 0100644 is stored as 0644.
    ManifestEntry e{rel, sum, mode & 0777, "zv", NowText()};
    bool replaced = false;
    for (ManifestEntry& old : m.Files) {
      if (old.RelPath != rel) continue;
      old = e;
      replaced = true;
      break;
    }
    if (!replaced) m.Files.push_back(std::move(e));
    SortEntries(m.Files);
    return true;
  });
}

Error Tracker::TrackAll(const ctx::Context& ctx, const std::vector<TrackRequest>& files,
                       const std::vector<std::string>& untrack) {
  if (Error err = ctx.Err()) return err;
  // Keyed by the canonical path, so "a\b" and "a/b" are one file, and when a path is requested
  // twice the later request wins.
  std::map<std::string, ManifestEntry> fresh;
  const std::string at = NowText();
  insideRootCheck inside(dir_);
  for (const TrackRequest& r : files) {
    ZV_ASSIGN_OR_RETURN(std::string rel, ValidateRelPath(r.RelPath));
    ZV_ASSIGN_OR_RETURN(Trackable file, InspectTrackable(inside, rel, r.SHA256));
    fresh[rel] = ManifestEntry{rel, file.sha256, r.Mode & 0777, "zv", at};
  }
  std::set<std::string> doomed;
  for (const std::string& p : untrack) {
    ZV_ASSIGN_OR_RETURN(std::string c, ValidateGivenRelPath(p));
    doomed.insert(std::move(c));
  }
  // With nothing to do, neither lock is taken and the manifest is not read.
  if (fresh.empty() && doomed.empty()) return Error();
  return EditLocked(ctx, [&](Manifest& m) -> Result<bool> {
    // Entries about to be recorded again are removed too, or the additions below would duplicate
    // them. A path in both lists ends up tracked, since additions come after removals.
    std::erase_if(m.Files, [&](const ManifestEntry& e) {
      return doomed.count(e.RelPath) > 0 || fresh.count(e.RelPath) > 0;
    });
    // Moves the entries out of fresh, so this edit can run only once; EditLocked calls it once.
    for (auto& [rel, e] : fresh) m.Files.push_back(std::move(e));
    SortEntries(m.Files);
    return true;
  });
}

// Returns a copy, which the caller can use without the lock. Changes made by other trackers appear
// after this tracker's next edit.
Result<std::vector<ManifestEntry>> Tracker::List(const ctx::Context& ctx) const {
  if (Error err = ctx.Err()) return err;
  std::lock_guard<std::mutex> l(mu_);
  return manifest_.Files;
}

Manifest Tracker::GetManifest() const {
  std::lock_guard<std::mutex> l(mu_);
  return manifest_;
}

// Locks are taken in the order gate, project lock, mu_. A failure in reading, editing or writing
// returns before the cache is touched.
template <typename Edit>
Error Tracker::EditLocked(const ctx::Context& ctx, Edit edit) {
  ZV_TRY_STATUS(LockWriter(ctx));
  // Declared before the project lock and so destroyed after it. The gate is released on every
  // return, and stays held until the cache is set, so caches follow the order of the writes.
  struct Gate {
    Tracker* t;
    ~Gate() { t->UnlockWriter(); }
  } gate{this};
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<FileLock> lock,
                      AcquireProjectLockWithRetry(ctx, dir_, kTrackLockWait));
  // The merge starts from the manifest on disk, not the cached copy, so
  // entries other trackers recorded meanwhile are kept.
  ZV_ASSIGN_OR_RETURN(Manifest m, ReadManifestWithLimit(dir_, kManifestMaxBytes, kManifestMaxEntries));
  ZV_ASSIGN_OR_RETURN(bool write, edit(m));
  // When edit returns false the file is left alone, but the manifest just read still replaces the
  // cached copy.
  if (write) ZV_TRY_STATUS(lock->WriteManifest(m));
  (void)lock->Unlock();
  // mu_ is held only for this assignment, so List and a starting verify do not wait for the disk
  // work above.
  std::lock_guard<std::mutex> l(mu_);
  manifest_ = std::move(m);
  return Error();
}

// Drops records and leaves the files themselves alone. Unknown names are ignored and repeated ones
// count once: "a", "a" and "zz" give 1 when only a is recorded.
Result<int> Tracker::RemoveManifestEntries(const ctx::Context& ctx,
                                           const std::vector<std::string>& rel_paths) {
  if (Error err = ctx.Err()) return err;
  std::set<std::string> doomed;
  for (const std::string& p : rel_paths) {
    ZV_ASSIGN_OR_RETURN(std::string c, ValidateGivenRelPath(p));
    doomed.insert(std::move(c));
  }
  if (doomed.empty()) return 0;
  int dropped = 0;
  ZV_TRY_STATUS(EditLocked(ctx, [&](Manifest& m) -> Result<bool> {
    const size_t before = m.Files.size();
    std::erase_if(m.Files, [&](const ManifestEntry& e) { return doomed.count(e.RelPath) > 0; });
    dropped = static_cast<int>(before - m.Files.size());
    return dropped > 0;
  }));
  return dropped;
}

namespace {

// One entry against the disk.
// Formerly verifyEntry.
Result<VerifyResult> VerifyEntry(insideRootCheck& inside, const ManifestEntry& e) {
  ZV_ASSIGN_OR_RETURN(std::string rel, ValidateRelPath(e.RelPath));
  const std::string abs = ResolveAbs(inside.Root(), rel);
  // Comes before the inside check, so a deleted file is reported as missing. Links are followed
  // here.
  auto st = fsutil::Stat(abs);
  if (!st.ok()) {
    if (fsutil::IsNotExist(st.error())) return VerifyResult{e.RelPath, "missing", e.SHA256, ""};
    return Errorf("ownership: stat {}: {}", e.RelPath, st.error());
  }
  // A path leading out of the project is an error that ends the pass, not a "modified" result.
  ZV_TRY_STATUS(inside.Verify(abs));
  if (st->IsDir()) return VerifyResult{e.RelPath, "missing", e.SHA256, ""};
  // A pipe, socket or device now stands where an owned file was: it is
  // not the recorded content, and it is never opened.
  if (!st->IsRegular()) return VerifyResult{e.RelPath, "modified", e.SHA256, ""};
  auto sum = HashFile(abs);
  if (!sum.ok()) return Errorf("ownership: hash {}: {}", e.RelPath, sum.error());
  // Digests are compared as text, so letter case counts. Actual is filled only here, where the
  // content was read.
  return VerifyResult{e.RelPath, *sum == e.SHA256 ? "ok" : "modified", e.SHA256, *sum};
}

// At most this many threads compare entries, each a stretch of at least
// this many.
constexpr size_t kVerifyThreads = 4;
constexpr size_t kEntriesPerThread = 64;

}  // namespace

Result<std::vector<VerifyResult>> Tracker::VerifyExcludingPrefixes(
    const ctx::Context& ctx, const std::vector<std::string>& prefixes) const {
  if (Error err = ctx.Err()) return err;
  std::vector<std::string> pre;
  for (const std::string& p : prefixes) {
    ZV_ASSIGN_OR_RETURN(std::string c, ValidateGivenRelPath(p));
    pre.push_back(std::move(c));
  }
  std::vector<ManifestEntry> entries;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Works on a copy, so mu_ is not held while files are hashed and edits can go on meanwhile.
    entries = manifest_.Files;
  }
  // The added slash keeps whole names apart: the prefix "docs" excludes docs and docs/x, but not
  // docs2.
  std::erase_if(entries, [&](const ManifestEntry& e) {
    for (const std::string& p : pre)
      if (e.RelPath == p || strutil::HasPrefix(e.RelPath, p + "/")) return true;
    return false;
  });
  // Each file is looked at and hashed on its own, so a few threads share
  // the work, a stretch of the manifest each, and stop at their first
  // failure; the results, or the first failure in manifest order, come
  // back as one pass in order would give them.
  const size_t n = entries.size();
  // One slot for each entry, sized in advance. Threads write to separate indexes, so no lock is
  // needed and the order stays that of the manifest.
  std::vector<VerifyResult> got(n);
  std::vector<Error> errs(n);
  // 50 entries give 50 / 64 = 0, raised to one stretch; 200 give 3; 1000 give 15, held to 4.
  const size_t stretches =
      std::max<size_t>(1, std::min(kVerifyThreads, n / kEntriesPerThread));
  parallel::ForEach(stretches, stretches, [&](size_t s) {
    // Each stretch has its own check, because the folder cache inside it is not synchronised.
    insideRootCheck inside(dir_);
    // One stretch ends where the next begins by the same formula, so none overlap or leave a gap:
    // 200 entries in 3 stretches split at 66 and 133.
    for (size_t i = s * n / stretches; i < (s + 1) * n / stretches; ++i) {
      if (Error err = ctx.Err()) {
        errs[i] = err;
        return;
      }
      auto r = VerifyEntry(inside, entries[i]);
      if (!r.ok()) {
        errs[i] = r.error();
        return;
      }
      got[i] = std::move(r).value();
    }
  });
  // Other stretches may have gone on after a failure, but searching by index finds the earliest
  // one. Any error discards all results.
  for (const Error& e : errs)
    if (e) return e;
  return got;
}

Result<std::unique_ptr<Tracker>> New(const ctx::Context& ctx, const std::string& project_dir,
                                     const std::string& project_id, const std::string& created_by) {
  if (Error err = ctx.Err()) return err;
  if (project_dir.empty()) return Error::New("ownership: empty projectDir");
  if (project_id.empty()) return Error::New("ownership: empty projectID");
  // Held before looking for a manifest, so two creators cannot both find none and overwrite each
  // other.
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<FileLock> lock, AcquireProjectLock(project_dir));
  auto st = fsutil::Stat(ManifestPath(project_dir));
  if (st.ok()) return ErrManifestAlreadyExists();
  // Only a clear "does not exist" allows creation. Any other failure could hide an existing
  // manifest, so it is returned.
  if (!fsutil::IsNotExist(st.error())) return st.error();
  Manifest m;
  m.ProjectID = project_id;
  m.CreatedAt = NowText();
  m.CreatedBy = created_by;
  ZV_TRY_STATUS(lock->WriteManifest(m));
  (void)lock->Unlock();
  return std::make_unique<Tracker>(project_dir, std::move(m));
}

// A copy that has gone stale by the first edit loses nothing, because EditLocked reads the
// manifest again under the project lock.
Result<std::unique_ptr<Tracker>> Open(const ctx::Context& ctx, const std::string& project_dir) {
  if (Error err = ctx.Err()) return err;
  ZV_ASSIGN_OR_RETURN(Manifest m,
                      ReadManifestWithLimit(project_dir, kManifestMaxBytes, kManifestMaxEntries));
  return std::make_unique<Tracker>(project_dir, std::move(m));
}

}  // namespace zv::projects
