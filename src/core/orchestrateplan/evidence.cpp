/*
 * Decides whether a job's acceptance still holds by comparing what its dependencies offer now with
 * what was recorded earlier. Each dependency is looked up in the shared State, its accepted
 * fingerprint and artifacts are hashed into one string, and that string is compared with the
 * recorded one. The checks take State as const and answer with an error, a bool or a hint text.
 * RestoreUnaccepted and AbandonRecovery instead change a job or an attempt in place.
 */
#include "core/orchestrateplan/evidence.h"

#include "base/json/json.h"
#include "core/orchestrateplan/paths.h"

namespace zv::orchestrateplan {

namespace {

const JobState* Find(const State& state, const std::string& id) {
  auto it = state.Jobs.find(id);
  return it == state.Jobs.end() ? nullptr : &it->second;
}

// Judges by Status alone, while EvidenceDigest looks at the stored fingerprint, so callers that
// need both must test both.
bool Accepted(const JobState* j) { return j != nullptr && j->Status == "success"; }

}  // namespace

std::string EvidenceDigest(const JobState* job) {
  if (job == nullptr || !job->Accepted) return "";
  json::Value artifacts;  // null when there are none
  if (!job->Artifacts.empty()) {
    json::Array list;
    for (const auto& a : job->Artifacts) {
      json::Object o;
      o.Append("path", a.Path);
      o.Append("sha256", a.SHA256);
      // Origin members are left out when empty, so an artifact without an origin contributes just
      // its path and sha256. Changing this layout would change the digests and make recorded
      // evidence stop matching.
      if (!a.FromJob.empty()) o.Append("from_job", a.FromJob);
      if (!a.FromPath.empty()) o.Append("from_path", a.FromPath);
      list.emplace_back(std::move(o));
    }
    artifacts = json::Value(std::move(list));
  }
  json::Object doc;
  doc.Append("accepted", FingerprintJSON(*job->Accepted));
  doc.Append("artifacts", std::move(artifacts));
  return Digest(json::Compact(json::Value(std::move(doc))));
}

std::optional<std::map<std::string, std::string>> DependencyEvidence(const State& state,
                                                                     const Job& job) {
  if (job.DependsOn.empty()) return std::nullopt;
  std::map<std::string, std::string> out;
  // An unknown or unaccepted dependency is still listed, with an empty digest, which
  // DependencyEvidenceUnchanged later treats as a mismatch.
  for (const auto& d : job.DependsOn) out[d] = EvidenceDigest(Find(state, d));
  return out;
}

Error DependencyEvidenceCurrent(const State& state, const std::map<std::string, std::string>& inputs,
                                const Job& job) {
  for (const auto& d : job.DependsOn) {
    if (!Accepted(Find(state, d))) {
      return Errorf("dependency no longer accepted: {}; recover it first", d);
    }
  }
  for (const auto& in : job.Inputs) {
    if (in.FromJob.empty()) continue;
    const JobState* source = Find(state, in.FromJob);
    if (!Accepted(source)) return Error::New("dependency no longer accepted");
    // Stays empty when the source no longer lists FromPath, and the test below then refuses the
    // input just as it does a changed digest.
    std::string expected;
    for (const auto& a : source->Artifacts) {
      if (a.Path == in.FromPath) expected = a.SHA256;  // the last match counts
    }
    auto have = inputs.find(in.Path);
    if (expected.empty() || have == inputs.end() || have->second != expected) {
      return Errorf(
          "input {} no longer matches the accepted {} artifact of {}; prepare a new run to redo "
          "this job",
          in.Path, in.FromPath, in.FromJob);
    }
  }
  return {};
}

bool DependencyEvidenceUnchanged(const State& state, const JobState& job_state, const Job& job) {
  if (job.DependsOn.empty()) return true;
  if (job_state.DependencyEvidence.empty()) return false;
  for (const auto& d : job.DependsOn) {
    const JobState* dep = Find(state, d);
    if (!Accepted(dep)) return false;
    auto rec = job_state.DependencyEvidence.find(d);
    // An empty recorded digest must fail here, or it would equal the empty digest of a dependency
    // that has no accepted fingerprint.
    if (rec == job_state.DependencyEvidence.end() || rec->second.empty() ||
        rec->second != EvidenceDigest(dep)) {
      return false;
    }
  }
  return true;
}

std::string StaleRecoveryHint(const State& state, const Job& job) {
  for (const auto& d : job.DependsOn) {
    if (!Accepted(Find(state, d))) {
      return "recover dependency " + d +
             " first; this job then recovers automatically or with accept --reaccept";
    }
  }
  const JobState* own = Find(state, job.ID);
  if (own == nullptr || !own->Accepted) return "prepare a new run for this job";
  if (auto err = DependencyEvidenceCurrent(state, own->Accepted->Inputs, job)) return err.Message();
  return "rerun accept with --reaccept to accept the settled attempt against the current workspace";
}

void RestoreUnaccepted(JobState& job) {
  job.Reason.clear();
  const Attempt* last = Last(job);
  // The order of the tests decides the status: a scheduled retry wins even if the last attempt is
  // unsettled, and an attempt is judged by its outcome only once it has settled.
  if (last == nullptr) {
    job.Status = "queued";
  } else if (job.NextRetryAt) {
    job.Status = "retry-wait";
  } else if (!last->Settled) {
    job.Status = "dispatched";
  } else if (last->Status == "blocked") {
    job.Status = "blocked";
    job.Reason = "attempt blocked (" + last->ErrorClass + "); prepare a new run for this job";
  } else if (!last->ReceiptAccepted && last->Status != "failed" && last->ErrorClass.empty()) {
    // Reached only by a settled attempt with no accepted receipt, no failure status and no error
    // class; if one of these is off, the job counts as failed.
    job.Status = "awaiting-accept";
  } else {
    job.Status = "failed";
  }
}

bool VerificationSettled(const std::optional<VerificationState>& v) {
  return !v || v->Status == "success" || v->Status == "failed";
}

void AbandonRecovery(Attempt& attempt) {
  if (!attempt.ReacceptPending) return;
  if (attempt.Verification) {
    // A finished verification joins the history, while one in another state is kept apart in
    // AbandonedVerification. Both must happen before Verification is overwritten below.
    if (VerificationSettled(attempt.Verification)) {
      attempt.PriorVerifications.push_back(*attempt.Verification);
    } else {
      attempt.AbandonedVerification = attempt.Verification;
    }
  }
  // The accepted values are copied back before their holding fields are cleared; the reverse order
  // would lose them.
  attempt.Verification = attempt.AcceptedVerification;
  attempt.Checks = attempt.AcceptedChecks;
  attempt.ReacceptPending = false;
  attempt.ReacceptBasis.clear();
  attempt.AcceptedVerification.reset();
  attempt.AcceptedChecks.clear();
}

}  // namespace zv::orchestrateplan
