/*
 * Checks how a target folder is classified before an install, how the marker file in it is written
 * and read back, and how the marker's timestamps are parsed and printed. The marker links these
 * parts: a folder whose .zolvane-managed file parses is owned, while one with a broken marker or
 * other content is foreign. Marker bytes are encoded first, then written, then read from the
 * folder, with the install time passing through Timestamp both ways. Tests that touch the disk
 * work in a temporary folder.
 */
#include "install/install/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace zv::install {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

const char kValidMarker[] =
    "{\n  \"version\": 1,\n  \"installed_at\": \"2025-03-04T05:06:07.5Z\",\n  \"kit_hash\": \"\",\n"
    "  \"install_id\": \"inst-1\"\n}";

// A lone .zolvane entry, file or folder, still leaves the target fresh, but the name must match in
// case. A marker that can't be read or parsed makes the folder foreign instead of causing an
// error. Unknown keys, absent fields and another version number don't stop a marker from counting.
TEST(ClassifyTarget, Table) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path, content
    std::vector<std::string> dirs;
    TargetKind want;
  } cases[] = {
      {"missing", {}, {}, TargetKind::TargetFresh},
      {"empty", {}, {"empty"}, TargetKind::TargetFresh},
      {"only-metadata-dir",
       {},
       {"only-metadata-dir", "only-metadata-dir/.zolvane"},
       TargetKind::TargetFresh},
      {"only-metadata-file", {{"only-metadata-file/.zolvane", "x"}}, {}, TargetKind::TargetFresh},
      {"user-file", {{"user-file/notes.md", "mine"}}, {}, TargetKind::TargetForeign},
      {"valid-marker",
       {{"valid-marker/.zolvane-managed", kValidMarker}},
       {},
       TargetKind::TargetOwned},
      {"marker-and-files",
       {{"marker-and-files/.zolvane-managed", "{\"version\":3,\"extra\":[1]}"},
        {"marker-and-files/a", "a"}},
       {},
       TargetKind::TargetOwned},
      {"corrupt-marker",
       {{"corrupt-marker/.zolvane-managed", "{not json"}},
       {},
       TargetKind::TargetForeign},
      {"bad-time",
       {{"bad-time/.zolvane-managed", "{\"installed_at\":\"yesterday\"}"}},
       {},
       TargetKind::TargetForeign},
      {"marker-is-dir",
       {},
       {"marker-is-dir", "marker-is-dir/.zolvane-managed"},
       TargetKind::TargetForeign},
      {"other-case", {{"other-case/.Zolvane", "x"}}, {}, TargetKind::TargetForeign},
  };
  for (const auto& c : cases) {
    // Parents must be listed before their children, since mkdir creates one level only. All cases
    // share one temporary folder, so their names must differ.
    for (const auto& d : c.dirs) ASSERT_EQ(::mkdir(dir.Join(d).c_str(), 0755), 0) << d;
    for (const auto& [p, content] : c.files) WriteFile(dir.Join(p), content);
    auto got = ClassifyTarget(dir.Join(c.name));
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(static_cast<int>(*got), static_cast<int>(c.want)) << c.name;
  }
  WriteFile(dir.Join("plain-file"), "x");
  // A plain file at the target path is an error, not a foreign folder.
  auto file = ClassifyTarget(dir.Join("plain-file"));
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().Message(),
            "install: " + dir.Join("plain-file") + " exists but is not a directory");
  // A link to a directory is looked at through the link.
  ASSERT_EQ(::symlink("valid-marker", dir.Join("via-link").c_str()), 0);
  // The link target is relative, so it resolves to the folder that the valid-marker case created
  // in the loop above.
  EXPECT_EQ(*ClassifyTarget(dir.Join("via-link")), TargetKind::TargetOwned);
}

TEST(Marker, EncodeReadRoundTrip) {
  Marker m;
  // Encoding ignores this value and writes version 1, as the expected bytes and the read-back
  // show.
  m.Version = 7;
  m.InstalledAt = *Timestamp::Parse("2025-03-04T05:06:07.120000000Z");
  m.InstallID = "inst-<1>";
  auto bytes = EncodeMarker(m);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes,
            "{\n  \"version\": 1,\n  \"installed_at\": \"2025-03-04T05:06:07.12Z\",\n  "
            "\"kit_hash\": \"\",\n  \"install_id\": \"inst-\\u003c1\\u003e\"\n}");

  TempDir dir;
  // The returned Error is true when it holds a failure, so false means the write succeeded.
  ASSERT_FALSE(WriteMarkerBytes(dir.path(), *bytes));
  struct stat st;
  ASSERT_EQ(::stat(dir.Join(".zolvane-managed").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadFile(dir.Join(".zolvane-managed")), *bytes);
  auto back = ReadMarker(dir.path());
  ASSERT_TRUE(back.ok());
  // Two levels are checked: ok() says the read did not fail, has_value() says that a marker was
  // there.
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ((*back)->Version, 1);
  EXPECT_EQ((*back)->InstalledAt, m.InstalledAt);
  EXPECT_EQ((*back)->InstallID, "inst-<1>");
  EXPECT_EQ((*back)->KitHash, "");
}

// A missing marker is a normal result with no value. A marker that is present but unusable is an
// error, with a prefix that separates parse failures from read failures.
TEST(Marker, ReadFailures) {
  TempDir dir;
  auto none = ReadMarker(dir.path());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  WriteFile(dir.Join(".zolvane-managed"), "[1,2]");
  auto wrong = ReadMarker(dir.path());
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message().rfind("install: parse marker: ", 0), 0u)
      << wrong.error().Message();

  WriteFile(dir.Join(".zolvane-managed"), "{\"version\": \"1\"}");
  EXPECT_FALSE(ReadMarker(dir.path()).ok());

  // The file has to go first, because mkdir fails on a name already in use.
  ASSERT_EQ(::unlink(dir.Join(".zolvane-managed").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.Join(".zolvane-managed").c_str(), 0700), 0);
  auto is_dir = ReadMarker(dir.path());
  ASSERT_FALSE(is_dir.ok());
  EXPECT_EQ(is_dir.error().Message().rfind("install: read marker: ", 0), 0u)
      << is_dir.error().Message();

  // Writing does not create missing parent folders.
  Error unwritable = WriteMarkerBytes(dir.Join("missing/dir"), "{}");
  ASSERT_TRUE(unwritable);
  EXPECT_EQ(unwritable.Message().rfind("install: write marker: ", 0), 0u);
}

// Parsing keeps the written offset, so formatting returns the same local time, and only trailing
// zeros of the fraction are dropped: .100 becomes .1. A default timestamp is the start of year 1,
// not the Unix epoch.
TEST(Timestamp, Rfc3339Forms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2025-03-04T05:06:07Z", "2025-03-04T05:06:07Z"},
      {"2025-03-04T05:06:07.000000001Z", "2025-03-04T05:06:07.000000001Z"},
      {"2025-03-04T05:06:07.100Z", "2025-03-04T05:06:07.1Z"},
      {"2025-03-04T05:06:07+02:00", "2025-03-04T05:06:07+02:00"},
      {"1969-12-31T23:59:59.5-01:30", "1969-12-31T23:59:59.5-01:30"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    auto t = Timestamp::Parse(c.in);
    ASSERT_TRUE(t.ok()) << c.in;
    EXPECT_EQ(t->Format(), c.out);
  }
  EXPECT_TRUE(Timestamp().IsZero());
  EXPECT_EQ(Timestamp().Format(), "0001-01-01T00:00:00Z");
  // The offset is subtracted to get the instant: 05:06:07 at +02:00 is 03:06:07 UTC.
  EXPECT_EQ(Timestamp::Parse("2025-03-04T05:06:07+02:00")->unix_seconds,
            Timestamp::Parse("2025-03-04T03:06:07Z")->unix_seconds);
  // Rejected are a missing time or zone, a day or hour out of range, a space in place of T, a dot
  // without digits, more than nine fraction digits and trailing text.
  for (const char* bad : {"2025-03-04", "2025-02-30T00:00:00Z", "2025-03-04T05:06:07",
                          "2025-03-04 05:06:07Z", "2025-03-04T05:06:07.Z", "2025-03-04T25:00:00Z",
                          "2025-03-04T05:06:07.1234567890Z", "2025-03-04T05:06:07Zjunk"})
    EXPECT_FALSE(Timestamp::Parse(bad).ok()) << bad;
  auto now = std::chrono::system_clock::now();
  // Exact equality requires the conversion to keep the system clock's full resolution.
  EXPECT_EQ(Timestamp::FromSystem(now).ToSystem(), now);
}

}  // namespace
}  // namespace zv::install
