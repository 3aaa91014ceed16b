#include "install/agentsettings/backup.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

#include "support/faults.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::agentsettings {
namespace {

using zv::testing::ReadFile;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

uint32_t Perm(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Pins the backup clock for the life of the object.
struct PinnedClock {
  explicit PinnedClock(std::chrono::system_clock::time_point t)
      : old(SwapBackupClock([t] { return t; })) {}
  ~PinnedClock() { SwapBackupClock(std::move(old)); }
  Clock old;
};

std::chrono::system_clock::time_point At(int64_t secs, int64_t nanos) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

TEST(BackupStamp, FixedWidthUTCWithNineDigitsOfNanoseconds) {
  EXPECT_EQ(BackupStamp(At(0, 0)), "19700101T000000.000000000Z");
  EXPECT_EQ(BackupStamp(At(1700000000, 5)), "20231114T221320.000000005Z");
  EXPECT_EQ(BackupStamp(At(1700000000, 123456789)).size(), 26u);
}

TEST(BackupExtension, FromTheLastDotOfTheLastComponent) {
  struct Case {
    std::string path, want;
  } cases[] = {{"/a/settings.json", ".json"}, {"/a.d/config", ""},        {"/a/.bashrc", ".bashrc"},
               {"x.tar.gz", ".gz"},           {"C:\\u\\c.toml", ".toml"}, {"/a/b/", ""}};
  for (const auto& c : cases) EXPECT_EQ(BackupExtension(c.path), c.want) << c.path;
}

TEST(BackupExistingPath, CopiesBytesUnderTheKindWithASortableName) {
  ScopedHome home;
  TempDir dir;
  const std::string src = dir.Join("settings.json");
  WriteFile(src, std::string("{\"a\":1}\n\0tail", 14));
  ::chmod(src.c_str(), 0644);
  auto copy = BackupExistingPath("", "hooks-json", "settings.json", src);
  ASSERT_TRUE(copy.ok()) << copy.error().Message();
  const std::string folder = home.zolvane_home() + "/backups/hooks-json";
  EXPECT_EQ(copy->rfind(folder + "/", 0), 0u) << *copy;
  EXPECT_TRUE(std::regex_match(copy->substr(folder.size() + 1),
                               std::regex(R"(settings\.json-\d{8}T\d{6}\.\d{9}Z\.json)")))
      << *copy;
  EXPECT_EQ(ReadFile(*copy), std::string("{\"a\":1}\n\0tail", 14));
  EXPECT_EQ(Perm(*copy), 0600u);
  EXPECT_EQ(Perm(folder), 0700u);
  EXPECT_EQ(ReadFile(src), std::string("{\"a\":1}\n\0tail", 14));
  EXPECT_EQ(Perm(src), 0644u);
}

TEST(BackupExistingPath, SameInstantTakesTheNextSuffix) {
  ScopedHome home;
  TempDir dir;
  WriteFile(dir.Join("config.toml"), "x = 1\n");
  WriteFile(dir.Join("noext"), "y");
  PinnedClock pin(At(1700000000, 0));
  auto a = BackupExistingPath("", "settings", "codex", dir.Join("config.toml"));
  auto b = BackupExistingPath("", "settings", "codex", dir.Join("config.toml"));
  auto c = BackupExistingPath("", "settings", "plain", dir.Join("noext"));
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(List(home.zolvane_home() + "/backups/settings"),
            (std::vector<std::string>{"codex-20231114T221320.000000000Z-1.toml",
                                      "codex-20231114T221320.000000000Z.toml",
                                      "plain-20231114T221320.000000000Z"}));
}

TEST(BackupExistingPath, ConcurrentCopiesOfOneInstantGetDistinctNames) {
  ScopedHome home;
  TempDir dir;
  WriteFile(dir.Join("f.json"), "{}");
  PinnedClock pin(At(1700000000, 7));
  std::vector<std::string> paths(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < paths.size(); ++i)
    threads.emplace_back([&, i] {
      auto r = BackupExistingPath("", "k", "f.json", dir.Join("f.json"));
      paths[i] = r.ok() ? *r : "error: " + r.error().Message();
    });
  for (auto& t : threads) t.join();
  std::set<std::string> unique(paths.begin(), paths.end());
  EXPECT_EQ(unique.size(), paths.size());
  for (const auto& p : paths) EXPECT_EQ(p.rfind("error", 0), std::string::npos) << p;
}

TEST(BackupExistingPath, GivesUpAfterABoundedNumberOfNames) {
  ScopedHome home;
  TempDir dir;
  WriteFile(dir.Join("f.json"), "{}");
  PinnedClock pin(At(1700000000, 0));
  const std::string folder = home.zolvane_home() + "/backups/k";
  const std::string stamp = "20231114T221320.000000000Z";
  WriteFile(folder + "/f-" + stamp + ".json", "");
  for (int i = 1; i < kMaxBackupNameAttempts; ++i)
    WriteFile(folder + "/f-" + stamp + "-" + std::to_string(i) + ".json", "");
  auto r = BackupExistingPath("", "k", "f", dir.Join("f.json"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("create k backup: ", 0), 0u) << r.error().Message();
}

TEST(BackupExistingPath, MissingSourceFailsAfterMakingTheFolder) {
  ScopedHome home;
  TempDir dir;
  auto r = BackupExistingPath("", "mcp-json", "x", dir.Join("absent.json"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("open mcp-json backup source: ", 0), 0u)
      << r.error().Message();
  EXPECT_TRUE(List(home.zolvane_home() + "/backups/mcp-json").empty());
  EXPECT_EQ(Perm(home.zolvane_home() + "/backups/mcp-json"), 0700u);
}

TEST(BackupExistingPath, FolderThatCannotBeMadeNamesTheKind) {
  ScopedHome home;
  TempDir dir;
  WriteFile(dir.Join("f"), "x");
  WriteFile(home.zolvane_home() + "/backups", "a file in the way");
  auto r = BackupExistingPath("", "config", "f", dir.Join("f"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("create config backup dir: ", 0), 0u);
}

TEST(BackupExistingPath, HomeOverrideThenTrimmedEnvironmentThenUserHome) {
  ScopedHome home;
  ScopedEnv env;
  TempDir dir, other;
  WriteFile(dir.Join("f"), "x");
  auto over = BackupExistingPath(other.path(), "k", "f", dir.Join("f"));
  ASSERT_TRUE(over.ok());
  EXPECT_EQ(over->rfind(other.path() + "/backups/k/f-", 0), 0u);

  env.Set("ZOLVANE_HOME", "  " + other.Join("zh") + "  ");
  auto trimmed = BackupExistingPath("   ", "k", "f", dir.Join("f"));
  ASSERT_TRUE(trimmed.ok()) << trimmed.error().Message();
  EXPECT_EQ(trimmed->rfind(other.Join("zh") + "/backups/k/f-", 0), 0u) << *trimmed;

  env.Unset("ZOLVANE_HOME");
  auto fallback = BackupExistingPath("", "k", "f", dir.Join("f"));
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback->rfind(home.home() + "/.zolvane/backups/k/f-", 0), 0u);

  env.Unset("HOME");
  auto none = BackupExistingPath("", "k", "f", dir.Join("f"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message().rfind("resolve zolvane home: ", 0), 0u);
}

TEST(BackupExistingPath, WriteFailureLeavesThePartialCopy) {
  ScopedHome home;
  TempDir dir;
  WriteFile(dir.Join("f.json"), "{}");
  zv::testing::ScopedFault fault(std::string(kBackupFaultCreated) + "=fail");
  auto r = BackupExistingPath("", "k", "f.json", dir.Join("f.json"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("write k backup: ", 0), 0u) << r.error().Message();
  EXPECT_EQ(List(home.zolvane_home() + "/backups/k").size(), 1u);
  EXPECT_EQ(ReadFile(dir.Join("f.json")), "{}");
}

}  // namespace
}  // namespace zv::agentsettings
