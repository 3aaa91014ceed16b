/*
 * Checks the versions package from collection to report. Local facts come from a Collector and
 * from skill folders on disk, and latest versions come from a registry cache file, index.json,
 * which the tests write by hand or through MergeFresh and then read back. BuildOutput joins the
 * two sides into the printed record. The cache tests share a fixed clock, because whether an entry
 * is stale depends on its age against the time to live.
 */
#include "state/versions/versions.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fsutil/file.h"
#include "support/dirlist.h"
#include "support/testenv.h"

namespace zv::versions {
namespace {

namespace fs = std::filesystem;
using zv::testing::TempDir;
using zv::testing::WriteFile;
using namespace std::chrono_literals;

// The fixed "now" of these tests.
const Clock::time_point kNow{std::chrono::seconds(1798848000)};

// The clock is captured by value, so ages come out exact however long a test runs. Now stays
// replaceable: a test can write with an early clock, assign a later one, and read the same folder
// again.
RegistryCache CacheAt(const std::string& dir, std::chrono::nanoseconds ttl, Clock::time_point now) {
  RegistryCache c;
  c.Dir = dir;
  c.TTL = ttl;
  c.Now = [now] { return now; };
  return c;
}

TEST(CollectLocal, FillsBlankBuildValuesAndEmptyKitStates) {
  Collector c;
  // The state below is still "dev", so the comparison ignores case and outer spaces while the
  // reported text keeps both.
  c.Version = "  Dev ";
  KitInfo fresh;
  fresh.Kit = "torvik";
  KitInfo checked;
  checked.Kit = "velcana";
  checked.CheckState = "checked";
  checked.Health = "modified";
  c.Kits = {fresh, checked};
  Collected got = CollectLocal(ctx::Context::Background(), c);
  EXPECT_FALSE(got.Err);
  EXPECT_EQ(got.Binary.Version, "  Dev ");  // used unchanged
  EXPECT_EQ(got.Binary.Commit, "none");
  EXPECT_EQ(got.Binary.Date, "unknown");
  EXPECT_EQ(got.Binary.VersionState, "dev");
  EXPECT_EQ(got.Binary.CheckState, "not_checked");
  ASSERT_EQ(got.Kits.size(), 2u);
  EXPECT_EQ(got.Kits[0].Health, "unknown");
  EXPECT_EQ(got.Kits[0].CheckState, "not_checked");
  EXPECT_EQ(got.Kits[0].VersionState, "unknown");
  EXPECT_EQ(got.Kits[0].Compatibility, "unknown");
  EXPECT_EQ(got.Kits[1].CheckState, "checked");
  EXPECT_EQ(got.Kits[1].Health, "modified");
  EXPECT_EQ(c.Kits[0].Health, "");  // the caller's list is left alone

  // A release-like number does not make the state known: collection works without registry data,
  // so it reports "unknown" here.
  c.Version = "1.2.0";
  EXPECT_EQ(CollectLocal(ctx::Context::Background(), c).Binary.VersionState, "unknown");
}

TEST(CollectSkills, FindsSkillFoldersSortedAndSkipsTheRest) {
  TempDir root;
  // Kit b is written before kit a, yet the result must be ordered by kit and then by skill name.
  WriteFile(root.Join("b/skills/x/skill.yaml"), "version: 2.0.0\n");
  // The quotes make the spaces part of the YAML value, and they must survive into Version
  // untrimmed.
  WriteFile(root.Join("a/skills/y/skill.yaml"), "name: y\nversion: ' 1.0 '\n");
  fs::create_directories(root.Join("a/skills/x"));  // no skill.yaml
  fs::create_directories(root.Join("a/skills/_private"));
  fs::create_directories(root.Join("a/skills/.hidden"));
  WriteFile(root.Join("a/skills/file.md"), "not a skill");
  // Broken YAML costs the skill its version, not its place in the list: z is still returned with
  // an empty Version and no error is set.
  WriteFile(root.Join("c/skills/z/skill.yaml"), "version: [unclosed\n");
  fs::create_directories(root.Join("d"));  // no skills folder
  // Hidden folders are skipped at the kit level too, so q must not show up.
  fs::create_directories(root.Join(".cache/skills/q"));
  Error err;
  std::vector<SkillInfo> got = CollectSkills(root.path(), &err);
  EXPECT_FALSE(err);
  std::vector<std::string> names;
  for (const SkillInfo& s : got) names.push_back(s.Kit + "/" + s.Name + "=" + s.Version);
  EXPECT_EQ(names, (std::vector<std::string>{"a/x=", "a/y= 1.0 ", "b/x=2.0.0", "c/z="}));

  // A root that does not exist counts as having no skills. That differs from a root that exists
  // but cannot be listed, which is an error in the next test.
  EXPECT_TRUE(CollectSkills(root.Join("missing"), &err).empty());
  EXPECT_FALSE(err);
}

TEST(CollectLocal, AnInstallRootThatCannotBeListedFailsWithTheRecords) {
  TempDir root;
  // A file where the folder should be: it exists but cannot be listed.
  WriteFile(root.Join("plugins"), "not a folder");
  Collector c;
  c.InstallRoot = root.Join("plugins");
  // One blank kit is enough to show that the records gathered before the failure come back
  // together with the error.
  c.Kits = {KitInfo{}};
  Collected got = CollectLocal(ctx::Context::Background(), c);
  ASSERT_TRUE(got.Err);
  EXPECT_NE(got.Err.Message().find("versions: collect skills: read install root \"" +
                                   root.Join("plugins") + "\""),
            std::string::npos)
      << got.Err.Message();
  EXPECT_EQ(got.Kits.size(), 1u);
  EXPECT_EQ(got.Binary.Version, "dev");
}

// Units are cut off, not rounded: 59.9 s gives 59s, and 59 min 59 s gives 59m. From an hour up,
// seconds are dropped and zero minutes are left out, so 3600 s is 1h and 3660 s is 1h1m. Hours do
// not roll over into days.
TEST(HumanDuration, WholeUnits) {
  EXPECT_EQ(HumanDuration(59900ms), "59s");
  EXPECT_EQ(HumanDuration(60s), "1m");
  EXPECT_EQ(HumanDuration(59min + 59s), "59m");
  EXPECT_EQ(HumanDuration(3600s), "1h");
  EXPECT_EQ(HumanDuration(3660s), "1h1m");
  EXPECT_EQ(HumanDuration(26h + 30min), "26h30m");
}

TEST(CacheKeys, LegacyKitKeys) {
  EXPECT_EQ(KitKey("torvik", "codex", "stable"), "kit:torvik|runtime:codex|channel:stable");
  EXPECT_EQ(BinaryKey("stable"), "binary|channel:stable");
  // A kit key with no runtime and channel parts is the legacy form. A binary key has no runtime
  // part either but must not be taken for one.
  EXPECT_TRUE(IsLegacyKitCacheKey("kit:torvik"));
  EXPECT_FALSE(IsLegacyKitCacheKey("kit:torvik|runtime:codex|channel:stable"));
  EXPECT_FALSE(IsLegacyKitCacheKey("binary|channel:stable"));
}

// Read signals a missing file, bad JSON and an unparsable fetched_at alike through OK being false,
// so a caller needs one check before using the rest.
TEST(RegistryCache, ReadsNothingFromAMissingOrBrokenFile) {
  TempDir dir;
  const Clock::time_point now = kNow;
  EXPECT_FALSE(CacheAt(dir.path(), 1h, now).Read().OK);
  WriteFile(dir.Join("index.json"), "{not json");
  EXPECT_FALSE(CacheAt(dir.path(), 1h, now).Read().OK);
  WriteFile(dir.Join("index.json"), R"({"fetched_at":"yesterday","versions":{}})");
  EXPECT_FALSE(CacheAt(dir.path(), 1h, now).Read().OK);

  std::vector<KitInfo> kits;
  // A CacheRead that was never filled must look like "no check was made", with stale_age absent
  // from the JSON instead of empty.
  Output out = BuildOutput(kits, {}, nullptr, BinaryInfo{}, CacheRead{});
  EXPECT_EQ(out.Registry.CheckState, "not_checked");
  EXPECT_EQ(out.Registry.CachedAt, "");
  EXPECT_FALSE(out.Registry.ToJSON().Get("stale_age") != nullptr);
}

// StaleAge is the time past the limit, not the whole age: 90 minutes against a limit of one hour
// gives 30m. Within the limit it stays empty.
TEST(RegistryCache, AgeAgainstTheTimeToLive) {
  TempDir dir;
  const Clock::time_point now = kNow;
  struct Case {
    std::chrono::minutes age;
    bool stale;
    const char* check;
    const char* stale_age;
  } cases[] = {{90min, true, "stale", "30m"}, {30min, false, "checked", ""}};
  for (const Case& c : cases) {
    WriteFile(dir.Join("index.json"),
              R"({"fetched_at":")" + FormatUTC(now - c.age) + R"(","versions":{}})");
    CacheRead r = CacheAt(dir.path(), 1h, now).Read();
    ASSERT_TRUE(r.OK);
    EXPECT_EQ(r.Stale, c.stale);
    std::vector<KitInfo> kits;
    Output out = BuildOutput(kits, {}, nullptr, BinaryInfo{}, r);
    EXPECT_EQ(out.Registry.CheckState, c.check);
    EXPECT_EQ(out.Registry.StaleAge, c.stale_age);
    EXPECT_EQ(out.Registry.CachedAt, FormatUTC(now - c.age));
  }
}

TEST(RegistryCache, TheOlderLayoutAndLegacyKeys) {
  TempDir dir;
  const Clock::time_point now = kNow;
  // This layout has a flat versions map and no entries. Read must fold the key ending in
  // |required_cli into the outcome of its base key and drop the bare kit key, so three keys become
  // one outcome.
  WriteFile(dir.Join("index.json"), R"({"fetched_at":")" + FormatUTC(now - 10min) + R"(",
    "versions":{"kit:torvik":"0.1.0","kit:torvik|runtime:codex|channel:stable":"1.2.0",
                "kit:torvik|runtime:codex|channel:stable|required_cli":"2.0.0"}})");
  CacheRead r = CacheAt(dir.path(), 1h, now).Read();
  ASSERT_TRUE(r.OK);
  EXPECT_EQ(r.Versions.count("kit:torvik"), 0u);
  ASSERT_EQ(r.Outcomes.size(), 1u);
  const CachedOutcome& o = r.Outcomes.at("kit:torvik|runtime:codex|channel:stable");
  EXPECT_EQ(o.Version, "1.2.0");
  EXPECT_EQ(o.RequiredCLI, "2.0.0");
  // The state is "stale" although 10 minutes is well within the hour, so an outcome rebuilt from
  // the flat map does not pass as a checked one.
  EXPECT_EQ(o.CheckState, "stale");

  // The next write drops the legacy key for good.
  ASSERT_FALSE(CacheAt(dir.path(), 1h, now).MergeFresh({{"binary|channel:stable", "1.0.0"}}, {}));
  const std::string text = zv::testing::ReadFile(dir.Join("index.json"));
  EXPECT_EQ(text.find("\"kit:torvik\""), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
}

TEST(RegistryCache, EntriesWinAndTakeTheFileTimeWhenTheirsIsInvalid) {
  TempDir dir;
  const Clock::time_point now = kNow;
  const std::string file_time = FormatUTC(now - 2h);
  // The file is 10 minutes old. Entry a has an unreadable time and takes the file's, so it is
  // fresh. Entry b has its own time of two hours ago and is stale against the one-hour limit, even
  // though the file is not.
  WriteFile(dir.Join("index.json"), R"({"fetched_at":")" + FormatUTC(now - 10min) +
                                        R"(","versions":{"k|runtime:r":"0.9.0"},
    "entries":{"kit:a|runtime:r|channel:stable":{"version":"1.0.0","required_cli":"3.0.0",
       "fetched_at":"not a time","check_state":"checked"},
     "kit:b|runtime:r|channel:stable":{"version":"2.0.0","fetched_at":")" +
                                        file_time + R"("}}})");
  CacheRead r = CacheAt(dir.path(), 1h, now).Read();
  ASSERT_TRUE(r.OK);
  const CachedOutcome& a = r.Outcomes.at("kit:a|runtime:r|channel:stable");
  EXPECT_EQ(a.FetchedAt, now - 10min);
  EXPECT_FALSE(a.Stale);
  EXPECT_EQ(a.CheckState, "checked");
  // The required CLI of an entry is also mirrored into the flat map under the suffixed key.
  EXPECT_EQ(r.Versions.at("kit:a|runtime:r|channel:stable|required_cli"), "3.0.0");
  EXPECT_TRUE(r.Outcomes.at("kit:b|runtime:r|channel:stable").Stale);
}

TEST(RegistryCache, MergeKeepsAnEarlierRequiredCLIAndUntouchedEntries) {
  TempDir dir;
  const Clock::time_point now = kNow;
  const std::string key = KitKey("torvik", "codex", "stable");
  // The first write happens five hours in the past, so whatever the second write leaves alone is
  // beyond the one-hour limit by then.
  RegistryCache cache = CacheAt(dir.Join("registry"), 1h, now - 5h);
  ASSERT_FALSE(cache.MergeFresh({{key, "1.0.0"}, {key + "|required_cli", "2.0.0"},
                                 {KitKey("old", "pi", "beta"), "0.1.0"}},
                                {}));
  struct stat st;
  ASSERT_EQ(::stat(dir.Join("registry").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  cache.Now = [now] { return now; };
  // Neither argument supplies a required CLI this time, so the stored 2.0.0 has to be carried over
  // while the version moves to 1.1.0.
  ASSERT_FALSE(cache.MergeFresh({{key, "1.1.0"}}, {{key, FreshOutcome{"1.1.0", "", now, ""}}}));
  CacheRead r = cache.Read();
  EXPECT_EQ(r.Outcomes.at(key).Version, "1.1.0");
  EXPECT_EQ(r.Outcomes.at(key).RequiredCLI, "2.0.0");
  EXPECT_EQ(r.Outcomes.at(key).CheckState, "checked");
  EXPECT_EQ(r.FetchedAt, now);
  // Untouched however old.
  EXPECT_EQ(r.Outcomes.at(KitKey("old", "pi", "beta")).Version, "0.1.0");
  EXPECT_TRUE(r.Outcomes.at(KitKey("old", "pi", "beta")).Stale);
  // A leftover temporary file from either write would show up in this listing.
  EXPECT_EQ(zv::testing::ListNames(dir.Join("registry")), (std::vector<std::string>{"index.json"}));
}

TEST(RegistryCache, AFailedRenameLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  const Clock::time_point now = kNow;
  RegistryCache cache = CacheAt(dir.path(), 1h, now);
  ASSERT_FALSE(cache.MergeFresh({{"binary|channel:stable", "1.0.0"}}, {}));
  // A folder in the file's place: the rename over it fails.
  fs::remove(dir.Join("index.json"));
  // The old file has to be removed first, since a folder cannot be created over it. The child
  // makes the folder non-empty.
  fs::create_directories(dir.Join("index.json/occupied"));
  Error e = cache.MergeFresh({{"binary|channel:stable", "2.0.0"}}, {});
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("versions: rename cache file: "), std::string::npos) << e.Message();
  EXPECT_EQ(zv::testing::ListNames(dir.path()), (std::vector<std::string>{"index.json"}));
}

TEST(BuildOutput, LatestVersionsFillTheRecords) {
  std::vector<KitInfo> kits(2);
  kits[0].Kit = "torvik";
  kits[0].Runtime = "codex";
  kits[0].Channel = "stable";
  kits[1].Kit = "velcana";
  kits[1].Runtime = "codex";
  kits[1].Channel = "stable";
  // A preset value shows that a blank latest version clears the field instead of leaving the old
  // one.
  kits[1].AvailableVersion = "0.0.1";
  BinaryInfo b;
  b.Channel = "stable";
  std::map<std::string, std::string> latest = {{"binary|channel:stable", "3.0.0"},
                                               {KitKey("torvik", "codex", "stable"), " 1.2.0 "},
                                               {KitKey("velcana", "codex", "stable"), "  "}};
  // The kits are updated in place, unlike in CollectLocal. Latest versions are trimmed, so " 1.2.0
  // " becomes 1.2.0, and one made only of spaces counts as no version and is written as null.
  Output out = BuildOutput(kits, {}, &latest, b, CacheRead{});
  EXPECT_EQ(out.Binary.Latest, "3.0.0");
  EXPECT_EQ(kits[0].AvailableVersion.value_or("-"), "1.2.0");
  EXPECT_FALSE(kits[1].AvailableVersion.has_value());
  json::Value v = out.ToJSON();
  EXPECT_EQ(v.Get("schema_version")->number_text(), "2");
  EXPECT_TRUE(v.Get("kits")->as_array()[1].Get("available_version")->is_null());
  EXPECT_TRUE(v.Get("skills")->is_array());
}

}  // namespace
}  // namespace zv::versions
