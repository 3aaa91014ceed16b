/*
 * Runs the service against temporary homes, from consent and recording to queries and evidence
 * lookups. Calls on a home without a store show which answers need none and which checks run
 * before one is created. Tests that record successfully first turn collection on through
 * SetConsent, since Record refuses a valid batch while it is off. Other tests hold the store open
 * or build one with an older schema to see how the service copes. The records come from the shared
 * fixture, and errors are compared by their exact message.
 */
#include "core/effectiveness/service.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/kitsource/kitsource.h"
#include "state/operationalstore/store.h"
#include "support/operational_fixture.h"
#include "support/testenv.h"
#include "core/effectiveness/records_fixture.h"

namespace zv::effectiveness {
namespace {

using namespace effectiveness::testing;
namespace fs = std::filesystem;

ctx::Context Bg() { return ctx::Context::Background(); }

// A home without a store sees the "collection off" answers a skill run
// relies on: a refused fingerprint that says why, an execution without
// ids, and a finish that writes nothing, and nothing gets created.
TEST(EffectivenessService, WithoutConsentNothingIsMeasuredOrRecorded) {
  zv::testing::ScopedHome home;
  // The skill file really exists, so the refused fingerprint below can only be due to consent, not
  // to a missing source.
  zv::testing::WriteFile(home.home() + "/kits/acme/skills/a/SKILL.md", "x\n");
  auto source = kitsource::NewLocalFS(home.home() + "/kits");
  ASSERT_TRUE(source.ok());
  Service svc{home.zolvane_home()};

  auto consent = svc.Consent(Bg());
  ASSERT_TRUE(consent.ok());
  EXPECT_EQ(*consent, effectivenessmodel::DefaultConsent());
  EXPECT_EQ(consent->PolicyVersion, "1");
  // Zero shows that this is the built-in default. A stored consent carries the time it was set.
  EXPECT_EQ(consent->UpdatedAt, 0);

  Fingerprint f = svc.FingerprintSkillMeasured(Bg(), **source, kitsource::KitID{"acme"}, "skills/a");
  EXPECT_EQ(f.Err.Message(), "local measurement is disabled");
  EXPECT_EQ(f.Value, "");
  EXPECT_FALSE(f.Measurement);

  ManagedStart managed = svc.StartManagedWithFingerprint(Bg(), {"acme-a", "", "", ""}, "codex", std::nullopt);
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means the call succeeded.
  ASSERT_FALSE(managed.Err) << managed.Err.Message();
  EXPECT_EQ(managed.Execution.ID, "");
  // The execution with the empty id goes straight back to the service, so a caller need not ask
  // about consent before finishing.
  EXPECT_FALSE(svc.FinishManaged(managed.Execution, "completed"));

  auto snap = svc.Snapshot(Bg());
  ASSERT_TRUE(snap.ok());
  EXPECT_TRUE(snap->Executions.empty());
  EXPECT_FALSE(snap->Truncated);
  auto report = svc.Query(Bg(), {});
  ASSERT_TRUE(report.ok()) << report.error().Message();
  EXPECT_TRUE(report->Rows.empty());
  EXPECT_FALSE(fs::exists(home.zolvane_home() + "/operational"));
}

// The record rules checked before the store is opened: a refused batch on
// a home without a store creates nothing; a batch that passes opens (and
// so creates) the store and then meets the consent rule.
TEST(EffectivenessService, RecordValidatesTheBatchBeforeOpeningTheStore) {
  // Starts each case from a fresh valid execution, so the one change made is the only reason for a
  // refusal.
  auto with = [](auto change) {
    em::Execution e = Exec("x1");
    change(e);
    return e;
  };
  // Sits exactly at the limit: 64 identities pass, and one more is refused.
  std::vector<em::Identity> many;
  for (int i = 0; i < 64; ++i) many.push_back({"skill-" + std::to_string(i), "", "", ""});
  struct Case {
    const char* name;
    em::Execution execution;
    std::optional<em::Evaluation> evaluation;
    std::string want;  // empty: the batch passes
  } cases[] = {
      {"64 skills", with([&](em::Execution& e) { e.Skills = many; }), {}, ""},
      {"65 skills",
       with([&](em::Execution& e) {
         e.Skills = many;
         e.Skills->push_back({"one-more", "", "", ""});
       }),
       {},
       "effectiveness: too many skill identities"},
      {"negative storage delta",
       with([](em::Execution& e) {
         e.Instrumentation = em::Instrumentation{};
         e.Instrumentation->Start = Measurement("managed-start");
         // Storage can shrink during a run, so a negative delta passes, while the negative wall
         // time in the next case does not.
         e.Instrumentation->Start->StorageBytesDelta = -4096;
       }),
       {},
       ""},
      {"negative wall time",
       with([](em::Execution& e) {
         e.Instrumentation = em::Instrumentation{};
         e.Instrumentation->Start = Measurement("managed-start");
         e.Instrumentation->Start->WallMicros = -1;
       }),
       {},
       "effectiveness: invalid resource measurement"},
      {"empty cpu scope",
       with([](em::Execution& e) {
         e.Instrumentation = em::Instrumentation{};
         e.Instrumentation->Start = Measurement("managed-start");
         // The fixture fills this scope in, so clearing it shows that a measurement must say what
         // its CPU figure covers.
         e.Instrumentation->Start->CPUScope = "";
       }),
       {},
       "effectiveness: invalid resource measurement scope"},
      {"start measurement in the finish slot",
       with([](em::Execution& e) {
         e.Instrumentation = em::Instrumentation{};
         // The measurement is valid in itself; only its managed-start scope disagrees with the
         // slot.
         e.Instrumentation->Finish = Measurement("managed-start");
       }),
       {},
       "effectiveness: mismatched instrumentation scope"},
      {"grader ends after the evaluation", Exec("x1"),
       [] {
         em::Evaluation v = Eval("v1", "x1", true, std::nullopt, 3000);
         // The grader's own figures agree, as 3500 - 2500 = 1000. Only its end at 3500 is wrong,
         // because the evaluation was created at 3000.
         v.Grader = em::GraderMeasurement{"completed", 2500, 3500, 1000, "", "", {}, {}};
         return v;
       }(),
       "effectiveness: grader measurement follows evaluation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own home, otherwise a store created by a passing case would spoil the
    // existence check of a refused one.
    zv::testing::ScopedHome home;
    Service svc{home.zolvane_home()};
    std::vector<em::Evaluation> evals;
    if (c.evaluation) evals.push_back(*c.evaluation);
    Error e = svc.Record(Bg(), {c.execution}, evals);
    if (c.want.empty()) {
      EXPECT_EQ(e.Message(), "effectiveness collection is disabled; enable local measurement first");
      EXPECT_TRUE(fs::exists(home.zolvane_home() + "/operational/operational.db"));
    } else {
      EXPECT_EQ(e.Message(), c.want);
      EXPECT_FALSE(fs::exists(home.zolvane_home() + "/operational"));
    }
  }
}

TEST(EffectivenessService, ConsentIsStoredWithSharingOnlyUnderCollection) {
  zv::testing::ScopedHome home;
  Service svc{home.zolvane_home()};
  // The given policy version and time are not this caller's to choose.
  ASSERT_FALSE(svc.SetConsent(Bg(), {false, true, "7", 42}));
  auto c = svc.Consent(Bg());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_FALSE(c->Collection);
  EXPECT_FALSE(c->Sharing);
  EXPECT_EQ(c->PolicyVersion, "1");
  // Far above the 42 that was passed in, so the service has set its own time.
  EXPECT_GT(c->UpdatedAt, 1600000000000);

  // The same sharing request now holds because collection is on, and an empty policy version is no
  // obstacle.
  ASSERT_FALSE(svc.SetConsent(Bg(), {true, true, "", 0}));
  c = svc.Consent(Bg());
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->Collection);
  EXPECT_TRUE(c->Sharing);
}

TEST(EffectivenessService, RecordWithCollectionOffWritesNothing) {
  zv::testing::ScopedHome home;
  Service svc{home.zolvane_home()};
  // Stores an explicit refusal, so the record below meets a saved consent rather than the default
  // of a home without a store.
  ASSERT_FALSE(svc.SetConsent(Bg(), {false, false, "1", 0}));
  Error e = svc.Record(Bg(), {Exec("x1")}, {});
  EXPECT_EQ(e.Message(), "effectiveness collection is disabled; enable local measurement first");
  auto snap = svc.Snapshot(Bg());
  ASSERT_TRUE(snap.ok());
  EXPECT_TRUE(snap->Executions.empty());

  ASSERT_FALSE(svc.SetConsent(Bg(), {true, false, "1", 0}));
  // Uses the id x1 again, so finding exactly one execution afterwards shows that only this batch
  // was stored. The evaluation may refer to an execution from its own batch.
  ASSERT_FALSE(svc.Record(Bg(), {Exec("x1")}, {Eval("v1", "x1", true)}));
  snap = svc.Snapshot(Bg());
  ASSERT_TRUE(snap.ok());
  ASSERT_EQ(snap->Executions.size(), 1u);
  EXPECT_EQ(snap->Executions[0].ID, "x1");
  ASSERT_EQ(snap->Evaluations.size(), 1u);
  EXPECT_TRUE(snap->Consent.Collection);
}

// Another writer holds the store's lease past the 100 ms a record waits.
TEST(EffectivenessService, RecordReportsABusyStore) {
  zv::testing::ScopedHome home;
  Service svc{home.zolvane_home()};
  ASSERT_FALSE(svc.SetConsent(Bg(), {true, false, "1", 0}));
  operationalstore::OpenResult holder =
      operationalstore::Open(Bg(), home.zolvane_home(), std::chrono::seconds(2));
  // The lease must really be held here, or the busy answers below would prove nothing.
  ASSERT_EQ(holder.health, operationalstore::Health::kReady) << holder.err.Message();
  EXPECT_EQ(svc.Record(Bg(), {Exec("x1")}, {}).Message(), "effectiveness store unavailable: busy");
  // Reading consent fails as well instead of falling back to the default, so a caller can tell a
  // busy store from collection being off.
  auto consent = svc.Consent(Bg());
  ASSERT_FALSE(consent.ok());
  EXPECT_EQ(consent.error().Message(), "effectiveness store unavailable: busy");
  // Closing the holder releases the lease. The same record then succeeds, so the busy answer left
  // no lasting effect on the service.
  ASSERT_FALSE(holder.service->Close(Bg()));
  EXPECT_FALSE(svc.Record(Bg(), {Exec("x1")}, {}));
}

// A store of an older schema is upgraded by a short writer open before a
// reader reads it, so consent and records read as they were stored.
TEST(EffectivenessService, ReadersUpgradeAnOlderStore) {
  operationalstore::testing::StoreHome h;
  operationalstore::testing::MakeStoreAtVersion(h, 5);
  // The consent row goes in by raw SQL because opening the store through the service would upgrade
  // it before the read under test.
  operationalstore::testing::RawExec(
      h.db(), "INSERT INTO effectiveness_consent (id, body) VALUES (1, "
              "'{\"collection\":true,\"sharing\":false,\"policyVersion\":\"1\",\"updatedAt\":7}')");
  Service svc{h.z()};
  auto c = svc.Consent(Bg());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_TRUE(c->Collection);
  // The time stored before the upgrade comes back unchanged, so the upgrade keeps the consent body
  // and does not stamp it anew.
  EXPECT_EQ(c->UpdatedAt, 7);
  // Opens the store directly for reading, without the service, to show that the upgrade was saved
  // to disk.
  operationalstore::OpenResult r = operationalstore::OpenRead(Bg(), h.z(), std::chrono::seconds(1));
  EXPECT_EQ(r.health, operationalstore::Health::kReady);
}

TEST(EffectivenessService, QueryValidation) {
  auto q = [](auto change) {
    Query x;
    change(x);
    return x;
  };
  // The preceding period must have the same length and may not start below zero. For 100..200 it
  // is 0..100, which fits, but for 100..250 it would start at 100 - 150 = -50.
  const std::string bounded = "previous period requires a bounded range with an equally long preceding period";
  struct Case {
    const char* name;
    Query query;
    // An empty text means the query is valid, since an Error without a failure has an empty
    // message. The last case breaks two rules and so fixes their order: the entity is checked
    // before the filters.
    std::string want;
  } cases[] = {
      {"empty", Query{}, ""},
      {"entity skill", q([](Query& x) { x.Entity = "skill"; }), "entity must be skills or agents"},
      {"entity agents", q([](Query& x) { x.Entity = "agents"; }), ""},
      {"filter with a space", q([](Query& x) { x.Model = "a b"; }), "invalid insight filter"},
      {"filter of 129", q([](Query& x) { x.Rubric = std::string(129, 'a'); }), "invalid insight filter"},
      {"filter of 128", q([](Query& x) { x.Rubric = std::string(128, 'a'); }), ""},
      {"since after until", q([](Query& x) { x.Since = 5; x.Until = 3; }), "invalid insight time range"},
      {"open end", q([](Query& x) { x.Since = 5; }), ""},
      {"negative since", q([](Query& x) { x.Since = -1; }), "invalid insight time range"},
      {"previous 100..200", q([](Query& x) { x.PreviousPeriod = true; x.Since = 100; x.Until = 200; }), ""},
      {"previous 100..250", q([](Query& x) { x.PreviousPeriod = true; x.Since = 100; x.Until = 250; }), bounded},
      {"previous open end", q([](Query& x) { x.PreviousPeriod = true; x.Since = 100; }), bounded},
      {"entity before filter", q([](Query& x) { x.Entity = "x"; x.Model = "a b"; }), "entity must be skills or agents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.query.Validate().Message(), c.want);
  }
  zv::testing::ScopedHome home;
  // Picks the "entity skill" case by its position, so a case added before it would change what is
  // tested. Query must refuse it with the same message as Validate.
  auto refused = Service{home.zolvane_home()}.Query(Bg(), cases[1].query);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "entity must be skills or agents");
}

TEST(EffectivenessService, EvidenceOfOneExecution) {
  zv::testing::ScopedHome home;
  Service svc{home.zolvane_home()};
  // The space makes the id invalid, and the check comes before the store is opened, so nothing is
  // created.
  auto bad = svc.Evidence(Bg(), "a b");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid execution id");
  EXPECT_FALSE(fs::exists(home.zolvane_home() + "/operational"));

  ASSERT_FALSE(svc.SetConsent(Bg(), {true, false, "1", 0}));
  em::Execution root = Exec("x1", "acme-a", 1000, 9000);
  em::Execution child = Exec("x2", "acme-a", 1500, 2500);
  child.ParentID = "x1";
  // Exec would give the child a task and attempt of its own. It takes over the root's, and its
  // 1500..2500 lies within the root's 1000..9000.
  child.TaskID = root.TaskID;
  child.AttemptID = root.AttemptID;
  em::Execution lone = Exec("x3");
  // Created at 9500, before v1 at 9900, yet passed to Record after it. The order expected below
  // therefore has to come from the creation time, not from the order of recording.
  em::Evaluation other_rubric = Eval("v2", "x1", true, std::nullopt, 9500);
  other_rubric.Rubric = "style";
  ASSERT_FALSE(svc.Record(Bg(), {root, child, lone},
                          {Eval("v1", "x1", false, std::nullopt, 9900), other_rubric}));

  auto ev = svc.Evidence(Bg(), "x1");
  ASSERT_TRUE(ev.ok()) << ev.error().Message();
  EXPECT_EQ(ev->Execution.ID, "x1");
  // Only x2 names x1 as its parent, so the unrelated x3 must not show up here.
  ASSERT_EQ(ev->Children.size(), 1u);
  EXPECT_EQ(ev->Children[0].ID, "x2");
  ASSERT_EQ(ev->Evaluations.size(), 2u);
  EXPECT_EQ(ev->Evaluations[0].ID, "v2");  // earliest first, of any rubric
  EXPECT_EQ(ev->Evaluations[1].ID, "v1");

  auto empty = svc.Evidence(Bg(), "x3");
  // An execution without children or evaluations is a normal answer with empty lists, not an
  // error.
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Children.empty());
  EXPECT_TRUE(empty->Evaluations.empty());
  // The key must be written with an empty array, so a reader of the JSON can rely on finding a
  // list instead of null or a missing key.
  EXPECT_EQ(json::Compact(ToJSON(*empty)).find("\"children\":[]") != std::string::npos, true);

  // This id is well formed but unknown, so the message differs from the one for an invalid id.
  auto missing = svc.Evidence(Bg(), "x9");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "execution not found");
}

}  // namespace
}  // namespace zv::effectiveness
