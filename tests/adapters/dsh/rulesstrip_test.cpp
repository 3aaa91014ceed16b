/*
 * Checks what an uninstall plans for the rules block, given an AGENTS.md on disk and the ownership
 * claims saved beside it. Each row writes both into a fresh temporary folder, then asks for the
 * plan, which reads them back. Removal takes a settled claim whose digest matches a single
 * well-formed block; in other cases the block stays, with a warning if a claim exists but the
 * block cannot be proved or the install is unfinished.
 */
#include "adapters/dsh/rulesstrip.h"

#include <gtest/gtest.h>

#include <optional>

#include "adapters/dsh/rulesblock.h"
#include "adapters/dsh/writepolicy.h"
#include "adapters/writefamily/ownership.h"
#include "support/testenv.h"

namespace zv::dsh {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

// A function-local static, so the returned reference stays valid for the whole run.
const ctx::Context& Bg() {
  static const ctx::Context c = ctx::Context::Background();
  return c;
}

TEST(DshRulesStrip, UninstallPlans) {
  const std::string block =
      BuildRulesBlock(RulesStartMarker("cook"), "Use tabs.", RulesEndMarker("cook"));
  const std::string edited =
      BuildRulesBlock(RulesStartMarker("cook"), "Use spaces.", RulesEndMarker("cook"));
  struct Case {
    std::string label;
    std::optional<std::string> file;  // none: no AGENTS.md
    std::vector<bool> claims;         // pending flag of each rules claim, in order
    bool remove;
    std::string content;
    std::vector<std::string> warnings;
  };
  // Content is the full text to leave behind, and is empty when nothing is removed. A file that
  // held only the block is planned as a single line feed, which keeps it distinct from that empty
  // value.
  const std::vector<Case> cases = {
      {"user text back", "user\n\n" + block, {false}, true, "user\n", {}},
      {"only the block", block, {false}, true, "\n", {}},
      {"edited block", "user\n\n" + edited, {false}, false, "",
       {"dsh: rules block modified; preserved"}},
      {"pasted twice", block + block, {false}, false, "", {"dsh: rules block malformed; preserved"}},
      {"unfinished install", "user\n\n" + block, {true}, false, "",
       {"dsh: rules block install unfinished; preserved"}},
      {"settled claim wins", "user\n\n" + block, {true, false}, true, "user\n", {}},
      {"no claim", "user\n\n" + block, {}, false, "", {}},
      {"no file", std::nullopt, {false}, false, "", {}},
      {"no block", "user\n", {false}, false, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string agents = dir.Join(".dsh/AGENTS.md");
    const std::string lifecycle = dir.Join(".zolvane/adapters/dsh/cook");
    if (c.file) WriteFile(agents, *c.file);
    writefamily::OwnershipIndex index = writefamily::FreshIndex("cook");
    for (bool pending : c.claims) {
      writefamily::OwnershipClaim claim;
      claim.path = agents;
      // Each claim records the digest of "Use tabs.", so the block with "Use spaces." reads as
      // edited by the user.
      claim.sha256 = RulesBodyDigest("Use tabs.");
      claim.kind = claim.cls = "rules_block";
      claim.kit = "cook";
      claim.separator = "\n";
      claim.pending = pending;
      index.claims.push_back(claim);  // both kept, as an interrupted merge leaves them
      // Set by hand because the claim goes straight into the vector; the row without claims leaves
      // the flag as FreshIndex made it.
      index.claimsSet = true;
    }
    ASSERT_FALSE(writefamily::SaveOwnership(Bg(), DshMember(), lifecycle, index));
    auto plan = PlanRulesBlockStrip(agents, lifecycle, "cook");
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
    EXPECT_EQ(plan->Remove, c.remove);
    EXPECT_EQ(plan->Strip, c.remove);
    // The index is kept when a claimed block is left in place, so the claim is still there for a
    // later attempt.
    EXPECT_EQ(plan->KeepIndex, !c.warnings.empty());
    EXPECT_EQ(plan->Content, c.content);
    EXPECT_EQ(plan->Warnings, c.warnings);
    auto has = HasRulesBlockClaim(lifecycle, "cook");
    ASSERT_TRUE(has.ok());
    // A pending claim counts too, and the state of AGENTS.md plays no part.
    EXPECT_EQ(*has, !c.claims.empty());
  }
}

}  // namespace
}  // namespace zv::dsh
