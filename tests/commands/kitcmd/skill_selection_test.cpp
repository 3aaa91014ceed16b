#include "kits/kitengine/skill_selection.h"
#include "kits/kitengine/kitengine.h"

#include "cli/tui/tui.h"
#include "commands/kitcmd/skill_picker.h"
#include "kits/kitengine/errors.h"

#include <sstream>

#include <gtest/gtest.h>

#include "adapters/framework/manifest.h"
#include "base/io/writer.h"
#include "support/testenv.h"

namespace zv::kitcmd {
namespace {

using kitloader::Value;

Value Item(const std::string& path, const std::string& name = "") {
  Value::Map m;
  m["path"] = Value::String(path);
  if (!name.empty()) m["name"] = Value::String(name);
  return Value::MakeMap(std::move(m));
}

std::shared_ptr<const kitloader::Kit> KitWith(Value skills) {
  kitloader::Kit k;
  k.Name = "demo";
  k.Version = "1.0.0";
  k.Exports["skills"] = std::move(skills);
  k.Exports["rules"] = Value::MakeList({Item("rules/a.md")});
  return std::make_shared<const kitloader::Kit>(std::move(k));
}

// Four skills in export order: c, a, b, and a second item also named a.
std::shared_ptr<const kitloader::Kit> Demo() {
  return KitWith(Value::MakeList({Item("skills/c/SKILL.md"), Item("skills/a/"), Item("b.md"),
                                  Item("extra/a-two", "a"), Value::String("not a map"),
                                  Item("   ", "blank-path")}));
}

TEST(SkillNameLists, TrimDropEmptiesAndRepeatsKeepingOrder) {
  EXPECT_EQ(kitengine::ParseSkillNameList(" a, ,b ,a,,c"),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(kitengine::ParseSkillNameList(",,").empty());
  kitengine::SkillSelection s;
  s.Include = kitengine::ParseSkillNameList(",,");
  s.Exclude = {"x"};
  EXPECT_TRUE(kitengine::HasFilterList(s));
  EXPECT_EQ(kitengine::SkillSelectionPreviewSummary(s), "all skills except 1 excluded: x");
  s = {};
  s.Include = {"a", "b"};
  EXPECT_EQ(kitengine::SkillSelectionPreviewSummary(s), "2 named skill(s): a, b");
  s = {};
  s.SelectInteractive = true;
  EXPECT_FALSE(kitengine::HasFilterList(s));
  EXPECT_TRUE(kitengine::HasExplicitFilter(s));
  EXPECT_EQ(kitengine::SkillSelectionPreviewSummary(s), "interactive skill picker");
  EXPECT_EQ(kitengine::SkillSelectionPreviewSummary({}), "");
}

TEST(SkillNameFromExportPath, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"skills/hello/SKILL.md", "hello"}, {"skills/hello", "hello"}, {"skills/hello/", "hello"},
      {"hello.md", "hello"},              {"a\\b\\c.md", "a"},       {"/abs/x.md", ""},
      {"./skills/x/", "x"},               {"plain", "plain"},
  };
  for (const auto& [path, want] : cases)
    EXPECT_EQ(kitengine::SkillNameFromExportPath(path), want) << path;
}

TEST(ApplySkillSelection, NarrowsInExportOrderAndNeverTouchesTheLoadedKit) {
  auto kit = Demo();
  EXPECT_EQ(kitengine::SkillNamesFromKit(*kit), (std::vector<std::string>{"c", "a", "b", "a"}));

  auto all = kitengine::ApplySkillSelection(kit, {});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->mode, "all");
  EXPECT_EQ(all->kit, kit);
  EXPECT_EQ(all->available, 4);

  kitengine::SkillSelection inc;
  inc.Include = {"b", "a"};
  auto got = kitengine::ApplySkillSelection(kit, inc);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->mode, "include");
  // Both items named a go together, in the kit's order, not the list's.
  EXPECT_EQ(got->selected, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(kitengine::SkillNamesFromKit(*got->kit), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(got->kit->Exports.at("rules"), kit->Exports.at("rules"));
  EXPECT_EQ(kitengine::SkillNamesFromKit(*kit).size(), 4u);

  kitengine::SkillSelection exc;
  exc.Exclude = {"a"};
  got = kitengine::ApplySkillSelection(kit, exc);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->mode, "exclude");
  EXPECT_EQ(got->selected, (std::vector<std::string>{"c", "b"}));
}

TEST(ApplySkillSelection, Refusals) {
  struct Case {
    std::vector<std::string> include, exclude;
    bool allow_missing = false, allow_empty = false;
    std::string want;  // "" = succeeds
  };
  const Case cases[] = {
      {{"a"}, {"b"}, false, false, "--skills cannot be combined with --exclude-skills"},
      {{"zz", "a", "yy"}, {}, false, false, "unknown skill(s): zz, yy"},
      {{"zz"}, {}, true, false, "--skills selected no skills"},
      {{}, {"a", "b", "c"}, false, false, "--exclude-skills selected no skills"},
      {{"A"}, {}, false, false, "unknown skill(s): A"},
      {{"zz"}, {}, true, true, ""},
  };
  for (const Case& c : cases) {
    kitengine::SkillSelection s;
    s.Include = c.include;
    s.Exclude = c.exclude;
    s.AllowMissing = c.allow_missing;
    s.AllowEmpty = c.allow_empty;
    auto got = kitengine::ApplySkillSelection(Demo(), s);
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok());
    } else {
      ASSERT_FALSE(got.ok()) << c.want;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
  // A kit without a skills list offers nothing: every named skill is unknown.
  kitengine::SkillSelection s;
  s.Include = {"a"};
  auto none = kitengine::ApplySkillSelection(KitWith(Value::String("skills")), s);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "unknown skill(s): a");
  auto plain = kitengine::ApplySkillSelection(KitWith(Value()), {});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->available, 0);
}

TEST(RetiredSkills, MigrateSortedWithTheirNotice) {
  auto m = kitengine::MigrateRetiredSkills({"zz", "zv-write", "a"});
  EXPECT_EQ(m.names, (std::vector<std::string>{"a", "zv-copywriting", "zv-seo", "zz"}));
  EXPECT_EQ(m.retired, (std::vector<std::string>{"zv-write"}));
  EXPECT_EQ(kitengine::RetiredSkillMigrationNotices(m.retired),
            (std::vector<std::string>{
                "saved skill selection migrated: zv-write \u2192 zv-seo, zv-copywriting"}));
  auto same = kitengine::MigrateRetiredSkills({"b", "a"});
  EXPECT_EQ(same.names, (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(same.retired.empty());
}

TEST(PriorSkillSelection, TheFirstFolderWithANamedSelectionWins) {
  testing::TempDir dir;
  auto record = [&](const std::string& sub, const framework::SkillSelectionManifest& sel) {
    framework::RecordOptions ro;
    ro.KitVersion = "1.0.0";
    ro.Selection = sel;
    ASSERT_FALSE(framework::WriteInstallManifest(dir.Join(sub), "demo", ro, {}, nullptr));
  };
  record("all", kitengine::ManifestSkillSelection("all", {"a", "b"}, 2));
  record("empty", kitengine::ManifestSkillSelection("include", {}, 2));
  record("picked", kitengine::ManifestSkillSelection("exclude", {"zv-write", "b"}, 4));
  record("later", kitengine::ManifestSkillSelection("include", {"c"}, 4));
  testing::WriteFile(dir.Join("broken/.zolvane/install-manifest.json"), "{not json");

  auto prior = kitengine::PriorSkillSelectionOptions({dir.Join("missing"), dir.Join("broken"),
                                                      dir.Join("all"), dir.Join("empty"),
                                                      dir.Join("picked"), dir.Join("later")});
  ASSERT_TRUE(prior.found);
  // A recorded exclude comes back as the names installed, as an include.
  EXPECT_EQ(prior.options.Include, (std::vector<std::string>{"b", "zv-copywriting", "zv-seo"}));
  EXPECT_TRUE(prior.options.Exclude.empty());
  EXPECT_TRUE(prior.options.AllowMissing);
  EXPECT_TRUE(prior.options.AllowEmpty);
  EXPECT_EQ(prior.notices.size(), 1u);
  EXPECT_FALSE(kitengine::PriorSkillSelectionOptions({dir.Join("all"), dir.Join("empty")}).found);
}

TEST(SkillPicker, RefusalsAndTheAnswer) {
  io::StringWriter err;
  int loads = 0;
  auto load = [&]() -> Result<std::shared_ptr<const kitloader::Kit>> {
    ++loads;
    return Demo();
  };
  kitengine::InstallRequest p;
  p.kitName = "demo";
  p.skillSelection.SelectInteractive = true;
  SkillPickerIO io;
  io.err = &err;
  io.no_interactive = true;
  Error e = ResolveInteractiveSkillSelection(io, p, load);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(),
            "init: --select-skills requires an interactive terminal; use --skills or "
            "--exclude-skills for scripted installs");
  p.skillSelection.Include = {"a"};
  e = ResolveInteractiveSkillSelection(io, p, load);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(),
            "init: --select-skills cannot be combined with --skills or --exclude-skills");
  EXPECT_EQ(loads, 0);

  // The picker is offered the kit's names once each, in the kit's order,
  // and what the user marked becomes the include list.
  p.skillSelection.Include.clear();
  std::vector<std::string> offered;
  std::vector<std::string> marked = {" b ", "c"};
  Error cancel;
  io.no_interactive = false;
  io.stdin_is_terminal = true;
  io.pick = [&](const std::string& kit,
                const std::vector<std::string>& names) -> Result<std::vector<std::string>> {
    EXPECT_EQ(kit, "demo");
    offered = names;
    if (cancel) return cancel;
    return marked;
  };
  ASSERT_FALSE(ResolveInteractiveSkillSelection(io, p, load));
  EXPECT_EQ(offered, (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(p.skillSelection.Include, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(err.str(), "");

  // Nothing marked means every skill.
  p.skillSelection.Include.clear();
  marked.clear();
  ASSERT_FALSE(ResolveInteractiveSkillSelection(io, p, load));
  EXPECT_TRUE(p.skillSelection.Include.empty());

  // Leaving the form is the user's "no": nothing goes on.
  cancel = tui::ErrCancelled();
  e = ResolveInteractiveSkillSelection(io, p, load);
  EXPECT_TRUE(errors::Is(e, kitengine::ErrInstallAborted())) << e.Message();
  EXPECT_EQ(err.str(), "[!] aborted by user\n");
  // A form that cannot run is a failure of its own, not a selection.
  cancel = Error::New("not a terminal");
  e = ResolveInteractiveSkillSelection(io, p, load);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "init: select skills: not a terminal");
}

}  // namespace
}  // namespace zv::kitcmd
