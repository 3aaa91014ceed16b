/*
 * Feeds hand-built tar bytes to the Reader and checks the headers, contents and errors that come
 * back. Next moves from entry to entry, folding long-name and PAX extension headers into the entry
 * that follows, and Content then returns the bytes of the current entry. Global headers are
 * returned as entries of their own. Broken archives must end in ErrHeader rather than in a quiet
 * end of archive.
 */
#include "platform/tarread/tarread.h"

#include <gtest/gtest.h>

#include "support/tar_writer.h"

namespace zv::tarread {
namespace {

using zv::testing::Tar;
using zv::testing::TarEntry;
using zv::testing::tarHeader;
using zv::testing::tarPadded;

// Reads until the end of the archive or the first error, which is recorded as a test failure.
// Content refers to the entry last returned by Next, so it is taken before the next step, and
// contents[i] belongs to the header at index i.
std::vector<Header> ReadAllHeaders(std::string_view bytes, std::vector<std::string>* contents = nullptr) {
  Reader r(bytes);
  std::vector<Header> out;
  while (true) {
    Result<std::optional<Header>> next = r.Next();
    EXPECT_TRUE(next.ok()) << next.error().Message();
    if (!next.ok() || !next->has_value()) return out;
    out.push_back(**next);
    if (contents != nullptr) contents->emplace_back(r.Content(SIZE_MAX));
  }
}

TEST(TarRead, FoldsExtendedHeadersIntoTheEntryTheyDescribe) {
  const std::string longName = std::string(150, 'n') + "/file.txt";
  // The declared size counts the closing NUL: 150 + 9 characters + 1 = 160. Such a name cannot fit
  // the 100-byte name field of a tar header.
  std::string gnu = tarHeader("././@LongLink", 'L', 0644, static_cast<int64_t>(longName.size() + 1));
  gnu += tarPadded(longName + '\0');
  gnu += tarHeader("short", '0', 0755, 3) + tarPadded("abc");
  const std::string archive =
      Tar({{"pax-named", "hello", '0', 0644, {{"path", "really/named.txt"}, {"mtime", "1"}}},
           {"global", "", 'g', 0644, {}},
           {"link", "", '2', 0777, {}, "target"}})
          ;
  // Global header records: written by hand as the body of a "g" header.
  const std::string records = zv::testing::paxRecords({{"comment", "hi"}});
  std::string withGlobal = tarHeader("pax_global_header", 'g', 0644, static_cast<int64_t>(records.size())) +
                           tarPadded(records) + gnu + archive;
  std::vector<std::string> contents;
  const std::vector<Header> got = ReadAllHeaders(withGlobal, &contents);
  // The five are the global header, the long-named file, the PAX-named file, the empty global
  // header and the link. The 'L' header adds no entry; it only replaces the name "short".
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].Typeflag, 'g');
  EXPECT_EQ(got[0].PAXRecords.at("comment"), "hi");
  EXPECT_EQ(got[1].Name, longName);
  EXPECT_EQ(got[1].Mode, 0755);
  EXPECT_EQ(contents[1], "abc");
  EXPECT_EQ(got[2].Name, "really/named.txt");
  EXPECT_EQ(got[2].PAXRecords.at("mtime"), "1");
  EXPECT_EQ(contents[2], "hello");
  EXPECT_EQ(got[3].Typeflag, 'g');  // an empty global header stands on its own
  EXPECT_EQ(got[4].Typeflag, '2');
  EXPECT_EQ(got[4].Linkname, "target");
  EXPECT_EQ(got[4].Size, 0);
}

TEST(TarRead, RefusesBrokenArchives) {
  const std::string good = Tar({{"a.txt", "content"}});
  std::string badSum = good;
  badSum[0] = 'b';
  std::string badNumber = good;
  // Offset 124 is where the size field starts in a tar header, and 9 is not an octal digit.
  badNumber[124] = '9';
  struct Case {
    std::string name, bytes;
  };
  // The cut header has 300 of its 512 bytes, and the cut content has 512 of 4096. "5 ab\n" has the
  // right length but no equals sign. "11 path=ab\n" is a well-formed record, but the archive ends
  // before the entry it should describe.
  const std::vector<Case> cases = {
      {"checksum", badSum},
      {"size field", badNumber},
      {"cut in a header", good.substr(0, 300)},
      {"cut in the content", tarHeader("a.txt", '0', 0644, 4096) + std::string(512, 'x')},
      {"bad PAX record", tarHeader("x", 'x', 0644, 5) + tarPadded("5 ab\n") + good},
      {"extension without entry", tarHeader("x", 'x', 0644, 11) + tarPadded("11 path=ab\n") + std::string(1024, '\0')},
  };
  for (const Case& tc : cases) {
    Reader r(tc.bytes);
    Error failed;
    // The error may come from a later call than the first, so Next is repeated, with a bound that
    // keeps the loop finite. Reaching the end of the archive without an error leaves `failed`
    // empty and fails the assertion below.
    for (int i = 0; i < 4 && !failed; ++i) {
      Result<std::optional<Header>> next = r.Next();
      if (!next.ok()) failed = next.error();
      else if (!next->has_value()) break;
    }
    ASSERT_TRUE(failed) << tc.name;
    EXPECT_TRUE(errors::Is(failed, ErrHeader())) << tc.name << ": " << failed.Message();
  }
}

TEST(TarRead, ContentIsBoundedByTheCallersLimit) {
  const std::string archive = Tar({{"a.txt", "0123456789"}});
  Reader r(archive);
  ASSERT_TRUE(r.Next().ok());
  // Content does not use up the entry: the second call starts again at the first byte, and a limit
  // above the size yields just the ten bytes there are.
  EXPECT_EQ(r.Content(4), "0123");
  EXPECT_EQ(r.Content(100), "0123456789");
}

}  // namespace
}  // namespace zv::tarread
