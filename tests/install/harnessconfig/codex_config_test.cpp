#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/strutil/strutil.h"
#include "install/harnessconfig/codex_internal.h"
#include "install/harnessconfig/internal.h"
#include "support/testenv.h"

namespace zv::harnessconfig {
namespace {

const std::string kEmptyFingerprint =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

Source codexSource(const std::string& path, const std::string& home) {
  Source s;
  s.Path = path;
  s.Format = FormatCodexTOML;
  s.Home = home;
  s.BackupKind = "codex-config";
  return s;
}

MCPEdit upsertStdio(std::string name, std::string command) {
  MCPServerWrite w;
  w.Name = std::move(name);
  w.Command = std::move(command);
  MCPEdit e;
  e.Write = std::move(w);
  return e;
}

MCPEdit disable(std::string name) {
  MCPEdit e;
  e.Enable = MCPEnabledEdit{std::move(name), false};
  return e;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

TEST(CodexConfig, MissingFileReadsEmptyAndAnUpsertCreatesIt) {
  testing::ScopedHome home;
  std::string path = home.home() + "/codex/deep/config.toml";
  Source src = codexSource(path, home.zolvane_home());
  Result<ReadResult> read = Read(src);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(read->Fingerprint, kEmptyFingerprint);
  ASSERT_TRUE(read->Codex.has_value());
  EXPECT_EQ(read->Codex->Text, "");
  EXPECT_TRUE(read->Codex->Doc.empty());
  EXPECT_FALSE(read->Claude.has_value());

  Result<ApplyOutcome> out = Apply(src, read->Fingerprint, upsertStdio("docs", "npx"));
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_TRUE(out->Changed);
  EXPECT_EQ(out->BackupPath, "");
  EXPECT_TRUE(out->Warnings.empty());
  EXPECT_EQ(out->Path, path);
  EXPECT_EQ(testing::ReadFile(path), "[mcp_servers.docs]\ncommand = \"npx\"\n");
}

TEST(CodexConfig, PreviewThenApplyKeepsLayoutAndBacksUp) {
  testing::ScopedHome home;
  std::string path = home.home() + "/.codex/config.toml";
  const std::string before =
      "\xEF\xBB\xBF# mine\r\n[mcp_servers.docs]\r\ncommand = \"npx\"  # launcher\r\n";
  testing::WriteFile(path, before);
  Source src = codexSource(path, home.zolvane_home());
  Result<ReadResult> read = Read(src);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  Result<PreviewResult> preview = Preview(disable("docs"), *read);
  ASSERT_TRUE(preview.ok()) << preview.error().Message();
  EXPECT_TRUE(preview->Changed);
  EXPECT_EQ(preview->Before, before);
  EXPECT_EQ(preview->After, before + "enabled = false\r\n");
  EXPECT_TRUE(preview->Warnings.empty());
  EXPECT_EQ(testing::ReadFile(path), before);  // a preview writes nothing

  Result<ApplyOutcome> out = Apply(src, read->Fingerprint, disable("docs"));
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(testing::ReadFile(path), preview->After);
  ASSERT_FALSE(out->BackupPath.empty());
  EXPECT_TRUE(strutil::HasPrefix(out->BackupPath, home.zolvane_home() + "/backups/codex-config/"))
      << out->BackupPath;
  EXPECT_EQ(testing::ReadFile(out->BackupPath), before);
}

TEST(CodexConfig, CanonicalRewriteCarriesTheWarning) {
  testing::ScopedHome home;
  std::string path = home.home() + "/config.toml";
  const std::string before = "# mine\nmcp_servers.docs.command = \"npx\"\n";
  testing::WriteFile(path, before);
  Source src = codexSource(path, home.zolvane_home());
  Result<ReadResult> read = Read(src);
  ASSERT_TRUE(read.ok());
  Result<PreviewResult> preview = Preview(disable("docs"), *read);
  ASSERT_TRUE(preview.ok()) << preview.error().Message();
  ASSERT_EQ(preview->Warnings.size(), 1u);
  EXPECT_EQ(preview->Warnings[0], CodexRewriteWarning(path));
  EXPECT_TRUE(strutil::HasPrefix(preview->Warnings[0],
                                 path + " is rewritten in canonical TOML form because the line "
                                        "editor cannot change its layout exactly"));
  Result<ApplyOutcome> out = Apply(src, "", disable("docs"));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->Warnings, preview->Warnings);
  EXPECT_EQ(testing::ReadFile(out->BackupPath), before);
}

TEST(CodexConfig, NothingChangesNothingWritten) {
  testing::ScopedHome home;
  std::string path = home.home() + "/config.toml";
  const std::string before = "[mcp_servers.docs]\ncommand='npx'\nenabled = false\n";
  testing::WriteFile(path, before);
  struct stat st_before;
  ASSERT_EQ(::stat(path.c_str(), &st_before), 0);
  Source src = codexSource(path, home.zolvane_home());
  Result<ReadResult> read = Read(src);
  ASSERT_TRUE(read.ok());
  Result<PreviewResult> preview = Preview(upsertStdio("docs", "npx"), *read);
  ASSERT_TRUE(preview.ok());
  EXPECT_FALSE(preview->Changed);
  EXPECT_EQ(preview->After, before);
  Result<ApplyOutcome> out = Apply(src, read->Fingerprint, disable("docs"));
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->Changed);
  EXPECT_EQ(out->BackupPath, "");
  EXPECT_FALSE(exists(home.zolvane_home() + "/backups"));
  struct stat st_after;
  ASSERT_EQ(::stat(path.c_str(), &st_after), 0);
  EXPECT_EQ(st_before.st_mtim.tv_nsec, st_after.st_mtim.tv_nsec);
  EXPECT_EQ(st_before.st_ino, st_after.st_ino);
}

TEST(CodexConfig, RefusalsLeaveTheFileAlone) {
  testing::ScopedHome home;
  std::string path = home.home() + "/config.toml";
  Source src = codexSource(path, home.zolvane_home());

  // Not TOML: the read and the apply fail with the readable syntax error.
  const std::string bad = "[mcp_servers.docs]\ncommand = \n";
  testing::WriteFile(path, bad);
  Result<ReadResult> read = Read(src);
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(errors::Is(read.error(), ErrReadOrWrite()));
  EXPECT_EQ(
      read.error().Message(),
      "harnessconfig: read or write failed: parse " + path +
          ": TOML syntax error at line 2, column 11 (after key \"mcp_servers.docs.command\")");
  Result<ApplyOutcome> out = Apply(src, "", upsertStdio("x", "y"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(testing::ReadFile(path), bad);

  // A stale fingerprint.
  const std::string good = "[mcp_servers.docs]\ncommand = \"npx\"\n";
  testing::WriteFile(path, good);
  Result<ApplyOutcome> stale = Apply(src, kEmptyFingerprint, disable("docs"));
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(errors::Is(stale.error(), ErrConfigChanged()));
  const ConflictError* conflict = errors::As<ConflictError>(stale.error());
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(conflict->Expected, kEmptyFingerprint);
  EXPECT_EQ(testing::ReadFile(path), good);

  // A planner refusal.
  MCPServerWrite sse;
  sse.Name = "docs";
  sse.Transport = "sse";
  sse.URL = "https://h.example/sse";
  MCPEdit e;
  e.Write = sse;
  Result<ApplyOutcome> refused = Apply(src, "", e);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(errors::Is(refused.error(), ErrInvalidEdit()));
  EXPECT_EQ(testing::ReadFile(path), good);
  EXPECT_FALSE(exists(home.zolvane_home() + "/backups"));

  // A read result that is not a Codex read.
  ReadResult foreign;
  foreign.Source = src;
  Result<PreviewResult> p = Preview(disable("docs"), foreign);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(), "harnessconfig: document is not Codex TOML");
}

}  // namespace
}  // namespace zv::harnessconfig
