/*
 * Tests the store that keeps a reviewed discovery or plan between the moment it is shown and the
 * moment it is acted on. A put returns a token, and a take with that token, the same binding and,
 * for plans, the reviewed plan id gives the content back once. Refusals come as two kinds of
 * error, one for an unusable entry or token and one for a plan id that does not match. Clock,
 * token source and fingerprinter are replaced where a test needs an exact age, a repeated token or
 * a failure.
 */
#include "state/migrate/legacyreview.h"

#include <gtest/gtest.h>

#include <set>

#include "base/errors/error.h"

namespace zv::migrate {
namespace {

using Clock = std::chrono::system_clock;

const ctx::Context& Bg() {
  static const ctx::Context c = ctx::Context::Background();
  return c;
}

// Builds a small complete plan. The same reason gives the same PlanID, which lets a test hold a
// second, untouched plan and use its id to take the first; another reason gives another id.
LegacyPlan Plan(const std::string& reason) {
  LegacyOperation op;
  op.Op = "install-zv-kit";
  op.FindingID = "codex:global:torvik";
  op.Runtime = "codex";
  op.Scope = "global";
  op.Family = "torvik";
  op.TargetKit = "torvik";
  op.Reason = reason;
  // The identity sits behind a shared pointer, so a plain copy of the plan would still share it.
  // The test on later edits relies on this.
  LegacyZolvaneClaim claim{"/s/zv-a/SKILL.md", "ab", 2,
                           std::make_shared<LegacyFilesystemIdentity>()};
  op.ReplacementClaims = {claim};
  LegacyPlan p;
  p.Operations = {op};
  p.Summary = SummarizeLegacyOperations(p.Operations);
  // The id is derived from the operations, so it is set after they are complete.
  p.PlanID = ComputeLegacyPlanID(p.Operations).value();
  return p;
}

// A store on a clock the test moves.
struct Store {
  LegacyReviewStore store;
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1000);
  // The clock reads `now` through `this`, so moving time is just a change of that field. A copied
  // or moved Store would keep reading the old object's time, so use it in place.
  Store() {
    store.SetClock([this] { return now; });
  }
};

bool IsState(const Error& e) { return errors::Is(e, ErrLegacyReviewState()); }
bool IsIdentity(const Error& e) { return errors::Is(e, ErrLegacyReviewPlanIdentity()); }

TEST(LegacyReviewStore, TokensAreRandomUrlSafeAndSingleUse) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto t = GenerateLegacyReviewToken();
    ASSERT_TRUE(t.ok());
    // 43 characters from a 64-letter alphabet carry 6 bits each, which is the length of 32 bytes
    // in base64 without padding: 256 / 6, rounded up.
    EXPECT_EQ(t->size(), 43u);
    EXPECT_EQ(t->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_TRUE(seen.insert(*t).second);
  }

  Store s;
  LegacyDiscovery d;
  d.Findings.resize(1);
  d.Findings[0].ID = "codex:global:torvik";
  d.Findings[0].Warnings = {"w"};
  auto token = s.store.PutDiscovery(Bg(), d);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(s.store.Len(), 1u);
  auto got = s.store.TakeDiscovery(Bg(), *token);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Findings[0].ID, "codex:global:torvik");
  EXPECT_EQ(got->Findings[0].Warnings, (std::vector<std::string>{"w"}));
  // The first take used the token up, so a second try gets the same error as an expired or unknown
  // one.
  auto again = s.store.TakeDiscovery(Bg(), *token);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(IsState(again.error()));
  EXPECT_EQ(again.error().Message(), "migrate: legacy review state is invalid or expired");
  EXPECT_EQ(s.store.Len(), 0u);
}

TEST(LegacyReviewStore, EntriesExpireAtTenMinutes) {
  struct Case {
    std::chrono::seconds age;
    bool ok;
  };
  // The limit is exclusive: an entry aged 599 seconds can still be taken, one aged exactly 600
  // cannot.
  const Case cases[] = {{std::chrono::seconds(599), true}, {std::chrono::seconds(600), false}};
  for (const Case& c : cases) {
    Store s;
    const LegacyPlan p = Plan("r");
    auto token = s.store.PutPlan(Bg(), p);
    ASSERT_TRUE(token.ok());
    s.now += c.age;
    // Len already leaves an expired entry out, before a take has looked at it.
    EXPECT_EQ(s.store.Len(), c.ok ? 1u : 0u) << c.age.count();
    auto got = s.store.TakePlan(Bg(), *token, p.PlanID);
    EXPECT_EQ(got.ok(), c.ok) << c.age.count();
    if (!c.ok) {
      EXPECT_TRUE(IsState(got.error()));
    }
  }
  // Taking does not sweep, but an old entry is refused on take all the same.
  Store s;
  auto token = s.store.PutDiscovery(Bg(), {});
  ASSERT_TRUE(token.ok());
  // Len is not called in between here. In the loop above it might have dropped the old entry
  // first, which would hide whether the take checks the age itself.
  s.now += std::chrono::minutes(10);
  EXPECT_TRUE(IsState(s.store.TakeDiscovery(Bg(), *token).error()));
}

TEST(LegacyReviewStore, BindingAndPlanIdentityGiveDistinctErrors) {
  Store s;
  const LegacyPlan p = Plan("r");
  struct Case {
    const char* name;
    std::function<Error(LegacyReviewStore&)> run;
    bool identity;  // else the state error
  };
  // Each case runs a put and its failing take and returns the error that counts. They share one
  // store, so a case that left an entry behind would show in the final Len.
  const Case cases[] = {
      {"another binding spends the token, so the owner fails too",
       [&](LegacyReviewStore& st) {
         auto token = st.PutPlanBound(Bg(), "session-a", p);
         if (!token.ok()) return token.error();
         auto wrong = st.TakePlanBound(Bg(), "session-b", *token, p.PlanID);
         EXPECT_TRUE(IsState(wrong.error()));
         return st.TakePlanBound(Bg(), "session-a", *token, p.PlanID).error();
       },
       false},
      {"a bound entry taken unbound",
       [&](LegacyReviewStore& st) {
         auto token = st.PutDiscoveryBound(Bg(), "session-a", {});
         return token.ok() ? st.TakeDiscovery(Bg(), *token).error() : token.error();
       },
       false},
      {"an unbound entry taken bound",
       [&](LegacyReviewStore& st) {
         auto token = st.PutDiscovery(Bg(), {});
         return token.ok() ? st.TakeDiscoveryBound(Bg(), "session-a", *token).error()
                           : token.error();
       },
       false},
      {"an empty binding is refused at once",
       [&](LegacyReviewStore& st) { return st.PutPlanBound(Bg(), "", p).error(); }, false},
      {"a plan token taken as a discovery",
       [&](LegacyReviewStore& st) {
         auto token = st.PutPlan(Bg(), p);
         if (!token.ok()) return token.error();
         // Asking for the wrong kind also spends the token, so the correct take after it fails
         // too.
         Error e = st.TakeDiscovery(Bg(), *token).error();
         EXPECT_TRUE(IsState(st.TakePlan(Bg(), *token, p.PlanID).error()));
         return e;
       },
       false},
      {"a plan id that does not match",
       [&](LegacyReviewStore& st) {
         auto token = st.PutPlanBound(Bg(), "session-a", p);
         if (!token.ok()) return token.error();
         // A wrong plan id is the one case with the identity error. It still spends the token: the
         // retry with the right id gets the state error.
         Error e = st.TakePlanBound(Bg(), "session-a", *token, std::string(64, '0')).error();
         EXPECT_TRUE(IsState(st.TakePlanBound(Bg(), "session-a", *token, p.PlanID).error()));
         return e;
       },
       true},
  };
  for (const Case& c : cases) {
    Error e = c.run(s.store);
    ASSERT_TRUE(e) << c.name;
    // Both kinds are checked for each case, so an error that matched the two at once would fail.
    EXPECT_EQ(IsIdentity(e), c.identity) << c.name << ": " << e.Message();
    EXPECT_EQ(IsState(e), !c.identity) << c.name << ": " << e.Message();
  }
  EXPECT_EQ(s.store.Len(), 0u);
}

TEST(LegacyReviewStore, APlanChangedAfterItWasStoredIsRefused) {
  Store s;
  const LegacyPlan reviewed = Plan("r");
  const std::vector<LegacyRemoteInstallIntent> intents = {{"torvik", "codex", "global"}};
  // Built apart from `reviewed` but from the same reason, so both have the same id and share no
  // identity object.
  LegacyPlan p = Plan("r");
  auto token = s.store.PutPlanWithInstallIntents(Bg(), intents, p);
  ASSERT_TRUE(token.ok());
  // The caller's later edits, down to a claim's identity, do not reach the
  // stored copy...
  p.Operations[0].Reason = "changed";
  // This writes through the shared pointer. If the store had copied the plan without copying the
  // identity, the taken plan would show "verified" and not the empty status.
  p.Operations[0].ReplacementClaims[0].FilesystemIdentity->Status = "verified";
  p.PlanID = ComputeLegacyPlanID(p.Operations).value();
  auto got = s.store.TakePlanWithInstallIntents(Bg(), *token, reviewed.PlanID);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Plan.Operations[0].Reason, "r");
  EXPECT_EQ(got->Plan.Operations[0].ReplacementClaims[0].FilesystemIdentity->Status, "");
  ASSERT_EQ(got->Intents.size(), 1u);
  EXPECT_EQ(got->Intents[0].Kit, "torvik");

  // ...and the changed plan's id is not the reviewed one.
  token = s.store.PutPlanWithInstallIntents(Bg(), intents, reviewed);
  ASSERT_TRUE(token.ok());
  auto changed = s.store.TakePlanWithInstallIntents(Bg(), *token, p.PlanID);
  ASSERT_FALSE(changed.ok());
  EXPECT_TRUE(IsIdentity(changed.error()));
  EXPECT_EQ(changed.error().Message(), "migrate: legacy review plan identity mismatch");

  // A stored plan whose encoding no longer matches its fingerprint is
  // refused even with the right id.
  int calls = 0;
  // The put makes the first call and the take the second. Adding "x" to the second result alone
  // makes the stored fingerprint and the recomputed one differ, though the plan and its id are
  // right.
  s.store.SetFingerprinter([&](const LegacyPlan& plan) -> Result<std::string> {
    ++calls;
    auto fp = FingerprintLegacyPlan(plan);
    if (calls == 2) return *fp + "x";
    return fp;
  });
  token = s.store.PutPlan(Bg(), reviewed);
  ASSERT_TRUE(token.ok());
  auto tampered = s.store.TakePlan(Bg(), *token, reviewed.PlanID);
  ASSERT_FALSE(tampered.ok());
  EXPECT_TRUE(IsState(tampered.error()));

  // A failure while putting is passed on with a prefix, and no entry is kept, as the Len below
  // shows.
  s.store.SetFingerprinter([](const LegacyPlan&) -> Result<std::string> { return Error::New("boom"); });
  auto failed = s.store.PutPlan(Bg(), reviewed);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "migrate: fingerprint legacy review plan: boom");
  EXPECT_EQ(s.store.Len(), 0u);
}

TEST(LegacyReviewStore, TokenSourceRetriesAndCapacity) {
  Store s;
  // A source that yields no usable token must end in an error and not in an endless loop.
  s.store.SetTokenSource([] { return Result<std::string>(std::string()); });
  auto empty = s.store.PutDiscovery(Bg(), {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "migrate: could not allocate a unique legacy review token");

  s.store.SetTokenSource([] { return Result<std::string>(Error::New("no entropy")); });
  EXPECT_EQ(s.store.PutDiscovery(Bg(), {}).error().Message(),
            "migrate: generate legacy review token: no entropy");
  EXPECT_EQ(s.store.Len(), 0u);

  // A source that repeats a live token is asked again.
  std::vector<std::string> tokens = {"a", "a", "b"};
  size_t next = 0;
  // The first put takes "a". The second is offered "a" again, finds it live and asks once more,
  // getting "b"; that makes three calls in all.
  s.store.SetTokenSource([&] { return Result<std::string>(tokens[next++ % tokens.size()]); });
  EXPECT_EQ(*s.store.PutDiscovery(Bg(), {}), "a");
  EXPECT_EQ(*s.store.PutDiscovery(Bg(), {}), "b");
  EXPECT_EQ(next, 3u);

  // The 33rd entry pushes out the oldest; equal times go by insertion.
  Store full;
  int n = 0;
  full.store.SetTokenSource([&] { return Result<std::string>("t" + std::to_string(n++)); });
  // The clock stands still, so t0 to t32 have equal times and the order of insertion decides. One
  // entry too many drops t0, and t1 is still there.
  for (int i = 0; i < 33; ++i) ASSERT_TRUE(full.store.PutDiscovery(Bg(), {}).ok());
  EXPECT_EQ(full.store.Len(), 32u);
  EXPECT_TRUE(IsState(full.store.TakeDiscovery(Bg(), "t0").error()));
  EXPECT_TRUE(full.store.TakeDiscovery(Bg(), "t1").ok());
}

TEST(LegacyReviewStore, CancelledContextStoresNothing) {
  Store s;
  ctx::Cancellable cc = ctx::WithCancel(ctx::Context::Background());
  // One entry is stored with a live context first, so the later count of 1 shows that the
  // cancelled put added nothing and removed nothing.
  auto token = s.store.PutDiscovery(Bg(), {});
  ASSERT_TRUE(token.ok());
  cc.cancel();
  EXPECT_FALSE(s.store.PutDiscovery(cc.ctx, {}).ok());
  EXPECT_EQ(s.store.Len(), 1u);
  EXPECT_FALSE(s.store.TakeDiscovery(cc.ctx, *token).ok());
}

}  // namespace
}  // namespace zv::migrate
