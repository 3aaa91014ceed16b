/*
 * Checks version precedence, the accepted grammar, and the helpers that classify builds by their
 * version text. Compare follows Semantic Versioning, but also accepts a leading v and the short
 * forms 1 and 1.2, and gives text that is no version a fixed place below the valid versions it is
 * tested against. The pre-release helpers depend on the same grammar, so an invalid version has no
 * pre-release part. The tests are tables of plain inputs and share no state.
 */
#include "platform/versioncmp/versioncmp.h"

#include <gtest/gtest.h>

namespace zv::versioncmp {
namespace {

TEST(Compare, Precedence) {
  // `want` is the sign for a against b. Missing parts count as zero, so v1 equals 1.0.0, and build
  // metadata is ignored. Numeric pre-release parts compare as numbers, which puts beta.2 before
  // beta.10. Two invalid versions are equal.
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.2.3", "v1.2.3", 0},
      {"v1.10.0", "v1.9.0", 1},
      {"1.0.0-beta.2", "1.0.0-beta.10", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0+a", "1.0.0+b", 0},
      {"not-a-version", "0.0.1", -1},
      {"garbage", "also garbage", 0},
      {"v1", "1.0.0", 0},
      {"v1.2", "1.2.0", 0},
      {"2", "1.99.99", 1},
      // Semantic Versioning's own pre-release ordering.
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta", "1.0.0-beta.2", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0-rc.1+build.5", "1.0.0-rc.1", 0},
      {"1.0.0-1", "1.0.0-a", -1},
      {"1.0.0-A", "1.0.0-a", -1},
      {"10.0.0", "9.0.0", 1},
      {"", "0.0.0", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // The swapped call must give the opposite sign, so a table row tests both directions.
    EXPECT_EQ(Compare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(IsValid, Grammar) {
  // Leading zeros are refused in the numbers and in numeric pre-release parts such as -01, but
  // allowed in build metadata and in mixed parts such as 0a. A short form takes no pre-release, so
  // 1.2-beta is invalid.
  struct Case {
    const char* v;
    bool valid;
  } cases[] = {
      {"1", true},
      {"1.2", true},
      {"3.4.0-beta.1", true},
      {"v1.2.3", true},
      {"1.2.3+build.01", true},
      {"1.2.3-0", true},
      {"1.2.3-x-y.0a", true},
      {"0.0.0", true},
      {"V1.2.3", false},
      {"01.2.3", false},
      {"1.02.3", false},
      {"1.2-beta", false},
      {"1-beta", false},
      {"", false},
      {"   ", false},
      {"1.2.3-01", false},
      {"1.2.3-", false},
      {"1.2.3+", false},
      {"1.2.3-a..b", false},
      {"1.2.3.4", false},
      {" 1.2.3", false},
      {"1.2.3 ", false},
      {"1.2.3-beta_1", false},
      {"v", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValid(c.v), c.valid) << "\"" << c.v << "\"";
}

// Only a missing lower-case v is added. The text is not validated, hence "vV1" for "V1" and "v"
// for the empty string.
TEST(Canonical, AddsLowerCaseV) {
  EXPECT_EQ(Canonical("1.2.3"), "v1.2.3");
  EXPECT_EQ(Canonical("v1.2.3"), "v1.2.3");
  EXPECT_EQ(Canonical("V1"), "vV1");
  EXPECT_EQ(Canonical(""), "v");
}

TEST(Prerelease, PartWithDash) {
  EXPECT_EQ(Prerelease("v1.2.3-beta.4"), "-beta.4");
  EXPECT_EQ(Prerelease("1.2.3-rc.1+build"), "-rc.1");
  EXPECT_EQ(Prerelease("1.2.3"), "");
  // 1.2-beta is not a valid version, so no part is returned although a dash is there.
  EXPECT_EQ(Prerelease("1.2-beta"), "");
}

TEST(BuildKinds, DevStagingBeta) {
  // Dev means the whole text is "dev" or empty, ignoring case and outer spaces, so 0.0.0-dev does
  // not count. Beta matches the start of the pre-release part: betamax counts, better does not.
  // 3.4-beta is invalid and therefore no beta.
  struct Case {
    const char* v;
    bool dev, staging, beta;
  } cases[] = {
      {"dev", true, false, false},
      {"  DEV  ", true, false, false},
      {"", true, false, false},
      {"0.0.0-dev", false, false, false},
      {"1.0.0-staging.3", false, true, false},
      {"1.0.0-Staging", false, true, false},
      {"3.4.0-beta", false, false, true},
      {"3.4.0-beta.1", false, false, true},
      {"3.4.0-BETA", false, false, true},
      {"3.4.0-betamax", false, false, true},
      {"3.4.0-better", false, false, false},
      {"3.4.0-rc.1", false, false, false},
      {"3.4.0", false, false, false},
      {"3.4-beta", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsDev(c.v), c.dev) << c.v;
    EXPECT_EQ(IsStaging(c.v), c.staging) << c.v;
    EXPECT_EQ(IsBeta(c.v), c.beta) << c.v;
  }
}

}  // namespace
}  // namespace zv::versioncmp
