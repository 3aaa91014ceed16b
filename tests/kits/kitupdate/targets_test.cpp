// The runtime spec of an update: parsing against a set, the aliases, and
// the runtime ids each scope accepts.
#include "kits/kitupdate/targets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::kitupdate {
namespace {

bool Has(const std::string& s, const std::string& sub) { return s.find(sub) != std::string::npos; }

TEST(UpdateTargets, ParsingAgainstASet) {
  const std::vector<std::string> valid = {"claude-code", "codex", "cursor"};
  // Blank entries are skipped and the second codex is dropped, while the order of first mention is
  // kept.
  EXPECT_EQ(ParseRuntimeTargetSpec("codex, ,cursor,codex", valid).value(),
            (std::vector<std::string>{"codex", "cursor"}));
  // Separators without a name are an error, and the message lists the valid set in the order it
  // was passed.
  auto empty = ParseRuntimeTargetSpec(", ,", valid);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(),
            "--target must include at least one runtime; valid targets are [claude-code, codex, "
            "cursor]");
  // Matching is case sensitive, so Codex is unknown although codex is valid.
  auto upper = ParseRuntimeTargetSpec("Codex", valid);
  ASSERT_FALSE(upper.ok());
  EXPECT_TRUE(Has(upper.error().Message(), "unknown runtime target(s) ")) << upper.error().Message();
}

TEST(UpdateTargets, AliasesAndTheSets) {
  EXPECT_EQ(CanonicalRuntimeSpec("claude code,codex"), "claude-code,codex");
  // A spec without an alias comes back unchanged, with its space after the comma. Trimming is left
  // to ParseRuntimeTargetSpec.
  EXPECT_EQ(CanonicalRuntimeSpec("codex, cursor"), "codex, cursor");
  const std::vector<std::string> project = ProjectRemoteTargetIDs();
  EXPECT_EQ(project.front(), "claude-code");
  for (const std::string& id : project) {
    EXPECT_NE(id, "agy");
    EXPECT_NE(id, "portable");
  }
  const std::vector<std::string> remote = GlobalRemoteTargetIDs();
  // The loop shows that the two lists share no id. Together with the count below, this guards
  // against a target that is in both lists or in neither.
  const std::vector<std::string> local_only = LocalOnlyTargetIDs(remote);
  for (const std::string& id : local_only)
    for (const std::string& r : remote) EXPECT_NE(id, r);
  // Every user-level target is one or the other.
  EXPECT_EQ(local_only.size() + remote.size(), GlobalRefreshTargetIDs().size());
}

}  // namespace
}  // namespace zv::kitupdate
