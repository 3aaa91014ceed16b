/*
 * Checks how the usage_limits section of config.yaml becomes a SettingsDTO and how updates are
 * written back. LoadSettings, SaveSettings and RecordAutoDisable work on one file in a temporary
 * home, and the tests compare the settings they return with what Stored() and Bytes() find on
 * disk. Polling starts out on, stays off once an opt-out is recorded, and needs an acknowledgement
 * to come back. A refused update must leave the file's bytes as they were. Times are passed in, so
 * the stamps can be compared exactly.
 */
#include "insight/usagelimits/settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::usagelimits {
namespace {

using Clock = std::chrono::system_clock;

Clock::time_point At(int64_t unix_seconds) {
  return Clock::time_point(std::chrono::seconds(unix_seconds));
}

class Settings : public ::testing::Test {
 protected:
  // LoadSettings honours this variable, so an inherited value would make polling read as off.
  void SetUp() override { env_.Unset("ZOLVANE_USAGE_LIMITS_LOCAL_ONLY"); }
  std::string home() const { return home_.zolvane_home(); }
  std::string path() const { return home() + "/config.yaml"; }
  void Write(const std::string& yaml) { testing::WriteFile(path(), yaml); }
  std::string Bytes() const { return testing::ReadFile(path()); }
  // Parses the file without the rules LoadSettings applies, which shows what is stored rather than
  // what is in effect. The value() call needs a file that parses.
  config::UsageLimitsConfig Stored() const { return config::LoadConfig(path()).value().UsageLimits; }

  testing::ScopedHome home_;
  testing::ScopedEnv env_;
};

TEST_F(Settings, NoFileMeansEverythingOn) {
  SettingsDTO s = LoadSettings(home()).value();
  EXPECT_TRUE(s.Available);
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.Providers, (std::map<std::string, bool>{
                             {"claude", true}, {"codex", true}, {"cursor", true}, {"grok", true}}));
  EXPECT_EQ(s.RefreshIntervalSeconds, 60);
  EXPECT_TRUE(s.AutoDetectPlan);
  // Empty fields such as the auto-disable reasons and the acknowledgement time are left out of the
  // JSON.
  EXPECT_EQ(json::Encode(s.ToJSON()),
            R"({"available":true,"enabled":true,"providers":{"claude":true,"codex":true,"cursor":true,"grok":true},"refresh_interval_seconds":60,"auto_detect_plan":true})");
  // Reading the defaults must not create the file.
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(Settings, StoredSectionReadsByTheStickyRules) {
  struct Case {
    const char* yaml;
    bool enabled;
    int64_t interval;
  };
  // The flag needs opted_out_at or ack_last_at beside it to count as off. An interval outside
  // 30..300 falls back to 60 and is not clamped: 10 and 900 both read as 60, while the upper bound
  // 300 is kept.
  const Case cases[] = {
      // A bare false is what older builds wrote by default.
      {"usage_limits:\n  advanced:\n    enabled: false\n", true, 60},
      {"usage_limits:\n  opted_out_at: \"2026-01-02T15:04:05Z\"\n  advanced:\n    enabled: false\n",
       false, 60},
      {"usage_limits:\n  ack_last_at: \"2026-01-02T15:04:05Z\"\n  advanced:\n    enabled: false\n",
       false, 60},
      {"usage_limits:\n  refresh_interval_seconds: 10\n", true, 60},
      {"usage_limits:\n  refresh_interval_seconds: 900\n", true, 60},
      {"usage_limits:\n  refresh_interval_seconds: 300\n", true, 300},
  };
  for (const Case& c : cases) {
    Write(c.yaml);
    SettingsDTO s = LoadSettings(home()).value();
    EXPECT_EQ(s.Enabled, c.enabled) << c.yaml;
    EXPECT_EQ(s.RefreshIntervalSeconds, c.interval) << c.yaml;
    EXPECT_EQ(s.RefreshInterval(), std::chrono::seconds(c.interval)) << c.yaml;
  }
}

TEST_F(Settings, UnknownProvidersAreIgnoredOnRead) {
  Write(
      "usage_limits:\n  advanced:\n    providers:\n      codex: false\n      foo: false\n"
      "    auto_disabled:\n      codex: unauthorized\n      foo: unauthorized\n"
      "    auto_detect_plan: false\n");
  SettingsDTO s = LoadSettings(home()).value();
  // The unknown foo is dropped and the names missing from the file are filled in as on, which
  // gives the four known providers.
  EXPECT_EQ(s.Providers.size(), 4u);
  EXPECT_FALSE(s.Providers.at("codex"));
  EXPECT_TRUE(s.Providers.at("cursor"));
  EXPECT_EQ(s.AutoDisabled, (std::map<std::string, std::string>{{"codex", "unauthorized"}}));
  EXPECT_FALSE(s.AutoDetectPlan);
  EXPECT_TRUE(s.ProviderActive("claude"));
  EXPECT_FALSE(s.ProviderActive("codex"));
  // An unknown name is reported as inactive, not as an error.
  EXPECT_FALSE(s.ProviderActive("foo"));
}

TEST_F(Settings, BrokenFileFailsTheLoad) {
  // The bracket is never closed, so the YAML doesn't parse.
  Write("usage_limits: [1, 2\n");
  auto s = LoadSettings(home());
  ASSERT_FALSE(s.ok());
  // rfind with position 0 is a prefix test. The text after the prefix comes from the parser, so it
  // isn't pinned down here.
  EXPECT_EQ(s.error().Message().rfind("usage limits: load settings: ", 0), 0u) << s.error().Message();
}

TEST_F(Settings, OffIsStickyAndOnNeedsTheAcknowledgement) {
  // A user comment and an unrelated section, to show that a save edits the file instead of
  // regenerating it.
  Write("# mine\nkit:\n  default: torvik\n");
  SettingsUpdate off;
  off.Enabled = false;
  SettingsDTO s = SaveSettings(home(), off, At(1767366245)).value();  // 2026-01-02T15:04:05Z
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(Stored().OptedOutAt, "2026-01-02T15:04:05Z");
  EXPECT_EQ(Stored().Advanced.Enabled, std::optional<bool>(false));
  EXPECT_NE(Bytes().find("# mine"), std::string::npos);

  // Switching off again keeps the first time.
  EXPECT_TRUE(SaveSettings(home(), off, At(1767366245 + 3600)).ok());
  EXPECT_EQ(Stored().OptedOutAt, "2026-01-02T15:04:05Z");

  const std::string before = Bytes();
  SettingsUpdate on;
  on.Enabled = true;
  auto refused = SaveSettings(home(), on, At(1767366245 + 7200));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(IsInputError(refused.error()));
  EXPECT_EQ(refused.error().Message(),
            "usage limits: enabling advanced polling requires acknowledging the risks");
  // A refusal has to come before any write, so the file is compared byte for byte.
  EXPECT_EQ(Bytes(), before);

  on.Acknowledged = true;
  // 7200 seconds after 15:04:05 gives the 17:04:05 stamp checked below.
  s = SaveSettings(home(), on, At(1767366245 + 7200)).value();
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.AckLastAt, "2026-01-02T17:04:05Z");
  // Switching on clears the opt-out; if it stayed, the sticky rule and the flag would disagree.
  EXPECT_EQ(Stored().OptedOutAt, "");
  EXPECT_EQ(Stored().Advanced.Enabled, std::optional<bool>(true));

  // Already on: no acknowledgement needed and the stamp stays.
  on.Acknowledged = false;
  // 9000 seconds is 17:34:05, so a renewed stamp would show up in the next check.
  s = SaveSettings(home(), on, At(1767366245 + 9000)).value();
  EXPECT_EQ(s.AckLastAt, "2026-01-02T17:04:05Z");
}

TEST_F(Settings, LocalOnlyOverrideTurnsPollingOffForTheProcess) {
  // Surrounding blanks and letter case are ignored.
  env_.Set("ZOLVANE_USAGE_LIMITS_LOCAL_ONLY", " Yes ");
  EXPECT_TRUE(LocalOnlyFromEnv());
  EXPECT_FALSE(LoadSettings(home()).value().Enabled);

  SettingsUpdate off;
  off.Enabled = false;
  ASSERT_TRUE(SaveSettings(home(), off, At(1767366245)).ok());
  EXPECT_EQ(Stored().OptedOutAt, "");  // it was not on

  SettingsUpdate on;
  on.Enabled = true;
  // The override makes polling count as off, so switching on needs the acknowledgement even though
  // the file holds no opt-out.
  EXPECT_TRUE(IsInputError(SaveSettings(home(), on, At(1767366245)).error()));
  on.Acknowledged = true;
  ASSERT_TRUE(SaveSettings(home(), on, At(1767366245)).ok());
  EXPECT_EQ(Stored().AckLastAt, "2026-01-02T15:04:05Z");

  // Near misses such as "y" and "enable" don't count as yes; an empty value is the same as not
  // setting the variable.
  for (const char* v : {"0", "no", "", "enable", "y"}) {
    env_.Set("ZOLVANE_USAGE_LIMITS_LOCAL_ONLY", v);
    EXPECT_FALSE(LocalOnlyFromEnv()) << v;
  }
  for (const char* v : {"1", "TRUE", "on", "\tyes\n"}) {
    env_.Set("ZOLVANE_USAGE_LIMITS_LOCAL_ONLY", v);
    EXPECT_TRUE(LocalOnlyFromEnv()) << v;
  }
}

TEST_F(Settings, InvalidUpdatesWriteNothing) {
  Write("kit:\n  default: torvik\n");
  const std::string before = Bytes();
  struct Case {
    SettingsUpdate update;
    bool available;
    const char* message;
  };
  SettingsUpdate unknown;
  unknown.Enabled = true;
  // One unknown name rejects the whole update, the valid codex entry included.
  unknown.Providers = {{"codex", true}, {"foo", true}};
  SettingsUpdate low;
  low.Enabled = true;
  low.RefreshIntervalSeconds = 10;
  SettingsUpdate high = low;
  // One past the upper bound. Copying low keeps Enabled set, so the interval is the sole thing
  // wrong with it.
  high.RefreshIntervalSeconds = 301;
  SettingsUpdate on;
  on.Enabled = true;
  // None of these updates is acknowledged. The file has no usage_limits section, so polling is
  // already on and the refusals come from the named checks.
  const Case cases[] = {
      {unknown, true, "usage limits: unknown provider \"foo\"; want one of claude, codex, cursor, grok"},
      {low, true, "usage limits: refresh interval 10 out of range; want 30..300 seconds"},
      {high, true, "usage limits: refresh interval 301 out of range; want 30..300 seconds"},
      {on, false, "usage limits: advanced polling is not available in this build"},
  };
  for (const Case& c : cases) {
    auto r = SaveSettings(home(), c.update, At(0), c.available);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_TRUE(IsInputError(r.error()));
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_EQ(Bytes(), before);
  }
}

TEST_F(Settings, IntervalAndPlanDetectionKeepOrReplace) {
  SettingsUpdate u;
  u.Enabled = true;
  u.RefreshIntervalSeconds = 120;
  u.AutoDetectPlan = false;
  ASSERT_TRUE(SaveSettings(home(), u, At(0)).ok());
  // Zero means "keep the stored interval", and an unset optional keeps plan detection, so the
  // second save must return 120 and false again.
  u.RefreshIntervalSeconds = 0;
  u.AutoDetectPlan.reset();
  SettingsDTO s = SaveSettings(home(), u, At(0)).value();
  EXPECT_EQ(s.RefreshIntervalSeconds, 120);
  EXPECT_FALSE(s.AutoDetectPlan);
}

TEST_F(Settings, AutoDisableFillsProvidersAndSwitchingOnClearsTheReason) {
  // A returned Error that tests false means success.
  ASSERT_FALSE(RecordAutoDisable(home(), "codex", "unauthorized"));
  config::UsageLimitsConfig c = Stored();
  // Disabling one provider writes out the switches of all four, with codex alone set to false.
  EXPECT_EQ(c.Advanced.Providers, (std::map<std::string, bool>{
                                      {"claude", true}, {"codex", false}, {"cursor", true}, {"grok", true}}));
  EXPECT_EQ(c.Advanced.AutoDisabled, (std::map<std::string, std::string>{{"codex", "unauthorized"}}));
  // The main switch and the opt-out stay untouched, so polling goes on for the other providers.
  EXPECT_FALSE(c.Advanced.Enabled.has_value());
  EXPECT_EQ(c.OptedOutAt, "");
  EXPECT_TRUE(LoadSettings(home()).value().Enabled);

  ASSERT_FALSE(RecordAutoDisable(home(), "cursor", "keychain_denied"));
  SettingsUpdate on;
  on.Enabled = true;
  // Names left out of the update keep their switches: codex comes back on and loses its reason,
  // while cursor stays off and keeps its own.
  on.Providers = {{"codex", true}};
  SettingsDTO s = SaveSettings(home(), on, At(0)).value();
  EXPECT_TRUE(s.Providers.at("codex"));
  EXPECT_FALSE(s.Providers.at("cursor"));
  EXPECT_EQ(s.AutoDisabled, (std::map<std::string, std::string>{{"cursor", "keychain_denied"}}));

  // Switching polling off forgets every reason but keeps the switches.
  SettingsUpdate off;
  off.Enabled = false;
  s = SaveSettings(home(), off, At(0)).value();
  EXPECT_TRUE(s.AutoDisabled.empty());
  EXPECT_FALSE(s.Providers.at("cursor"));

  Error bad = RecordAutoDisable(home(), "foo", "unauthorized");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(IsInputError(bad));
  EXPECT_EQ(bad.Message(), "usage limits: unknown provider \"foo\"");
}

TEST_F(Settings, SaveDropsStoredSwitchesOfUnknownProviders) {
  Write("usage_limits:\n  advanced:\n    providers:\n      foo: false\n      grok: false\n");
  SettingsUpdate u;
  u.Enabled = true;
  ASSERT_TRUE(SaveSettings(home(), u, At(0)).ok());
  // The stored false for grok survives, foo disappears, and the providers missing from the file
  // are written as on.
  EXPECT_EQ(Stored().Advanced.Providers, (std::map<std::string, bool>{
                                             {"claude", true}, {"codex", true}, {"cursor", true}, {"grok", false}}));
}

}  // namespace
}  // namespace zv::usagelimits
