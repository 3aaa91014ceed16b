/*
 * Gathers evidence about a legacy product's files and turns it into a verdict per file.
 * ClassifyLegacyArtifactEntries drives the work: for a finding it loads the install record into a
 * checksum map, lists the files of its plugin and native-skill folders, and judges them by
 * ownership claims first, the record next and a fresh hash last. Doubt about a file or folder
 * becomes an indeterminate entry with a reason, so callers still get a result to show. The
 * filesystem identity pair works apart from this: one call records device and inode numbers, the
 * other captures them again later and compares. The test probe, behind its mutex, is the only
 * mutable shared state.
 */
#include "state/migrate/legacyfiles.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "state/migrate/legacywalk.h"
#include "state/migrate/paths.h"

namespace zv::migrate {

namespace {

// Held for reads and writes of the probe slot, as a test may swap the probe while another thread
// is hashing.
std::mutex g_probe_mu;
// The slot is built on first use, so it does not depend on static initialization order. Callers
// hold g_probe_mu while they touch the reference.
std::function<void(const std::string&, std::string_view)>& Probe() {
  static std::function<void(const std::string&, std::string_view)> p;
  return p;
}

// The probe is copied under the lock and called after its release. A probe may therefore replace
// itself through SetLegacyHashProbeForTesting, which would deadlock on this non-recursive mutex if
// the lock were still held.
void RunProbe(const std::string& path, std::string_view stage) {
  std::function<void(const std::string&, std::string_view)> probe;
  {
    std::lock_guard<std::mutex> l(g_probe_mu);
    probe = Probe();
  }
  if (probe) probe(path, stage);
}

// Wants exactly 64 digits, the text form of 32 bytes. Upper-case digits are refused, so text from
// outside has to be lowered before it gets here.
bool IsHex32(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// Nodes count folders and files together, entries only what is not a folder. A tree of mostly
// empty folders is thus stopped by the node limit even though it yields few entries.
constexpr int kArtifactNodeLimit = 20000;
constexpr int kArtifactEntryLimit = 10000;
// 256 MiB per artifact, which equals eight files at the hasher's own 32 MiB limit.
constexpr int64_t kArtifactByteLimit = 268435456;
constexpr int64_t kMetadataLimit = 4194304;
constexpr size_t kMetadataRecordLimit = 10000;

}  // namespace

// Only a relative path consults the working folder. The buffer must also hold the closing NUL, so
// a working folder of 4096 bytes or more comes back as a getwd error.
Result<std::string> LegacyAbsolute(const std::string& path) {
  if (pathx::IsAbs(path)) return pathx::Clean(path);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr)
    return Errorf("getwd: {}", std::strerror(errno));
  return pathx::Clean(pathx::Join({buf, path}));
}

const Error& ErrLegacyNotRegular() {
  static const Error e = Error::Sentinel("path is not a regular file");
  return e;
}
const Error& ErrLegacyFileTooLarge() {
  static const Error e = Error::Sentinel("file exceeds the size limit");
  return e;
}
const Error& ErrLegacyIdentityBefore() {
  static const Error e = Error::Sentinel("file identity changed before hashing");
  return e;
}
const Error& ErrLegacySizeChanged() {
  static const Error e = Error::Sentinel("file size changed while hashing");
  return e;
}
const Error& ErrLegacyIdentityWhile() {
  static const Error e = Error::Sentinel("file identity changed while hashing");
  return e;
}

// An empty function switches the probe off. A hash that has already copied the old probe may still
// call it once after this returns.
void SetLegacyHashProbeForTesting(
    std::function<void(const std::string& path, std::string_view stage)> probe) {
  std::lock_guard<std::mutex> l(g_probe_mu);
  Probe() = std::move(probe);
}

// Looks at the file three times: by path before opening, through the descriptor, and by path again
// after reading. A swap before the open shows in the second look, a swap during the read in the
// third, and growth or shrinkage in the byte count. The digest is handed out only when all of them
// agree.
Result<LegacyPreimage> HashLegacyPreimage(const ctx::Context& ctx, const std::string& path) {
  if (Error err = ctx.Err()) return err;
  auto first = fsutil::Lstat(path);
  if (!first.ok()) return first.error();
  // Lstat describes a link itself, not what it points to, so a link is refused here too.
  if (!first->IsRegular()) return ErrLegacyNotRegular();
  if (first->size > kLegacyHashFileLimit) return ErrLegacyFileTooLarge();
  RunProbe(path, "open");
  auto file = fsutil::OpenRead(path, /*no_follow=*/true);
  if (!file.ok()) return file.error();
  auto opened = file->Stat();
  if (!opened.ok()) {
    (void)file->Close();
    return opened.error();
  }
  // Refusing links at open does not catch another regular file renamed into place after the first
  // look; comparing the two identities does.
  if (!opened->IsRegular() || !fsutil::SameFile(*opened, *first)) {
    (void)file->Close();
    return ErrLegacyIdentityBefore();
  }
  digest::Sha256 sha;
  std::string buf(kLegacyHashChunk, '\0');
  int64_t total = 0;
  Error copy_err;
  while (true) {
    if (Error err = ctx.Err()) {
      copy_err = err;
      break;
    }
    size_t want = kLegacyHashChunk;
    // Reading may go one byte past the limit and no further. With total at 33554432, want becomes
    // 1; if that byte exists, total is 33554433, the next want is 0 and the loop ends, leaving the
    // size check below to refuse the file.
    if (total + static_cast<int64_t>(want) > kLegacyHashFileLimit + 1)
      want = static_cast<size_t>(kLegacyHashFileLimit + 1 - total);
    if (want == 0) break;
    ssize_t n = ::read(file->fd(), buf.data(), want);
    if (n < 0) {
      // A signal arrived before any byte was read. The retry passes the context check again, so a
      // cancelled run does not keep reading.
      if (errno == EINTR) continue;
      copy_err = Error::New(std::string("read ") + path + ": " + std::strerror(errno));
      break;
    }
    if (n == 0) break;
    sha.Update(buf.data(), static_cast<size_t>(n));
    total += n;
  }
  // Closed ahead of the error returns so that the descriptor is released after a cancel or failed
  // read as well; the read error then takes precedence over a close error.
  Error close_err = file->Close();
  RunProbe(path, "read");
  if (copy_err) return copy_err;
  if (close_err) return close_err;
  // The count is held against the first look: a file seen at 100 bytes that delivers 120 is
  // refused, as is one that delivers 80.
  if (total > kLegacyHashFileLimit || total != first->size) return ErrLegacySizeChanged();
  auto after = fsutil::Lstat(path);
  // A path that has vanished counts as a changed identity, and the Lstat error itself is not
  // passed on.
  if (!after.ok() || !after->IsRegular() || !fsutil::SameFile(*after, *first))
    return ErrLegacyIdentityWhile();
  return LegacyPreimage{sha.HexDigest(), total};
}

// Turns a recorded path into the absolute key used by the checksum map. Backslashes become slashes
// first, so "agents\a.md" is accepted as "agents/a.md", while "C:/a.md" fails on its colon and
// "/a.md" on its leading slash.
Result<std::string> NormalizeLegacyQMMetadataPath(const std::string& abs_root,
                                                  const std::string& recorded) {
  std::string s(strutil::TrimSpace(recorded));
  std::replace(s.begin(), s.end(), '\\', '/');
  const Error unsafe =
      Errorf("Quillmere metadata path {} is unsafe", strutil::Quote(recorded));
  if (s.empty() || s.find('\0') != std::string::npos || s.find(':') != std::string::npos ||
      s.starts_with("/"))
    return unsafe;
  const std::string c = pathx::Clean(s);
  // Demanding that the path is already clean leaves one spelling per file: "./a" and "a//b" are
  // refused, which lets the duplicate check compare plain strings. "../a" is clean as written and
  // so needs its own test.
  if (c == "." || c != s || c == ".." || c.starts_with("../")) return unsafe;
  auto joined = SafeJoin(abs_root, c);
  if (!joined.ok())
    return Errorf("Quillmere metadata path {} is unsafe: {}", strutil::Quote(recorded),
                  joined.error());
  return pathx::Clean(*joined);
}

// Understands two layouts: a "kits" object whose entry for the family holds the file list, or a
// "files" list at the top level. If "kits" is present, the top-level list is not consulted.
// Reading is all or nothing, since one bad record that counts voids the whole map.
LegacyQMMetadataIndex ReadLegacyQMMetadataIndex(const std::string& root, const std::string& family) {
  LegacyQMMetadataIndex out;
  // Clearing the map keeps a half-filled set of checksums from leaving together with a reason.
  auto fail = [&](std::string reason) {
    out.checksums.clear();
    out.reason = std::move(reason);
    return out;
  };
  const std::string path = pathx::Join({root, "metadata.json"});
  auto info = fsutil::Lstat(path);
  if (!info.ok()) {
    if (fsutil::IsNotExist(info.error())) return fail("Quillmere metadata is missing");
    return fail("Quillmere metadata cannot be inspected: " + info.error().Message());
  }
  if (!info->IsRegular()) return fail("Quillmere metadata is not a regular file");
  if (info->size <= 0) return fail("Quillmere metadata is empty");
  if (info->size > kMetadataLimit) return fail("Quillmere metadata exceeds the size limit");
  auto file = fsutil::OpenRead(path, /*no_follow=*/true);
  if (!file.ok()) return fail("Quillmere metadata cannot be read: " + file.error().Message());
  // One byte above the limit is requested, so a file that grew after the Lstat can be told from
  // one that is exactly at the limit.
  auto bytes = file->ReadAll(static_cast<size_t>(kMetadataLimit) + 1);
  Error close_err = file->Close();
  if (!bytes.ok()) return fail("Quillmere metadata cannot be read: " + bytes.error().Message());
  if (close_err) return fail("Quillmere metadata cannot be closed: " + close_err.Message());
  if (static_cast<int64_t>(bytes->size()) > kMetadataLimit)
    return fail("Quillmere metadata exceeds the size limit");
  auto doc = json::Decode(*bytes);
  if (!doc.ok()) return fail("Quillmere metadata is malformed: " + doc.error().Message());
  if (!doc->is_object())
    return fail("Quillmere metadata is malformed: top level is " +
                std::string(json::TypeName(*doc)) + ", not an object");
  const json::Value* files = nullptr;
  if (const json::Value* kits = doc->Get("kits")) {
    if (!kits->is_object())
      return fail("Quillmere multi-kit metadata is incompatible: kits is " +
                  std::string(json::TypeName(*kits)) + ", not an object");
    // Every kit is checked for shape, not just the wanted one, so a malformed sibling refuses the
    // document. This also means a non-null "files" value is known to be a list when it is read as
    // an array below.
    for (const auto& [id, kit] : kits->as_object()) {
      if (!kit.is_object())
        return fail("Quillmere multi-kit metadata is incompatible: kit " + strutil::Quote(id) +
                    " is not an object");
      if (const json::Value* f = kit.Get("files"); f != nullptr && !f->is_null() && !f->is_array())
        return fail("Quillmere multi-kit metadata is incompatible: kit " + strutil::Quote(id) +
                    " files is not a list");
    }
    const json::Value* kit = kits->Get(family);
    files = kit == nullptr ? nullptr : kit->Get("files");
    if (files == nullptr || files->is_null() || files->as_array().empty())
      return fail("Quillmere metadata has no files for the detected kit family");
  } else if (const json::Value* f = doc->Get("files")) {
    if (!f->is_null() && !f->is_array())
      return fail("Quillmere legacy metadata is incompatible: files is " +
                  std::string(json::TypeName(*f)) + ", not a list");
    if (f->is_null() || f->as_array().empty()) return fail("Quillmere metadata has no tracked files");
    files = f;
  } else {
    return fail("Quillmere metadata uses an unsupported format");
  }
  const json::Array& records = files->as_array();
  // Runs over all records before the loop below, so even a record of another owner must be an
  // object.
  for (const auto& r : records)
    if (!r.is_object())
      return fail(std::string(doc->Get("kits") ? "Quillmere multi-kit metadata is incompatible: "
                                               : "Quillmere legacy metadata is incompatible: ") +
                  "a file record is not an object");
  if (records.size() > kMetadataRecordLimit) return fail("Quillmere metadata exceeds the entry limit");
  auto abs = LegacyAbsolute(root);
  if (!abs.ok()) return fail("Quillmere metadata root cannot be resolved: " + abs.error().Message());
  for (const auto& r : records) {
    // A blank ownership counts as "qm". Records of other owners are skipped before their path and
    // checksum are examined, so bad values there do not void the index.
    const std::string owner = strutil::ToLower(strutil::TrimSpace(r.GetString("ownership")));
    if (!owner.empty() && owner != "qm") continue;
    const std::string recorded = r.GetString("path");
    auto norm = NormalizeLegacyQMMetadataPath(*abs, recorded);
    if (!norm.ok()) return fail(norm.error().Message());
    const std::string sum = strutil::ToLower(strutil::TrimSpace(r.GetString("checksum")));
    if (!IsHex32(sum))
      return fail("Quillmere metadata path " + strutil::Quote(recorded) +
                  " has an invalid SHA-256");
    // A second record for the same path is refused even if both checksums agree.
    if (!out.checksums.emplace(*norm, sum).second)
      return fail("Quillmere metadata path " + strutil::Quote(recorded) + " is duplicated");
  }
  // Without this, a record that lists only other owners' files would yield an empty map with no
  // reason, and files would be judged untracked on the strength of it.
  if (out.checksums.empty()) return fail("Quillmere metadata has no QM-owned tracked files");
  return out;
}

// The first matching test decides, so the order carries the policy: a path both claimed and
// uncertain is shared, and neither is ever hashed. Only a regular file with a recorded checksum
// reaches the hasher.
LegacyArtifactEntry ClassifyLegacyArtifactEntry(const ctx::Context& ctx, const std::string& path,
                                                const LegacyClassifyInputs& in) {
  LegacyArtifactEntry e;
  e.Path = pathx::Clean(path);
  auto verdict = [&](std::string_view state, std::string reason) {
    e.MutationState = std::string(state);
    e.Reason = std::move(reason);
    return e;
  };
  if (in.claimed.count(e.Path))
    return verdict(kMutationSharedZV, "matching active Zolvane lifecycle evidence claims this path");
  // Comes before the legacy record, so bytes that match the old checksum cannot turn a path
  // Zolvane also records into a pristine one.
  if (in.uncertain.count(e.Path))
    return verdict(kMutationIndeterminate,
                   "Zolvane records this path but its current bytes no longer verify against the "
                   "recorded SHA-256");
  if (in.claimsIndeterminate)
    return verdict(kMutationIndeterminate, "active Zolvane native ownership indexes are unavailable");
  // Has to precede the lookup: with no usable record, absence from the map proves nothing, and the
  // file must not be called untracked.
  if (!in.unavailable.empty()) return verdict(kMutationIndeterminate, in.unavailable);
  auto info = fsutil::Lstat(e.Path);
  if (!info.ok())
    return verdict(kMutationIndeterminate,
                   "path cannot be inspected safely: " + info.error().Message());
  if (!info->IsRegular()) return verdict(kMutationIndeterminate, "path is not a regular file");
  const std::string* recorded = nullptr;
  if (in.checksums != nullptr) {
    // The keys are cleaned absolute paths, so a path has to arrive absolute to find its checksum.
    auto it = in.checksums->find(e.Path);
    if (it != in.checksums->end()) recorded = &it->second;
  }
  if (recorded == nullptr) return verdict(kMutationUntracked, "file is absent from Quillmere metadata");
  auto hash = HashLegacyPreimage(ctx, e.Path);
  if (!hash.ok())
    return verdict(kMutationIndeterminate, "file cannot be hashed safely: " + hash.error().Message());
  // Stored before the comparison, so a modified file carries the digest and size of its present
  // bytes as well.
  e.PreimageSHA256 = hash->sha256;
  e.SizeBytes = hash->size;
  if (hash->sha256 == *recorded)
    return verdict(kMutationPristine, "current SHA-256 matches Quillmere install metadata");
  return verdict(kMutationModified, "current SHA-256 differs from Quillmere install metadata");
}

// Lists the whole folder first and hashes afterwards. Reaching a limit therefore costs no hashing
// and gives one indeterminate entry for the root instead of a partial list that could pass for a
// complete one.
Result<std::vector<LegacyArtifactEntry>> ClassifyLegacyDirectoryArtifact(
    const ctx::Context& ctx, const LegacyClassifyInputs& in, const LegacyArtifact& artifact) {
  const std::string root = pathx::Clean(artifact.Path);
  std::vector<std::string> collected;
  int nodes = 0;
  int64_t bytes = 0;
  Error stop;
  WalkLegacyTree(root, [&](const LegacyWalkNode& n) {
    if (Error err = ctx.Err()) {
      stop = err;
      return LegacyWalkStep::kStop;
    }
    if (n.err) {
      stop = n.err;
      return LegacyWalkStep::kStop;
    }
    if (++nodes > kArtifactNodeLimit) {
      stop = Error::New("legacy artifact exceeds the node limit");
      return LegacyWalkStep::kStop;
    }
    if (n.info.IsDir()) return LegacyWalkStep::kContinue;
    if (collected.size() >= static_cast<size_t>(kArtifactEntryLimit)) {
      stop = Error::New("legacy artifact exceeds the entry limit");
      return LegacyWalkStep::kStop;
    }
    // Links and special files use up the entry limit but not the byte limit, as the classifier
    // does not hash them.
    if (n.info.IsRegular()) {
      if (bytes + n.info.size > kArtifactByteLimit) {
        stop = Error::New("legacy artifact exceeds the aggregate hash-byte limit");
        return LegacyWalkStep::kStop;
      }
      bytes += n.info.size;
    }
    collected.push_back(n.path);
    return LegacyWalkStep::kContinue;
  });
  if (stop) {
    // A cancelled context is returned as an error, whereas a limit or an unreadable node becomes
    // an entry in the result.
    if (Error err = ctx.Err()) return err;
    return std::vector<LegacyArtifactEntry>{
        {root, std::string(kMutationIndeterminate), "", 0,
         "legacy artifact cannot be enumerated safely: " + stop.Message()}};
  }
  // An empty folder gets an explicit indeterminate entry, so that it is not mistaken for one whose
  // files were all judged.
  if (collected.empty())
    return std::vector<LegacyArtifactEntry>{{root, std::string(kMutationIndeterminate), "", 0,
                                             "legacy artifact contains no classifiable files"}};
  std::vector<LegacyArtifactEntry> out;
  for (const auto& p : collected) {
    if (Error err = ctx.Err()) return err;
    out.push_back(ClassifyLegacyArtifactEntry(ctx, p, in));
  }
  // Ordering by path makes the result independent of the order of the walk.
  std::sort(out.begin(), out.end(),
            [](const LegacyArtifactEntry& a, const LegacyArtifactEntry& b) { return a.Path < b.Path; });
  return out;
}

// Takes the findings by value, fills in their artifacts and hands them back; on an error the
// partly filled copy is dropped. The cache lets findings with the same root and family share one
// reading of the install record.
Result<std::vector<LegacyFinding>> ClassifyLegacyArtifactEntries(const ctx::Context& ctx,
                                                                 std::vector<LegacyFinding> fs) {
  std::map<std::string, LegacyQMMetadataIndex> cache;
  for (LegacyFinding& f : fs) {
    if (Error err = ctx.Err()) return err;
    LegacyClassifyInputs in;
    for (const auto& p : f.ZolvaneClaimedPaths) in.claimed.insert(pathx::Clean(p));
    for (const auto& p : f.ZolvaneUncertainPaths) in.uncertain.insert(pathx::Clean(p));
    // The NUL between the parts keeps different pairs apart: root "/a" with family "bc" and root
    // "/ab" with family "c" would otherwise give the same key.
    const std::string key = f.Root + std::string(1, '\0') + f.Family;
    auto it = cache.find(key);
    if (it == cache.end()) {
      LegacyQMMetadataIndex idx;
      // For other runtimes the reason is set without reading a file, which makes their unclaimed
      // files indeterminate.
      if (f.Runtime == kLegacyClaudeCode)
        idx = ReadLegacyQMMetadataIndex(f.Root, f.Family);
      else
        idx.reason = "trustworthy Quillmere checksum metadata is unavailable for this runtime";
      it = cache.emplace(key, std::move(idx)).first;
    }
    // Points into a std::map node, which stays in place when later findings add entries to the
    // cache.
    in.checksums = &it->second.checksums;
    in.unavailable = it->second.reason;
    const std::string native_root = pathx::Clean(LegacyZolvaneNativeSkillsRoot(f));
    for (LegacyArtifact& a : f.Artifacts) {
      if (a.Kind != kArtifactPlugin && a.Kind != kArtifactNativeSkill) continue;
      // Copied per artifact because the flag set next depends on the artifact's path: unavailable
      // ownership indexes cast doubt only on what lies under the native skills root.
      LegacyClassifyInputs one = in;
      one.claimsIndeterminate =
          f.ZolvaneClaimsIndeterminate && IsUnderBase(native_root, pathx::Clean(a.Path));
      auto entries = ClassifyLegacyDirectoryArtifact(ctx, one, a);
      if (!entries.ok()) return entries.error();
      a.Entries = std::move(entries).value();
    }
  }
  return fs;
}

// The status starts as indeterminate and turns to verified only at the very end, so every early
// return leaves an unusable identity with its reason.
LegacyFilesystemIdentity CaptureLegacyFilesystemIdentity(std::string_view runtime,
                                                         std::string_view scope,
                                                         const std::string& root,
                                                         const std::string& artifact_path,
                                                         const std::string& trusted_root) {
  LegacyFilesystemIdentity id;
  id.Runtime = std::string(runtime);
  id.Scope = std::string(scope);
  id.Root = pathx::Clean(root);
  id.Platform = "linux";
  id.Status = std::string(kMutationIndeterminate);
  const std::string target = pathx::Clean(artifact_path);
  auto rel = pathx::Rel(id.Root, target);
  // The target must lie strictly below the root. For root "/h/r", target "/h/r/skills/a" gives
  // "skills/a" and passes; the root itself gives "." and "/h/x" gives "../x", and both are
  // refused.
  const bool bound = (runtime == kLegacyClaudeCode || runtime == kLegacyCodex) &&
                     (scope == kLegacyGlobal || scope == kLegacyProject) &&
                     pathx::IsAbs(id.Root) && rel.ok() && *rel != "." && *rel != ".." &&
                     !rel->starts_with("../") && id.Root.size() <= 4096 && rel->size() <= 4096;
  if (!bound) {
    id.Reason = "mutation target cannot be bound to the selected runtime root";
    return id;
  }
  id.RelativePath = *rel;
  // The root is looked at through its trusted (link-resolved) form; the
  // target through the same anchor, so a link swapped in on the way shows.
  const std::string anchor = trusted_root.empty() ? id.Root : trusted_root;
  auto root_info = fsutil::Lstat(anchor);
  auto target_info = fsutil::Lstat(pathx::Join({anchor, *rel}));
  if (!root_info.ok() || !target_info.ok()) {
    const Error& e = !root_info.ok() ? root_info.error() : target_info.error();
    id.Reason = "mutation target cannot be inspected: " + e.Message();
    return id;
  }
  // The information comes from Lstat, so a link as the target falls through to the unsupported
  // type.
  if (target_info->IsRegular())
    id.PathType = "regular";
  else if (target_info->IsDir())
    id.PathType = "directory";
  else {
    id.Reason = "mutation target has an unsupported filesystem type";
    return id;
  }
  // The root's numbers are kept beside the target's, so replacing the root folder shows up as well
  // as replacing the target.
  id.Unix = LegacyUnixIdentity{std::to_string(root_info->dev), std::to_string(root_info->ino),
                               std::to_string(target_info->dev), std::to_string(target_info->ino)};
  id.Status = "verified";
  return id;
}

// Tests the stored identity on its own first, then against the planned operation, and only then
// against the disk by capturing it anew.
Error VerifyLegacyFilesystemIdentity(const LegacyFilesystemIdentity& id, std::string_view runtime,
                                     std::string_view scope, const std::string& root,
                                     const std::string& artifact_path,
                                     const std::string& trusted_root) {
  if (id.SchemaVersion != 1) return Error::New("filesystem identity schema is missing or unsupported");
  if (id.Platform != "linux")
    return Errorf("filesystem identity platform {} does not match {}", strutil::Quote(id.Platform),
                  strutil::Quote("linux"));
  if (id.Status != "verified") {
    if (id.Reason.empty()) return Error::New("filesystem identity is indeterminate");
    return Errorf("filesystem identity is indeterminate: {}", id.Reason);
  }
  // The relative path comes from the stored identity, so it is joined to the root again and must
  // lead to the planned artifact; an identity taken for another target fails here.
  if (id.Runtime != runtime || id.Scope != scope || id.Root != pathx::Clean(root) ||
      pathx::Clean(pathx::Join({id.Root, id.RelativePath})) != pathx::Clean(artifact_path))
    return Error::New("filesystem identity does not match the planned operation");
  LegacyFilesystemIdentity now =
      CaptureLegacyFilesystemIdentity(runtime, scope, root, artifact_path, trusted_root);
  // Contents play no part: an edit in place keeps device and inode and still matches, while a
  // different object at the same path does not.
  if (now.Status != "verified" || now.Unix != id.Unix || now.PathType != id.PathType)
    return Error::New("filesystem identity does not match the planned operation");
  return {};
}

}  // namespace zv::migrate
