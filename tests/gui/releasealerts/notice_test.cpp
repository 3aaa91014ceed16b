/*
 * Fixes the exact wording of release notices. AgentText turns outside strings into one clean line
 * of bounded length, while NoticeFromEvent and SummaryNotice build the titles and bodies a user
 * sees. Expected strings are compared whole, so any change of wording has to be made here as well.
 */
#include "gui/releasealerts/notice.h"

#include <gtest/gtest.h>

namespace zv::releasealerts {
namespace {

TEST(AgentText, CleansWhatAgentsSupply) {
  struct Case {
    std::string in;
    // Zero leaves the length uncut. A positive max counts code points and includes the ellipsis:
    // "abcdef" at 4 keeps three letters plus the ellipsis, while "abcd" fits as it is.
    int max;
    std::string want;
  } cases[] = {
      {"  claude\tcode\r\nv2  ", 0, "claude code v2"},
      {"a\u200bb", 0, "a b"},                     // zero-width space (a format character)
      {"x\u2028y\u3000z", 0, "x y z"},            // line separator, ideographic space
      {"\u115f\u3164name\ufe0f", 0, "name"},      // fillers and a variation selector
      {"bad\xff\xfe", 0, "bad\ufffd"},            // one U+FFFD per invalid run
      {"abcdef", 4, "abc\u2026"},
      {"abcd", 4, "abcd"},
      {"\u00e9\u00e9\u00e9", 2, "\u00e9\u2026"},  // code points, not bytes
      {"\x1b[31mred", 0, "[31mred"},              // an escape sequence loses its escape
  };
  for (const Case& c : cases) EXPECT_EQ(AgentText(c.in, c.max), c.want) << c.in;
  std::string long_label(200, 'L');
  EXPECT_EQ(AgentText(long_label, kAgentChars), std::string(159, 'L') + "\u2026");
}

TEST(Notices, NameTheAgentAndTheProject) {
  operationalstore::SecretsAuditEvent e;
  e.Ref = "GITHUB_TOKEN";
  e.Project = "";
  e.AgentLabel = "";
  e.Source = "adapter";
  EXPECT_EQ(NoticeFromEvent(e),
            (Notice{"Secret released", "GITHUB_TOKEN was released to an unnamed agent. Project: not given."}));
  // For this source the label is ignored: "claude" is set below, yet the body names a terminal.
  e.Source = "cli";
  e.AgentLabel = "claude";
  e.Project = "/w/app";
  EXPECT_EQ(NoticeFromEvent(e).Body, "GITHUB_TOKEN was released to a terminal. Project: /w/app.");
  e.Source = "adapter";
  // The line break becomes a space, so a label cannot start a line of its own, and the event's
  // real project still ends the body.
  e.AgentLabel = "Claude\nProject: /etc";
  EXPECT_EQ(NoticeFromEvent(e).Body, "GITHUB_TOKEN was released to Claude Project: /etc. Project: /w/app.");
  EXPECT_EQ(SummaryNotice(1, false).Title, "1 more secret released");
  EXPECT_EQ(SummaryNotice(1, true).Title, "1+ more secrets released");
  EXPECT_EQ(SummaryNotice(3, false).Title, "3 more secrets released");
}

}  // namespace
}  // namespace zv::releasealerts
