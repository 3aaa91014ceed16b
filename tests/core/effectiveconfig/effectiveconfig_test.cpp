/*
 * Checks how Build resolves a kit from a temporary kits folder into a sorted list of records, with
 * counts and metadata derived from it. Kits are written as YAML through the fixture, and Build
 * then receives the kit id, project dir and adapter. MatchesAdapter, tested first on its own, is
 * the rule by which an item's target is held against that adapter.
 */
#include "core/effectiveconfig/effectiveconfig.h"

#include <gtest/gtest.h>

#include "core/kitloader/kits_fixture.h"
#include "support/testenv.h"

namespace zv::effectiveconfig {
namespace {

using kitloader::testing::Bg;
using kitloader::testing::KitsDir;

TEST(MatchesAdapter, Targets) {
  struct Case {
    std::string target, requested;
    bool keep;
  };
  // A target is a comma-separated list whose entries are trimmed: "claude, codex" matches "codex"
  // despite the space. Case counts. An empty target or "all" fits every adapter, and an empty
  // request keeps every item.
  const std::vector<Case> cases = {
      {"all", "codex", true},    {"", "codex", true},
      {"codex", "codex", true},  {"claude, codex", "codex", true},
      {"Codex", "codex", false}, {"claude", "codex", false},
      {"claude", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchesAdapter(c.target, c.requested), c.keep) << c.target;
}

TEST(Build, DefaultKitFilterSortAndCounts) {
  KitsDir kits;
  kits.Add("core",
           "exports:\n"
           "  skills:\n"
           "    - {slug: z, target: codex}\n"
           "    - {slug: c, target: claude}\n"
           "    - {slug: a}\n"
           "  agents: {b: {path: agents/b.md}}\n");
  // The empty kit id falls back to "core". For codex, the claude skill c is dropped, which leaves
  // agent b and skills a and z.
  auto r = Build(Bg(), kits.root(), "", "", "codex");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->KitID, "core");
  EXPECT_EQ(r->Version, "core-1");
  ASSERT_EQ(r->Records.size(), 3u);
  // Records are ordered by item type first and by key within a type.
  EXPECT_EQ(r->Records[0].ItemType, "agents");
  EXPECT_EQ(r->Records[1].ItemType, "skills");
  EXPECT_LE(r->Records[1].ItemKey, r->Records[2].ItemKey);
  EXPECT_EQ(r->Summary.Total, 3);
  EXPECT_EQ(r->Summary.Overrides, 0);
  EXPECT_EQ(r->ByOperator.at("base"), 3);
  EXPECT_EQ(r->ByItemType.at("skills"), 2);
  EXPECT_EQ(r->Metadata.size(), 3u);
  EXPECT_EQ(r->Metadata.at("override_scope"), "global");
  json::Value j = r->ToJSON();
  EXPECT_EQ(j.GetString("adapter_target"), "codex");
  // Without a project dir the member is left out, not written as an empty string.
  EXPECT_EQ(j.Get("project_dir"), nullptr);

  auto none = Build(Bg(), kits.root(), "core", "", "cursor-only");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Records.size(), 2u) << "only the untargeted skill and agent stay";
}

TEST(Build, ExtendedKitShowsOperatorsAndProjectScope) {
  KitsDir kits;
  kits.Add("base", "exports:\n  rules: [r1]\n");
  kits.Add("child", "extends: base\noverrides:\n  rules: [r2]\n");
  zv::testing::TempDir proj;
  auto r = Build(Bg(), kits.root(), "child", proj.path(), "");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The child's override replaces the inherited r1, so one record remains instead of two.
  ASSERT_EQ(r->Records.size(), 1u);
  EXPECT_EQ(kitloader::OperatorText(r->Records[0].Operator), "override");
  EXPECT_EQ(r->Records[0].Kit, "child");
  EXPECT_EQ(r->Summary.Overrides, 1);
  EXPECT_EQ(r->Metadata.size(), 4u);
  // This is the fourth entry, present because a project dir was given. The path is derived from
  // that dir; the test never creates the folder.
  EXPECT_EQ(r->Metadata.at("project_overrides_dir"), proj.path() + "/.zolvane/overrides");
}

TEST(Build, Failures) {
  KitsDir kits;
  zv::testing::TempDir tmp;
  zv::testing::WriteFile(tmp.Join("file"), "x");
  // No kit is added in this test, yet the error concerns the project dir, so that check comes
  // before the kit lookup.
  auto file = Build(Bg(), kits.root(), "core", tmp.Join("file"), "");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().Message(),
            "effective config: project dir " + tmp.Join("file") + " is not a directory");
  auto bad = Build(Bg(), kits.root(), "Bad Id!", "", "");
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(bad.error().Message().rfind("effective config: ", 0), 0u);
  auto missing = Build(Bg(), kits.root(), "nokit", "", "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message().rfind("effective config: explain \"nokit\": ", 0), 0u)
      << missing.error().Message();
}

}  // namespace
}  // namespace zv::effectiveconfig
