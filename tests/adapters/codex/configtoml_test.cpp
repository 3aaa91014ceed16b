#include "adapters/codex/configtoml.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "adapters/codex/agents.h"
#include "adapters/codex/outputs.h"
#include "base/ctx/context.h"
#include "support/testenv.h"

namespace zv::codex {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

const char* kStart = "# --- zv-managed-agents-guard-start ---";
const char* kEnd = "# --- zv-managed-agents-guard-end ---";

TEST(CodexConfigToml, StripFencedBlockKeepsTheUsersLines) {
  struct Case {
    const char* label;
    std::string text;
    std::string want;
    bool found;
  };
  const std::string s = std::string(kStart) + "\n";
  const std::string e = std::string(kEnd) + "\n";
  const std::vector<Case> cases = {
      {"between a line and a header", "a = 1\n\n" + s + "x = 2\n" + e + "\n[x]\n",
       "a = 1\n\n[x]\n", true},
      {"at the end leaves no trailing blank line", "a = 1\n\n" + s + "x = 2\n" + e, "a = 1\n",
       true},
      {"unterminated start removes only its line", "a = 1\n" + s + "b = 2\n", "a = 1\nb = 2\n",
       true},
      {"a fence behind other text is no fence", "k = 1 " + s, "k = 1 " + s, false},
      {"a byte-order mark stays", "\xEF\xBB\xBF" + s + "x = 1\n" + e + "a = 1\n",
       "\xEF\xBB\xBF" "a = 1\n", true},
      {"CRLF lines", "a = 1\r\n\r\n" + std::string(kStart) + "\r\nx = 2\r\n" + kEnd + "\r\n",
       "a = 1\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto [got, found] = StripFencedBlock(c.text, kStart, kEnd);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(found, c.found);
  }
}

TEST(CodexConfigToml, FeatureHooksSwitchedOnWhereTheUserKeepsIt) {
  const std::string block = std::string(kFeaturesStartFence) + "\n[features]\nhooks = true\n" +
                            std::string(kFeaturesEndFence) + "\n";
  struct Case {
    const char* label;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"table line replaced, trailing comment dropped",
       "[features]\nhooks = false # off\nother = 1\n", "[features]\nhooks = true\nother = 1\n"},
      {"table without the line gains it before the next header",
       "[features]\nother = 1\n[model]\nx = 1\n",
       "[features]\nother = 1\nhooks = true\n[model]\nx = 1\n"},
      {"last table ending in a newline", "[features]\nother = 1\n",
       "[features]\nother = 1\n\nhooks = true"},
      {"dotted root key keeps its indentation and CR", "  features.hooks = false\r\nmodel = 1\r\n",
       "  features.hooks = true\r\nmodel = 1\r\n"},
      {"no setting appends the managed block", "model = \"o3\"\n", "model = \"o3\"\n\n" + block},
      {"an empty file is the block alone", "", block},
      {"an old managed block moves to the end", block + "model = 1\n", "model = 1\n\n" + block},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(NormalizeManagedFeatureHooks(c.text, true), c.want);
  }
  // Without the ensure flag and without a managed block nothing is added.
  EXPECT_EQ(NormalizeManagedFeatureHooks("model = 1\n", false), "model = 1\n");
}

TEST(CodexConfigToml, MergeFeaturesWritesValidTomlOrNothing) {
  TempDir dir;
  const std::string root = dir.Join(".codex");
  const ctx::Context bg = ctx::Context::Background();
  ASSERT_FALSE(MergeFeaturesToml(bg, root));
  EXPECT_EQ(ReadFile(root + "/config.toml"),
            std::string(kFeaturesStartFence) + "\n[features]\nhooks = true\n" +
                std::string(kFeaturesEndFence) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((root + "/config.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An inline features table would be defined twice: refused, file kept.
  const std::string inline_table = "features = { web = true }\n";
  WriteFile(root + "/config.toml", inline_table);
  Error err = MergeFeaturesToml(bg, root);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("codex emitter: generated config.toml features block is malformed: "),
            std::string::npos)
      << err.Message();
  EXPECT_EQ(ReadFile(root + "/config.toml"), inline_table);
}

// A config.toml that is there but cannot be opened: a socket, which no
// user can open for reading.
bool PlantUnreadable(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(CodexConfigToml, ConfigThatCannotBeReadIsNotReplaced) {
  const ctx::Context bg = ctx::Context::Background();
  struct Case {
    const char* label;
    std::function<Error(const std::string& root)> merge;
  };
  const std::vector<Case> cases = {
      {"features switch", [&](const std::string& root) { return MergeFeaturesToml(bg, root); }},
      {"agents block",
       [&](const std::string& root) {
         auto r = MergeConfigToml(bg, root, "guard",
                                  {"[agents.a]\ndescription = \"a\"\nconfig_file = "
                                   "\"agents/a.toml\"\n"},
                                  {});
         return r.ok() ? Error() : r.error();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string root = dir.Join(".codex");
    const std::string config = root + "/config.toml";
    ASSERT_TRUE(PlantUnreadable(config)) << config;
    struct stat before {};
    ASSERT_EQ(::lstat(config.c_str(), &before), 0);
    Error err = c.merge(root);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("codex emitter: read config.toml: "), std::string::npos)
        << err.Message();
    struct stat after {};
    ASSERT_EQ(::lstat(config.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(S_ISSOCK(after.st_mode));
  }
}

TEST(CodexConfigToml, ValidatedWriteRefusesBrokenText) {
  TempDir dir;
  const ctx::Context bg = ctx::Context::Background();
  Error err = WriteConfigTomlFileTracked(bg, dir.path(), dir.Join("config.toml"), "a = [\n", 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind(dir.Join("config.toml") + " is invalid TOML: ", 0), 0u)
      << err.Message();
  EXPECT_FALSE(std::filesystem::exists(dir.Join("config.toml")));
}

}  // namespace
}  // namespace zv::codex
