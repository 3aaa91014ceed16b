/*
 * Checks how a kit's export list becomes entries, names and files, often giving the OpenCode and
 * Grok members of the write-policy family the same input to show where they differ. The first
 * tests work on values in memory. The FamilyChain tests put a kit and the parent it extends on
 * disk and read through both, where the child's own copy wins. Planned files carry a path relative
 * to their export, so the tests also cover what happens when that path cannot be worked out.
 */
#include "adapters/writefamily/exports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/grok/writepolicy.h"
#include "adapters/opencode/fixture.h"
#include "adapters/opencode/writepolicy.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/value.h"

namespace zv::opencode {

// The write-policy family OpenCode builds on.
using namespace ::zv::writefamily;
namespace {

using kitloader::Value;
using testing::Bg;

const Member& kOC = OpenCodeMember();
const Member& kGrok = grok::GrokMember();

// An empty name leaves the key out instead of storing an empty string, so Map("", "") is a map
// with nothing but an empty path.
Value Map(std::string name, std::string path) {
  Value::Map m;
  if (!name.empty()) m["name"] = Value::String(std::move(name));
  m["path"] = Value::String(std::move(path));
  return Value::MakeMap(std::move(m));
}

TEST(FamilyEntries, ListShapesPerMember) {
  const Value list = Value::MakeList({
      Map("bee", "agents/b.md"),
      Value::String("agents/a.md"),
      Value::Int(3),
      Map("", ""),
      Map("  Style ", " rules\\style.md "),
  });
  // OpenCode keeps names and paths as written, padding and backslash included. The result is
  // sorted by path, which puts " rules\\style.md " first because a space sorts before letters. The
  // number and the map with an empty path are dropped.
  auto oc = EntryList(kOC, list);
  EXPECT_TRUE(oc.isList);
  EXPECT_EQ(oc.entries, (std::vector<ExportEntry>{{"  Style ", " rules\\style.md "},
                                                  {"", "agents/a.md"},
                                                  {"bee", "agents/b.md"}}));
  // Grok trims both fields, turns the backslash into a slash and does not take the bare string as
  // an entry.
  auto grok = EntryList(kGrok, list);
  EXPECT_EQ(grok.entries,
            (std::vector<ExportEntry>{{"bee", "agents/b.md"}, {"Style", "rules/style.md"}}));

  // isList tells an empty list, which is still a list, from a value of another kind; both have no
  // entries.
  for (const Value& notList : {Value::MakeMap({}), Value::String("x"), Value()}) {
    auto got = EntryList(kOC, notList);
    EXPECT_FALSE(got.isList);
    EXPECT_TRUE(got.entries.empty());
  }
  auto empty = EntryList(kOC, Value::MakeList({}));
  EXPECT_TRUE(empty.isList);
  // A bare empty string still counts as an entry for OpenCode, unlike the map with an empty path
  // above.
  EXPECT_TRUE(EntryList(kOC, Value::MakeList({Value::String("")})).entries.size() == 1);
}

TEST(FamilyEntries, GrokOrdersEqualPathsByName) {
  auto got = EntryList(kGrok, Value::MakeList({Map("b", "x.md"), Map("a", "x.md")}));
  EXPECT_EQ(got.entries, (std::vector<ExportEntry>{{"a", "x.md"}, {"b", "x.md"}}));
}

// A given name wins; otherwise the last path component is used, with a backslash counting as a
// separator and a trailing slash ignored. OpenCode keeps the extension, while Grok cuts the last
// one: a.b.md gives a.b, and .env leaves nothing.
TEST(FamilyEntries, Names) {
  struct Case {
    std::string name, path, oc, grok;
  } cases[] = {
      {"", "skills/review/", "review", "review"},
      {"", "agents/reviewer.md", "reviewer.md", "reviewer"},
      {"", "a.b.md", "a.b.md", "a.b"},
      {"", "sidecars/.env", ".env", ""},
      {"", "", ".", ""},
      {"given", "agents/x.md", "given", "given"},
      {"", "win\\path\\tool.md", "tool.md", "tool"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EntryName(kOC, c.name, c.path), c.oc) << c.path;
    EXPECT_EQ(EntryName(kGrok, c.name, c.path), c.grok) << c.path;
  }
}

// Blanks around a name are tolerated, a blank inside it is not.
TEST(FamilyEntries, SafeLeafNames) {
  for (const std::string ok : {"my-skill_2.0", "  padded  ", "A"}) EXPECT_TRUE(SafeLeafName(ok)) << ok;
  for (const std::string bad : {"", " ", ".", "..", "a/b", "a\\b", "a b", "C:", "/abs"})
    EXPECT_FALSE(SafeLeafName(bad)) << bad;
}

// both.md and skills/s/SKILL.md exist in both kits with different text, so the content read back
// shows which kit it came from.
class FamilyChain : public testing::KitsFixture {
 protected:
  void SetUp() override {
    KitsFixture::SetUp();
    File("base", "kit.yaml", "name: base\nversion: \"1\"\ndescription: base\n");
    File("base", "only-parent.md", "from parent");
    File("base", "both.md", "parent copy");
    File("base", "skills/s/SKILL.md", "parent skill");
    File("base", "skills/s/extra.md", "parent extra");
    File("team", "kit.yaml", "name: team\nversion: \"1\"\ndescription: team\nextends: base\n");
    File("team", "both.md", "own copy");
    File("team", "skills/s/SKILL.md", "own skill");
    File("team", "skills/s/b/z.md", "z");
    File("team", "skills/s/a.md", "a");
  }
};

TEST_F(FamilyChain, ReadsThroughTheParent) {
  framework::EmitRequest req = Request("team");
  // The owners are in lookup order, the kit itself before its parent.
  EXPECT_EQ(SourceOwners(req), (std::vector<kitsource::KitID>{"team", "base"}));
  EXPECT_EQ(*ReadFromChain(Bg(), "both.md", req), "own copy");
  EXPECT_EQ(*ReadFromChain(Bg(), "only-parent.md", req), "from parent");
  auto missing = ReadFromChain(Bg(), "none.md", req);
  ASSERT_FALSE(missing.ok());
  // The error names the kit that was asked for, not the last one searched.
  EXPECT_NE(missing.error().Message().find("kit \"team\""), std::string::npos)
      << missing.error().Message();
}

TEST_F(FamilyChain, FolderComesWholeFromOneKitSortedByPath) {
  framework::EmitRequest req = Request("team");
  auto files = PlanEntryFiles(Bg(), "", "skills/s/", req);
  ASSERT_TRUE(files.ok()) << files.error().Message();
  std::vector<std::string> rels;
  for (const PlannedFile& f : *files) rels.push_back(f.relPath + "=" + f.data);
  // The parent's skills/s/extra.md is absent because the two folders are not merged. Capitals sort
  // before small letters, so SKILL.md precedes a.md.
  EXPECT_EQ(rels, (std::vector<std::string>{"SKILL.md=own skill", "a.md=a", "b/z.md=z"}));
  EXPECT_EQ((*files)[2].source, "skills/s/b/z.md");

  auto single = PlanEntryFiles(Bg(), "", "only-parent.md", req);
  ASSERT_TRUE(single.ok());
  ASSERT_EQ(single->size(), 1u);
  // A single file has no path below its export, so relPath is empty.
  EXPECT_EQ((*single)[0].relPath, "");
  EXPECT_EQ((*single)[0].data, "from parent");
}

TEST_F(FamilyChain, InvalidParentIsNotConsulted) {
  File("solo", "kit.yaml", "name: solo\nversion: \"1\"\ndescription: solo\n");
  framework::EmitRequest req = Request("solo");
  // The request holds its kit as const, so the parent is set on a copy. A base kit does exist on
  // disk, but "Base" with a capital letter is not followed.
  auto kit = std::make_shared<kitloader::Kit>(*req.Kit);
  kit->Extends = "Base";
  req.Kit = kit;
  EXPECT_EQ(SourceOwners(req), (std::vector<kitsource::KitID>{"solo"}));
}

TEST_F(FamilyChain, FolderWrittenUncleanEscapes) {
  framework::EmitRequest req = Request("team");
  // The walked paths have a single slash while the export is compared as written, so the prefix
  // does not match and the plan fails instead of giving a wrong relative path.
  auto got = PlanEntryFiles(Bg(), "", "skills//s/", req);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(strutil::HasPrefix(got.error().Message(), "walked path \"skills/s/"))
      << got.error().Message();
  EXPECT_NE(got.error().Message().find("escapes export \"skills//s/\""), std::string::npos);
}

}  // namespace
}  // namespace zv::opencode
