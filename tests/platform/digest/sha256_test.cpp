/*
 * Checks that hashing in one call, in pieces and from a file all give the same lower-case hex
 * digest, and that a file that does not exist gives an error and no digest.
 */
#include "platform/digest/sha256.h"

#include <string>

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace zv::digest {
namespace {

// The standard test vectors, whole and fed in uneven pieces, and a file's
// digest the same as its bytes'.
TEST(Sha256, KnownDigestsWholeInPiecesAndOfAFile) {
  struct Case {
    std::string data;
    const char* want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    // The label is cut to 16 characters because one input is a million bytes long.
    SCOPED_TRACE(c.data.substr(0, 16));
    EXPECT_EQ(Sha256Hex(c.data), c.want);
    Sha256 h;
    // Pieces grow as 1, 4, 13, 40 and so on, and substr clips the last: "abc" goes in as "a" and
    // "bc". Empty data gets no Update at all.
    for (size_t at = 0, step = 1; at < c.data.size(); at += step, step = step * 3 + 1)
      h.Update(std::string_view(c.data).substr(at, step));
    EXPECT_EQ(h.HexDigest(), c.want);
    zv::testing::TempDir dir;
    zv::testing::WriteFile(dir.Join("f"), c.data);
    auto file = Sha256File(dir.Join("f"));
    ASSERT_TRUE(file.ok()) << file.error().Message();
    EXPECT_EQ(*file, c.want);
  }
  zv::testing::TempDir dir;
  EXPECT_FALSE(Sha256File(dir.Join("missing")).ok());
}

}  // namespace
}  // namespace zv::digest
