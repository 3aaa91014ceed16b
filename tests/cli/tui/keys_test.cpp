#include "cli/tui/keys.h"

#include <gtest/gtest.h>

namespace zv::tui {
namespace {

std::vector<std::string> Names(const std::vector<KeyMsg>& keys) {
  std::vector<std::string> out;
  for (const KeyMsg& k : keys) out.push_back(k.Name);
  return out;
}

TEST(KeyDecoder, NamesKeys) {
  struct Case {
    std::string bytes;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"\r", {"enter"}},
      {"\n", {"enter"}},
      {"\t", {"tab"}},
      {"\x1b[Z", {"shift+tab"}},
      {"\x03", {"ctrl+c"}},
      {"\x7f", {"backspace"}},
      {"\x1b[D\x1b[C\x1bOH\x1b[4~\x1b[3~", {"left", "right", "home", "end", "delete"}},
      {"ab", {"a", "b"}},
      {"é日", {"é", "日"}},
      {" ", {"space"}},
      {"\x01\x05\x15", {"ctrl+a", "ctrl+e", "ctrl+u"}},
      {"\x1b"
       "b",
       {"alt+b"}},
      {"\x1b\x7f", {"alt+backspace"}},
      {"\x1b[99~x", {"x"}},  // an unknown sequence is dropped, not typed
  };
  for (const Case& c : cases) {
    KeyDecoder d;
    EXPECT_EQ(Names(d.Feed(c.bytes)), c.names) << ::testing::PrintToString(c.bytes);
    EXPECT_FALSE(d.Pending());
  }
}

TEST(KeyDecoder, TextKeysCarryTheirText) {
  KeyDecoder d;
  std::vector<KeyMsg> keys = d.Feed("a \t");
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].Text, "a");
  EXPECT_EQ(keys[1].Text, " ");
  EXPECT_EQ(keys[2].Text, "");
}

TEST(KeyDecoder, LoneEscapeWaitsThenFlushes) {
  KeyDecoder d;
  EXPECT_TRUE(d.Feed("\x1b").empty());
  EXPECT_TRUE(d.Pending());
  EXPECT_EQ(Names(d.Flush()), std::vector<std::string>{"esc"});
  EXPECT_FALSE(d.Pending());
  // The rest of a sequence arriving in a second read completes it.
  EXPECT_TRUE(d.Feed("\x1b[").empty());
  EXPECT_EQ(Names(d.Feed("Z")), std::vector<std::string>{"shift+tab"});
  // Two escapes in a row are two presses.
  EXPECT_EQ(Names(d.Feed("\x1b\x1b")), std::vector<std::string>{"esc"});
  EXPECT_EQ(Names(d.Flush()), std::vector<std::string>{"esc"});
}

TEST(KeyDecoder, CharacterSplitAcrossReads) {
  KeyDecoder d;
  EXPECT_TRUE(d.Feed("\xE6\x97").empty());
  EXPECT_EQ(Names(d.Feed("\xA5")), std::vector<std::string>{"日"});
  // An invalid byte is a replacement character, not lost input.
  EXPECT_EQ(Names(d.Feed("\xFFx")), (std::vector<std::string>{"\xEF\xBF\xBD", "x"}));
  // A lead byte followed by something that cannot continue it does not wait.
  EXPECT_EQ(Names(d.Feed("\xE6x")), (std::vector<std::string>{"\xEF\xBF\xBD", "x"}));
  EXPECT_TRUE(d.Feed("\xE6").empty());
  EXPECT_EQ(Names(d.Flush()), std::vector<std::string>{"\xEF\xBF\xBD"});
}

}  // namespace
}  // namespace zv::tui
