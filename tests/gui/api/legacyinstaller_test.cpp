/*
 * Tests how a legacy migration's installs are handed to the kit engine, with the engine replaced
 * by a recording fake. Reviewed activations become intents, and intents are paired with requests.
 * A projection preflight then builds the engine requests and keeps the prepared batch, which a
 * later install uses up. With intents an install is remote and follows what was reviewed; without
 * them it is local and follows the request. A batch is held from preflight until an install
 * releases it, or until a discard, a replacement or the installer's destruction closes it.
 */
#include "gui/api/legacyinstaller.h"

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace zv::api {
namespace {

using migrate::LegacyInstallRequest;
using migrate::LegacyRemoteInstallIntent;

// Registry, channel and version are fixed so that tests vary just the fields used for pairing. The
// same values are expected again in the engine request. Force, plugin mode and the skill lists
// keep their defaults until a test sets them.
LegacyRemoteInstallIntent Intent(std::string kit, std::string runtime, std::string scope,
                                 std::string project = "") {
  LegacyRemoteInstallIntent i;
  i.Kit = std::move(kit);
  i.Runtime = std::move(runtime);
  i.Scope = std::move(scope);
  i.ProjectDir = std::move(project);
  i.RegistryURL = "https://registry.example";
  i.Channel = "beta";
  i.Version = "2.0.0";
  return i;
}

// Fills the four leading members, which identify an install; the flags keep their defaults and are
// set afterwards where a test needs them.
LegacyInstallRequest Req(std::string kit, std::string runtime, std::string scope,
                         std::string project = "") {
  return LegacyInstallRequest{std::move(kit), std::move(runtime), std::move(scope),
                              std::move(project)};
}

TEST(LegacyRemoteInstallIntents, ConvertsTheReviewedActivations) {
  RemoteKitActivationDTO a;
  // Padding on the id, a whitespace runtime and a padded target show three treatments at once: the
  // id is kept as it is, the blank runtime is skipped, and the target is trimmed to "codex" and
  // takes its place.
  a.KitID = " torvik ";
  a.Runtime = "  \t";
  a.Target = " codex ";
  a.Global = false;
  a.RegistryURL = "https://r.example";
  a.Channel = "stable";
  a.Version = "1.0.0";
  a.Force = true;
  a.PluginMode = true;
  // The conversion goes through although the transition is not approved.
  a.TransitionApproved = false;
  a.Skills = {"s1"};
  RemoteKitActivationDTO b;
  b.KitID = "velcana";
  b.Runtime = " claude-code ";
  b.Target = "codex";
  b.Global = true;
  b.ExcludeSkills = {"x"};
  auto out = LegacyRemoteInstallIntents({a, b});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  ASSERT_EQ(out->size(), 2u);
  const LegacyRemoteInstallIntent& i = (*out)[0];
  EXPECT_EQ(i.Kit, " torvik ");  // the kit id is the page's, untrimmed
  EXPECT_EQ(i.Runtime, "codex");
  EXPECT_EQ(i.Scope, "project");  // even without a project folder
  EXPECT_EQ(i.ProjectDir, "");
  EXPECT_EQ(i.RegistryURL, "https://r.example");
  EXPECT_EQ(i.Channel, "stable");
  EXPECT_EQ(i.Version, "1.0.0");
  EXPECT_TRUE(i.Force);
  EXPECT_TRUE(i.PluginMode);
  EXPECT_EQ(i.Skills, std::optional<std::vector<std::string>>({"s1"}));
  // A list that was never set arrives as an absent value and not as an empty list, so the two stay
  // distinguishable.
  EXPECT_FALSE(i.ExcludeSkills.has_value());
  EXPECT_EQ((*out)[1].Runtime, "claude-code");  // runtime wins over target
  EXPECT_EQ((*out)[1].Scope, "global");
  EXPECT_EQ((*out)[1].ExcludeSkills, std::optional<std::vector<std::string>>({"x"}));

  RemoteKitActivationDTO blank;
  blank.KitID = "torvik";
  blank.Runtime = " ";
  blank.Target = "\t";
  // Runtime and target are both blank after trimming. One such entry fails the whole conversion,
  // even though the first activation is valid.
  auto bad = LegacyRemoteInstallIntents({a, blank});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "migrate: selected activation runtime is required");
}

TEST(LegacyRemoteBatch, PairsRequestsWithIntentsExactly) {
  const std::vector<LegacyRemoteInstallIntent> two = {Intent("torvik", "codex", "project", "/p"),
                                                      Intent("torvik", "claude-code", "global")};
  // Differs from its intent in the two flags alone, to show that they are not part of the pairing
  // key.
  LegacyInstallRequest forced = Req("torvik", "codex", "project", "/p");
  forced.Force = true;
  forced.PluginMode = true;
  struct Case {
    const char* name;
    std::vector<LegacyRemoteInstallIntent> intents;
    std::vector<LegacyInstallRequest> reqs;
    std::string want;  // "" accepts
  };
  const std::string mismatch = "remote install: reviewed activation batch does not match the plan";
  // Order is free, but kit, runtime, scope and project folder have to agree, with case significant
  // in the kit. The count is compared too, and an empty batch is refused rather than accepted as a
  // trivial match. The missing-activation text names kit, runtime and scope, so a wrong project
  // folder such as /q does not appear in it.
  const Case cases[] = {
      {"exact pairs in another order", two,
       {Req("torvik", "claude-code", "global"), Req("torvik", "codex", "project", "/p")}, ""},
      {"force and plugin mode take no part", two, {forced, Req("torvik", "claude-code", "global")},
       ""},
      {"no intents", {}, {Req("torvik", "codex", "project", "/p")}, mismatch},
      {"no intents and no requests", {}, {}, mismatch},
      {"fewer requests", two, {Req("torvik", "codex", "project", "/p")}, mismatch},
      {"another project folder", two,
       {Req("torvik", "codex", "project", "/q"), Req("torvik", "claude-code", "global")},
       "remote install: reviewed activation is missing for torvik/codex/project"},
      {"another scope", two,
       {Req("torvik", "codex", "project", "/p"), Req("torvik", "claude-code", "project")},
       "remote install: reviewed activation is missing for torvik/claude-code/project"},
      {"a kit differing in case", two,
       {Req("Torvik", "codex", "project", "/p"), Req("torvik", "claude-code", "global")},
       "remote install: reviewed activation is missing for Torvik/codex/project"},
  };
  for (const Case& c : cases) {
    // Accepted cases rely on a successful Error having an empty message.
    EXPECT_EQ(ValidateLegacyRemoteBatch(c.intents, c.reqs).Message(), c.want) << c.name;
  }
}

// A batch engine that records what it was asked and answers as told.
struct FakeBatch {
  // Both the prepare and the roots-only preflight append here, so a test can inspect the requests
  // whichever path was taken.
  std::vector<std::vector<kitengine::AtomicKitInstallRequest>> prepared;
  int preflights = 0;
  int closes = 0;
  Error prepareErr;
  Error installErr;
  // Set independently of the number of requests, which lets a test make the engine return too few
  // or too many results.
  size_t results = 1;
  Result<auth::Session> session = auth::Session{};

  // The callbacks hold a pointer to this object, so the fake has to outlive the installer. The
  // tests declare it first for that reason, because the installer's destructor may still call
  // Close. Fields are read when a callback runs, so changes made after this call still count.
  LegacyInstallerDeps Deps() {
    LegacyInstallerDeps d;
    d.LoadSession = [this] { return session; };
    d.Prepare = [this](const ctx::Context&,
                       const std::vector<kitengine::AtomicKitInstallRequest>& reqs)
        -> Result<std::unique_ptr<kitengine::PreparedAtomicKitInstallBatch>> {
      // Fails before recording, so the list holds just the requests for which a batch was handed
      // out.
      if (prepareErr.failed()) return prepareErr;
      prepared.push_back(reqs);
      // The empty batch serves as something to hold; the fake's install and close never look
      // inside it.
      return std::make_unique<kitengine::PreparedAtomicKitInstallBatch>();
    };
    d.PreflightWithRoots = [this](const ctx::Context&,
                                  const std::vector<kitengine::AtomicKitInstallRequest>& reqs)
        -> Result<std::vector<std::string>> {
      ++preflights;
      prepared.push_back(reqs);
      return std::vector<std::string>{};
    };
    d.Install = [this](kitengine::PreparedAtomicKitInstallBatch*, const ctx::Context&)
        -> Result<std::vector<kitengine::AtomicKitInstallResult>> {
      // Returns the error before building results, as an engine that failed part way would have
      // none to hand back.
      if (installErr.failed()) return installErr;
      std::vector<kitengine::AtomicKitInstallResult> out;
      for (size_t i = 0; i < results; ++i) {
        kitengine::AtomicKitInstallResult r;
        // Kit and target differ on purpose from anything requested. If the installer copied them
        // into its results, the comparisons with the requests would fail.
        r.Kit = "engine-kit";
        r.Target = "engine-target";
        r.OutputPath = "/out/" + std::to_string(i);
        // Values follow the index so that mixed-up results show: index 0 gives /out/0, 3 files, w0
        // and n0, index 1 gives /out/1, 4 files, w1 and n1.
        r.FilesWritten = static_cast<int>(i + 3);
        r.Warnings = {"w" + std::to_string(i)};
        r.Notices = {"n" + std::to_string(i)};
        out.push_back(std::move(r));
      }
      return out;
    };
    d.Close = [this](kitengine::PreparedAtomicKitInstallBatch*) {
      ++closes;
      return Error();
    };
    return d;
  }
};

const ctx::Context kBg = ctx::Context::Background();

TEST(LegacyAPIInstaller, RemoteInstallsFollowTheReviewedIntentNotTheRequest) {
  testing::ScopedHome home;
  FakeBatch fake;
  auth::Session s;
  s.Token = "tok";
  // Matches the registry in the intent. A session for a different one is refused before anything
  // is prepared.
  s.RegistryURL = "https://registry.example";
  fake.session = s;
  LegacyRemoteInstallIntent intent = Intent("torvik", "claude-code", "project", "/proj");
  intent.Force = false;
  intent.PluginMode = true;
  intent.Skills = std::vector<std::string>{"a", "b"};
  intent.ExcludeSkills = std::vector<std::string>{"c"};
  // A local kits folder is passed although the install is remote, so that the empty KitsDir below
  // proves it is ignored.
  LegacyAPIInstaller installer("1.2.3", {intent}, "/local/kits", fake.Deps());
  LegacyInstallRequest req = Req("torvik", "claude-code", "project", "/proj");
  req.Force = true;        // not what was reviewed
  req.PluginMode = false;  // not what was reviewed
  // Has to come before the install, since this call creates the batch that the install consumes.
  auto roots = installer.PreflightZolvaneProjections(kBg, {req});
  ASSERT_TRUE(roots.ok()) << roots.error().Message();
  EXPECT_TRUE(installer.HoldsBatch());
  ASSERT_EQ(fake.prepared.size(), 1u);
  ASSERT_EQ(fake.prepared[0].size(), 1u);
  const kitengine::AtomicKitInstallRequest& a = fake.prepared[0][0];
  EXPECT_EQ(a.Kit, "torvik");
  EXPECT_EQ(a.KitsDir, "");
  EXPECT_EQ(a.Target, "claude-code");
  EXPECT_EQ(a.ProjectDir, "/proj");
  EXPECT_FALSE(a.Global);
  // The intent says false and the request true; plugin mode below is the reverse. Together they
  // show that the intent wins in both directions.
  EXPECT_FALSE(a.Force);
  EXPECT_EQ(a.Selection.Include, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a.Selection.Exclude, (std::vector<std::string>{"c"}));
  EXPECT_FALSE(a.Selection.SelectInteractive);
  EXPECT_FALSE(a.Selection.AllowMissing);
  EXPECT_FALSE(a.Selection.AllowEmpty);
  EXPECT_TRUE(a.Mode.PluginMode);
  EXPECT_TRUE(a.Mode.TransitionApproved);
  // The loaded session travels with the engine request, so the token used is the one that passed
  // the registry check.
  ASSERT_TRUE(a.Mode.RemoteAuthSession.has_value());
  EXPECT_EQ(a.Mode.RemoteAuthSession->Token, "tok");
  EXPECT_EQ(a.Mode.LifecycleIntent, "migration-owned");
  EXPECT_TRUE(a.Remote);
  EXPECT_EQ(a.RegistryURL, "https://registry.example");
  EXPECT_EQ(a.Channel, "beta");
  EXPECT_EQ(a.Version, "2.0.0");
  EXPECT_EQ(a.CurrentVersion, "1.2.3");

  // Success uses up the batch. It is released without a call to Close, which is why the close
  // count is still 0 after the discard at the end.
  auto result = installer.InstallZolvane(kBg, req);
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_FALSE(installer.HoldsBatch());
  // Kit, runtime and scope are the request's; the rest is the engine's.
  EXPECT_EQ(*result, (migrate::LegacyInstallResult{"torvik", "claude-code", "project", "/out/0", 3,
                                                   {"w0"}, {"n0"}}));
  installer.DiscardPreparedZolvanes();
  EXPECT_EQ(fake.closes, 0);  // nothing held any more
}

TEST(LegacyAPIInstaller, LocalInstallsComeFromTheKitsFolder) {
  testing::ScopedHome home;
  // Both values are needed to show that approval of the transition follows plugin mode and is not
  // a constant.
  for (bool plugin : {true, false}) {
    FakeBatch fake;
    // An empty intent list is what selects the local path. The request's own flags then count,
    // unlike in the remote test.
    LegacyAPIInstaller installer("1.2.3", {}, "/local/kits", fake.Deps());
    LegacyInstallRequest req = Req("velcana", "claude-code", "global");
    req.PluginMode = plugin;
    req.Force = true;
    ASSERT_TRUE(installer.PreflightZolvaneProjections(kBg, {req}).ok());
    ASSERT_EQ(fake.prepared.size(), 1u);
    const kitengine::AtomicKitInstallRequest& a = fake.prepared[0][0];
    EXPECT_EQ(a.Kit, "velcana");
    EXPECT_EQ(a.KitsDir, "/local/kits");
    EXPECT_TRUE(a.Global);
    EXPECT_TRUE(a.Force);
    EXPECT_EQ(a.Mode.PluginMode, plugin);
    EXPECT_EQ(a.Mode.TransitionApproved, plugin);
    // The fake could supply a session, but a local install carries none.
    EXPECT_FALSE(a.Mode.RemoteAuthSession.has_value());
    EXPECT_EQ(a.Mode.LifecycleIntent, "migration-owned");
    EXPECT_FALSE(a.Remote);
    EXPECT_EQ(a.RegistryURL, "");
    // The running version goes along with remote installs only; here it stays empty although the
    // installer was given 1.2.3.
    EXPECT_EQ(a.CurrentVersion, "");
  }
}

TEST(LegacyAPIInstaller, PreflightRefusalsPrepareNothing) {
  testing::ScopedHome home;
  auth::Session other;
  other.Token = "tok";
  other.RegistryURL = "https://elsewhere.example";
  const LegacyRemoteInstallIntent intent = Intent("torvik", "codex", "global");
  // Each case breaks one precondition and leaves the ones checked before it intact, so the
  // expected text tells which check refused.
  struct Case {
    const char* name;
    std::string version;
    std::vector<LegacyRemoteInstallIntent> intents;
    std::vector<LegacyInstallRequest> reqs;
    Result<auth::Session> session;
    std::string want_prefix;
  };
  // The bad kit id is tried without intents, so the local path checks ids too. A version of one
  // space counts as missing. The last case sends the same request twice against one intent: each
  // copy would find its match, but 2 requests against 1 intent fails on the count.
  const Case cases[] = {
      {"bad kit id", "1.0.0", {}, {Req("../x", "codex", "global")}, auth::Session{},
       "legacy migrate: "},
      {"no reviewed intent", "1.0.0", {intent}, {Req("torvik", "codex", "project", "/p")},
       auth::Session{}, "remote install: reviewed activation is missing for torvik/codex/project"},
      {"no running version", " ", {intent}, {Req("torvik", "codex", "global")}, auth::Session{},
       "remote install: current zv version is required"},
      {"not signed in", "1.0.0", {intent}, {Req("torvik", "codex", "global")},
       Error::New("not signed in"), "not signed in"},
      {"session of another registry", "1.0.0", {intent}, {Req("torvik", "codex", "global")}, other,
       "registry mismatch: session was created for https://elsewhere.example"},
      {"batch without its pair", "1.0.0", {intent},
       {Req("torvik", "codex", "global"), Req("torvik", "codex", "global")}, auth::Session{},
       "remote install: reviewed activation batch does not match the plan"},
  };
  for (const Case& c : cases) {
    FakeBatch fake;
    fake.session = c.session;
    LegacyAPIInstaller installer(c.version, c.intents, "", fake.Deps());
    auto roots = installer.PreflightZolvaneProjections(kBg, c.reqs);
    ASSERT_FALSE(roots.ok()) << c.name;
    // Matches at position 0 alone, so the expected text may be shortened to the stable beginning
    // of a longer message.
    EXPECT_EQ(roots.error().Message().rfind(c.want_prefix, 0), 0u)
        << c.name << ": " << roots.error().Message();
    // The refusal has to come before the engine is asked, so that nothing is left to close.
    EXPECT_TRUE(fake.prepared.empty()) << c.name;
    EXPECT_FALSE(installer.HoldsBatch()) << c.name;
  }
}

TEST(LegacyAPIInstaller, BatchPreflightNeedsReviewedIntentsAndKeepsNothing) {
  testing::ScopedHome home;
  FakeBatch fake;
  // Without intents this preflight refuses even a single request; the projection preflight is the
  // way in for local installs.
  LegacyAPIInstaller local("1.0.0", {}, "/kits", fake.Deps());
  EXPECT_EQ(local.PreflightZolvanes(kBg, {Req("torvik", "codex", "global")}).Message(),
            "legacy migrate: multiple full-migration installs require an atomic product "
            "coordinator");
  LegacyAPIInstaller remote("1.0.0", {Intent("torvik", "codex", "global")}, "", fake.Deps());
  // Two requests against one intent, so the count check refuses before the unknown kit is looked
  // at.
  EXPECT_EQ(remote
                .PreflightZolvanes(kBg, {Req("torvik", "codex", "global"),
                                         Req("velcana", "codex", "global")})
                .Message(),
            "remote install: reviewed activation batch does not match the plan");
  // Proves that both refusals happened before the engine was called.
  EXPECT_EQ(fake.preflights, 0);
  // The same installer accepts the exact pair after its earlier refusal, so a rejected batch
  // leaves no state behind that blocks a later one.
  EXPECT_FALSE(remote.PreflightZolvanes(kBg, {Req("torvik", "codex", "global")}).failed());
  EXPECT_EQ(fake.preflights, 1);
  EXPECT_TRUE(fake.prepared.back().front().Remote);
  // This preflight asks the engine for roots without preparing a batch, so an install straight
  // after it would find nothing held.
  EXPECT_FALSE(remote.HoldsBatch());
}

TEST(LegacyAPIInstaller, InstallingTheHeldBatch) {
  testing::ScopedHome home;
  // The requests differ in runtime, scope or project folder, so a result joined to the wrong one
  // shows up in the comparison.
  const std::vector<LegacyInstallRequest> three = {Req("torvik", "codex", "global"),
                                                   Req("torvik", "claude-code", "global"),
                                                   Req("torvik", "codex", "project", "/p")};
  {
    FakeBatch fake;
    LegacyAPIInstaller installer("1.0.0", {}, "/kits", fake.Deps());
    // Neither install entry point prepares a batch on its own; calling one before the projection
    // preflight is an error.
    EXPECT_EQ(installer.InstallZolvanes(kBg, three).error().Message(),
              "legacy migrate: prepared install batch is missing");
    EXPECT_EQ(installer.InstallZolvane(kBg, three[0]).error().Message(),
              "legacy migrate: prepared install batch is missing");
  }
  {
    // Too few results: released all the same, the transition recovers.
    FakeBatch fake;
    fake.results = 2;
    LegacyAPIInstaller installer("1.0.0", {}, "/kits", fake.Deps());
    ASSERT_TRUE(installer.PreflightZolvaneProjections(kBg, three).ok());
    EXPECT_EQ(installer.InstallZolvanes(kBg, three).error().Message(),
              "legacy migrate: prepared install returned 2 results for 3 requests");
    EXPECT_FALSE(installer.HoldsBatch());
    // The failed count released the old batch, so the installer can be used again. The fake still
    // returns 2 results, which is now too many for a single install instead of too few for three.
    ASSERT_TRUE(installer.PreflightZolvaneProjections(kBg, {three[0]}).ok());
    EXPECT_EQ(installer.InstallZolvane(kBg, three[0]).error().Message(),
              "legacy migrate: prepared install returned 2 results for one request");
  }
  {
    // A failed install keeps the batch until the discard closes it.
    FakeBatch fake;
    fake.installErr = Error::New("disk full");
    LegacyAPIInstaller installer("1.0.0", {}, "/kits", fake.Deps());
    ASSERT_TRUE(installer.PreflightZolvaneProjections(kBg, three).ok());
    // The engine's error text comes back unchanged, without the prefix that the installer puts on
    // its own errors.
    EXPECT_EQ(installer.InstallZolvanes(kBg, three).error().Message(), "disk full");
    EXPECT_TRUE(installer.HoldsBatch());
    // Discarding may be repeated: the first call closes the batch and lets go of it, the second
    // finds nothing, and the count stays at 1.
    installer.DiscardPreparedZolvanes();
    EXPECT_FALSE(installer.HoldsBatch());
    EXPECT_EQ(fake.closes, 1);
    installer.DiscardPreparedZolvanes();
    EXPECT_EQ(fake.closes, 1);
  }
  {
    // A second projection preflight replaces, and closes, the first batch;
    // the results join request i with result i.
    FakeBatch fake;
    fake.results = 3;
    LegacyAPIInstaller installer("1.0.0", {}, "/kits", fake.Deps());
    ASSERT_TRUE(installer.PreflightZolvaneProjections(kBg, three).ok());
    ASSERT_TRUE(installer.PreflightZolvaneProjections(kBg, three).ok());
    // One close after two preflights belongs to the first batch; the second is still held for the
    // install below.
    EXPECT_EQ(fake.closes, 1);
    auto results = installer.InstallZolvanes(kBg, three);
    ASSERT_TRUE(results.ok()) << results.error().Message();
    ASSERT_EQ(results->size(), 3u);
    // Kit, runtime and scope are copied from request i, the output path from result i. The join is
    // by position, so the engine has to answer in the order in which it was asked.
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ((*results)[i].Kit, three[i].Kit);
      EXPECT_EQ((*results)[i].Runtime, three[i].Runtime);
      EXPECT_EQ((*results)[i].Scope, three[i].Scope);
      EXPECT_EQ((*results)[i].OutputPath, "/out/" + std::to_string(i));
    }
  }
  {
    // An installer that goes away holding a batch closes it.
    FakeBatch fake;
    {
      // The inner scope ends the installer's life before the fake's, so the close made by its
      // destructor can be counted afterwards.
      LegacyAPIInstaller installer("1.0.0", {}, "/kits", fake.Deps());
      ASSERT_TRUE(installer.PreflightZolvaneProjections(kBg, three).ok());
    }
    EXPECT_EQ(fake.closes, 1);
  }
}

}  // namespace
}  // namespace zv::api
