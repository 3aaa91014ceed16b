/*
 * Tests the removal of legacy Quillmere hooks and status lines from Claude settings, plus the
 * observed deletion of single files. Clean-up first works on decoded settings in memory, and the
 * file-level functions wrap it with reading, an input check, writing and notices to the mutation
 * observer. Hook commands are recognised by the script names they run, which the fixture supplies.
 * User entries, large numbers and files without residue have to come through unharmed.
 */
#include "adapters/claude_code/plugin_residue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "adapters/claude_code/plugin_activation_files.h"
#include "adapters/claude_code/residue.h"
#include "adapters/framework/observer.h"
#include "support/dirlist.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

using zv::testing::PathExists;

class ResidueRemovalTest : public ::testing::Test {
 protected:
  // The list of names is shared by the whole process, so TearDown must clear it or later tests
  // would see these scripts as shipped.
  void SetUp() override { SetShippedHookScriptNamesForTesting({"qm-session.cjs", "qm-guard.sh"}); }
  void TearDown() override { SetShippedHookScriptNamesForTesting({}); }
  TempDir dir;
  std::string path = dir.Join("settings.json");
};

// Removal works from the inside out: a matching command goes, then its group if nothing else is in
// it, then the event, then "hooks". A group with a user's description is kept, merely without its
// hooks list. For the status line, "~/.claude/statusline.cjs" matches while a bare "statusline.js"
// does not.
TEST_F(ResidueRemovalTest, CleanupCases) {
  struct Case {
    std::string name, in, out;
    // The top-level settings that were changed, in name order: "hooks" comes before "statusLine"
    // even where the input has them the other way round.
    std::vector<std::string> keys;
  } cases[] = {
      {"sole legacy group drops the event and hooks",
       R"({"a":1,"hooks":{"Stop":[{"hooks":[{"type":"command","command":"node ~/.claude/hooks/qm-session.cjs"}]}]}})",
       R"({"a":1})", {"hooks"}},
      {"user entry stays in its place",
       R"({"hooks":{"Stop":[{"matcher":"x","hooks":[{"command":"node ~/.claude/hooks/qm-session.cjs"},{"command":"mine.sh"}]}]}})",
       R"({"hooks":{"Stop":[{"matcher":"x","hooks":[{"command":"mine.sh"}]}]}})", {"hooks"}},
      {"a described group stays without hooks",
       R"({"hooks":{"Stop":[{"description":"d","hooks":[{"command":"bash .claude/hooks/qm-guard.sh"}]}]}})",
       R"({"hooks":{"Stop":[{"description":"d"}]}})", {"hooks"}},
      {"direct entry and status line",
       R"({"statusLine":{"type":"command","command":"node ~/.claude/statusline.cjs"},"hooks":{"Pre":[{"command":"node .claude/hooks/qm-session.cjs"}],"Post":[{"command":"ok"}]}})",
       R"({"hooks":{"Post":[{"command":"ok"}]}})", {"hooks", "statusLine"}},
      {"status line naming statusline.js stays",
       R"({"statusLine":{"type":"command","command":"node statusline.js"}})",
       R"({"statusLine":{"type":"command","command":"node statusline.js"}})", {}},
  };
  for (const auto& c : cases) {
    auto s = DecodeClaudeSettingsRaw(c.in, "s");
    ASSERT_TRUE(s.ok()) << c.name;
    // Edits the decoded object in place; the returned value only reports what went.
    auto r = CleanupQuillmereSettingsResidueDetailed(*s);
    EXPECT_EQ(r.keys, c.keys) << c.name;
    EXPECT_EQ(json::Compact(json::Value(*s)), c.out) << c.name;
  }
}

TEST_F(ResidueRemovalTest, RemovedHooksByEventWithMatchers) {
  auto s = DecodeClaudeSettingsRaw(
      R"({"hooks":{"Stop":[{"matcher":"m1","hooks":[{"command":"node ~/.claude/hooks/qm-session.cjs"},{"matcher":"own","command":"bash ~/.claude/hooks/qm-guard.sh"}]}],"Pre":[{"command":"node ~/.claude/hooks/qm-session.cjs"}]}})",
      "s");
  ASSERT_TRUE(s.ok());
  auto r = CleanupQuillmereSettingsResidueDetailed(*s);
  ASSERT_EQ(r.hooks.size(), 3u);
  // Results are ordered by event name, so "Pre" precedes "Stop" although the input lists it last.
  EXPECT_EQ(r.hooks[0].Event, "Pre");
  // A command placed directly under the event has no group and so no matcher to report.
  EXPECT_EQ(r.hooks[0].Matcher, "");
  EXPECT_EQ(r.hooks[1].Matcher, "m1");
  // An entry's own matcher wins over that of its group, which was "m1".
  EXPECT_EQ(r.hooks[2].Matcher, "own");
  EXPECT_EQ(r.hooks[2].Command, "bash ~/.claude/hooks/qm-guard.sh");
}

TEST_F(ResidueRemovalTest, FileWithoutResidueIsNotRewritten) {
  // The odd spacing and the 23-digit number would both show up if the file were parsed and written
  // back.
  const std::string content = "{\"z\": 1,   \"a\": 12345678901234567890123}";
  WriteFile(path, content);
  struct stat before{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  auto r = RemoveQuillmereSettingsResidueDetailed(ctx::Context::Background(), path);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->keys.empty());
  EXPECT_EQ(ReadFile(path), content);
  struct stat after{};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // The same inode shows that the file was not swapped for a new one, which comparing the bytes
  // alone would miss.
  EXPECT_EQ(before.st_ino, after.st_ino);
  // A missing settings file is a success with no keys.
  auto missing = RemoveQuillmereSettingsResidue(dir.Join("none.json"));
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
}

TEST_F(ResidueRemovalTest, RemovesAndTellsObserverKeepingNumbers) {
  WriteFile(path,
            R"({"big":12345678901234567890123,"hooks":{"Stop":[{"command":"node ~/.claude/hooks/qm-session.cjs"}]}})");
  std::vector<std::string> seen;
  // Only the input and after-write callbacks are set. The first sees the content from before the
  // change, the second the bytes and mode that were written.
  ctx::Context c = framework::WithMutationObserverWithRemoval(
      ctx::Context::Background(), nullptr,
      [&](const std::string& p, bool, std::string_view prev, uint32_t) {
        seen.push_back("input " + p + " " + std::string(prev.substr(0, 6)));
        return Error();
      },
      [&](const std::string& p, std::string_view data, uint32_t mode) {
        seen.push_back("after " + p + " " + std::to_string(mode) + " " + std::string(data));
        return Error();
      },
      nullptr);
  auto keys = QuillmereSettingsResidueKeys(path);
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(*keys, std::vector<std::string>{"hooks"});
  auto r = RemoveQuillmereSettingsResidueDetailed(c, path);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->keys, std::vector<std::string>{"hooks"});
  const std::string want = "{\n  \"big\": 12345678901234567890123\n}\n";
  EXPECT_EQ(ReadFile(path), want);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "input " + path + " {\"big\"");
  // 384 is 0600 in decimal: 6 * 64.
  EXPECT_EQ(seen[1], "after " + path + " 384 " + want);
}

// The removal's input check: a change between the read and the write is
// refused and the other writer's content stays.
TEST_F(ResidueRemovalTest, ConcurrentChangeIsRefused) {
  WriteFile(path, R"({"hooks":{"Stop":[{"command":"node ~/.claude/hooks/qm-session.cjs"}]}})");
  // The order matters: capture the file, anchor its folder, load through the same snapshot, and
  // validate last, just before a write would happen. The loaded input is what the validation
  // compares with the file.
  ActivationFileSnapshot snap;
  ASSERT_FALSE(CaptureActivationFileAt(path, &snap));
  ASSERT_TRUE(AnchorExistingActivationParent(&snap).ok());
  auto loaded = LoadClaudeSettingsForMutation(path, &snap);
  ASSERT_TRUE(loaded.ok());
  // Plays another program saving its settings between the read and the write.
  WriteFile(path, R"({"user":"edit"})");
  Error err = ValidateActivationMutationInput(&snap, loaded->input);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "rollback conflict for " + path +
                               ": adapter mutation input changed; concurrent Claude state was "
                               "preserved");
  EXPECT_EQ(ReadFile(path), R"({"user":"edit"})");
}

TEST_F(ResidueRemovalTest, LinkedSettingsAreRefusedAndLeftAlone) {
  WriteFile(dir.Join("real.json"), R"({"hooks":{"Stop":[{"command":"node ~/.claude/hooks/qm-session.cjs"}]}})");
  ASSERT_EQ(::symlink(dir.Join("real.json").c_str(), path.c_str()), 0);
  auto r = RemoveQuillmereSettingsResidueDetailed(ctx::Context::Background(), path);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("activation file is not regular"), std::string::npos);
  // Deleting through the link is refused as well, so neither the link nor its target may vanish.
  Error obs = RemoveObservedFile(ctx::Context::Background(), path);
  ASSERT_TRUE(obs);
  EXPECT_TRUE(PathExists(path));
  EXPECT_TRUE(PathExists(dir.Join("real.json")));
}

TEST_F(ResidueRemovalTest, RemoveObservedFile) {
  int removals = 0;
  ctx::Context c = framework::WithMutationObserverWithRemoval(
      ctx::Context::Background(), nullptr, nullptr, nullptr, [&](const std::string&) {
        ++removals;
        return Error();
      });
  // A missing file is a success, and the observer hears nothing because nothing was removed.
  EXPECT_FALSE(RemoveObservedFile(c, dir.Join("missing.txt")));
  EXPECT_EQ(removals, 0);
  WriteFile(dir.Join("loose.txt"), "x");
  EXPECT_FALSE(RemoveObservedFile(c, dir.Join("loose.txt")));
  EXPECT_FALSE(PathExists(dir.Join("loose.txt")));
  EXPECT_EQ(removals, 1);
}

}  // namespace
}  // namespace zv::claude_code
