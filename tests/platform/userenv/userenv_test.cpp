/*
 * Checks how the home folder is found and how a setting is looked up, first in the process
 * environment and then in the .env file of that folder. An Env takes its process lookup as a
 * function, so most tests pass a map instead of changing the real environment. The file is read on
 * the first miss and its values are kept for the life of the Env. A file that is too large,
 * irregular or reached through a relative home counts as having no values.
 */
#include "platform/userenv/userenv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::userenv {
namespace {

using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// The map is captured by value, so the returned function does not depend on the argument's
// lifetime. An absent key gives nullopt, which differs from a key with a blank value.
Lookup MapLookup(std::map<std::string, std::string> m) {
  return [m](const std::string& k) -> std::optional<std::string> {
    auto it = m.find(k);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Home, ZolvaneHomeMustBeAbsolute) {
  ScopedHome home;
  ScopedEnv env;
  env.Set("ZOLVANE_HOME", "/abs/zv home");
  EXPECT_EQ(*Home(), "/abs/zv home");
  // The value is not trimmed before the check, so a leading space makes " /abs" an error. Spaces
  // alone are also refused, whereas the empty string below counts as unset.
  for (const char* bad : {"relative/home", "./x", "   ", " /abs"}) {
    env.Set("ZOLVANE_HOME", bad);
    auto r = Home();
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), "ZOLVANE_HOME must be an absolute path");
  }
  env.Set("ZOLVANE_HOME", "");
  EXPECT_EQ(*Home(), home.home() + "/.zolvane");
  env.Unset("ZOLVANE_HOME");
  EXPECT_EQ(*Home(), home.home() + "/.zolvane");
  // With neither variable set there is nothing to derive a folder from, and Home must return an
  // error rather than a relative path.
  env.Unset("HOME");
  EXPECT_FALSE(Home().ok());
}

TEST(Env, PrefersNonBlankProcessValueThenDotenv) {
  TempDir home;
  WriteFile(home.Join(".env"),
            "API_KEY=from-file\nBLANKED=file-value\nPADDED='  spaced  '\nEMPTYQ=''\n");
  // API_KEY shows that the process value wins and is trimmed. BLANKED holds only spaces, so the
  // lookup goes on to the file. PADDED is trimmed too, although its quotes protect the spaces in
  // the file.
  Env env(home.path(), MapLookup({{"API_KEY", "  from-env  "}, {"BLANKED", "   "}}));
  EXPECT_EQ(env.Get("API_KEY"), "from-env");
  EXPECT_EQ(env.Get("BLANKED"), "file-value");
  EXPECT_EQ(env.Get("PADDED"), "spaced");
  EXPECT_EQ(env.Get("EMPTYQ"), "");
  EXPECT_EQ(env.Get("MISSING"), "");
  EXPECT_EQ(Get(nullptr, "API_KEY"), "");
  EXPECT_EQ(Get(&env, "API_KEY"), "from-env");
}

TEST(Env, LoadsTheFileOnceOnFirstMiss) {
  TempDir home;
  WriteFile(home.Join(".env"), "A=1\n");
  Env env(home.path(), MapLookup({}));
  EXPECT_EQ(env.Get("A"), "1");
  // The rewrite comes after the first load, so this Env keeps A=1 and does not see B. A new Env
  // reads the file again.
  WriteFile(home.Join(".env"), "A=2\nB=3\n");
  EXPECT_EQ(env.Get("A"), "1");
  EXPECT_EQ(env.Get("B"), "");
  Env fresh(home.path(), MapLookup({}));
  EXPECT_EQ(fresh.Get("B"), "3");
}

TEST(Env, ConcurrentFirstLookupsSeeOneLoad) {
  TempDir home;
  WriteFile(home.Join(".env"), "K=v\n");
  Env env(home.path(), MapLookup({}));
  std::vector<std::future<std::string>> f;
  // Eight lookups may race to trigger the first load. Each must wait for the finished values; one
  // that saw a half-done load would return an empty string.
  for (int i = 0; i < 8; ++i)
    f.push_back(std::async(std::launch::async, [&] { return env.Get("K"); }));
  for (auto& x : f) EXPECT_EQ(x.get(), "v");
}

TEST(Env, NoFallbackForRelativeOrEmptyHome) {
  TempDir dir;
  WriteFile(dir.Join(".env"), "K=v\n");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // Moving into the folder that holds .env means a relative path would find the file, so an empty
  // result proves the home was refused. The working directory belongs to the whole process and is
  // put back at the end.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  EXPECT_EQ(Env("", MapLookup({})).Get("K"), "");
  EXPECT_EQ(Env(".", MapLookup({})).Get("K"), "");
  ASSERT_EQ(::chdir(cwd), 0);
}

TEST(Env, SizeLimitIsOneMebibyte) {
  TempDir home;
  const std::string line = "K=v\n";
  // 4 bytes for the K line, 1048571 filler characters and a final newline make exactly 1048576.
  std::string exact = line + std::string(1048576 - line.size() - 1, '#') + "\n";
  ASSERT_EQ(exact.size(), 1048576u);
  // The filler is one comment line; K is read.
  WriteFile(home.Join(".env"), exact);
  EXPECT_EQ(Env(home.path(), MapLookup({})).Get("K"), "v");
  // One byte over the limit drops the whole file: K is on the first line and is still not found.
  WriteFile(home.Join(".env"), exact + "#");
  EXPECT_EQ(Env(home.path(), MapLookup({})).Get("K"), "");
}

TEST(Env, IrregularFilesGiveNoFallbackWithoutHanging) {
  TempDir home;
  TempDir elsewhere;
  WriteFile(elsewhere.Join("real.env"), "K=through-link\n");

  // A folder.
  ASSERT_EQ(::mkdir(home.Join(".env").c_str(), 0700), 0);
  EXPECT_EQ(Env(home.path(), MapLookup({})).Get("K"), "");
  ASSERT_EQ(::rmdir(home.Join(".env").c_str()), 0);

  // A link to a readable file is not followed.
  ASSERT_EQ(::symlink(elsewhere.Join("real.env").c_str(), home.Join(".env").c_str()), 0);
  EXPECT_EQ(Env(home.path(), MapLookup({})).Get("K"), "");
  ASSERT_EQ(::unlink(home.Join(".env").c_str()), 0);

  // A pipe with no writer: opening it for reading would block forever.
  ASSERT_EQ(::mkfifo(home.Join(".env").c_str(), 0600), 0);
  // The read runs on its own thread so that the wait for it can be limited to five seconds.
  auto result =
      std::async(std::launch::async, [&] { return Env(home.path(), MapLookup({})).Get("K"); });
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "reading a FIFO .env hung";
  EXPECT_EQ(result.get(), "");
  EXPECT_FALSE(ReadBounded(home.Join(".env")).has_value());
  EXPECT_FALSE(ReadBounded(home.Join("missing")).has_value());
}

// New wires an Env to the real process environment. The second lookup uses a newly made Env after
// the variable is gone and so falls back to the file.
TEST(New, UsesTheProcessEnvironment) {
  TempDir home;
  ScopedEnv env;
  WriteFile(home.Join(".env"), "ZV_TEST_USERENV_X=file\n");
  env.Set("ZV_TEST_USERENV_X", "process");
  auto e = New(home.path());
  EXPECT_EQ(e->Get("ZV_TEST_USERENV_X"), "process");
  env.Unset("ZV_TEST_USERENV_X");
  EXPECT_EQ(New(home.path())->Get("ZV_TEST_USERENV_X"), "file");
}

}  // namespace
}  // namespace zv::userenv
