#include <gtest/gtest.h>

#include "state/autoupdate/schedule.h"
#include "state/autoupdate/trigger.h"
#include "support/testenv.h"

namespace zv::autoupdate {
namespace {

Getenv Env(std::map<std::string, std::string> m) {
  return [m](const std::string& n) -> std::optional<std::string> {
    auto it = m.find(n);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ShouldTrigger, Rules) {
  struct Case {
    std::vector<std::string> words;
    std::map<std::string, std::string> env;
    bool json;
    std::string program;
    bool want;
  };
  const std::vector<Case> cases = {
      {{"zv", "doctor"}, {}, false, "/usr/bin/zv", true},
      {{"zv"}, {}, false, "/usr/bin/ZV.EXE", true},
      {{"zv", "doctor"}, {{"CI", " TRUE "}}, false, "/usr/bin/zv", false},
      {{"zv", "doctor"}, {{"ZV_NO_AUTO_UPDATE", "1"}}, false, "/usr/bin/zv", false},
      {{"zv", "doctor"}, {{"ZV_AUTO_UPDATE_CHILD", "1"}}, false, "/usr/bin/zv", false},
      {{"zv", "doctor"}, {}, true, "/usr/bin/zv", false},
      {{"zv", "kit", "list"}, {}, false, "/usr/bin/zv", false},
      {{"zv", "bootstrap-download"}, {}, false, "/usr/bin/zv", false},
      {{"zv", "skills", "mcp"}, {}, false, "/usr/bin/zv", false},
      {{"zv", "skills", "list"}, {}, false, "/usr/bin/zv", true},
      {{"zv", "doctor"}, {}, false, "/usr/bin/zv-dev", false},
  };
  for (const Case& c : cases) {
    TriggerInput in{c.words, c.json, false, Env(c.env), c.program};
    EXPECT_EQ(ShouldTrigger(in), c.want) << c.words.back() << " " << c.program;
  }
}

TEST(ConfiguredSchedule, Values) {
  zv::testing::TempDir home;
  Schedule none = ConfiguredSchedule(home.path());
  EXPECT_EQ(none.Value, "off");
  EXPECT_FALSE(none.Set);
  EXPECT_FALSE(none.Err);

  zv::testing::WriteFile(home.Join("config.yaml"), "auto_update:\n  schedule: ' Weekly '\n");
  Schedule weekly = ConfiguredSchedule(home.path());
  EXPECT_EQ(weekly.Value, "weekly");
  EXPECT_TRUE(weekly.Set);

  zv::testing::WriteFile(home.Join("config.yaml"), "auto_update:\n  schedule: hourly\n");
  Schedule bad = ConfiguredSchedule(home.path());
  EXPECT_EQ(bad.Value, "off");
  EXPECT_TRUE(bad.Set);
  EXPECT_TRUE(errors::Is(bad.Err, ErrInvalidSchedule()));
  EXPECT_EQ(bad.Err.Message(),
            "invalid auto-update schedule \"hourly\": use daily, weekly, or off");

  zv::testing::WriteFile(home.Join("config.yaml"), "a: [\n");
  Schedule broken = ConfiguredSchedule(home.path());
  EXPECT_FALSE(broken.Set);
  EXPECT_EQ(broken.Err.Message().rfind("auto-update: parse config " + home.Join("config.yaml"), 0),
            0u);
}

}  // namespace
}  // namespace zv::autoupdate
