/*
 * Checks the support tier looked up for a runtime, operating system and architecture. One table
 * drives For through combinations inside the grid and outside it, and two full reason texts are
 * compared on their own. A runtime that has cells still gets an entry for a platform outside the
 * grid, while the names in the last test get none, so a caller has to handle both outcomes.
 */
#include "adapters/supporttier/supporttier.h"

#include <gtest/gtest.h>

namespace zv::supporttier {
namespace {

TEST(SupportTier, CellsPerPlatform) {
  struct Case {
    const char *runtime, *os, *arch;
    const char *platform, *tier, *result, *issue;
  };
  // An issue does not decide the tier: the dsh row is certified and passing yet carries one, and
  // the opencode row is blocked without one.
  const Case cases[] = {
      {"claude-code", "darwin", "arm64", "macos-arm64", "certified", "pass", ""},
      {"claude-code", "linux", "amd64", "linux-wsl", "certified", "pass", ""},
      {"codex", "windows", "amd64", "windows-11", "assumed", "partial", "#2631"},
      {"codex", "linux", "amd64", "linux-wsl", "certified", "pass", ""},
      {"cursor", "linux", "amd64", "linux-wsl", "assumed", "fail", "#2629"},
      {"dsh", "windows", "amd64", "windows-11", "certified", "pass", "#2675"},
      {"opencode", "windows", "amd64", "windows-11", "assumed", "blocked", ""},
      // Outside the grid: the assumed, blocked entry named by os and arch.
      {"codex", "linux", "arm64", "linux-arm64", "assumed", "blocked", ""},
      {"pi", "darwin", "amd64", "darwin-amd64", "assumed", "blocked", ""},
      {"agy", "freebsd", "amd64", "freebsd-amd64", "assumed", "blocked", ""},
  };
  for (const Case& c : cases) {
    std::optional<TierEntry> e = For(c.runtime, c.os, c.arch);
    // Stops the test before the entry is dereferenced below.
    ASSERT_TRUE(e.has_value()) << c.runtime << " " << c.os;
    EXPECT_EQ(e->Runtime, c.runtime);
    EXPECT_EQ(e->Platform, c.platform) << c.runtime << " " << c.os;
    EXPECT_EQ(e->Tier, c.tier) << c.runtime << " " << c.os;
    EXPECT_EQ(e->Result, c.result) << c.runtime << " " << c.os;
    EXPECT_EQ(e->Issue, c.issue) << c.runtime << " " << c.os;
    // A reason is present exactly when the tier is not certified.
    EXPECT_EQ(e->Reason.empty(), std::string(c.tier) == "certified") << c.runtime << " " << c.os;
  }
  EXPECT_EQ(For("codex", "linux", "arm64")->Reason,
            "this operating system is not in the certification grid; shipped on source and unit "
            "tests, patched after user feedback");
  // This reason speaks of the runtime, where the one above speaks of the platform, so an assumed
  // entry's reason depends on which of the two holds it back.
  EXPECT_EQ(For("agy", "linux", "amd64")->Reason,
            "no dedicated agy test account or keyring-isolated session is available; shipped on "
            "source and unit tests, patched after user feedback");
}

// The runtime name is matched exactly, so "Codex" with a capital finds nothing although "codex"
// has cells.
TEST(SupportTier, RuntimesWithoutCellsHaveNoEntry) {
  EXPECT_FALSE(For("grok", "linux", "amd64").has_value());
  EXPECT_FALSE(For("Codex", "linux", "amd64").has_value());
  EXPECT_FALSE(For("", "linux", "amd64").has_value());
}

}  // namespace
}  // namespace zv::supporttier
