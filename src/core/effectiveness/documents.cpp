// Strict decoding of the documents handed to the service.
#include "core/effectiveness/documents.h"

#include <fmt/format.h>

#include <initializer_list>
#include <string_view>

namespace zv::effectiveness {

namespace em = effectivenessmodel;

namespace {

// Reads the members of one object: first refuses a name it was not told
// of, then each typed read keeps the first failure.
class Members {
 public:
  // A null document is no error: the typed reads then find nothing and the caller's struct keeps
  // its defaults. The names must list each member the caller reads, because one left out is
  // refused as unknown. Only this object's own names are checked; those of a nested query are
  // checked when Query decodes it. The value is held by reference and must outlive this reader.
  Members(const json::Value& v, std::initializer_list<std::string_view> names) : v_(v) {
    if (v.is_null()) return;
    if (!v.is_object()) {
      err_ = Error::New("effectiveness: a document is not a JSON object");
      return;
    }
    for (const json::Member& m : v.as_object().members()) {
      bool known = false;
      for (std::string_view n : names) known = known || n == m.first;
      if (!known) {
        err_ = Error::New(fmt::format("json: unknown field \"{}\"", m.first));
        return;
      }
    }
  }
  // Callers look at this once, after their last read, since the first failure is kept until then.
  const Error& Err() const { return err_; }

  void Text(std::string_view k, std::string* out) {
    if (const json::Value* m = Get(k); m != nullptr) {
      if (m->is_string()) *out = m->as_string();
      else Bad(k);
    }
  }
  void Int(std::string_view k, int64_t* out) {
    if (const json::Value* m = Get(k); m != nullptr && !m->GetInt64(out)) Bad(k);
  }
  void Flag(std::string_view k, bool* out) {
    if (const json::Value* m = Get(k); m != nullptr) {
      if (m->is_bool()) *out = m->as_bool();
      else Bad(k);
    }
  }
  // Goes to v_ directly instead of through Get, so a null member reaches QueryFromJSON, which
  // turns it into an empty query. An error inside the nested query is kept as it is, without the
  // outer member's name.
  void Query(std::string_view k, effectiveness::Query* out) {
    if (err_) return;
    const json::Value* m = v_.Get(k);
    if (m == nullptr) return;
    Result<effectiveness::Query> q = QueryFromJSON(*m);
    if (q.ok()) *out = std::move(q).value();
    else err_ = q.error();
  }

 private:
  // The member, or nothing when absent, null or after a failure.
  const json::Value* Get(std::string_view k) const {
    if (err_ || !v_.is_object()) return nullptr;
    const json::Value* m = v_.Get(k);
    return m == nullptr || m->is_null() ? nullptr : m;
  }
  void Bad(std::string_view k) {
    if (!err_) err_ = Error::New(fmt::format("effectiveness: member \"{}\" has the wrong type", k));
  }

  const json::Value& v_;
  Error err_;
};

}  // namespace

// After a failure the remaining reads store nothing, and the partly filled query is dropped in
// favour of the error.
Result<effectiveness::Query> QueryFromJSON(const json::Value& v) {
  Members in(v, {"previousPeriod", "entity", "revision", "skill", "agent", "runtime", "model",
                 "taskType", "cohort", "experimentId", "rubric", "since", "until"});
  effectiveness::Query q;
  in.Flag("previousPeriod", &q.PreviousPeriod);
  in.Text("entity", &q.Entity);
  in.Text("revision", &q.Revision);
  in.Text("skill", &q.Skill);
  in.Text("agent", &q.Agent);
  in.Text("runtime", &q.Runtime);
  in.Text("model", &q.Model);
  in.Text("taskType", &q.TaskType);
  in.Text("cohort", &q.Cohort);
  in.Text("experimentId", &q.ExperimentID);
  in.Text("rubric", &q.Rubric);
  in.Int("since", &q.Since);
  in.Int("until", &q.Until);
  if (in.Err()) return in.Err();
  return q;
}

Result<em::Consent> ConsentFromJSON(const json::Value& v) {
  Members in(v, {"collection", "sharing", "policyVersion", "updatedAt"});
  em::Consent c;
  in.Flag("collection", &c.Collection);
  in.Flag("sharing", &c.Sharing);
  in.Text("policyVersion", &c.PolicyVersion);
  in.Int("updatedAt", &c.UpdatedAt);
  if (in.Err()) return in.Err();
  return c;
}

// Writes the same four names that ConsentFromJSON accepts, so a rename has to be made in both.
json::Value ToJSON(const em::Consent& c) {
  return json::Value(json::Object{{"collection", c.Collection},
                                  {"sharing", c.Sharing},
                                  {"policyVersion", c.PolicyVersion},
                                  {"updatedAt", c.UpdatedAt}});
}

Result<em::Evaluation> EvaluationFromJSON(const json::Value& v) {
  // Null is answered here with the empty evaluation, before the strict decoder sees it.
  if (v.is_null()) return em::Evaluation{};
  return em::DecodeEvaluationStrict(v);
}

// An absent month, digest or endpoint decodes as an empty string, so success here does not mean
// the request is complete.
Result<ContributionSubmitRequest> ContributionSubmitRequestFromJSON(const json::Value& v) {
  Members in(v, {"month", "digest", "endpoint"});
  ContributionSubmitRequest r;
  in.Text("month", &r.Month);
  in.Text("digest", &r.Digest);
  in.Text("endpoint", &r.Endpoint);
  if (in.Err()) return in.Err();
  return r;
}

Result<InsightWorkRequest> InsightWorkRequestFromJSON(const json::Value& v) {
  Members in(v, {"query", "suggestionId", "evidenceRevision", "projectId", "action"});
  InsightWorkRequest r;
  // The query is read first, so its error is the one reported even when a later text member also
  // has the wrong type.
  in.Query("query", &r.Query);
  in.Text("suggestionId", &r.SuggestionID);
  in.Text("evidenceRevision", &r.EvidenceRevision);
  in.Text("projectId", &r.ProjectID);
  in.Text("action", &r.Action);
  if (in.Err()) return in.Err();
  return r;
}

Result<VerifyInsightWorkRequest> VerifyInsightWorkRequestFromJSON(const json::Value& v) {
  Members in(v, {"suggestionId", "query", "baseline", "candidate"});
  VerifyInsightWorkRequest r;
  in.Text("suggestionId", &r.SuggestionID);
  in.Query("query", &r.Query);
  in.Text("baseline", &r.Baseline);
  in.Text("candidate", &r.Candidate);
  if (in.Err()) return in.Err();
  return r;
}

}  // namespace zv::effectiveness
