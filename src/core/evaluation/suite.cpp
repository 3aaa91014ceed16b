/*
 * Turns a suite file into a Suite that has passed the limits a run depends on. Load reads the
 * text, decodes it, hands the value to ReadSuite, which fills the Suite member by member, and then
 * to CheckSuite. The readers deal only with member names and types; ranges, duplicates and missing
 * members are left to CheckSuite, so a Suite is not fit for use between the two steps. Variants
 * and identities are checked by placing them in a probe execution and validating that, which
 * leaves their rules with the execution model.
 */
#include <fmt/format.h>

#include <set>

#include "base/json/prefix.h"
#include "core/evaluation/evaluation.h"
#include "core/evaluation/internal.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/regular.h"

namespace zv::evaluation {

namespace em = effectivenessmodel;

namespace {

constexpr size_t kSuiteLimit = 2 * 1024 * 1024;

bool OneOf(std::string_view v, std::initializer_list<std::string_view> list) {
  for (std::string_view x : list)
    if (v == x) return true;
  return false;
}

// The probe execution a variant must fit: every rule of a recorded
// execution applied to the members the variant gives it.
em::Execution Probe(const Variant& v) {
  // Exposure, source, parser version, provenance and state are the values RunTrial gives a real
  // execution, so keep the two in step. The rest are fixed fillers, which leaves the variant's
  // members as the only part that differs between calls.
  em::Execution e;
  e.ID = e.TaskID = e.AttemptID = "probe";
  e.TaskType = e.Cohort = "eval";
  e.Exposure = "invoked";
  e.Source = "benchmark";
  e.ParserVersion = "1";
  e.Provenance = "direct";
  e.State = "running";
  e.StartedAt = 1;
  e.Runtime = v.Runtime;
  e.RuntimeVersion = v.RuntimeVersion;
  e.RequestedModel = v.RequestedModel;
  e.Agent = v.Agent;
  e.Skills = v.Skills;
  e.HarnessRevision = v.HarnessRevision;
  return e;
}

// The identity rules alone: an execution that differs from a valid probe
// only in its agent passes exactly when the identity does.
Error ValidateIdentity(const em::Identity& id) {
  // The runtime is filled in because Validate judges the whole execution. CheckSuite uses this for
  // skills too, each one standing in the agent's place.
  Variant v;
  v.Runtime = "probe";
  v.Agent = id;
  return Probe(v).Validate();
}

Error ReadIdentity(const json::Value& v, const std::string& path, em::Identity* out) {
  // The lambdas may capture by reference because the field list lives only for this call.
  return ReadObject(v, path,
                    {{"id", [&](const json::Value& x, const std::string& p) { return ReadString(x, p, &out->ID); }},
                     {"revision",
                      [&](const json::Value& x, const std::string& p) { return ReadString(x, p, &out->Revision); }},
                     {"projectionRevision",
                      [&](const json::Value& x, const std::string& p) {
                        return ReadString(x, p, &out->ProjectionRevision);
                      }},
                     {"kitVersion", [&](const json::Value& x, const std::string& p) {
                        return ReadString(x, p, &out->KitVersion);
                      }}});
}

Error ReadTask(const json::Value& v, const std::string& path, Task* t) {
  // The inner lambda copies the pointer, since it is called by ReadObject after s has returned.
  auto s = [](std::string* out) {
    return [out](const json::Value& x, const std::string& p) { return ReadString(x, p, out); };
  };
  return ReadObject(
      v, path,
      {{"id", s(&t->ID)},
       {"type", s(&t->Type)},
       {"cohort", s(&t->Cohort)},
       {"split", s(&t->Split)},
       {"fixture", s(&t->Fixture)},
       {"prompt", s(&t->Prompt)},
       {"grader", [t](const json::Value& x, const std::string& p) { return ReadStrings(x, p, &t->Grader); }},
       {"timeoutSeconds",
        [t](const json::Value& x, const std::string& p) { return ReadInt(x, p, &t->TimeoutSeconds); }},
       {"costBudgetMicros", [t](const json::Value& x, const std::string& p) -> Error {
          // Null has to be caught before ReadInt. ReadInt leaves its target alone on null, so n
          // would stay 0 and the task would get a budget of 0 instead of no budget.
          if (x.is_null()) {
            t->CostBudgetMicros.reset();
            return {};
          }
          int64_t n = 0;
          ZV_TRY_STATUS(ReadInt(x, p, &n));
          t->CostBudgetMicros = n;
          return {};
        }}});
}

Error ReadVariant(const json::Value& v, const std::string& path, Variant* var) {
  auto s = [](std::string* out) {
    return [out](const json::Value& x, const std::string& p) { return ReadString(x, p, out); };
  };
  return ReadObject(
      v, path,
      {{"id", s(&var->ID)},
       {"command",
        [var](const json::Value& x, const std::string& p) { return ReadStrings(x, p, &var->Command); }},
       {"runtime", s(&var->Runtime)},
       {"runtimeVersion", s(&var->RuntimeVersion)},
       {"requestedModel", s(&var->RequestedModel)},
       {"agent", [var](const json::Value& x, const std::string& p) { return ReadIdentity(x, p, &var->Agent); }},
       {"skills",
        [var](const json::Value& x, const std::string& p) {
          return ReadList(x, p, [var](const json::Value& e, const std::string& ep) {
            var->Skills.emplace_back();
            // The pointer to the new element holds only until the next emplace_back, which may
            // move the vector. Each element is therefore read completely before another is added.
            return ReadIdentity(e, ep, &var->Skills.back());
          });
        }},
       {"harnessRevision", s(&var->HarnessRevision)}});
}

Error ReadSuite(const json::Value& v, Suite* suite) {
  return ReadObject(
      v, "",
      {{"schemaVersion",
        [suite](const json::Value& x, const std::string& p) { return ReadInt(x, p, &suite->SchemaVersion); }},
       {"id", [suite](const json::Value& x, const std::string& p) { return ReadString(x, p, &suite->ID); }},
       {"revision",
        [suite](const json::Value& x, const std::string& p) { return ReadString(x, p, &suite->Revision); }},
       {"track", [suite](const json::Value& x, const std::string& p) { return ReadString(x, p, &suite->Track); }},
       {"trials", [suite](const json::Value& x, const std::string& p) { return ReadInt(x, p, &suite->Trials); }},
       {"tasks",
        [suite](const json::Value& x, const std::string& p) {
          // Cleared here because ReadList only hands over elements and this callback appends them.
          // A null value therefore ends with no tasks, which CheckSuite refuses.
          suite->Tasks.clear();
          return ReadList(x, p, [suite](const json::Value& e, const std::string& ep) {
            suite->Tasks.emplace_back();
            return ReadTask(e, ep, &suite->Tasks.back());
          });
        }},
       {"variants", [suite](const json::Value& x, const std::string& p) {
          suite->Variants.clear();
          return ReadList(x, p, [suite](const json::Value& e, const std::string& ep) {
            suite->Variants.emplace_back();
            return ReadVariant(e, ep, &suite->Variants.back());
          });
        }}});
}

Error CheckSuite(const Suite& s) {
  const size_t tasks = s.Tasks.size(), variants = s.Variants.size();
  // The order matters: each count is bounded before the product is formed, so the product is at
  // most 100 * 1000 * 20 = 2000000 and cannot overflow. The product is the number of trials
  // RunSuite would run. For example, 5 trials of 100 tasks with 20 variants give exactly 10000 and
  // pass, while 6 trials give 12000 and fail.
  const bool ok = s.SchemaVersion == 1 && em::IsToken(s.ID) && em::IsToken(s.Revision) &&
                  s.Trials >= 1 && s.Trials <= 100 && tasks >= 1 && tasks <= 1000 &&
                  variants >= 2 && variants <= 20 &&
                  static_cast<uint64_t>(s.Trials) * tasks * variants <= 10000;
  if (!ok) return Error::New("invalid or excessive evaluation suite");
  if (!OneOf(s.Track, {"common-capability", "native-best"}))
    return Error::New("track must be common-capability or native-best");
  std::set<std::string> task_ids;
  for (const Task& t : s.Tasks) {
    // The insert both tests and records the id, so a second task with the same id fails here. The
    // grader must be known to be non-empty before the next check reads its first element.
    const bool first = em::IsToken(t.ID) && task_ids.insert(t.ID).second && em::IsToken(t.Type) &&
                       em::IsToken(t.Cohort) && t.TimeoutSeconds >= 1 && t.TimeoutSeconds <= 3600 &&
                       !t.Grader.empty() && !t.Prompt.empty() &&
                       OneOf(t.Split, {"regression", "holdout"});
    if (!first) return Error::New("invalid task, grader, split or timeout");
    // A missing budget passes and so does 0; a budget that is present must lie between 0 and
    // 1000000000000. The prompt limit counts bytes, not characters.
    const bool second = !t.Fixture.empty() && !t.Grader[0].empty() && t.Prompt.size() <= 1048576 &&
                        (!t.CostBudgetMicros ||
                         (*t.CostBudgetMicros >= 0 && *t.CostBudgetMicros <= 1'000'000'000'000));
    if (!second) return Error::New("invalid fixture, command, prompt or budget");
    // Two names that are tokens alone may not form one when joined. RunTrial stores the cohort and
    // split joined this way as the execution's cohort, so the joined form is tested before a trial
    // starts.
    if (!em::IsToken(t.Cohort + "-" + t.Split) || !em::IsToken("suite-" + s.ID))
      return Error::New("suite identifiers too long");
  }
  std::set<std::string> variant_ids;
  for (const Variant& v : s.Variants) {
    // The command must have at least one element before its first one is read below. At least two
    // variants were required above, and their ids must differ.
    if (!em::IsToken(v.ID) || !variant_ids.insert(v.ID).second || !em::IsToken(v.Runtime) ||
        v.Command.empty())
      return Error::New("invalid or duplicate variant");
    if (v.Command[0].empty()) return Error::New("empty variant command");
    ZV_TRY_STATUS(Probe(v).Validate());
    // The runner passes arguments to execve as C strings, which end at the first zero byte. An
    // argument holding one would reach the command cut short.
    for (const std::string& arg : v.Command)
      if (arg.find('\0') != std::string::npos) return Error::New("invalid command argument");
    ZV_TRY_STATUS(ValidateIdentity(v.Agent));
    for (const em::Identity& skill : v.Skills) ZV_TRY_STATUS(ValidateIdentity(skill));
  }
  return {};
}

}  // namespace

Result<Suite> Load(const std::string& path) {
  ZV_ASSIGN_OR_RETURN(fsutil::File f, fsutil::OpenRegularNoFollow(path));
  // Bytes past the limit are never read: a document not ended by then fails
  // to decode.
  ZV_ASSIGN_OR_RETURN(std::string text, f.ReadAll(kSuiteLimit));
  size_t end = 0;
  ZV_ASSIGN_OR_RETURN(json::Value doc, json::DecodePrefix(text, &end));
  // DecodePrefix stops after one document and sets end to where it stopped, so anything left over
  // in the text has to be refused here.
  if (end < text.size()) return Error::New("suite contains trailing data");
  Suite suite;
  ZV_TRY_STATUS(ReadSuite(doc, &suite));
  ZV_TRY_STATUS(CheckSuite(suite));
  return suite;
}

}  // namespace zv::evaluation
