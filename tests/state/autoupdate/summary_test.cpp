/*
 * Pins the exact text of the auto-update summary line and of the helpers that shorten and flatten
 * its parts. Table rows fill a State and compare the whole line, so the order of parts, the
 * punctuation and the leading mark are fixed together. The later tests check the length limit,
 * which counts characters and not bytes, and the removal of control characters.
 */
#include "state/autoupdate/summary.h"

#include <gtest/gtest.h>

namespace zv::autoupdate {
namespace {

TEST(Summarize, Lines) {
  struct Case {
    std::string name;
    State state;
    std::string want;
  };
  // Starts from a default State, so a row names just the fields it depends on.
  auto with = [](auto f) {
    State s;
    f(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"no result", {}, ""},
      {"bare success", with([](State& s) { s.Result = "success"; }),
       "[i] zv auto-update; details: zv update --status"},
      {"success with versions and projects", with([](State& s) {
         s.Result = "success";
         s.FromVersion = "1.2.0";
         s.ToVersion = "1.3.0";
         s.Projects = {{"/a", "updated", ""}, {"/b", "updated", ""}};
       }),
       "[i] zv auto-update: zv 1.2.0 -> 1.3.0; projects: 2 updated; details: zv update --status"},
      {"failure shows its detail", with([](State& s) {
         s.Result = "failed";
         s.Reason = "network";
         s.Detail = "timeout";
         s.FromVersion = "1.2.0";
         // A project whose status is not a known one ("odd") is left out of the counts, and the
         // reason given for one of the two pending projects follows in parentheses.
         s.Projects = {{"/a", "pending", ""}, {"/b", "pending", "dirty"}, {"/c", "odd", ""}};
       }),
       "[!] zv auto-update failed (network): zv 1.2.0; projects: 2 pending (dirty); timeout; "
       "details: zv update --status"},
      {"partial hides its detail", with([](State& s) {
         s.Result = "partial";
         s.Detail = "hidden";
         s.FromVersion = "1.3.0";
         // Equal versions collapse to one, with no arrow.
         s.ToVersion = "1.3.0";
         // The counts come out as updated, skipped, failed, whatever the order of the list.
         s.Projects = {{"/a", "failed", ""}, {"/b", "skipped", ""}, {"/c", "updated", ""}};
       }),
       "[!] zv auto-update partial: zv 1.3.0; projects: 1 updated, 1 skipped, 1 failed; details: "
       "zv update --status"},
      {"pending from the list", with([](State& s) {
         s.Result = "success";
         // With Projects empty, the pending count is taken from this list.
         s.PendingProjects = {"/a", "/b", "/c"};
       }),
       "[i] zv auto-update: projects: 3 pending; details: zv update --status"},
      {"deferred", with([](State& s) {
         s.Result = "deferred";
         s.Reason = "spawn_in_job";
       }),
       "[!] zv auto-update deferred (spawn_in_job); details: zv update --status"},
      {"detail over several lines", with([](State& s) {
         s.Result = "failed";
         s.Detail = "first\n\tsecond\r\n third";
       }),
       "[!] zv auto-update failed: first second third; details: zv update --status"},
  };
  for (const Case& c : cases) EXPECT_EQ(Summarize(c.state), c.want) << c.name;
}

TEST(Summarize, LongDetailIsCutToTwoHundredCharacters) {
  State s;
  s.Result = "failed";
  s.Detail = std::string(500, 'x');
  const std::string line = Summarize(s);
  // The detail gives way to the limit; the closing hint must survive whole.
  const std::string tail = "; details: zv update --status";
  ASSERT_EQ(line.size(), 200 - 1 + 3);  // the ellipsis is three bytes, one character
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
  EXPECT_EQ(line.substr(line.size() - tail.size() - 3, 3), "\u2026");

  // Characters, not bytes, are counted.
  s.Detail.clear();
  for (int i = 0; i < 300; ++i) s.Detail += "\u00e9";
  const std::string wide = Summarize(s);
  size_t chars = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte é counts once.
  for (unsigned char b : wide) chars += (b & 0xC0) != 0x80;
  EXPECT_EQ(chars, 200u);
}

TEST(TruncateRunes, Edges) {
  EXPECT_EQ(TruncateRunes("abc", 3), "abc");
  // The ellipsis counts towards the limit: three characters leave room for two letters.
  EXPECT_EQ(TruncateRunes("abcd", 3), "ab\u2026");
  EXPECT_EQ(TruncateRunes("a   bcd", 4), "a\u2026");  // trailing blanks go before the ellipsis
  EXPECT_EQ(TruncateRunes("\u00e9\u00e9\u00e9", 2), "\u00e9\u2026");
  EXPECT_EQ(SingleLine("  a\x01 b\n\n c  "), "a b c");
  // No escape sequence reaches the terminal, 7-bit or 8-bit.
  EXPECT_EQ(SingleLine("red\x1b[31mtext\xc2\x9b" "2Jend\xc2\xa0x \u00e9"), "red [31mtext 2Jend x \u00e9");
}

}  // namespace
}  // namespace zv::autoupdate
