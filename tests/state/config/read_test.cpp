/*
 * Writes small YAML files into a temporary directory and checks how reading them sorts out: no
 * file, a file without a root value, a parsed root, or an error. The error's parse flag separates
 * bad YAML from a file that could not be read. ConfigTree is a second step that turns a read
 * document into a JSON object or refuses it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "state/config/config.h"
#include "support/testenv.h"

namespace zv::config {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

TEST(ReadConfigDocument, PresenceRootAndFailures) {
  TempDir dir;
  auto missing = ReadConfigDocument(dir.Join("nope.yaml"));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->present);

  WriteFile(dir.Join("empty.yaml"), "# only a comment\n");
  auto empty = ReadConfigDocument(dir.Join("empty.yaml"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->present);
  EXPECT_FALSE(empty->root.has_value());
  // A file of nothing but comments has no root, yet ConfigTree yields an empty object for it, so
  // callers need no special case.
  auto tree = ConfigTree(*empty);
  ASSERT_TRUE(tree.ok());
  EXPECT_TRUE(tree->is_object());

  WriteFile(dir.Join("bad.yaml"), "a: [\n");
  auto bad = ReadConfigDocument(dir.Join("bad.yaml"));
  ASSERT_FALSE(bad.ok());
  ASSERT_NE(AsConfigReadError(bad.error()), nullptr);
  EXPECT_TRUE(AsConfigReadError(bad.error())->parse);

  // A FIFO in place of the file is refused at once instead of blocking.
  ASSERT_EQ(::mkfifo(dir.Join("fifo.yaml").c_str(), 0600), 0);
  auto fifo = ReadConfigDocument(dir.Join("fifo.yaml"));
  ASSERT_FALSE(fifo.ok());
  ASSERT_NE(AsConfigReadError(fifo.error()), nullptr);
  EXPECT_FALSE(AsConfigReadError(fifo.error())->parse);

  WriteFile(dir.Join("list.yaml"), "- 1\n");
  // A sequence is valid YAML, so the read succeeds; the refusal of a root that is not a mapping
  // comes from ConfigTree.
  auto list = ReadConfigDocument(dir.Join("list.yaml"));
  ASSERT_TRUE(list.ok());
  EXPECT_FALSE(ConfigTree(*list).ok());

  WriteFile(dir.Join("ints.yaml"), "n: 0100\nb: true\n");
  auto ints = ReadConfigDocument(dir.Join("ints.yaml"));
  auto t = ConfigTree(*ints);
  ASSERT_TRUE(t.ok());
  // The leading zero is dropped and the number stays decimal: 0100 gives 100, where an octal
  // reading would give 64.
  EXPECT_EQ(t->Get("n")->number_text(), "100");
  EXPECT_TRUE(t->Get("b")->as_bool());
}

TEST(ReadConfigDocumentMentioning, ParsesOnlyAFileThatSpellsTheKey) {
  TempDir dir;
  WriteFile(dir.Join("c.yaml"), "a: [\n");
  // The same text fails in ReadConfigDocument. Here the key is not in the bytes, so parsing is
  // skipped and the raw bytes come back without a root.
  auto skipped = ReadConfigDocumentMentioning(dir.Join("c.yaml"), "auto_update");
  ASSERT_TRUE(skipped.ok());
  EXPECT_TRUE(skipped->present);
  EXPECT_FALSE(skipped->root);
  EXPECT_EQ(skipped->bytes, "a: [\n");

  WriteFile(dir.Join("c.yaml"), "auto_update: [\n");
  auto broken = ReadConfigDocumentMentioning(dir.Join("c.yaml"), "auto_update");
  ASSERT_FALSE(broken.ok());
  ASSERT_NE(AsConfigReadError(broken.error()), nullptr);
  EXPECT_TRUE(AsConfigReadError(broken.error())->parse);

  WriteFile(dir.Join("c.yaml"), "auto_update:\n  schedule: daily\n");
  auto read = ReadConfigDocumentMentioning(dir.Join("c.yaml"), "auto_update");
  ASSERT_TRUE(read.ok());
  ASSERT_TRUE(read->root);
  EXPECT_EQ(read->root->Get("auto_update")->Get("schedule")->text(), "daily");
  EXPECT_FALSE(ReadConfigDocumentMentioning(dir.Join("none.yaml"), "auto_update")->present);
}

}  // namespace
}  // namespace zv::config
