/*
 * Checks which release channel a version belongs to and how the command line settles on one. The
 * flag comes first, then a supported preference, then the version's own channel, and stable is the
 * last resort; the result also names the source that won.
 */
#include "state/binaryupdate/channel.h"

#include <gtest/gtest.h>

namespace zv::binaryupdate {
namespace {

// A beta prerelease is matched in either case. An rc counts as stable, and staging or text that is
// no version gives an empty channel.
TEST(ReleaseChannel, BuildsBelongToTheirReleaseLine) {
  struct Case {
    const char* version;
    const char* want;
  } cases[] = {
      {"1.2.3", "stable"},
      {"v1.2.3", "stable"},
      {"1.2.3-rc.1", "stable"},
      {"1.2.3-beta.2", "beta"},
      {"1.2.3-BETA", "beta"},
      {"1.2.3-staging.1", ""},
      {"dev", ""},
      {"", ""},
      {"not-a-version", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(BinaryReleaseChannel(c.version), c.want) << c.version;
}

TEST(ReleaseChannel, UserChannelFirstMatchWins) {
  struct Case {
    const char* flag;
    // Tells a flag that was passed from one left out.
    bool given;
    const char* pref;
    const char* version;
    const char* channel;
    const char* source;
  } cases[] = {
      {" Beta ", true, "stable", "1.0.0", "beta", "flag"},
      {"", false, "BETA", "1.0.0", "beta", "preference"},
      {"", false, "dev", "1.0.0", "dev", "preference"},
      {"", false, "nightly", "1.0.0-beta.1", "beta", "binary"},
      {"", false, "", "1.0.0", "stable", "binary"},
      {"", false, "", "dev", "stable", "default"},
  };
  for (const Case& c : cases) {
    auto got = ResolveCLIChannel(c.flag, c.given, c.pref, c.version);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->channel, c.channel);
    EXPECT_EQ(got->source, c.source);
  }
  // The unknown preference "nightly" is skipped in the table above, but as a flag it is an error.
  // The message quotes it trimmed.
  auto bad = ResolveCLIChannel(" nightly ", true, "beta", "1.0.0");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(errors::Is(bad.error(), ErrUnsupportedReleaseChannel()));
  EXPECT_EQ(bad.error().Message(),
            "unsupported release channel: \"nightly\" is not supported; use stable, beta, or dev");
}

}  // namespace
}  // namespace zv::binaryupdate
