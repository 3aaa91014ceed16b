#include "install/agentsettings/editor.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "install/agentsettings/backup.h"
#include "platform/fsutil/atomic.h"
#include "support/child.h"
#include "support/faults.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::agentsettings {
namespace {

using zv::testing::ReadFile;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// A JSON object text of exactly n bytes.
std::string ObjectOfSize(size_t n) {
  std::string head = "{\"pad\":\"";
  std::string tail = "\"}";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

struct Editor : ::testing::Test {
  ScopedHome home;
  ScopedEnv env;
  std::string claude() const { return home.home() + "/.claude/settings.json"; }
  std::string codex() const { return home.home() + "/.codex/config.toml"; }
  std::string backups() const { return home.zolvane_home() + "/backups/settings"; }
  void SetUp() override { env.Unset("ZOLVANE_CLAUDE_HOME"); }
};

TEST_F(Editor, ListsBothFilesInOrderWithTheirState) {
  auto files = ::zv::agentsettings::List();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].ID, "claude-code");
  EXPECT_EQ(files[0].Runtime, "claude-code");
  EXPECT_EQ(files[0].Label, "Claude Code settings");
  EXPECT_EQ(files[0].Path, claude());
  EXPECT_FALSE(files[0].Exists);
  EXPECT_EQ(files[0].ModifiedAt, "");
  EXPECT_EQ(files[0].LoadError, "");
  EXPECT_EQ(files[1].ID, "codex");
  EXPECT_EQ(files[1].Label, "Codex config");
  EXPECT_EQ(files[1].Path, codex());

  WriteFile(claude(), "{\"a\": [1, 2]");  // invalid: shown with its content and the reason
  WriteFile(codex(), "model = \"o3\"\n");
  files = ::zv::agentsettings::List();
  EXPECT_TRUE(files[0].Exists);
  EXPECT_EQ(files[0].Content, "{\"a\": [1, 2]");
  EXPECT_EQ(files[0].LoadError.rfind("settings JSON is invalid: json: ", 0), 0u)
      << files[0].LoadError;
  EXPECT_TRUE(files[1].Exists);
  EXPECT_EQ(files[1].SizeBytes, 13);
  EXPECT_EQ(files[1].Content, "model = \"o3\"\n");
  EXPECT_EQ(files[1].LoadError, "");
  EXPECT_TRUE(
      std::regex_match(files[1].ModifiedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << files[1].ModifiedAt;
  EXPECT_EQ(files[1].Fingerprint.size(), 64u);
}

TEST_F(Editor, ListShowsOversizedFilesWithoutContent) {
  WriteFile(claude(), ObjectOfSize(kMaxSettingsBytes + 1));
  auto f = ::zv::agentsettings::List()[0];
  EXPECT_TRUE(f.Exists);
  EXPECT_EQ(f.SizeBytes, static_cast<int64_t>(kMaxSettingsBytes + 1));
  EXPECT_FALSE(f.ModifiedAt.empty());
  EXPECT_EQ(f.Content, "");
  EXPECT_EQ(f.LoadError, "settings file exceeds 1048576 bytes");
}

// zv's own variable is trimmed; Codex's is taken as codex takes it, as set.
TEST_F(Editor, HomesComeFromTheEnvironment) {
  env.Set("ZOLVANE_CLAUDE_HOME", "  " + home.home() + "/alt  ");
  env.Set("CODEX_HOME", " " + home.home() + "/cx ");
  auto files = ::zv::agentsettings::List();
  EXPECT_EQ(files[0].Path, home.home() + "/alt/settings.json");
  EXPECT_EQ(files[1].Path, " " + home.home() + "/cx /config.toml");
  env.Unset("HOME");
  files = ::zv::agentsettings::List();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].ID, "settings");
  EXPECT_EQ(files[0].Runtime, "unknown");
  EXPECT_EQ(files[0].Label, "Settings");
  EXPECT_EQ(files[0].LoadError.rfind("resolve home dir: ", 0), 0u);
}

TEST_F(Editor, ValidateChecksContentByFormat) {
  struct Case {
    std::string id, content;
    bool valid;
    std::string message;  // prefix
  } cases[] = {
      {"claude-code", "{\"model\": \"x\"}", true, ""},
      {"claude-code", "null", false, "settings JSON must be an object"},
      {"claude-code", "[1]", false, "settings JSON is invalid: json: cannot unmarshal array"},
      {"claude-code", "", false, "settings JSON is invalid: json: "},
      {"claude-code", "{} x", false, "settings JSON is invalid: json: "},
      {"claude-code", ObjectOfSize(kMaxSettingsBytes), true, ""},
      {"claude-code", ObjectOfSize(kMaxSettingsBytes + 1), false,
       "settings content exceeds 1048576 bytes"},
      {"codex", "", true, ""},
      {"codex", "[a]\nb = 1\n", true, ""},
      {"codex", "a = ", false, "config TOML is invalid: toml: "},
      {"codex", "a = 1\na = 2\n", false, "config TOML is invalid: toml: "},
  };
  for (const auto& c : cases) {
    auto v = Validate(c.id, c.content);
    ASSERT_TRUE(v.ok()) << v.error().Message();
    EXPECT_EQ(v->Valid, c.valid) << c.content.substr(0, 40);
    EXPECT_EQ(v->Message.rfind(c.message, 0), 0u) << v->Message;
    if (c.valid) {
      EXPECT_EQ(v->Message, "");
    }
  }
  auto unknown = Validate("vim", "{}");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "unknown settings file \"vim\"");
}

TEST_F(Editor, SaveCreatesAMissingFileWithoutBackup) {
  auto r = Save("", "codex", "");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->Saved);
  EXPECT_EQ(r->BackupPath, "");
  EXPECT_EQ(ReadFile(codex()), "");
  EXPECT_TRUE(r->file.Exists);
  EXPECT_EQ(r->file.SizeBytes, 0);
  EXPECT_TRUE(List(backups()).empty());
}

TEST_F(Editor, SaveBacksUpTheOldFileAndReplacesIt) {
  WriteFile(codex(), "model = \"old\"\n");
  const std::string content = "model = \"new\"\n";
  auto r = Save("", "codex", content);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(ReadFile(codex()), content);
  EXPECT_EQ(r->file.Content, content);
  ASSERT_FALSE(r->BackupPath.empty());
  EXPECT_EQ(r->BackupPath.rfind(backups() + "/codex-", 0), 0u) << r->BackupPath;
  EXPECT_EQ(r->BackupPath.substr(r->BackupPath.size() - 5), ".toml");
  EXPECT_EQ(ReadFile(r->BackupPath), "model = \"old\"\n");
  struct stat st;
  ASSERT_EQ(::stat(codex().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto big = Save("", "claude-code", ObjectOfSize(kMaxSettingsBytes));
  ASSERT_TRUE(big.ok()) << big.error().Message();
  EXPECT_EQ(ReadFile(claude()).size(), kMaxSettingsBytes);
}

TEST_F(Editor, RefusedSavesLeaveTheFileAsItWas) {
  WriteFile(claude(), "{\"keep\": true}\n");
  const std::string fp = ::zv::agentsettings::List()[0].Fingerprint;
  WriteFile(claude(), "{\"keep\": \"edited elsewhere\"}\n");
  struct Case {
    std::string id, content, fingerprint, message;
    bool changed;
  } cases[] = {
      {"vim", "{}", "",
       "agentsettings: save rejected before any write was attempted: unknown "
       "settings file \"vim\"",
       false},
      {"claude-code", "null", "",
       "agentsettings: save rejected before any write was attempted: "
       "settings JSON must be an object",
       false},
      {"claude-code", ObjectOfSize(kMaxSettingsBytes + 1), "",
       "agentsettings: save rejected before any write was attempted: settings content exceeds "
       "1048576 bytes",
       false},
      {"claude-code", "{}", fp,
       "agentsettings: save rejected before any write was attempted: " + claude() +
           " changed since it was read",
       true},
  };
  for (const auto& c : cases) {
    auto r = Save("", c.id, c.content, c.fingerprint);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().Message().rfind(c.message, 0), 0u) << r.error().Message();
    EXPECT_TRUE(errors::Is(r.error(), ErrSaveRejected()));
    EXPECT_EQ(errors::Is(r.error(), ErrSettingsChanged()), c.changed);
    EXPECT_EQ(ReadFile(claude()), "{\"keep\": \"edited elsewhere\"}\n");
  }
  EXPECT_TRUE(List(backups()).empty());
  // With the fingerprint of what is there now, the save goes through.
  auto ok = Save("", "claude-code", "{}", ::zv::agentsettings::List()[0].Fingerprint);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ReadFile(claude()), "{}");
}

TEST_F(Editor, FailedWriteKeepsTheOldFileAndItsBackup) {
  WriteFile(claude(), "{\"old\": 1}");
  for (std::string point :
       {std::string(kSaveFaultBeforeWrite), std::string(fsutil::kAtomicFaultPoints[1]),
        std::string(fsutil::kAtomicFaultPoints[3])}) {
    zv::testing::ScopedFault fault(point + "=fail");
    auto r = Save("", "claude-code", "{\"new\": 2}");
    ASSERT_FALSE(r.ok()) << point;
    EXPECT_FALSE(errors::Is(r.error(), ErrSaveRejected()));
    EXPECT_EQ(r.error().Message().rfind("write settings file: ", 0), 0u) << r.error().Message();
    EXPECT_EQ(ReadFile(claude()), "{\"old\": 1}") << point;
  }
  auto copies = List(backups());
  ASSERT_EQ(copies.size(), 3u);
  for (const auto& c : copies) EXPECT_EQ(ReadFile(backups() + "/" + c), "{\"old\": 1}");
  EXPECT_EQ(List(home.home() + "/.claude"), std::vector<std::string>{"settings.json"});
}

TEST_F(Editor, CrashDuringSaveLeavesOldOrNewContent) {
  const std::string old_text = "{\"old\": 1}";
  const std::string new_text = "{\"new\": 2}";
  std::vector<std::string> points = {kBackupFaultCopied, kSaveFaultBeforeWrite};
  for (const char* p : fsutil::kAtomicFaultPoints) points.push_back(p);
  for (const std::string& point : points) {
    WriteFile(claude(), old_text);
    zv::testing::ScopedFault fault(point + "=kill");
    auto status =
        zv::testing::RunInChild([&] { return Save("", "claude-code", new_text).ok() ? 0 : 1; });
    EXPECT_TRUE(status.signaled) << point;
    std::string now = ReadFile(claude());
    EXPECT_TRUE(now == old_text || now == new_text) << point << ": " << now;
  }
}

}  // namespace
}  // namespace zv::agentsettings
