/*
 * Provides the ground layer of the backup store: it finds the homes, makes and checks snapshot
 * ids, converts, seals and reads manifests, hashes files, takes locks and lists snapshots. A
 * snapshot is a directory below BackupsRoot named by its id, and both List and FindSnapshotDir
 * check the id's form before they look at the directory. A record has to be sealed with
 * SealManifestMetadata after its last change and before WriteManifest, which does not seal.
 * ReadManifest checks structure and version but not the seal; that takes a separate call to
 * VerifyManifestMetadata.
 */
#include "state/backups/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "state/backups/util.h"
#include "platform/env/env.h"
#include "platform/runtimeinfo/ids.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/winnames.h"
#include "state/scriptaudit/tempfiles.h"

namespace zv::backups {

// ---- Homes ----------------------------------------------------------------------

namespace {

}  // namespace

Result<std::string> UserHomeDir() {
  std::string home = env::UserHome();
  if (home.empty()) return Error::New("$HOME is not defined");
  return home;
}

Result<std::string> ZolvaneHome() {
  std::string v = env::Get("ZOLVANE_HOME");
  // A set ZOLVANE_HOME is returned as it stands, neither cleaned nor made absolute, and makes the
  // user home unnecessary.
  if (!v.empty()) return v;
  ZV_ASSIGN_OR_RETURN(std::string home, UserHomeDir());
  return pathx::Join({home, ".zolvane"});
}

Result<std::string> BackupsRoot() {
  ZV_ASSIGN_OR_RETURN(std::string home, ZolvaneHome());
  return pathx::Join({home, "backups"});
}

// The first source that is set wins: the plugin directory variable, then plugins below the Claude
// home override, then the default below the user home.
Result<std::string> ClaudePluginsRoot() {
  std::string dir = env::Get("ZOLVANE_PLUGIN_DIR");
  if (!dir.empty()) return dir;
  std::string claude = env::TranscriptHomeOverride(runtimeinfo::kClaudeCode);
  if (!claude.empty()) return pathx::Join({claude, "plugins"});
  ZV_ASSIGN_OR_RETURN(std::string home, UserHomeDir());
  return pathx::Join({home, ".claude", "plugins"});
}

Result<std::string> ClaudeHomeRoot() {
  std::string claude = env::TranscriptHomeOverride(runtimeinfo::kClaudeCode);
  if (!claude.empty()) return claude;
  ZV_ASSIGN_OR_RETURN(std::string home, UserHomeDir());
  return pathx::Join({home, ".claude"});
}

Result<std::string> CodexHomeRoot() {
  ZV_ASSIGN_OR_RETURN(std::string home, UserHomeDir());
  return pathx::Join({home, ".codex"});
}

Result<std::string> ProjectRegistryPath() {
  ZV_ASSIGN_OR_RETURN(std::string home, ZolvaneHome());
  return pathx::Join({home, "projects.json"});
}

Result<std::string> UserConfigPath() {
  ZV_ASSIGN_OR_RETURN(std::string home, ZolvaneHome());
  return pathx::Join({home, "config.json"});
}

Result<std::string> ClaudeRuntimeConfigPath() {
  std::string claude = env::TranscriptHomeOverride(runtimeinfo::kClaudeCode);
  // The file lies beside the Claude home, not in it: an override of /x/.claude gives
  // /x/.claude.json.
  if (!claude.empty()) return pathx::Join({pathx::Dir(claude), ".claude.json"});
  ZV_ASSIGN_OR_RETURN(std::string home, UserHomeDir());
  return pathx::Join({home, ".claude.json"});
}

Result<std::string> SkillEnvsRoot() {
  ZV_ASSIGN_OR_RETURN(std::string home, ZolvaneHome());
  return pathx::Join({home, "skills"});
}

// ---- Sentinels --------------------------------------------------------------------

const Error& ErrInvalidBackupID() {
  // A function-local static is built on the first call, exactly once even with several threads, so
  // the order in which source files are initialised does not matter.
  static const Error e = Error::Sentinel("backups: invalid backup id");
  return e;
}
const Error& ErrSnapshotNotFound() {
  static const Error e = Error::Sentinel("backups: snapshot not found");
  return e;
}
const Error& ErrSnapshotCorrupt() {
  static const Error e = Error::Sentinel("backups: snapshot corrupt");
  return e;
}
const Error& ErrLockBusy() {
  static const Error e =
      Error::Sentinel("backups: lock busy (another zv backups operation in progress)");
  return e;
}
const Error& ErrLiveSQLiteCopy() {
  static const Error e =
      Error::Sentinel("backups: refusing raw copy of live SQLite database or sidecar");
  return e;
}

// Puts the sentinel's text in front, as in "backups: snapshot corrupt: manifest restore metadata
// hash missing".
Error Corrupt(std::string_view detail) {
  return Errorf("{}: {}", ErrSnapshotCorrupt(), std::string(detail));
}

// ---- Ids --------------------------------------------------------------------------

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLowerHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }

// The form is eight digits, T, six digits, Z, a hyphen and eight lower-case hex digits, 25
// characters in all, such as 20240131T235959Z-0a1b2c3d. Digits are not checked as a date, so month
// 99 passes. No slash or dot can occur, so an accepted id is always a single path element.
bool IDForm(std::string_view id) {
  if (id.size() != 25) return false;
  for (size_t i = 0; i < 8; ++i)
    if (!IsDigit(id[i])) return false;
  if (id[8] != 'T') return false;
  for (size_t i = 9; i < 15; ++i)
    if (!IsDigit(id[i])) return false;
  if (id[15] != 'Z' || id[16] != '-') return false;
  for (size_t i = 17; i < 25; ++i)
    if (!IsLowerHex(id[i])) return false;
  return true;
}

struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
};

// The calendar date and time of day of seconds since 1970-01-01.
CivilTime CivilFromSeconds(int64_t secs) {
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // Division truncates toward zero, so times before 1970 need moving down a day: -1 gives day 0
  // and rem -1, which becomes day -1 and 86399, or 23:59:59 on 1969-12-31.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Counts days from 0000-03-01 instead of 1970-01-01. With years starting in March, the leap day
  // is the last day of a year and needs no special case.
  int64_t z = days + 719468;
  // An era is 400 years or 146097 days. The shift for negative values makes the division round
  // down: z = -1 gives era -1 and doe 146096, keeping doe non-negative.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. For second 0, z is 719468, era 4 and doe
  // 135080, so yoe is (135080 - 92 + 3 - 0) / 365 = 369 and y is 1969.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and each run of five has 153 days. Continuing with second 0, doy
  // is 306 and mp 10, which gives day 1 and month 1.
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the year that began the March before, so they move to the next
  // calendar year; here 1969 becomes 1970.
  y += m <= 2;
  return CivilTime{y,
                   m,
                   d,
                   static_cast<int>(rem / 3600),
                   static_cast<int>(rem % 3600 / 60),
                   static_cast<int>(rem % 60)};
}

// Seconds and nanoseconds of a time point, nanoseconds in [0, 1e9).
std::pair<int64_t, int64_t> SplitTime(Time t) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t s = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Keeps the fraction non-negative: -1 ns splits into second -1 and 999999999 ns.
  if (frac < 0) {
    frac += 1000000000;
    --s;
  }
  return {s, frac};
}

}  // namespace

Error Validate(std::string_view id) {
  if (IDForm(id)) return {};
  return Errorf("{}: {}", ErrInvalidBackupID(), strutil::Quote(id));
}

// The time part has whole seconds in UTC, so ids made in the same second differ only by their four
// random bytes.
Result<BackupID> NewBackupID(Time now) {
  unsigned char rnd[4];
  ZV_TRY_STATUS(RandomBytes(rnd, sizeof rnd));
  CivilTime c = CivilFromSeconds(SplitTime(now).first);
  BackupID id =
      fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z-{:02x}{:02x}{:02x}{:02x}", c.year,
                  c.month, c.day, c.hour, c.minute, c.second, rnd[0], rnd[1], rnd[2], rnd[3]);
  // Catches years that do not fit four digits: year 10000 would make the id 26 characters long.
  ZV_TRY_STATUS(Validate(id));
  return id;
}

// ---- The manifest -----------------------------------------------------------------

namespace {

json::Value StringList(const std::vector<std::string>& items) {
  json::Array a;
  for (const std::string& s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

json::Value FilesValue(const BackupRecord& rec) {
  // A list that was never given is encoded as null, one that was given but is empty as []. The
  // difference must survive a read and rewrite, because the sealed hash covers this text.
  if (!rec.FilesPresent && rec.Files.empty()) return json::Value();
  json::Array a;
  for (const FileEntry& f : rec.Files) {
    a.emplace_back(json::Object{{"rel_path", f.RelPath},
                                {"src_abs", f.SrcAbs},
                                {"sha256", f.SHA256},
                                {"mode", f.Mode},
                                {"size", f.Size}});
  }
  return json::Value(std::move(a));
}

// The sealed members, or all members, in manifest order.
json::Object RecordObject(const BackupRecord& rec, bool sealed_only) {
  json::Object o;
  o.Set("version", rec.Version);
  o.Set("id", rec.ID);
  // The creation time and label stay outside the seal, so changing them does not invalidate the
  // hash.
  if (!sealed_only) {
    o.Set("created_at", timefmt::FormatRFC3339Nano(rec.CreatedAt));
    o.Set("label", rec.Label);
  }
  o.Set("files", FilesValue(rec));
  // Empty optional members are left out altogether. Changing the order of members or these
  // conditions changes the sealed text, and manifests already written with a hash would no longer
  // verify.
  if (!rec.AbsentFiles.empty()) o.Set("absent_files", StringList(rec.AbsentFiles));
  if (!rec.BundleRoots.empty()) o.Set("bundle_roots", StringList(rec.BundleRoots));
  if (!rec.ScopeRoot.empty()) o.Set("scope_root", rec.ScopeRoot);
  o.Set("zolvane_home", rec.ZolvaneHome);
  if (!rec.ExcludeRel.empty()) o.Set("exclude_rel", StringList(rec.ExcludeRel));
  if (rec.Protected) o.Set("protected", true);
  if (!sealed_only && !rec.MetadataSHA256.empty()) o.Set("metadata_sha256", rec.MetadataSHA256);
  return o;
}

// The wording follows Go's encoding/json; field only serves the message and plays no part in the
// lookup.
Error TypeError(const json::Value& v, std::string_view field, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into Go struct field {} of type {}", json::TypeName(v),
                std::string(field), std::string(want));
}

Error GetString(const json::Object& o, std::string_view key, std::string_view field,
                std::string* out) {
  const json::Value* v = o.Find(key);
  // A missing or null member leaves *out as it was, so the caller's initial value stands.
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return TypeError(*v, field, "string");
  *out = v->as_string();
  return {};
}

Error GetStrings(const json::Object& o, std::string_view key, std::string_view field,
                 std::vector<std::string>* out) {
  const json::Value* v = o.Find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return TypeError(*v, field, "[]string");
  out->clear();
  for (const json::Value& item : v->as_array()) {
    // Null is accepted for the whole list but not for an element of it.
    if (!item.is_string()) return TypeError(item, field, "string");
    out->push_back(item.as_string());
  }
  return {};
}

template <typename Int>
Error GetInt(const json::Object& o, std::string_view key, std::string_view field,
             std::string_view want, Int* out) {
  const json::Value* v = o.Find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number()) return TypeError(*v, field, want);
  if constexpr (std::is_signed_v<Int>) {
    int64_t n = 0;
    // The range is checked before the cast, so a value too large for the target is an error rather
    // than cut short: 4294967296 does not become 0 in a 32-bit unsigned member.
    if (!v->GetInt64(&n) || n < std::numeric_limits<Int>::min() ||
        n > std::numeric_limits<Int>::max())
      return Errorf("json: cannot unmarshal number {} into Go struct field {} of type {}",
                    v->number_text(), std::string(field), std::string(want));
    *out = static_cast<Int>(n);
  } else {
    uint64_t n = 0;
    if (!v->GetUint64(&n) || n > std::numeric_limits<Int>::max())
      return Errorf("json: cannot unmarshal number {} into Go struct field {} of type {}",
                    v->number_text(), std::string(field), std::string(want));
    *out = static_cast<Int>(n);
  }
  return {};
}

}  // namespace

json::Value RecordToJSON(const BackupRecord& rec) {
  return json::Value(RecordObject(rec, /*sealed_only=*/false));
}

// Members not looked up here are ignored: they raise no error, do not enter the recomputed hash,
// and are gone if the record is written again.
Result<BackupRecord> RecordFromJSON(const json::Value& doc) {
  if (!doc.is_object())
    return Errorf("json: cannot unmarshal {} into Go value of type backups.BackupRecord",
                  json::TypeName(doc));
  const json::Object& o = doc.as_object();
  BackupRecord rec;
  // Clears any default of the struct, so a manifest without a version reads as 0 and ReadManifest
  // refuses it.
  rec.Version = 0;
  ZV_TRY_STATUS(GetInt(o, "version", "BackupRecord.version", "int", &rec.Version));
  ZV_TRY_STATUS(GetString(o, "id", "BackupRecord.id", &rec.ID));
  if (const json::Value* t = o.Find("created_at"); t != nullptr && !t->is_null()) {
    if (!t->is_string()) return TypeError(*t, "BackupRecord.created_at", "time.Time");
    ZV_ASSIGN_OR_RETURN(rec.CreatedAt, timefmt::ParseRFC3339(t->as_string()));
  }
  ZV_TRY_STATUS(GetString(o, "label", "BackupRecord.label", &rec.Label));
  if (const json::Value* files = o.Find("files"); files != nullptr && !files->is_null()) {
    if (!files->is_array()) return TypeError(*files, "BackupRecord.files", "[]backups.FileEntry");
    // Set for an empty array too, so that FilesValue writes [] again.
    rec.FilesPresent = true;
    for (const json::Value& item : files->as_array()) {
      if (item.is_null()) {
        // A null element becomes a default entry, which keeps the length and positions of the
        // list.
        rec.Files.emplace_back();
        continue;
      }
      if (!item.is_object()) return TypeError(item, "BackupRecord.files", "backups.FileEntry");
      const json::Object& fo = item.as_object();
      FileEntry f;
      ZV_TRY_STATUS(GetString(fo, "rel_path", "BackupRecord.files.rel_path", &f.RelPath));
      ZV_TRY_STATUS(GetString(fo, "src_abs", "BackupRecord.files.src_abs", &f.SrcAbs));
      ZV_TRY_STATUS(GetString(fo, "sha256", "BackupRecord.files.sha256", &f.SHA256));
      ZV_TRY_STATUS(GetInt(fo, "mode", "BackupRecord.files.mode", "uint32", &f.Mode));
      ZV_TRY_STATUS(GetInt(fo, "size", "BackupRecord.files.size", "int64", &f.Size));
      rec.Files.push_back(std::move(f));
    }
  }
  ZV_TRY_STATUS(GetStrings(o, "absent_files", "BackupRecord.absent_files", &rec.AbsentFiles));
  ZV_TRY_STATUS(GetStrings(o, "bundle_roots", "BackupRecord.bundle_roots", &rec.BundleRoots));
  ZV_TRY_STATUS(GetString(o, "scope_root", "BackupRecord.scope_root", &rec.ScopeRoot));
  ZV_TRY_STATUS(GetString(o, "zolvane_home", "BackupRecord.zolvane_home", &rec.ZolvaneHome));
  ZV_TRY_STATUS(GetStrings(o, "exclude_rel", "BackupRecord.exclude_rel", &rec.ExcludeRel));
  if (const json::Value* p = o.Find("protected"); p != nullptr && !p->is_null()) {
    if (!p->is_bool()) return TypeError(*p, "BackupRecord.protected", "bool");
    rec.Protected = p->as_bool();
  }
  ZV_TRY_STATUS(
      GetString(o, "metadata_sha256", "BackupRecord.metadata_sha256", &rec.MetadataSHA256));
  return rec;
}

// The hash is taken over this compact re-encoding of the record, not over the bytes of
// manifest.json, so indentation and the final newline do not affect it.
std::string ManifestMetadataText(const BackupRecord& rec) {
  return json::Compact(json::Value(RecordObject(rec, /*sealed_only=*/true)));
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

void SealManifestMetadata(BackupRecord& rec) {
  // The hash member is not part of the sealed text, so sealing an unchanged record again gives the
  // same value.
  rec.MetadataSHA256 = Sha256Hex(ManifestMetadataText(rec));
}

Error VerifyManifestMetadata(const BackupRecord& rec) {
  // A hash that is present must match at any version; only its absence is judged by version, and
  // then accepted up to version 1.
  if (!rec.MetadataSHA256.empty()) {
    if (Sha256Hex(ManifestMetadataText(rec)) != rec.MetadataSHA256)
      return Corrupt("manifest restore metadata hash mismatch");
    return {};
  }
  if (rec.Version > 1) return Corrupt("manifest restore metadata hash missing");
  return {};
}

Error WriteManifest(const std::string& dir, const BackupRecord& rec) {
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  std::string text = json::Encode(RecordToJSON(rec), opts);
  // Mode 0600 limits the manifest to its owner. The atomic write means a reader finds either the
  // old manifest or the new one, not half of one.
  if (Error e = fsutil::WriteFileAtomicDurable(pathx::Join({dir, "manifest.json"}), text, 0600))
    return Errorf("backups: write manifest: {}", e);
  return {};
}

Result<BackupRecord> ReadManifest(const std::string& dir) {
  ZV_ASSIGN_OR_RETURN(std::string text, fsutil::ReadFile(pathx::Join({dir, "manifest.json"})));
  auto doc = json::Decode(text);
  if (!doc.ok()) return Errorf("backups: decode manifest: {}", doc.error());
  auto rec = RecordFromJSON(*doc);
  if (!rec.ok()) return Errorf("backups: decode manifest: {}", rec.error());
  if (rec->Version == 1) {
    // A version 1 record may go without a hash, so it must not carry these members; otherwise
    // restore data could pass VerifyManifestMetadata unhashed.
    if (!rec->AbsentFiles.empty() || !rec->BundleRoots.empty() || !rec->MetadataSHA256.empty() ||
        !rec->ScopeRoot.empty())
      return Corrupt("v1 manifest contains v2 restore metadata");
  } else if (rec->Version != 2) {
    return Errorf("backups: unsupported manifest version {}", rec->Version);
  }
  ZV_TRY_STATUS(Validate(rec->ID));
  return std::move(rec).value();
}

// ---- Hashing ----------------------------------------------------------------------

Result<FileHash> HashFd(int fd) {
  // Reads from the descriptor's current offset to the end and leaves it open, so a caller that has
  // already read from it must rewind first.
  Sha256 h;
  static constexpr size_t kChunk = 256 * 1024;
  // One uninitialised buffer per thread: zeroing a fresh one for every file
  // cost more than hashing the small files a snapshot mostly holds.
  thread_local std::unique_ptr<char[]> buf(new char[kChunk]);
  FileHash out;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kChunk);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so the same read is tried again.
      if (errno == EINTR) continue;
      return fsutil::NewPathError("read", "file", fsutil::Errno(errno));
    }
    if (n == 0) break;
    h.Update(buf.get(), static_cast<size_t>(n));
    // Counts the bytes actually hashed instead of asking for the file's size, so size and hash
    // describe the same data even if the file changes meanwhile.
    out.size += n;
  }
  out.hex = h.HexDigest();
  return out;
}

Result<FileHash> HashFile(const std::string& path) {
  ZV_ASSIGN_OR_RETURN(fsutil::File f, fsutil::OpenRead(path));
  return HashFd(f.fd());
}

// ---- Locks ------------------------------------------------------------------------

Result<FileLock> AcquireNamedLock(std::string_view name) {
  ZV_ASSIGN_OR_RETURN(std::string root, BackupsRoot());
  // The lock file lies in the backups root, which may not exist yet on first use.
  if (Error e = fsutil::MkdirAll(root, 0750)) return Errorf("backups: lock mkdir: {}", e);
  // The zero duration leaves waiting to the caller; AcquireRegistryLockWithRetry does its own
  // polling.
  auto lock =
      lockhome::AcquirePath(ctx::Context::Background(), pathx::Join({root, std::string(name)}),
                            std::chrono::nanoseconds(0));
  if (lock.ok()) return FileLock{std::move(lock).value()};
  const Error& err = lock.error();
  // A lock held by someone else becomes ErrLockBusy, the one result the retry loop treats as worth
  // another try.
  if (errors::Is(err, lockhome::ErrLocked())) return ErrLockBusy();
  // The message prefix is what tells an open failure from other failures, so it has to stay in
  // step with the text lockhome produces.
  if (strutil::HasPrefix(err.Message(), "lockhome: open: "))
    return Errorf("backups: lock open: {}", err);
  return Errorf("backups: lock acquire: {}", err);
}

Result<FileLock> AcquireRegistryLockWithRetry(const ctx::Context& ctx,
                                              std::chrono::nanoseconds timeout) {
  const auto deadline = ctx::Clock::now() + timeout;
  for (;;) {
    auto lock = AcquireNamedLock(kRegistryLockName);
    if (lock.ok()) return lock;
    if (!errors::Is(lock.error(), ErrLockBusy())) return lock.error();
    // Tested after a failed try, so there is at least one attempt even with a zero timeout. With
    // 60 ms, tries fall at about 0, 25, 50 and 75 ms, and the last one ends in ErrLockBusy.
    if (ctx::Clock::now() > deadline) return ErrLockBusy();
    // An error from the sleep ends the wait and is returned instead of ErrLockBusy.
    if (Error e = ctx.SleepFor(std::chrono::milliseconds(25))) return e;
  }
}

// ---- Listing ----------------------------------------------------------------------

namespace {}  // namespace

Result<std::vector<BackupRecord>> List(const ctx::Context& ctx) {
  ZV_ASSIGN_OR_RETURN(std::string root, BackupsRoot());
  auto names = SortedDirNames(root);
  if (!names.ok()) {
    // No backups root yet means no snapshots, not a failure.
    if (fsutil::IsNotExist(names.error())) return std::vector<BackupRecord>{};
    return Errorf("backups: readdir: {}", names.error());
  }
  std::vector<BackupRecord> out;
  for (const std::string& name : *names) {
    ZV_TRY_STATUS(ctx.Err());
    // The root also holds other things, such as lock files and the rollback folder; their names do
    // not have the form of an id.
    if (!IDForm(name)) continue;
    std::string dir = pathx::Join({root, name});
    auto fi = fsutil::Lstat(dir);
    // Lstat does not follow links, so a link with a valid id as its name is left out.
    if (!fi.ok() || !fi->IsDir()) continue;
    auto rec = ReadManifest(dir);
    // An unreadable manifest drops only its own snapshot, so one damaged directory does not hide
    // the rest. Callers cannot tell from the result that something was skipped.
    if (!rec.ok()) continue;
    out.push_back(std::move(rec).value());
  }
  // Newest first by the manifest's creation time, not by id; LatestID relies on this. The order of
  // equal times is unspecified, since std::sort is not stable.
  std::sort(out.begin(), out.end(),
            [](const BackupRecord& a, const BackupRecord& b) { return a.CreatedAt > b.CreatedAt; });
  return out;
}

Result<std::string> FindSnapshotDir(std::string_view id) {
  // Must come before the join: the accepted form has no separators or dots, so the result is a
  // direct child of the root.
  ZV_TRY_STATUS(Validate(id));
  ZV_ASSIGN_OR_RETURN(std::string root, BackupsRoot());
  std::string dir = pathx::Join({root, std::string(id)});
  auto fi = fsutil::Stat(dir);
  if (!fi.ok()) {
    if (fsutil::IsNotExist(fi.error()))
      return Errorf("{}: {}", ErrSnapshotNotFound(), std::string(id));
    return fi.error();
  }
  if (!fi->IsDir()) return Corrupt(fmt::format("{} (not a dir)", id));
  return dir;
}

Result<BackupID> LatestID(const ctx::Context& ctx) {
  ZV_ASSIGN_OR_RETURN(std::vector<BackupRecord> recs, List(ctx));
  // Snapshots that List skipped do not count, so this can also be the result when directories
  // exist but none has a readable manifest.
  if (recs.empty()) return ErrSnapshotNotFound();
  return recs.front().ID;
}

// ---- Path rules -------------------------------------------------------------------

std::string_view HostOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  // Every system that is neither Windows nor Apple lands here, other Unix systems included.
  return "linux";
#endif
}

// Gives the key under which two manifest paths count as the same. The system is a parameter, so
// the Windows rule can be applied on any host; elsewhere, macOS included, case still matters.
std::string CanonicalManifestPathKeyForOS(std::string_view path, std::string_view os) {
  std::string clean = pathx::Clean(path);
  if (os == "windows") return fsutil::FoldWindowsNameKey(clean);
  return clean;
}

std::string CanonicalManifestPathKey(std::string_view path) {
  return CanonicalManifestPathKeyForOS(path, HostOS());
}

// Peels elements off the end and puts each in front of the list: /a/b/ gives an empty name, then
// b, then a, so the result is a, b. An empty path gives an empty list.
std::vector<std::string> FilepathSegments(std::string_view path) {
  std::vector<std::string> out;
  std::string cur(path);
  for (;;) {
    size_t slash = cur.find_last_of('/');
    std::string dir = slash == std::string::npos ? std::string() : cur.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? cur : cur.substr(slash + 1);
    if (!file.empty()) out.insert(out.begin(), file);
    if (dir.empty() || dir == "/") break;
    // Clean removes the trailing slash of dir; without that the next round would find an empty
    // name and the same dir again, and never end.
    cur = pathx::Clean(dir);
    if (cur == "." || cur == "/") break;
  }
  return out;
}

bool HasDotDotSegment(std::string_view path) {
  // Cleaning first means only parent steps that remain count: a/../b becomes b and gives false,
  // ../b gives true. A name such as ..b is no match.
  for (const std::string& s : FilepathSegments(pathx::Clean(path)))
    if (s == "..") return true;
  return false;
}

// Judges by name alone and opens nothing. A database in WAL mode can have committed data still in
// its -wal file, so a plain copy of the files may be incomplete or inconsistent.
bool IsLiveSQLitePath(std::string_view path) {
  std::string base = strutil::ToLower(pathx::Base(path));
  if (base == "plans.db" || base == "analytics.db" || base == "operational.db") return true;
  if (strutil::HasSuffix(base, ".db-wal") || strutil::HasSuffix(base, ".db-shm") ||
      strutil::HasSuffix(base, ".db-journal"))
    return true;
  // Other .db names count only directly below one of these folders: content/x.db matches,
  // misc/x.db does not, while misc/x.db-wal has already matched above.
  if (strutil::HasSuffix(base, ".db")) {
    std::string parent = strutil::ToLower(pathx::Base(pathx::Dir(path)));
    if (parent == "operational" || parent == "content" || parent == "analytics" ||
        parent == "plans")
      return true;
  }
  return false;
}

bool SnapshotControlFile(std::string_view root, std::string_view rel) {
  // Backslashes become slashes so that a path in Windows spelling matches the lock file's name
  // too.
  std::string clean = strutil::ReplaceAll(pathx::Clean(rel), "\\", "/");
  if (strutil::ToLower(clean) == ".zolvane/.zv-home.lock") return true;
  return scriptaudit::IsSnapshotTempPath(pathx::Join({std::string(root), std::string(rel)}));
}

bool SourceVanished(const std::string& path) {
  auto fi = fsutil::Lstat(path);
  // True only when the name itself is gone. A dangling link still counts as present, and other
  // failures, such as denied access, give false.
  return !fi.ok() && fsutil::IsNotExist(fi.error());
}

}  // namespace zv::backups
