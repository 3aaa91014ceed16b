/*
 * Creates a plan's run directory, locks it, and moves the engine's state between memory and the
 * JSON on disk. Prepare normalizes a plan, makes the directory, takes the lock through LockRun,
 * then writes the plan, the state and the metrics in that order. Load reads the first two back and
 * ties them together by the digest of the plan's bytes. Load, Save and WriteMetrics take no lock
 * themselves, so the caller must already hold the one from LockRun. The JSON writers and readers
 * are mirrored pairs keyed by member name, so a renamed or added member has to change on both
 * sides.
 */
#include "core/orchestrateplan/engine.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/pathx/pathx.h"
#include "base/timefmt/timefmt.h"
#include "core/orchestrate/jobgraph.h"
#include "core/orchestrateplan/paths.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::orchestrateplan {

namespace {

std::string TimeText(Time t) { return timefmt::FormatRFC3339NanoUTC(t); }

// A missing member, a non-string and an unparsable timestamp all give nullopt, so the caller can't
// tell them apart and decoding goes on without an error.
std::optional<Time> TimeOf(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  auto t = timefmt::ParseRFC3339(v->as_string());
  if (!t.ok()) return std::nullopt;
  return *t;
}

json::Value StringMap(const std::map<std::string, std::string>& m) {
  json::Object o;
  // Sorted keys make equal maps encode to the same text, whatever order they were filled in.
  for (const auto& [k, v] : m) o.Append(k, v);  // std::map: already sorted
  return json::Value(std::move(o));
}

std::map<std::string, std::string> StringMapOf(const json::Value* v) {
  std::map<std::string, std::string> out;
  if (v == nullptr || !v->is_object()) return out;
  for (const auto& [k, val] : v->as_object().members()) out[k] = val.as_string();
  return out;
}

json::Value VerificationJSON(const VerificationState& s) {
  return json::Value(json::Object{{"run_id", s.RunID}, {"status", s.Status}});
}

// Presence carries meaning here: AttemptJSON writes a verification member only when the optional
// is set, so a missing or non-object value must come back as nullopt and not as a state with empty
// strings.
std::optional<VerificationState> VerificationOf(const json::Value* v) {
  if (v == nullptr || !v->is_object()) return std::nullopt;
  return VerificationState{v->GetString("run_id"), v->GetString("status")};
}

json::Value ArtifactJSON(const Artifact& a) {
  json::Object o;
  o.Append("path", a.Path);
  o.Append("sha256", a.SHA256);
  // The origin members appear only when set, so an artifact without a producing job is stored as
  // just its path and digest.
  if (!a.FromJob.empty()) o.Append("from_job", a.FromJob);
  if (!a.FromPath.empty()) o.Append("from_path", a.FromPath);
  return json::Value(std::move(o));
}

// Initializes by position, so the order here must follow the field order of Fingerprint.
Fingerprint FingerprintOf(const json::Value& v) {
  return Fingerprint{v.GetString("base_revision"), v.GetString("dirty"),
                     StringMapOf(v.Get("inputs")), StringMapOf(v.Get("owned"))};
}

// Reads back what AttemptJSON writes. Members are looked up by name, so their order in the file
// doesn't matter, and the flags that are written only when true fall back to the struct's false
// when absent.
Attempt AttemptOf(const json::Value& v) {
  Attempt a;
  a.ResultVerdict = v.GetString("result_verdict");
  a.ResultErrorClass = v.GetString("result_error_class");
  a.ResultReason = v.GetString("result_reason");
  if (const auto* o = v.Get("observed"); o && o->is_object()) a.Observed = ObservationFromJSON(*o);
  a.Verification = VerificationOf(v.Get("verification"));
  if (const auto* b = v.Get("receipt_accepted"); b && b->is_bool()) a.ReceiptAccepted = b->as_bool();
  a.FinishedAt = TimeOf(v.Get("finished_at"));
  a.Checks = v.GetString("checks");
  a.ArbiterVerdict = v.GetString("arbiter_verdict");
  if (const auto* n = v.Get("interventions")) {
    // Set only when the number reads as an integer. The optional keeps a recorded 0 apart from no
    // record: 0 is written out by AttemptJSON and comes back as 0, while an unset value is left
    // out.
    int64_t i = 0;
    if (n->GetInt64(&i)) a.Interventions = i;
  }
  if (const auto* u = v.Get("usage"); u && u->is_object()) a.Use = UsageFromJSON(*u);
  a.ID = v.GetString("id");
  a.RunID = v.GetString("run_id");
  // The start and deadline are plain times, not optionals, so an absent or unreadable one becomes
  // the clock's epoch, 1970-01-01T00:00:00Z, and is written out as that on the next save.
  a.StartedAt = TimeOf(v.Get("started_at")).value_or(Time{});
  a.DeadlineAt = TimeOf(v.Get("deadline_at")).value_or(Time{});
  a.Status = v.GetString("status");
  if (const auto* b = v.Get("settled"); b && b->is_bool()) a.Settled = b->as_bool();
  a.ErrorClass = v.GetString("error_class");
  a.Authority = v.GetString("authority");
  if (const auto* f = v.Get("before"); f && f->is_object()) a.Before = FingerprintOf(*f);
  if (const auto* b = v.Get("reaccept_pending"); b && b->is_bool()) a.ReacceptPending = b->as_bool();
  a.ReacceptBasis = v.GetString("reaccept_basis");
  a.AcceptedVerification = VerificationOf(v.Get("accepted_verification"));
  a.AcceptedChecks = v.GetString("accepted_checks");
  if (const auto* p = v.Get("prior_verifications"); p && p->is_array()) {
    for (const auto& i : p->as_array()) {
      // Entries that aren't objects are dropped, so the list can come back shorter than it was in
      // the file.
      if (auto s = VerificationOf(&i)) a.PriorVerifications.push_back(*s);
    }
  }
  a.AbandonedVerification = VerificationOf(v.Get("abandoned_verification"));
  a.DependencyEvidence = StringMapOf(v.Get("dependency_evidence"));
  if (const auto* r = v.Get("reaccepted_at"); r && r->is_array()) {
    for (const auto& i : r->as_array()) {
      if (auto t = TimeOf(&i)) a.ReacceptedAt.push_back(*t);
    }
  }
  return a;
}

json::Value JobStateJSON(const JobState& j) {
  json::Object o;
  o.Append("status", j.Status);
  json::Array attempts;
  for (const auto& a : j.Attempts) attempts.push_back(AttemptJSON(a));
  // Written even when empty, unlike the artifacts below, so a freshly prepared job shows an empty
  // attempts array.
  o.Append("attempts", json::Value(std::move(attempts)));
  if (j.Accepted) o.Append("accepted", FingerprintJSON(*j.Accepted));
  if (!j.Artifacts.empty()) {
    json::Array arts;
    for (const auto& a : j.Artifacts) arts.push_back(ArtifactJSON(a));
    o.Append("artifacts", json::Value(std::move(arts)));
  }
  if (j.NextRetryAt) o.Append("next_retry_at", TimeText(*j.NextRetryAt));
  if (!j.Reason.empty()) o.Append("reason", j.Reason);
  if (!j.DependencyEvidence.empty()) o.Append("dependency_evidence", StringMap(j.DependencyEvidence));
  return json::Value(std::move(o));
}

json::Value StateJSON(const State& s) {
  json::Object jobs;
  // Jobs come out sorted by ID because the map is sorted, not in plan order. Code that needs plan
  // order walks the spec instead, as EncodeMetrics does.
  for (const auto& [id, j] : s.Jobs) jobs.Append(id, JobStateJSON(j));
  json::Object o;
  o.Append("version", static_cast<long long>(s.Version));
  o.Append("spec_digest", s.SpecDigest);
  o.Append("jobs", json::Value(std::move(jobs)));
  return json::Value(std::move(o));
}

Error Mismatch() { return Error::New("plan state/spec mismatch"); }

}  // namespace

json::Value FingerprintJSON(const Fingerprint& f) {
  json::Object o;
  o.Append("base_revision", f.BaseRevision);
  o.Append("dirty", f.Dirty);
  o.Append("inputs", StringMap(f.Inputs));
  o.Append("owned", StringMap(f.Owned));
  return json::Value(std::move(o));
}

// Serves both state.json and the evidence member of each metrics line, so a change here alters
// both files. The order of the Append calls is the order of members in the text. Empty strings,
// unset optionals, empty lists and some false flags are left out to keep records short.
json::Value AttemptJSON(const Attempt& a) {
  json::Object o;
  if (!a.ResultVerdict.empty()) o.Append("result_verdict", a.ResultVerdict);
  if (!a.ResultErrorClass.empty()) o.Append("result_error_class", a.ResultErrorClass);
  if (!a.ResultReason.empty()) o.Append("result_reason", a.ResultReason);
  if (a.Observed) o.Append("observed", ObservationJSON(*a.Observed));
  if (a.Verification) o.Append("verification", VerificationJSON(*a.Verification));
  if (a.ReceiptAccepted) o.Append("receipt_accepted", true);
  if (a.FinishedAt) o.Append("finished_at", TimeText(*a.FinishedAt));
  if (!a.Checks.empty()) o.Append("checks", a.Checks);
  if (!a.ArbiterVerdict.empty()) o.Append("arbiter_verdict", a.ArbiterVerdict);
  if (a.Interventions) o.Append("interventions", static_cast<long long>(*a.Interventions));
  if (a.Use) o.Append("usage", UsageJSON(*a.Use));
  o.Append("id", a.ID);
  if (!a.RunID.empty()) o.Append("run_id", a.RunID);
  o.Append("started_at", TimeText(a.StartedAt));
  o.Append("deadline_at", TimeText(a.DeadlineAt));
  o.Append("status", a.Status);
  // Written even when false, unlike receipt_accepted and reaccept_pending, so every stored attempt
  // states outright whether it is settled.
  o.Append("settled", a.Settled);
  if (!a.ErrorClass.empty()) o.Append("error_class", a.ErrorClass);
  if (!a.Authority.empty()) o.Append("authority", a.Authority);
  o.Append("before", FingerprintJSON(a.Before));
  if (a.ReacceptPending) o.Append("reaccept_pending", true);
  if (!a.ReacceptBasis.empty()) o.Append("reaccept_basis", a.ReacceptBasis);
  if (a.AcceptedVerification) {
    o.Append("accepted_verification", VerificationJSON(*a.AcceptedVerification));
  }
  if (!a.AcceptedChecks.empty()) o.Append("accepted_checks", a.AcceptedChecks);
  if (!a.PriorVerifications.empty()) {
    json::Array p;
    for (const auto& s : a.PriorVerifications) p.push_back(VerificationJSON(s));
    o.Append("prior_verifications", json::Value(std::move(p)));
  }
  if (a.AbandonedVerification) {
    o.Append("abandoned_verification", VerificationJSON(*a.AbandonedVerification));
  }
  if (!a.DependencyEvidence.empty()) o.Append("dependency_evidence", StringMap(a.DependencyEvidence));
  if (!a.ReacceptedAt.empty()) {
    json::Array r;
    for (const auto& t : a.ReacceptedAt) r.emplace_back(TimeText(t));
    o.Append("reaccepted_at", json::Value(std::move(r)));
  }
  return json::Value(std::move(o));
}

std::string EncodeState(const State& state) {
  json::EncodeOptions opts;
  opts.indent = "  ";
  return json::Encode(StateJSON(state), opts);
}

json::Value ResultJSON(const RunResult& r) {
  json::Object o;
  if (r.Pending) o.Append("pending", true);
  if (!r.Error.empty()) o.Append("error", r.Error);
  o.Append("state", StateJSON(r.Run));
  // The result is const, so the list is copied into the array here and the caller's values stay
  // intact.
  if (!r.Internal.empty()) o.Append("internal", json::Value(json::Array(r.Internal)));
  if (!r.RunIDs.empty()) {
    json::Array ids;
    for (const auto& id : r.RunIDs) ids.emplace_back(id);
    o.Append("run_ids", json::Value(std::move(ids)));
  }
  return json::Value(std::move(o));
}

// Strict about the outer shape and the version, lenient below that: a member of the wrong kind is
// mostly read as absent. Agreement with the plan is not checked here but in Load.
Result<State> DecodeState(std::string_view text) {
  auto doc = json::Decode(text);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return Errorf("json: cannot unmarshal {} into state", json::TypeName(*doc));
  State s;
  // Overrides the struct's default of 2. A document with no version then decodes as 0, which Load
  // refuses, instead of passing as a current one.
  s.Version = 0;
  if (const auto* v = doc->Get("version")) {
    if (!v->GetInt64(&s.Version)) return Error::New("json: state version is not an integer");
  }
  s.SpecDigest = doc->GetString("spec_digest");
  // A missing or non-object jobs member leaves the map empty. Load then compares its size with the
  // plan's job count, so a plan with jobs is refused as a mismatch.
  if (const auto* jobs = doc->Get("jobs"); jobs && jobs->is_object()) {
    for (const auto& [id, jv] : jobs->as_object().members()) {
      JobState j;
      j.Status = jv.GetString("status");
      if (const auto* a = jv.Get("attempts"); a && a->is_array()) {
        for (const auto& item : a->as_array()) j.Attempts.push_back(AttemptOf(item));
      }
      if (const auto* f = jv.Get("accepted"); f && f->is_object()) j.Accepted = FingerprintOf(*f);
      if (const auto* arts = jv.Get("artifacts"); arts && arts->is_array()) {
        for (const auto& i : arts->as_array()) {
          j.Artifacts.push_back(Artifact{i.GetString("path"), i.GetString("sha256"),
                                         i.GetString("from_job"), i.GetString("from_path")});
        }
      }
      j.NextRetryAt = TimeOf(jv.Get("next_retry_at"));
      j.Reason = jv.GetString("reason");
      j.DependencyEvidence = StringMapOf(jv.Get("dependency_evidence"));
      s.Jobs[id] = std::move(j);
    }
  }
  return s;
}

// Builds the whole journal from the state each time, one JSON line per settled attempt, in plan
// order and then attempt order. Since WriteMetrics replaces the file with this text, the journal
// can be rebuilt from the state at any time. With no settled attempts the text is empty, which is
// what Prepare writes.
std::string EncodeMetrics(const State& state, const Spec& spec) {
  std::string out;
  for (const auto& job : spec.Jobs) {
    auto it = state.Jobs.find(job.ID);
    if (it == state.Jobs.end()) continue;
    const auto& attempts = it->second.Attempts;
    for (size_t i = 0; i < attempts.size(); ++i) {
      const Attempt& a = attempts[i];
      // Unsettled attempts are left out, and appear once a later call finds them settled.
      if (!a.Settled) continue;
      json::Object line;
      line.Append("job_id", job.ID);
      line.Append("attempt_id", a.ID);
      line.Append("selected_runtime", job.Runtime);
      if (!job.Provider.empty()) line.Append("selected_provider", job.Provider);
      if (!job.Model.empty()) line.Append("requested_model", job.Model);
      if (!job.ModelFamily.empty()) line.Append("selected_model_family", job.ModelFamily);
      long long ms = 0;
      if (a.FinishedAt) {
        // The cast drops the fraction of a millisecond: a start at 12:00:00.000 and a finish at
        // 12:00:01.2509 give 1250. An attempt without a finish time reports 0.
        ms = std::chrono::duration_cast<std::chrono::milliseconds>(*a.FinishedAt - a.StartedAt)
                 .count();
      }
      line.Append("duration_ms", ms);
      // Counts the position among all attempts, not among the lines written. If attempt 0 is
      // unsettled and attempt 1 is settled, the only line says false.
      line.Append("first_attempt", i == 0);
      line.Append("evidence", AttemptJSON(a));
      // Encoded without the indent that EncodeState asks for, because each record has to stay on
      // one line.
      out += json::Encode(json::Value(std::move(line)));
      out += '\n';
    }
  }
  return out;
}

// The pointer refers into the Attempts vector, so adding an attempt may invalidate it; call Last
// again after a push_back.
const Attempt* Last(const JobState& job) {
  return job.Attempts.empty() ? nullptr : &job.Attempts.back();
}
Attempt* Last(JobState& job) { return job.Attempts.empty() ? nullptr : &job.Attempts.back(); }

Time Engine::Now() const {
  Time t = Clock ? Clock() : std::chrono::system_clock::now();
  return t;
}

Result<lockhome::Lock> Engine::LockRun(const ctx::Context& ctx) const {
  if (!pathx::IsAbs(RunDir)) return Error::New("plan directory must be absolute");
  // Checks both names before the lock is taken, so a bad path for either is refused without
  // waiting for the lock.
  for (const char* name : {"state.json", ".plan.lock"}) {
    auto c = ContainedPath(RunDir, name);
    if (!c.ok()) return c.error();
  }
  // Lstat doesn't follow links, so a run directory that is itself a symbolic link fails the IsDir
  // check below.
  auto info = fsutil::Lstat(RunDir);
  if (!info.ok()) {
    // Only a missing directory gets the hint to run prepare; other failures, such as denied
    // access, are returned as they are.
    if (fsutil::IsNotExist(info.error())) {
      return Errorf(
          "run directory not prepared; run `zv orchestrate prepare <jobs.yaml> <run-dir>` first: {}",
          info.error());
    }
    return info.error();
  }
  if (!info->IsDir()) {
    return Errorf("run directory {} is not a directory; choose another <run-dir> or prepare a new one",
                  RunDir);
  }
  auto lock = lockhome::AcquirePath(ctx, pathx::Join({RunDir, ".plan.lock"}), std::chrono::seconds(3));
  // Only the unsupported case is reworded. Any other failure, such as one from the three-second
  // wait, passes through in the returned result.
  if (!lock.ok() && errors::Is(lock.error(), lockhome::ErrUnsupported())) {
    return Error::New("plan locking unsupported");
  }
  return lock;
}

Result<std::pair<Spec, State>> Engine::Load() const {
  auto plan_path = ContainedPath(RunDir, "jobs.yaml");
  if (!plan_path.ok()) return plan_path.error();
  auto state_path = ContainedPath(RunDir, "state.json");
  if (!state_path.ok()) return state_path.error();
  auto plan_bytes = ReadPrivateFile(*plan_path, kPrivateFileLimit);
  if (!plan_bytes.ok()) return plan_bytes.error();
  auto spec = Decode(*plan_bytes);
  if (!spec.ok()) return spec.error();
  auto state_bytes = ReadPrivateFile(*state_path, kPrivateFileLimit);
  if (!state_bytes.ok()) return state_bytes.error();
  auto state = DecodeState(*state_bytes);
  if (!state.ok()) return state.error();
  // Both known versions load, and Save later stamps 2, so a version 1 file is upgraded by its
  // first save. The digest covers the bytes as read, so even a changed space or comment in
  // jobs.yaml counts as a mismatch.
  if ((state->Version != 1 && state->Version != 2) || state->SpecDigest != Digest(*plan_bytes)) {
    return Mismatch();
  }
  // The equal count here and the lookup of each plan job below work together: with distinct plan
  // IDs, they mean the state has no job missing and none extra.
  if (state->Jobs.size() != spec->Jobs.size()) return Mismatch();
  for (const auto& job : spec->Jobs) {
    auto it = state->Jobs.find(job.ID);
    if (it == state->Jobs.end()) return Error::New("missing job state");
    for (const auto& a : it->second.Attempts) {
      // The IDs come from a file on disk, so they are checked before any caller gets the state;
      // one unsafe ID refuses the whole load.
      if (!orchestrate::IsSafeID(a.ID)) return Error::New("invalid attempt id");
    }
  }
  return std::make_pair(std::move(*spec), std::move(*state));
}

Error Engine::Save(State& state) const {
  // Changes the caller's state too, so the copy in memory agrees with the file about its version.
  state.Version = 2;
  std::string text = EncodeState(state);
  auto path = ContainedPath(RunDir, "state.json");
  if (!path.ok()) return path.error();
  return fsutil::WriteFileAtomicDurable(*path, text, 0600);
}

Error Engine::SaveThen(State& state, Error err) const {
  // An Error tests true when it holds a failure. A failed save hides err, since the caller must
  // first know that the state on disk is not the one in memory.
  if (auto serr = Save(state)) return serr;
  return err;
}

Error Engine::WriteMetrics(const State& state, const Spec& spec) const {
  std::string text = EncodeMetrics(state, spec);
  auto path = ContainedPath(RunDir, "metrics.jsonl");
  if (!path.ok()) return path.error();
  return fsutil::WriteFileAtomicDurable(*path, text, 0600);
}

Result<RunResult> Engine::Prepare(const ctx::Context& ctx,
                                                     std::string_view plan) const {
  // Decoded before the disk is touched, so an invalid plan leaves no directory behind.
  auto spec = Decode(plan);
  if (!spec.ok()) return spec.error();
  // The stored plan is this re-encoded text, not the caller's bytes. The same string is digested
  // and written below, which is what lets the comparison in Load succeed.
  std::string text = EncodeYAML(*spec);
  auto plan_path = ContainedPath(RunDir, "jobs.yaml");
  if (!plan_path.ok()) return plan_path.error();
  // Refused before anything is made: the lock would refuse it anyway, after
  // a folder had been left behind.
  if (!pathx::IsAbs(RunDir)) return Error::New("plan directory must be absolute");
  // Made once, by this call only: an existing folder is another run's.
  if (::mkdir(RunDir.c_str(), 0700) != 0) {
    // mkdir makes only the last path element, so a missing parent fails here as well as an
    // existing directory.
    return fsutil::NewPathError("mkdir", RunDir, fsutil::Errno(errno));
  }
  // The umask may have narrowed the mode; never widen it past 0700.
  ::chmod(RunDir.c_str(), 0700);
  // The directory must exist first, because LockRun refuses a missing one and the lock file lives
  // inside it.
  auto lock = LockRun(ctx);
  if (!lock.ok()) return lock.error();
  State state;
  state.Version = 2;
  state.SpecDigest = Digest(text);
  // Each job starts queued with everything else empty. The values are positional and follow the
  // field order of JobState.
  for (const auto& job : spec->Jobs) state.Jobs[job.ID] = JobState{"queued", {}, {}, {}, {}, {}, {}};
  // Each write runs only if the one before it succeeded, so a state file is never written for a
  // plan that failed to store.
  Error err = fsutil::WriteFileAtomicDurable(*plan_path, text, 0600);
  if (!err) err = Save(state);
  if (!err) err = WriteMetrics(state, *spec);
  // Unlocks before looking at err, so the lock is released on both outcomes. A write failure takes
  // precedence over an unlock failure.
  Error unlock = lock->Unlock();
  if (err) return err;
  if (unlock) return unlock;
  RunResult r;
  r.Run = std::move(state);
  return r;
}

}  // namespace zv::orchestrateplan
