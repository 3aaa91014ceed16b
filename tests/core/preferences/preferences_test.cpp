/*
 * Exercises the manifest of disabled keys, first in memory and then on disk. Add, Has and Remove
 * bring a key to one spelling before they touch the list, and Save does the same for a list that
 * was filled by hand. Update and SaveWithLock also take a lock file, whose path is the document's
 * plus .lock, so a test can hold that path to make both report a busy lock.
 */
#include "core/preferences/preferences.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/strutil/strutil.h"
#include "platform/lockhome/lockhome.h"
#include "support/testenv.h"

namespace zv::preferences {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

TEST(Preferences, AddStoresCanonicalKeysOnce) {
  Manifest m;
  ASSERT_TRUE(m.Add("torvik/skills/plan").ok());
  ASSERT_TRUE(m.Add("torvik/skills/zv:plan").ok());  // the same skill, legacy form
  ASSERT_TRUE(m.Add("torvik/skills/zv-plan").ok());
  ASSERT_TRUE(m.Add("torvik/rules/style/go.md").ok());
  // Three of the four Add calls name one skill, so two entries remain, sorted and not in the order
  // they were added.
  EXPECT_EQ(m.Disabled, (std::vector<std::string>{"torvik/rules/style/go.md", "torvik/skills/zv-plan"}));
  EXPECT_TRUE(m.Has("torvik/skills/zv:plan"));
  for (const char* bad : {"torvik/skills/../x", "torvik/skills/a//b", "torvik/skills/ x",
                          "torvik/widgets/x", "torvik/skills", "Torvik/skills/x"}) {
    Error err = m.Add(bad);
    EXPECT_TRUE(errors::Is(err, ErrInvalidDisableKey())) << bad << ": " << err.Message();
  }
  // A refused key leaves the list as it was.
  EXPECT_EQ(m.Disabled.size(), 2u);
  m.Remove("torvik/skills/zv:plan");
  EXPECT_EQ(m.Disabled, (std::vector<std::string>{"torvik/rules/style/go.md"}));
  EXPECT_FALSE(m.Has("torvik/skills/zv-plan"));
}

TEST(Preferences, SaveWritesTheNormalisedDocument) {
  TempDir dir;
  const std::string path = dir.Join("proj/.zolvane/preferences.json");
  Manifest empty;
  ASSERT_TRUE(empty.SaveWithLock(path).ok());
  // An empty list is written as null, and the comparison covers the text down to the final
  // newline.
  EXPECT_EQ(ReadFile(path), "{\n  \"schema_version\": 1,\n  \"disabled\": null\n}\n");
  EXPECT_TRUE(std::filesystem::exists(path + ".lock"));

  Manifest m;
  // Filling the field directly skips Add. On saving, zv:b becomes zv-b, which repeats the third
  // key, and sorting puts zv-a first, so three keys load back as two.
  m.Disabled = {"kit/skills/zv:b", "kit/skills/zv-a", "kit/skills/zv-b"};
  ASSERT_TRUE(m.Save(path).ok());
  EXPECT_EQ(m.Disabled.size(), 3u);  // the manifest in memory is left as it was
  auto loaded = Load(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_EQ(loaded->Disabled, (std::vector<std::string>{"kit/skills/zv-a", "kit/skills/zv-b"}));

  // An invalid key stops the save before anything is written.
  const std::string before = ReadFile(path);
  Manifest bad;
  bad.Disabled = {"kit/skills/ok", "nope"};
  EXPECT_TRUE(errors::Is(bad.Save(path), ErrInvalidDisableKey()));
  EXPECT_EQ(ReadFile(path), before);
}

TEST(Preferences, UpdateEditsUnderTheLockAndABusyLockIsReported) {
  TempDir dir;
  const std::string path = dir.Join("preferences.json");
  ASSERT_TRUE(Update(path, [](Manifest& m) { return m.Add("kit/agents/a"); }).ok());
  ASSERT_TRUE(Update(path, [](Manifest& m) { return m.Add("kit/hooks/h"); }).ok());
  auto m = Load(path);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Disabled, (std::vector<std::string>{"kit/agents/a", "kit/hooks/h"}));

  auto held = lockhome::AcquirePath(ctx::Context::Background(), path + ".lock",
                                    std::chrono::nanoseconds(0));
  ASSERT_TRUE(held.ok());
  // Cuts the wait to 60 ms to keep the test short; the old value goes back before the checks.
  const auto old = SwapLockWaitForTest(std::chrono::milliseconds(60));
  Error busy = Update(path, [](Manifest& mm) { return mm.Add("kit/rules/r"); });
  Error busy_save = m->SaveWithLock(path);
  SwapLockWaitForTest(old);
  EXPECT_TRUE(errors::Is(busy, ErrPreferencesBusy()));
  EXPECT_EQ(busy_save.Message(), "preferences: lock busy (another writer is active)");
  auto after = Load(path);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->Disabled.size(), 2u);
}

TEST(Preferences, LoadBoundsAndVersions) {
  TempDir dir;
  const std::string path = dir.Join("preferences.json");
  std::string exact = "{\"schema_version\":1,\"disabled\":[]}";
  // Spaces after the closing brace are valid JSON, so the padded text reaches the limit of 1048576
  // bytes exactly and still loads; one byte more is refused.
  exact.append(1048576 - exact.size(), ' ');
  WriteFile(path, exact);
  EXPECT_TRUE(Load(path).ok());
  WriteFile(path, exact + " ");
  EXPECT_EQ(Load(path).error().Message(), "preferences: malformed manifest: exceeds 1048576 bytes");
  // A missing schema_version reads as 0, which is refused like a wrong one.
  WriteFile(path, "{\"disabled\":[]}");
  EXPECT_EQ(Load(path).error().Message(),
            "preferences: unsupported schema version: got 0, want 1; requires a preferences "
            "migration");
}

}  // namespace
}  // namespace zv::preferences
