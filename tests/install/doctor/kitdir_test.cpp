#include "install/doctor/kitdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/digest/sha256.h"
#include "support/testenv.h"

namespace zv::doctor {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;
namespace fs = std::filesystem;

std::string Line(const std::string& content, const std::string& rel) {
  return digest::Sha256Hex(content) + "  " + rel + "\n";
}

TEST(CheckKitDir, FindingsInLineOrder) {
  TempDir tmp;
  const std::string kit = tmp.Join("zv-demo");
  WriteFile(kit + "/a.txt", "alpha");
  WriteFile(kit + "/dir one/b.txt", "beta");
  WriteFile(kit + "/c.txt", "gamma");
  WriteFile(kit + "/d.txt", "delta");
  std::string upper = digest::Sha256Hex("delta");
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  WriteFile(kit + "/.kit-integrity",
            "# generated\n\n" + Line("alpha", "a.txt") +  // matches
                Line("beta", "dir one/b.txt") +           // a path with a blank
                Line("not gamma", "c.txt") +              // mismatch
                digest::Sha256Hex("x") + " single-space.txt\n" +  // ignored
                Line("gone", "missing.txt") +             //
                upper + "  d.txt\n");                     // exact comparison only
  auto got = CheckKitDir(ctx::Context::Background(), kit);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<std::string>{"zv-demo/c.txt: hash mismatch",
                                            "zv-demo/missing.txt: missing",
                                            "zv-demo/d.txt: hash mismatch"}));
}

TEST(CheckKitDir, NoManifestAndUnreadableManifest) {
  TempDir tmp;
  fs::create_directories(tmp.Join("zv-bare"));
  auto got = CheckKitDir(ctx::Context::Background(), tmp.Join("zv-bare"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::vector<std::string>{"zv-bare: no integrity manifest"});

  fs::create_directories(tmp.Join("zv-odd/.kit-integrity"));
  EXPECT_FALSE(CheckKitDir(ctx::Context::Background(), tmp.Join("zv-odd")).ok());
}

// A list read from the kit folder may point anywhere; the check must stay
// inside the folder and never block on what it opens.
TEST(CheckKitDir, ConfinesListedPaths) {
  TempDir tmp;
  const std::string kit = tmp.Join("zv-demo");
  WriteFile(tmp.Join("outside.txt"), "secret");
  WriteFile(kit + "/real.txt", "real");
  ASSERT_EQ(::mkfifo((kit + "/pipe").c_str(), 0600), 0);
  fs::create_symlink(tmp.Join("outside.txt"), kit + "/link.txt");
  fs::create_directories(kit + "/sub");
  WriteFile(kit + "/.kit-integrity",
            Line("secret", "../outside.txt") + Line("secret", "sub/../../outside.txt") +
                Line("secret", tmp.Join("outside.txt")) + Line("", "pipe") +
                Line("secret", "link.txt") + Line("", "sub") + Line("real", "real.txt"));
  auto got = CheckKitDir(ctx::Context::Background(), kit);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<std::string>{
                      "zv-demo/../outside.txt: unsafe path",
                      "zv-demo/sub/../../outside.txt: unsafe path",
                      "zv-demo/" + tmp.Join("outside.txt") + ": unsafe path",
                      "zv-demo/pipe: not a regular file",
                      "zv-demo/link.txt: not a regular file",
                      "zv-demo/sub: not a regular file",
                  }));
}

TEST(CheckKitDir, StopsOnceContextEnds) {
  TempDir tmp;
  const std::string kit = tmp.Join("zv-demo");
  WriteFile(kit + "/.kit-integrity", Line("x", "a.txt") + Line("y", "b.txt"));
  ctx::Cancellable c = ctx::WithCancel(ctx::Context::Background());
  c.cancel();
  auto got = CheckKitDir(c.ctx, kit);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
}

TEST(HashFilePath, StreamsRegularFilesOnly) {
  TempDir tmp;
  WriteFile(tmp.Join("f"), std::string(3 << 20, 'z'));
  auto h = HashFilePath(tmp.Join("f"));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, digest::Sha256Hex(std::string(3 << 20, 'z')));
  ASSERT_EQ(::mkfifo(tmp.Join("p").c_str(), 0600), 0);
  EXPECT_TRUE(errors::Is(HashFilePath(tmp.Join("p")).error(), ErrNotRegularFile()));
  EXPECT_FALSE(HashFilePath(tmp.Join("none")).ok());
}

TEST(FirstKitNameFromDrift, Table) {
  struct Case {
    std::vector<std::string> findings;
    std::string want;
  };
  const Case cases[] = {
      {{"zv-demo/hooks/a.sh: hash mismatch"}, "demo"},
      {{"zv-demo: i/o error: open /x/y: denied"}, "demo"},
      {{"plain: no integrity manifest"}, "plain"},
      {{"no separator", " zv-later/x: missing"}, "later"},
      {{"zv-/x: missing", "next/y: missing"}, "next"},
      {{}, "<kit>"},
  };
  for (const Case& c : cases) EXPECT_EQ(FirstKitNameFromDrift(c.findings), c.want);
}

TEST(PathWithin, Table) {
  struct Case {
    std::string root, path;
    bool want;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true},       {"/a/b/", "/a/b/c/d", true}, {"/a/b", "/a/b/..x", true},
      {"/a/b", "/a/bc", false},     {"/a/b", "/a", false},       {"/a/b", "/a/b/../c", false},
      {"/a/b", "relative", false},
  };
  for (const Case& c : cases) EXPECT_EQ(PathWithin(c.root, c.path), c.want) << c.root << " " << c.path;
}

TEST(ZolvanePluginDir, Table) {
  TempDir tmp;
  struct Case {
    std::string name;
    std::string manifest;  // "" writes none
    bool proven;
    std::string reason;
  };
  const Case cases[] = {
      {"zv-demo", R"({"name":"zv-demo","author":{"name":"Zolvane"}})", true, ""},
      {"demo", R"({"name":"zv-demo","author":{"name":"Zolvane"}})", false,
       "plugin name \"zv-demo\" does not match directory"},
      {"zv-other", R"({"name":"zv-other","author":{"name":"zolvane"}})", false,
       "plugin author is not Zolvane"},
      {"zv-broken", "{not json", false, "invalid plugin.json"},
      {"zv-typed", R"({"name":7,"author":{"name":"Zolvane"}})", false, "invalid plugin.json"},
      {"zv-none", "", false, "missing .claude-plugin/plugin.json"},
  };
  for (const Case& c : cases) {
    const std::string dir = tmp.Join(c.name);
    fs::create_directories(dir);
    if (!c.manifest.empty()) WriteFile(dir + "/.claude-plugin/plugin.json", c.manifest);
    PluginDirProof p = ZolvanePluginDir(c.name, dir);
    EXPECT_EQ(p.Proven, c.proven) << c.name;
    EXPECT_EQ(p.Reason, c.reason) << c.name;
  }
}

TEST(NewestBackupCoveringPath, FirstRecordWithAFileInside) {
  std::vector<backups::BackupRecord> records(3);
  records[0].ID = "newest";
  records[0].Files = {{"a", "/elsewhere/x", "", 0, 0}};
  records[1].ID = "middle";
  records[1].Files = {{"a", "/home/u/.claudex/y", "", 0, 0}, {"b", "/home/u/.claude/z", "", 0, 0}};
  records[2].ID = "oldest";
  records[2].Files = {{"a", "/home/u/.claude/w", "", 0, 0}};
  BackupListFn list = [&](const ctx::Context&) -> Result<std::vector<backups::BackupRecord>> {
    return records;
  };
  auto got = NewestBackupCoveringPath(ctx::Context::Background(), "/home/u/.claude/", list);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->value_or(""), "middle");

  got = NewestBackupCoveringPath(ctx::Context::Background(), "/home/v", list);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());

  BackupListFn failing = [](const ctx::Context&) -> Result<std::vector<backups::BackupRecord>> {
    return Error::New("list broke");
  };
  EXPECT_EQ(NewestBackupCoveringPath(ctx::Context::Background(), "/x", failing).error().Message(),
            "list broke");
}

TEST(LoadDeclaredHooks, CommandsAndErrors) {
  TempDir tmp;
  WriteFile(tmp.Join("kit/hooks/hooks.json"), R"({"hooks":{
    "PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"node a.js"},{"command":""}]},
                  {"hooks":[{"command":"node"}]}],
    "Stop":[{"hooks":[{"type":"prompt"}]}]},"other":1})");
  auto got = LoadDeclaredHooks(tmp.Join("kit"));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<std::string>{"node a.js", "node"}));

  EXPECT_FALSE(LoadDeclaredHooks(tmp.Join("none")).ok());
  WriteFile(tmp.Join("bad/hooks/hooks.json"), R"({"hooks":{"Stop":{"hooks":[]}}})");
  auto bad = LoadDeclaredHooks(tmp.Join("bad"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("parse " + tmp.Join("bad") + "/hooks/hooks.json: ", 0), 0u)
      << bad.error().Message();
}

}  // namespace
}  // namespace zv::doctor
