/*
 * Takes one LegacyPrefsCheck through skip, warn and ok by changing files between runs: no legacy
 * file, a legacy file with a value that config.yaml lacks, then a config that covers them all.
 */
#include "install/checks/legacyprefs.h"

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace zv::checks {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

TEST(LegacyPrefsCheck, SkipOkAndWarn) {
  TempDir tmp;
  LegacyPrefsCheck check;
  check.ClaudeHome = tmp.Join("claude");
  check.ProjectDir = tmp.Join("proj");
  check.ConfigPath = tmp.Join("home/config.yaml");
  EXPECT_EQ(check.Name(), "legacy_qm_prefs");
  doctor::CheckResult r;
  EXPECT_FALSE(check.Run(ctx::Context::Background(), r));
  EXPECT_EQ(r.Status, "skip");
  EXPECT_EQ(r.Evidence, "no legacy Quillmere preference file found");

  WriteFile(tmp.Join("claude/.qm.json"), R"({"codingLevel": 2, "locale": "de"})");
  // Only presence counts, not equality: codingLevel 2 is covered by coding_level 1, so locale
  // alone is reported and the count is 1.
  WriteFile(tmp.Join("home/config.yaml"), "coding_level: 1\n");
  // The same r is passed to each run, so the check has to overwrite old fields; the empty FixCmd
  // at the end shows that the warn command was cleared.
  check.Run(ctx::Context::Background(), r);
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.FixCmd, "zv migrate prefs --dry-run=false --yes");
  EXPECT_EQ(r.Evidence.rfind("legacy Quillmere preferences have not been migrated: " +
                                 tmp.Join("claude/.qm.json") + " (1 value(s) not in ",
                             0),
            0u)
      << r.Evidence;

  // The value fr differs from the legacy de, yet the preference now counts as present.
  WriteFile(tmp.Join("home/config.yaml"), "coding_level: 1\nlocale: fr\n");
  check.Run(ctx::Context::Background(), r);
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence, "every legacy preference already has a value in config.yaml");
  EXPECT_EQ(r.FixCmd, "");
}

}  // namespace
}  // namespace zv::checks
