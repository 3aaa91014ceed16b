/*
 * Describes the request state of six consumers as tables of fields, rules and legacy answers, and
 * words the errors for a state that does not fit. Defs() holds the tables in nested form; Build
 * flattens one into a ConsumerSchema whose paths look like catalog[].id. DecodeState runs the
 * strict reader and the caller's typed read, then maps a failure back through PathFor and
 * ExpectedFor to a RequestError. ToError wraps that record in an Error, from which RequestErrorOf
 * can take it out again.
 */
#include "install/semanticdecision/schemas.h"

#include <algorithm>

#include <re2/re2.h>

#include "base/strutil/strutil.h"
#include "install/semanticdecision/profiles.h"
#include "install/semanticdecision/request.h"

namespace zv::semanticdecision {
namespace {

constexpr std::string_view kHelpLine =
    "Run `zv eval decision --help` for each consumer's state fields, types and legacy answers; add "
    "--validate-only to check a request offline.";

// A state record as the schema sees it: each member's JSON name and type,
// and the members of a list of records.
struct FieldDesc {
  std::string Name;
  std::string Type;
  std::vector<FieldDesc> Sub;
};

struct ConsumerDef {
  std::string Consumer;
  std::vector<FieldDesc> State;
  std::string Shape;
  // Keyed by the full flattened path, such as "catalog[].id" or "[].id". A key that matches no
  // path is ignored without an error, so a renamed field needs its rule key renamed too.
  std::map<std::string, std::string> Rules;
  std::vector<LegacySchema> Legacy;  // fixed entries; empty when derived
};

std::string OneOf(const std::vector<std::string>& words) { return "one of " + strutil::Join(words, "|"); }

const std::vector<FieldDesc>& RoutingCatalogFields() {
  static const std::vector<FieldDesc> f = {{"id", "string", {}},
                                           {"name", "string", {}},
                                           {"description", "string", {}},
                                           {"when_to_use", "string", {}},
                                           {"keywords", "array of string", {}}};
  return f;
}

std::string SortedJoin(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  return strutil::Join(keys, "|");
}

// The allowed text of a question: option keys in byte order, or the rubric
// in its own order.
std::string AllowedOf(const Question& q) {
  // A rubric runs from lowest to highest, so sorting it would lose its meaning; option keys have
  // no such order.
  if (q.Kind == kKindScore) return strutil::Join(q.Rubric, "|");
  std::vector<std::string> keys;
  for (const auto& [k, d] : q.Criteria) keys.push_back(k);
  return SortedJoin(keys);
}

// Replaces a leading "g", digits and "-" by "g<N>-".
std::string GroupPlaceholder(std::string_view key) {
  // The anchor limits the match to the start: "g12-a" becomes "g<N>-a", while "ag1-b" stays as it
  // is. LegacyFor takes an unchanged result to mean that the key has no group prefix.
  static const RE2 re("^g[0-9]+-");
  std::string s(key);
  RE2::Replace(&s, re, "g<N>-");
  return s;
}

// Gives one entry per question, in question order. With group_keys, numbered ids take their
// placeholder form, so one sample group can stand for other group numbers.
std::vector<LegacySchema> FromQuestions(const std::vector<Question>& qs, bool group_keys) {
  std::vector<LegacySchema> out;
  for (const Question& q : qs) out.push_back({group_keys ? GroupPlaceholder(q.ID) : q.ID, AllowedOf(q)});
  return out;
}

// Derives the legacy entries from a profile built for a minimal state with one group, so they
// follow the builder's own questions. If the builder refuses the sample, the list is empty and
// ConsumerSchemaJSON writes legacy as null.
std::vector<LegacySchema> TestImpactLegacy() {
  Result<Request> sample = BuildTestImpactProfile(
      R"({"changed_paths":[],"groups":[{"id":"g","owned_paths":[],"mandatory":false,"critical":false,"class":"serial-global"}]})");
  if (!sample.ok()) return {};
  return FromQuestions(sample->Questions, true);
}

// Filled once, on the first call. The entry order is the order that DecisionSchemas and
// ConsumerList report. Rule texts only describe limits: nothing in this code checks a state
// against them, so the checks and the texts have to be changed together.
const std::vector<ConsumerDef>& Defs() {
  static const std::vector<ConsumerDef> defs = [] {
    std::vector<ConsumerDef> d;
    d.push_back({"domain-routing",
                 {{"summary", "string", {}},
                  {"catalog", "array of object", {{"id", "string", {}}, {"description", "string", {}}}}},
                 "object",
                 {{"summary", "required, non-blank, at most 2000 bytes"},
                  {"catalog", "1 to 15 entries"},
                  {"catalog[].id", "unique, matches ^[a-z][a-z0-9-]{0,63}$, not none"},
                  {"catalog[].description", "required, non-blank, at most 500 bytes"}},
                 {{"domain", "none or one state.catalog[].id"}}});
    // The one state here that is an array, so its paths start with "[]." and its rule key is
    // "[].id". The legacy key in angle brackets stands for whatever ids the state holds; LegacyFor
    // allows that because it is the sole entry.
    d.push_back({"e2e-classification",
                 {{"id", "string", {}},
                  {"global_mutation", "boolean", {}},
                  {"process_mutation", "boolean", {}},
                  {"external_runtime", "boolean", {}},
                  {"harness_calls", "boolean", {}},
                  {"unknown_effects", "boolean", {}}},
                 "array of 1 to 8 objects",
                 {{"[].id", "unique, matches ^[a-z][a-z0-9-]{0,63}$"}},
                 {{"<state[].id>", SortedJoin(ExecutionClasses())}}});
    // The legacy entries are read from the question list itself, so their keys and allowed answers
    // follow any change to it.
    d.push_back({"fix-complexity",
                 {{"summary", "string", {}},
                  {"changed_files", "integer", {}},
                  {"root_cause_confirmed", "boolean", {}},
                  {"architecture_decision", "boolean", {}},
                  {"security_sensitive", "boolean", {}}},
                 "object",
                 {{"summary", "required, non-blank, at most 2000 bytes"},
                  {"changed_files", "count of changed files, 0 to 100000; not a list of paths"}},
                 FromQuestions(FixComplexityQuestions(), false)});
    d.push_back({"orchestration-risk",
                 {{"task", "string", {}},
                  {"effect", "string", {}},
                  {"importance", "string", {}},
                  {"parallel", "boolean", {}}},
                 "object",
                 {{"task", OneOf(TaskKinds())},
                  {"effect", OneOf(EffectKinds())},
                  {"importance", OneOf(ImportanceLevels())}},
                 FromQuestions(OrchestrationRiskQuestions(), false)});
    d.push_back({"skill-routing-eval",
                 {{"catalog", "array of object", RoutingCatalogFields()},
                  {"cases", "array of object", {{"id", "string", {}}, {"prompt", "string", {}}}}},
                 "object",
                 {{"catalog", "2 to 127 entries"},
                  {"catalog[].id", "unique, matches ^[A-Za-z0-9][A-Za-z0-9_.:-]{0,63}$, not none"},
                  {"catalog[].name", "required, non-blank, at most 256 bytes"},
                  {"catalog[].description", "required, non-blank, at most 2048 bytes"},
                  {"catalog[].when_to_use", "optional, at most 2048 bytes"},
                  {"catalog[].keywords", "optional, at most 32 non-blank entries of at most 128 bytes"},
                  {"cases", "1 to 8 entries"},
                  {"cases[].id", "unique, matches ^[A-Za-z0-9][A-Za-z0-9_.:-]{0,63}$"},
                  {"cases[].prompt",
                   "required, non-blank, at most 1500 bytes; must not force a skill with $<name>, /<name> or a "
                   "namespaced name"}},
                 {{"<state.cases[].id>", "none or one state.catalog[].id"}}});
    d.push_back({"test-impact",
                 {{"changed_paths", "array of string", {}},
                  {"summary", "string", {}},
                  {"groups",
                   "array of object",
                   {{"id", "string", {}},
                    {"owned_paths", "array of string", {}},
                    {"dependencies", "array of string", {}},
                    {"mandatory", "boolean", {}},
                    {"critical", "boolean", {}},
                    {"class", "string", {}},
                    {"test_names", "array of string", {}},
                    {"co_changes", "integer", {}},
                    {"failures", "integer", {}}}}},
                 "object",
                 {{"changed_paths", "at most 4096 entries of at most 2048 bytes"},
                  {"summary", "optional, at most 2048 bytes"},
                  {"groups", "1 to 2 entries"},
                  {"groups[].id", "unique, non-empty, at most 128 bytes"},
                  {"groups[].owned_paths", "at most 4096 entries"},
                  {"groups[].dependencies", "optional, at most 1024 entries"},
                  {"groups[].class", OneOf(ExecutionClasses())},
                  {"groups[].test_names", "optional, at most 1024 entries"},
                  {"groups[].co_changes", "optional, 0 or more"},
                  {"groups[].failures", "optional, 0 or more"}},
                 TestImpactLegacy()});
    return d;
  }();
  return defs;
}

// Appends depth first, each list before its members, so the declared order is kept. With an empty
// prefix, catalog gives "catalog" and its member id gives "catalog[].id"; with the prefix "[].", a
// top-level id gives "[].id".
void AddFields(const std::vector<FieldDesc>& fields, const std::string& prefix, const ConsumerDef& def,
               std::vector<FieldSchema>* out) {
  for (const FieldDesc& f : fields) {
    // A member with no JSON name, or named "-", is left out together with its sub-members.
    if (f.Name.empty() || f.Name == "-") continue;
    const std::string path = prefix + f.Name;
    auto rule = def.Rules.find(path);
    out->push_back({path, f.Type, rule == def.Rules.end() ? std::string() : rule->second});
    if (!f.Sub.empty()) AddFields(f.Sub, path + "[].", def, out);
  }
}

ConsumerSchema Build(const ConsumerDef& def) {
  ConsumerSchema s;
  s.Consumer = def.Consumer;
  s.Shape = def.Shape;
  AddFields(def.State, def.Shape == "object" ? "" : "[].", def, &s.State);
  s.Legacy = def.Legacy;
  return s;
}

std::string Format(std::string_view pattern, std::string_view first, std::string_view second) {
  std::string out(pattern);
  size_t at = out.find("%s");
  if (at != std::string::npos) {
    out.replace(at, 2, first);
    // Searching on from behind the inserted text keeps a "%s" inside first from being taken for
    // the second mark.
    at = out.find("%s", at + first.size());
    if (at != std::string::npos) out.replace(at, 2, second);
  }
  return out;
}

Error Located(std::string reason, std::string location, std::string expected) {
  return ToError(RequestError{std::move(reason), std::move(location), std::move(expected)});
}

}  // namespace

// Tries ever looser matches: the exact key, the key with its group number replaced, then a lone
// placeholder entry. The caller's own key is returned in each case: with an entry "g<N>-a", asking
// for "g7-a" gives "g7-a" and that entry's answers.
std::pair<std::string, std::string> ConsumerSchema::LegacyFor(std::string_view key) const {
  for (const LegacySchema& l : Legacy)
    if (l.Key == key) return {l.Key, l.Allowed};
  const std::string placed = GroupPlaceholder(key);
  if (placed != key) {
    for (const LegacySchema& l : Legacy)
      if (l.Key == placed) return {std::string(key), l.Allowed};
  }
  // A single entry such as "<state.cases[].id>" stands for keys that depend on the state, so it
  // covers any key left over. With several entries it would be unclear which one applies.
  if (Legacy.size() == 1 && strutil::HasPrefix(Legacy[0].Key, "<")) return {std::string(key), Legacy[0].Allowed};
  return {std::string(key), "an answer this consumer defines"};
}

// Compares against each schema path with its brackets removed, because the reader leaves array
// positions out: "catalog[].id" becomes "catalog.id", and "[].id" becomes ".id" and then "id". The
// first match wins.
std::string ConsumerSchema::PathFor(std::string_view member_path) const {
  for (const FieldSchema& f : State) {
    std::string bare = strutil::ReplaceAll(f.Path, "[]", "");
    if (strutil::HasPrefix(bare, ".")) bare.erase(0, 1);
    if (bare == member_path) return f.Path;
  }
  return std::string(member_path);
}

// Takes the path in schema form, so a reader's path has to go through PathFor first. For
// fix-complexity, "summary" gives "string (required, non-blank, at most 2000 bytes)".
std::string ConsumerSchema::ExpectedFor(std::string_view field_path) const {
  for (const FieldSchema& f : State) {
    if (f.Path != field_path) continue;
    return f.Rule.empty() ? f.Type : f.Type + " (" + f.Rule + ")";
  }
  return Shape;
}

// Empty lists become null, not [], and a field without a rule has no rule member; readers of this
// output must handle both.
json::Value ConsumerSchemaJSON(const ConsumerSchema& s) {
  json::Array fields;
  for (const FieldSchema& f : s.State) {
    json::Object o{{"path", f.Path}, {"type", f.Type}};
    if (!f.Rule.empty()) o.Set("rule", f.Rule);
    fields.emplace_back(std::move(o));
  }
  json::Array legacy;
  for (const LegacySchema& l : s.Legacy) legacy.emplace_back(json::Object{{"key", l.Key}, {"allowed", l.Allowed}});
  return json::Object{{"consumer", s.Consumer},
                      {"state", s.Shape},
                      {"fields", s.State.empty() ? json::Value() : json::Value(std::move(fields))},
                      {"legacy", s.Legacy.empty() ? json::Value() : json::Value(std::move(legacy))}};
}

std::vector<ConsumerSchema> DecisionSchemas() {
  std::vector<ConsumerSchema> out;
  for (const ConsumerDef& d : Defs()) out.push_back(Build(d));
  return out;
}

// DecodeState and FieldError ignore the flag, so an unknown name still has to give a schema they
// can use.
std::pair<ConsumerSchema, bool> SchemaFor(std::string_view consumer) {
  for (const ConsumerDef& d : Defs())
    if (d.Consumer == consumer) return {Build(d), true};
  ConsumerSchema s;
  s.Consumer = std::string(consumer);
  s.Shape = "object";
  return {s, false};
}

std::string ConsumerList() {
  std::vector<std::string> names;
  for (const ConsumerDef& d : Defs()) names.push_back(d.Consumer);
  return OneOf(names);
}

// Each pattern takes Location first and Expected second. Reasons not tested here, among them
// decision_field_value and decision_field_type, use the "must be" sentence.
std::string RequestError::Message() const {
  std::string_view pattern = "invalid semantic decision request: %s must be %s";
  if (Reason == "decision_invalid_json") {
    pattern = "invalid semantic decision request: %s is not valid strict JSON (one document, no duplicate keys); "
              "expected %s";
  } else if (Reason == "decision_unknown_field") {
    pattern = "invalid semantic decision request: %s has a field this consumer does not accept; allowed fields: %s";
  } else if (Reason == "decision_legacy_missing") {
    pattern = "invalid semantic decision request: %s is missing; expected %s";
  } else if (Reason == "decision_legacy_unexpected") {
    pattern =
        "invalid semantic decision request: %s has an answer for a question this consumer does not ask; expected %s";
  } else if (Reason == "decision_request_too_large") {
    pattern = "invalid semantic decision request: %s exceeds %s";
  }
  return Format(pattern, Location, Expected) + ". " + std::string(kHelpLine);
}

// Reason picks the first step. decision_legacy_missing has no branch of its own and takes the last
// one, since setting the missing key is the cure there too.
errors::Remediation RequestError::RemediationInfo() const {
  std::string step;
  if (Reason == "decision_invalid_json") {
    step = Format("Send %s as one strict JSON document without duplicate keys: %s.", Location, Expected);
  } else if (Reason == "decision_unknown_field") {
    step = Format("Use only these fields in %s: %s.", Location, Expected);
  } else if (Reason == "decision_legacy_unexpected") {
    step = Format("Keep only the expected keys in %s: %s.", Location, Expected);
  } else if (Reason == "decision_request_too_large") {
    step = Format("Reduce the request to at most %s.", Expected, "");
  } else if (Reason == "decision_request_unreadable") {
    step = "Pass a readable JSON file path, or - to read the request from stdin.";
  } else {
    step = Format("Set %s to %s.", Location, Expected);
  }
  return {Reason, {step, std::string(kHelpLine)}};
}

// The record travels as the payload, so callers can get at the reason and location without parsing
// the message.
Error ToError(const RequestError& e) {
  errors::Remediation r = e.RemediationInfo();
  return Error::Typed(e.Message(), e).WithRemediation(r.reason, r.steps).WithUserFixable();
}

const RequestError* RequestErrorOf(const Error& err) { return errors::As<RequestError>(err); }

// "[].id" gives "state[].id" and "summary" gives "state.summary". An empty path would give a bare
// "state.", so DecodeState handles that case itself.
std::string StateLocation(std::string_view field_path) {
  if (strutil::HasPrefix(field_path, "[")) return "state" + std::string(field_path);
  return "state." + std::string(field_path);
}

Error DecodeState(std::string_view consumer, std::string_view bytes,
                  const std::function<Error(const json::Value& v)>& read) {
  const ConsumerSchema schema = SchemaFor(consumer).first;
  std::string_view trimmed = strutil::TrimSpace(bytes);
  // Must come before the read: typed reads take null for an absent member, so a null state could
  // pass as a record left at its defaults.
  if (trimmed.empty() || trimmed == "null") return Located("decision_field_value", "state", schema.Shape);
  Result<json::Value> doc = DecodeStrict(bytes);
  Error err = doc.ok() ? read(*doc) : doc.error();
  if (!err) return {};
  const DecodeFailure* f = DecodeFailureOf(err);
  if (f != nullptr && f->What == DecodeFailure::Type::kType) {
    if (f->Path.empty()) return Located("decision_field_type", "state", schema.Shape);
    // The reader reports "catalog.id"; the form "catalog[].id" is needed both for the location and
    // to find the rule.
    const std::string path = schema.PathFor(f->Path);
    return Located("decision_field_type", StateLocation(path), schema.ExpectedFor(path));
  }
  if (f != nullptr && f->What == DecodeFailure::Type::kUnknownField) {
    // An unknown field is answered with the full list of accepted paths and located at the state
    // as a whole; the offending name is not passed on.
    std::vector<std::string> paths;
    for (const FieldSchema& fs : schema.State) paths.push_back(fs.Path);
    return Located("decision_unknown_field", "state", strutil::Join(paths, ", "));
  }
  // Syntax errors, repeated keys, too deep nesting and any error without a failure record end
  // here.
  return Located("decision_invalid_json", "state", schema.Shape);
}

// For a value that breaks a rule. The path must be in schema form, like "groups[].id", or the
// expected text falls back to the shape.
Error FieldError(std::string_view consumer, std::string_view field_path) {
  const ConsumerSchema schema = SchemaFor(consumer).first;
  return Located("decision_field_value", StateLocation(field_path), schema.ExpectedFor(field_path));
}

}  // namespace zv::semanticdecision
