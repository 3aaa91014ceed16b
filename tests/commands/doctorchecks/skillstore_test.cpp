/*
 * Tests two doctor checks on installed skills: files shared between global kits, and the state of
 * installed releases. Both checks take their data through replaceable functions, so RunAlias and
 * RunVendra feed them fixed records or an error and return the result. The tests pin the status,
 * the exact evidence text and the details. A source that fails gives a warning carrying its
 * message, not an error from Run.
 */
#include "commands/doctorchecks/skillstore.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace zv::doctorchecks {
namespace {

using kitengine::SkillAliasCoOwnership;
using skilltransition::InstalledVendraRelease;

// Runs the check over the given records. A plain vector or an Error converts to the Result
// parameter, so callers pass either. The name and the empty fix command are checked here for every
// case.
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
  // The store being off decides the result, even though the scan would have answered without
  // error.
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
  // The key is present with a null value, not missing and not an empty array, so its presence is
  // tested before its content.
  ASSERT_EQ(r.Details.count("runtimes"), 1u);
  EXPECT_TRUE(r.Details.at("runtimes").is_null());
}

TEST(SkillAliasCoOwnershipCheck, ProblemsInOrderAndSummariesOtherwise) {
  // Carries both problems at once: 2 files recorded from different releases and 1 file that
  // differs from every record, out of 3 shared.
  SkillAliasCoOwnership both{"codex", {"alpha", "beta"}, 3, {"skills/a/SKILL.md", "skills/b/SKILL.md"},
                             {"skills/c/SKILL.md"}};
  SkillAliasCoOwnership clean{"pi", {"alpha", "gamma"}, 1, {}, {}};
  SkillAliasCoOwnership edited{"cursor", {"beta", "gamma"}, 2, {}, {"skills/d/SKILL.md", "skills/e/SKILL.md"}};
  // Problems keep the order of the records, and within one record the release mismatch comes
  // before the edited files. The record without a problem adds nothing to the evidence, yet the
  // details still hold all 3 records.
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

  // Alone, the same record does get a line: the summary of sharing appears only when there is no
  // problem to report.
  r = RunAlias(std::vector<SkillAliasCoOwnership>{clean});
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence,
            "pi: alpha, gamma share 1 skill file(s); these kits update together through `zv update "
            "--global` (co-refresh); refreshing one alone fails once a shared skill changes");
}

// Runs the check over a fixed listing. If offline_seen is given, it receives the flag that the
// check passed to List, which shows that the setting is handed on.
doctor::CheckResult RunVendra(Result<std::vector<InstalledVendraRelease>> list, bool offline,
                              bool* offline_seen = nullptr) {
  VendraReleasesCheck c;
  c.Offline = offline;
  c.List = [list, offline_seen](const ctx::Context&, bool off) {
    if (offline_seen) *offline_seen = off;
    return list;
  };
  doctor::CheckResult r;
  EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
  EXPECT_EQ(r.Name, "vendra_installed_releases");
  return r;
}

TEST(VendraReleasesCheck, OfflineListsEveryReleaseAndStaysOK) {
  std::vector<InstalledVendraRelease> rels;
  // Not in alphabetical order, so the evidence is seen to keep the order of the listing.
  for (const char* id : {"acme/lint", "acme/fmt", "acme/test"})
    rels.push_back({"global", id, "1.0.0", "sha256:x", "unchecked", "offline"});
  bool seen = false;
  doctor::CheckResult r = RunVendra(rels, true, &seen);
  EXPECT_TRUE(seen);
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence,
            "acme/lint@1.0.0 (global): unchecked offline\nacme/fmt@1.0.0 (global): unchecked "
            "offline\nacme/test@1.0.0 (global): unchecked offline");
  EXPECT_EQ(json::Encode(r.Details.at("counts")), R"({"unchecked":3})");
  EXPECT_EQ(r.Details.at("releases").as_array().size(), 3u);
}

TEST(VendraReleasesCheck, YankedOrUnreadableLockWarns) {
  std::vector<InstalledVendraRelease> rels = {
      {"global", "acme/lint", "1.0.0", "d1", "ok", ""},
      {"project", "acme/fmt", "2.1.0", "d2", "yanked", "a new install refuses it"},
      {"global", "acme/test", "1.0.0", "d3", "ok", ""},
  };
  // Once something needs attention, the evidence names only that release, while the counts still
  // cover the whole list: 2 ok and 1 yanked.
  doctor::CheckResult r = RunVendra(rels, false);
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence, "acme/fmt@2.1.0 (project): yanked a new install refuses it");
  EXPECT_EQ(json::Encode(r.Details.at("counts")), R"({"ok":2,"yanked":1})");

  // An entry without an id stands for the lock itself, so the line reads "project lock" instead of
  // id@version with a scope.
  r = RunVendra(std::vector<InstalledVendraRelease>{{"project", "", "", "", "error", "lock unreadable"}}, false);
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence, "project lock: error lock unreadable");
}

TEST(VendraReleasesCheck, NoneInstalledOrListingFails) {
  doctor::CheckResult r = RunVendra(std::vector<InstalledVendraRelease>{}, false);
  EXPECT_EQ(r.Status, "skip");
  EXPECT_EQ(r.Evidence, "no Vendra skills are installed");
  // A failed listing must not look like an empty one: it warns with the error's own message, where
  // no releases gives "skip".
  r = RunVendra(Error::New("cannot resolve the home"), false);
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence, "cannot resolve the home");
}

}  // namespace
}  // namespace zv::doctorchecks
