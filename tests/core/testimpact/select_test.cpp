/*
 * Checks how changed paths become evidence and how evidence, policy and manifest become a test
 * plan. A shared fixture manifest describes six groups, and For pins a hand-built request to it by
 * digest, which Select requires. The evidence tests call NativeEvidence and ExternalEvidence
 * alone; the selection tests call Select, which works out native evidence itself and takes the
 * outside evidence as its last argument. Doubt of various kinds is shown to widen a plan to the
 * full suite, while an unusable policy or an unmapped check also makes it not executable.
 */
#include "core/testimpact/select.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "core/testimpact/evidence.h"

namespace zv::testimpact {
namespace {

// Groups: api owns src/api, store owns src/store, web depends on api and
// cli on web; e2e is critical; lint is mandatory; the full suite is
// api, store and e2e.
Manifest Fixture(bool coverage_complete = true) {
  auto m = ParseManifest(std::string(R"({"schema_version":1,"groups":[)") +
                         R"({"id":"api","argv":["make","api"],"cwd":".","owned_paths":["src/api/**"],"execution_class":"parallel-hermetic"},)"
                         R"({"id":"store","argv":["make","store"],"cwd":".","owned_paths":["src/store/**","src/shared/*.c"],"execution_class":"parallel-hermetic"},)"
                         R"({"id":"web","argv":["make","web"],"cwd":".","owned_paths":["src/shared/*.c"],"depends_on":["api"],"execution_class":"parallel-hermetic"},)"
                         R"({"id":"cli","argv":["make","cli"],"cwd":".","owned_paths":[],"depends_on":["web"],"execution_class":"parallel-hermetic"},)"
                         R"({"id":"e2e","argv":["make","e2e"],"cwd":".","owned_paths":["tests/e2e/**"],"critical":true,"execution_class":"serial-global"},)"
                         R"({"id":"lint","argv":["make","lint"],"cwd":".","owned_paths":[],"mandatory":true,"execution_class":"parallel-hermetic"}],)"
                         R"("docs_allowlist":["docs/**","*.md"],"full_suite":["api","store","e2e"],)"
                         R"("required_checks":{"ci/store":["store"]},"coverage_complete":)" +
                         (coverage_complete ? "true" : "false") + "}");
  EXPECT_TRUE(m.ok()) << m.error().Message();
  return *m;
}

// Builds a request without git: each path is a plain modification, and the revisions are filler.
// The manifest digest must come from the same m that is later given to Select. The short
// fingerprint "f1" is what evidence has to repeat to count as current.
Request For(const Manifest& m, std::vector<std::string> paths) {
  Request r;
  r.Root = "/repo";
  r.Base = std::string(40, 'a');
  r.Head = std::string(40, 'b');
  for (auto& p : paths) r.Changes.push_back(Change{p, "", "M"});
  r.ManifestDigest = ManifestDigest(m);
  r.Fingerprint = "f1";
  return r;
}

// No required checks, conflicts or bypass, so the policy adds nothing to a plan.
policy::Decision Allow() {
  policy::Decision d;
  d.Outcome = "allow";
  return d;
}

// One line for each phase, such as "required: e2e lint", in plan order, so a comparison checks
// order as well as membership.
std::string Phases(const Plan& p) {
  std::string out;
  for (const Phase& ph : p.Phases) {
    out += ph.Name + ":";
    for (const std::string& g : ph.Groups) out += " " + g;
    out += "\n";
  }
  return out;
}

// The reference points into p, which must outlive it. An unknown id is recorded as a failure and
// gives the first decision, so the plan must have at least one.
const Decision& DecisionOf(const Plan& p, const std::string& id) {
  for (const Decision& d : p.Decisions) {
    if (d.GroupID == id) return d;
  }
  ADD_FAILURE() << id;
  return p.Decisions.front();
}

TEST(TestImpactEvidence, NativeOwnersDependentsAndGaps) {
  const Manifest m = Fixture(false);
  // Four paths for four outcomes: one owner, two owners, an allowlisted document without an owner,
  // and a path nothing matches.
  Request r = For(m, {"src/api/x.go", "src/shared/u.c", "docs/a.md", "stray.txt"});
  auto ev = NativeEvidence(ctx::Context::Background(), r, m);
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev->Provider, "native");
  EXPECT_EQ(ev->Fingerprint, "f1");
  EXPECT_FALSE(ev->Complete);  // coverage_complete false, and an unmapped path
  // The document counts as covered though no group owns it; only stray.txt is left out. The paths
  // come back sorted.
  EXPECT_EQ(ev->CoveredPaths, (std::vector<std::string>{"docs/a.md", "src/api/x.go", "src/shared/u.c"}));
  EXPECT_EQ(ev->Uncertainty, std::vector<std::string>{"unmapped path: stray.txt"});
  // web depends on the changed api but also owns src/shared/u.c, and ownership wins: it scores 1
  // with the file as its source. cli is reached only by dependency, so it scores 0.8 and names
  // web. Confidence stays 1 even though the evidence is incomplete.
  EXPECT_EQ(json::Compact(EvidenceJSON(*ev)),
            R"({"schema_version":1,"provider":"native","provider_version":"1","fingerprint":"f1",)"
            R"("covered_paths":["docs/a.md","src/api/x.go","src/shared/u.c"],"complete":false,"confidence":1,)"
            R"("candidates":[{"group_id":"api","score":1,"reason":"changed owner","sources":["src/api/x.go"]},)"
            R"({"group_id":"cli","score":0.8,"reason":"dependent group","sources":["web"]},)"
            R"({"group_id":"store","score":1,"reason":"changed owner","sources":["src/shared/u.c"]},)"
            R"({"group_id":"web","score":1,"reason":"changed owner","sources":["src/shared/u.c"]}],)"
            R"("uncertainty":["unmapped path: stray.txt"]})");

  // A dependency chain: api changed gives web and then cli.
  auto chain = NativeEvidence(ctx::Context::Background(), For(m, {"src/api/x.go"}), m);
  ASSERT_TRUE(chain.ok());
  // Candidates are ordered by id: api, cli, web. Each dependent names the group directly before it
  // in the chain, so cli gives web as its source and not api.
  ASSERT_EQ(chain->Candidates.size(), 3u);
  EXPECT_EQ(chain->Candidates[2].GroupID, "web");
  EXPECT_EQ(chain->Candidates[2].Score, 0.8);
  EXPECT_EQ(chain->Candidates[2].Sources, std::vector<std::string>{"api"});
  EXPECT_EQ(chain->Candidates[1].Sources, std::vector<std::string>{"web"});

  // An undeclared dependency is doubt, not failure.
  Manifest odd = Fixture(true);
  (*odd.Groups)[3].DependsOn.push_back("ghost");
  // Group 3 is cli. Coverage is declared complete and the path has an owner, so the unknown
  // dependency is the only thing that can make this evidence incomplete.
  auto ghost = NativeEvidence(ctx::Context::Background(), For(odd, {"src/api/x.go"}), odd);
  ASSERT_TRUE(ghost.ok());
  EXPECT_FALSE(ghost->Complete);
  EXPECT_EQ(ghost->Uncertainty, std::vector<std::string>{"unknown dependency: cli -> ghost"});

  auto cancelled = ctx::WithCancel(ctx::Context::Background());
  cancelled.cancel();
  // A context that has already ended gives an error, not partial evidence.
  EXPECT_FALSE(NativeEvidence(cancelled.ctx, r, m).ok());
}

TEST(TestImpactEvidence, ExternalDocuments) {
  const Manifest m = Fixture();
  // The document below covers only the first of these two paths and is accepted: a provider may
  // cover part of the changes.
  const Request r = For(m, {"src/api/x.go", "src/store/y.go"});
  // Builds a valid document. fields goes in after the candidates, so it must begin with its own
  // comma.
  auto doc = [](const std::string& fields) {
    return R"({"schema_version":1,"provider":"graph","provider_version":"2.0","fingerprint":"f1",)"
           R"("covered_paths":["src/api/x.go"],"complete":true,"confidence":0.9,)"
           R"("candidates":[{"group_id":"store","score":0.5,"reason":"imports"}])" +
           fields + "}";
  };
  ExternalResult good = ExternalEvidence(ctx::Context::Background(), doc(""), r, m);
  ASSERT_FALSE(good.Err) << good.Err.Message();
  ASSERT_TRUE(good.Parsed);
  EXPECT_EQ(good.Parsed->Candidates[0].GroupID, "store");
  EXPECT_EQ(good.Parsed->Confidence, 0.9);

  // parsed says whether the decoded document is handed back beside the error.
  struct Case {
    std::string text;
    std::string error;
    bool parsed;
  };
  // Changes the first match of from in the valid document, so each case has one fault. The text
  // must occur there: otherwise find gives npos and replace throws.
  auto swap = [&](const std::string& from, const std::string& to) {
    std::string d = doc("");
    d.replace(d.find(from), from.size(), to);
    return d;
  };
  // The first ten decode but break a rule, so the record is kept with the error. The last two, an
  // unknown field and text after the document, fail while decoding and leave no record. A group
  // named twice is refused just like an unknown one, and so is an empty reason.
  const std::vector<Case> cases = {
      {swap(R"("provider":"graph")", R"("provider":"native")"), "test impact evidence: native provider name is reserved", true},
      {swap(R"("fingerprint":"f1")", R"("fingerprint":"f0")"), "invalid or stale evidence identity", true},
      {swap(R"("provider_version":"2.0")", R"("provider_version":"")"), "invalid or stale evidence identity", true},
      {swap(R"("confidence":0.9)", R"("confidence":1.5)"), "invalid evidence bounds or confidence", true},
      {swap(R"("covered_paths":["src/api/x.go"])", R"("covered_paths":["elsewhere"])"), "evidence covers an unknown path", true},
      {doc(R"(,"uncertainty":[")" + std::string(4097, 'u') + R"("])"), "evidence uncertainty exceeds limit", true},
      {swap(R"([{"group_id":"store","score":0.5,"reason":"imports"}])",
            R"([{"group_id":"store","score":0.5,"reason":"a"},{"group_id":"store","score":0.5,"reason":"b"}])"),
       R"(invalid evidence candidate "store")", true},
      {swap(R"("group_id":"store")", R"("group_id":"nope")"), R"(invalid evidence candidate "nope")", true},
      {swap(R"("reason":"imports")", R"("reason":"")"), R"(invalid evidence candidate "store")", true},
      {swap(R"("reason":"imports")", R"("reason":"imports","sources":[")" + std::string(4097, 's') + R"("])"),
       "evidence source exceeds limit", true},
      {doc(R"(,"extra":1)"), R"(test impact evidence: json: unknown field "extra")", false},
      {doc("") + "x", "test impact evidence: trailing JSON document", false},
  };
  for (const Case& c : cases) {
    ExternalResult got = ExternalEvidence(ctx::Context::Background(), c.text, r, m);
    ASSERT_TRUE(got.Err) << c.error;
    EXPECT_EQ(got.Err.Message(), c.error);
    EXPECT_EQ(got.Parsed.has_value(), c.parsed) << c.error;
  }
}

TEST(TestImpactSelect, ANarrowPlan) {
  const Manifest m = Fixture(true);
  // The empty list means no outside evidence; the native evidence is made inside Select.
  auto plan = Select(For(m, {"src/api/x.go"}), m, Allow(), {});
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  // api owns the path, web depends on api and cli on web. e2e is added as critical because the
  // change is not just documents, and lint as mandatory.
  EXPECT_EQ(Phases(*plan), "narrow: api cli web\nrequired: e2e lint\n");
  EXPECT_TRUE(plan->FallbackReasons.empty());
  EXPECT_TRUE(plan->Executable);
  EXPECT_FALSE(plan->DocsOnly);
  // A group that is left out still has a decision with its reason.
  EXPECT_EQ(DecisionOf(*plan, "store").Reasons, std::vector<std::string>{"no declared impact"});
  EXPECT_EQ(DecisionOf(*plan, "e2e").Reasons, std::vector<std::string>{"critical code/uncertainty gate"});
  EXPECT_EQ(DecisionOf(*plan, "web").Score, 0.8);
  // Decision order: required, then native, then score, then id.
  std::vector<std::string> order;
  for (const Decision& d : plan->Decisions) order.push_back(d.GroupID);
  // e2e and lint lead as required groups and store, without impact, comes last. web and cli tie at
  // 0.8 and fall back to id order. The score does not shrink along the chain: at 0.64, cli would
  // come after web.
  EXPECT_EQ(order, (std::vector<std::string>{"e2e", "lint", "api", "cli", "web", "store"}));
  const std::string json = json::Compact(PlanJSON(*plan));
  // Empty maps and lists are written as {} and [], not as null and not left out.
  EXPECT_NE(json.find(R"("required_checks":{},"unresolved_checks":[],"fallback_reasons":[])"), std::string::npos)
      << json;
}

TEST(TestImpactSelect, IncompleteCoverageBroadensToTheFullSuite) {
  const Manifest m = Fixture(false);
  auto plan = Select(For(m, {"src/api/x.go"}), m, Allow(), {});
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->FallbackReasons, std::vector<std::string>{"native mapping incomplete"});
  // The full suite is api, store and e2e. Only store is new here: api stays in the narrow phase
  // and is not listed twice, and e2e was already required.
  EXPECT_EQ(Phases(*plan), "narrow: api cli web\nrequired: e2e lint store\n");
  // Reasons add up: the fallback is noted after the native reason and does not replace it.
  EXPECT_EQ(DecisionOf(*plan, "api").Reasons, (std::vector<std::string>{"changed owner", "full-suite fallback"}));
  EXPECT_TRUE(DecisionOf(*plan, "api").Required);
  // Incomplete mapping only widens the plan; it does not block it.
  EXPECT_TRUE(plan->Executable);
}

TEST(TestImpactSelect, DocsOnlyAndNoChange) {
  const Manifest m = Fixture(true);
  auto docs = Select(For(m, {"docs/guide.md", "README.md"}), m, Allow(), {});
  ASSERT_TRUE(docs.ok());
  EXPECT_TRUE(docs->DocsOnly);
  // The critical group is skipped for documents, the mandatory one is not.
  EXPECT_EQ(Phases(*docs), "required: lint\n");
  EXPECT_EQ(DecisionOf(*docs, "e2e").Reasons, std::vector<std::string>{"docs-only allowlist"});
  EXPECT_FALSE(DecisionOf(*docs, "e2e").Selected);

  auto none = Select(For(m, {}), m, Allow(), {});
  ASSERT_TRUE(none.ok());
  // An empty change list is not treated as documents only, so the critical group still runs.
  EXPECT_FALSE(none->DocsOnly);
  EXPECT_EQ(Phases(*none), "required: e2e lint\n");
  EXPECT_EQ(DecisionOf(*none, "api").Reasons, std::vector<std::string>{"no declared impact"});
}

TEST(TestImpactSelect, PolicyChecksAndAnUnusablePolicy) {
  const Manifest m = Fixture(true);
  policy::Decision mapped = Allow();
  // The manifest maps ci/store to the store group, which a change in src/api would not select by
  // itself.
  mapped.Required.push_back(policy::CheckRequirement{"ci/store", "r1", "block", false});
  auto ok = Select(For(m, {"src/api/x.go"}), m, mapped, {});
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->Executable);
  EXPECT_EQ(ok->RequiredChecks.at("ci/store"), std::vector<std::string>{"store"});
  EXPECT_EQ(DecisionOf(*ok, "store").Reasons, std::vector<std::string>{"policy check: ci/store"});

  policy::Decision unmapped = mapped;
  // ci/docs has no entry in the manifest's required_checks, so no group can satisfy it. The plan
  // falls back to the full suite and is marked not executable.
  unmapped.Required.push_back(policy::CheckRequirement{"ci/docs", "r2", "warn", true});
  auto blocked = Select(For(m, {"src/api/x.go"}), m, unmapped, {});
  ASSERT_TRUE(blocked.ok());
  EXPECT_FALSE(blocked->Executable);
  EXPECT_EQ(blocked->UnresolvedChecks, std::vector<std::string>{"ci/docs"});
  EXPECT_EQ(blocked->FallbackReasons, std::vector<std::string>{"unresolved required checks"});
  // The check that can be mapped keeps its group selected even though the other one blocks the
  // plan.
  EXPECT_TRUE(DecisionOf(*blocked, "store").Selected);

  // Each change alone makes the policy unusable. The bypassed and conflicting ones still say
  // "allow", so the outcome by itself is not enough.
  for (auto change : std::vector<std::function<void(policy::Decision&)>>{
           [](policy::Decision& d) { d.Outcome = "error"; },
           [](policy::Decision& d) { d.Bypassed = true; },
           [](policy::Decision& d) { d.Conflicts.emplace_back(); },
       }) {
    // A fresh decision each time, so that one fault does not carry over to the next.
    policy::Decision d = Allow();
    change(d);
    auto p = Select(For(m, {"src/api/x.go"}), m, d, {});
    // Select still returns a plan here; the block is its Executable flag, so callers have to look
    // at more than ok().
    ASSERT_TRUE(p.ok());
    EXPECT_FALSE(p->Executable);
    EXPECT_EQ(p->FallbackReasons, std::vector<std::string>{"unusable active policy"});
  }
}

TEST(TestImpactSelect, ExternalEvidenceOnlyAdds) {
  const Manifest m = Fixture(true);
  const Request r = For(m, {"src/api/x.go"});
  Evidence ext;
  ext.SchemaVersion = 1;
  ext.Provider = "graph";
  ext.ProviderVersion = "1";
  ext.Fingerprint = "f1";
  ext.Complete = true;
  // The lowest confidence that passes without doubt: 0.79 further down triggers the fallback.
  ext.Confidence = 0.8;
  // store is new to the plan, while api is already chosen natively and here gets a lower score.
  ext.Candidates = {Candidate{"store", 0.6, "imports api", {"src/api/x.go"}},
                    Candidate{"api", 0.6, "self", {}}};
  auto confident = Select(r, m, Allow(), {ext});
  ASSERT_TRUE(confident.ok());
  EXPECT_TRUE(confident->FallbackReasons.empty());
  // store was added by the provider alone and is listed under required; the narrow phase keeps
  // just the native choices.
  EXPECT_EQ(Phases(*confident), "narrow: api cli web\nrequired: e2e lint store\n");
  // The higher of 1 and 0.6 is kept, so a provider cannot lower a native score.
  EXPECT_EQ(DecisionOf(*confident, "api").Score, 1.0);
  EXPECT_EQ(confident->Candidates[2].GroupID, "api");
  // Merged reasons keep the native one first, with the provider's name before its own.
  EXPECT_EQ(confident->Candidates[2].Reason, "changed owner; provider graph: self");
  // The native evidence and the provider's.
  EXPECT_EQ(confident->Evidence.size(), 2u);

  ext.Confidence = 0.79;
  auto doubtful = Select(r, m, Allow(), {ext});
  ASSERT_TRUE(doubtful.ok());
  EXPECT_EQ(doubtful->FallbackReasons, std::vector<std::string>{"uncertain provider: graph"});
  EXPECT_TRUE(DecisionOf(*doubtful, "store").Required);

  ext.Confidence = 0.9;
  // The confidence was raised again above, so the old fingerprint is the only fault.
  ext.Fingerprint = "f0";
  auto stale = Select(r, m, Allow(), {ext});
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ(stale->FallbackReasons,
            std::vector<std::string>{"invalid external evidence: invalid or stale evidence identity"});
  // Rejected evidence is kept in the plan as a record of what was offered.
  EXPECT_EQ(stale->Evidence.size(), 2u);
  // The reason is the fallback alone: the stale candidate for store had no effect.
  EXPECT_EQ(DecisionOf(*stale, "store").Reasons, std::vector<std::string>{"full-suite fallback"});

  // Native evidence handed in is ignored.
  Evidence fake = ext;
  fake.Provider = "native";
  // The copy also carries the stale fingerprint, yet causes no fallback: evidence under the
  // reserved name is dropped before it is judged, and only Select's own remains.
  auto ignored = Select(r, m, Allow(), {fake});
  ASSERT_TRUE(ignored.ok());
  EXPECT_EQ(ignored->Evidence.size(), 1u);
  EXPECT_TRUE(ignored->FallbackReasons.empty());
}

TEST(TestImpactSelect, RefusalsAndInvalidPaths) {
  const Manifest m = Fixture(true);
  Request r = For(m, {"src/api/x.go"});
  // Any digest but that of m is refused outright. With another manifest the plan's groups would
  // not be those the request was made for.
  r.ManifestDigest = std::string(64, '0');
  auto unpinned = Select(r, m, Allow(), {});
  ASSERT_FALSE(unpinned.ok());
  EXPECT_EQ(unpinned.error().Message(), "test impact: request does not pin this manifest");
  // Starts from a good request again, so the missing fingerprint is the only fault.
  r = For(m, {"src/api/x.go"});
  r.Fingerprint.clear();
  EXPECT_FALSE(Select(r, m, Allow(), {}).ok());

  // A path that leaves the root is not refused like the two faults above: it becomes doubt.
  r = For(m, {"src/api/x.go", "../escape"});
  auto odd = Select(r, m, Allow(), {});
  ASSERT_TRUE(odd.ok());
  // The uncertainty is added to the request stored in the plan.
  EXPECT_EQ(odd->Request.Uncertainty, std::vector<std::string>{"invalid changed path"});
  // Searched for rather than compared whole, since other reasons may stand beside it.
  EXPECT_NE(std::find(odd->FallbackReasons.begin(), odd->FallbackReasons.end(), "invalid changed path"),
            odd->FallbackReasons.end());
  EXPECT_TRUE(DecisionOf(*odd, "store").Required);
}

}  // namespace
}  // namespace zv::testimpact
