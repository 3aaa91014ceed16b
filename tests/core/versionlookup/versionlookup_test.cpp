/*
 * Covers the version report from the single comparison rules up to whole runs of RunVersions. A
 * run takes install records from an injected inventory, asks a local fake registry or an injected
 * lookup about them, and combines the answers with a cache on disk. The session store and the
 * cache directory are shared state between the runs of one test, so the order of signing in,
 * seeding the cache and stopping the registry matters. Tests compare the state words for the
 * executable, each kit and the registry as a whole.
 */
#include "core/versionlookup/versionlookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/json/json.h"
#include "core/remote_registry/client.h"
#include "core/remote_registry/registry_fixture.h"
#include "secrets/auth/store.h"
#include "support/release_standin.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::versionlookup {
namespace {

namespace fs = std::filesystem;
using zv::testing::FakeRegistry;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;

// Source and registry version get the same value, so a record counts as an unmodified remote
// install unless a test changes a field.
installtxn::InstallRecord Record(std::string kit, std::string runtime, std::string scope,
                                 std::string channel, std::string registry_version = "1.0.0") {
  installtxn::InstallRecord r;
  r.Kit = std::move(kit);
  r.Runtime = std::move(runtime);
  r.Scope = std::move(scope);
  r.DeliveryMode = "native";
  // The path is built from the fields of r because the parameters have already been moved from. It
  // differs for each mix of kit, runtime and scope, for example /dest/torvik/codex/project.
  r.Destination = "/dest/" + r.Kit + "/" + r.Runtime + "/" + r.Scope;
  r.SourceVersion = registry_version;
  r.RegistryVersion = registry_version;
  r.Origin = "remote";
  r.Channel = std::move(channel);
  r.Health = "ok";
  return r;
}

// Holds the temporary home and cache for the length of one test. It must outlive each run that
// uses options made from it.
struct Fixture {
  ScopedHome home;
  TempDir cache;
  RunOptions Options(std::vector<installtxn::InstallRecord> records,
                     const std::string& registry = "") const {
    RunOptions o;
    o.Version = "dev";
    // This subfolder is not created here, so a test can tell from its absence that a run wrote
    // nothing.
    o.CacheDir = cache.Join("registry");
    o.RegistryURL = registry;
    // The records are copied into the callback, because the parameter is gone by the time the run
    // calls it.
    o.Inventory = [records](const std::string&) {
      return installtxn::InventoryResult{records, {}};
    };
    return o;
  }
};

// Stores a session for later runs to pick up. With an empty registry the session is accepted for
// the fake registry's address, while a named one must match the registry asked. A failed assertion
// here returns only from this helper, not from the calling test.
void SignIn(const std::string& token, const std::string& registry = "") {
  auth::Store store = auth::DefaultStore().value();
  auth::Session s;
  s.Token = token;
  s.RegistryURL = registry;
  ASSERT_FALSE(store.SaveCLI(s));
}

// Using at() makes a missing kit throw instead of reading past the end of the list.
const versions::KitInfo& Kit(const versions::Output& out, size_t i) { return out.Kits.at(i); }

TEST(VersionStates, Comparisons) {
  // A development build is settled before anything else. After that only the check state "checked"
  // allows a comparison, so a stale 1.1.0 gives unknown even though it is newer, and a version
  // that cannot be parsed does the same. A leading v does not count as a difference.
  EXPECT_EQ(CompareVersionState("dev", "1.0.0", "checked"), "dev");
  EXPECT_EQ(CompareVersionState("1.0.0", "1.1.0", "stale"), "unknown");
  EXPECT_EQ(CompareVersionState("1.0.0", "nope", "checked"), "unknown");
  EXPECT_EQ(CompareVersionState("1.2.0", "1.3.0", "checked"), "update_available");
  EXPECT_EQ(CompareVersionState("1.2.0", "1.1.0", "checked"), "ahead");
  EXPECT_EQ(CompareVersionState("v1.2.0", "1.2.0", "checked"), "current");

  // The first argument is the running version and the second the least one needed. No requirement
  // gives unknown, not satisfied, and an equal version is enough.
  EXPECT_EQ(CompatibilityFor("1.0.0", ""), "unknown");
  EXPECT_EQ(CompatibilityFor("dev", "9.0.0"), "satisfied");
  EXPECT_EQ(CompatibilityFor("1.0.0", "1.1.0"), "requires_upgrade");
  EXPECT_EQ(CompatibilityFor("1.1.0", "1.1.0"), "satisfied");
  EXPECT_EQ(CompatibilityFor("1.1.0", "soon"), "unknown");

  versions::KitInfo k = KitInfoFromRecord(Record("torvik", "codex", "project", "stable", "1.2.0"));
  k.AvailableVersion = "1.3.0";
  EXPECT_EQ(KitVersionState("checked", k), "update_available");
  // A kit of local origin has no registry version to be measured against, so the newer 1.3.0 no
  // longer counts.
  k.Origin = "local";
  EXPECT_EQ(KitVersionState("checked", k), "unknown");
  // The version is trimmed and compared without regard to case, and being a development version
  // outranks the local origin.
  k.SourceVersion = " DEV ";
  EXPECT_EQ(KitVersionState("checked", k), "dev");
}

TEST(KitInfoFromRecord, TrimsOptionalTextsAndFillsStates) {
  installtxn::InstallRecord r = Record("torvik", "codex", "global", "  ");
  r.Health = "";
  r.LastEmit = " ok ";
  versions::KitInfo k = KitInfoFromRecord(r);
  // A channel made only of spaces becomes no channel. This matters later because a kit without a
  // channel is not looked up.
  EXPECT_FALSE(k.Channel.has_value());
  EXPECT_EQ(k.LastEmit.value_or(""), "ok");
  EXPECT_EQ(k.Health, "unknown");
  EXPECT_EQ(k.CheckState, "not_checked");
  EXPECT_FALSE(k.AvailableVersion.has_value());
}

TEST(RunVersions, LocalOnlyAsksNothingAndWritesNothing) {
  Fixture f;
  FakeRegistry reg;
  // The session and registry are both usable, so the absence of requests below comes from
  // LocalOnly alone.
  SignIn(zv::testing::kTestToken);
  RunOptions o = f.Options({Record("torvik", "codex", "project", "stable")}, reg.url());
  // With the default version "dev" the state would be dev whatever was checked. A real version
  // shows that unknown comes from the missing check.
  o.Version = "1.0.0";
  o.LocalOnly = true;
  auto r = RunVersions(ctx::Context::Background(), o);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Out.Binary.CheckState, "not_checked");
  EXPECT_EQ(r->Out.Binary.VersionState, "unknown");
  EXPECT_EQ(Kit(r->Out, 0).CheckState, "not_checked");
  EXPECT_EQ(r->Out.Registry.CheckState, "not_checked");
  EXPECT_TRUE(reg.requests().empty());
  EXPECT_FALSE(fs::exists(f.cache.Join("registry")));
}

TEST(RunVersions, OneQuestionPerKitRuntimeAndChannelMergedIntoTheCache) {
  Fixture f;
  FakeRegistry reg;
  reg.Add({"torvik", "codex", "1.1.0", "stable", "0.5.0"});
  SignIn(zv::testing::kTestToken);
  // The first two records differ only in scope and share one question, whose answer has to reach
  // both. The third has no channel.
  RunOptions o = f.Options({Record("torvik", "codex", "project", "stable"),
                            Record("torvik", "codex", "global", "stable"),
                            Record("velcana", "codex", "project", "")},
                           reg.url());
  // CachedAt is compared with this time as text. Rounding down to the second keeps a run that
  // finishes within the same second from seeming older than its start.
  const auto before = std::chrono::floor<std::chrono::seconds>(versions::Clock::now());
  auto r = RunVersions(ctx::Context::Background(), o);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(reg.Count("/api/zolvane/registry/kits/"), 1);
  for (size_t i : {0u, 1u}) {
    EXPECT_EQ(Kit(r->Out, i).CheckState, "checked");
    EXPECT_EQ(Kit(r->Out, i).AvailableVersion.value_or(""), "1.1.0");
    EXPECT_EQ(Kit(r->Out, i).VersionState, "update_available");
    EXPECT_EQ(Kit(r->Out, i).Compatibility, "satisfied");
  }
  // No channel: not asked.
  EXPECT_EQ(Kit(r->Out, 2).CheckState, "not_checked");
  EXPECT_EQ(r->Out.Registry.CheckState, "checked");
  // The fresh answer was merged and read back with this run's time.
  ASSERT_FALSE(r->Out.Registry.CachedAt.empty());
  EXPECT_GE(r->Out.Registry.CachedAt, versions::FormatUTC(before));
  // A separate cache object reads the directory again, so the check covers what was stored on disk
  // and not just what the run returned.
  versions::RegistryCache cache;
  cache.Dir = o.CacheDir;
  EXPECT_EQ(cache.Read().Outcomes.at(versions::KitKey("torvik", "codex", "stable")).Version,
            "1.1.0");
}

TEST(RunVersions, SignedOutKeepsCachedVersionsAndOfflineFallsBackToThem) {
  Fixture f;
  const std::string key = versions::KitKey("torvik", "codex", "stable");
  versions::RegistryCache cache;
  cache.Dir = f.cache.Join("registry");
  // Only the first kit gets a cached version. The second has none, which separates the fallback
  // from the plain failure in each part below.
  ASSERT_FALSE(cache.MergeFresh({{key, "1.1.0"}}, {}));
  std::vector<installtxn::InstallRecord> recs = {Record("torvik", "codex", "project", "stable"),
                                                 Record("velcana", "pi", "global", "beta")};
  {
    FakeRegistry reg;
    // Nobody has signed in yet, so this part has to run first. The check fails without a request,
    // but the cached 1.1.0 is still shown.
    auto r = RunVersions(ctx::Context::Background(), f.Options(recs, reg.url())).value();
    for (size_t i : {0u, 1u}) {
      EXPECT_EQ(Kit(r.Out, i).CheckState, "failed");
    }
    EXPECT_EQ(Kit(r.Out, 0).AvailableVersion.value_or(""), "1.1.0");
    EXPECT_FALSE(Kit(r.Out, 1).AvailableVersion.has_value());
    EXPECT_EQ(r.Out.Registry.CheckState, "failed");
    EXPECT_EQ(r.Out.Registry.Reason, "not_authenticated");
    EXPECT_TRUE(reg.requests().empty());
  }
  {
    // A session made for another registry asks nothing.
    FakeRegistry reg;
    // The token is the right one, but its session names another registry. Withholding the request
    // keeps the token from being sent to a registry it was not issued for.
    SignIn(zv::testing::kTestToken, "https://registry.example.invalid");
    auto r = RunVersions(ctx::Context::Background(), f.Options(recs, reg.url())).value();
    EXPECT_EQ(r.Out.Registry.Reason, "registry_session_mismatch");
    EXPECT_TRUE(reg.requests().empty());
  }
  FakeRegistry reg;
  SignIn(zv::testing::kTestToken);
  // The address is saved while the registry still runs. Stopping it then gives a signed-in run
  // that cannot connect, unlike the two parts above.
  const std::string url = reg.url();
  reg.Stop();
  auto r = RunVersions(ctx::Context::Background(), f.Options(recs, url)).value();
  // When the registry cannot be reached, a kit with a cached version is stale and one without is
  // offline. The registry's own state is offline in both cases.
  EXPECT_EQ(Kit(r.Out, 0).CheckState, "stale");
  EXPECT_EQ(Kit(r.Out, 0).AvailableVersion.value_or(""), "1.1.0");
  EXPECT_EQ(Kit(r.Out, 1).CheckState, "offline");
  EXPECT_FALSE(Kit(r.Out, 1).AvailableVersion.has_value());
  EXPECT_EQ(r.Out.Registry.CheckState, "offline");
  EXPECT_EQ(r.Out.Registry.Reason, "registry_offline");
}

TEST(RunVersions, ReleaseCheckAndCompatibility) {
  Fixture f;
  zv::testing::ReleaseStandin host;
  host.Publish("1.3.0", "stable", "#!/bin/sh\n");
  FakeRegistry reg;
  reg.Add({"torvik", "codex", "1.0.0", "stable", "1.2.0"});
  SignIn(zv::testing::kTestToken);
  ScopedEnv env;
  // The options carry no registry address here, so the run has to take it from the environment.
  env.Set("ZOLVANE_REGISTRY_URL", reg.url());
  RunOptions o = f.Options({Record("torvik", "codex", "project", "stable")});
  // 1.1.0 is below the published 1.3.0, so an update is available, and also below the 1.2.0 that
  // the kit needs, so an upgrade is required. The kit itself is current, as both its installed and
  // offered versions are 1.0.0.
  o.Version = "1.1.0";
  auto r = RunVersions(ctx::Context::Background(), o).value();
  EXPECT_EQ(r.Out.Binary.Channel, "stable");
  EXPECT_EQ(r.Out.Binary.ChannelSource, "binary");
  EXPECT_EQ(r.Out.Binary.Latest, "1.3.0");
  EXPECT_EQ(r.Out.Binary.CheckState, "checked");
  EXPECT_EQ(r.Out.Binary.VersionState, "update_available");
  EXPECT_EQ(Kit(r.Out, 0).VersionState, "current");
  EXPECT_EQ(Kit(r.Out, 0).Compatibility, "requires_upgrade");
  // The executable's answer went into the cache under its channel.
  versions::RegistryCache cache;
  cache.Dir = o.CacheDir;
  // The executable's entry lives in the same cache as the kits but in Versions, under a key that
  // includes the channel, so answers for two channels cannot replace each other.
  EXPECT_EQ(cache.Read().Versions.at("binary|channel:stable"), "1.3.0");
}

TEST(ApplyLookupState, AFailedReleaseCheckBesideACheckedKitIsChecked) {
  versions::Output out;
  out.Binary.Version = "1.0.0";
  out.Kits = {KitInfoFromRecord(Record("torvik", "codex", "project", "stable"))};
  OutcomeMap outcomes = {
      {versions::KitKey("torvik", "codex", "stable"), LookupOutcome{"1.0.0", "", "checked", "", true}}};
  // The states are applied without any network or disk. One checked kit is enough to make the
  // registry checked, yet the reason of the failed release check is kept so that the failure stays
  // visible.
  ApplyLookupState(out, outcomes, LookupOutcome{"", "", "failed", "invalid_current_version"},
                   versions::CacheRead{});
  EXPECT_EQ(out.Binary.CheckState, "failed");
  EXPECT_EQ(out.Registry.CheckState, "checked");
  EXPECT_EQ(out.Registry.Reason, "invalid_current_version");
  EXPECT_EQ(out.Kits[0].VersionState, "current");
}

TEST(VersionsLookup, NineQuestionsAtMostFourAtOnce) {
  Fixture f;
  FakeRegistry reg;
  SignIn(zv::testing::kTestToken);
  std::vector<installtxn::InstallRecord> recs;
  for (int i = 0; i < 9; ++i) recs.push_back(Record("kit" + std::to_string(i), "codex", "project", "stable"));
  RunOptions o = f.Options(recs, reg.url());
  std::atomic<int> in_flight{0}, peak{0}, calls{0};
  // Replacing the lookup lets the test count overlapping calls. The counters are atomic because
  // the calls come from several threads.
  o.Lookup = [&](const ctx::Context&, const remote_registry::Client&,
                 const LatestTuple& t) -> Result<remote_registry::Manifest> {
    const int now = ++in_flight;
    int seen = peak.load();
    // Raises the recorded peak without a lock. A failed exchange reloads seen with the current
    // peak, so the loop ends once this count is stored or another thread has stored one at least
    // as high.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    ++calls;
    std::this_thread::yield();
    // Holding each call open for a moment makes overlaps likely. Without it, calls could finish
    // one by one and hide a limit that is too high.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --in_flight;
    remote_registry::Manifest m;
    m.Version = "2.0.0";
    m.KitID = t.Kit;
    return m;
  };
  auto r = RunVersions(ctx::Context::Background(), o).value();
  EXPECT_EQ(calls.load(), 9);
  // Only the upper bound is strict. How many calls really overlap depends on the scheduler, so
  // demanding exactly 4 could fail at random.
  EXPECT_LE(peak.load(), 4);
  EXPECT_GE(peak.load(), 1);
  for (const versions::KitInfo& k : r.Out.Kits) {
    EXPECT_EQ(k.CheckState, "checked") << k.Kit;
    EXPECT_EQ(k.AvailableVersion.value_or(""), "2.0.0");
  }
}

TEST(VersionsLookup, AnExpiredSessionIsRenewedAndOnlyItsQuestionsAskedAgain) {
  Fixture f;
  FakeRegistry reg;
  SignIn("tok-stale");
  // Along with the stale session an API key is stored, which gives the run something to obtain a
  // new session with.
  ASSERT_FALSE(auth::DefaultStore().value().SaveAPIKey("zk-good"));
  RunOptions o = f.Options({Record("a", "codex", "project", "stable"),
                            Record("b", "codex", "project", "stable"),
                            Record("c", "codex", "project", "stable")},
                           reg.url());
  // The map is changed from several lookup threads and needs the lock. The counts are read without
  // it further down, after RunVersions has returned.
  std::mutex mu;
  std::map<std::string, int> asked;
  o.Lookup = [&](const ctx::Context&, const remote_registry::Client& client,
                 const LatestTuple& t) -> Result<remote_registry::Manifest> {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++asked[t.Kit];
    }
    // The 404 is an ordinary failure without the login mark, so this question must not be repeated
    // after the renewal.
    if (t.Kit == "c")
      return Error::Typed("remote registry: registry answered 404 Not Found",
                          remote_registry::RegistryError{404, "404 Not Found", "", ""});
    // Kit a is refused until the client carries the renewed token. Its first question therefore
    // fails and its second succeeds, which gives the count of 2 checked below.
    if (t.Kit == "a" && client.Token != zv::testing::kTestToken)
      return Error::New("remote registry: registry answered 401 Unauthorized").WithLoginRequired();
    remote_registry::Manifest m;
    m.Version = "1.5.0";
    return m;
  };
  auto r = RunVersions(ctx::Context::Background(), o).value();
  EXPECT_EQ(asked["a"], 2);
  EXPECT_EQ(asked["b"], 1);
  EXPECT_EQ(asked["c"], 1);
  EXPECT_EQ(Kit(r.Out, 0).CheckState, "checked");
  EXPECT_EQ(Kit(r.Out, 1).CheckState, "checked");
  EXPECT_EQ(Kit(r.Out, 2).CheckState, "failed");
  // One kit failed, but the other two were checked, and that is enough for the registry as a
  // whole.
  EXPECT_EQ(r.Out.Registry.CheckState, "checked");
  // The renewed session was saved.
  EXPECT_EQ(auth::DefaultStore().value().Load().value().Token, zv::testing::kTestToken);
}

}  // namespace
}  // namespace zv::versionlookup

namespace zv::versionlookup {
namespace {

TEST(RunVersions, ACacheTimeToLiveOfZeroIsAnHour) {
  Fixture f;
  versions::RegistryCache cache;
  cache.Dir = f.cache.Join("registry");
  const auto written = versions::Clock::now() - std::chrono::minutes(30);
  // The cache's clock is fixed 30 minutes in the past, so the entry already has that age without
  // any waiting.
  cache.Now = [written] { return written; };
  ASSERT_FALSE(cache.MergeFresh({{"binary|channel:stable", "1.0.0"}}, {}));
  struct Case {
    std::chrono::nanoseconds ttl;
    const char* want;
  } cases[] = {{std::chrono::nanoseconds(0), "checked"},
               {-std::chrono::hours(1), "checked"},
               {std::chrono::minutes(10), "stale"}};
  for (const Case& c : cases) {
    RunOptions o = f.Options({});
    o.CacheTTL = c.ttl;
    auto r = RunVersions(ctx::Context::Background(), o).value();
    EXPECT_EQ(r.Out.Registry.CheckState, c.want) << c.ttl.count();
  }
}

}  // namespace
}  // namespace zv::versionlookup

namespace zv::versionlookup {
namespace {

TEST(RunVersions, InventoryWarningsFillAnEmptyReasonAndRemoteOnlySkipsTheInventory) {
  Fixture f;
  RunOptions o = f.Options({});
  bool inventoried = false;
  o.Inventory = [&](const std::string&) {
    inventoried = true;
    return installtxn::InventoryResult{{}, {"global pi inventory: unreadable", "second"}};
  };
  // The warnings must come through whether or not remote checks are allowed. Both are returned,
  // but only the first fills the registry's reason.
  for (bool local : {true, false}) {
    o.LocalOnly = local;
    auto r = RunVersions(ctx::Context::Background(), o).value();
    EXPECT_EQ(r.Warnings.size(), 2u);
    EXPECT_EQ(r.Out.Registry.Reason, "global pi inventory: unreadable");
  }
  // The runs above set the flag, so it has to be cleared before it can show that RemoteOnly skips
  // the inventory.
  inventoried = false;
  o.LocalOnly = false;
  o.RemoteOnly = true;
  o.InstallRoot = f.cache.Join("not-a-folder");
  // A plain file stands where the install root should be a folder. The remote-only run succeeds
  // only because it does not look there.
  zv::testing::WriteFile(o.InstallRoot, "x");  // would fail a local enumeration
  auto r = RunVersions(ctx::Context::Background(), o);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(inventoried);
  EXPECT_TRUE(r->Warnings.empty());
  EXPECT_EQ(r->Out.Binary.VersionState, "dev");

  // The same options without RemoteOnly now fail on that root. This proves that the earlier
  // success came from skipping the local part, and that such an error maps to exit code 1.
  o.RemoteOnly = false;
  auto failed = RunVersions(ctx::Context::Background(), o);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(errors::ExitCodeFor(failed.error()), 1);
}

}  // namespace
}  // namespace zv::versionlookup
