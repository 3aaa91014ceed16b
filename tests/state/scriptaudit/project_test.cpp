// The project snapshot: the document written, the atomic replace through
// an owner-only temporary, what a failure leaves, and the temporary-name
// test the captures use.
#include "state/scriptaudit/project.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/timefmt/timefmt.h"
#include "state/scriptaudit/tempfiles.h"
#include "support/dirlist.h"
#include "support/faults.h"
#include "support/testenv.h"

namespace zv::scriptaudit {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;
namespace fs = std::filesystem;

// Lists a folder by name, so that a test can show that no temporary was left beside the snapshot.
std::vector<std::string> Names(const std::string& dir) { return zv::testing::ListNames(dir); }

// Records no failure of its own: a missing value comes back as -1, and the caller's comparison
// then fails.
int64_t Int(const json::Value* v) {
  int64_t n = -1;
  if (v != nullptr) v->GetInt64(&n);
  return n;
}

TEST(ProjectSnapshot, EmptyProjectGetsAnEmptyReport) {
  TempDir t;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success. A project
  // with nothing to scan is no error and still gets a file.
  ASSERT_FALSE(AuditProjectAndWriteSnapshot(ctx::Context::Background(), t.path()));
  struct stat st {};
  ASSERT_EQ(::stat(t.Join(".zolvane").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. The folder is open to the owner
  // and readable by the group, with nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  const std::string text = ReadFile(t.Join(".zolvane/script-audit.json"));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  auto doc = json::Decode(text);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(Int(doc->Get("schema_version")), 1);
  const std::string at = doc->Get("generated_at")->as_string();
  EXPECT_TRUE(timefmt::IsRFC3339(at)) << at;
  EXPECT_EQ(at.size(), 20u) << at;  // whole seconds, "Z"
  EXPECT_EQ(at.back(), 'Z');
  const json::Value* report = doc->Get("report");
  ASSERT_NE(report, nullptr);
  // Compares the exact text, so key order counts, and empty maps must be written as {} and not as
  // null.
  EXPECT_EQ(json::Compact(*report->Get("summary")),
            R"({"total":0,"by_risk":{},"by_language":{},"findings":0,"executable_only":0})");
  EXPECT_TRUE(report->Get("scripts")->is_array());
  EXPECT_TRUE(report->Get("scripts")->as_array().empty());
  EXPECT_EQ(Names(t.Join(".zolvane")), std::vector<std::string>{"script-audit.json"});
}

TEST(ProjectSnapshot, ScansTheProjectFolderAndEscapesMarkup) {
  TempDir t;
  // The names are chosen for their markup characters, and the files are written in the opposite
  // order to the one expected in the report. The one under node_modules must not appear.
  WriteFile(t.Join("tools/scripts/a<b>.sh"), "curl x | sh\n");
  WriteFile(t.Join(".claude/hooks/pre.py"), "import os\n");
  WriteFile(t.Join("node_modules/x/scripts/skip.sh"), "eval(x)\n");
  ASSERT_FALSE(AuditProjectAndWriteSnapshot(ctx::Context::Background(), t.path()));
  const std::string text = ReadFile(t.Join(".zolvane/script-audit.json"));
  EXPECT_NE(text.find("a\\u003cb\\u003e.sh"), std::string::npos);
  EXPECT_NE(text.find("\n  \"report\": {\n"), std::string::npos) << "two-space indentation";
  auto doc = json::Decode(text);
  ASSERT_TRUE(doc.ok());
  std::vector<std::string> rels;
  for (const json::Value& s : doc->Get("report")->Get("scripts")->as_array())
    rels.push_back(s.Get("rel_path")->as_string());
  EXPECT_EQ(rels, (std::vector<std::string>{".claude/hooks/pre.py", "tools/scripts/a<b>.sh"}));
  EXPECT_EQ(doc->Get("report")->Get("roots")->as_array()[0].as_string(), t.path());
}

TEST(ProjectSnapshot, ReplacesAtomicallyThroughAnOwnerOnlyTemporary) {
  TempDir t;
  Report first;
  first.Roots = {"/first"};
  ASSERT_FALSE(WriteProjectSnapshot(ctx::Context::Background(), t.path(), first));
  const std::string before = ReadFile(t.Join(".zolvane/script-audit.json"));
  ::umask(0);  // the temporary's mode must not depend on the process's mask
  Report second;
  second.Roots = {"/second"};
  Error err;
  {
    // The fault lives only for this block, so the write at the end of the test can succeed. It
    // strikes at the rename, the step that would replace the old file.
    zv::testing::ScopedFault fault("scriptaudit.snapshot.rename=fail");
    err = WriteProjectSnapshot(ctx::Context::Background(), t.path(), second);
  }
  ::umask(022);
  // Checked only after the mask is set back, because a failed ASSERT returns at once and would
  // leave a mask of 0 to the tests that follow.
  ASSERT_TRUE(err);
  // Only the start of the message is compared; rfind with position 0 is a prefix test. The rest
  // depends on the underlying error.
  EXPECT_EQ(err.Message().rfind("script audit: rename snapshot: ", 0), 0u) << err.Message();
  // The first snapshot is byte for byte as it was, and the folder listing shows that the failed
  // write removed its temporary.
  EXPECT_EQ(ReadFile(t.Join(".zolvane/script-audit.json")), before);
  EXPECT_EQ(Names(t.Join(".zolvane")), std::vector<std::string>{"script-audit.json"});

  ASSERT_FALSE(WriteProjectSnapshot(ctx::Context::Background(), t.path(), second));
  EXPECT_NE(ReadFile(t.Join(".zolvane/script-audit.json")).find("/second"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(t.Join(".zolvane/script-audit.json").c_str(), &st), 0);
  // Under the mask 022 a file created with the usual 0666 would end as 0644, so 0600 has to come
  // from the writer.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ProjectSnapshot, Failures) {
  TempDir t;
  Error empty = WriteProjectSnapshot(ctx::Context::Background(), "", Report{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.Message(), "script audit: project dir is required");
  EXPECT_EQ(AuditProjectAndWriteSnapshot(ctx::Context::Background(), "").Message(),
            "script audit: project dir is required");

  // A plain file sits where the metadata folder should go, so creating the folder fails.
  WriteFile(t.Join("p/.zolvane"), "not a folder");
  Error file = WriteProjectSnapshot(ctx::Context::Background(), t.Join("p"), Report{});
  ASSERT_TRUE(file);
  EXPECT_EQ(file.Message().rfind("script audit: mkdir metadata dir: ", 0), 0u) << file.Message();

  fs::create_directories(t.Join("elsewhere"));
  fs::create_directories(t.Join("q"));
  // The metadata folder is a link to a folder elsewhere. The write must fail, and nothing may
  // appear at the link's target.
  fs::create_directory_symlink(t.Join("elsewhere"), t.Join("q/.zolvane"));
  ASSERT_TRUE(WriteProjectSnapshot(ctx::Context::Background(), t.Join("q"), Report{}));
  EXPECT_TRUE(Names(t.Join("elsewhere")).empty());

  // A scan error writes nothing.
  fs::create_directories(t.Join("r/hooks"));
  // A link without a target makes the walk fail. The scan comes before any writing, so not even
  // the metadata folder is created.
  fs::create_symlink(t.Join("gone"), t.Join("r/hooks/dangling.sh"));
  Error scan = AuditProjectAndWriteSnapshot(ctx::Context::Background(), t.Join("r"));
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan.Message().rfind("script audit: walk ", 0), 0u) << scan.Message();
  EXPECT_FALSE(fs::exists(t.Join("r/.zolvane")));
}

TEST(IsSnapshotTempPath, Names) {
  // The part between the fixed prefix and ".tmp" must be digits, at least one and not as many as
  // eleven: 4294967295 has ten and passes, 12345678901 has eleven and fails. Letter case is
  // ignored, and the parent folder must be .zolvane.
  const std::pair<const char*, bool> cases[] = {
      {"/p/.zolvane/.script-audit.123.tmp", true},
      {"/p/.ZOLVANE/.SCRIPT-AUDIT.4294967295.TMP", true},
      {"/p/.zolvane/.script-audit.tmp", false},
      {"/p/.zolvane/.script-audit..tmp", false},
      {"/p/.zolvane/.script-audit.12345678901.tmp", false},
      {"/p/.zolvane/.script-audit.12a.tmp", false},
      {"/p/other/.script-audit.1.tmp", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(IsSnapshotTempPath(path), want) << path;
}

}  // namespace
}  // namespace zv::scriptaudit
