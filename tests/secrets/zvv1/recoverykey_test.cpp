/*
 * Turns 32-byte recovery keys into grouped text and back, and checks that decoding forgives typing
 * habits but not wrong content. The accepted variants all start from one encoded key, and the
 * refusals cover length, symbols, padding and input form.
 */
#include "secrets/zvv1/recoverykey.h"

#include <gtest/gtest.h>

#include <string>

#include "secrets/zvv1/zvv1_test_util.h"

namespace zv::zvv1 {
namespace {

using testutil::Fill;
using testutil::Outcome;
using testutil::Seq;

TEST(RecoveryKey, EncodesInGroupsAndReadsBackAsTyped) {
  EXPECT_EQ(*EncodeRecoveryKey(Fill(32, 0)), "0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000");
  // 32 bytes are 256 bits, and 52 symbols of 5 bits hold 260, so four padding bits remain. With
  // all bits set, the last symbol is 10000 in binary, or 16, which is written G.
  EXPECT_EQ(*EncodeRecoveryKey(Fill(32, 0xff)), "ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZG");
  for (int k = 0; k < 20; ++k) {
    std::string key = Seq(32, k * 13);
    std::string text = *EncodeRecoveryKey(key);
    ASSERT_EQ(text.size(), 64u);
    // Hyphens stand at 4, 9 and so on up to 59: 52 symbols plus 12 hyphens make the 64 characters.
    for (size_t i = 4; i < 64; i += 5) EXPECT_EQ(text[i], '-');
    EXPECT_EQ(*DecodeRecoveryKey(text), key);
  }
  std::string key = Seq(32, 0);
  std::string text = *EncodeRecoveryKey(key);  // holds 0 and 1 symbols
  std::string lower, spaced, bare, lines, lookalike;
  for (char c : text) {
    lower.push_back(static_cast<char>(std::tolower(c)));
    spaced.push_back(c == '-' ? ' ' : c);
    if (c != '-') bare.push_back(c);
    lines.push_back(c == '-' ? '\n' : c);
    // A letter o is read as 0 and a letter L as 1.
    lookalike.push_back(c == '0' ? 'o' : c == '1' ? 'L' : c);
  }
  // The last variant puts its separators inside a group, after ten symbols, so grouping carries no
  // meaning when reading.
  for (const std::string& t : {lower, spaced, bare, lines, lookalike, "\t" + bare.substr(0, 10) + "-\r\n" + bare.substr(10)})
    EXPECT_EQ(Outcome(DecodeRecoveryKey(t)), "ok") << t;
  // The loop above shows only that each text is accepted; this shows that lookalikes give the same
  // key.
  EXPECT_EQ(*DecodeRecoveryKey(lookalike), key);
}

TEST(RecoveryKey, Refusals) {
  std::string bare(52, '0');
  struct Case {
    // Length outranks symbols: 50 zeros and "U" make 51 symbols and fail on length, while "*U"
    // brings the count to 52 and fails on the symbol. A final "1" sets a padding bit, but "G" sets
    // only the key's last bit. The row with 77 hyphens is refused although its 52 symbols alone
    // would pass, so separators count towards a limit on the raw input.
    std::string in, want;
  } cases[] = {
      {std::string(51, '0'), "bad_request recovery key has the wrong length"},
      {std::string(53, '0'), "bad_request recovery key has the wrong length"},
      {"", "bad_request recovery key has the wrong length"},
      {std::string(51, '0') + "U", "bad_request recovery key contains an invalid symbol"},
      {std::string(50, '0') + "*U", "bad_request recovery key contains an invalid symbol"},
      {std::string(50, '0') + "U", "bad_request recovery key has the wrong length"},
      {std::string(51, '0') + "1", "bad_request recovery key has non-zero padding bits"},
      {std::string(51, '0') + "G", "ok"},
      {std::string(77, '-') + bare, "bad_request recovery key must be a string"},
      {bare.substr(0, 51) + "\xc3\xa9", "bad_request recovery key must be ASCII"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(DecodeRecoveryKey(c.in)), c.want) << c.in;
  EXPECT_EQ(Outcome(EncodeRecoveryKey(Fill(31, 1))), "bad_request recovery key must be 32 bytes");
  EXPECT_EQ(Outcome(DeriveRecoveryKEK(Fill(33, 1))), "bad_request recovery key must be 32 bytes");
  EXPECT_EQ(*DeriveRecoveryKEK(Fill(32, 1)), *DeriveRecoveryKEK(Fill(32, 1)));
}

}  // namespace
}  // namespace zv::zvv1
