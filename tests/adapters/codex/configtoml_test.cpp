/*
 * Pins down how the adapter edits a user's Codex config.toml: which lines it may add or remove,
 * and when it must leave the file as it is. Pure text functions come first, as tables of input and
 * expected text: StripFencedBlock takes out a fenced block, and EnsureManagedFeatureHooks adds the
 * hooks switch and reports a state. The later tests run the merge and write functions on real
 * files in a temporary folder and check the returned warning or error as well as what is left on
 * disk. The fences tie the two halves together, because they mark the lines an uninstall may
 * strip.
 */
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

// StripFencedBlock takes its fences as arguments, so these tests choose a pair of their own. The
// text must match the whole line, as the case with a fence behind other text shows.
const char* kStart = "# --- zv-managed-agents-guard-start ---";
const char* kEnd = "# --- zv-managed-agents-guard-end ---";

// The function returns the remaining text and whether a fence was found. The flag matters for the
// unterminated case, where true comes back although no complete block was there.
TEST(CodexConfigToml, StripFencedBlockKeepsTheUsersLines) {
  struct Case {
    const char* label;
    std::string text;
    std::string want;
    bool found;
  };
  const std::string s = std::string(kStart) + "\n";
  const std::string e = std::string(kEnd) + "\n";
  // Blank lines around a block must not pile up: in the first case one stands before the block and
  // one after it, and a single one is left between `a = 1` and `[x]`. A start fence without its
  // end costs only its own line, since cutting through to the end of the file would take the
  // user's `b = 2` with it. The last case keeps the CRLF endings of the lines that stay.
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

// Three outcomes are told apart besides Managed: UserOn and UserOff when the user has set the
// switch, in a table or as a dotted key, and Unplaceable when no separate line can carry it. In
// those three the text must come back unchanged.
TEST(CodexConfigToml, FeatureHooksSwitchedOnOnlyInLinesThisSystemOwns) {
  // The whole block brings its own [features] header, so it fits only where the file has no such
  // table yet; TOML forbids defining a table twice.
  const std::string block = std::string(kFeaturesStartFence) + "\n[features]\nhooks = true\n" +
                            std::string(kFeaturesEndFence) + "\n";
  // The short form has no header, because the line joins a table or a run of root keys that the
  // user already has.
  auto fenced = [](const char* line) {
    return std::string(kFeaturesStartFence) + "\n" + line + "\n" + std::string(kFeaturesEndFence) +
           "\n";
  };
  using S = FeatureHooksState;
  struct Case {
    const char* label;
    std::string text;
    std::string want;
    S state;
  };
  // Position decides what a TOML key means. In the dotted case the fenced `features.hooks = true`
  // goes in before `[x]`, since after that header it would become a key of x. An inline table is
  // closed to additions from outside, so that input stays as written. An old standalone block is
  // moved behind `model = 1`, while an old fenced line inside the user's own table keeps its
  // place.
  const std::vector<Case> cases = {
      {"the user's false stays, comment and all", "[features]\nhooks = false # off\nother = 1\n",
       "[features]\nhooks = false # off\nother = 1\n", S::UserOff},
      {"the user's true needs nothing", "[features]\nhooks = true\n", "[features]\nhooks = true\n",
       S::UserOn},
      {"the user's dotted false stays", "features.hooks = false\nmodel = 1\n",
       "features.hooks = false\nmodel = 1\n", S::UserOff},
      {"the user's table gains fenced lines after its last setting",
       "[features]\nother = 1\n\n[model]\nx = 1\n",
       "[features]\nother = 1\n" + fenced("hooks = true") + "\n[model]\nx = 1\n", S::Managed},
      {"the table ends where a managed block or the next table's comment begins",
       "[features]\napps = true\n# mine\n\n# --- zv-managed-mcp-runtime-start ---\n[mcp_servers.x]\n"
       "# --- zv-managed-mcp-runtime-end ---\n",
       "[features]\napps = true\n" + fenced("hooks = true") +
           "# mine\n\n# --- zv-managed-mcp-runtime-start ---\n[mcp_servers.x]\n"
           "# --- zv-managed-mcp-runtime-end ---\n",
       S::Managed},
      {"an empty last table", "a = 1\n[features]\n", "a = 1\n[features]\n" + fenced("hooks = true"),
       S::Managed},
      {"dotted root keys gain a fenced dotted line", "features.web = false\r\nmodel = 1\r\n[x]\n",
       "features.web = false\r\nmodel = 1\r\n" + fenced("features.hooks = true") + "[x]\n",
       S::Managed},
      {"an inline table is left as written", "features = { web = true }\n",
       "features = { web = true }\n", S::Unplaceable},
      {"no setting appends the managed block", "model = \"o3\"\n", "model = \"o3\"\n\n" + block,
       S::Managed},
      {"an empty file is the block alone", "", block, S::Managed},
      {"an old managed block moves to the end", block + "model = 1\n", "model = 1\n\n" + block,
       S::Managed},
      {"an old block in the user's table stays where it is",
       "[features]\nother = 1\n" + fenced("hooks = true") + "[x]\n",
       "[features]\nother = 1\n" + fenced("hooks = true") + "[x]\n", S::Managed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The second argument is the ensure flag, which lets the function add the switch where none
    // exists; the last check of this test passes false to the normalizing function instead.
    FeatureHooksEdit got = EnsureManagedFeatureHooks(c.text, true);
    EXPECT_EQ(got.text, c.want);
    EXPECT_EQ(got.state, c.state);
    // What an uninstall strips gives back the user's bytes.
    if (c.state == S::Managed && c.text.find(kFeaturesStartFence) == std::string::npos) {
      // The round trip is checked only for inputs without a managed fence. An input that already
      // holds a block could not come back whole, because stripping removes that block too.
      EXPECT_EQ(StripFencedBlock(got.text, kFeaturesStartFence, kFeaturesEndFence).first, c.text);
    }
  }
  // Without the ensure flag and without a managed block nothing is added.
  EXPECT_EQ(NormalizeManagedFeatureHooks("model = 1\n", false), "model = 1\n");
}

// A successful merge returns a warning text, and an empty one means the switch is on. A switch the
// user turned off is therefore a success with a warning, while a file that does not parse is an
// error.
TEST(CodexConfigToml, MergeFeaturesWritesValidTomlOrNothing) {
  TempDir dir;
  const std::string root = dir.Join(".codex");
  const std::string config = root + "/config.toml";
  const ctx::Context bg = ctx::Context::Background();
  auto merged = MergeFeaturesToml(bg, root);
  ASSERT_TRUE(merged.ok()) << merged.error().Message();
  EXPECT_EQ(*merged, "");
  EXPECT_EQ(ReadFile(config), std::string(kFeaturesStartFence) + "\n[features]\nhooks = true\n" +
                                  std::string(kFeaturesEndFence) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, so only the permissions are compared: the new
  // file is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The user's own switch, or a form no line can join: kept, with the
  // warning that the kit's hooks stay off.
  struct Case {
    const char* text;
    const char* warning;
  };
  // Only the start of each warning is given here; `rfind(text, 0) == 0` tests for a prefix. The
  // path of the config file is looked for separately.
  for (const Case& c : {Case{"[features]\nhooks = false  # not yet\n",
                             "codex: hooks disabled in config.toml: kit hooks not enabled ("},
                        Case{"features = { web = true }\n", "codex: kit hooks not enabled: "}}) {
    SCOPED_TRACE(c.text);
    WriteFile(config, c.text);
    auto kept = MergeFeaturesToml(bg, root);
    ASSERT_TRUE(kept.ok()) << kept.error().Message();
    EXPECT_EQ(kept->rfind(c.warning, 0), 0u) << *kept;
    EXPECT_NE(kept->find(config), std::string::npos) << *kept;
    EXPECT_EQ(ReadFile(config), c.text);
  }

  // A file that is not TOML is the user's to fix: named with its line.
  const std::string broken = "model = \"o3\"\n[features\nhooks = true\n";
  WriteFile(config, broken);
  auto refused = MergeFeaturesToml(bg, root);
  ASSERT_FALSE(refused.ok());
  const std::string msg = refused.error().Message();
  EXPECT_EQ(msg.rfind("codex: your Codex config " + config + " is not valid TOML (line 2, ", 0), 0u)
      << msg;
  // The message must blame the user's file, not text the adapter produced, so the word for the
  // latter may not appear.
  EXPECT_EQ(msg.find("generated"), std::string::npos) << msg;
  EXPECT_EQ(ReadFile(config), broken);
}

// A config.toml that is there but cannot be opened: a socket, which no
// user can open for reading.
bool PlantUnreadable(const std::string& path) {
  // bind creates the socket's entry but not the folders above it.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a fixed array. A path as long as the array would leave no room for the closing
  // zero byte, so it is turned down here and the caller's assertion stops the test.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  // Closing the descriptor does not remove the entry that bind made, so the path stays a socket
  // after the return.
  return ok;
}

TEST(CodexConfigToml, ConfigThatCannotBeReadIsNotReplaced) {
  const ctx::Context bg = ctx::Context::Background();
  struct Case {
    const char* label;
    // The two merges return different result types; each lambda reduces its own to an Error, which
    // is empty on success.
    std::function<Error(const std::string& root)> merge;
  };
  const std::vector<Case> cases = {
      {"features switch",
       [&](const std::string& root) {
         auto r = MergeFeaturesToml(bg, root);
         return r.ok() ? Error() : r.error();
       }},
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
    // Each case needs its own folder, since bind fails on a path that already exists.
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
    // A write through a temporary file and a rename would succeed even over a socket, but it would
    // leave a different inode. Comparing the numbers catches that.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(S_ISSOCK(after.st_mode));
  }
}

TEST(CodexConfigToml, ValidatedWriteRefusesBrokenText) {
  TempDir dir;
  const ctx::Context bg = ctx::Context::Background();
  // The array is never closed, so the text cannot parse. The write must fail before anything
  // appears at the target path.
  Error err = WriteConfigTomlFileTracked(bg, dir.path(), dir.Join("config.toml"), "a = [\n", 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind(dir.Join("config.toml") + " is invalid TOML: ", 0), 0u)
      << err.Message();
  EXPECT_FALSE(std::filesystem::exists(dir.Join("config.toml")));
}

}  // namespace
}  // namespace zv::codex
