// SHA256_Init and its kin are deprecated in OpenSSL 3 (see HMACIdentity).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <bit>
#include <ctime>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fault/fault.h"
#include "base/parallel/parallel.h"
#include "base/strutil/strutil.h"
#include "insight/analyticsstore/database.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::analyticsstore {

namespace {

constexpr std::string_view kKinds[] = {"session", "skill", "activity", "usage"};
constexpr std::string_view kMetrics[] = {"tokens",          "tool_calls",   "skills_used",   "sessions",
                           "projects",        "duration",     "messages",      "subagent_spawns",
                           "invocations",     "input_tokens", "output_tokens", "cache_write_tokens",
                           "cache_read_tokens"};
constexpr std::string_view kDimensions[] = {"runtime", "model",  "provider", "project", "date",
                              "skill",   "source", "status",   "kit",     "duration"};
constexpr std::string_view kRuntimes[] = {runtimeinfo::kClaudeCode, runtimeinfo::kCodex,
                                          runtimeinfo::kOpenCode, "zolvane-runtime", "unknown"};
constexpr std::string_view kStatuses[] = {"started", "succeeded", "failed",  "cancelled",  "unknown",
                            "exact",   "estimated", "partial", "unavailable"};
constexpr std::string_view kSources[] = {"activitylog", "claude-session", runtimeinfo::kClaudeCode,
                                         runtimeinfo::kCodex, "unknown"};
constexpr std::string_view kDurations[] = {"unknown", "<1s", "1-10s", "10-60s", ">60s"};
constexpr std::string_view kProviders[] = {"anthropic", "openai", "unknown"};
constexpr std::string_view kRootKinds[] = {"claude-projects", "codex-sessions", "zolvane-activity"};
constexpr std::string_view kRootStates[] = {"absent", "empty", "present"};

template <size_t N>
bool In(std::string_view v, const std::string_view (&l)[N]) {
  return std::find(std::begin(l), std::end(l), v) != std::end(l);
}

bool In(std::string_view v, std::initializer_list<std::string_view> l) {
  return std::find(l.begin(), l.end(), v) != l.end();
}

bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// ^[a-z][<first + extra>]{0,63}$
bool Pattern(std::string_view s, std::string_view extra) {
  if (s.empty() || s.size() > 64 || !Lower(s[0])) return false;
  for (char c : s.substr(1))
    if (!Lower(c) && !Digit(c) && extra.find(c) == std::string_view::npos) return false;
  return true;
}
bool BucketPattern(std::string_view s) { return Pattern(s, "._-"); }
bool ModelPattern(std::string_view s) { return Pattern(s, "._:/-"); }
bool SkillPattern(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!Lower(c) && !Digit(c) && !(c >= 'A' && c <= 'Z') && c != ':' && c != '/' && c != '_' &&
        c != '-')
      return false;
  return true;
}

bool ValidDate(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!Digit(d[i])) return false;
  int y = std::stoi(std::string(d.substr(0, 4))), m = std::stoi(std::string(d.substr(5, 2))),
      day = std::stoi(std::string(d.substr(8, 2)));
  if (m < 1 || m > 12 || day < 1) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int max = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
  return day <= max;
}

Error Invalid(std::string_view what) { return Errorf("{}: {}", ErrInvalidFact(), what); }

// Trimmed and in lower case, in place: the facts an ingest derives are so
// already, and tens of thousands of them are checked per generation.
void Norm(std::string& s) {
  std::string_view t = strutil::TrimSpace(s);
  if (t.size() != s.size()) s = std::string(t);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// HMAC-SHA-256 (RFC 2104) of input under a key of at most one block.
// SHA-256 states that have taken in the key's inner and outer pads: an
// HMAC under the key then hashes only its input and the inner digest.
struct HMACPads {
  SHA256_CTX inner, outer;
};

HMACPads HmacPads(std::string_view key) {
  unsigned char ipad[64], opad[64];
  std::memset(ipad, 0, sizeof ipad);
  std::memcpy(ipad, key.data(), key.size());
  std::memcpy(opad, ipad, sizeof opad);
  for (size_t i = 0; i < 64; ++i) {
    ipad[i] ^= 0x36;
    opad[i] ^= 0x5c;
  }
  HMACPads p;
  SHA256_Init(&p.inner);
  SHA256_Update(&p.inner, ipad, sizeof ipad);
  SHA256_Init(&p.outer);
  SHA256_Update(&p.outer, opad, sizeof opad);
  return p;
}

std::string HmacSha256(const HMACPads& pads, std::string_view input) {
  unsigned char inner[SHA256_DIGEST_LENGTH], out[SHA256_DIGEST_LENGTH];
  SHA256_CTX c = pads.inner;
  SHA256_Update(&c, input.data(), input.size());
  SHA256_Final(inner, &c);
  c = pads.outer;
  SHA256_Update(&c, inner, sizeof inner);
  SHA256_Final(out, &c);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

constexpr const char* kCurrent =
    "(SELECT id FROM generations WHERE is_current = 1 AND complete = 1)";

}  // namespace

const Error& ErrNoCurrentGeneration() {
  static const Error e = Error::Sentinel("analyticsstore: no current generation");
  return e;
}

size_t FactCount(const Generation& g) {
  size_t n = g.Facts.size();
  for (const CheckedFacts& run : g.FactRuns) n += run.List().size();
  return n;
}

int64_t UnixNano(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Time FromUnixNano(int64_t ns) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(ns)));
}

Result<Fact> NormalizeFact(Fact f) {
  ZV_TRY_STATUS(NormalizeFactInPlace(f));
  return f;
}

Error NormalizeFactInPlace(Fact& f) {
  for (std::string* s : {&f.Kind, &f.Metric, &f.Dimension, &f.Bucket, &f.Runtime, &f.Status,
                         &f.Source})
    Norm(*s);
  if (!In(f.Kind, kKinds)) return Invalid("kind");
  if (!In(f.Metric, kMetrics)) return Invalid("metric");
  if (!In(f.Dimension, kDimensions)) return Invalid("dimension");
  if (In(f.Dimension, {"skill", "project", "kit", "source"})) {
    f.Bucket = "unknown";
  } else if (f.Dimension == "model") {
    if (!ModelPattern(f.Bucket)) return Invalid("dimension");
  } else if (!BucketPattern(f.Bucket)) {
    return Invalid("dimension");
  }
  if (!f.Runtime.empty() && !In(f.Runtime, kRuntimes)) f.Runtime = "unknown";
  if (!f.Status.empty() && !In(f.Status, kStatuses)) f.Status = "unknown";
  if (f.Dimension == "runtime" && !In(f.Bucket, kRuntimes)) f.Bucket = "unknown";
  if (f.Dimension == "provider" && !In(f.Bucket, kProviders)) f.Bucket = "unknown";
  if (!f.Skill.empty() && !SkillPattern(f.Skill)) return Invalid("skill");
  if (!f.Kit.empty() && !BucketPattern(f.Kit)) return Invalid("kit");
  if (!f.Source.empty() && !In(f.Source, kSources)) return Invalid("source");
  if (!f.DateBucket.empty() && !ValidDate(f.DateBucket)) return Invalid("date bucket");
  if (!f.DurationBucket.empty() && !In(f.DurationBucket, kDurations))
    return Invalid("duration bucket");
  if (!f.ProjectHMAC.empty() && f.ProjectHMAC.size() != 32) return Invalid("project identity");
  if (!f.SourceHMAC.empty() && f.SourceHMAC.size() != 32) return Invalid("source identity");
  if (f.Identity.size() != 32 || f.Value < 0 || f.Occurred == Time{})
    return Invalid("aggregate values");
  return {};
}

CheckedFacts CheckFacts(std::vector<Fact> facts) {
  CheckedFacts c;
  c.facts_ = std::move(facts);
  for (Fact& f : c.facts_)
    if ((c.refusal_ = NormalizeFactInPlace(f))) break;
  return c;
}

Error ValidateCheckpoint(const Checkpoint& c) {
  if (c.Identity.size() != 32 || c.Manifest.size() != 32 || c.ParserVersion <= 0 ||
      c.ByteSize < 0 || c.ModifiedAt == Time{})
    return Invalid("checkpoint");
  return {};
}

Error ValidateRootManifest(const RootManifest& m) {
  if (!In(m.Kind, kRootKinds)) return Invalid("root kind");
  if (m.Identity.size() != 32 || m.Manifest.size() != 32) return Invalid("root identity");
  if (!In(m.State, kRootStates)) return Invalid("root state");
  return {};
}

Error ValidateGeneration(const Generation& g) {
  Generation copy = g;
  return NormalizeGeneration(copy);
}

namespace {

// What a generation holds besides its facts, in two parts: its own fields
// (with the number of its facts), and its checkpoints and manifests.
Error CheckGenerationFields(const Generation& g, size_t facts) {
  if (g.SourceConfigDigest.size() != 32 || g.PublishedAt == Time{} || !g.Complete ||
      facts > kMaxFacts)
    return Invalid("generation");
  return {};
}

Error CheckGenerationSources(const Generation& g) {
  for (const Checkpoint& c : g.Checkpoints) ZV_TRY_STATUS(ValidateCheckpoint(c));
  if (g.RootManifests.empty()) return Invalid("complete root manifests");
  std::set<std::string> kinds;
  for (const RootManifest& m : g.RootManifests) {
    ZV_TRY_STATUS(ValidateRootManifest(m));
    if (!kinds.insert(m.Kind).second) return Invalid("duplicate root manifest");
  }
  return {};
}

}  // namespace

Error NormalizeGeneration(Generation& g) {
  ZV_TRY_STATUS(CheckGenerationFields(g, FactCount(g)));
  // Each fact of the flat list on its own, on the pool in runs of facts;
  // the checked runs follow with their refusals. The first error in the
  // facts' order is the answer, as it is one fact after another.
  constexpr size_t kRun = 2048;
  std::vector<Error> failed((g.Facts.size() + kRun - 1) / kRun);
  parallel::ForEach(failed.size(), std::max(1u, std::thread::hardware_concurrency()), [&](size_t r) {
    const size_t end = std::min(g.Facts.size(), (r + 1) * kRun);
    for (size_t i = r * kRun; i < end; ++i)
      if ((failed[r] = NormalizeFactInPlace(g.Facts[i]))) return;
  });
  for (const Error& e : failed)
    if (e) return e;
  for (const CheckedFacts& run : g.FactRuns)
    if (run.Refusal()) return run.Refusal();
  return CheckGenerationSources(g);
}

// ---- opening for publishing ----

OpenResult OpenWritable(const ctx::Context& ctx, const std::string& home,
                        std::chrono::nanoseconds wait) {
  OpenResult r;
  auto fail = [&](State s, Error e = {}) {
    r.state = s;
    r.err = std::move(e);
    return std::move(r);
  };
  auto paths = ResolvePaths(home);
  if (!paths.ok()) return fail(State::kPermission, paths.error());
  auto life = ReadLifecycle(home);
  if (!life.ok()) return fail(State::kPermission, life.error());
  if (*life == Lifecycle::kDisabled || *life == Lifecycle::kDeleted) return fail(State::kDisabled);
  if (*life != Lifecycle::kEnabled) return fail(State::kMissing);
  if (Error e = InspectStoreDir(paths->root)) return fail(State::kPermission, e);
  if (Error e = InspectStoreFile(paths->database)) {
    if (fsutil::IsNotExist(e)) return fail(State::kMissing);
    return fail(State::kPermission, e);
  }
  auto l = AcquireLease(ctx, true, wait, *paths);
  if (!l.ok()) {
    if (errors::Is(l.error(), ErrStoreBusy())) return fail(State::kBusy);
    return fail(State::kPermission, l.error());
  }
  auto again = LifecycleWithLease(*l);
  if (!again.ok()) return fail(State::kPermission, again.error());
  if (*again == Lifecycle::kDisabled || *again == Lifecycle::kDeleted)
    return fail(State::kDisabled);
  if (*again != Lifecycle::kEnabled) return fail(State::kMissing);
  OpenedDB opened = OpenVerdict(ctx, false, *paths);
  if (opened.state != State::kReady) return fail(opened.state, opened.err);
  r.store = std::make_unique<Store>(std::move(opened.db), *paths, std::move(l).value());
  r.state = State::kReady;
  return r;
}

namespace {

// What a new file takes over from the one it replaces: every setting (the
// identity key above all, so the facts' identities stay the same) and the
// number of the last generation, so generation numbers keep rising.
struct Carried {
  struct Setting {
    std::string key, value;
    bool text = false;
  };
  std::vector<Setting> settings;
  int64_t last_generation = 0;
};

Result<Carried> CarriedOver(sqlitedb::DB& db) {
  Carried c;
  ZV_ASSIGN_OR_RETURN(sqlitedb::Stmt st,
                      db.Prepare("SELECT key, value, typeof(value) = 'text' FROM settings WHERE "
                                 "key NOT IN ('last_success_unix_nano', 'source_responses_v1') "
                                 "ORDER BY key"));
  ZV_TRY_STATUS(sqlitedb::ForEachRow(st, [&](const sqlitedb::Stmt& r) -> Error {
    c.settings.push_back({r.Text(0), r.Text(1), r.Int(2) == 1});
    return {};
  }));
  ZV_ASSIGN_OR_RETURN(c.last_generation, db.QueryInt("SELECT COALESCE(MAX(id), 0) FROM generations"));
  return c;
}

Error InsertSettings(sqlitedb::DB& db, const Carried& c, const Generation& g, int64_t id) {
  ZV_ASSIGN_OR_RETURN(sqlitedb::Stmt st, db.Prepare("INSERT INTO settings(key, value) VALUES (?, ?)"));
  // Bound in place: each value outlives the run it is bound for (the
  // count-once records are a megabyte or more).
  auto put = [&](std::string_view key, std::string_view value, bool text) -> Error {
    ZV_TRY_STATUS(st.Reset());
    ZV_TRY_STATUS(st.BindTextInPlace(1, key));
    ZV_TRY_STATUS(text ? st.BindTextInPlace(2, value) : st.BindBlobInPlace(2, value));
    return st.Run();
  };
  for (const Carried::Setting& s : c.settings) ZV_TRY_STATUS(put(s.key, s.value, s.text));
  ZV_TRY_STATUS(put("last_success_unix_nano", std::to_string(UnixNano(g.PublishedAt)), false));
  // The count-once records ride in the settings, tagged with their
  // generation, so a store of this schema keeps them without a new table
  // and a generation published without them is never taken for one with.
  std::string enc = EncodeSourceResponses(id, g.Responses);
  return put("source_responses_v1", enc, false);
}

// A fact's parameters in the insert (its generation is written out), and
// the rows of one insert.
constexpr size_t kFactParams = 16;
constexpr size_t kFactRowsPerInsert = 64;

Error BindFact(sqlitedb::Stmt& st, int at, const Fact& f) {
  if (f.SourceHMAC.empty()) {
    ZV_TRY_STATUS(st.BindNull(at));
  } else {
    ZV_TRY_STATUS(st.BindBlobInPlace(at, f.SourceHMAC));
  }
  int i = at + 1;
  for (const std::string* s : {&f.Kind, &f.Metric, &f.Dimension, &f.Bucket, &f.Runtime, &f.Status})
    ZV_TRY_STATUS(st.BindTextInPlace(i++, *s));
  ZV_TRY_STATUS(st.BindBlobInPlace(at + 7, f.Identity));
  if (f.ProjectHMAC.empty()) {
    ZV_TRY_STATUS(st.BindNull(at + 8));
  } else {
    ZV_TRY_STATUS(st.BindBlobInPlace(at + 8, f.ProjectHMAC));
  }
  i = at + 9;
  for (const std::string* s : {&f.Skill, &f.Kit, &f.Source, &f.DateBucket, &f.DurationBucket})
    ZV_TRY_STATUS(st.BindTextInPlace(i++, *s));
  ZV_TRY_STATUS(st.BindInt(at + 14, f.Value));
  return st.BindInt(at + 15, UnixNano(f.Occurred));
}

Result<sqlitedb::Stmt> PrepareFactInsert(sqlitedb::DB& db, int64_t id, size_t rows) {
  std::string sql =
      "INSERT INTO facts(generation_id, source_hmac, kind, metric, dimension, bucket, runtime, "
      "status, identity_hmac, project_hmac, skill_slug, kit, source, date_bucket, "
      "duration_bucket, value, occurred_at_unix_nano) VALUES ";
  for (size_t r = 0; r < rows; ++r)
    sql += fmt::format("{}({}, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", r ? ", " : "", id);
  return db.Prepare(sql);
}

// The generation's own row, its checkpoints and its root manifests.
Error InsertGenerationRows(sqlitedb::DB& db, const Generation& g, int64_t id) {
  {
    ZV_ASSIGN_OR_RETURN(sqlitedb::Stmt st,
                        db.Prepare("INSERT INTO generations(id, source_config_digest, "
                                   "published_at_unix_nano, is_current, complete) VALUES (?, ?, ?, "
                                   "1, 1)"));
    ZV_TRY_STATUS(st.BindInt(1, id));
    ZV_TRY_STATUS(st.BindBlob(2, g.SourceConfigDigest));
    ZV_TRY_STATUS(st.BindInt(3, UnixNano(g.PublishedAt)));
    ZV_TRY_STATUS(st.Run());
  }
  {
    ZV_ASSIGN_OR_RETURN(sqlitedb::Stmt st,
                        db.Prepare("INSERT INTO source_checkpoints(generation_id, identity_hmac, "
                                   "manifest_hmac, parser_version, byte_size, "
                                   "modified_at_unix_nano) VALUES (?, ?, ?, ?, ?, ?)"));
    for (const Checkpoint& c : g.Checkpoints) {
      ZV_TRY_STATUS(st.Reset());
      ZV_TRY_STATUS(st.BindInt(1, id));
      ZV_TRY_STATUS(st.BindBlob(2, c.Identity));
      ZV_TRY_STATUS(st.BindBlob(3, c.Manifest));
      ZV_TRY_STATUS(st.BindInt(4, c.ParserVersion));
      ZV_TRY_STATUS(st.BindInt(5, c.ByteSize));
      ZV_TRY_STATUS(st.BindInt(6, UnixNano(c.ModifiedAt)));
      ZV_TRY_STATUS(st.Run());
    }
  }
  ZV_ASSIGN_OR_RETURN(sqlitedb::Stmt st,
                      db.Prepare("INSERT INTO root_manifests(generation_id, root_kind, "
                                 "root_hmac, manifest_hmac, root_state) VALUES (?, ?, ?, ?, ?)"));
  for (const RootManifest& m : g.RootManifests) {
    ZV_TRY_STATUS(st.Reset());
    ZV_TRY_STATUS(st.BindInt(1, id));
    ZV_TRY_STATUS(st.BindText(2, m.Kind));
    ZV_TRY_STATUS(st.BindBlob(3, m.Identity));
    ZV_TRY_STATUS(st.BindBlob(4, m.Manifest));
    ZV_TRY_STATUS(st.BindText(5, m.State));
    ZV_TRY_STATUS(st.Run());
  }
  return {};
}

// Asks the kernel to start writing the file out now, so that the flush
// before the rename finds little left to do; only a hint.
void StartWriteback(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  ::close(fd);
}

// Asks the kernel to let go of the cached pages of the file at path (the
// store a publish replaces), so that the rename over it, on the publish's
// own thread, does not release them one by one; only a hint, and pages in
// use stay.
void DropCachedPages(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

constexpr int kStorePageSize = 16384;

Error SyncPath(const std::string& path, int flags) {
  fsutil::File f(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC), path);
  if (!f.is_open()) return fsutil::NewPathError("open", path, fsutil::Errno(errno));
  ZV_TRY_STATUS(f.Sync());
  return f.Close();
}

// Removes a file of the store's own that may be there; none is fine.
Error RemoveIfPresent(const std::string& path, const StorePaths& paths) {
  ZV_TRY_STATUS(EnsureUnderHome(path, paths));
  auto look = fsutil::Lstat(path);
  if (!look.ok()) return fsutil::IsNotExist(look.error()) ? Error() : look.error();
  ZV_TRY_STATUS(InspectStoreFile(path));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fsutil::NewPathError("remove", path, fsutil::Errno(errno));
  return {};
}

}  // namespace

// A generation replaces the store whole: the new file is written beside the
// old one and renamed over it. Readers are kept out by the exclusive lease
// the writer holds from its start, and see the old file or the new one,
// never a mix. The file is written without a journal and unsynced, as
// nothing reads it before it is complete and renamed into place; it is
// flushed before the rename.
struct GenerationWriter::Impl {
  std::unique_ptr<Store> OldStore;  // the old file's lease; its connection closed
  Carried Settings;
  int64_t Id = 0;
  std::string Building;
  // The old file's cache is let go on a helper while the new one is
  // written: the rename would otherwise do it after the write, alone.
  std::unique_ptr<parallel::Background> DropOld;
  sqlitedb::DB Db;
  std::optional<sqlitedb::Tx> Tx;
  std::optional<sqlitedb::Stmt> Many;
  // The runs added, kept until the file is written; the facts not yet in
  // it, to go many rows to a statement.
  std::vector<CheckedFacts> Runs;
  std::vector<const Fact*> Pending;
  size_t Added = 0;
  bool Done = false;

  ~Impl() {
    if (!Done) (void)Discard(Error());
  }

  // Lets the new file go and the old one stand.
  Error Discard(Error e) {
    Done = true;
    Many.reset();
    Tx.reset();
    (void)Db.Close();
    if (DropOld) DropOld->Wait();
    if (OldStore && !Building.empty())
      for (const std::string& p : {Building, Building + "-wal", Building + "-shm"})
        (void)RemoveIfPresent(p, OldStore->Paths());
    OldStore.reset();
    return e;
  }

  Error Start(const ctx::Context& ctx);
  Error Flush(const ctx::Context& ctx, bool all);
  Error Write(const ctx::Context& ctx, const Generation& g);
  Error Publish();
};

Error GenerationWriter::Impl::Start(const ctx::Context& ctx) {
  const StorePaths& paths = OldStore->Paths();
  ZV_ASSIGN_OR_RETURN(Settings, CarriedOver(OldStore->Db()));
  Id = Settings.last_generation + 1;
  // The old file is not read again; the lease keeps every other reader out.
  ZV_TRY_STATUS(OldStore->Db().Close());
  const std::string building = paths.Building();
  for (const std::string& p :
       {building, building + "-wal", building + "-shm", building + "-journal"})
    ZV_TRY_STATUS(RemoveIfPresent(p, paths));
  int fd = ::open(building.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fsutil::NewPathError("open", building, fsutil::Errno(errno));
  ::close(fd);
  Building = building;
  DropOld = std::make_unique<parallel::Background>(
      [database = paths.database] { DropCachedPages(database); });
  ZV_ASSIGN_OR_RETURN(Db, sqlitedb::DB::Open(Building, {.read_only = false,
                                                     .create = false,
                                                     .no_follow = true,
                                                     .busy_timeout_ms = 0,
                                                     .foreign_keys = false}));
  // Pages of 16 KiB, set before anything makes the file: a generation is
  // written and checked whole, and a quarter of the pages is a quarter of
  // the writes and page visits, while the readers, which go through a
  // mapping of the file, lose next to nothing. The table's CHECK rules are
  // not evaluated again for each row, nor by the quick check below: every
  // value they hold was checked before it was written (CheckFacts and the
  // generation's own checks; the rules stay in the schema, and every later
  // open's quick check evaluates them).
  ZV_TRY_STATUS(Db.Exec(fmt::format("PRAGMA page_size = {}; PRAGMA journal_mode = OFF; "
                                    "PRAGMA synchronous = OFF; PRAGMA cache_size = -65536; "
                                    "PRAGMA ignore_check_constraints = ON; "
                                    "PRAGMA application_id = {};",
                                    kStorePageSize, kApplicationID)));
  ZV_ASSIGN_OR_RETURN(sqlitedb::Tx t, sqlitedb::Tx::Begin(Db));
  Tx.emplace(std::move(t));
  ZV_TRY_STATUS(Db.Exec(TablesScript()));
  // The lookups before the rows: they hold the usage facts only, a
  // quarter of the rows, which go into them as they are written, while
  // each built after the rows read the whole table back once more (about
  // a third of what writing the facts cost, on this one thread).
  ZV_TRY_STATUS(Db.Exec(FactIndexesScript()));
  ZV_ASSIGN_OR_RETURN(sqlitedb::Stmt st, PrepareFactInsert(Db, Id, kFactRowsPerInsert));
  Many.emplace(std::move(st));
  return ctx.Err();
}

// Writes the pending facts, many rows to a statement (a row then costs its
// values, and the statement's start and end are paid once for them all),
// and with all the rest one by one.
Error GenerationWriter::Impl::Flush(const ctx::Context& ctx, bool all) {
  size_t at = 0;
  auto insert = [&](sqlitedb::Stmt& st, size_t rows) -> Error {
    ZV_TRY_STATUS(ctx.Err());
    ZV_TRY_STATUS(st.Rewind());
    for (size_t r = 0; r < rows; ++r)
      ZV_TRY_STATUS(BindFact(st, static_cast<int>(r * kFactParams + 1), *Pending[at + r]));
    return st.Run();
  };
  for (; at + kFactRowsPerInsert <= Pending.size(); at += kFactRowsPerInsert)
    ZV_TRY_STATUS(insert(*Many, kFactRowsPerInsert));
  if (all && at < Pending.size()) {
    ZV_ASSIGN_OR_RETURN(sqlitedb::Stmt one, PrepareFactInsert(Db, Id, 1));
    for (; at < Pending.size(); ++at) ZV_TRY_STATUS(insert(one, 1));
  }
  Pending.erase(Pending.begin(), Pending.begin() + static_cast<std::ptrdiff_t>(at));
  return {};
}

// The generation's facts after those added, its rows and settings; then
// the file checked and made ready for readers.
Error GenerationWriter::Impl::Write(const ctx::Context& ctx, const Generation& g) {
  for (const Fact& f : g.Facts) Pending.push_back(&f);
  for (const CheckedFacts& run : g.FactRuns)
    for (const Fact& f : run.List()) Pending.push_back(&f);
  ZV_TRY_STATUS(Flush(ctx, true));
  ZV_TRY_STATUS(InsertGenerationRows(Db, g, Id));
  ZV_TRY_STATUS(InsertSettings(Db, Settings, g, Id));
  ZV_TRY_STATUS(Db.Exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion)));
  Many.reset();
  ZV_TRY_STATUS(Tx->Commit());
  Tx.reset();
  // The facts are in the file: they are let go on a helper while it is
  // checked, rather than one after another on this thread at the end.
  std::vector<CheckedFacts> written = std::move(Runs);
  parallel::Background release([&written] { std::vector<CheckedFacts>().swap(written); });
  StartWriteback(Building);
  // Checked while its pages are still in this connection's cache, so that
  // the opens after the publish need not read it all again.
  ZV_ASSIGN_OR_RETURN(std::string check, sqlitedb::QuickCheck(Db));
  if (check != "ok") return Errorf("analyticsstore: new store file: quick check: {}", check);
  ZV_ASSIGN_OR_RETURN(std::string mode, Db.QueryText("PRAGMA journal_mode = WAL"));
  if (strutil::ToLower(mode) != "wal")
    return Errorf("analyticsstore: journal_mode reported {}, want wal", strutil::Quote(mode));
  return Db.Close();
}

// The written file flushed and put in the old one's place.
Error GenerationWriter::Impl::Publish() {
  const StorePaths& paths = OldStore->Paths();
  DropOld->Wait();
  ZV_TRY_STATUS(fault::Hit("analyticsstore.publish"));
  ZV_TRY_STATUS(SyncPath(Building, O_RDONLY));
  // The old file's log and index of it must not outlive it: SQLite would
  // take a log left beside the new file for one of its own.
  for (const std::string& p : {paths.database + "-wal", paths.database + "-shm",
                               paths.database + "-journal"})
    ZV_TRY_STATUS(RemoveIfPresent(p, paths));
  return fsutil::RenameReplacing(Building, paths.database);
}

GenerationWriter::GenerationWriter() = default;
GenerationWriter::~GenerationWriter() = default;

Verdict GenerationWriter::Begin(const ctx::Context& ctx, const std::string& home,
                                std::chrono::nanoseconds wait) {
  if (impl_) return Verdict{State::kStale, Error::New("analyticsstore: writer begun twice")};
  OpenResult opened = OpenWritable(ctx, home, wait);
  if (!opened.store) return Verdict{opened.state, opened.err};
  impl_ = std::make_unique<Impl>();
  impl_->OldStore = std::move(opened.store);
  if (Error e = impl_->Start(ctx)) return Fail(ClassifyDbError(e), e);
  return Verdict{State::kReady, {}};
}

Verdict GenerationWriter::Fail(State s, Error e) {
  if (impl_) (void)impl_->Discard(Error());
  return Verdict{s, std::move(e)};
}

Verdict GenerationWriter::Add(const ctx::Context& ctx, CheckedFacts run) {
  if (!impl_ || impl_->Done)
    return Verdict{State::kStale, Error::New("analyticsstore: writer not begun")};
  if (run.Refusal()) return Fail(State::kStale, run.Refusal());
  impl_->Added += run.List().size();
  if (impl_->Added > kMaxFacts) return Fail(State::kStale, Invalid("generation"));
  impl_->Runs.push_back(std::move(run));
  for (const Fact& f : impl_->Runs.back().List()) impl_->Pending.push_back(&f);
  if (Error e = impl_->Flush(ctx, false)) return Fail(ClassifyDbError(e), e);
  return Verdict{State::kReady, {}};
}

Verdict GenerationWriter::Finish(const ctx::Context& ctx, const Generation& g) {
  if (!impl_ || impl_->Done)
    return Verdict{State::kStale, Error::New("analyticsstore: writer not begun")};
  for (const CheckedFacts& run : g.FactRuns)
    if (run.Refusal()) return Fail(State::kStale, run.Refusal());
  Error invalid = CheckGenerationFields(g, impl_->Added + FactCount(g));
  if (!invalid) invalid = CheckGenerationSources(g);
  if (invalid) return Fail(State::kStale, invalid);
  if (Error e = impl_->Write(ctx, g)) return Fail(ClassifyDbError(e), e);
  if (Error e = impl_->Publish()) return Fail(ClassifyDbError(e), e);
  // In place: what fails now is reported, and nothing is put back.
  impl_->Done = true;
  const StorePaths& paths = impl_->OldStore->Paths();
  Verdict v{State::kReady, {}};
  if (Error e = SyncPath(paths.root, O_RDONLY | O_DIRECTORY)) {
    v = Verdict{ClassifyDbError(e), e};
  } else {
    RememberSound(paths.database);
    if (Error p = EnsureStoreFiles(paths.Sidecars())) v = Verdict{State::kPermission, p};
  }
  impl_.reset();
  return v;
}

Verdict PublishGeneration(const ctx::Context& ctx, const std::string& home,
                          std::chrono::nanoseconds wait, Generation g) {
  if (Error e = NormalizeGeneration(g)) return Verdict{State::kStale, e};
  GenerationWriter w;
  if (Verdict v = w.Begin(ctx, home, wait); v.state != State::kReady) return v;
  return w.Finish(ctx, g);
}

// ---- the count-once records ----

namespace {
// Little-endian, the eight bytes at once: a generation's records hold a
// hash for every response.
void PutU64(std::string& out, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  out.append(b, sizeof b);
}
bool GetU64(std::string_view& in, uint64_t* v) {
  if (in.size() < 8) return false;
  *v = 0;
  for (int i = 0; i < 8; ++i) *v |= static_cast<uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(8);
  return true;
}
constexpr std::string_view kResponsesMagic = "zv-source-responses-1";

// The keys, eight little-endian bytes each: on a little-endian machine the
// array's own bytes, copied at once (a generation's records hold a key for
// every response, hundreds of thousands of them).
void AppendKeys(std::string& out, const std::vector<uint64_t>& keys) {
  const size_t at = out.size();
  if constexpr (std::endian::native == std::endian::little) {
    out.append(reinterpret_cast<const char*>(keys.data()), 8 * keys.size());
  } else {
    out.resize(at + 8 * keys.size());
    char* to = out.data() + at;
    for (uint64_t k : keys)
      for (int i = 0; i < 8; ++i) *to++ = static_cast<char>((k >> (8 * i)) & 0xff);
  }
}

// n keys from the front of in, which holds them whole.
void ReadKeys(std::string_view& in, size_t n, std::vector<uint64_t>* keys) {
  keys->resize(n);
  // An empty vector's data() may be null, which memcpy may not be given
  // even for no bytes.
  if (n == 0) return;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(keys->data(), in.data(), 8 * n);
    in.remove_prefix(8 * n);
  } else {
    for (uint64_t& k : *keys) GetU64(in, &k);
  }
}
}  // namespace

std::string EncodeSourceResponses(int64_t generation, const std::vector<SourceResponses>& r) {
  std::string out(kResponsesMagic);
  size_t keys = 0;
  for (const SourceResponses& s : r) keys += s.Keys.size();
  out.reserve(out.size() + 16 + r.size() * 80 + keys * 8);
  PutU64(out, static_cast<uint64_t>(generation));
  PutU64(out, r.size());
  for (const SourceResponses& s : r) {
    PutU64(out, s.Identity.size());
    out += s.Identity;
    PutU64(out, s.StartedAt.size());
    out += s.StartedAt;
    PutU64(out, s.LostCount);
    PutU64(out, s.LostSum);
    PutU64(out, s.Keys.size());
    AppendKeys(out, s.Keys);
  }
  return out;
}

bool DecodeSourceResponses(std::string_view in, int64_t generation,
                           std::vector<SourceResponses>* out) {
  if (in.substr(0, kResponsesMagic.size()) != kResponsesMagic) return false;
  in.remove_prefix(kResponsesMagic.size());
  uint64_t gen = 0, n = 0;
  if (!GetU64(in, &gen) || gen != static_cast<uint64_t>(generation) || !GetU64(in, &n)) return false;
  out->clear();
  auto text = [&](std::string* s) {
    uint64_t len = 0;
    if (!GetU64(in, &len) || len > in.size()) return false;
    s->assign(in.substr(0, len));
    in.remove_prefix(len);
    return true;
  };
  for (uint64_t i = 0; i < n; ++i) {
    SourceResponses s;
    uint64_t keys = 0;
    if (!text(&s.Identity) || !text(&s.StartedAt) || !GetU64(in, &s.LostCount) ||
        !GetU64(in, &s.LostSum) || !GetU64(in, &keys) || keys > in.size() / 8)
      return false;
    ReadKeys(in, keys, &s.Keys);
    out->push_back(std::move(s));
  }
  return in.empty();
}

Result<std::vector<SourceResponses>> Store::CurrentSourceResponses(const ctx::Context& ctx) {
  ZV_TRY_STATUS(ctx.Err());
  std::vector<SourceResponses> out;
  ZV_ASSIGN_OR_RETURN(int64_t id, db_.QueryInt("SELECT COALESCE((SELECT id FROM generations WHERE "
                                               "is_current = 1), 0)"));
  ZV_ASSIGN_OR_RETURN(sqlitedb::Stmt st, db_.Query("SELECT value FROM settings WHERE key = ?",
                                                   {"source_responses_v1"}));
  ZV_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row || id == 0) return out;
  if (!DecodeSourceResponses(st.Text(0), id, &out)) out.clear();
  return out;
}

// ---- readers of the current generation ----

Result<GenerationInfo> Store::CurrentGeneration(const ctx::Context& ctx) {
  ZV_TRY_STATUS(ctx.Err());
  ZV_ASSIGN_OR_RETURN(sqlitedb::Stmt st,
                      db_.Prepare("SELECT source_config_digest, published_at_unix_nano, complete "
                                  "FROM generations WHERE is_current = 1"));
  ZV_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row || st.Int(2) != 1) return ErrNoCurrentGeneration();
  GenerationInfo g;
  g.SourceConfigDigest = st.Text(0);
  if (g.SourceConfigDigest.size() != 32) return ErrNoCurrentGeneration();
  g.PublishedAt = FromUnixNano(st.Int(1));
  g.Complete = true;
  return g;
}

Result<bool> Store::CurrentCheckpointsUseParser(const ctx::Context& ctx, int64_t version) {
  ZV_TRY_STATUS(ctx.Err());
  ZV_ASSIGN_OR_RETURN(
      int64_t other,
      db_.QueryInt(fmt::format("SELECT EXISTS(SELECT 1 FROM source_checkpoints WHERE "
                               "generation_id = {} AND parser_version != ?)",
                               kCurrent),
                   {version}));
  return other == 0;
}

Result<std::vector<Checkpoint>> Store::CurrentCheckpoints(const ctx::Context& ctx) {
  ZV_TRY_STATUS(ctx.Err());
  ZV_ASSIGN_OR_RETURN(
      sqlitedb::Stmt st,
      db_.Prepare(fmt::format("SELECT identity_hmac, manifest_hmac, parser_version, byte_size, "
                              "modified_at_unix_nano FROM source_checkpoints WHERE generation_id "
                              "= {} ORDER BY identity_hmac",
                              kCurrent)));
  std::vector<Checkpoint> out;
  ZV_TRY_STATUS(sqlitedb::ForEachRow(st, [&](const sqlitedb::Stmt& r) -> Error {
    Checkpoint c{r.Text(0), r.Text(1), r.Int(2), r.Int(3), FromUnixNano(r.Int(4))};
    ZV_TRY_STATUS(ValidateCheckpoint(c));
    out.push_back(std::move(c));
    return {};
  }));
  return out;
}

Result<int64_t> Store::CurrentFactCount(const ctx::Context& ctx) {
  ZV_TRY_STATUS(ctx.Err());
  // The foreign key holds every fact to a generation that exists: when the
  // current complete generation is the only one (as every publish leaves
  // the store), the table's rows are all its facts, and SQLite counts them
  // from its pages instead of reading each row's generation.
  ZV_ASSIGN_OR_RETURN(
      int64_t only,
      db_.QueryInt("SELECT COUNT(*) = 1 AND SUM(is_current = 1 AND complete = 1) = 1 FROM "
                   "generations"));
  if (only == 1) return db_.QueryInt("SELECT COUNT(*) FROM facts");
  return db_.QueryInt(
      fmt::format("SELECT COUNT(*) FROM facts WHERE generation_id = {}", kCurrent));
}

Result<std::vector<Fact>> Store::CurrentFacts(const ctx::Context& ctx) {
  ZV_TRY_STATUS(ctx.Err());
  ZV_ASSIGN_OR_RETURN(
      sqlitedb::Stmt st,
      db_.Prepare(fmt::format(
          "SELECT source_hmac, kind, metric, dimension, bucket, runtime, status, identity_hmac, "
          "project_hmac, skill_slug, kit, source, date_bucket, duration_bucket, value, "
          "occurred_at_unix_nano FROM facts WHERE generation_id = {} ORDER BY kind, metric, "
          "dimension, bucket, identity_hmac",
          kCurrent)));
  std::vector<Fact> out;
  for (;;) {
    auto row = st.Step();
    if (!row.ok()) return row.error();
    if (!*row) return out;
    Fact f;
    f.SourceHMAC = st.Text(0);
    f.Kind = st.Text(1);
    f.Metric = st.Text(2);
    f.Dimension = st.Text(3);
    f.Bucket = st.Text(4);
    f.Runtime = st.Text(5);
    f.Status = st.Text(6);
    f.Identity = st.Text(7);
    f.ProjectHMAC = st.Text(8);
    f.Skill = st.Text(9);
    f.Kit = st.Text(10);
    f.Source = st.Text(11);
    f.DateBucket = st.Text(12);
    f.DurationBucket = st.Text(13);
    f.Value = st.Int(14);
    f.Occurred = FromUnixNano(st.Int(15));
    ZV_ASSIGN_OR_RETURN(Fact n, NormalizeFact(std::move(f)));
    out.push_back(std::move(n));
  }
}

Result<std::vector<RootManifest>> Store::CurrentRootManifests(const ctx::Context& ctx) {
  ZV_TRY_STATUS(ctx.Err());
  ZV_ASSIGN_OR_RETURN(
      sqlitedb::Stmt st,
      db_.Prepare(fmt::format("SELECT root_kind, root_hmac, manifest_hmac, root_state FROM "
                              "root_manifests WHERE generation_id = {} ORDER BY root_kind",
                              kCurrent)));
  std::vector<RootManifest> out;
  ZV_TRY_STATUS(sqlitedb::ForEachRow(st, [&](const sqlitedb::Stmt& r) -> Error {
    RootManifest m{r.Text(0), r.Text(1), r.Text(2), r.Text(3)};
    ZV_TRY_STATUS(ValidateRootManifest(m));
    out.push_back(std::move(m));
    return {};
  }));
  return out;
}

struct Store::IdentityKey {
  HMACPads pads;
};

Result<const Store::IdentityKey*> Store::ReadIdentityKey() {
  if (const IdentityKey* k = key_ready_.load(std::memory_order_acquire)) return k;
  std::lock_guard<std::mutex> l(key_mu_);
  if (key_) return key_.get();
  ZV_ASSIGN_OR_RETURN(sqlitedb::Stmt st, db_.Query("SELECT value FROM settings WHERE key = ?",
                                                   {"hmac_key_v1"}));
  ZV_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return Invalid("missing HMAC key");
  std::string k = st.Text(0);
  if (k.size() != 32) return Error::New("analyticsstore: malformed HMAC key");
  key_ = std::make_shared<const IdentityKey>(IdentityKey{HmacPads(k)});
  key_ready_.store(key_.get(), std::memory_order_release);
  return key_.get();
}

Result<std::string> Store::Keyed(const IdentityKey& key, const ctx::Context& ctx,
                                 std::string_view input) {
  ZV_TRY_STATUS(ctx.Err());
  if (input.empty() || input.size() > 4096) return Invalid("identity input");
  // Over OpenSSL's own SHA-256 functions: the one-shot HMAC() looks the
  // algorithm up through the providers on every call, which was most of
  // what the tens of thousands of identities of one ingest cost.
  return HmacSha256(key.pads, input);
}

Result<std::string> Store::HMACIdentity(const ctx::Context& ctx, std::string_view input) {
  if (!db_.open()) return Error::New("analyticsstore: closed store");
  ZV_TRY_STATUS(ctx.Err());
  ZV_ASSIGN_OR_RETURN(const IdentityKey* key, ReadIdentityKey());
  return Keyed(*key, ctx, input);
}

Result<Store::IdentityHasher> Store::Hasher() {
  if (!db_.open()) return Error::New("analyticsstore: closed store");
  ZV_TRY_STATUS(ReadIdentityKey().error());
  std::shared_ptr<const IdentityKey> key;
  {
    std::lock_guard<std::mutex> l(key_mu_);
    key = key_;
  }
  return IdentityHasher([key](const ctx::Context& ctx, std::string_view input) {
    return Keyed(*key, ctx, input);
  });
}

}  // namespace zv::analyticsstore
