// Managed executions, the skill fingerprint and the overhead window.
#include <algorithm>
#include <cstdlib>

#include "core/effectiveness/overhead.h"
#include "core/effectiveness/service.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/file.h"
#include "state/operationalstore/store.h"

namespace zv::effectiveness {

namespace em = effectivenessmodel;

namespace {

// The limits count inclusively: 4096 files pass and the next one fails. Four files of 16 MiB make
// exactly 64 MiB and still pass, because only a total above the limit is refused.
constexpr size_t kMaxFingerprintFiles = 4096;
constexpr int64_t kMaxFingerprintFileBytes = 16 * 1024 * 1024;
constexpr int64_t kMaxFingerprintBytes = 64 * 1024 * 1024;
// One deadline spans a whole start or finish, including both of its writes, so measuring holds up
// the managed run for a bounded time.
constexpr auto kManagedDeadline = std::chrono::seconds(2);

// Wall-clock time, for the stored start and end stamps. Durations of overhead windows use the
// steady clock instead, which a change of the system time does not move.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The length of the batch JSON holding this one execution and no
// evaluation list: what a managed write submits.
int64_t BatchBytes(const em::Execution& e) {
  // The result only feeds a measurement, so an encoding that does not decode counts as 0 bytes and
  // does not fail the write.
  auto body = json::Decode(em::Encode(e));
  if (!body.ok()) return 0;
  json::Value batch(json::Object{{"executions", json::Value(json::Array{*body})},
                                 {"evaluations", json::Value(nullptr)}});
  return static_cast<int64_t>(json::Compact(batch).size());
}

}  // namespace

// ---- identifiers and digests ----

std::string NewID() {
  // Sixteen random bytes become 32 lower-case hex digits, high half first: the byte 0xAF gives
  // "af".
  unsigned char raw[16];
  // There is no error to return from here, and an id built from bytes that were not filled could
  // repeat, so a failed entropy source ends the process.
  if (Error e = operationalstore::CryptoEntropy(raw, sizeof raw)) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

// Ids of native records are built from this digest, so another algorithm or text form would give
// the same transcript new ids.
std::string Digest(std::string_view bytes) { return digest::Sha256Hex(bytes); }

// ---- overhead ----

std::optional<int64_t> StoreBytes(const std::string& home) {
  // Sums the database file and its two side files. A file that does not exist adds 0: sizes of
  // 4096, absent and 32768 give 36864. A failed lookup or a path that is no regular file voids the
  // whole sum, so a partial total is not taken for a full one.
  auto db = operationalstore::StorePath(home);
  if (!db.ok()) return std::nullopt;
  int64_t total = 0;
  for (const std::string& path : {*db, *db + "-wal", *db + "-shm"}) {
    auto info = fsutil::LstatIfPresent(path);
    if (!info.ok()) return std::nullopt;
    if (!*info) continue;
    if (!(*info)->IsRegular()) return std::nullopt;
    total += (*info)->size;
  }
  return total;
}

// The clock starts first, so the cost of sampling the CPU times and the store falls inside the
// window. StoreBytes must run before home is moved into the window.
OverheadWindow OverheadWindow::Begin(std::string home, std::string scope) {
  OverheadWindow w;
  w.start_ = std::chrono::steady_clock::now();
  w.cpu_ = ProcessCPU();
  w.storeBytes_ = StoreBytes(home);
  w.home_ = std::move(home);
  w.scope_ = std::move(scope);
  return w;
}

// Measures against the values taken by Begin and changes nothing in the window. CPU time is read
// before the store is examined, and wall time after it, so only the wall time includes that
// examination.
em::ResourceMeasurement OverheadWindow::Finish(int64_t read_bytes, int64_t write_bytes,
                                               std::string_view coverage) const {
  CPUTimes now = ProcessCPU();
  std::optional<int64_t> bytes = StoreBytes(home_);
  // Gives no value when either sample is missing or the counter went backwards: 500 then 800 is
  // 300, but 800 then 500 is absent.
  auto elapsed = [](const std::optional<int64_t>& a, const std::optional<int64_t>& b) {
    return a && b && *b >= *a ? std::optional<int64_t>(*b - *a) : std::nullopt;
  };
  em::ResourceMeasurement m;
  m.Scope = scope_;
  m.Coverage = std::string(coverage);
  m.WallMicros = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now() - start_)
                     .count() /
                 1000;
  m.CPUUserMicros = elapsed(cpu_.UserMicros, now.UserMicros);
  m.CPUSystemMicros = elapsed(cpu_.SystemMicros, now.SystemMicros);
  m.CPUScope = "process-wide-window-includes-concurrent-work";
  m.LogicalReadBytes = read_bytes;
  m.LogicalWriteBytes = write_bytes;
  m.IOScope = "source-read-and-submitted-record-json-not-disk";
  // This difference may be negative, since the files can shrink within the window: 5000 then 4000
  // bytes gives -1000. It stays absent if either sample failed.
  if (storeBytes_ && bytes) m.StorageBytesDelta = *bytes - *storeBytes_;
  m.StorageScope = "shared-db-wal-shm-file-length-window";
  return m;
}

// Counts the bytes actually delivered, not those asked for; a failed read adds nothing and its
// error passes through unchanged.
Result<size_t> CountingReader::Read(char* buf, size_t n) {
  auto got = inner_(buf, n);
  if (got.ok()) count_ += static_cast<int64_t>(*got);
  return got;
}

// ---- the skill fingerprint ----

Result<std::string> FingerprintSkill(const ctx::Context& ctx, const kitsource::Source& source,
                                     const kitsource::KitID& kit, std::string_view skill_path,
                                     int64_t* read_bytes) {
  // Hashes the names and contents of the files below one folder. The source must be able to list a
  // folder, or the result could not cover the files that are there.
  const auto* walker = dynamic_cast<const kitsource::DirWalker*>(&source);
  if (walker == nullptr) return Error::New("skill source cannot enumerate content");
  // "skills/a" and "skills/a/" both end up as "skills/a/". The final slash keeps a sibling such as
  // "skills/ab" from matching the prefix.
  std::string prefix(skill_path);
  if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix += "/";
  std::vector<std::string> paths;
  Error walked = walker->WalkDir(ctx, kit, prefix, [&](const std::string& rel) -> Error {
    if (paths.size() >= kMaxFingerprintFiles) return Error::New("skill fingerprint file limit");
    paths.push_back(rel);
    return {};
  });
  if (walked) return walked;
  // The digest depends on the order of the files, so sorting makes it independent of the order in
  // which the source lists them.
  std::sort(paths.begin(), paths.end());
  const auto* bounded = dynamic_cast<const kitsource::BoundedReader*>(&source);
  digest::Sha256 h;
  int64_t total = 0;
  for (const std::string& path : paths) {
    if (ctx.Done()) return ctx.Err();
    auto data = bounded != nullptr ? bounded->ReadBounded(ctx, kit, path, kMaxFingerprintFileBytes)
                                   : source.Read(ctx, kit, path);
    if (!data.ok()) return data.error();
    int64_t n = static_cast<int64_t>(data->size());
    // Counted before the limit check, so the caller's measurement includes the file that crossed
    // the limit.
    if (read_bytes != nullptr) *read_bytes += n;
    total += n;
    if (total > kMaxFingerprintBytes) return Error::New("skill fingerprint byte limit");
    std::string_view rel(path);
    // Only the path within the skill is hashed, so the same content under another parent folder
    // has the same fingerprint.
    if (rel.substr(0, prefix.size()) == prefix) rel.remove_prefix(prefix.size());
    h.Update(rel);
    // The zero byte marks where the name ends: a file "ab" holding "c" and a file "a" holding "bc"
    // hash differently. The explicit length is needed because the literal alone would read as an
    // empty string.
    h.Update(std::string_view("\0", 1));
    h.Update(*data);
    h.Update(std::string_view("\0", 1));
  }
  // Without this, a skill with no files would get the digest of empty input, which looks like a
  // real fingerprint.
  if (paths.empty()) return Error::New("empty skill source");
  return h.HexDigest();
}

// ---- the managed run ----

Fingerprint Service::FingerprintSkillMeasured(const ctx::Context& ctx,
                                              const kitsource::Source& source,
                                              const kitsource::KitID& kit,
                                              std::string_view skill_path) const {
  // With consent missing or collection off, the result carries an error and no measurement. Once
  // hashing has begun the measurement is set even if hashing fails.
  Fingerprint f;
  auto consent = Consent(ctx);
  if (!consent.ok()) {
    f.Err = consent.error();
    return f;
  }
  if (!consent->Collection) {
    f.Err = Error::New("local measurement is disabled");
    return f;
  }
  OverheadWindow w = OverheadWindow::Begin(Home, "managed-fingerprint");
  int64_t read = 0;
  auto fp = FingerprintSkill(ctx, source, kit, skill_path, &read);
  f.Measurement = w.Finish(read, 0, "primary-operation");
  if (fp.ok()) f.Value = *fp;
  else f.Err = fp.error();
  return f;
}

// Writes the running execution first and its own start measurement in a second write, since the
// cost of the first is known only afterwards. The returned execution is what FinishManaged
// expects.
ManagedStart Service::StartManagedWithFingerprint(
    const ctx::Context& ctx, const em::Identity& skill, std::string_view runtime,
    const std::optional<em::ResourceMeasurement>& fingerprint) const {
  ctx::Cancellable limited = ctx::WithTimeout(ctx, kManagedDeadline);
  // Cancels the timeout on every way out. It is declared after limited, so it is destroyed first,
  // while the reference is still valid.
  struct Release {
    ctx::Cancellable& Limited;
    ~Release() { Limited.cancel(); }
  } release{limited};
  auto consent = Consent(limited.ctx);
  if (!consent.ok()) return {{}, consent.error()};
  // Collection being off is no failure: the execution comes back with an empty ID, which makes the
  // later FinishManaged do nothing.
  if (!consent->Collection) return {};
  OverheadWindow w = OverheadWindow::Begin(Home, "managed-start");
  em::Execution e;
  // One id serves all three, so each managed run is its own task with a single attempt.
  e.ID = e.TaskID = e.AttemptID = NewID();
  e.TaskType = "unclassified";
  e.Cohort = "managed";
  e.Skills = std::vector<em::Identity>{skill};
  e.Exposure = "invoked";
  e.Runtime = std::string(runtime);
  e.Source = "managed";
  e.ParserVersion = "1";
  e.Provenance = "direct";
  e.State = "running";
  e.StartedAt = NowMillis();
  if (fingerprint) {
    e.Instrumentation = em::Instrumentation{};
    e.Instrumentation->Fingerprint = fingerprint;
  }
  int64_t written = BatchBytes(e);
  if (Error first = Record(limited.ctx, {e}, {})) return {{}, first};
  if (!e.Instrumentation) e.Instrumentation = em::Instrumentation{};
  e.Instrumentation->Start =
      w.Finish(0, written, "primary-operation-excludes-self-report");
  // The first write stands; the execution goes back even when its start
  // measurement could not be added.
  Error added = Record(limited.ctx, {e}, {});
  return {std::move(e), added};
}

Error Service::FinishManaged(const em::Execution& execution, std::string_view state) const {
  if (execution.ID.empty()) return {};
  // The deadline hangs on a background context, so a run whose own context was cancelled can still
  // record how it ended.
  ctx::Cancellable limited = ctx::WithTimeout(ctx::Context::Background(), kManagedDeadline);
  struct Release {
    ctx::Cancellable& Limited;
    ~Release() { Limited.cancel(); }
  } release{limited};
  OverheadWindow w = OverheadWindow::Begin(Home, "managed-finish");
  em::Execution e = execution;
  e.State = std::string(state);
  e.EndedAt = NowMillis();
  int64_t written = BatchBytes(e);
  // The end state goes in first. If this write fails nothing more is tried; if the second one
  // fails, the state and end time are already recorded.
  ZV_TRY_STATUS(Record(limited.ctx, {e}, {}));
  em::ResourceMeasurement finish = w.Finish(0, written, "primary-operation-excludes-self-report");
  // Rebuilt from the start and fingerprint parts only, then completed with the finish part, so the
  // last write still carries the earlier measurements.
  em::Instrumentation in;
  if (e.Instrumentation) {
    in.Start = e.Instrumentation->Start;
    in.Fingerprint = e.Instrumentation->Fingerprint;
  }
  in.Finish = finish;
  e.Instrumentation = in;
  return Record(limited.ctx, {e}, {});
}

}  // namespace zv::effectiveness
