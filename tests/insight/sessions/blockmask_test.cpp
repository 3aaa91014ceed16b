#include "insight/sessions/blockmask.h"

#include <string>

#include <gtest/gtest.h>

namespace zv::sessions {
namespace {

uint64_t byHand(const std::string& b, size_t n) {
  uint64_t bits = 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(b[i]);
    if (c == '"' || c == '\\' || c < 0x20) bits |= uint64_t{1} << i;
  }
  return bits;
}

// Every byte value in every lane of the vector compares (each 16-byte and
// 32-byte half, signed and unsigned edges), and a tail whose bits past its
// end stay clear whatever follows it in memory.
TEST(StringStops, FlagsQuotesBackslashesAndControlBytesOnly) {
  for (int c = 0; c < 256; ++c) {
    for (size_t at : {0, 15, 16, 31, 32, 47, 63}) {
      std::string block(64, 'a');
      block[at] = static_cast<char>(c);
      SCOPED_TRACE(testing::Message() << "byte " << c << " at " << at);
      EXPECT_EQ(StringStops(block.data()), byHand(block, 64));
    }
  }
  const std::string mixed = std::string("\"\\\x1f \x20\x7f\x80\xff\x00", 9) + std::string(55, '"');
  for (size_t n = 0; n < 64; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(StringStopsTail(mixed.data(), n), byHand(mixed, n));
  }
}

}  // namespace
}  // namespace zv::sessions
