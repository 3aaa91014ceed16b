/*
 * Checks how session messages are turned into terminal lines and JSON. Control bytes must become
 * visible escapes so that stored text cannot drive the terminal, and each message must shrink to
 * one predictable form.
 */
#include <gtest/gtest.h>

#include "commands/sessionscmd/sessionscmd.h"

namespace zv::sessionscmd {
namespace {

TEST(TerminalSafe, EscapesControlsAndKeepsText) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"plain text, é and 日本", "plain text, é and 日本"},
           {"line\nnext\ttab", "line\nnext\ttab"},
           {"\x1b[2J\r\x07\x7f", "\\x1b[2J\\x0d\\x07\\x7f"},
           {"csi \xc2\x9b" "31m, nel \xc2\x85", "csi \\u009b31m, nel \\u0085"},
           {"raw \x9b byte \xff", "raw \\x9b byte \\xff"},
           {std::string("nul\0x", 5), "nul\\x00x"},
       }) {
    EXPECT_EQ(TerminalSafe(c.in), c.want) << c.in;
  }
}

TEST(MessageLine, FirstTextElseToolName) {
  sessions::Message m;
  m.Timestamp = "2026-01-01T00:00:00Z";
  m.Type = "assistant";
  m.ToolName = "Bash";
  sessions::ContentBlock tool;
  tool.Type = "tool_use";
  m.Content.push_back(tool);
  EXPECT_EQ(MessageLine(m), "2026-01-01T00:00:00Z  assistant  Bash");
  sessions::ContentBlock text;
  text.Type = "text";
  text.Text = "two\nlines \x1b[1m";
  m.Content.push_back(text);
  EXPECT_EQ(MessageLine(m), "2026-01-01T00:00:00Z  assistant  two\nlines \\x1b[1m");
  m.ToolName.clear();
  m.Content.pop_back();
  m.Type = "x";
  // The type is padded to nine columns, the width of "assistant": x, eight blanks, then the
  // two-blank separator and no text.
  EXPECT_EQ(MessageLine(m), "2026-01-01T00:00:00Z  x          ");
}

TEST(MessageJSON, LeavesOutEmptyMembers) {
  sessions::Message m;
  m.UUID = "u";
  m.Type = "user";
  sessions::ContentBlock b;
  b.Type = "tool_result";
  b.Output = json::Value("out");
  b.Truncated = true;
  m.Content.push_back(b);
  // The empty timestamp stays, whereas the unset tool name disappears.
  EXPECT_EQ(json::Compact(MessageJSON(m)),
            R"({"uuid":"u","type":"user","timestamp":"","content":[{"type":"tool_result","output":"out","truncated":true}]})");
}

}  // namespace
}  // namespace zv::sessionscmd
