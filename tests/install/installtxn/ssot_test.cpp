/*
 * Builds small kit trees in a temporary folder and runs CheckSingleSourceOfTruth over them, to pin
 * down when content of a kit counts as a copy of its parent's. The fixture owns the folder, and
 * its helpers take paths relative to it, with the kit's own folder as the first part. Each test
 * lays out a parent `base` and a child `ext` that names it in `extends`, then compares the
 * returned violations by count and exact text, so a change of wording in the checker breaks these
 * tests too.
 */
#include "install/installtxn/ssot.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace zv::installtxn {
namespace {

namespace fs = std::filesystem;

class SingleSource : public ::testing::Test {
 protected:
  testing::TempDir kits_;
  void File(const std::string& rel, const std::string& text = "x") {
    testing::WriteFile(kits_.Join(rel), text);
  }
  void Dir(const std::string& rel) { fs::create_directories(kits_.Join(rel)); }
  std::vector<Violation> Check() {
    return CheckSingleSourceOfTruth(ctx::Context::Background(), kits_.path());
  }
};

// The message expected for a duplicated folder. One name serves both sides, so the parent's path
// carries the child's spelling: Dup("skills", "Review") says `base/skills/Review/` even where the
// folder there is `review`.
std::string Dup(const std::string& kind, const std::string& name) {
  return "ext/" + kind + "/" + name + "/ duplicates base/" + kind + "/" + name +
         "/ without an explicit `overrides." + kind +
         "` entry; delete the duplicate or declare an override";
}

TEST_F(SingleSource, ACaseInsensitiveDuplicateWithoutOverrideIsReported) {
  File("base/kit.yaml", "name: base\n");
  Dir("base/skills/review");
  Dir("base/agents/.hidden");
  // The blanks inside the quotes belong to the YAML value, so the parent is found only if the
  // checker trims it.
  File("ext/kit.yaml", "name: ext\nextends: ' base '\n");
  Dir("ext/skills/Review");
  Dir("ext/skills/own");
  // Present in both kits, yet not expected in the result: names starting with a dot are passed
  // over.
  Dir("ext/agents/.hidden");
  auto v = Check();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].KitPath, "ext/kit.yaml");
  EXPECT_EQ(v[0].Category, "single-source-of-truth");
  EXPECT_EQ(v[0].Message, Dup("skills", "Review"));
}

TEST_F(SingleSource, DeclaredOverridesExemptByNameOrPath) {
  File("base/kit.yaml", "name: base\n");
  Dir("base/skills/review");
  Dir("base/commands/ship");
  Dir("ext/skills/Review");
  Dir("ext/commands/ship");
  // Both forms of an entry are tried for both kinds, each once in another letter case than the
  // child's folder. The bare 7 is not a mapping and must not spoil the entry before it.
  for (const char* overrides :
       {"overrides:\n  skills:\n    - name: review\n  commands:\n    - path: commands/SHIP/\n",
        "overrides:\n  skills:\n    - path: skills/review/\n    - 7\n  commands:\n    - name: ship\n"}) {
    File("ext/kit.yaml", std::string("extends: base\n") + overrides);
    EXPECT_TRUE(Check().empty()) << overrides;
  }
  // A plain string in place of the list exempts nothing, and commands has no entry at all, so both
  // duplicates come back, skills first.
  File("ext/kit.yaml", "extends: base\noverrides:\n  skills: review\n");
  auto v = Check();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].Message, Dup("skills", "Review"));
  EXPECT_EQ(v[1].Message, Dup("commands", "ship"));
}

TEST_F(SingleSource, HookLibraryFilesAreNeverExempt) {
  File("base/kit.yaml", "name: base\n");
  File("base/hooks/lib/Util.js");
  Dir("base/hooks/lib/sub");
  File("ext/kit.yaml", "extends: base\noverrides:\n  hooks:\n    - name: util.js\n");
  File("ext/hooks/lib/util.js");
  // A folder of the same name in both kits gives no violation here; the one reported is the file.
  Dir("ext/hooks/lib/sub");
  auto v = Check();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].Category, "single-source-of-truth-hooks-lib");
  EXPECT_EQ(v[0].Message,
            "ext/hooks/lib/util.js duplicates base/hooks/lib/util.js; library files must live "
            "only in the parent kit to avoid divergent-copy runtime confusion");
}

TEST_F(SingleSource, MissingOrUnreadableParentsGiveNothing) {
  Dir("ext/skills/review");
  File("ext/kit.yaml", "extends: nowhere\n");
  EXPECT_TRUE(Check().empty());
  // The parent now exists and shares a skill with the child, but its kit.yaml does not parse,
  // which is passed over without a violation.
  File("base/kit.yaml", "name: [unclosed\n");
  Dir("base/skills/review");
  File("ext/kit.yaml", "extends: base\n");
  EXPECT_TRUE(Check().empty());
}

TEST_F(SingleSource, OversizedKitYAMLIsAViolationAndTheLimitItselfIsRead) {
  // The first line is 11 bytes, so this file is exactly 1048576 bytes and is still accepted. The
  // child's text before the padding is 15 bytes, and 15 + limit - 14 makes 1048577, one too many.
  // The shared skill is not reported besides, since the oversized file is the only violation
  // expected.
  File("base/kit.yaml", "name: base\n" + std::string(kDedupeKitYAMLLimit - 11, '#'));
  Dir("base/skills/review");
  File("ext/kit.yaml", "extends: base\n#" + std::string(kDedupeKitYAMLLimit - 14, ' '));
  Dir("ext/skills/review");
  auto v = Check();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].KitPath, "ext/kit.yaml");
  EXPECT_EQ(v[0].Message,
            "kit.yaml too large for single-source dedupe check: 1048577 bytes (max 1048576)");
}

}  // namespace
}  // namespace zv::installtxn
