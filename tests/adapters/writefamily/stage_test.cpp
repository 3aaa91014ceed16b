#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/writefamily/batch.h"
#include "adapters/writefamily/lifecycle.h"
#include "adapters/writefamily/ownership.h"
#include "core/kitloader/kitloader.h"
#include "support/testenv.h"

namespace zv::writefamily {
namespace {

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  for (const std::string& x : v)
    if (x == s) return true;
  return false;
}

// The decision Grok Build and DSH share reads the sibling kits' claims by
// path and hash: a file another kit wrote defers to it, a file both kits
// own is updated like the kit's own, and a sibling caught half-way through
// its own write over the file keeps it untouched until that write resumes.
TEST(StageOverSiblingPaths, SiblingClaimsDecideTheWrite) {
  const std::string theirs = "theirs\n";
  const std::string theirsHash = HashBytes(theirs);
  enum class Sibling { kNone, kSettled, kRecovering };
  struct Case {
    const char* name;
    bool exists;
    bool coOwned;  // the kit's own settled claim on the bytes there
    Sibling sibling;
    bool staged;
    const char* warning;  // empty: none
    const char* notice;   // empty: none
  };
  const Case cases[] = {
      {"unowned file", true, false, Sibling::kNone, false,
       "grok: preserving unowned skill \"skills/a/SKILL.md\"; snapshot-authorized --force is "
       "required",
       ""},
      {"sibling's file", true, false, Sibling::kSettled, false, "",
       "grok: deferring to sibling-owned skill \"skills/a/SKILL.md\"; it updates when the owning "
       "kit refreshes"},
      {"file both own", true, true, Sibling::kSettled, true, "", ""},
      {"sibling recovering over a file both own", true, true, Sibling::kRecovering, false,
       "grok: preserving sibling-owned skill \"skills/a/SKILL.md\"", ""},
      {"missing file", false, false, Sibling::kSettled, true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zv::testing::TempDir dir;
    const std::string root = dir.path() + "/native";
    const std::string dest = root + "/skills/a/SKILL.md";
    std::filesystem::create_directories(root + "/skills/a");
    if (c.exists) std::ofstream(dest, std::ios::binary) << theirs;

    WritePolicy wp;
    wp.member = Member{"grok"};
    auto kit = std::make_shared<kitloader::Kit>();
    kit->Name = "mine";
    wp.req.Kit = kit;
    wp.lifecycle = dir.path() + "/life/mine";
    OwnershipClaim prior{.path = dest, .sha256 = theirsHash, .kind = "skill", .kit = "mine",
                         .cls = kClassNative};
    if (c.coOwned) wp.prior[dest] = prior;
    OwnershipClaim sib{.path = dest, .sha256 = theirsHash, .kind = "skill", .kit = "other",
                       .cls = kClassNative};
    if (c.sibling == Sibling::kRecovering) {
      sib.pending = true;
      sib.previousSHA256 = theirsHash;
      sib.sha256 = HashBytes("other's next bytes\n");
    }
    if (c.sibling != Sibling::kNone) wp.siblings.byPath[dest][theirsHash] = sib;

    OwnedWrite w{dir.path(), root, "skills/a/SKILL.md", "skill", kClassNative, "ours\n"};
    auto got = StageOverSiblingPaths(wp, dest, w);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->has_value(), c.staged);
    if (got->has_value()) {
      const StagedWrite& s = **got;
      EXPECT_EQ(s.data, "ours\n");
      EXPECT_TRUE(s.pending.pending);
      EXPECT_EQ(s.pending.previousSHA256, c.exists ? theirsHash : "");
      EXPECT_EQ(s.pending.previousOwned, c.coOwned);
    }
    EXPECT_EQ(Contains(wp.warnings, c.warning), *c.warning != '\0');
    EXPECT_EQ(wp.warnings.size(), *c.warning != '\0' ? 1u : 0u);
    EXPECT_EQ(Contains(wp.notices, c.notice), *c.notice != '\0');
    EXPECT_EQ(wp.notices.size(), *c.notice != '\0' ? 1u : 0u);
    // Keeping a file both own for the sibling keeps the kit's claim on it.
    if (c.sibling == Sibling::kRecovering) {
      ASSERT_EQ(wp.next.claims.size(), 1u);
      EXPECT_EQ(wp.next.claims[0], prior);
    }
    EXPECT_EQ(wp.written, std::vector<std::string>{dest});
  }
}

// The member's own wording of an interrupted --force write is the one the
// decision uses.
TEST(StageOverSiblingPaths, UsesTheMembersWording) {
  zv::testing::TempDir dir;
  const std::string root = dir.path() + "/native";
  const std::string dest = root + "/a.md";
  std::filesystem::create_directories(root);
  std::ofstream(dest, std::ios::binary) << "before\n";
  WritePolicy wp;
  wp.member = Member{"dsh"};
  wp.member.RulesBlocks = true;
  auto kit = std::make_shared<kitloader::Kit>();
  kit->Name = "mine";
  wp.req.Kit = kit;
  wp.prior[dest] = OwnershipClaim{.path = dest, .sha256 = HashBytes("next\n"), .kind = "rule",
                                  .kit = "mine", .cls = kClassNative, .pending = true,
                                  .previousSHA256 = HashBytes("before\n")};
  StageWording wording;
  wording.interruptedUnowned = "{kind} {rel} in the member's words";
  OwnedWrite w{dir.path(), root, "a.md", "rule", kClassNative, "next\n"};
  auto got = StageOverSiblingPaths(wp, dest, w, wording);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(wp.warnings, std::vector<std::string>{"dsh: preserving rule \"a.md\" in the member's words"});
}

// What InspectDestination refuses comes back as the decision's error.
TEST(StageOverSiblingPaths, InspectionRefusalsPassThrough) {
  zv::testing::TempDir dir;
  const std::string root = dir.path() + "/native";
  const std::string dest = root + "/a.md";
  std::filesystem::create_directories(root);
  std::filesystem::create_symlink(dir.path() + "/elsewhere", dest);
  WritePolicy wp;
  wp.member = Member{"grok"};
  OwnedWrite w{dir.path(), root, "a.md", "rule", kClassNative, "x\n"};
  auto got = StageOverSiblingPaths(wp, dest, w);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "grok: refusing native write over non-regular or linked path \"" + dest + "\"");
}

}  // namespace
}  // namespace zv::writefamily
