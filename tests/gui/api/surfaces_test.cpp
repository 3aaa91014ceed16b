/*
 * Checks the table of screens that ListSurfaces returns: its size, its first and last rows, unique
 * ids and paths, permitted statuses, and that callers get a copy of their own. Some rows are
 * checked by index, so adding or moving a screen means updating these numbers.
 */
#include "gui/api/surfaces.h"

#include <gtest/gtest.h>

#include <set>

namespace zv::api {
namespace {

TEST(Surfaces, TableHoldsEveryScreenOnceInNavigationOrder) {
  std::vector<Surface> rows = ListSurfaces();
  ASSERT_EQ(rows.size(), 36u);
  EXPECT_EQ(rows.front(), (Surface{"overview", "/", "Overview", "dashboard", "ready"}));
  EXPECT_EQ(rows.back(), (Surface{"secrets", "/secrets", "Secrets", "system", "ready"}));
  std::set<std::string> ids, paths;
  for (const Surface& s : rows) {
    // insert reports false for a value already present, so a failure names the repeated id.
    EXPECT_TRUE(ids.insert(s.ID).second) << s.ID;
    EXPECT_TRUE(paths.insert(s.Path).second) << s.Path;
    EXPECT_TRUE(s.Status == "ready" || s.Status == "contract" || s.Status == "compat") << s.ID;
  }
  // The rows whose shape differs from the rest.
  EXPECT_EQ(rows[1].ID, "system");
  EXPECT_EQ(rows[1].Label, "Dashboard");
  EXPECT_EQ(rows[5].Section, "overview");
  EXPECT_EQ(rows[26].Path, "/plans/:planSlug/read/*");
  EXPECT_EQ(rows[28].Status, "compat");
}

TEST(Surfaces, EachListIsAFreshCopy) {
  std::vector<Surface> a = ListSurfaces();
  // Changes a row and the length, so sharing of either would show in the second list.
  a[0].Label = "changed";
  a.pop_back();
  std::vector<Surface> b = ListSurfaces();
  EXPECT_EQ(b.size(), 36u);
  EXPECT_EQ(b[0].Label, "Overview");
}

}  // namespace
}  // namespace zv::api
