/*
 * Turns effectiveness records into compact JSON and back, and checks them against the rules they
 * must meet. The J overloads build each body through Out, whose call order fixes the member order,
 * and Encode and ToJSON sit on top of them. The decoders parse text, then read members through In,
 * which keeps the first error so that a run of reads needs one check at its end. A nested record
 * gets its own In, whose error is handed to the parent. Decoding settles JSON types only; ranges,
 * allowed words and relations between fields belong to the Validate methods, which no decoder here
 * calls.
 */
#include "state/effectivenessmodel/records.h"

#include <cmath>
#include <set>

#include "base/strutil/strutil.h"

namespace zv::effectivenessmodel {

namespace {

// Inclusive upper bound shared by usage counts, cost micros and both budgets: 1'000'000'000'000
// passes and 1'000'000'000'001 is refused.
constexpr int64_t kCeiling = 1'000'000'000'000;

// Exact, case-sensitive match, so an empty string fails unless the list holds one. That is what
// makes the classification fields checked with it mandatory.
bool OneOf(std::string_view v, std::initializer_list<std::string_view> list) {
  for (std::string_view x : list)
    if (v == x) return true;
  return false;
}

Error Fail(const char* m) { return Error::New(m); }

// ---- encoding ----

class Out {
 public:
  Out& S(const char* k, const std::string& v) { return Put(k, v); }
  // Leaves the member out altogether when the string is empty. The decoder leaves an absent member
  // at its empty default, so the value survives a round trip.
  Out& SOmit(const char* k, const std::string& v) { return v.empty() ? *this : Put(k, v); }
  // int64_t is long on some platforms and long long on others; the cast hands json::Value the same
  // type on each of them.
  Out& I(const char* k, int64_t v) { return Put(k, static_cast<long long>(v)); }
  Out& IOmit(const char* k, int64_t v) { return v == 0 ? *this : I(k, v); }
  // Writes null for an absent value instead of dropping the member, so a measured 0 (written as 0)
  // stays distinct from "not measured". IOmit cannot make that distinction.
  Out& OptI(const char* k, const std::optional<int64_t>& v) {
    return v ? I(k, *v) : Put(k, nullptr);
  }
  Out& B(const char* k, bool v) { return Put(k, v); }
  Out& V(const char* k, json::Value v) { return Put(k, std::move(v)); }
  // Moves the object out of the builder, so call it once and last.
  json::Value Done() { return json::Value(std::move(o_)); }

 private:
  // Appends in call order and returns the builder for chaining. Reordering the calls in a J
  // overload therefore changes the stored bytes, and byte comparison would no longer recognise a
  // record that was sent before.
  Out& Put(const char* k, json::Value v) {
    o_.Append(k, std::move(v));
    return *this;
  }
  json::Object o_;
};

json::Value J(const Identity& i) {
  return Out()
      .S("id", i.ID)
      .SOmit("revision", i.Revision)
      .SOmit("projectionRevision", i.ProjectionRevision)
      .SOmit("kitVersion", i.KitVersion)
      .Done();
}

// Absent usage becomes an explicit null, while a present Usage of all zeros becomes an object with
// five zeros.
json::Value J(const std::optional<Usage>& u) {
  if (!u) return nullptr;
  return Out()
      .I("input", u->Input)
      .I("output", u->Output)
      .I("cacheRead", u->CacheRead)
      .I("cacheWrite", u->CacheWrite)
      .I("reasoning", u->Reasoning)
      .Done();
}

json::Value J(const std::optional<Cost>& c) {
  if (!c) return nullptr;
  return Out()
      .I("micros", c->Micros)
      .S("currency", c->Currency)
      .S("kind", c->Kind)
      .SOmit("priceVersion", c->PriceVersion)
      .Done();
}

json::Value J(const ResourceMeasurement& m) {
  return Out()
      .S("scope", m.Scope)
      .S("coverage", m.Coverage)
      .OptI("wallMicros", m.WallMicros)
      .OptI("cpuUserMicros", m.CPUUserMicros)
      .OptI("cpuSystemMicros", m.CPUSystemMicros)
      .S("cpuScope", m.CPUScope)
      .OptI("logicalReadBytes", m.LogicalReadBytes)
      .OptI("logicalWriteBytes", m.LogicalWriteBytes)
      .S("ioScope", m.IOScope)
      .OptI("storageBytesDelta", m.StorageBytesDelta)
      .S("storageScope", m.StorageScope)
      .Done();
}

// Each absent measurement is left out here, unlike the null used for usage and cost. With none set
// the result is an empty object, which decodes back to a present Instrumentation with three empty
// slots.
json::Value J(const Instrumentation& in) {
  Out o;
  if (in.Start) o.V("start", J(*in.Start));
  if (in.Fingerprint) o.V("fingerprint", J(*in.Fingerprint));
  if (in.Finish) o.V("finish", J(*in.Finish));
  return o.Done();
}

json::Value J(const Execution& e) {
  Out o;
  o.S("id", e.ID).S("taskId", e.TaskID).S("attemptId", e.AttemptID);
  o.SOmit("parentId", e.ParentID).SOmit("sessionId", e.SessionID);
  o.S("taskType", e.TaskType).S("cohort", e.Cohort).SOmit("taskRevision", e.TaskRevision);
  o.SOmit("experimentId", e.ExperimentID).SOmit("variant", e.Variant).IOmit("trial", e.Trial);
  o.SOmit("track", e.Track).V("agent", J(e.Agent));
  // Three cases stay apart: skills never set is null, a known empty list is [], and otherwise the
  // identities follow in their given order. The order is part of the bytes, so the list is not
  // sorted.
  if (e.Skills) {
    json::Array skills;
    for (const Identity& s : *e.Skills) skills.push_back(J(s));
    o.V("skills", json::Value(std::move(skills)));
  } else {
    o.V("skills", nullptr);
  }
  o.S("exposure", e.Exposure).S("runtime", e.Runtime).SOmit("runtimeVersion", e.RuntimeVersion);
  o.SOmit("model", e.Model).SOmit("requestedModel", e.RequestedModel);
  o.SOmit("provider", e.Provider).SOmit("effort", e.Effort);
  o.SOmit("harnessRevision", e.HarnessRevision).SOmit("environmentRevision", e.EnvironmentRevision);
  o.S("source", e.Source).S("parserVersion", e.ParserVersion).S("provenance", e.Provenance);
  o.S("state", e.State).I("startedAt", e.StartedAt).OptI("endedAt", e.EndedAt);
  o.OptI("waitMs", e.WaitMS).V("usage", J(e.Usage)).V("cost", J(e.Cost));
  o.OptI("costBudgetMicros", e.CostBudgetMicros).OptI("timeBudgetMs", e.TimeBudgetMS);
  // Omitted rather than null when absent, so a record without instrumentation has the same bytes
  // as if the member did not exist.
  if (e.Instrumentation) o.V("instrumentation", J(*e.Instrumentation));
  return o.Done();
}

json::Value J(const GraderMeasurement& g) {
  return Out()
      .S("state", g.State)
      .I("startedAt", g.StartedAt)
      .I("endedAt", g.EndedAt)
      .I("durationMs", g.DurationMS)
      .SOmit("model", g.Model)
      .SOmit("provider", g.Provider)
      .V("usage", J(g.Usage))
      .V("cost", J(g.Cost))
      .Done();
}

json::Value J(const Evaluation& e) {
  Out o;
  o.S("id", e.ID).S("executionId", e.ExecutionID).S("kind", e.Kind).S("evaluator", e.Evaluator);
  o.S("evaluatorRevision", e.EvaluatorRevision).S("rubric", e.Rubric);
  // Written as null when there is no verdict, so "not judged" cannot be read as a rejection or,
  // for quality below, as a score of 0.
  o.V("accepted", e.Accepted ? json::Value(*e.Accepted) : json::Value(nullptr));
  o.V("quality", e.Quality ? json::Value(*e.Quality) : json::Value(nullptr));
  o.S("evidenceKind", e.EvidenceKind).S("evidenceId", e.EvidenceID).I("createdAt", e.CreatedAt);
  if (e.Grader) o.V("grader", J(*e.Grader));
  return o.Done();
}

json::Value J(const Consent& c) {
  return Out()
      .B("collection", c.Collection)
      .B("sharing", c.Sharing)
      .S("policyVersion", c.PolicyVersion)
      .I("updatedAt", c.UpdatedAt)
      .Done();
}

// ---- decoding ----

class In {
 public:
  // Keeps a reference to v, so the value must outlive the reader. The error set for a non-object
  // also guards Get, which would otherwise call as_object() on the wrong type.
  explicit In(const json::Value& v) : v_(v) {
    if (!v.is_object()) err_ = Error::New("effectiveness: a record is not a JSON object");
  }
  const Error& err() const { return err_; }
  // An absent or null member leaves *out untouched, so the caller's initial value acts as the
  // default. DecodeConsent depends on this to decode over existing settings.
  void S(const char* k, std::string* out) {
    const json::Value* m = Get(k);
    if (m == nullptr || m->is_null()) return;
    if (!m->is_string()) return Bad(k);
    *out = m->as_string();
  }
  void I(const char* k, int64_t* out) {
    const json::Value* m = Get(k);
    if (m == nullptr || m->is_null()) return;
    if (!m->GetInt64(out)) return Bad(k);
  }
  void OptI(const char* k, std::optional<int64_t>* out) {
    const json::Value* m = Get(k);
    if (m == nullptr || m->is_null()) return;
    // Reads into a local first, so a member of the wrong type leaves the optional as it was.
    int64_t v = 0;
    if (!m->GetInt64(&v)) return Bad(k);
    *out = v;
  }
  void B(const char* k, bool* out) {
    const json::Value* m = Get(k);
    if (m == nullptr || m->is_null()) return;
    if (!m->is_bool()) return Bad(k);
    *out = m->as_bool();
  }
  // The member as an object to decode, or none when absent or null.
  const json::Value* Obj(const char* k) {
    const json::Value* m = Get(k);
    if (m == nullptr || m->is_null()) return nullptr;
    // A wrong type is recorded and also returned as nullptr, so the caller skips the nested decode
    // and the error comes out at its final err() check.
    if (!m->is_object()) {
      Bad(k);
      return nullptr;
    }
    return m;
  }
  // Records are read in the order they were written, so the member after
  // the last one found is tried first; one out of order is searched for.
  const json::Value* Get(const char* k) {
    // After the first error each lookup finds nothing, which turns the remaining reads into no-ops
    // and keeps as_object() from being reached for a non-object.
    if (err_) return nullptr;
    const std::vector<json::Member>& members = v_.as_object().members();
    // The position moves only when a member is found. With members id, taskType and reads of id,
    // parentId, taskType, the missing parentId leaves the position at 1, so taskType is still
    // matched at once.
    if (next_ < members.size() && members[next_].first == k) return &members[next_++].second;
    // The search starts from the first member, so input in a foreign order decodes too. Continuing
    // after the hit lets the fast path resume from there.
    for (size_t i = 0; i < members.size(); ++i)
      if (members[i].first == k) {
        next_ = i + 1;
        return &members[i].second;
      }
    return nullptr;
  }
  // Keeps the first error only. The message names the member itself and not its path, so a bad
  // "input" inside "usage" is reported as "input".
  void Bad(const char* k) {
    if (!err_) err_ = Errorf("effectiveness: member {} has the wrong type", strutil::Quote(k));
  }
  // Carries a nested reader's error up to its parent. Without this call a bad nested member would
  // go unnoticed, because the entry points check only the outermost reader.
  void Take(const Error& e) {
    if (!err_ && e) err_ = e;
  }

 private:
  const json::Value& v_;
  Error err_;
  size_t next_ = 0;
};

// Returns whatever was read even after an error; the parent's err() tells whether the result may
// be used.
Identity IdentityFrom(const json::Value& v, In& parent) {
  In in(v);
  Identity i;
  in.S("id", &i.ID);
  in.S("revision", &i.Revision);
  in.S("projectionRevision", &i.ProjectionRevision);
  in.S("kitVersion", &i.KitVersion);
  parent.Take(in.err());
  return i;
}

// Takes the pointer from In::Obj directly: nullptr stands for absent, null or wrongly typed, and
// the last of these has already been recorded in the parent.
std::optional<Usage> UsageFrom(const json::Value* v, In& parent) {
  if (v == nullptr) return std::nullopt;
  In in(*v);
  Usage u;
  in.I("input", &u.Input);
  in.I("output", &u.Output);
  in.I("cacheRead", &u.CacheRead);
  in.I("cacheWrite", &u.CacheWrite);
  in.I("reasoning", &u.Reasoning);
  parent.Take(in.err());
  return u;
}

std::optional<Cost> CostFrom(const json::Value* v, In& parent) {
  if (v == nullptr) return std::nullopt;
  In in(*v);
  Cost c;
  in.I("micros", &c.Micros);
  in.S("currency", &c.Currency);
  in.S("kind", &c.Kind);
  in.S("priceVersion", &c.PriceVersion);
  parent.Take(in.err());
  return c;
}

std::optional<ResourceMeasurement> MeasurementFrom(const json::Value* v, In& parent) {
  if (v == nullptr) return std::nullopt;
  In in(*v);
  ResourceMeasurement m;
  in.S("scope", &m.Scope);
  in.S("coverage", &m.Coverage);
  in.OptI("wallMicros", &m.WallMicros);
  in.OptI("cpuUserMicros", &m.CPUUserMicros);
  in.OptI("cpuSystemMicros", &m.CPUSystemMicros);
  in.S("cpuScope", &m.CPUScope);
  in.OptI("logicalReadBytes", &m.LogicalReadBytes);
  in.OptI("logicalWriteBytes", &m.LogicalWriteBytes);
  in.S("ioScope", &m.IOScope);
  in.OptI("storageBytesDelta", &m.StorageBytesDelta);
  in.S("storageScope", &m.StorageScope);
  parent.Take(in.err());
  return m;
}

Result<json::Value> Parse(std::string_view text) {
  auto v = json::Decode(text);
  // Puts the module's prefix on a syntax error, so it reads like the other failures from the
  // decoders.
  if (!v.ok()) return Errorf("effectiveness: decode record: {}", v.error());
  return v;
}

// Reads the members in the order J(const Execution&) writes them, which keeps In on its fast path.
// A new member belongs at the same place in both, and in the strict name table.
Execution ExecutionFrom(const json::Value& v, In& in) {
  Execution e;
  in.S("id", &e.ID);
  in.S("taskId", &e.TaskID);
  in.S("attemptId", &e.AttemptID);
  in.S("parentId", &e.ParentID);
  in.S("sessionId", &e.SessionID);
  in.S("taskType", &e.TaskType);
  in.S("cohort", &e.Cohort);
  in.S("taskRevision", &e.TaskRevision);
  in.S("experimentId", &e.ExperimentID);
  in.S("variant", &e.Variant);
  in.I("trial", &e.Trial);
  in.S("track", &e.Track);
  if (const json::Value* a = in.Obj("agent")) e.Agent = IdentityFrom(*a, in);
  // Uses Get rather than Obj because the value should be an array. Absent or null leaves Skills
  // unset.
  if (const json::Value* s = in.Get("skills"); s != nullptr && !s->is_null()) {
    if (!s->is_array()) {
      in.Bad("skills");
    } else {
      // Creates the list before looking at the elements, so [] decodes to a present, empty list
      // and encodes back to [] instead of null.
      e.Skills.emplace();
      for (const json::Value& x : s->as_array()) {
        // Checked here so that the error names "skills"; the In made by IdentityFrom would only
        // say that a record is not an object.
        if (!x.is_object()) {
          in.Bad("skills");
          break;
        }
        e.Skills->push_back(IdentityFrom(x, in));
      }
    }
  }
  in.S("exposure", &e.Exposure);
  in.S("runtime", &e.Runtime);
  in.S("runtimeVersion", &e.RuntimeVersion);
  in.S("model", &e.Model);
  in.S("requestedModel", &e.RequestedModel);
  in.S("provider", &e.Provider);
  in.S("effort", &e.Effort);
  in.S("harnessRevision", &e.HarnessRevision);
  in.S("environmentRevision", &e.EnvironmentRevision);
  in.S("source", &e.Source);
  in.S("parserVersion", &e.ParserVersion);
  in.S("provenance", &e.Provenance);
  in.S("state", &e.State);
  in.I("startedAt", &e.StartedAt);
  in.OptI("endedAt", &e.EndedAt);
  in.OptI("waitMs", &e.WaitMS);
  e.Usage = UsageFrom(in.Obj("usage"), in);
  e.Cost = CostFrom(in.Obj("cost"), in);
  in.OptI("costBudgetMicros", &e.CostBudgetMicros);
  in.OptI("timeBudgetMs", &e.TimeBudgetMS);
  if (const json::Value* i = in.Obj("instrumentation")) {
    // The three measurements report to this inner reader, and its first error is then passed to
    // the outer one in a single step.
    In ii(*i);
    Instrumentation ins;
    ins.Start = MeasurementFrom(ii.Obj("start"), ii);
    ins.Fingerprint = MeasurementFrom(ii.Obj("fingerprint"), ii);
    ins.Finish = MeasurementFrom(ii.Obj("finish"), ii);
    in.Take(ii.err());
    e.Instrumentation = ins;
  }
  (void)v;
  return e;
}

// ---- validation ----

Error ValidateUsageCost(const std::optional<Usage>& u, const std::optional<Cost>& c) {
  // Each count is checked on its own against 0 to kCeiling; no sum is formed, so nothing can
  // overflow.
  if (u) {
    for (int64_t x : {u->Input, u->Output, u->CacheRead, u->CacheWrite, u->Reasoning})
      if (x < 0 || x > kCeiling) return Fail("effectiveness: invalid usage");
  }
  if (c) {
    // An estimate must name the price version it was computed from, while a billed cost may leave
    // it empty. So kind "estimate" with an empty PriceVersion fails, and "billed" with the same
    // passes.
    bool ok = c->Micros >= 0 && c->Micros <= kCeiling && c->Currency == "USD" &&
              OneOf(c->Kind, {"billed", "estimate"}) && IsOptionalToken(c->PriceVersion) &&
              (c->Kind != "estimate" || !c->PriceVersion.empty());
    if (!ok) return Fail("effectiveness: invalid cost or unversioned estimate");
  }
  return {};
}

// Accepts an identity whose fields are all empty, which is how an unset Agent looks. Skills need
// an id, and Execution::Validate adds that rule itself.
Error ValidateIdentity(const Identity& i) {
  if (!IsOptionalToken(i.ID) || !IsRevision(i.Revision) || !IsRevision(i.ProjectionRevision) ||
      !IsOptionalToken(i.KitVersion))
    return Fail("effectiveness: invalid artifact identity");
  return {};
}

Error ValidateMeasurement(const ResourceMeasurement& m) {
  // The last three scopes are fixed phrases compared whole, so changing the wording at the
  // producer without changing it here makes its measurements fail.
  bool words = OneOf(m.Scope, {"native-file-collection", "native-root-collection",
                               "managed-start", "managed-finish", "managed-fingerprint"}) &&
               OneOf(m.Coverage, {"primary-operation", "primary-operation-excludes-self-report"}) &&
               m.CPUScope == "process-wide-window-includes-concurrent-work" &&
               m.IOScope == "source-read-and-submitted-record-json-not-disk" &&
               m.StorageScope == "shared-db-wal-shm-file-length-window";
  if (!words) return Fail("effectiveness: invalid resource measurement scope");
  // StorageBytesDelta is not in this list because a difference can be negative, for example when
  // files shrink during the window.
  for (const auto& v : {m.WallMicros, m.CPUUserMicros, m.CPUSystemMicros, m.LogicalReadBytes,
                        m.LogicalWriteBytes})
    if (v && *v < 0) return Fail("effectiveness: invalid resource measurement");
  return {};
}

Error ValidateInstrumentation(const std::optional<Instrumentation>& in) {
  if (!in) return {};
  // Pairs each slot with the one scope it may carry. ValidateMeasurement alone would accept a
  // "managed-finish" measurement in the Start slot, or a native scope in any of them.
  const std::pair<const std::optional<ResourceMeasurement>*, const char*> slots[] = {
      {&in->Start, "managed-start"},
      {&in->Finish, "managed-finish"},
      {&in->Fingerprint, "managed-fingerprint"}};
  for (const auto& [m, scope] : slots) {
    if (!*m) continue;
    if ((*m)->Scope != scope) return Fail("effectiveness: mismatched instrumentation scope");
    ZV_TRY_STATUS(ValidateMeasurement(**m));
  }
  return {};
}

// Start and end may be equal, so a grader that finishes within one clock tick passes. Usage and
// cost follow the same limits as an execution's.
Error ValidateGrader(const GraderMeasurement& g) {
  bool ok = OneOf(g.State, {"completed", "failed", "timeout", "cancelled",
                            "infrastructure-error"}) &&
            g.StartedAt > 0 && g.EndedAt >= g.StartedAt && g.DurationMS >= 0 &&
            IsOptionalToken(g.Model) && IsOptionalToken(g.Provider);
  if (!ok) return Fail("effectiveness: invalid grader measurement");
  return ValidateUsageCost(g.Usage, g.Cost);
}

}  // namespace

bool IsToken(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // The first character must be a letter or digit, so "a:b" passes and ":a" fails. Bytes outside
    // ASCII match neither test, and the string_view excludes the literal's terminator, so an
    // embedded NUL is refused as well.
    if (i == 0 ? !alnum : !(alnum || std::string_view("._:@+-").find(static_cast<char>(c)) !=
                                         std::string_view::npos))
      return false;
  }
  return true;
}

bool IsOptionalToken(std::string_view s) { return s.empty() || IsToken(s); }

// Upper-case hex is refused, so one digest has a single spelling and can be compared as a plain
// string.
bool IsRevision(std::string_view s) {
  if (s.empty()) return true;
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Maps both spellings of a skill to one key: "zv:lint" and "zv-lint" both give "zv-lint". Only the
// leading prefix changes; later colons stay.
std::string FoldSkillID(std::string_view id) {
  if (strutil::HasPrefix(id, "zv:")) return "zv-" + std::string(id.substr(3));
  return std::string(id);
}

// Initialised by position, so the order must follow the fields of Consent; the two leading bools
// could be swapped without a type error.
Consent DefaultConsent() { return Consent{false, false, "1", 0}; }

Error Execution::Validate() const {
  for (const std::string* t : {&ID, &TaskID, &AttemptID, &TaskType, &Cohort, &Runtime,
                               &ParserVersion})
    if (!IsToken(*t))
      return Fail(
          "effectiveness: execution requires opaque identity, task type, cohort, runtime and "
          "parser version");
  for (const std::string* t : {&ParentID, &SessionID, &ExperimentID, &Variant, &RuntimeVersion,
                               &Model, &RequestedModel, &Provider, &Effort, &Track})
    if (!IsOptionalToken(*t)) return Fail("effectiveness: invalid execution metadata");
  // ID is already known to be non-empty here, so an empty ParentID cannot equal it and a root
  // execution passes.
  if (ParentID == ID || !IsRevision(TaskRevision) || !IsRevision(HarnessRevision) ||
      !IsRevision(EnvironmentRevision) || Trial < 0)
    return Fail("effectiveness: invalid execution relationship or revision");
  if (!OneOf(Source, {"managed", "native", "import", "benchmark"}) ||
      !OneOf(Provenance, {"direct", "inferred", "partial"}) ||
      !OneOf(Exposure, {"invoked", "loaded", "observed"}) ||
      !OneOf(State, {"running", "completed", "failed", "cancelled", "timeout",
                     "infrastructure-error"}))
    return Fail("effectiveness: unknown execution classification");
  // A running execution must have no end time, but a finished state may lack one. StartedAt must
  // be positive, so the default 0 counts as unset and fails.
  bool timing = StartedAt > 0 && (!EndedAt || *EndedAt >= StartedAt) &&
                (State != "running" || !EndedAt) && (!WaitMS || *WaitMS >= 0) &&
                (!CostBudgetMicros || *CostBudgetMicros >= 0) && (!TimeBudgetMS || *TimeBudgetMS >= 0);
  if (!timing) return Fail("effectiveness: invalid timing or budget");
  if ((CostBudgetMicros && *CostBudgetMicros > kCeiling) || (TimeBudgetMS && *TimeBudgetMS > kCeiling))
    return Fail("effectiveness: budget exceeds supported range");
  // Relies on the timing check above, which ensures a positive start and an end no earlier, so the
  // subtraction neither overflows nor goes negative. With start 1000 and end 5000, a wait of 4000
  // passes and 4001 fails.
  if (WaitMS && EndedAt && *WaitMS > *EndedAt - StartedAt)
    return Fail("effectiveness: wait exceeds elapsed time");
  ZV_TRY_STATUS(ValidateIdentity(Agent));
  if (Skills) {
    if (Skills->size() > 64) return Fail("effectiveness: too many skill identities");
    // Uniqueness is judged on the folded id, so a list with both "zv:lint" and "zv-lint" is
    // refused although the strings differ. The stored ids keep their own spelling.
    std::set<std::string> seen;
    for (const Identity& s : *Skills) {
      ZV_TRY_STATUS(ValidateIdentity(s));
      std::string key = FoldSkillID(s.ID);
      if (s.ID.empty() || !seen.insert(key).second)
        return Fail("effectiveness: empty or duplicate skill identity");
    }
  }
  ZV_TRY_STATUS(ValidateInstrumentation(Instrumentation));
  return ValidateUsageCost(Usage, Cost);
}

Error Evaluation::Validate() const {
  for (const std::string* t : {&ID, &ExecutionID, &Evaluator, &EvaluatorRevision, &Rubric,
                               &EvidenceID})
    if (!IsToken(*t))
      return Fail(
          "effectiveness: evaluation requires identity, evaluator revision, rubric and evidence");
  if (CreatedAt <= 0)
    return Fail(
        "effectiveness: evaluation requires identity, evaluator revision, rubric and evidence");
  if (!OneOf(Kind, {"human", "code", "model"}) ||
      !OneOf(EvidenceKind, {"tests", "artifact", "review", "user", "rubric"}))
    return Fail("effectiveness: invalid evaluation provenance");
  // The isfinite test is needed for NaN, which compares false with both bounds and would otherwise
  // pass. 0 and 1 themselves are allowed.
  if (Quality && (!std::isfinite(*Quality) || *Quality < 0 || *Quality > 1))
    return Fail("effectiveness: quality must be between zero and one");
  if (Grader) {
    ZV_TRY_STATUS(ValidateGrader(*Grader));
    // These three states mean that grading did not finish. "failed" is not among them, so a failed
    // grader may come with a verdict or without one.
    if (OneOf(Grader->State, {"timeout", "cancelled", "infrastructure-error"}) &&
        (Accepted || Quality))
      return Fail("effectiveness: unfinished grader cannot supply a verdict");
    if (CreatedAt < Grader->EndedAt)
      return Fail("effectiveness: grader measurement follows evaluation");
  }
  // A missing verdict is accepted only when a grader is present and its state is not "completed".
  // An evaluation without a grader, or with a completed one, must give Accepted, Quality or both.
  if (!Accepted && !Quality && !(Grader && Grader->State != "completed"))
    return Fail("effectiveness: evaluation has no verdict");
  return {};
}

Error Batch::Validate() const {
  // The limit covers both lists together and is tested before any record, so an oversized batch
  // fails without the cost of validating it. Exactly 10000 records pass.
  if (Executions.size() + Evaluations.size() > 10000)
    return Fail("effectiveness: batch exceeds 10000 records");
  for (const Execution& e : Executions) ZV_TRY_STATUS(e.Validate());
  for (const Evaluation& e : Evaluations) ZV_TRY_STATUS(e.Validate());
  return {};
}

std::string Encode(const Execution& e) { return json::Compact(J(e)); }
std::string Encode(const Evaluation& e) { return json::Compact(J(e)); }
std::string Encode(const Consent& c) { return json::Compact(J(c)); }
std::string Encode(const ContributionRecord& c) {
  return json::Compact(Out()
                           .S("month", c.Month)
                           .S("digest", c.Digest)
                           .S("payload", c.Payload)
                           .S("status", c.Status)
                           .I("submittedAt", c.SubmittedAt)
                           .Done());
}

// Returns a value instead of text, so the snapshot can be embedded in a larger document. Both
// lists are written as arrays even when empty.
json::Value ToJSON(const Snapshot& s) {
  json::Array ex, ev;
  for (const Execution& e : s.Executions) ex.push_back(J(e));
  for (const Evaluation& e : s.Evaluations) ev.push_back(J(e));
  return Out()
      .V("executions", json::Value(std::move(ex)))
      .V("evaluations", json::Value(std::move(ev)))
      .V("consent", J(s.Consent))
      .B("truncated", s.Truncated)
      .Done();
}

Result<Execution> DecodeExecution(std::string_view text) {
  ZV_ASSIGN_OR_RETURN(json::Value v, Parse(text));
  In in(v);
  if (in.err()) return in.err();
  Execution e = ExecutionFrom(v, in);
  if (in.err()) return in.err();
  return e;
}

// Checks types but not meaning: a quality of 7 or an unknown kind decodes here and is refused by
// Evaluation::Validate.
Result<Evaluation> DecodeEvaluation(std::string_view text) {
  ZV_ASSIGN_OR_RETURN(json::Value v, Parse(text));
  In in(v);
  if (in.err()) return in.err();
  Evaluation e;
  in.S("id", &e.ID);
  in.S("executionId", &e.ExecutionID);
  in.S("kind", &e.Kind);
  in.S("evaluator", &e.Evaluator);
  in.S("evaluatorRevision", &e.EvaluatorRevision);
  in.S("rubric", &e.Rubric);
  // Read through Get because null and absent must leave the verdict unset; false is a real verdict
  // and sets it.
  if (const json::Value* a = in.Get("accepted"); a != nullptr && !a->is_null()) {
    if (!a->is_bool()) in.Bad("accepted");
    else e.Accepted = a->as_bool();
  }
  if (const json::Value* q = in.Get("quality"); q != nullptr && !q->is_null()) {
    double d = 0;
    if (!q->GetDouble(&d)) in.Bad("quality");
    else e.Quality = d;
  }
  in.S("evidenceKind", &e.EvidenceKind);
  in.S("evidenceId", &e.EvidenceID);
  in.I("createdAt", &e.CreatedAt);
  if (const json::Value* g = in.Obj("grader")) {
    In gi(*g);
    GraderMeasurement gm;
    gi.S("state", &gm.State);
    gi.I("startedAt", &gm.StartedAt);
    gi.I("endedAt", &gm.EndedAt);
    gi.I("durationMs", &gm.DurationMS);
    gi.S("model", &gm.Model);
    gi.S("provider", &gm.Provider);
    gm.Usage = UsageFrom(gi.Obj("usage"), gi);
    gm.Cost = CostFrom(gi.Obj("cost"), gi);
    in.Take(gi.err());
    e.Grader = gm;
  }
  if (in.err()) return in.err();
  return e;
}

// Writes straight into the caller's object. On an error, members read before the bad one have
// already been replaced, so a caller that needs the old settings must keep a copy.
Error DecodeConsent(std::string_view text, Consent* into) {
  ZV_ASSIGN_OR_RETURN(json::Value v, Parse(text));
  In in(v);
  in.B("collection", &into->Collection);
  in.B("sharing", &into->Sharing);
  in.S("policyVersion", &into->PolicyVersion);
  in.I("updatedAt", &into->UpdatedAt);
  return in.err();
}

Result<ContributionRecord> DecodeContribution(std::string_view text) {
  ZV_ASSIGN_OR_RETURN(json::Value v, Parse(text));
  In in(v);
  // There is no early check as in DecodeExecution; if the text is not an object, the reads do
  // nothing and the final check returns the error.
  ContributionRecord c;
  in.S("month", &c.Month);
  in.S("digest", &c.Digest);
  in.S("payload", &c.Payload);
  in.S("status", &c.Status);
  in.I("submittedAt", &c.SubmittedAt);
  if (in.err()) return in.err();
  return c;
}

}  // namespace zv::effectivenessmodel
