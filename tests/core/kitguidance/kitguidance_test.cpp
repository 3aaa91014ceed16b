/*
 * Checks the command text that InitCommand and RefreshCommand build from a kit id and its
 * arguments, as a table of calls paired with the exact string expected. The parts are joined by
 * single spaces in the order given, while the id "core" gives an empty string even when arguments
 * are passed.
 */
#include "core/kitguidance/kitguidance.h"

#include <gtest/gtest.h>

namespace zv::kitguidance {
namespace {

TEST(KitGuidanceTest, CommandLines) {
  struct Row {
    std::string got, want;
  };
  // An empty last argument still gets its separator, so that expected text ends in a space.
  std::vector<Row> rows = {
      {InitCommand("demo"), "zv kit init demo"},
      {InitCommand("torvik", {"--target", "claude-code", "--force"}),
       "zv kit init torvik --target claude-code --force"},
      {InitCommand("velcana", {"--global", "--target", "codex", "--force"}),
       "zv kit init velcana --global --target codex --force"},
      {RefreshCommand("velcana", {"--target", "codex", "--global", "--yes"}),
       "zv kit refresh velcana --target codex --global --yes"},
      {RefreshCommand("demo", {"--yes"}), "zv kit refresh demo --yes"},
      // Arguments pass unchanged: no quoting, nothing added or dropped.
      {RefreshCommand("demo", {"--note", "two words", ""}),
       "zv kit refresh demo --note two words "},
      // Only the exact id is the composition kit.
      {InitCommand("core-tools"), "zv kit init core-tools"},
      {RefreshCommand("core"), ""},
      {RefreshCommand("core", {"--yes"}), ""},
      {InitCommand("core", {"--global"}), ""},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want);
}

}  // namespace
}  // namespace zv::kitguidance
