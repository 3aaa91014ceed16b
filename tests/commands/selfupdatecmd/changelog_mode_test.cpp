// `zv self-update --changelog`: the notes of the releases newer than the
// running one, bodies included, from the signed changelog catalog.
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "commands/selfupdatecmd/selfupdatecmd.h"
#include "core/remote_registry/changelog_fixture.h"
#include "support/dirlist.h"
#include "support/testenv.h"

namespace zv::selfupdatecmd {
namespace {

// The outcome of one run. The exit code is derived from the error, so a run without an error
// counts as 0.
struct Ran {
  Error err;
  std::string out;
  int code() const { return err ? errors::ExitCodeFor(err) : 0; }
};

// Builds a new command for each run, so flags from one run cannot carry over to the next. Error
// output is captured to keep it off the test log but is not returned.
Ran RunChangelog(const std::string& version, std::vector<std::string> args) {
  auto cmd = NewCmdWith(version, "", {});
  io::StringWriter out, err;
  cmd->SetOut(&out);
  cmd->SetErr(&err);
  cmd->SetArgs(std::move(args));
  Ran r;
  r.err = cmd->ExecuteC().err;
  r.out = out.str();
  return r;
}

TEST(SelfUpdateChangelog, ListsNewerReleasesWithTheirBodies) {
  zv::testing::ScopedHome home;
  zv::testing::ReleaseStandin host;
  zv::testing::PublishChangelog(host, "stable", zv::testing::FourReleases());
  Ran r = RunChangelog("1.0.1", {"--changelog", "--registry-url", host.url(), "--target", "cli"});
  ASSERT_EQ(r.code(), 0) << r.err.Message();
  // Starting from 1.0.1, --target cli leaves only 1.1.0. Without that filter the JSON run below
  // lists two newer releases.
  EXPECT_EQ(r.out, "1.1.0\n  cli: minor\ncli notes 1.1.0\n");

  Ran js = RunChangelog("1.0.1", {"--changelog", "--registry-url", host.url(), "--json"});
  ASSERT_EQ(js.code(), 0) << js.err.Message();
  auto doc = json::Decode(js.out).value();
  EXPECT_EQ(doc.GetString("kind"), "self_update.changelog");
  EXPECT_EQ(doc.Get("data")->Get("releases")->as_array().size(), 2u);
  // The cache is read, never written.
  EXPECT_FALSE(zv::testing::PathExists(home.zolvane_home() + "/cache/changelog"));

  // Only the body changes and the published catalog stays as it was, so the two no longer agree.
  // The whole command then fails instead of printing the altered notes.
  host.Put("/notes/1.1.0/cli.md", "tampered");
  Ran body = RunChangelog("1.0.1", {"--changelog", "--registry-url", host.url()});
  EXPECT_EQ(body.code(), 1);
  EXPECT_EQ(body.err.Message(), "self-update: changelog body unavailable");

  // Only the stable catalog was published, so --beta finds none.
  Ran missing = RunChangelog("1.0.1", {"--changelog", "--registry-url", host.url(), "--beta"});
  EXPECT_EQ(missing.code(), 1);
  EXPECT_EQ(missing.err.Message(), "self-update: changelog changelog_catalog_unavailable");

  // An unknown channel is a usage error with exit code 2, while the failed fetches above give 1.
  Ran dev = RunChangelog("1.0.1", {"--changelog", "--channel", "dev"});
  EXPECT_EQ(dev.code(), 2);
  EXPECT_EQ(dev.err.Message(), "invalid release catalog: unsupported changelog channel \"dev\"");
}

}  // namespace
}  // namespace zv::selfupdatecmd
