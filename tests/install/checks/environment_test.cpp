/*
 * Exercises three checks on the local environment: free disk space, agreement between two release
 * channels in a YAML config, and presence of the API key the chosen provider needs. Each test
 * fills a check's public fields with paths under a temporary folder, or with a replacement probe,
 * runs it through RunCheck and compares status and evidence text. Tables hold the variations, and
 * the special cases after the loops build their own check objects.
 */
#include "install/checks/environment.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::checks {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

// Run fills r and returns an error value that must test false. A bad finding travels in r.Status,
// so a "fail" result still meets this expectation.
doctor::CheckResult RunCheck(const doctor::Check& c) {
  doctor::CheckResult r;
  EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
  return r;
}

TEST(DiskSpaceCheck, ThresholdAndMissingHome) {
  TempDir tmp;
  struct Case {
    uint64_t free;
    const char* status;
    std::string evidence;
  };
  // The limit is inclusive: 104857600 bytes is exactly 100 * 1048576 and passes, while one byte
  // less warns. The printed figure is rounded down, so 104857599 shows as 99 MiB.
  const std::vector<Case> cases = {
      {104857600, "ok", tmp.path() + " has 100 MiB free"},
      {104857599, "warn", tmp.path() + " has 99 MiB free (threshold: 100 MiB)"},
      {0, "warn", tmp.path() + " has 0 MiB free (threshold: 100 MiB)"},
  };
  for (const Case& c : cases) {
    DiskSpaceCheck check;
    check.ZolvaneHome = tmp.path();
    check.Free = [&](const std::string& p) -> Result<uint64_t> {
      EXPECT_EQ(p, tmp.path());
      return c.free;
    };
    doctor::CheckResult r = RunCheck(check);
    EXPECT_EQ(r.Status, c.status) << c.free;
    EXPECT_EQ(r.Evidence, c.evidence);
  }

  // Free keeps its default here and the folder is not created, so a home that is yet to be made
  // counts as ok, not as an error.
  DiskSpaceCheck missing;
  missing.ZolvaneHome = tmp.Join("not-yet");
  doctor::CheckResult r = RunCheck(missing);
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence, tmp.Join("not-yet") + " does not exist yet, no space concern");

  // A failed measurement gives warn, not fail, and the error text follows the colon.
  DiskSpaceCheck broken;
  broken.ZolvaneHome = tmp.path();
  broken.Free = [](const std::string&) -> Result<uint64_t> { return Error::New("no statvfs"); };
  r = RunCheck(broken);
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence, "could not measure free space in " + tmp.path() + ": no statvfs");

  // The real measurement answers for an existing folder.
  DiskSpaceCheck real;
  real.ZolvaneHome = tmp.path();
  r = RunCheck(real);
  // The host's free space is not known in advance, so either ok or warn may come back; the fixed
  // part is the " MiB free" wording that both share.
  EXPECT_NE(r.Status, "fail");
  EXPECT_NE(r.Evidence.find(" MiB free"), std::string::npos) << r.Evidence;
}

TEST(ChannelDriftCheck, Cases) {
  TempDir tmp;
  struct Case {
    const char* yaml;
    const char* status;
    std::string evidence;
  };
  // Drift is judged only when both channels are set: either one alone gives skip, beta with beta
  // gives ok, and beta against stable warns.
  const std::vector<Case> cases = {
      {"updates:\n  channel: beta\nkit:\n  channel: beta\n", "ok", "channels match: beta"},
      {"updates:\n  channel: beta\n", "skip", "one or both channels unset"},
      {"kit:\n  channel: stable\n", "skip", "one or both channels unset"},
      {"updates:\n  channel: beta\nkit:\n  channel: stable\n", "warn",
       "updates.channel=beta kit.channel=stable; one-shot --channel does not persist. Store the "
       "CLI channel with `zv config prefs set updates.channel stable|beta` and set kit.channel "
       "independently if a stored kit default is needed"},
  };
  for (const Case& c : cases) {
    WriteFile(tmp.Join("config.yaml"), c.yaml);
    ChannelDriftCheck check;
    check.ConfigPath = tmp.Join("config.yaml");
    doctor::CheckResult r = RunCheck(check);
    EXPECT_EQ(r.Status, c.status) << c.yaml;
    EXPECT_EQ(r.Evidence, c.evidence);
    // Even the warn case has no fix command; its remedy is in the evidence text alone.
    EXPECT_EQ(r.FixCmd, "");
  }
  ChannelDriftCheck absent;
  absent.ConfigPath = tmp.Join("none/config.yaml");
  EXPECT_EQ(RunCheck(absent).Status, "skip");
}

TEST(APIKeysCheck, ProvidersAndKeys) {
  TempDir tmp;
  struct Case {
    const char* yaml;
    const char* status;
    const char* evidence;
    const char* fix;
  };
  // Provider names match without regard to case but print as written, so OpenAI still asks for
  // openai_api_key. A key made only of spaces counts as missing, and another provider's key does
  // not help. An unknown provider warns, since its required keys cannot be named.
  const std::vector<Case> cases = {
      {"", "ok",
       "direct provider mode is not configured; native runtime authentication is managed by each "
       "adapter",
       ""},
      {"provider:\n  default: OpenAI\n", "fail", "provider: OpenAI, missing key(s): openai_api_key",
       "zv setup"},
      {"provider:\n  default: openai\nkeys:\n  openai: \"   \"\n", "fail",
       "provider: openai, missing key(s): openai_api_key", "zv setup"},
      {"provider:\n  default: anthropic\nkeys:\n  openai: sk-x\n", "fail",
       "provider: anthropic, missing key(s): anthropic_api_key", "zv setup"},
      {"provider:\n  default: anthropic\nkeys:\n  anthropic: sk-secret\n", "ok",
       "provider: anthropic, required key(s) present", ""},
      {"provider:\n  default: Mistral\n", "warn",
       "unknown provider \"Mistral\": cannot validate required keys", ""},
  };
  for (const Case& c : cases) {
    WriteFile(tmp.Join("config.yaml"), c.yaml);
    APIKeysCheck check;
    check.ConfigPath = tmp.Join("config.yaml");
    doctor::CheckResult r = RunCheck(check);
    EXPECT_EQ(r.Status, c.status) << c.yaml;
    EXPECT_EQ(r.Evidence, c.evidence);
    EXPECT_EQ(r.FixCmd, c.fix);
    // Two rows hold keys starting with sk-, so this catches a report that prints a key's value
    // instead of its name.
    EXPECT_EQ(r.Evidence.find("sk-"), std::string::npos);
  }

  // A missing file is an empty configuration; a broken one is a failure.
  APIKeysCheck missing;
  missing.ConfigPath = tmp.Join("absent.yaml");
  EXPECT_EQ(RunCheck(missing).Status, "ok");
  WriteFile(tmp.Join("bad.yaml"), "provider: [unclosed\n");
  APIKeysCheck bad;
  bad.ConfigPath = tmp.Join("bad.yaml");
  doctor::CheckResult r = RunCheck(bad);
  EXPECT_EQ(r.Status, "fail");
  EXPECT_EQ(r.Evidence.rfind("read config " + tmp.Join("bad.yaml") + ": ", 0), 0u) << r.Evidence;

  // The default path follows ZOLVANE_HOME.
  zv::testing::ScopedHome scoped;
  zv::testing::ScopedEnv home;
  home.Set("ZOLVANE_HOME", tmp.Join("zh"));
  WriteFile(tmp.Join("zh/config.yaml"), "provider:\n  default: openai\n");
  // ConfigPath is left unset, so the check has to find zh/config.yaml through the variable. The
  // fail status proves it did: a file not found would give ok, as absent.yaml does above.
  EXPECT_EQ(RunCheck(APIKeysCheck{}).Status, "fail");
}

}  // namespace
}  // namespace zv::checks
