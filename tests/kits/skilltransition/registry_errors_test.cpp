/*
 * Checks how errors from a Vendra source become an exit code and a JSON error code. Errors with
 * various codes and chains go through ClassifyVendraError, and each result is read twice, as a
 * VendraError and through the general errors:: helpers, so the two views must agree. The other
 * tests pin the message text, which kinds of error stay findable in the chain, and the refusal
 * given when ZOLVANE_VENDRA switches the source off.
 */
#include "kits/skilltransition/registry_errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/skillsource/errors.h"
#include "core/vendrasource/client.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::skilltransition {
namespace {

using skillsource::Errorf;

// The exit and json values are expected from both the VendraError fields and the errors:: helpers;
// name only labels a failure.
struct Row {
  std::string name;
  Error err;
  int exit;
  std::string json;
};

TEST(ClassifyVendraErrorTest, TheTableOverCodesAndChains) {
  const Error notFound = Errorf(skillsource::kCodeNotFound, "no such package");
  // Order of the checks matters in the first two rows. The first chain also holds a not-found
  // error, which alone would give 5, yet 2 is wanted. The second carries kCodeUnsupported, which
  // alone gives 2, yet the wrapped ErrKitAPIDisabled must win with 10.
  const std::vector<Row> rows = {
      {"disabled beats a code deeper in the chain",
       Error::Wrapping("x", {vendrasource::ErrDisabled(), notFound}), 2, "validation_failed"},
      {"personal kits not enabled",
       skillsource::Wrap(skillsource::kCodeUnsupported, vendrasource::ErrKitAPIDisabled(), "kits"),
       10, "validation_failed"},
      {"not found", notFound, 5, "not_found"},
      {"no stable release", Errorf(skillsource::kCodeNoStableRelease, "only betas"), 5,
       "not_found"},
      {"untrusted", Errorf(skillsource::kCodeUntrusted, "bad signature"), 7, "security_violation"},
      {"revoked", Errorf(skillsource::kCodeRevoked, "key revoked"), 7, "security_violation"},
      {"identity", Errorf("identity.invalid", "bad"), 7, "security_violation"},
      {"tree", Errorf("tree.unsafe_path", "../x"), 7, "security_violation"},
      {"unsupported", Errorf(skillsource::kCodeUnsupported, "no search"), 2, "validation_failed"},
      {"offline", Errorf(skillsource::kCodeOffline, "dial"), 1, "network_error"},
      {"unauthorized", Errorf(skillsource::kCodeUnauthorized, "refused"), 1, "unknown"},
      {"digest mismatch", Errorf(skillsource::kCodeDigestMismatch, "x"), 1, "unknown"},
      {"no code", Error::New("secrets: backend memory refused"), 1, "unknown"},
      {"wrapped code", errors::Wrap(notFound, "resolve"), 5, "not_found"},
  };
  for (const Row& r : rows) {
    const Error got = ClassifyVendraError(r.err);
    const VendraError* ve = AsVendraError(got);
    // ASSERT leaves the whole test, which keeps the null pointer from being read below but also
    // skips the remaining rows.
    ASSERT_NE(ve, nullptr) << r.name;
    EXPECT_EQ(ve->code, r.exit) << r.name;
    EXPECT_EQ(ve->jsonCode, r.json) << r.name;
    EXPECT_EQ(errors::ExitCodeFor(got), r.exit) << r.name;
    EXPECT_EQ(errors::JSONErrorCode(got), r.json) << r.name;
  }
}

TEST(ClassifyVendraErrorTest, MessagesAndPrefixes) {
  const Error disabled = ClassifyVendraError(vendrasource::ErrDisabled());
  // Searching backwards from position 0 can match only at the start, so this is a "starts with"
  // test.
  EXPECT_EQ(disabled.Message().rfind("source vendra is disabled; ", 0), 0u) << disabled.Message();
  EXPECT_TRUE(errors::Is(disabled, vendrasource::ErrDisabled()));
  const Error nf = Errorf(skillsource::kCodeNotFound, "no such package");
  // Classifying adds nothing to the text of a coded error: it stays the code, a colon and the
  // detail.
  EXPECT_EQ(ClassifyVendraError(nf).Message(), "source.not_found: no such package");
  // The code rows compare leading bytes: "tree." itself matches, "trees" does not.
  EXPECT_EQ(VendraExitCode(skillsource::WrapDetail("tree.", Error(), "")), 7);
  EXPECT_EQ(VendraExitCode(Error::New("plain")), 1);
  EXPECT_EQ(VendraJsonCode(Errorf(skillsource::kCodeOffline, "x")), "network_error");
  // Wrapping a classified error further keeps its abilities.
  EXPECT_EQ(errors::ExitCodeFor(errors::Wrap(ClassifyVendraError(nf), "outer")), 5);
}

TEST(RequireVendraTest, OffUnlessExactlyOne) {
  zv::testing::ScopedHome home;
  for (const char* v : {"0", "", "true", "yes"}) {
    // Built inside the loop, so each value's scope ends before the next one is set.
    zv::testing::ScopedEnv env;
    env.Set("ZOLVANE_VENDRA", v);
    const Error err = CheckVendraEnabled();
    ASSERT_TRUE(err) << v;
    EXPECT_EQ(errors::ExitCodeFor(err), 2);
    EXPECT_EQ(errors::JSONErrorCode(err), "validation_failed");
    EXPECT_NE(err.Message().find("unset ZOLVANE_VENDRA (or set it to 1)"), std::string::npos)
        << err.Message();
  }
  // The source stays on until the test ends, so the exit 2 of the search error below comes from
  // the unsupported search and not from a disabled source.
  zv::testing::ScopedEnv on;
  on.Set("ZOLVANE_VENDRA", "1");
  EXPECT_FALSE(CheckVendraEnabled());
  const Error search = VendraSearchError();
  EXPECT_EQ(errors::ExitCodeFor(search), 2);
  EXPECT_EQ(errors::JSONErrorCode(search), "validation_failed");
  EXPECT_EQ(search.Message(),
            "source.unsupported: Vendra offers no search endpoint; resolve a known package with: "
            "zv skills resolve "
            "@publisher/slug");
}

}  // namespace
}  // namespace zv::skilltransition
