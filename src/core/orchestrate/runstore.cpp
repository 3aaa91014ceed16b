/*
 * Keeps each supervised run's state on disk: it builds paths below a home folder, turns records to
 * and from JSON, and guards changes with a per-run lock. A load goes from path checks through
 * DecodeRecord, which tests member types, to Validate, which tests how the values fit together; a
 * save validates first and then encodes. Update ties these together under the run lock, while Load
 * and Save take no lock of their own. Errors wrap the sentinels defined here, so callers tell a
 * missing run, a corrupt one and a busy lock apart with errors::Is. The random source behind new
 * run ids is the one piece of shared mutable state in the process, and a mutex guards it.
 */
#include "core/orchestrate/runstore.h"

#include <sys/random.h>

#include <cerrno>
#include <mutex>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/env/env.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::orchestrate {

// Functions below put these at the front of a longer message through Errorf. Callers match them
// with errors::Is and not by text, so a new failure path should wrap the sentinel that fits.
ZV_DEFINE_SENTINEL(ErrInvalidRunID, "orchestrate: invalid run id")
ZV_DEFINE_SENTINEL(ErrRunNotFound, "orchestrate: run not found")
ZV_DEFINE_SENTINEL(ErrRunStateCorrupt, "orchestrate: run state is corrupt or unsupported")
ZV_DEFINE_SENTINEL(ErrLockBusy, "orchestrate: lock busy, another orchestrate command is in progress")
ZV_DEFINE_SENTINEL(ErrUnsupportedPlatform, "orchestrate: unsupported platform (requires darwin)")

namespace {

// Written for an unset time. TimeOf recognises it by its first 19 characters, so the two must stay
// in step or unset times would come back as real ones.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// A function-local static is built on first use, so an id can be made during static initialisation
// of another source file without depending on initialisation order.
std::mutex& SourceMu() {
  static std::mutex mu;
  return mu;
}
// An empty function means the system source. Read or replace it only while holding SourceMu().
std::function<Error(unsigned char*, size_t)>& Source() {
  static std::function<Error(unsigned char*, size_t)> s;
  return s;
}

// Fills all n bytes or returns an error. getrandom may deliver fewer bytes than asked: if 10 of 16
// arrive, the next turn asks for 6 at out + 10.
Error SystemRandom(unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      // A signal interrupted the call before it gave any bytes, so the same request is repeated.
      if (errno == EINTR) continue;
      return fsutil::Errno(errno);
    }
    got += static_cast<size_t>(r);
  }
  return {};
}

Error Corrupt(const std::string& detail) {
  return Errorf("{}: {}", ErrRunStateCorrupt(), detail);
}

// Gives no time for an absent member, a non-string, the year 1 marker or text that doesn't parse.
// It can't report bad text, so CheckTypes has to run first with kind 't' to turn that into an
// error.
OptTime TimeOf(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const std::string& s = v->as_string();
  // Matching the prefix lets year 1 with a fraction or another zone suffix count as unset too, and
  // keeps it away from the parser.
  if (s.rfind("0001-01-01T00:00:00", 0) == 0) return std::nullopt;
  auto t = timefmt::ParseRFC3339(s);
  if (!t.ok()) return std::nullopt;
  return *t;
}

// An absent member reads as 0, which is why JobJSON can leave out zero counters without changing
// what is read back.
int64_t IntOf(const json::Value* v) {
  int64_t n = 0;
  if (v != nullptr) v->GetInt64(&n);
  return n;
}
bool BoolOf(const json::Value* v) { return v != nullptr && v->is_bool() && v->as_bool(); }

Error DecodeError(const char* member, const char* want, const json::Value& v) {
  return Errorf("json: cannot unmarshal {} into run record member {} of type {}", json::TypeName(v),
                member, want);
}

// Members that are present must have their declared type: a record whose
// members changed type is another format, not this one.
Error CheckTypes(const json::Value& o, std::initializer_list<std::pair<const char*, char>> members) {
  for (const auto& [name, kind] : members) {
    const json::Value* v = o.Get(name);
    // Null counts as absent, so neither is an error here; whether a value is required is left to
    // Validate.
    if (v == nullptr || v->is_null()) continue;
    switch (kind) {
      case 's':
        if (!v->is_string()) return DecodeError(name, "string", *v);
        break;
      case 'i': {
        int64_t n = 0;
        // Being a number isn't enough: one that GetInt64 can't deliver as an int64 is refused as
        // well.
        if (!v->is_number() || !v->GetInt64(&n)) return DecodeError(name, "int64", *v);
        break;
      }
      case 'u': {
        uint64_t n = 0;
        if (!v->is_number() || !v->GetUint64(&n)) return DecodeError(name, "uint64", *v);
        break;
      }
      case 'b':
        if (!v->is_bool()) return DecodeError(name, "bool", *v);
        break;
      case 'o':
        if (!v->is_object()) return DecodeError(name, "object", *v);
        break;
      case 't':
        // The year 1 marker is accepted before parsing, by the same prefix that TimeOf uses.
        if (!v->is_string() || (v->as_string().rfind("0001-01-01T00:00:00", 0) != 0 &&
                                !timefmt::ParseRFC3339(v->as_string()).ok())) {
          return Errorf("parsing time {} as RFC 3339", json::Compact(*v));
        }
        break;
      default:
        break;
    }
  }
  return {};
}

// Checks every known member first and only then copies, so the plain getters below can't hide a
// wrong type. A member added to JobRunState needs an entry in this list, a read here and a write
// in JobJSON.
Result<JobRunState> JobOf(const json::Value& v) {
  if (Error e = CheckTypes(v, {{"observed_error_class", 's'}, {"enforcement_error", 's'},
                               {"capture_version", 'i'}, {"attempt_id", 's'}, {"runtime", 's'},
                               {"provider", 's'}, {"model", 's'}, {"model_family", 's'},
                               {"deadline_at", 't'}, {"finished_at", 't'}, {"last_event_at", 't'},
                               {"last_event_type", 's'}, {"tool_name", 's'}, {"parent_id", 's'},
                               {"output_bytes", 'i'}, {"output_truncated", 'b'},
                               {"error_class", 's'}, {"job_id", 's'}, {"status", 's'},
                               {"identity", 'o'}, {"started_at", 't'}, {"heartbeat", 't'},
                               {"last_output_at", 't'}, {"output_rel_path", 's'},
                               {"command_label", 's'}, {"exit_code", 'i'},
                               {"terminated_by", 's'}, {"term_sent_at", 't'}})) {
    return e;
  }
  JobRunState j;
  j.ObservedErrorClass = v.GetString("observed_error_class");
  j.EnforcementError = v.GetString("enforcement_error");
  j.CaptureVersion = IntOf(v.Get("capture_version"));
  j.AttemptID = v.GetString("attempt_id");
  j.Runtime = v.GetString("runtime");
  j.Provider = v.GetString("provider");
  j.Model = v.GetString("model");
  j.ModelFamily = v.GetString("model_family");
  j.DeadlineAt = TimeOf(v.Get("deadline_at"));
  j.FinishedAt = TimeOf(v.Get("finished_at"));
  j.LastEventAt = TimeOf(v.Get("last_event_at"));
  j.LastEventType = v.GetString("last_event_type");
  j.ToolName = v.GetString("tool_name");
  j.ParentID = v.GetString("parent_id");
  j.OutputBytes = IntOf(v.Get("output_bytes"));
  j.OutputTruncated = BoolOf(v.Get("output_truncated"));
  j.ErrorClass = v.GetString("error_class");
  j.JobID = v.GetString("job_id");
  j.Status = v.GetString("status");
  if (const json::Value* id = v.Get("identity"); id != nullptr && id->is_object()) {
    // The nested object needs its own check, since the outer one only established that it is an
    // object. Its member names are capitalised, unlike the rest of the record, and must match
    // JobJSON exactly.
    if (Error e = CheckTypes(*id, {{"PID", 'i'}, {"PGID", 'i'}, {"Fingerprint", 's'}})) return e;
    j.Identity.PID = IntOf(id->Get("PID"));
    j.Identity.PGID = IntOf(id->Get("PGID"));
    j.Identity.Fingerprint = id->GetString("Fingerprint");
  }
  j.StartedAt = TimeOf(v.Get("started_at"));
  j.Heartbeat = TimeOf(v.Get("heartbeat"));
  j.LastOutputAt = TimeOf(v.Get("last_output_at"));
  j.OutputRelPath = v.GetString("output_rel_path");
  j.CommandLabel = v.GetString("command_label");
  // Absent or null leaves ExitCode unset, which keeps "no exit code known" distinct from an exit
  // code of 0.
  if (const json::Value* e = v.Get("exit_code"); e != nullptr && !e->is_null()) {
    j.ExitCode = IntOf(e);
  }
  j.TerminatedBy = v.GetString("terminated_by");
  j.TermSentAt = TimeOf(v.Get("term_sent_at"));
  return j;
}

// Writes members in a fixed order. Empty strings, zero counters and false flags are left out where
// JobOf restores the same default, while times, job_id, status and identity are written even when
// unset.
json::Value JobJSON(const JobRunState& j) {
  json::Object o;
  auto opt = [&](const char* k, const std::string& v) {
    if (!v.empty()) o.Append(k, v);
  };
  opt("observed_error_class", j.ObservedErrorClass);
  opt("enforcement_error", j.EnforcementError);
  if (j.CaptureVersion != 0) o.Append("capture_version", static_cast<long long>(j.CaptureVersion));
  opt("attempt_id", j.AttemptID);
  opt("runtime", j.Runtime);
  opt("provider", j.Provider);
  opt("model", j.Model);
  opt("model_family", j.ModelFamily);
  o.Append("deadline_at", FormatTime(j.DeadlineAt));
  o.Append("finished_at", FormatTime(j.FinishedAt));
  o.Append("last_event_at", FormatTime(j.LastEventAt));
  opt("last_event_type", j.LastEventType);
  opt("tool_name", j.ToolName);
  opt("parent_id", j.ParentID);
  if (j.OutputBytes != 0) o.Append("output_bytes", static_cast<long long>(j.OutputBytes));
  if (j.OutputTruncated) o.Append("output_truncated", true);
  opt("error_class", j.ErrorClass);
  o.Append("job_id", j.JobID);
  o.Append("status", j.Status);
  o.Append("identity", json::Value(json::Object{{"PID", static_cast<long long>(j.Identity.PID)},
                                                {"PGID", static_cast<long long>(j.Identity.PGID)},
                                                {"Fingerprint", j.Identity.Fingerprint}}));
  o.Append("started_at", FormatTime(j.StartedAt));
  o.Append("heartbeat", FormatTime(j.Heartbeat));
  o.Append("last_output_at", FormatTime(j.LastOutputAt));
  opt("output_rel_path", j.OutputRelPath);
  opt("command_label", j.CommandLabel);
  // Tests for presence and not for zero, so a job that exited with 0 keeps its exit_code member.
  if (j.ExitCode) o.Append("exit_code", static_cast<long long>(*j.ExitCode));
  opt("terminated_by", j.TerminatedBy);
  o.Append("term_sent_at", FormatTime(j.TermSentAt));
  return json::Value(std::move(o));
}

}  // namespace

std::string FormatTime(const OptTime& t) {
  return t ? timefmt::FormatRFC3339NanoUTC(*t) : std::string(kZeroTime);
}

// The statuses a job doesn't leave again: Status and Resume skip such jobs. Orphaned and unknown
// aren't among them, so those jobs are classified afresh on each look.
bool Terminal(std::string_view s) {
  return s == status::kCompleted || s == status::kFailed || s == status::kTimedOut;
}

// The statuses of a job whose process is taken to be alive. Preparing is left out, as
// Supervisor::Reclassify gives it to a job without a process id of its own.
bool SignalAuthorized(std::string_view s) {
  return s == status::kRunningRecentOutput || s == status::kRunningQuiet || s == status::kStopping;
}

// Orders statuses by how much they matter for the run as a whole: 1 for work under way, 2 for
// failure, 3 for lost track. Completed and any unlisted text get 0, so they show only when no
// other job ranks higher.
int Rank(std::string_view s) {
  if (s == status::kPreparing || SignalAuthorized(s)) return 1;
  if (s == status::kFailed || s == status::kTimedOut) return 2;
  if (s == status::kOrphaned || s == status::kUnknown) return 3;
  return 0;
}

// Stops at the first broken rule. Failures are wrapped in ErrRunStateCorrupt, except a bad run id,
// which comes back as ErrInvalidRunID. Both Load and Save depend on it, so a stricter rule also
// makes existing state files that break it unreadable.
Error RunRecord::Validate() const {
  if (SchemaVersion != 1) return Corrupt(fmt::format("schema version {}", SchemaVersion));
  if (Error e = ValidateRunID(RunID)) return e;
  if (Jobs.empty()) return Corrupt("run has no jobs");
  if (!Worker.SocketRelPath.empty()) {
    if (Error e = ValidateRelPath(Worker.SocketRelPath)) {
      return Corrupt("worker socket path: " + e.Message());
    }
    // The relative-path rule alone would let "a/b.sock" through; its base is "b.sock", which
    // differs, so it is refused here. SocketPath expects a single name directly in the socket
    // folder.
    if (pathx::Base(Worker.SocketRelPath) != Worker.SocketRelPath) {
      return Corrupt(fmt::format("worker socket path {} must be a bare filename",
                                 strutil::Quote(Worker.SocketRelPath)));
    }
  }
  for (const auto& [key, job] : Jobs) {
    if (!job) return Corrupt(fmt::format("job {} is nil", strutil::Quote(key)));
    // The id is stored twice, as map key and inside the job. Code that walks Jobs may use either
    // one, so they have to agree.
    if (key != job->JobID) {
      return Corrupt(fmt::format("job key {} does not match job_id {}", strutil::Quote(key),
                                 strutil::Quote(job->JobID)));
    }
    if (!job->OutputRelPath.empty()) {
      if (Error e = ValidateRelPath(job->OutputRelPath)) {
        return Corrupt(fmt::format("job {} output path: {}", strutil::Quote(key), e.Message()));
      }
    }
    // The limit counts bytes and not characters: a label of 128 bytes passes and one of 129 is
    // refused.
    if (job->CommandLabel.size() > kMaxCommandLabel) {
      return Corrupt(fmt::format("job {} command label exceeds {} bytes", strutil::Quote(key),
                                 kMaxCommandLabel));
    }
  }
  return {};
}

// The highest rank among the jobs wins: completed (0), running-quiet (1) and failed (2) together
// give "failed". On a tie the job first in key order stays. Without any job state the answer is
// "completed".
std::string RunRecord::RunStatus() const {
  std::optional<std::string> out;
  for (const auto& [id, job] : Jobs) {
    if (!job) continue;
    if (!out || Rank(job->Status) > Rank(*out)) out = job->Status;
  }
  return out ? *out : std::string(status::kCompleted);
}

// A run without jobs, or with a job that has no state, counts as unsettled. Status relies on this
// to decide whether it can answer without taking the lock.
bool RunRecord::AllSettled() const {
  if (Jobs.empty()) return false;
  for (const auto& [id, job] : Jobs) {
    if (!job || !Terminal(job->Status)) return false;
  }
  return true;
}

void SetRunIDSourceForTest(std::function<Error(unsigned char*, size_t)> source) {
  std::lock_guard<std::mutex> g(SourceMu());
  Source() = std::move(source);
}

Result<std::string> NewRunID() {
  unsigned char b[16];
  Error err;
  {
    std::lock_guard<std::mutex> g(SourceMu());
    // The source runs while the mutex is held, so a replacement must not call NewRunID or
    // SetRunIDSourceForTest, which would lock the same mutex again.
    err = Source() ? Source()(b, sizeof b) : SystemRandom(b, sizeof b);
  }
  if (err) return Errorf("orchestrate: generate run id: {}", err);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  // Each byte gives two lowercase digits, high half first: 0xa7 becomes "a7". Sixteen bytes thus
  // make the 32 characters that ValidateRunID demands.
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Accepts exactly 32 lowercase hex digits. Since that rules out separators and dots, an id that
// passes can be used as a single folder name, which RunRoot depends on.
Error ValidateRunID(std::string_view id) {
  bool ok = id.size() == 32;
  for (char c : id) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!ok) return Errorf("{}: {}", ErrInvalidRunID(), strutil::Quote(id));
  return {};
}

Error ValidateRelPath(std::string_view p) {
  if (p.empty()) return Error::New("empty path");
  if (pathx::IsAbs(p)) return Errorf("absolute path {} not allowed", strutil::Quote(p));
  // A path must already be in its cleaned form, so "a/../b" is refused because it cleans to "b".
  // "../x" is clean as it stands and needs the prefix test; "..x" is an ordinary name and passes.
  std::string clean = pathx::Clean(p);
  if (clean != p || clean == ".." || clean.rfind("../", 0) == 0) {
    return Errorf("path {} escapes run root", strutil::Quote(p));
  }
  return {};
}

// A path that doesn't exist is accepted, which lets RunRoot name the folder of a run that hasn't
// been saved yet.
Error RejectSymlink(const std::string& path) {
  auto info = fsutil::LstatIfPresent(path);
  if (!info.ok()) return info.error();
  if (*info && (*info)->IsSymlink()) return Error::New("orchestrate: symlink refused");
  return {};
}

std::string EncodeRecord(const RunRecord& r) {
  json::Object o;
  o.Append("schema_version", static_cast<long long>(r.SchemaVersion));
  o.Append("run_id", r.RunID);
  o.Append("launch_digest", r.LaunchDigestValue);
  o.Append("created_at", FormatTime(r.CreatedAt));
  if (r.CancelRequested) o.Append("cancel_requested", true);
  if (r.EventSequence != 0) {
    o.Append("event_sequence", static_cast<unsigned long long>(r.EventSequence));
  }
  if (r.EventsTruncated) o.Append("events_truncated", true);
  json::Object w;
  w.Append("pid", static_cast<long long>(r.Worker.Pid));
  w.Append("start_fingerprint", r.Worker.StartFingerprint);
  w.Append("protocol_version", static_cast<long long>(r.Worker.ProtocolVersion));
  w.Append("socket_rel_path", r.Worker.SocketRelPath);
  o.Append("worker", json::Value(std::move(w)));
  json::Object jobs;
  // Jobs is an ordered map, so jobs are written sorted by id and the same record gives the same
  // text. A job without state is written as null, which DecodeRecord reads back as such.
  for (const auto& [id, job] : r.Jobs) {
    jobs.Append(id, job ? JobJSON(*job) : json::Value());
  }
  o.Append("jobs", json::Value(std::move(jobs)));
  json::EncodeOptions opts;
  opts.indent = "  ";
  return json::Encode(json::Value(std::move(o)), opts);
}

// Checks types but not meaning: a record without jobs or with a malformed run id decodes without
// error. Load follows up with Validate for that.
Result<RunRecord> DecodeRecord(std::string_view text) {
  auto doc = json::Decode(text);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) {
    return Errorf("json: cannot unmarshal {} into run record", json::TypeName(*doc));
  }
  if (Error e = CheckTypes(*doc, {{"schema_version", 'i'}, {"run_id", 's'}, {"launch_digest", 's'},
                                  {"created_at", 't'}, {"cancel_requested", 'b'},
                                  {"event_sequence", 'u'}, {"events_truncated", 'b'},
                                  {"worker", 'o'}, {"jobs", 'o'}})) {
    return e;
  }
  RunRecord r;
  // A missing schema_version overwrites the default of 1 with 0, so Validate refuses a record that
  // doesn't state its version.
  r.SchemaVersion = IntOf(doc->Get("schema_version"));
  r.RunID = doc->GetString("run_id");
  r.LaunchDigestValue = doc->GetString("launch_digest");
  r.CreatedAt = TimeOf(doc->Get("created_at"));
  r.CancelRequested = BoolOf(doc->Get("cancel_requested"));
  if (const json::Value* s = doc->Get("event_sequence")) s->GetUint64(&r.EventSequence);
  r.EventsTruncated = BoolOf(doc->Get("events_truncated"));
  if (const json::Value* w = doc->Get("worker"); w != nullptr && w->is_object()) {
    if (Error e = CheckTypes(*w, {{"pid", 'i'}, {"start_fingerprint", 's'},
                                  {"protocol_version", 'i'}, {"socket_rel_path", 's'}})) {
      return e;
    }
    r.Worker.Pid = IntOf(w->Get("pid"));
    r.Worker.StartFingerprint = w->GetString("start_fingerprint");
    r.Worker.ProtocolVersion = IntOf(w->Get("protocol_version"));
    r.Worker.SocketRelPath = w->GetString("socket_rel_path");
  }
  if (const json::Value* jobs = doc->Get("jobs"); jobs != nullptr && jobs->is_object()) {
    for (const auto& [id, jv] : jobs->as_object().members()) {
      if (jv.is_null()) {
        r.Jobs[id] = std::nullopt;
        continue;
      }
      if (!jv.is_object()) return DecodeError("jobs", "object", jv);
      auto job = JobOf(jv);
      if (!job.ok()) return job.error();
      r.Jobs[id] = std::move(*job);
    }
  }
  return r;
}

// Checks the id before building any path from it, then tests the three folders from the outside
// in. Nothing is created here, and Home itself isn't tested.
Result<std::string> Store::RunRoot(std::string_view run_id) const {
  if (Error e = ValidateRunID(run_id)) return e;
  std::string orch = pathx::Join({Home, "orchestrate"});
  std::string runs = pathx::Join({orch, "runs"});
  std::string root = pathx::Join({runs, run_id});
  for (const std::string* p : {&orch, &runs, &root}) {
    if (Error e = RejectSymlink(*p)) return e;
  }
  return root;
}

Result<std::string> Store::StatePath(std::string_view run_id) const {
  auto root = RunRoot(run_id);
  if (!root.ok()) return root.error();
  return pathx::Join({*root, "state.json"});
}

// One folder serves all runs, and SocketPath adds only the recorded name, so the socket names of
// different runs must differ.
std::string Store::SocketBaseDir() const { return pathx::Join({env::TempDir(), "zv-orch-sock"}); }

// Repeats the path rules of Validate because the record is passed in by the caller and needn't
// have come from Load. An empty name is reported as "no socket recorded" and not as corruption.
Result<std::string> Store::SocketPath(std::string_view run_id, const RunRecord& rec) const {
  const std::string& rel = rec.Worker.SocketRelPath;
  if (rel.empty()) return Errorf("orchestrate: run {} has no control socket recorded", run_id);
  if (Error e = ValidateRunID(run_id)) return e;
  if (Error e = ValidateRelPath(rel)) return Errorf("{}: socket path: {}", ErrRunStateCorrupt(), e);
  if (pathx::Base(rel) != rel) {
    return Errorf("{}: socket path {} must be a bare filename", ErrRunStateCorrupt(),
                  strutil::Quote(rel));
  }
  return pathx::Join({SocketBaseDir(), rel});
}

// Returns only a record that decoded, passed Validate and belongs to run_id. It takes no lock, so
// a caller that wants to write back a changed record should go through Update or hold the run lock
// across both steps.
Result<RunRecord> Store::Load(std::string_view run_id) const {
  auto path = StatePath(run_id);
  if (!path.ok()) return path.error();
  auto info = fsutil::LstatIfPresent(*path);
  if (!info.ok()) return Errorf("orchestrate: stat run state: {}", info.error());
  if (!*info) return ErrRunNotFound();
  if ((*info)->IsSymlink()) return Errorf("{}: state file is a symlink", ErrRunStateCorrupt());
  auto f = fsutil::OpenRead(*path, true);
  if (!f.ok()) {
    // The file can disappear between the lstat and the open; that gives the same answer as a file
    // that was never there.
    if (fsutil::IsNotExist(f.error())) return ErrRunNotFound();
    return Errorf("orchestrate: read run state: {}", f.error());
  }
  auto text = f->ReadAll();
  if (!text.ok()) return Errorf("orchestrate: read run state: {}", text.error());
  auto rec = DecodeRecord(*text);
  if (!rec.ok()) return Errorf("{}: {}", ErrRunStateCorrupt(), rec.error());
  if (Error e = rec->Validate()) return e;
  // A state file copied over from another run is valid in itself, so only this comparison notices
  // that it sits in the wrong folder.
  if (rec->RunID != run_id) {
    return Errorf("{}: state file run_id {} does not match requested {}", ErrRunStateCorrupt(),
                  strutil::Quote(rec->RunID), strutil::Quote(run_id));
  }
  return rec;
}

// Validates before touching the disk, so a bad record leaves the previous state file in place. The
// folder is chosen by the record's own RunID, and the lock is the caller's business.
Error Store::Save(const RunRecord& rec) const {
  if (Error e = rec.Validate()) return e;
  auto root = RunRoot(rec.RunID);
  if (!root.ok()) return root.error();
  if (Error e = fsutil::MkdirAll(*root, 0700)) return Errorf("orchestrate: create run root: {}", e);
  std::string text = EncodeRecord(rec);
  // An atomic write means a reader without the lock, such as Status in its first look, finds
  // either the old text or the new one and not a mixture.
  if (Error e = fsutil::WriteFileAtomic(pathx::Join({*root, "state.json"}), text, 0600)) {
    return Errorf("orchestrate: write run state: {}", e);
  }
  return {};
}

// The change function sees the record as loaded under the lock, and its error prevents the save.
// It must leave RunID alone, because Save picks the folder from that field and not from run_id.
Result<RunRecord> Store::Update(const ctx::Context& ctx, std::string_view run_id,
                                const std::function<Error(RunRecord&)>& change) const {
  auto lock = AcquireRunLock(ctx, Home, run_id);
  if (!lock.ok()) return lock.error();
  auto rec = Load(run_id);
  Error err = rec.ok() ? change(*rec) : rec.error();
  if (!err) err = Save(*rec);
  Error unlock = lock->Unlock();
  // A failure of the work itself outranks a failed unlock. When only the unlock fails, the caller
  // gets an error although the new state has already been written.
  if (err) return err;
  if (unlock) return unlock;
  return rec;
}

Result<RunLock> AcquireRunLock(const ctx::Context& ctx, const std::string& home,
                               std::string_view run_id) {
  auto root = Store{home}.RunRoot(run_id);
  if (!root.ok()) return root.error();
  auto lock = lockhome::AcquirePath(ctx, pathx::Join({*root, ".orchestrate.lock"}),
                                    std::chrono::seconds(3));
  if (lock.ok()) return RunLock(std::move(*lock));
  if (errors::Is(lock.error(), lockhome::ErrLocked())) {
    return Errorf("{}: run {}", ErrLockBusy(), run_id);
  }
  // Reported as a busy lock too, so a caller that backs off on ErrLockBusy also stops here and
  // doesn't go on without a lock.
  if (errors::Is(lock.error(), lockhome::ErrUnsupported())) {
    return Errorf("{}: locking unsupported on this filesystem for run {}, refusing to risk a "
                  "duplicate launch",
                  ErrLockBusy(), run_id);
  }
  // Passed on unwrapped, so a cancelled or expired context isn't mistaken for a locking problem.
  if (errors::Is(lock.error(), errors::ErrCanceled()) ||
      errors::Is(lock.error(), errors::ErrDeadlineExceeded())) {
    return lock.error();
  }
  return Errorf("orchestrate: acquire run lock: {}", lock.error());
}

Result<std::string> OutputAbsPath(const std::string& home, std::string_view run_id,
                                  std::string_view rel) {
  // Must come before the join: joining "../x" to the root would yield a path outside it.
  if (Error e = ValidateRelPath(rel)) return e;
  auto root = Store{home}.RunRoot(run_id);
  if (!root.ok()) return root.error();
  return pathx::Join({*root, rel});
}

}  // namespace zv::orchestrate
