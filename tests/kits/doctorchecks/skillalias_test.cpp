#include "kits/doctorchecks/skillalias.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace zv::doctorchecks {
namespace {

using kitengine::SkillAliasCoOwnership;

doctor::CheckResult RunAlias(Result<std::vector<SkillAliasCoOwnership>> records, bool on = true) {
  SkillAliasCoOwnershipCheck c;
  c.Scan = [records] { return records; };
  c.StoreOn = [on] { return on; };
  doctor::CheckResult r;
  EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
  EXPECT_EQ(r.Name, "skill_alias_coownership");
  EXPECT_TRUE(r.FixCmd.empty());
  return r;
}

TEST(SkillAliasCoOwnershipCheck, StoreOffOrScanFailing) {
  doctor::CheckResult r = RunAlias(std::vector<SkillAliasCoOwnership>{}, false);
  EXPECT_EQ(r.Status, "skip");
  EXPECT_EQ(r.Evidence, "global skill store is off; legacy kit installs do not check shared skill aliases");

  r = RunAlias(Error::New("permission denied"));
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence, "cannot read kit skill records: permission denied");
  EXPECT_TRUE(r.Details.empty());
}

TEST(SkillAliasCoOwnershipCheck, NoRecordsIsOKWithNullRuntimes) {
  doctor::CheckResult r = RunAlias(std::vector<SkillAliasCoOwnership>{});
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence, "no skill file is recorded by more than one global kit");
  ASSERT_EQ(r.Details.count("runtimes"), 1u);
  EXPECT_TRUE(r.Details.at("runtimes").is_null());
}

TEST(SkillAliasCoOwnershipCheck, ProblemsInOrderAndSummariesOtherwise) {
  SkillAliasCoOwnership both{"codex", {"alpha", "beta"}, 3, {"skills/a/SKILL.md", "skills/b/SKILL.md"},
                             {"skills/c/SKILL.md"}};
  SkillAliasCoOwnership clean{"pi", {"alpha", "gamma"}, 1, {}, {}};
  SkillAliasCoOwnership edited{"cursor", {"beta", "gamma"}, 2, {}, {"skills/d/SKILL.md", "skills/e/SKILL.md"}};
  doctor::CheckResult r = RunAlias(std::vector<SkillAliasCoOwnership>{both, clean, edited});
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence,
            "codex: alpha, beta record 2 shared skill file(s) from different releases (first "
            "skills/a/SKILL.md); an update stopped between them — run `zv update --global --yes` to "
            "refresh them together; "
            "codex: 1 shared skill file(s) differ from every kit's record (first skills/c/SKILL.md); "
            "updates keep them and fail with ownership.modified — restore the file, or review it and "
            "run `zv kit refresh <kit> --global --force` to overwrite it after a snapshot; "
            "cursor: 2 shared skill file(s) differ from every kit's record (first skills/d/SKILL.md); "
            "updates keep them and fail with ownership.modified — restore the file, or review it and "
            "run `zv kit refresh <kit> --global --force` to overwrite it after a snapshot");
  EXPECT_EQ(r.Details.at("runtimes").as_array().size(), 3u);

  r = RunAlias(std::vector<SkillAliasCoOwnership>{clean});
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence,
            "pi: alpha, gamma share 1 skill file(s); these kits update together through `zv update "
            "--global` (co-refresh); refreshing one alone fails once a shared skill changes");
}

}  // namespace
}  // namespace zv::doctorchecks
