#include "adapters/writefamily/stale.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ctx/context.h"

namespace zv::writefamily {
namespace {

OwnershipClaim Claim(const std::string& path, const std::string& cls = kClassNative) {
  OwnershipClaim c;
  c.path = path;
  c.kit = "kit";
  c.cls = cls;
  return c;
}

// A policy of member "alpha" whose kit claimed four paths before: one it
// released, one it claims again (spelled uncleaned in the prior index), and
// two it no longer claims.
WritePolicy PolicyWithPriorClaims() {
  WritePolicy wp;
  wp.member = Member{"alpha"};
  for (const char* p : {"/r/released", "/r/again", "/r/gone", "/r/x/../sidecar"})
    wp.prior[p] = Claim(p, std::string(p) == "/r/x/../sidecar" ? kClassSidecar : kClassNative);
  wp.released.insert("/r/released");
  wp.next.Append(Claim("/r/./again"));
  return wp;
}

// Only the claims the emission neither released nor made again are swept,
// each by its cleaned path, and each is checked before it is removed.
TEST(FamilyStaleSweep, SweepsOnlyClaimsNoLongerMadeByTheirCleanedPaths) {
  WritePolicy wp = PolicyWithPriorClaims();
  std::vector<std::string> steps;
  Error e = RemoveStaleClaims(
      ctx::Context::Background(), wp,
      [&](const OwnershipClaim& c) {
        steps.push_back("check " + c.path);
        return Error();
      },
      [&](const ctx::Context&, WritePolicy&, const std::string& path, const OwnershipClaim& c) {
        steps.push_back("remove " + path + " " + c.cls);
        return Error();
      });
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(steps,
            (std::vector<std::string>{"check /r/gone", "remove /r/gone native",
                                      "check /r/x/../sidecar", "remove /r/sidecar sidecar"}));
}

// A claim that may not lie where it says stops the sweep before anything
// of it is removed, in the member's words.
TEST(FamilyStaleSweep, AClaimOutOfPlaceStopsTheSweep) {
  WritePolicy wp = PolicyWithPriorClaims();
  std::vector<std::string> removed;
  Error e = RemoveStaleClaims(
      ctx::Context::Background(), wp,
      [](const OwnershipClaim& c) {
        return c.cls == kClassNative ? Error() : Error::New("outside the lifecycle root");
      },
      [&](const ctx::Context&, WritePolicy&, const std::string& path, const OwnershipClaim&) {
        removed.push_back(path);
        return Error();
      });
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "alpha: stale ownership claim: outside the lifecycle root");
  EXPECT_EQ(removed, std::vector<std::string>{"/r/gone"});
}

}  // namespace
}  // namespace zv::writefamily
