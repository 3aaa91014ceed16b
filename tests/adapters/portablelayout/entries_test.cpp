/*
 * Checks how a kit's listed entries are named, filtered, found and turned into paths. The lookup
 * tests build an in-memory source of kits, put it and a kit with an optional parent into an
 * EmitRequest, and ask for files by the child's name. The naming, filtering and joining tests need
 * no source. Together they fix which malformed entries are dropped, how far a lookup climbs and
 * which relative paths are refused.
 */
#include "adapters/portablelayout/entries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../portable/memsource.h"
#include "support/testenv.h"

namespace zv::portablelayout {
namespace {

using portable::testing::Entries;
using portable::testing::MakeKit;
using portable::testing::MemSource;

TEST(PortableEntries, DisplayName) {
  struct Case {
    const char* name;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"", "skills/foo/", "foo"},        {"", "rules/style.md", "style"},
      {"", "skills/my.tool/", "my"},     {"", ".hidden", ""},
      {"given", "skills/foo/", "given"}, {"", "a\\b\\c.txt", "c"},
      {"", "skills/foo///", "foo"},
  };
  for (const Case& c : cases) EXPECT_EQ(EntryDisplayName(c.name, c.path), c.want) << c.path;
}

// An element needs a string path to survive, so the plain string, the map with only a name and the
// map with path 4 are dropped. A name that is not a string only becomes empty. A value that is not
// a list gives no entries.
TEST(PortableEntries, UsableEntriesOnly) {
  kitloader::Value::List list;
  list.push_back(kitloader::Value::String("not a map"));
  list.push_back(kitloader::Value::MakeMap({{"name", kitloader::Value::String("n")}}));
  list.push_back(kitloader::Value::MakeMap(
      {{"name", kitloader::Value::Int(3)}, {"path", kitloader::Value::String("a.md")}}));
  list.push_back(kitloader::Value::MakeMap({{"path", kitloader::Value::Int(4)}}));
  list.push_back(kitloader::Value::MakeMap(
      {{"name", kitloader::Value::String("x")}, {"path", kitloader::Value::String("d/")}}));
  std::vector<EntryItem> got = EntryItems(kitloader::Value::MakeList(list));
  std::vector<EntryItem> want = {{"", "a.md"}, {"x", "d/"}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(EntryItems(kitloader::Value::String("skills/")).empty());
}

TEST(PortableEntries, ReadFromChainTriesOnlyTheDirectParent) {
  auto source = std::make_shared<MemSource>(portable::testing::Files{
      {"child", {{"own.md", "own"}}},
      {"parent", {{"up.md", "from parent"}}},
      {"grand", {{"far.md", "from grandparent"}}},
  });
  framework::EmitRequest req;
  req.Kit = MakeKit("child", {}, "parent");
  req.Source = source;
  auto ctx = ctx::Context::Background();
  EXPECT_EQ(ReadFromChain(ctx, "child", "own.md", req).value(), "own");
  EXPECT_EQ(ReadFromChain(ctx, "child", "up.md", req).value(), "from parent");
  Result<std::string> far = ReadFromChain(ctx, "child", "far.md", req);
  ASSERT_FALSE(far.ok());
  // The message names the kit the lookup started from, not the parent that was tried last.
  EXPECT_EQ(far.error().Message(), "no such file far.md in child");

  // up.md is not in the child, so the result hangs on the parent, and this parent name makes the
  // read fail.
  req.Kit = MakeKit("child", {}, "Bad_Parent");
  EXPECT_FALSE(ReadFromChain(ctx, "child", "up.md", req).ok());
}

TEST(PortableEntries, SourceKitForEntry) {
  auto source = std::make_shared<MemSource>(portable::testing::Files{
      {"child", {{"skills/a/SKILL.md", "x"}}},
      {"parent", {{"skills/b/SKILL.md", "y"}}},
  });
  framework::EmitRequest req;
  req.Kit = MakeKit("child", {}, "parent");
  req.Source = source;
  auto ctx = ctx::Context::Background();
  EXPECT_EQ(SourceKitForEntry(ctx, "skills/a", req), "child");
  EXPECT_EQ(SourceKitForEntry(ctx, "skills/b", req), "parent");
  // With no parent to ask, the kit itself is the answer even though it has no file under skills/b.
  req.Kit = MakeKit("child", {});
  EXPECT_EQ(SourceKitForEntry(ctx, "skills/b", req), "child");
}

// The join is judged after the dots are resolved, so a/../b stays inside. A path that resolves to
// the base itself, such as "." or the empty one, is refused like one that climbs out, and a
// relative base stays relative.
TEST(PortableEntries, SafeJoin) {
  EXPECT_EQ(SafeJoin("/base", "a/../b").value(), "/base/b");
  EXPECT_EQ(SafeJoin("out/root", "x/y.md").value(), "out/root/x/y.md");
  for (const char* bad : {"..", "/etc/passwd", "a/../../b", ".", ""}) {
    Result<std::string> r = SafeJoin("/base", bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), std::string("path escapes base \"/base\": \"") + bad + "\"");
  }
}

}  // namespace
}  // namespace zv::portablelayout
