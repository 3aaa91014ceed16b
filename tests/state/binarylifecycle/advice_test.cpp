/*
 * Checks which update command a user is told to run, given a required version, a channel, a
 * default channel and a fourth version that may be empty. The advice holds a main command and
 * sometimes an alternative, and the note is built from that advice, staying empty when there is no
 * alternative.
 */
#include "state/binarylifecycle/advice.h"

#include <gtest/gtest.h>

namespace zv::binarylifecycle {
namespace {

TEST(SelfUpdateAdvice, CommandByChannelAndRequirement) {
  // A beta requirement on the stable channel depends on the fourth value. Empty gives both
  // commands; 1.9.0, below 2.0.0-beta.1, gives only the beta one; 2.1.0, above it, gives only the
  // plain one. The channel nightly falls back to the default.
  struct Case {
    const char* required;
    const char* channel;
    const char* def;
    const char* installed;
    SelfUpdateAdvice want;
  } cases[] = {
      {"2.0.0", "stable", "stable", "", {"zv self-update --yes", "", "stable"}},
      {"2.0.0", "beta", "stable", "", {"zv self-update --yes --channel beta", "", "beta"}},
      {"2.0.0-beta.1", "stable", "stable", "",
       {"zv self-update --yes", "zv self-update --yes --channel beta", "stable"}},
      {"2.0.0-beta.1", "stable", "stable", "1.9.0",
       {"zv self-update --yes --channel beta", "", "beta"}},
      {"2.0.0-beta.1", "stable", "stable", "2.1.0", {"zv self-update --yes", "", "stable"}},
      {"2.0.0-dev.3", "nightly", "stable", "",
       {"zv self-update --yes", "zv self-update --yes --channel dev", "dev"}},
      {"2.0.0", "nightly", "stable", "", {"zv self-update --yes", "", "stable"}},
  };
  for (const Case& c : cases) {
    SelfUpdateAdvice a = AdviseSelfUpdate(c.required, c.channel, c.def, c.installed);
    EXPECT_EQ(a.command, c.want.command) << c.required << " " << c.channel;
    EXPECT_EQ(a.alternative, c.want.alternative) << c.required << " " << c.channel;
    EXPECT_EQ(a.published_channel, c.want.published_channel) << c.required << " " << c.channel;
  }
}

TEST(SelfUpdateAdvice, FallbackNote) {
  EXPECT_EQ(FallbackNote({"zv self-update --yes", "", "stable"}, "2.0.0"), "");
  EXPECT_EQ(FallbackNote({"zv self-update --yes", "zv self-update --yes --channel beta", "stable"},
                         "2.0.0-beta.1"),
            " (zv could not check whether the stable channel already has a release that meets zv "
            ">= 2.0.0-beta.1; if `zv self-update --yes` does not reach it, run `zv self-update --yes "
            "--channel beta`)");
  // An empty published channel still has to read as a sentence, so general words take its place.
  EXPECT_NE(FallbackNote({"a", "b", ""}, "1.0.0").find("your update channel"), std::string::npos);
}

}  // namespace
}  // namespace zv::binarylifecycle
