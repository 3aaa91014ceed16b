#include "install/installtxn/rowhomes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::installtxn {
namespace {

// A route's row is asked for its own home; a row without one is an error
// naming the row and what was asked, never another row's home.
TEST(RowHomes, EachRowAnswersWithItsOwnHomeOrAnErrorNamingIt) {
  RowHomes homes;
  homes.ByRow["a"] = [] { return Result<std::string>(std::string("/h/a")); };
  homes.ByRow["b"] = [] { return Result<std::string>(Error::New("b: no home here")); };
  homes.ByRow["c"] = nullptr;

  auto a = homes.Of("a");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, "/h/a");
  auto b = homes.Of("b");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Message(), "b: no home here");
  for (const char* id : {"c", "nope", ""}) {
    auto missing = homes.Of(id, "skills root");
    ASSERT_FALSE(missing.ok()) << id;
    EXPECT_NE(missing.error().Message().find("names no skills root"), std::string::npos)
        << missing.error().Message();
  }
}

// A change of install mode goes to the row taking plugins among the
// targets, in their order, else to the table's first such row.
TEST(RowHomes, ThePluginRowIsTheFirstTargetTakingPlugins) {
  std::string plugin_row, other;
  for (const runtimeinfo::Descriptor& d : runtimeinfo::Table()) {
    if (d.plugin_delivery && plugin_row.empty()) plugin_row = std::string(d.id);
    if (!d.plugin_delivery && other.empty()) other = std::string(d.id);
  }
  ASSERT_FALSE(plugin_row.empty());
  ASSERT_FALSE(other.empty());
  EXPECT_EQ(PluginRowOf(std::vector<std::string>{other, plugin_row}), plugin_row);
  EXPECT_EQ(PluginRowOf(std::vector<std::string>{other}), plugin_row);
  EXPECT_EQ(PluginRowOf(std::vector<std::string>{}), plugin_row);
}

}  // namespace
}  // namespace zv::installtxn
