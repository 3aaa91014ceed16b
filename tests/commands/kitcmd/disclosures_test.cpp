/*
 * Pins the wording and layout of what an install tells the user: hook and capability counts,
 * recovery boxes and the order of rows in the full report. Result structs are filled by hand and
 * passed to the formatters, with a null theme for plain ASCII output and a colour theme for styled
 * output. Styled text is compared after its escape sequences are stripped, so one check covers the
 * words and widths and another that styling is present at all.
 */
#include "commands/kitcmd/disclosures.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "commands/kitcmd/report.h"

namespace zv::kitcmd {
namespace {

// The capabilities are set by hand so that styling does not depend on the terminal the tests run
// in.
term::Theme ColourTheme() {
  term::Capabilities caps;
  caps.IsTTY = true;
  caps.Unicode = true;
  caps.Profile = term::ColorProfile::TrueColor;
  return term::NewTheme(caps);
}

// Removes colour and style sequences, meaning escape, bracket, digits or semicolons, then m. Other
// escape sequences would stay and show up in the comparisons.
std::string Unstyled(const std::string& s) {
  return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), "");
}

// getline drops the line ends, and a final one adds no empty entry, but a blank line in the middle
// is kept as an empty string. Indexes therefore match the printed rows.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Counts UTF-8 characters by skipping continuation bytes, which have the form 10xxxxxx. The letter
// ü is C3 BC, and BC masked with C0 is 80, so it counts once. Box drawing characters take three
// bytes and also count once.
size_t Characters(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

TEST(InstallDisclosures, Summaries) {
  struct Case {
    int scripts;
    std::vector<std::string> events;
    int dropped, deferred, narrowed;
    const char* hooks;
    const char* dropped_text;
    const char* narrowed_text;
  };
  // The dropped count includes the deferred groups: 3 dropped with 1 deferred leaves 2
  // unsupported. A deferred count outside that range is limited to it, so 5 of 2 reads as 2
  // deferred and -1 as none. When one kind is absent the short form without brackets is used.
  const Case cases[] = {
      {3, {"PreToolUse", "Stop"}, 3, 1, 4, "3 scripts across PreToolUse, Stop",
       "3 groups (2 groups unsupported here, 1 group deferred by the harness bridge)",
       "4 matchers narrowed"},
      {0, {"Stop"}, 1, 0, 1, "0 scripts across Stop", "1 group unsupported here",
       "1 matcher narrowed"},
      {1, {}, 2, 5, 0, "1 script", "2 groups deferred by this harness bridge", "0 matchers narrowed"},
      {2, {}, 2, -1, 2, "2 scripts", "2 groups unsupported here", "2 matchers narrowed"},
      {2, {}, 2, 1, 2, "2 scripts",
       "2 groups (1 group unsupported here, 1 group deferred by the harness bridge)",
       "2 matchers narrowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hooks);
    kitengine::InstallResult r;
    r.HookScripts = c.scripts;
    r.HookEvents = c.events;
    r.HookGroupsDropped = c.dropped;
    r.HookGroupsDeferred = c.deferred;
    r.HookMatchersNarrowed = c.narrowed;
    EXPECT_EQ(FormatHookSummary(r), c.hooks);
    EXPECT_EQ(FormatDroppedHookSummary(r), c.dropped_text);
    EXPECT_EQ(FormatNarrowedHookSummary(r), c.narrowed_text);
  }
}

TEST(InstallDisclosures, PlainLinesAndWhatTheCountsLeaveOut) {
  kitengine::InstallResult r;
  std::string out;
  // The summaries are set while the count stays zero, which shows that the count decides whether
  // the section is printed.
  r.CapabilityExclusionSummaries = {"never shown without a count"};
  WriteHookDisclosure(out, r, nullptr);
  WriteCapabilityExclusionDisclosure(out, r, nullptr);
  WriteDroppedHookDisclosure(out, r, nullptr);
  WriteNarrowedHookDisclosure(out, r, nullptr);
  EXPECT_EQ(out, "");

  r.HookScripts = 2;
  r.HookEvents = {"Stop"};
  r.ScriptAuditCommand = "zv audit scripts /p";
  r.CapabilityExclusions = 3;
  r.CapabilityExclusionSummaries = {"statusline: not supported", "outputStyles: not supported"};
  r.HookGroupsDropped = 1;
  r.HookMatchersNarrowed = 1;
  WriteHookDisclosure(out, r, nullptr);
  WriteCapabilityExclusionDisclosure(out, r, nullptr);
  WriteDroppedHookDisclosure(out, r, nullptr);
  WriteNarrowedHookDisclosure(out, r, nullptr);
  EXPECT_EQ(out,
            "[i] Hooks installed: 2 scripts across Stop\n"
            "[i] Review scripts: zv audit scripts /p\n"
            "[!] Capabilities excluded (unsupported on this target): 3\n"
            "[!] statusline: not supported\n"
            "[!] outputStyles: not supported\n"
            "[!] Hook groups not projected: 1 group unsupported here\n"
            "[!] Hook matchers narrowed (some tool matches unsupported on this target): 1 matcher "
            "narrowed\n");

  // Without an audit command only the review line goes.
  r.ScriptAuditCommand.clear();
  out.clear();
  WriteHookDisclosure(out, r, nullptr);
  EXPECT_EQ(out, "[i] Hooks installed: 2 scripts across Stop\n");

  // The styled form says the same words.
  const term::Theme theme = ColourTheme();
  std::string pretty;
  r.ScriptAuditCommand = "zv audit scripts /p";
  WriteHookDisclosure(pretty, r, &theme);
  EXPECT_NE(pretty, Unstyled(pretty)) << "no styling";
  EXPECT_NE(Unstyled(pretty).find("Hooks installed: 2 scripts across Stop\n"), std::string::npos);
}

TEST(InstallDisclosures, PlainBoxesAreByteExact) {
  std::string out;
  WriteForceRecovery(out, "20261230T010203Z-abcd1234", nullptr);
  // Both rows are 58 columns wide: two corners around 56 dashes, or a bar and a space, 55 spaces
  // and the closing bar.
  const std::string border = "+" + std::string(56, '-') + "+\n";
  const std::string blank = "| " + std::string(55, ' ') + "|\n";
  EXPECT_EQ(out, border + "| Pre-overwrite kit saved. Roll back any time with:      |\n" + blank +
                     "|   zv backups restore 20261230T010203Z-abcd1234         |\n" + blank +
                     "| backup ID: 20261230T010203Z-abcd1234                   |\n" + border);

  out.clear();
  WriteTakeoverRecovery(out, "id", nullptr);
  EXPECT_EQ(Lines(out)[1], "| Previous ~/.claude saved. Recover any time with:       |");

  out.clear();
  // In this form the path and the ID are printed below the box, so their length does not affect
  // the frame.
  WriteForceManualRecovery(out, "snap-1", "/home/u/.zolvane/backups/snap-1/data", nullptr);
  EXPECT_EQ(out, border + "| Pre-overwrite kit saved. Recover by copying from:      |\n" + blank +
                     "| (this install dir is outside restore scope,            |\n" +
                     "|  so `zv backups restore` does not apply)               |\n" + border +
                     "  snapshot files: /home/u/.zolvane/backups/snap-1/data\n" +
                     "  backup ID:      snap-1\n");

  // A row longer than the box pushes the border out; nothing is cut.
  out.clear();
  const std::string long_id(60, 'x');
  WriteForceRecovery(out, long_id, nullptr);
  // The text before the ID takes 13 columns, so with 60 characters and the closing bar this row is
  // 74 wide instead of 58.
  EXPECT_EQ(Lines(out)[5], "| backup ID: " + long_id + "|");
}

TEST(InstallDisclosures, StyledBoxesStayAligned) {
  const term::Theme theme = ColourTheme();
  // The second ID has 7 characters in 11 bytes. Padding by bytes would leave its rows four columns
  // short, which the width check below would catch.
  for (const std::string& id : {std::string("20261230T010203Z-abcd1234"), std::string("ünïcödé")}) {
    SCOPED_TRACE(id);
    std::string out;
    WriteForceRecovery(out, id, &theme);
    const auto lines = Lines(Unstyled(out));
    ASSERT_EQ(lines.size(), 7u) << out;
    EXPECT_EQ(lines[0], "╔" + [] {
      std::string s;
      for (int i = 0; i < 56; ++i) s += "═";
      return s;
    }() + "╗");
    for (const std::string& l : lines) EXPECT_EQ(Characters(l), 58u) << l;
    // 34 columns remain for the ID and its padding, so the 25-character ID is followed by 9 spaces
    // and the 7-character one by 27.
    EXPECT_EQ(lines[3], "║   zv backups restore " + id +
                            std::string(55 - 21 - Characters(id), ' ') + "║");
    EXPECT_NE(out, Unstyled(out)) << "no styling";
  }
  std::string manual;
  WriteForceManualRecovery(manual, "snap-1", "/data", &theme);
  const auto lines = Lines(Unstyled(manual));
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[6], "  snapshot files: /data");
  EXPECT_EQ(lines[7], "  backup ID:      snap-1");
}

TEST(InstallReport, RowsInOrderAroundTheRecoveryBoxes) {
  InstallVM vm;
  // A reference into the view model, so the changes further down take effect in the next call of
  // Text.
  kitengine::InstallResult& r = vm.Result;
  r.Kit = "demo";
  r.OutDir = "/p/.zolvane/adapters/claude-code/demo";
  r.FilesWritten = 1;
  r.InstallMode = "native";
  r.Scope = "project";
  r.ForceSnapshot = "snap-9";
  r.ForceSnapshotRestoreInScope = true;
  r.HookScripts = 1;
  r.HookEvents = {"Stop"};
  r.ScriptAuditCommand = "zv audit scripts /p";
  r.ModeTransitions = {"switched to native"};
  vm.Notices = {"a notice"};
  const auto lines = Lines(vm.Text(nullptr));
  ASSERT_GE(lines.size(), 11u) << vm.Text(nullptr);
  EXPECT_EQ(lines[1], "| Pre-overwrite kit saved. Roll back any time with:      |");
  // The recovery box fills rows 0 to 6, so the first line about the kit itself is row 7.
  EXPECT_EQ(lines[7], "[OK] demo kit written to /p/.zolvane/adapters/claude-code/demo (1 files)");
  EXPECT_EQ(lines[8], "[i] Install mode: native (project)");
  EXPECT_EQ(lines[9], "[i] Hooks installed: 1 script across Stop");
  EXPECT_EQ(lines[10], "[i] Review scripts: zv audit scripts /p");
  EXPECT_EQ(lines[11], "[i] switched to native");
  EXPECT_EQ(lines[12], "[i] a notice");

  // A snapshot outside restore scope gets the manual box; a fresh reset
  // tells its own recovery and no box.
  r.ForceSnapshotRestoreInScope = false;
  r.ForceSnapshotDataDir = "/data";
  EXPECT_NE(vm.Text(nullptr).find("Recover by copying from:"), std::string::npos);
  r.Fresh = kitengine::FreshResetResult{};
  EXPECT_EQ(vm.Text(nullptr).find("Pre-overwrite kit saved."), std::string::npos);
}

}  // namespace
}  // namespace zv::kitcmd
