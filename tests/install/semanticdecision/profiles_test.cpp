/*
 * Checks how a consumer name and its state JSON become a Request with a set of questions, and how
 * bad state is reported. BuildProfile is fed small JSON texts, many glued together by the helpers
 * at the top; on failure its error carries a reason, a location and the expected form, which the
 * message and remediation steps reflect. The schema tests cover the field paths and answer lists
 * that describe the same consumers. BuildTestImpactProfile is also called directly, where its
 * errors are short plain messages without a location.
 */
#include "install/semanticdecision/profiles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "install/semanticdecision/schemas.h"

namespace zv::semanticdecision {
namespace {

// Ends the message of a RequestError and is its second remediation step, so the tests below
// compare against this one copy.
constexpr const char* kHelp =
    "Run `zv eval decision --help` for each consumer's state fields, types and legacy answers; add --validate-only "
    "to check a request offline.";

// Gives n entries with distinct ids, cap-0 to cap-(n-1), which fit the id pattern, so the entry
// count alone decides whether the catalog is accepted. With n = 0 the result is [].
std::string Catalog(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ",";
    s += R"({"id":"cap-)" + std::to_string(i) + R"(","description":"does things"})";
  }
  return s + "]";
}

// Both arguments go in as raw text without JSON escaping: summary must hold no quote or backslash,
// and catalog must be a complete JSON value.
std::string Domain(const std::string& summary, const std::string& catalog) {
  return R"({"summary":")" + summary + R"(","catalog":)" + catalog + "}";
}

// Entry 0 gets the given name and the rest are other1, other2 and so on; ids are s0, s1 and up.
// Routing(2, "x") thus gives s0 named helper and s1 named other1, with one case c1.
std::string Routing(int entries, const std::string& prompt, const std::string& name = "helper") {
  std::string s = R"({"catalog":[)";
  for (int i = 0; i < entries; ++i) {
    if (i) s += ",";
    s += R"({"id":"s)" + std::to_string(i) + R"(","name":")" + (i == 0 ? name : "other" + std::to_string(i)) +
         R"(","description":"d"})";
  }
  return s + R"(],"cases":[{"id":"c1","prompt":")" + prompt + R"("}]})";
}

// cls is a parameter so that an unknown class can be put into an otherwise ordinary group.
std::string Group(const std::string& id, const std::string& cls) {
  return R"({"id":")" + id + R"(","owned_paths":["a"],"mandatory":false,"critical":true,"class":")" + cls + R"("})";
}

// The second entry is a fixed valid one. It brings the catalog to the minimum of 2, so the entry
// count can't mask an error placed in first_entry or cases.
std::string RoutingWith(const std::string& first_entry, const std::string& cases) {
  return R"({"catalog":[)" + first_entry + R"(,{"id":"s1","name":"other","description":"d"}],"cases":)" + cases + "}";
}
// A valid case list for rows whose error is in the catalog.
const std::string kCase = R"([{"id":"c1","prompt":"help me"}])";
const std::string kPromptRule =
    "string (required, non-blank, at most 1500 bytes; must not force a skill with $<name>, /<name> or a namespaced "
    "name)";

// The three fields a RequestError is checked against. Left as {} in a row, reason is empty and the
// state must be accepted.
struct Want {
  std::string reason;
  // Array positions are written as [], so a location such as state.catalog[].id names the field
  // but not which entry broke the rule.
  std::string location;
  std::string expected;
};

// A broken rule gives decision_field_value and a wrong JSON type decision_field_type. Null or
// blank state counts as a broken rule, while a second document after the first is
// decision_invalid_json. Some states are wrong in two ways, which pins the order of the checks: a
// bad task is reported before a bad effect, and an unknown member before an empty catalog.
TEST(BuildProfile, LocatedErrors) {
  // Several limits are tried on both sides: 15 and 16 entries, 2000 and 2001 bytes, 100000 and
  // 100001 files. In the routing rows the name helper may stand bare in a prompt, but $helper is
  // refused, and so is /s1, which uses an entry's id. A namespaced name such as kit:helper is
  // refused even with no sign in front.
  struct C {
    std::string name;
    std::string consumer;
    // Passed on as raw text, so it may be blank or hold two documents. For test-impact a broken
    // rule is located at state as a whole, while a wrong type still names its field.
    std::string state;
    Want want;  // empty reason: accepted
  } cases[] = {
      {"domain null", "domain-routing", "null", {"decision_field_value", "state", "object"}},
      {"domain blanks", "domain-routing", "  \n ", {"decision_field_value", "state", "object"}},
      {"domain entry none", "domain-routing",
       Domain("s", R"([{"id":"none","description":"d"}])"),
       {"decision_field_value", "state.catalog[].id",
        "string (unique, matches ^[a-z][a-z0-9-]{0,63}$, not none)"}},
      {"domain capital id", "domain-routing", Domain("s", R"([{"id":"Cap","description":"d"}])"),
       {"decision_field_value", "state.catalog[].id", "string (unique, matches ^[a-z][a-z0-9-]{0,63}$, not none)"}},
      {"domain repeated id", "domain-routing",
       Domain("s", R"([{"id":"a","description":"d"},{"id":"a","description":"d"}])"),
       {"decision_field_value", "state.catalog[].id", "string (unique, matches ^[a-z][a-z0-9-]{0,63}$, not none)"}},
      {"domain sixteen entries", "domain-routing", Domain("s", Catalog(16)),
       {"decision_field_value", "state.catalog", "array of object (1 to 15 entries)"}},
      {"domain fifteen entries", "domain-routing", Domain("s", Catalog(15)), {}},
      {"domain summary 2001 bytes", "domain-routing", Domain(std::string(2001, 's'), Catalog(1)),
       {"decision_field_value", "state.summary", "string (required, non-blank, at most 2000 bytes)"}},
      {"domain summary 2000 bytes with blanks", "domain-routing", Domain("  " + std::string(1996, 's') + "  ", Catalog(1)),
       {}},
      {"domain blank description", "domain-routing", Domain("s", R"([{"id":"a","description":" "}])"),
       {"decision_field_value", "state.catalog[].description", "string (required, non-blank, at most 500 bytes)"}},
      {"domain nested type", "domain-routing", Domain("s", R"([{"id":5,"description":"d"}])"),
       {"decision_field_type", "state.catalog[].id", "string (unique, matches ^[a-z][a-z0-9-]{0,63}$, not none)"}},
      {"domain two documents", "domain-routing", Domain("s", Catalog(1)) + " {}",
       {"decision_invalid_json", "state", "object"}},
      {"fix changed_files string", "fix-complexity", R"({"summary":"s","changed_files":"a.go"})",
       {"decision_field_type", "state.changed_files",
        "integer (count of changed files, 0 to 100000; not a list of paths)"}},
      {"fix changed_files -1", "fix-complexity", R"({"summary":"s","changed_files":-1})",
       {"decision_field_value", "state.changed_files",
        "integer (count of changed files, 0 to 100000; not a list of paths)"}},
      {"fix changed_files 100001", "fix-complexity", R"({"summary":"s","changed_files":100001})",
       {"decision_field_value", "state.changed_files",
        "integer (count of changed files, 0 to 100000; not a list of paths)"}},
      {"fix changed_files 0", "fix-complexity", R"({"summary":"s","changed_files":0})", {}},
      {"fix changed_files 100000", "fix-complexity", R"({"summary":"s","changed_files":100000})", {}},
      {"orchestration task deploy before effect", "orchestration-risk",
       R"({"task":"deploy","effect":"nope","importance":"normal"})",
       {"decision_field_value", "state.task",
        "string (one of ravlin|architecture|implement|review|audit|security|test|docs|mechanical|arbiter)"}},
      {"orchestration effect", "orchestration-risk", R"({"task":"review","effect":"nope","importance":"normal"})",
       {"decision_field_value", "state.effect",
        "string (one of read-only|scoped-write|high-impact-write|external|destructive)"}},
      {"orchestration importance", "orchestration-risk",
       R"({"task":"review","effect":"external","importance":"urgent"})",
       {"decision_field_value", "state.importance", "string (one of normal|high)"}},
      {"e2e object", "e2e-classification", R"({"id":"a"})",
       {"decision_field_type", "state", "array of 1 to 8 objects"}},
      {"e2e empty", "e2e-classification", "[]", {"decision_field_value", "state", "array of 1 to 8 objects"}},
      {"e2e nine facts", "e2e-classification",
       R"([{"id":"a"},{"id":"b"},{"id":"c"},{"id":"d"},{"id":"e"},{"id":"f"},{"id":"g"},{"id":"h"},{"id":"i"}])",
       {"decision_field_value", "state", "array of 1 to 8 objects"}},
      {"e2e repeated id", "e2e-classification", R"([{"id":"a-b"},{"id":"a-b"}])",
       {"decision_field_value", "state[].id", "string (unique, matches ^[a-z][a-z0-9-]{0,63}$)"}},
      {"e2e field type", "e2e-classification", R"([{"id":"a","harness_calls":"yes"}])",
       {"decision_field_type", "state[].harness_calls", "boolean"}},
      {"routing one entry", "skill-routing-eval", Routing(1, "help me"),
       {"decision_field_value", "state.catalog", "array of object (2 to 127 entries)"}},
      {"routing dollar name", "skill-routing-eval", Routing(2, "use $helper now"),
       {"decision_field_value", "state.cases[].prompt",
        "string (required, non-blank, at most 1500 bytes; must not force a skill with $<name>, /<name> or a "
        "namespaced name)"}},
      {"routing slash id", "skill-routing-eval", Routing(2, "run /s1 please"),
       {"decision_field_value", "state.cases[].prompt",
        "string (required, non-blank, at most 1500 bytes; must not force a skill with $<name>, /<name> or a "
        "namespaced name)"}},
      {"routing namespaced name anywhere", "skill-routing-eval", Routing(2, "maybe kit:helper fits", "kit:helper"),
       {"decision_field_value", "state.cases[].prompt",
        "string (required, non-blank, at most 1500 bytes; must not force a skill with $<name>, /<name> or a "
        "namespaced name)"}},
      {"routing plain name", "skill-routing-eval", Routing(2, "the helper should do it"), {}},
      {"routing unknown member", "skill-routing-eval", R"({"catalog":[],"cases":[],"notes":"x"})",
       {"decision_unknown_field", "state",
        "catalog, catalog[].id, catalog[].name, catalog[].description, catalog[].when_to_use, catalog[].keywords, "
        "cases, cases[].id, cases[].prompt"}},
      {"test-impact class parallel", "test-impact", R"({"changed_paths":[],"groups":[)" + Group("g", "parallel") + "]}",
       {"decision_field_value", "state",
        "object within the test-impact field rules (groups: 1 to 2 entries with unique ids and a known class; size "
        "limits per field)"}},
      {"test-impact field type", "test-impact", R"({"changed_paths":"a","groups":[]})",
       {"decision_field_type", "state.changed_paths", "array of string (at most 4096 entries of at most 2048 bytes)"}},
      {"routing blank name", "skill-routing-eval", RoutingWith(R"({"id":"s0","name":" ","description":"d"})", kCase),
       {"decision_field_value", "state.catalog[].name", "string (required, non-blank, at most 256 bytes)"}},
      {"routing id none", "skill-routing-eval", RoutingWith(R"({"id":"none","name":"n","description":"d"})", kCase),
       {"decision_field_value", "state.catalog[].id",
        "string (unique, matches ^[A-Za-z0-9][A-Za-z0-9_.:-]{0,63}$, not none)"}},
      {"routing long description", "skill-routing-eval",
       RoutingWith(R"({"id":"s0","name":"n","description":")" + std::string(2049, 'd') + R"("})", kCase),
       {"decision_field_value", "state.catalog[].description", "string (required, non-blank, at most 2048 bytes)"}},
      {"routing long when_to_use", "skill-routing-eval",
       RoutingWith(R"({"id":"s0","name":"n","description":"d","when_to_use":")" + std::string(2049, 'w') + R"("})", kCase),
       {"decision_field_value", "state.catalog[].when_to_use", "string (optional, at most 2048 bytes)"}},
      {"routing blank keyword", "skill-routing-eval",
       RoutingWith(R"({"id":"s0","name":"n","description":"d","keywords":["a"," "]})", kCase),
       {"decision_field_value", "state.catalog[].keywords",
        "array of string (optional, at most 32 non-blank entries of at most 128 bytes)"}},
      {"routing no cases", "skill-routing-eval", RoutingWith(R"({"id":"s0","name":"n","description":"d"})", "[]"),
       {"decision_field_value", "state.cases", "array of object (1 to 8 entries)"}},
      {"routing repeated case id", "skill-routing-eval",
       RoutingWith(R"({"id":"s0","name":"n","description":"d"})",
                   R"([{"id":"c1","prompt":"a"},{"id":"c1","prompt":"b"}])"),
       {"decision_field_value", "state.cases[].id", "string (unique, matches ^[A-Za-z0-9][A-Za-z0-9_.:-]{0,63}$)"}},
      {"routing prompt of 1501 bytes", "skill-routing-eval",
       RoutingWith(R"({"id":"s0","name":"n","description":"d"})",
                   R"([{"id":"c1","prompt":")" + std::string(1501, 'p') + R"("}])"),
       {"decision_field_value", "state.cases[].prompt", kPromptRule}},
      {"domain empty catalog", "domain-routing", Domain("s", "[]"),
       {"decision_field_value", "state.catalog", "array of object (1 to 15 entries)"}},
      {"fix blank summary", "fix-complexity", R"({"summary":"  ","changed_files":1})",
       {"decision_field_value", "state.summary", "string (required, non-blank, at most 2000 bytes)"}},
      {"orchestration unknown member", "orchestration-risk", R"({"task":"review","owner":"me"})",
       {"decision_unknown_field", "state", "task, effect, importance, parallel"}},
      {"unknown consumer", "review-triage", "{}",
       {"decision_unknown_consumer", "consumer",
        "one of domain-routing|e2e-classification|fix-complexity|orchestration-risk|skill-routing-eval|test-impact"}},
  };
  for (const C& c : cases) {
    Result<Request> r = BuildProfile(c.consumer, c.state);
    // An empty reason stands for success, and the continue keeps the error checks below from
    // running on a built request.
    if (c.want.reason.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().Message());
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    const RequestError* e = RequestErrorOf(r.error());
    ASSERT_NE(e, nullptr) << c.name << ": " << r.error().Message();
    EXPECT_EQ(e->Reason, c.want.reason) << c.name;
    EXPECT_EQ(e->Location, c.want.location) << c.name;
    EXPECT_EQ(e->Expected, c.want.expected) << c.name;
    // The remediation is looked up through the general error interface, not from e, so this checks
    // that it can be reached from the Result's error.
    const std::optional<errors::Remediation>* rem = errors::FirstOffered(r.error(), &errors::Abilities::remediation);
    ASSERT_NE(rem, nullptr) << c.name;
    EXPECT_EQ((*rem)->reason, c.want.reason);
    // The first step depends on the reason and the second is the general help line. The count is
    // asserted because steps[1] is read next.
    ASSERT_EQ((*rem)->steps.size(), 2u);
    EXPECT_EQ((*rem)->steps[1], kHelp);
  }
}

// The reason selects the sentence and the first step, and the other two fields supply the details.
// For decision_request_too_large, "1048576 bytes" ends up in both: "request exceeds 1048576 bytes"
// and "Reduce the request to at most 1048576 bytes."
TEST(RequestError, MessagesAndSteps) {
  struct C {
    RequestError e;
    // Without the help text, which the loop adds after a full stop.
    std::string message;
    std::string step;
  } cases[] = {
      {{"decision_field_value", "state", "object"},
       "invalid semantic decision request: state must be object",
       "Set state to object."},
      {{"decision_invalid_json", "state", "object"},
       "invalid semantic decision request: state is not valid strict JSON (one document, no duplicate keys); "
       "expected object",
       "Send state as one strict JSON document without duplicate keys: object."},
      {{"decision_unknown_field", "request", "consumer, state"},
       "invalid semantic decision request: request has a field this consumer does not accept; allowed fields: "
       "consumer, state",
       "Use only these fields in request: consumer, state."},
      {{"decision_legacy_missing", "legacy.risk", "R0|R1|R2|R3"},
       "invalid semantic decision request: legacy.risk is missing; expected R0|R1|R2|R3", "Set legacy.risk to R0|R1|R2|R3."},
      {{"decision_legacy_unexpected", "legacy", "risk, capability"},
       "invalid semantic decision request: legacy has an answer for a question this consumer does not ask; expected "
       "risk, capability",
       "Keep only the expected keys in legacy: risk, capability."},
      {{"decision_request_too_large", "request", "1048576 bytes"},
       "invalid semantic decision request: request exceeds 1048576 bytes", "Reduce the request to at most 1048576 bytes."},
      {{"decision_request_unreadable", "request", "a readable file"},
       "invalid semantic decision request: request must be a readable file",
       "Pass a readable JSON file path, or - to read the request from stdin."},
  };
  for (const C& c : cases) {
    EXPECT_EQ(c.e.Message(), c.message + ". " + kHelp);
    errors::Remediation r = c.e.RemediationInfo();
    EXPECT_EQ(r.reason, c.e.Reason);
    EXPECT_EQ(r.steps, (std::vector<std::string>{c.step, kHelp}));
    // Turning the struct into a general Error must not change its message.
    EXPECT_EQ(ToError(c.e).Message(), c.e.Message());
  }
}

TEST(Schemas, LegacyFor) {
  const ConsumerSchema ti = SchemaFor("test-impact").first;
  // These test-impact keys are a g, a group number, a dash and the question; the full key comes
  // back together with its allowed answers.
  EXPECT_EQ(ti.LegacyFor("g7-risk"), (std::pair<std::string, std::string>{"g7-risk", "low|moderate|high"}));
  EXPECT_EQ(ti.LegacyFor("g0-class").second, "exclusive-process|external-runtime|parallel-hermetic|serial-global");
  // A profile takes at most two groups, yet g12 is matched: the lookup goes by the form of the key
  // and does not apply that bound.
  EXPECT_EQ(ti.LegacyFor("g12-relevance").second, "false|true");
  // Without the group prefix the key is not a known one, and a general text is returned instead of
  // an error.
  EXPECT_EQ(ti.LegacyFor("risk").second, "an answer this consumer defines");
  const ConsumerSchema e2e = SchemaFor("e2e-classification").first;
  // For e2e-classification an arbitrary key gets the class list; its state is a list of facts
  // whose ids the caller chooses.
  EXPECT_EQ(e2e.LegacyFor("any-fact"), (std::pair<std::string, std::string>{
                                           "any-fact", "exclusive-process|external-runtime|parallel-hermetic|serial-global"}));
  const ConsumerSchema orch = SchemaFor("orchestration-risk").first;
  EXPECT_EQ(orch.LegacyFor("risk").second, "R0|R1|R2|R3");
  EXPECT_EQ(orch.LegacyFor("capability").second, "C1|C2|C3");
  EXPECT_EQ(orch.LegacyFor("urgency").second, "an answer this consumer defines");
  EXPECT_EQ(SchemaFor("fix-complexity").first.LegacyFor("complexity").second, "complex|moderate|simple");
}

TEST(Schemas, ListsAndPaths) {
  std::vector<ConsumerSchema> all = DecisionSchemas();
  std::vector<std::string> names;
  for (const ConsumerSchema& s : all) names.push_back(s.Consumer);
  // Sorted by name, in the same order as the list in the unknown-consumer error above.
  EXPECT_EQ(names, (std::vector<std::string>{"domain-routing", "e2e-classification", "fix-complexity",
                                             "orchestration-risk", "skill-routing-eval", "test-impact"}));
  // An unknown consumer gives false plus a schema that can still be read: shape object and no
  // fields.
  auto [other, ok] = SchemaFor("review-triage");
  EXPECT_FALSE(ok);
  EXPECT_EQ(other.Shape, "object");
  EXPECT_TRUE(other.State.empty());
  const ConsumerSchema domain = SchemaFor("domain-routing").first;
  // PathFor turns a plain dotted path into the documented one with [] after an array member; a
  // path the schema doesn't list comes back unchanged.
  EXPECT_EQ(domain.PathFor("catalog.id"), "catalog[].id");
  EXPECT_EQ(domain.PathFor("elsewhere"), "elsewhere");
  // The state is itself an array, so the path starts with []; put after "state" it reads
  // state[].id, as in the error table.
  EXPECT_EQ(SchemaFor("e2e-classification").first.PathFor("id"), "[].id");
  const ConsumerSchema ti = SchemaFor("test-impact").first;
  ASSERT_EQ(ti.State.size(), 12u);
  EXPECT_EQ(ti.State[3].Path, "groups[].id");
  EXPECT_EQ(ti.State[11].Type, "integer");
  const std::string head =
      R"({"consumer":"orchestration-risk","state":"object","fields":[{"path":"task","type":"string",)"
      R"("rule":"one of ravlin|architecture|implement|review|audit|)";
  // Just the start is compared, which pins the member order and the beginning of the first field
  // and leaves the rest open.
  EXPECT_EQ(json::Compact(ConsumerSchemaJSON(SchemaFor("orchestration-risk").first)).substr(0, head.size()), head);
}

TEST(BuildProfile, RequestsTheyBuild) {
  Result<Request> orch = BuildProfile("orchestration-risk", R"({"task":"review","effect":"external","importance":"high","parallel":true})");
  ASSERT_TRUE(orch.ok());
  EXPECT_EQ(orch->State, R"({"task":"review","effect":"external","importance":"high","parallel":true})");
  ASSERT_EQ(orch->Questions.size(), 2u);
  EXPECT_EQ(orch->Questions[0].ID, "risk");
  EXPECT_EQ(orch->Questions[1].Criteria.at("C3"), "Architecture, security or independent judgment");
  // The fixed tables are copies: changing a request leaves the next intact.
  orch->Questions[0].Criteria.clear();
  EXPECT_EQ(OrchestrationRiskQuestions()[0].Criteria.size(), 4u);

  Result<Request> domain = BuildProfile("domain-routing", R"({"catalog":[{"description":"d","id":"a"}],"summary":"<s>"})");
  ASSERT_TRUE(domain.ok());
  EXPECT_EQ(domain->State, R"({"summary":"\u003cs\u003e","catalog":[{"id":"a","description":"d"}]})");
  // One catalog entry gives two criteria, one more than the catalog holds.
  EXPECT_EQ(domain->Questions[0].Criteria.size(), 2u);
  // A built request has to pass PrepareRequest's own checks as well.
  EXPECT_TRUE(PrepareRequest(*domain).ok());

  // The extra blanks and the groups-first order matter: unlike the domain state above, these facts
  // are expected back unchanged, byte for byte.
  const std::string facts = R"({ "groups": [)" + Group("first", "serial-global") + "," + Group("second", "external-runtime") +
                            R"(], "changed_paths": ["src/a.cpp"] })";
  Result<Request> ti = BuildTestImpactProfile(facts);
  ASSERT_TRUE(ti.ok());
  EXPECT_EQ(ti->State, facts);  // the caller's spacing and member order
  std::vector<std::string> ids;
  for (const Question& q : ti->Questions) ids.push_back(q.ID);
  // Question ids use the position of a group, not its id: first becomes g0 and second g1, with
  // four questions for each group.
  EXPECT_EQ(ids, (std::vector<std::string>{"g0-relevance", "g0-risk", "g0-broaden", "g0-class", "g1-relevance",
                                           "g1-risk", "g1-broaden", "g1-class"}));
  // Index 5 is 1 * 4 + 1, the risk question of the second group, and its text names group 1.
  EXPECT_EQ(ti->Questions[5].Instructions,
            "Rate missed-regression risk for group 1 from these facts; unknown dependencies increase uncertainty.");
  EXPECT_TRUE(PrepareRequest(*ti).ok());

  // The four flags left out are written into the state as false; just the given one is true.
  Result<Request> e2e = BuildE2EProfile(R"([{"id":"a","unknown_effects":true}])");
  ASSERT_TRUE(e2e.ok());
  EXPECT_EQ(e2e->Consumer, "e2e-classification");
  EXPECT_EQ(e2e->State,
            R"([{"id":"a","global_mutation":false,"process_mutation":false,"external_runtime":false,)"
            R"("harness_calls":false,"unknown_effects":true}])");
  EXPECT_EQ(e2e->Questions[0].Criteria.at("external-runtime"), "Requires an external runtime");
}

TEST(BuildTestImpactProfile, PlainErrors) {
  // total must not be below the length of body, as resize would then cut the JSON short.
  auto pad = [](std::string body, size_t total) {
    // Pads with trailing blanks, which strict JSON allows after the value.
    body.resize(total, ' ');
    return body;
  };
  // Serves both size rows, so the length is the one thing that differs: trailing blanks count, and
  // 16385 bytes are refused where 16384 pass.
  const std::string ok = R"({"changed_paths":[],"groups":[)" + Group("g", "serial-global") + "]}";
  // The messages fall into three kinds: "facts" for size, JSON form, members and the number of
  // groups; "group" for a bad class, a repeated id or a negative count; "text" for an overlong
  // path.
  struct C {
    std::string name;
    std::string in;
    std::string want;  // empty: accepted
  } cases[] = {
      {"16384 bytes examined", pad(ok, 16384), ""},
      {"16385 bytes refused", pad(ok, 16385), "invalid test-impact facts"},
      {"not JSON", "{", "invalid test-impact facts"},
      {"unknown member", R"({"groups":[],"extra":1})", "invalid test-impact facts"},
      {"no groups", R"({"changed_paths":[],"groups":[]})", "invalid test-impact facts"},
      {"three groups",
       R"({"groups":[)" + Group("a", "serial-global") + "," + Group("b", "serial-global") + "," +
           Group("c", "serial-global") + "]}",
       "invalid test-impact facts"},
      {"class parallel", R"({"groups":[)" + Group("g", "parallel") + "]}", "invalid test-impact group"},
      {"repeated group id", R"({"groups":[)" + Group("g", "serial-global") + "," + Group("g", "serial-global") + "]}",
       "invalid test-impact group"},
      {"negative failures", R"({"groups":[{"id":"g","class":"serial-global","failures":-1}]})",
       "invalid test-impact group"},
      {"long changed path", R"({"changed_paths":[")" + std::string(2049, 'p') + R"("],"groups":[)" +
                                Group("g", "serial-global") + "]}",
       "test-impact text exceeds limit"},
  };
  for (const C& c : cases) {
    Result<Request> r = BuildTestImpactProfile(c.in);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().Message());
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      // Compared in full, so the message is the bare text. For the same unknown class, parallel,
      // BuildProfile reports a reason, a location and the expected form instead.
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace zv::semanticdecision
