/*
 * Sends one write per table row through the ownership policy and checks everything that comes out
 * of it. A row sets up the file on disk, the kit's earlier claim and a sibling's finished claim,
 * and both indexes are saved before the policy is made. WriteOwned then offers the same wanted
 * bytes every time, Flush follows, and the results are read from the file, the policy's lists, its
 * next index and the receipt on disk.
 */
#include "adapters/omp/policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/omp/guards.h"
#include "adapters/omp/ownership.h"
#include "core/kitloader/kitloader.h"
#include "support/testenv.h"

namespace zv::omp {
namespace {

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// One write through the policy against what the disk, the kit's index and a
// sibling kit's index hold: which decision is taken, in which words, what
// the next index keeps and what the receipt records before the write.
TEST(OMPWritePolicy, OwnershipDecisionTable) {
  // The wanted content is ours in every row. The bytes of other never reach the disk; their digest
  // N serves as a claim that the file does not match.
  const std::string ours = "ours\n", theirs = "theirs\n", other = "next\n";
  const std::string W = HashBytes(ours), T = HashBytes(theirs), N = HashBytes(other);
  const std::string rel = "skills/a/SKILL.md";
  const std::string q = "\"skills/a/SKILL.md\"";
  // For a pending claim, sha is the digest of the bytes being written, previous that of the bytes
  // they replace, and previousOwned tells whether those were the kit's. Take {W, true, T, false}:
  // a disk at W means the write landed and the claim is settled without writing again; a disk at T
  // means it did not land, and as T was not owned, force is needed again. With previousOwned true,
  // a disk at T is written like any file of the kit's own. A disk matching neither is preserved
  // and the prior claim kept.
  struct Prior {
    std::string sha;
    bool pending = false;
    std::string previous;
    bool previousOwned = false;
  };
  // The outcome fields default to nothing happening, so a row names just the effects it expects.
  struct Case {
    const char* name;
    const char* disk;  // nullptr: no file
    std::optional<Prior> prior;
    std::string sibling;  // the bytes a sibling kit finished there; empty: none
    bool force = false;
    std::string kind = "skill";
    // Outcome.
    bool written = false;
    std::string warning, notice;  // empty: none
    bool keepsPrior = false;      // the next index holds the prior claim
    // If neither this nor keepsPrior is set, the next index has no claim for the path at all.
    bool claims = false;          // the next index holds the wanted claim
    std::string stagedPrevious;   // a write's pending pre-image
    // This stays false after a forced write: the replaced bytes were not the kit's, so if the
    // write is interrupted, the next run cannot treat them as owned.
    bool stagedPreviousOwned = false;
  };
  const std::string unowned = "omp: preserving unowned skill " + q +
                              "; snapshot-authorized --force is required";
  // The wording differs from the other warning because the file already holds the wanted bytes;
  // equal content alone does not turn a file into the kit's own.
  const std::string identical = "omp: preserving identical unowned skill " + q +
                                "; identical bytes do not establish ownership";
  // Ownership is decided by comparing digests. An own file at T with a claim on T is unchanged and
  // may be replaced; with a claim on N it was edited, so it is kept unless forced. Force does not
  // override a sibling's finished claim: it only turns the notice into a warning. If the kit's own
  // claim matches too, the write goes ahead, and a sibling's identical bytes are claimed without
  // writing. The agents_md row needs no force, since that file is shared with the user's text.
  const std::vector<Case> cases = {
      {.name = "new file", .disk = nullptr, .written = true, .claims = true},
      {.name = "unowned file", .disk = "theirs\n", .warning = unowned},
      {.name = "unowned file, forced", .disk = "theirs\n", .force = true, .written = true,
       .claims = true, .stagedPrevious = T},
      {.name = "unowned identical file", .disk = "ours\n", .warning = identical},
      {.name = "own unchanged file", .disk = "theirs\n", .prior = Prior{T}, .written = true,
       .claims = true, .stagedPrevious = T, .stagedPreviousOwned = true},
      {.name = "own identical file", .disk = "ours\n", .prior = Prior{W}, .claims = true},
      {.name = "own file the user changed", .disk = "theirs\n", .prior = Prior{N},
       .warning = "omp: preserving modified skill " + q +
                  "; snapshot-authorized --force is required",
       .keepsPrior = true},
      {.name = "own file the user changed, forced", .disk = "theirs\n", .prior = Prior{N},
       .force = true, .written = true, .claims = true, .stagedPrevious = T},
      {.name = "sibling's file", .disk = "theirs\n", .sibling = T,
       .notice = "omp: deferring to sibling-owned skill " + q +
                 "; it updates when the owning kit refreshes"},
      {.name = "sibling's file, forced", .disk = "theirs\n", .sibling = T, .force = true,
       .warning = "omp: preserving sibling-owned skill " + q},
      {.name = "sibling's file the kit owns too", .disk = "theirs\n", .prior = Prior{T},
       .sibling = T, .written = true, .claims = true, .stagedPrevious = T,
       .stagedPreviousOwned = true},
      {.name = "sibling's identical bytes", .disk = "ours\n", .sibling = W, .claims = true},
      {.name = "interrupted write that landed", .disk = "ours\n",
       .prior = Prior{W, true, T, false}, .claims = true},
      {.name = "identical bytes over an unowned pre-image", .disk = "ours\n",
       .prior = Prior{N, true, W, false}, .warning = identical},
      {.name = "interrupted forced write that did not land", .disk = "theirs\n",
       .prior = Prior{W, true, T, false},
       .warning = "omp: preserving unowned skill " + q +
                  "; an interrupted --force write did not land and snapshot-authorized --force "
                  "is required"},
      {.name = "interrupted own write that did not land", .disk = "theirs\n",
       .prior = Prior{N, true, T, true}, .written = true, .claims = true, .stagedPrevious = T,
       .stagedPreviousOwned = true},
      {.name = "interrupted write whose pre-image is gone", .disk = nullptr,
       .prior = Prior{N, true, T, true},
       .warning = "omp: preserving skill " + q +
                  " because interrupted-mutation recovery bytes no longer match",
       .keepsPrior = true},
      {.name = "interrupted write over a changed file", .disk = "theirs\n",
       .prior = Prior{W, true, N, true},
       .warning = "omp: preserving modified skill " + q +
                  "; snapshot-authorized --force is required",
       .keepsPrior = true},
      {.name = "shared AGENTS.md over user text", .disk = "theirs\n", .kind = "agents_md",
       .written = true, .claims = true, .stagedPrevious = T},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a new folder, so no index or file carries over to the next.
    zv::testing::TempDir dir;
    const std::string anchor = dir.path();
    const std::string native = dir.Join(".omp");
    const std::string lifecycle = dir.Join(".zolvane/adapters/omp/demo");
    const std::string dest = native + "/" + rel;
    std::filesystem::create_directories(native + "/skills/a");
    std::filesystem::create_directories(lifecycle);
    if (c.disk != nullptr) zv::testing::WriteFile(dest, c.disk);
    OwnershipClaim priorClaim;
    if (c.prior) {
      // The last, empty member is the section digest.
      priorClaim = {dest, c.prior->sha, c.kind, "demo", "native", c.prior->pending,
                    c.prior->previous, c.prior->previousOwned, ""};
      OwnershipIndex idx;
      idx.Kit = "demo";
      idx.Claims.push_back(priorClaim);
      ASSERT_FALSE(SaveOwnership(ctx::Context::Background(), lifecycle, idx));
    }
    // The sibling's index goes into a folder next to the kit's own, and its claim is finished; a
    // pending one would not count as ownership.
    if (!c.sibling.empty()) {
      OwnershipIndex idx;
      idx.Kit = "other";
      idx.Claims.push_back({dest, c.sibling, c.kind, "other", "native"});
      ASSERT_FALSE(
          SaveOwnership(ctx::Context::Background(), dir.Join(".zolvane/adapters/omp/other"), idx));
    }
    framework::EmitRequest req;
    auto kit = std::make_shared<kitloader::Kit>();
    kit->Name = "demo";
    req.Kit = kit;
    req.Force = c.force;
    // The two force flags are set together, so no row covers one without the other.
    req.DestructiveForceAuthorized = c.force;

    auto wp = WritePolicy::New(lifecycle, anchor, native, req);
    ASSERT_TRUE(wp.ok()) << wp.error().Message();
    WritePolicy& p = **wp;
    const ctx::Context ctx = ctx::Context::Background();
    ASSERT_FALSE(p.WriteOwned(ctx, anchor, native, rel, c.kind, "native", ours, 0644));
    // The settled claims are in Next(), which the test does not save. The index on disk therefore
    // still holds the pending receipt after this call.
    ASSERT_FALSE(p.Flush(ctx));

    EXPECT_EQ(zv::testing::ReadFile(dest),
              c.written ? ours : (c.disk != nullptr ? std::string(c.disk) : std::string()));
    EXPECT_EQ(p.WriteCount(), c.written ? 1 : 0);
    EXPECT_EQ(p.Warnings(), c.warning.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{c.warning});
    EXPECT_EQ(p.Notices(), c.notice.empty() ? std::vector<std::string>{}
                                            : std::vector<std::string>{c.notice});
    // Every warning goes with a preserved path and every notice with a yielded one.
    EXPECT_EQ(Has(p.Preserved(), dest), !c.warning.empty());
    EXPECT_EQ(Has(p.Yielded(), dest), !c.notice.empty());
    // A claimed file is listed as native except the shared AGENTS.md, which the kit does not own
    // as a whole.
    EXPECT_EQ(Has(p.Native(), dest), c.claims && c.kind != "agents_md");
    ASSERT_EQ(p.Next().Claims.size(), (c.keepsPrior || c.claims) ? 1u : 0u);
    if (c.keepsPrior) {
      EXPECT_EQ(p.Next().Claims[0], priorClaim);
    }
    if (c.claims) {
      EXPECT_EQ(p.Next().Claims[0].SHA256, W);
      EXPECT_FALSE(p.Next().Claims[0].Pending);
    }
    if (c.written) {
      // The receipt on disk is the one saved before the write: the claim
      // pending, with the pre-image it may be settled back to.
      auto receipt = LoadOwnership(lifecycle, "demo");
      ASSERT_TRUE(receipt.ok()) << receipt.error().Message();
      // The staged claim replaces an earlier one for the same path, so the count stays at one even
      // in rows with a prior claim.
      ASSERT_EQ(receipt->Claims.size(), 1u);
      const OwnershipClaim& staged = receipt->Claims[0];
      EXPECT_EQ(staged.Path, dest);
      EXPECT_EQ(staged.SHA256, W);
      EXPECT_TRUE(staged.Pending);
      EXPECT_EQ(staged.PreviousSHA256, c.stagedPrevious);
      EXPECT_EQ(staged.PreviousOwned, c.stagedPreviousOwned);
    }
  }
}

}  // namespace
}  // namespace zv::omp
