// The kits' required zv versions: the partition by the running and the
// candidate executable, the kit-only lifecycle (probing only when a kit
// needs a newer zv), the guidance of kits no zv satisfies, and the
// requirements read from the registry stand-in.
#include <gtest/gtest.h>

#include "core/remote_registry/registry_fixture.h"
#include "kits/kitupdate/kitupdate.h"
#include "secrets/auth/store.h"
#include "support/testenv.h"

namespace zv::kitupdate {
namespace {

using zv::testing::ScopedHome;

// Copies out the ids in list order, so the comparisons below check the order of a group as well as
// its members. Required and Err are dropped and need checks of their own.
std::vector<std::string> IDs(const std::vector<KitCLIRequirement>& reqs) {
  std::vector<std::string> out;
  for (const auto& r : reqs) out.push_back(r.ID);
  return out;
}

// Four kits cover the outcomes for running 1.4.0 and candidate 1.6.0: B needs 1.2.0 and is met
// now, A needs 1.5.0 and is met by the candidate, C needs 2.0.0 and is met by neither, and D could
// not be read.
TEST(UpdateKitCLI, PartitionByTheRunningAndTheCandidateVersion) {
  // A "dev" build meets an empty requirement but no concrete version, since it has no number to
  // compare.
  EXPECT_TRUE(KitCLISatisfied("dev", ""));
  EXPECT_FALSE(KitCLISatisfied("dev", "1.0.0"));
  KitCLIPartition p = PartitionKitCLIRequirements(
      "1.4.0", " 1.6.0 ",
      {{"A", "1.5.0"}, {"B", "1.2.0"}, {"C", "2.0.0"}, {"D", "", Error::New("unreadable")}});
  EXPECT_EQ(IDs(p.satisfied), std::vector<std::string>{"B"});
  EXPECT_EQ(IDs(p.candidateSatisfied), std::vector<std::string>{"A"});
  // D carries an empty Required, which would count as met on its own. Its error takes precedence
  // and puts it beside C.
  EXPECT_EQ(IDs(p.unsatisfiable), (std::vector<std::string>{"C", "D"}));
  // The candidate was passed with spaces around it and is stored trimmed.
  EXPECT_EQ(p.candidate, "1.6.0");
  EXPECT_TRUE(p.needsCandidate);
  // The maximum runs over the candidate group alone: it is A's 1.5.0, neither the candidate's own
  // 1.6.0 nor C's 2.0.0.
  EXPECT_EQ(MaxCandidateSatisfiedRequired(p), "1.5.0");
  remote_registry::Manifest a, b, none;
  a.RequiredCLIVersion = "1.2.0";
  b.RequiredCLIVersion = "1.10.0";
  // Versions compare number by number; as text, "1.10.0" would sort below "1.2.0". Manifests
  // without a requirement are passed over, wherever they stand in the list.
  EXPECT_EQ(MaximumRequiredCLIVersion({none, a, b, none}), "1.10.0");
}

// Runs ResolveKitOnlyLifecycle with both of its services replaced by lambdas. A test sets
// Requirements and Probe first, then calls Resolve, and reads probes_ to see what the probe was
// asked.
class UpdateKitOnly : public ::testing::Test {
 protected:
  // The list is captured by value and returned whatever ids are asked for, which is why Resolve
  // can pass an empty id list.
  void Requirements(std::vector<KitCLIRequirement> reqs) {
    svc_.remoteKitCLIRequirements = [reqs](const ctx::Context&, const std::vector<std::string>&,
                                              const IncomingOptions&) {
      return Result<std::vector<KitCLIRequirement>>(reqs);
    };
  }
  // The options are recorded before the answer is returned, so a probe that answers with an error
  // is counted too. The lambda holds this, so svc_ must not be used beyond the fixture's life.
  void Probe(Result<binaryupdate::LifecycleProbe> answer) {
    svc_.probeLifecycleCLI = [this, answer](const ctx::Context&,
                                            const binaryupdate::LifecycleOptions& o) {
      probes_.push_back(o);
      return answer;
    };
  }
  // The kits' channel (" beta ") and the CLI's channel ("stable") differ on purpose, so a mix-up
  // of the two shows in the results.
  Result<KitOnlyLifecycle> Resolve(const std::string& running) {
    IncomingOptions o;
    o.channel = " beta ";
    return ResolveKitOnlyLifecycle(ctx::Context::Background(), running, "stable", {}, o, svc_);
  }
  KitCLIServices svc_;
  std::vector<binaryupdate::LifecycleOptions> probes_;
};

// A failing probe would not make Resolve fail, as the failed-probe test below shows. The proof
// that none ran is therefore the empty probes_ and the unset probed flag, not r.ok().
TEST_F(UpdateKitOnly, KitsTheRunningZvMeetsNeedNoProbe) {
  Requirements({{"A", "1.0.0"}, {"B", ""}});
  Probe(Error::New("must not probe"));
  auto r = Resolve("1.4.0");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(probes_.empty());
  EXPECT_FALSE(r->probed);
  EXPECT_EQ(r->updateFirstTo, "");
  EXPECT_EQ(r->goOn, (std::vector<std::string>{"A", "B"}));
}

// With 1.4.0 running and 1.6.0 offered, B goes on at once, A after an update, and C not at all. N,
// whose requirement could not be read, goes on as well.
TEST_F(UpdateKitOnly, TheKitsThatGoOnAndTheOnesNoZvSatisfies) {
  Requirements({{"A", "1.5.0"}, {"B", "1.2.0"}, {"C", "2.0.0"},
                {"N", "", Error::New("network down, no cache")}});
  Probe(binaryupdate::LifecycleProbe{"update-available", "1.6.0", "stable"});
  auto r = Resolve("1.4.0");
  ASSERT_TRUE(r.ok());
  // One probe serves the whole list, although both A and C are beyond the running version.
  ASSERT_EQ(probes_.size(), 1u);
  EXPECT_EQ(probes_[0].CurrentVersion, "1.4.0");
  EXPECT_EQ(probes_[0].Channel, "stable");
  EXPECT_EQ(probes_[0].RequiredVersion, "");
  // The update target is the highest requirement the candidate can meet, 1.5.0 from A, not the
  // newest release 1.6.0.
  EXPECT_EQ(r->updateFirstTo, "1.5.0");
  // Satisfied, then candidate-satisfied, then the unreadable ones.
  EXPECT_EQ(r->goOn, (std::vector<std::string>{"B", "A", "N"}));
  // The bare partition counts a kit with a read error as unsatisfiable; the lifecycle takes N out
  // of that group, which leaves C.
  ASSERT_EQ(IDs(r->unsatisfiable), std::vector<std::string>{"C"});
  // The requirements name no channel, so "beta" comes from the options' " beta ", trimmed.
  EXPECT_EQ(r->unsatisfiable[0].KitChannel, "beta");
  EXPECT_EQ(r->unsatisfiable[0].CLIChannel, "stable");
  EXPECT_EQ(r->unsatisfiable[0].NewestCLI, "1.6.0");
}

// Resolve still succeeds when the probe fails. The probe's error travels with the unmet kit and
// ends up in the text of its row.
TEST_F(UpdateKitOnly, AFailedProbeBecomesTheWhyOfEveryUnmetKit) {
  Requirements({{"C", "2.0.0"}});
  Probe(Error::New("release root unreachable"));
  auto r = Resolve("1.4.0");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->unsatisfiable.size(), 1u);
  std::vector<GlobalKitUpdateResult> rows =
      UnsatisfiableKitResults(r->unsatisfiable, "");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Why,
            "requires zv >= 2.0.0, and checking for a newer zv failed: release root unreachable");
  // Error repeats Why, so a reader of either field gets the reason. Runtime stays empty because
  // the row stands for the kit rather than for one destination.
  EXPECT_EQ(rows[0].Error, rows[0].Why);
  EXPECT_EQ(rows[0].Runtime, "");
}

TEST(UpdateKitCLI, TheGuidanceOfAKitNoZvSatisfies) {
  struct Case {
    std::string prefix, required, kit_channel, cli_channel, newest;
    std::string why, next;
  };
  const std::string R = "zv update --global --yes --kits k";
  const std::string def = "upgrade the CLI to a release that satisfies this kit, then re-run only "
                          "this destination: `" + R + "`";
  // The advice depends on what is known. No version gives the general sentence, a version alone is
  // named, equal channels mean waiting for a release, and differing channels offer a switch. The
  // last two rows differ in prefix: with "--global " the re-run command takes --channel itself,
  // without it the CLI is updated first by self-update.
  const Case cases[] = {
      {"--global ", "", "", "", "", "CLI candidate does not satisfy this kit's required CLI version", def},
      {"--global ", "2.0.0", "", "", "", "requires zv >= 2.0.0", def},
      {"--global ", "2.0.0", "beta", "beta", "1.6.0",
       "the beta k kit requires zv >= 2.0.0; the newest beta build of zv is 1.6.0, so no beta "
       "build satisfies this kit yet",
       "wait for the next beta release of zv, then re-run only this destination: `" + R + "`"},
      {"--global ", "2.0.0", "beta", "stable", "1.6.0",
       "the beta k kit requires zv >= 2.0.0; the newest stable build of zv is 1.6.0",
       "your CLI follows the stable channel but this kit comes from beta; take the kit from "
       "stable (later updates of this kit follow stable): `" + R + " --channel stable`, or "
       "install the beta CLI build this kit needs: `" + R + " --channel beta`"},
      {"", "2.0.0", "beta", "dev", "1.6.0",
       "the beta k kit requires zv >= 2.0.0; the newest dev build of zv is 1.6.0",
       "your CLI follows the dev channel but this kit comes from beta; install the beta CLI "
       "build this kit needs with `zv self-update --channel beta`, then re-run `zv update --yes "
       "--kits k`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ErrorGuidance g = UnsatisfiableKitGuidance(c.prefix, "k", c.required, {},
                                                          c.kit_channel, c.cli_channel, c.newest);
    EXPECT_EQ(g.Why, c.why);
    EXPECT_EQ(g.Next, c.next);
  }
  // The padded "  --global  " must yield the same command as "--global " in the table, with single
  // spaces.
  std::vector<GlobalKitUpdateResult> rows =
      UnsatisfiableKitResults({{"k", "2.0.0"}}, "  --global  ");
  EXPECT_EQ(rows[0].Next, def);
}

// The registry stand-in answers each kit with its release's requirement;
// the lifecycle read is not refused for it.
TEST(UpdateKitCLI, RequirementsAreReadFromTheRegistry) {
  // The home must be in place before the session is saved below, and it must start without a
  // session, since the first call depends on being logged out.
  ScopedHome home;
  testing::FakeRegistry reg;
  testing::Release needs;
  needs.kit = "torvik";
  needs.required_cli = "9.0.0";
  reg.Add(needs);
  testing::Release plain;
  plain.kit = "velcana";
  reg.Add(plain);
  IncomingOptions o;
  o.registryURL = reg.url();
  o.channel = "stable";

  // A missing session fails the call as a whole, unlike an unknown kit, which becomes an entry of
  // its own further down.
  auto no_session = RemoteKitCLIRequirements(ctx::Context::Background(), {"torvik"}, o);
  ASSERT_FALSE(no_session.ok());
  EXPECT_EQ(no_session.error().Message().rfind("update: login required for remote registry: ", 0), 0u);

  auth::Session s;
  s.Token = testing::kTestToken;
  s.RegistryURL = reg.url();
  // Save returns an error value, so false means the session was stored.
  ASSERT_FALSE(auth::DefaultStore().value().Save(s));
  // The registry holds no "nokit". The call still succeeds with three entries in the order asked,
  // and the failure sits in the third entry's Err.
  auto reqs = RemoteKitCLIRequirements(ctx::Context::Background(), {"torvik", "velcana", "nokit"}, o);
  ASSERT_TRUE(reqs.ok()) << reqs.error().Message();
  ASSERT_EQ(reqs->size(), 3u);
  EXPECT_EQ((*reqs)[0].Required, "9.0.0");
  EXPECT_EQ((*reqs)[0].KitChannel, "stable");
  EXPECT_FALSE((*reqs)[0].Err);
  EXPECT_EQ((*reqs)[1].Required, "");
  ASSERT_TRUE((*reqs)[2].Err);
  EXPECT_EQ((*reqs)[2].Err.Message().rfind("update: resolve remote kit nokit: ", 0), 0u)
      << (*reqs)[2].Err.Message();
  // The highest requirement fails on the first unreadable kit.
  EXPECT_FALSE(RemoteRequiredCLIVersion(ctx::Context::Background(), {"torvik", "nokit"}, o).ok());
  // velcana has no requirement and comes first, so the result must come from torvik in second
  // place.
  EXPECT_EQ(RemoteRequiredCLIVersion(ctx::Context::Background(), {"velcana", "torvik"}, o).value(),
            "9.0.0");
}

}  // namespace
}  // namespace zv::kitupdate
