/*
 * Drives the config operations through refusals, concurrent changes, injected failures and
 * crashes, and checks what is left on disk. An apply previews the edit, backs up the old file and
 * replaces it atomically, passing named fault points on the way. PointHook runs test code at such
 * a point, while ScopedFault makes the point fail or kills the process there. The fault tests
 * share one fixture, which holds the file, its old text and the list of points.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/fault/fault.h"
#include "install/agentsettings/backup.h"
#include "platform/fsutil/atomic.h"
#include "install/harnessconfig/harnessconfig.h"
#include "install/harnessconfig/internal.h"
#include "support/child.h"
#include "support/faults.h"
#include "support/testenv.h"

namespace zv::harnessconfig {
namespace {

using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

MCPEdit UpsertNode(const std::string& name) {
  MCPEdit e;
  e.Write = MCPServerWrite{};
  e.Write->Name = name;
  e.Write->Command = "node";
  return e;
}

TEST(Operations, UnknownFormatIsRefusedByEveryOperation) {
  ScopedHome home;
  TempDir dir;
  // The cast makes a format value that no operation supports.
  Source s{dir.Join(".mcp.json"), static_cast<Format>(2)};
  ReadResult r;
  // Preview takes no Source, so the format has to reach it through the read result.
  r.Source = s;
  const std::string unsupported = "harnessconfig: unsupported format";
  const std::string unsupported_setting = "harnessconfig: unsupported format for settings edit";
  EXPECT_EQ(Read(s).error().Message(), unsupported);
  EXPECT_EQ(Preview(UpsertNode("x"), r).error().Message(), unsupported);
  EXPECT_EQ(Apply(s, "", UpsertNode("x")).error().Message(), unsupported);
  EXPECT_EQ(UpsertClaudeMCPServer(s, *UpsertNode("x").Write).error().Message(), unsupported);
  EXPECT_EQ(RemoveClaudeMCPServer(s, "x").error().Message(), unsupported);
  EXPECT_EQ(PreviewSetting(s, "model", json::Value("x"), false).error().Message(),
            unsupported_setting);
  EXPECT_EQ(ApplySetting(s, "", "model", json::Value("x"), false).error().Message(),
            unsupported_setting);
  EXPECT_TRUE(errors::Is(Read(s).error(), ErrInvalidEdit()));
}

TEST(Operations, BlankPathIsRefusedBeforeTheFormatIsLookedAt) {
  // Both the path and the format are bad here, so the message shows which check comes first. A
  // path of spaces counts as blank.
  Source s{"  ", static_cast<Format>(2)};
  const std::string required = "harnessconfig: path is required";
  EXPECT_EQ(Read(s).error().Message(), required);
  EXPECT_EQ(Apply(s, "", UpsertNode("x")).error().Message(), required);
  EXPECT_EQ(UpsertClaudeMCPServer(s, *UpsertNode("x").Write).error().Message(), required);
  EXPECT_EQ(RemoveClaudeMCPServer(s, "x").error().Message(), required);
  EXPECT_EQ(PreviewSetting(s, "f", json::Value(1), false).error().Message(), required);
  EXPECT_EQ(ApplySetting(s, "", "f", json::Value(1), false).error().Message(), required);
}

// Runs `action` whenever the apply passes `point`.
class PointHook {
 public:
  // SetHook is given a plain function, which cannot carry state, so the point and the action are
  // static and just one PointHook can be in use at a time. They are set before the hook is
  // installed, so Hit finds them ready.
  PointHook(std::string point, std::function<void()> action) {
    point_ = std::move(point);
    action_ = std::move(action);
    fault::SetHook(&PointHook::Hit);
  }
  // The hook is removed before the action is cleared, and the action must not outlive the test's
  // locals that it captures by reference.
  ~PointHook() {
    fault::SetHook(nullptr);
    action_ = nullptr;
  }

 private:
  // The empty Error lets the operation carry on after the action has run.
  static Error Hit(std::string_view p) {
    if (p == point_ && action_) action_();
    return {};
  }
  static inline std::string point_;
  static inline std::function<void()> action_;
};

TEST(Operations, ConvenienceUpsertRefusesAFileChangedBeforeItsWrite) {
  ScopedHome home;
  TempDir dir;
  const std::string path = dir.Join(".mcp.json");
  WriteFile(path, "{\"mcpServers\":{}}");
  const std::string theirs = "{\"mcpServers\":{\"theirs\":{\"command\":\"t\"}}}";
  // The other writer strikes after the preview was computed and before the write. The caller
  // passes no fingerprint, so the upsert has to compare against the one from its own read.
  PointHook hook(kApplyFaultAfterPreview, [&] { WriteFile(path, theirs); });
  auto out = UpsertClaudeMCPServer(Source{path}, *UpsertNode("mine").Write);
  ASSERT_FALSE(out.ok());
  const ConflictError* c = errors::As<ConflictError>(out.error());
  ASSERT_NE(c, nullptr) << out.error().Message();
  EXPECT_EQ(c->Expected, FingerprintBytes("{\"mcpServers\":{}}"));
  EXPECT_EQ(c->Actual, FingerprintBytes(theirs));
  EXPECT_EQ(ReadFile(path), theirs);
}

TEST(Operations, RelativePathsAreReportedAbsolute) {
  ScopedHome home;
  TempDir dir;
  // The working directory belongs to the whole process, so it is restored before the outcome is
  // asserted; a failed ASSERT returns at once and would leave later tests in the temporary folder.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto out = UpsertClaudeMCPServer(Source{"sub/.mcp.json"}, *UpsertNode("a").Write);
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  // The system may report the working directory with symbolic links resolved, so both spellings of
  // the folder are accepted.
  char real[4096];
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  EXPECT_TRUE(out->Path == dir.Join("sub/.mcp.json") ||
              out->Path == std::string(real) + "/sub/.mcp.json")
      << out->Path;
  EXPECT_NE(ReadFile(dir.Join("sub/.mcp.json")).find("\"a\""), std::string::npos);
}

// The path is built from dir, so dir has to be declared before it.
struct ApplyFaults : ::testing::Test {
  ScopedHome home;
  TempDir dir;
  std::string path = dir.Join(".mcp.json");
  const std::string old_text = "{\"keep\":1,\"mcpServers\":{\"a\":{\"command\":\"x\"}}}";
  Source src() const {
    Source s{path};
    // Names the backup kind for the edits whose backup steps are among the fault points.
    s.BackupKind = "mcp-json";
    return s;
  }
  static std::vector<std::string> Points() {
    std::vector<std::string> points = {kApplyFaultAfterPreview, kApplyFaultBeforeWrite,
                                       agentsettings::kBackupFaultCreated,
                                       agentsettings::kBackupFaultCopied};
    for (const char* p : fsutil::kAtomicFaultPoints) points.push_back(p);
    return points;
  }
};

TEST_F(ApplyFaults, FailureBeforeTheRenameLeavesTheFileByteForByte) {
  for (const std::string& point : Points()) {
    if (point == fsutil::kAtomicFaultPoints[4]) continue;  // the rename is done by then
    WriteFile(path, old_text);
    zv::testing::ScopedFault fault(point + "=fail");
    // The empty fingerprint is no conflict even though the file exists; the last apply of the next
    // test succeeds the same way.
    auto out = Apply(src(), "", UpsertNode("b"));
    ASSERT_FALSE(out.ok()) << point;
    EXPECT_TRUE(errors::Is(out.error(), ErrReadOrWrite())) << out.error().Message();
    EXPECT_EQ(ReadFile(path), old_text) << point;
  }
}

TEST_F(ApplyFaults, CrashAnywhereLeavesTheOldOrTheNewDocument) {
  WriteFile(path, old_text);
  auto preview = Preview(UpsertNode("b"), *Read(src()));
  ASSERT_TRUE(preview.ok());
  // The preview gives the exact text a finished apply must leave, so a torn or mixed file matches
  // neither string.
  const std::string new_text = preview->After;
  for (const std::string& point : Points()) {
    WriteFile(path, old_text);
    zv::testing::ScopedFault fault(point + "=kill");
    // The kill ends the process that meets it, so the apply runs in a child and the test lives on
    // to look at the file.
    auto status =
        zv::testing::RunInChild([&] { return Apply(src(), "", UpsertNode("b")).ok() ? 0 : 1; });
    // Proves that the point was reached; a child that never passed it would exit normally.
    EXPECT_TRUE(status.signaled) << point;
    std::string now = ReadFile(path);
    EXPECT_TRUE(now == old_text || now == new_text) << point << ": " << now;
  }
  // Without a fault the same apply lands the new document.
  WriteFile(path, old_text);
  ASSERT_TRUE(Apply(src(), "", UpsertNode("b")).ok());
  EXPECT_EQ(ReadFile(path), new_text);
}

}  // namespace
}  // namespace zv::harnessconfig
