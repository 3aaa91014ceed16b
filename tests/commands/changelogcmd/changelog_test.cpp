/*
 * Runs the changelog command in process and compares its text, JSON, messages and exit codes. A
 * scoped home keeps configuration and cache apart from the user's own, and a local release host
 * serves catalogs and note bodies. Tests publish the same four releases to a channel, then vary
 * flags, break a served file or write a config file to see how the command reacts. Flag mistakes
 * exit 2, while a catalog or body that can't be used exits 1 unless a cached catalog can stand in.
 */
#include "commands/changelogcmd/changelogcmd.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "core/remote_registry/changelog_fixture.h"
#include "support/dirlist.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::changelogcmd {
namespace {

using zv::testing::FourReleases;
using zv::testing::ReleaseStandin;
using zv::testing::ScopedHome;

// Keeps what one run left behind. code() turns the error into the exit code the process would
// give, with 0 for no error.
struct Ran {
  Error err;
  std::string out, err_text;
  int code() const { return err ? errors::ExitCodeFor(err) : 0; }
};

// The version argument plays the running program's version, which --since-current uses as its
// starting point.
Ran RunCmd(const std::string& version, std::vector<std::string> args) {
  auto cmd = NewCmd(version);
  io::StringWriter out, err;
  cmd->SetOut(&out);
  cmd->SetErr(&err);
  cmd->SetArgs(std::move(args));
  Ran r;
  r.err = cmd->ExecuteC().err;
  r.out = out.str();
  r.err_text = err.str();
  return r;
}

TEST(ChangelogCommand, FlagRulesExitTwoInTheirOrder) {
  ScopedHome home;
  // Expected messages are compared whole, so a row that breaks two rules shows which check comes
  // first. The row with --since-current shows that it counts as a range filter although it takes
  // no versions.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      // The combination rule comes before any version format check.
      {{"--version", "1.2.0", "--from", "x", "--to", "1.2.0"},
       "changelog: --version cannot be combined with range filters"},
      {{"--version", "1.2.0", "--since-current"},
       "changelog: --version cannot be combined with range filters"},
      {{"--from", "1.0.0"}, "changelog: --from and --to must be supplied together"},
      {{"--from", "one", "--to", "1.0.0"}, "changelog: versions must use semantic version format"},
      {{"--version", "latest"}, "changelog: versions must use semantic version format"},
      {{"--from", "2.0.0", "--to", "1.0.0"}, "changelog: --from must not be newer than --to"},
      {{"--kit", "torvik", "--target", "cli"},
       "changelog: --kit requires --target kits or --target all"},
      // The kit scopes are matched exactly.
      {{"--kit", "torvik", "--target", "KITS"},
       "changelog: --kit requires --target kits or --target all"},
      {{"--kit", "nope"}, "invalid changelog target: nope"},
      {{"--channel", "dev"}, "invalid release catalog: unsupported changelog channel \"dev\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Ran r = RunCmd("1.0.0", c.args);
    EXPECT_EQ(r.code(), 2);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Message(), c.message);
  }
}

TEST(ChangelogCommand, RendersNewestFirstWithItsFilters) {
  ScopedHome home;
  ReleaseStandin host;
  zv::testing::PublishChangelog(host, "stable", FourReleases());
  Ran all = RunCmd("1.0.0", {"--registry-url", host.url()});
  ASSERT_EQ(all.code(), 0) << all.err.Message();
  // Newest comes first, and 1.1.0 goes above 1.0.1 although both show the same day. Each component
  // gets one summary line; bodies stay out without --full.
  EXPECT_EQ(all.out,
            "[i] 1.2.0 (2026-12-03)\n"
            "  app: app notes\n"
            "  kit-velcana: velcana\n"
            "[i] 1.1.0 (2026-12-02)\n"
            "  cli: minor\n"
            "  kit-torvik: torvik minor\n"
            "[i] 1.0.1 (2026-12-02)\n"
            "  cli: patch\n"
            "[i] 1.0.0 (2026-12-01)\n"
            "  cli: first\n");

  // --kit works without --target and keeps just that kit's entries, so releases without one
  // disappear entirely. --full then adds the body beneath the summary.
  Ran kit = RunCmd("1.0.0", {"--registry-url", host.url(), "--kit", "torvik",
                             "--full"});
  ASSERT_EQ(kit.code(), 0) << kit.err.Message();
  EXPECT_EQ(kit.out, "[i] 1.1.0 (2026-12-02)\n  kit-torvik: torvik minor\ntorvik 1.1.0\n");

  // The current version is an exclusive lower bound, so 1.0.1 itself isn't listed. 1.2.0 is newer
  // but has no cli entry, so the target filter leaves 1.1.0 alone.
  Ran since = RunCmd("1.0.1", {"--registry-url", host.url(), "--since-current",
                               "--target", "cli"});
  ASSERT_EQ(since.code(), 0);
  EXPECT_EQ(since.out, "[i] 1.1.0 (2026-12-02)\n  cli: minor\n");

  // A well-formed version that matches nothing is a successful run with a notice, not an error.
  Ran none = RunCmd("1.0.0", {"--registry-url", host.url(), "--version", "9.9.9"});
  ASSERT_EQ(none.code(), 0);
  EXPECT_EQ(none.out, "[i] No changelog entries match the selected filters.\n");

  Ran js = RunCmd("1.0.0", {"--registry-url", host.url(), "--json", "--version", "1.2.0"});
  ASSERT_EQ(js.code(), 0);
  auto doc = json::Decode(js.out).value();
  EXPECT_EQ(doc.GetString("kind"), "changelog");
  const json::Value& data = *doc.Get("data");
  EXPECT_EQ(data.GetString("status"), "current");
  // The reason key is absent, not null, when the catalog is current. The same holds below for
  // component bodies, which need --full.
  EXPECT_EQ(data.Get("reason"), nullptr);
  // JSON keeps the full timestamp with its fraction, where the text form shows just the date.
  EXPECT_EQ(data.Get("releases")->as_array()[0].GetString("publishedAt"),
            "2026-12-03T10:00:00.5Z");
  EXPECT_EQ(data.Get("releases")->as_array()[0].Get("components")->as_array()[0].Get("body"),
            nullptr);
  // Read-only: nothing was cached.
  EXPECT_FALSE(zv::testing::PathExists(home.zolvane_home() + "/cache/changelog"));
}

TEST(ChangelogCommand, ACachedCatalogWarnsAndAMissingOneFails) {
  ScopedHome home;
  ReleaseStandin host;
  zv::testing::PublishChangelog(host, "stable", FourReleases());
  {
    // A copy another caller cached (the listing itself may write).
    remote_registry::ChangelogOptions o;
    o.Channel = "stable";
    o.BaseURL = host.url();
    // This has to be the folder under the home that the command itself looks in, or the later run
    // would find no copy to fall back on.
    o.CacheDir = home.zolvane_home() + "/cache/changelog";
    ASSERT_TRUE(remote_registry::ListChangelogs(ctx::Context::Background(), o).ok());
  }
  // The catalog is broken only after the good copy has been cached; the other order would leave
  // nothing to fall back on.
  host.Put("/changelog/stable/changelog-catalog.json", "{broken");
  // The unreadable catalog becomes a warning line on standard output, and the cached entries
  // follow with exit 0.
  Ran cached = RunCmd("1.0.0", {"--registry-url", host.url(), "--version", "1.0.0"});
  ASSERT_EQ(cached.code(), 0) << cached.err.Message();
  EXPECT_EQ(cached.out, "[!] changelog_catalog_unavailable\n[i] 1.0.0 (2026-12-01)\n  cli: first\n");

  // Beta was neither published nor cached, so there is no fallback and the run fails. Exit 1
  // rather than 2 also shows that upper-case BETA is accepted as a channel name.
  Ran beta = RunCmd("1.0.0", {"--registry-url", host.url(), "--channel", "BETA", "--json"});
  EXPECT_EQ(beta.code(), 1);
  EXPECT_EQ(beta.err.Message(), "changelog: changelog_catalog_unavailable");
  EXPECT_EQ(beta.out, "");  // no changelog envelope

}

TEST(ChangelogCommand, FullFailsWhenABodyCannotBeVerified) {
  ScopedHome home;
  ReleaseStandin host;
  zv::testing::PublishChangelog(host, "stable", FourReleases());
  // The catalog stays intact and just this body changes, so the entry is still selected but its
  // text no longer matches what was published. One such body fails the whole --full run instead of
  // being skipped.
  host.Put("/notes/1.0.1/cli.md", "tampered");
  Ran r = RunCmd("1.0.0", {"--registry-url", host.url(), "--full", "--version", "1.0.1"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(r.err.Message(),
            "changelog: verified body unavailable for one or more selected entries");
}

TEST(ChangelogCommand, TheConfiguredChannelIsRead) {
  ScopedHome home;
  ReleaseStandin host;
  // The releases go to beta alone and the run passes no --channel, so a run that ignored the
  // config file and asked for stable would find no catalog.
  zv::testing::PublishChangelog(host, "beta", FourReleases());
  zv::testing::WriteFile(home.zolvane_home() + "/config.yaml", "updates:\n  channel: beta\n");
  Ran r = RunCmd("1.0.0", {"--registry-url", host.url(), "--json", "--version", "1.0.0"});
  ASSERT_EQ(r.code(), 0) << r.err.Message();
  EXPECT_EQ(json::Decode(r.out).value().Get("data")->GetString("channel"), "beta");
}

}  // namespace
}  // namespace zv::changelogcmd
