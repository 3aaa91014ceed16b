/*
 * Checks which differences between two versions of a skill are raised as findings, and in what
 * order. The tree tests build a before and an after tree with MustTree and F, run ReviewSurface on
 * the pair and flatten the result through Summary, so an expected list fixes the order as well as
 * the content. BaseAndMetadata needs no trees and feeds PackageMeta values straight to
 * BaseFindings and MetaFindings. The tests share no state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/skilloverlay/surface.h"
#include "core/skilloverlay/testtrees.h"

namespace zv::skilloverlay {
namespace {

using testing::F;
using testing::MustTree;

// Joins category, path and detail into one line, such as "conflict.mode_changed tool.py (100644 ->
// 100755)". An empty path or detail takes its separator with it, so a finding with neither prints
// as the bare category.
std::vector<std::string> Summary(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  for (const Finding& f : findings) {
    std::string s = f.Category;
    if (!f.Path.empty()) s += " " + f.Path;
    if (!f.Detail.empty()) s += " (" + f.Detail + ")";
    out.push_back(s);
  }
  return out;
}

// The frontmatter must end in its own newline, because the closing --- is appended directly. An
// empty string gives a header without keys, which the rows for added and removed keys rely on.
std::string Skill(const std::string& frontmatter) { return "---\n" + frontmatter + "---\nbody\n"; }

TEST(SurfaceTest, ScriptsAndModes) {
  Tree before = MustTree({F("SKILL.md", Skill("name: x\n")), F("tool.py", "t"), F("scripts/old.sh", "o")});
  // tool.py keeps its bytes and only gains the executable mode, yet that gives two findings, one
  // for the mode and one for the script. scripts/new.sh is reported although its mode is the plain
  // 100644.
  Tree after = MustTree({F("SKILL.md", Skill("name: x\n")), F("tool.py", "t", "100755"),
                         F("scripts/new.sh", "n"), F("bin/run", "r", "100755")});
  EXPECT_EQ(Summary(ReviewSurface(before, after)),
            (std::vector<std::string>{"conflict.script_changed bin/run (added)",
                                      "conflict.script_changed scripts/new.sh (added)",
                                      "conflict.script_changed scripts/old.sh (removed)",
                                      "conflict.mode_changed tool.py (100644 -> 100755)",
                                      "conflict.script_changed tool.py (changed)"}));
  // Against an empty tree, scripts and executables are "added" and nothing else.
  EXPECT_EQ(Summary(ReviewSurface(Tree(), after)),
            (std::vector<std::string>{"conflict.script_changed bin/run (added)",
                                      "conflict.script_changed scripts/new.sh (added)",
                                      "conflict.script_changed tool.py (added)"}));
}

struct FrontCase {
  std::string name, before, after;
  std::vector<std::string> findings;
};

// "list style only" names the same two tools in another order and layout and still expects a
// downgrade, so a rewrite that adds no tool is not silent. A list item that is a map counts as an
// added tool. An anchor, a tag or a merge key makes the header unreadable, and that one finding
// replaces the others: "anchor gained" also adds hooks, but no hooks finding is expected.
TEST(SurfaceTest, FrontMatter) {
  const std::vector<FrontCase> cases = {
      {"tool removed key", "allowed-tools: Read\n", "", {"conflict.capability_downgrade SKILL.md (allowed-tools)"}},
      {"tool key added", "", "allowed-tools: Read\n", {"conflict.capability_escalation SKILL.md (allowed-tools)"}},
      {"tool added", "allowed-tools: Read\n", "allowed-tools: Read, Bash\n",
       {"conflict.capability_escalation SKILL.md (allowed-tools)"}},
      {"tool removed", "allowed-tools: Read Bash\n", "allowed-tools: Read\n",
       {"conflict.capability_downgrade SKILL.md (allowed-tools)"}},
      {"list style only", "allowed-tools: Read, Bash\n", "allowed-tools:\n  - Bash\n  - Read\n",
       {"conflict.capability_downgrade SKILL.md (allowed-tools)"}},
      {"odd tool item", "allowed-tools: [Read]\n", "allowed-tools: [Read, {x: 1}]\n",
       {"conflict.capability_escalation SKILL.md (allowed-tools)"}},
      {"hooks changed", "hooks: a\n", "hooks: b\n", {"conflict.capability_escalation SKILL.md (hooks)"}},
      {"hooks removed", "hooks: a\n", "", {"conflict.capability_downgrade SKILL.md (hooks)"}},
      {"not invocable", "user-invocable: true\n", "user-invocable: false\n",
       {"conflict.exposure_changed SKILL.md (user-invocable (AUTO -> INTERNAL))"}},
      {"licence", "license: MIT\n", "license: GPL\n", {"conflict.license_changed SKILL.md (license)"}},
      {"anchor gained", "allowed-tools: Read\n", "allowed-tools: &t Read\nhooks: x\n",
       {"conflict.capability_escalation SKILL.md (frontmatter_unreadable)"}},
      {"tag gained", "license: MIT\n", "license: !!str MIT\n",
       {"conflict.capability_escalation SKILL.md (frontmatter_unreadable)"}},
      {"merge key gained", "x: 1\n", "base: {a: 1}\n<<: {b: 2}\n",
       {"conflict.capability_escalation SKILL.md (frontmatter_unreadable)"}},
      {"same watched fields", "name: a\nlicense: MIT\n", "name: b\nlicense: MIT\n", {}},
  };
  for (const FrontCase& c : cases) {
    Tree before = MustTree({F("SKILL.md", Skill(c.before))});
    Tree after = MustTree({F("SKILL.md", Skill(c.after))});
    EXPECT_EQ(Summary(ReviewSurface(before, after)), c.findings) << c.name;
  }
  // SKILL.md on one side only raises no front matter finding.
  EXPECT_TRUE(ReviewSurface(MustTree({F("a.md", "a")}), MustTree({F("SKILL.md", Skill("hooks: x\n"))})).empty());
}

TEST(SurfaceTest, BaseAndMetadata) {
  EXPECT_EQ(Summary(BaseFindings(PackageMeta{"", {}, {}, true, true})),
            (std::vector<std::string>{"conflict.revoked_base (source.revoked)", "conflict.ambiguous_provider"}));
  // The repeated a is reported once and b, present on both sides, not at all. c and d are both
  // new, but c also stands in the third field of newMeta, so it reads "unresolved" instead of
  // "added". The empty licence prints as "none".
  PackageMeta oldMeta{"", {"b", "a", "a"}, {}, false, false};
  PackageMeta newMeta{"MIT", {"c", "b", "d"}, {"c"}, false, false};
  EXPECT_EQ(Summary(MetaFindings(oldMeta, newMeta)),
            (std::vector<std::string>{"conflict.license_changed (license none -> MIT)",
                                      "conflict.dependency_removed (a)",
                                      "conflict.dependency_missing (c unresolved)",
                                      "conflict.dependency_missing (d added)"}));
}

}  // namespace
}  // namespace zv::skilloverlay
