/*
 * Checks how duplicate Zolvane skills are kept from loading twice in Pi when a skill sits both in
 * the shared agents folder and in the Pi profile. The tests lay out the two folders and a
 * settings.json under the fixture's home, run the reconciler, and compare its counts, warnings and
 * the exact bytes on disk. A separate state file remembers which exclusions the reconciler added,
 * so a later run can withdraw those and leave a user's identical entry alone. The last test covers
 * the ordered JSON object by itself, since rewriting settings must keep member order and number
 * spelling.
 */
#include "adapters/pi/exclusions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "pi_fixture.h"

namespace zv::pi {
namespace {

using testing::Exists;
using testing::ModeOf;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

class PiExclusionsTest : public testing::PiFixture {
 protected:
  std::string profile() const { return home_.home() + "/.pi/agent"; }
  std::string settings() const { return profile() + "/settings.json"; }
  std::string agents() const { return home_.home() + "/.agents/skills"; }
  std::string state() const { return home_.home() + "/.zolvane/pi-agents-skill-exclusions.json"; }
  // The two copies differ in content, so a pair counts as a duplicate by its folder name and not
  // by comparing files.
  void Both(const std::string& skill) {
    WriteFile(agents() + "/" + skill + "/SKILL.md", "a");
    WriteFile(profile() + "/skills/" + skill + "/SKILL.md", "p");
  }
  Result<ExclusionReconcile> Run() { return ReconcileAgentsSkillExclusions(agents(), state(), {}, {}); }
  // An exclusion is "!" plus the absolute path of the agents copy, which leaves the profile's copy
  // as the one that loads.
  std::string Entry(const std::string& skill) const { return "!" + agents() + "/" + skill; }
};

TEST_F(PiExclusionsTest, ADuplicateSkillIsExcludedOnceAndReleasedWhenItGoes) {
  Both("zv-foo");
  // Two near misses: zv-nofile is in both places but has no SKILL.md, and plain has both files but
  // no zv- prefix. Only zv-foo may count, hence the 1 below.
  WriteFile(agents() + "/zv-nofile/other.md", "x");
  std::filesystem::create_directories(profile() + "/skills/zv-nofile");
  Both("plain");
  WriteFile(settings(), "{\"theme\":  \"dark\", \"n\": 1.50, \"s\": \"\\u00e9<\"}");
  std::vector<std::string> seen;
  auto r = ReconcileAgentsSkillExclusions(
      agents(), state(), [&](const std::string& p) { seen.push_back("before " + p); return Error(); },
      [&](const std::string& p, std::string_view, uint32_t mode) {
        seen.push_back("after " + p + " " + std::to_string(mode));
        return Error();
      });
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->settingsPath, settings());
  EXPECT_EQ(r->added, 1);
  EXPECT_EQ(r->managed, 1);
  EXPECT_TRUE(r->warnings.empty());
  // Other members keep their order and text, re-laid with two spaces; the
  // list goes last.
  EXPECT_EQ(ReadFile(settings()), "{\n  \"theme\": \"dark\",\n  \"n\": 1.50,\n  \"s\": \"\\u00e9<\",\n"
                                  "  \"skills\": [\n    \"" + Entry("zv-foo") + "\"\n  ]\n}\n");
  // 420 is 0644 in decimal (6*64 + 4*8 + 4). Only the settings write is reported to the callbacks,
  // not the one to the state file.
  EXPECT_EQ(seen, (std::vector<std::string>{"before " + settings(), "after " + settings() + " 420"}));
  EXPECT_EQ(ReadFile(state()), "{\n  \"profiles\": {\n    \"" + settings() + "\": [\n      \"" +
                                   Entry("zv-foo") + "\"\n    ]\n  }\n}\n");
  EXPECT_EQ(ModeOf(state()), 0600u);

  // A second run finds its entry already in place: it still counts as managed, but nothing is
  // added, removed or rewritten differently.
  const std::string before = ReadFile(settings());
  auto again = Run();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->added + again->removed, 0);
  EXPECT_EQ(again->managed, 1);
  EXPECT_EQ(ReadFile(settings()), before);

  // Without the profile copy the agents copy is no duplicate and must load again. The emptied list
  // takes its "skills" key with it.
  std::filesystem::remove_all(profile() + "/skills/zv-foo");
  auto gone = Run();
  ASSERT_TRUE(gone.ok()) << gone.error().Message();
  EXPECT_EQ(gone->removed, 1);
  EXPECT_EQ(ReadFile(settings()), "{\n  \"theme\": \"dark\",\n  \"n\": 1.50,\n  \"s\": \"\\u00e9<\"\n}\n");
  // The record still names the entry it just removed; the next run drops it.
  EXPECT_TRUE(Exists(state()));
  auto last = Run();
  ASSERT_TRUE(last.ok());
  EXPECT_FALSE(Exists(state()));
}

TEST_F(PiExclusionsTest, AnEntryTheUserWroteIsNeverManaged) {
  Both("zv-foo");
  // This entry equals the one the reconciler would write; with no record of it, it is the user's.
  WriteFile(settings(), "{\"skills\": [\"" + Entry("zv-foo") + "\", \"!/mine\"]}");
  auto r = Run();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->added, 0);
  EXPECT_EQ(r->managed, 0);
  // This ends the duplicate, the point at which a managed entry would be withdrawn.
  std::filesystem::remove_all(agents() + "/zv-foo");
  auto after = Run();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->removed, 0);
  EXPECT_NE(ReadFile(settings()).find(Entry("zv-foo")), std::string::npos);
}

TEST_F(PiExclusionsTest, ANewSettingsFileIsCreatedReadableForPi) {
  Both("zv-foo");
  auto r = Run();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(ModeOf(settings()), 0644u);
  EXPECT_EQ(ReadFile(settings()), "{\n  \"skills\": [\n    \"" + Entry("zv-foo") + "\"\n  ]\n}\n");
}

TEST_F(PiExclusionsTest, SettingsItCannotEditAreLeftAloneWithAWarning) {
  struct Case {
    const char* label;
    std::function<void()> setup;
    std::string want;
  };
  // Shared ending of the first three warnings; the one about the "skills" setting goes without it.
  const std::string tail = "; duplicate Zolvane skills in " + agents() + " still load in Pi";
  const std::vector<Case> cases = {
      {"a link",
       [&] {
         WriteFile(dir_.Join("real.json"), "{}");
         std::filesystem::create_symlink(dir_.Join("real.json"), settings());
       },
       "pi: left " + settings() + " unchanged because it is a symlink" + tail},
      {"an array", [&] { WriteFile(settings(), "[1]"); },
       "pi: left " + settings() + " unchanged because it is not a JSON object (top-level value is "
                                  "not an object)" + tail},
      {"two values", [&] { WriteFile(settings(), "{} {}"); },
       "pi: left " + settings() + " unchanged because it is not a JSON object (trailing data after "
                                  "object)" + tail},
      {"skills as text", [&] { WriteFile(settings(), "{\"skills\": \"x\"}"); },
       "pi: left " + settings() + " unchanged because its \"skills\" setting is not a list of strings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears the previous case's link or file. The state file lies outside both trees, so no
    // earlier case may have left one either.
    std::filesystem::remove_all(home_.home() + "/.pi");
    std::filesystem::remove_all(agents());
    Both("zv-foo");
    c.setup();
    const std::string before = ReadFile(settings());
    auto r = Run();
    // A settings file that cannot be edited gives a warning, not an error.
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->warnings, std::vector<std::string>{c.want});
    EXPECT_EQ(r->added, 0);
    EXPECT_EQ(ReadFile(settings()), before);
    EXPECT_FALSE(Exists(state()));
  }
}

TEST_F(PiExclusionsTest, NothingToDoReadsNoSettings) {
  // Parsing this text would produce the "not a JSON object" warning, so an empty warning list
  // shows the file was not consulted.
  WriteFile(settings(), "not json at all");
  auto r = Run();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->warnings.empty());
  EXPECT_EQ(r->added + r->removed + r->managed, 0);
}

TEST(PiOrderedJSON, MembersKeepTheirOrderAndTheirText) {
  // A repeated key keeps its first position but takes its last value, so "b" stays ahead of "a"
  // and encodes as 2e0.
  auto o = DecodeOrderedJSONObject("{\"b\": 1, \"a\": {\"x\": [1, 2]}, \"b\": 2e0}");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->keys, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(o->Encode(), "{\n  \"b\": 2e0,\n  \"a\": {\n    \"x\": [\n      1,\n      2\n    ]\n  }\n}\n");
  // Blank text decodes as an object without members.
  auto empty = DecodeOrderedJSONObject("  \n");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Encode(), "{}\n");
  // This decoder accepts text after the object, although the reconciler refuses a settings.json
  // holding "{} {}".
  EXPECT_TRUE(DecodeOrderedJSONObject("{\"a\": 1} trailing words").ok());
}

}  // namespace
}  // namespace zv::pi
