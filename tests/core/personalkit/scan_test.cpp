/*
 * Feeds small documents, patches and file trees built in memory to the leak scanner and checks the
 * finding strings it returns. Document findings read as level, rule, skill and place, joined by
 * colons, so a test can tell both what fired and where. The helpers each build one overlay
 * operation, and a document builder wraps a list of them into a kit with a single skill entry that
 * tests then alter. The later tests go below the document level, to plain text, local skill trees
 * and the patch parsing.
 */
#include "core/personalkit/scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/skilloverlay/overlay.h"
#include "core/skilloverlay/tree.h"

namespace zv::personalkit {
namespace {

const std::string kDigest = "sha256:" + std::string(64, 'a');

// The struct is filled by position: patch text goes in the last field, while Add puts base64
// content in the fourth.
skilloverlay::Op Patch(const std::string& path, const std::string& patch) {
  return {std::string(skilloverlay::kOpPatch), path, std::string(64, 'b'), "", "", patch};
}
skilloverlay::Op Add(const std::string& path, const std::string& content) {
  return {std::string(skilloverlay::kOpAdd), path, "", skilloverlay::EncodeBase64(content), "", ""};
}

// The identity goes into both the entry and its base, and every digest is the same value, so cases
// differ only in their operations or in what a test overwrites afterwards.
VendraDocument Doc(std::vector<skilloverlay::Op> ops, std::string identity = "@pub/notes") {
  VendraDocument d;
  d.Schema = kVendraDocumentSchema;
  d.Kit = "@pub/mine";
  d.LocalID = "local/mine";
  d.Visibility = "private";
  VendraEntry e;
  e.Identity = identity;
  e.Mode = "override";
  e.Base = {identity, "1.0.0", kDigest};
  e.Overlay = {std::string(skilloverlay::kOverlaySchema), kDigest, std::move(ops)};
  e.CompositionDigest = kDigest;
  d.Skills.push_back(std::move(e));
  return d;
}

// Fires two rules at once, password_assignment and secret-password, which is why the added-line
// case wants two findings for one line.
const std::string kPassword = "password = hunter2secret";

// Only text an operation brings in counts. The same password line is reported behind a "+", but
// not behind a "-" or as context, since the base already held it.
TEST(ScanVendraPayload, ScansOnlyWhatOperationsIntroduce) {
  struct Case {
    const char* name;
    std::vector<skilloverlay::Op> ops;
    std::vector<std::string> want;
  };
  // The "!" is outside the base64 alphabet, so that content cannot be decoded and the key is found
  // in the raw string. In the last case the path itself fires, so ops[0] takes its place in the
  // label.
  std::vector<Case> cases = {
      {"clean", {Patch("a.md", "@@ -1 +1 @@\n-old\n+new\n")}, {}},
      {"added password line",
       {Patch("a.md", "@@ -1 +1,2 @@\n keep\n+" + kPassword + "\n")},
       {"danger:password_assignment:@pub/notes:a.md", "danger:secret-password:@pub/notes:a.md"}},
      {"removed password line", {Patch("a.md", "@@ -1,2 +1 @@\n keep\n-" + kPassword + "\n")}, {}},
      {"password in context", {Patch("a.md", "@@ -1,2 +1,2 @@\n " + kPassword + "\n-a\n+b\n")}, {}},
      {"added file", {Add("conf.env", "token: ghp_" + std::string(36, 'x') + "\n")},
       {"danger:github_token:@pub/notes:conf.env"}},
      {"undecodable content scanned raw",
       {{std::string(skilloverlay::kOpAdd), "x.md", "", "AKIA" + std::string(16, 'Q') + "!", "", ""}},
       {"danger:aws_access_key:@pub/notes:x.md"}},
      {"delete contributes its path only", {{"delete", "gone.md", std::string(64, 'c'), "", "", ""}}, {}},
      {"op path with a home path",
       {{"delete", "/home/alice/x", std::string(64, 'c'), "", "", ""}},
       {"danger:home_path:ops[0]:ops[0]", "danger:local-path:ops[0]:ops[0]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got = ScanVendraPayload({}, true, Doc(c.ops));
    // The policy's own names may add to ours; ours must be there, and a
    // clean payload must stay clean.
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty()) << ::testing::PrintToString(got);
    }
    for (const std::string& w : c.want)
      EXPECT_NE(std::find(got.begin(), got.end(), w), got.end()) << w << " in " << ::testing::PrintToString(got);
  }
}

TEST(ScanVendraPayload, LabelsHideValuesThatFired) {
  std::string token = "ghp_" + std::string(36, 'y');
  VendraDocument d = Doc({Add("a.md", "password: " + std::string(8, 'z'))}, "@pub/notes");
  // Only the entry's identity changes; its base keeps @pub/notes. With the token in the name, the
  // label falls back to skills[0], while the clean path a.md is still shown.
  d.Skills[0].Identity = "@pub/" + token;
  d.Kit = "@pub/" + token;
  std::vector<std::string> got = ScanVendraPayload({}, true, d);
  // Without this, an empty result would let the loop below pass with nothing checked.
  ASSERT_FALSE(got.empty());
  for (const std::string& f : got) EXPECT_EQ(f.find(token), std::string::npos) << f;
  EXPECT_NE(std::find(got.begin(), got.end(), "danger:github_token:kit:kit"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "danger:password_assignment:skills[0]:a.md"), got.end());
}

TEST(ScanVendraPayload, CatchAllFindsMachinePathsInAnyMember) {
  VendraDocument d = Doc({});
  // A digest member is not operation text, so only the pass over the whole document can find this
  // path, and its label names the kit and "document" instead of a skill.
  d.Skills[0].CompositionDigest = "sha256:C:\\Users\\Alice\\kits";
  std::vector<std::string> got = ScanVendraPayload({"c:\\users\\alice"}, true, d);
  EXPECT_NE(std::find(got.begin(), got.end(), "danger:machine_path:@pub/mine:document"), got.end())
      << ::testing::PrintToString(got);
  // The same document and machine string give nothing once the flag is false.
  EXPECT_TRUE(ScanVendraPayload({"c:\\users\\alice"}, false, d).empty());
}

// The text has lower case and forward slashes, the machine string capitals and backslashes, and
// they still match. Comparing whole vectors fixes the order of the rules too.
TEST(ScanText, MachineStringsFoldCaseAndSlashes) {
  EXPECT_EQ(ScanText("see c:/users/alice/x", {"C:\\Users\\Alice"}, true),
            (std::vector<std::string>{"windows_path", "local-path", "machine_path"}));
  // An empty string is contained in every text, so an empty machine string has to be skipped or it
  // would fire here.
  EXPECT_TRUE(ScanText("nothing here", {"", "C:\\Users\\Alice"}, true).empty());
}

// The token sits in the second file's path, so the label says files[1]. The paths are already in
// byte order, so the index is the same whether counted as given or sorted.
TEST(ScanLocalSkill, ASecretInAPathIsNamedByIndex) {
  std::string token = "xoxb-" + std::string(20, '1');
  Result<skilloverlay::Tree> tree = skilloverlay::NewTree({
      {"SKILL.md", "100644", "---\nname: notes\n---\nclean\n"},
      {"notes/" + token + ".md", "100644", "also clean\n"},
      {"paths.md", "100644", "cache at /tmp/cache\n"},
  });
  ASSERT_TRUE(tree) << tree.error().Message();
  std::vector<std::string> got = ScanLocalSkill("@local/notes", {}, true, *tree);
  for (const std::string& f : got) EXPECT_EQ(f.find(token), std::string::npos) << f;
  EXPECT_NE(std::find(got.begin(), got.end(), "danger:slack_token:@local/notes:files[1]"), got.end())
      << ::testing::PrintToString(got);
  EXPECT_NE(std::find(got.begin(), got.end(), "danger:home_path:@local/notes:paths.md"), got.end());
}

// Inside a hunk, context and "-" lines are dropped and "+" lines lose their sign. Headers and
// lines without a diff prefix stay whole, so nothing hides there.
TEST(PatchTexts, HunksAndCounts) {
  EXPECT_EQ(PatchTexts("--- a\n+++ b\n@@ -1,2 +1,2 @@\n ctx\n-gone\n+added\ntrailer\n"),
            (std::vector<std::string>{"--- a", "+++ b", "@@ -1,2 +1,2 @@", "added", "trailer"}));
  // A unified diff leaves the count out when it is 1, so an absent count means 1, while an
  // unreadable or negative one gives 0.
  EXPECT_EQ(HunkCount(std::nullopt), 1);
  EXPECT_EQ(HunkCount("3"), 3);
  EXPECT_EQ(HunkCount("x"), 0);
  EXPECT_EQ(HunkCount("-2"), 0);
  // The context line lands on both sides, "-" only on the old and "+" only on the new, joined
  // without a final newline.
  auto sides = HunkSides("@@ -1,2 +1,2 @@\n ctx\n-old\n+new\n");
  ASSERT_EQ(sides.size(), 1u);
  EXPECT_EQ(sides[0], (std::pair<std::string, std::string>{"ctx\nold", "ctx\nnew"}));
}

// The key and its value stand on separate lines, so the block must be read as a whole. In the
// patch both are context and only "other: 1" is new, so it does not count.
TEST(MultilinePassword, NewBlocksOnly) {
  std::string block = "db:\n  password: |\n    s3cr3tvalue\n";
  EXPECT_TRUE(MultilinePassword(Add("c.yaml", block)));
  std::string kept = "@@ -1,3 +1,4 @@\n db:\n   password: |\n     s3cr3tvalue\n+other: 1\n";
  EXPECT_FALSE(MultilinePassword(Patch("c.yaml", kept)));
}

}  // namespace
}  // namespace zv::personalkit
