#include "state/featureflags/featureflags.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "support/testenv.h"

namespace zv::featureflags {
namespace {

using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// Sets or removes one variable for the scope of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(FeatureFlagsTest, Parsers) {
  EXPECT_TRUE(ExactlyOne("1"));
  EXPECT_FALSE(ExactlyOne(""));
  EXPECT_FALSE(ExactlyOne("true"));
  EXPECT_TRUE(NotZero(""));
  EXPECT_TRUE(NotZero("no"));
  EXPECT_FALSE(NotZero("0"));
}

TEST(FeatureFlagsTest, EnvThenPrefThenDefault) {
  ScopedHome home;
  WriteFile(home.zolvane_home() + "/config.yaml",
            "features:\n  skill_store: true\n  skill_runtime: false\n  skill_exec_broker: \"true\"\n");
  struct Case {
    std::string flag;
    std::optional<std::string> env;
    bool on;
    std::string source;
    bool is_explicit;
  } cases[] = {
      {"skill_store", std::nullopt, true, "pref", true},
      {"skill_store", "", false, "env", true},  // empty env wins and is off
      {"skill_store", "1", true, "env", true},
      {"skill_runtime", std::nullopt, false, "pref", true},
      {"skill_runtime", "", true, "env", true},  // kill switch only at "0"
      {"skill_runtime", "0", false, "env", true},
      {"skill_exec_broker", std::nullopt, false, "default", false},  // quoted: not a boolean
      {"vendra", std::nullopt, false, "default", false},
  };
  for (const auto& c : cases) {
    const Flag* f = Find(c.flag);
    ASSERT_NE(f, nullptr) << c.flag;
    ScopedEnv env(f->Env.c_str(), c.env);
    ExplicitState st = f->Explicit();
    EXPECT_EQ(st.on, c.on) << c.flag << " env=" << c.env.value_or("<unset>");
    EXPECT_EQ(st.source, c.source) << c.flag;
    EXPECT_EQ(st.is_explicit, c.is_explicit) << c.flag;
  }
  PrefValue pv = Find("skill_exec_broker")->Pref();
  EXPECT_FALSE(pv.set);
  EXPECT_EQ(pv.err.Message(), "featureflags: features.skill_exec_broker must be true or false");
}

TEST(FeatureFlagsTest, ParseErrorAndMissingFile) {
  ScopedHome home;
  const Flag* f = Find("vendra");
  ScopedEnv env(f->Env.c_str(), std::nullopt);
  PrefValue pv = f->Pref();
  EXPECT_FALSE(pv.set);
  EXPECT_TRUE(pv.err.ok());  // no file: unset, no error
  WriteFile(home.zolvane_home() + "/config.yaml", "features: [unclosed\n");
  pv = f->Pref();
  EXPECT_FALSE(pv.set);
  EXPECT_NE(pv.err.Message().find("featureflags: parse " + home.zolvane_home() + "/config.yaml: "),
            std::string::npos)
      << pv.err.Message();
  EXPECT_EQ(f->Explicit().source, "default");
  // A changed file is noticed on the next call.
  WriteFile(home.zolvane_home() + "/config.yaml", "features:\n  vendra: true\n");
  pv = f->Pref();
  EXPECT_TRUE(pv.err.ok());
  EXPECT_TRUE(pv.set && pv.value);
}

TEST(FeatureFlagsTest, OptOutHint) {
  ScopedHome home;
  const Flag* f = Find("skill_overlays");
  {
    ScopedEnv env(f->Env.c_str(), "0");
    EXPECT_EQ(f->OptOutHint(), "unset ZOLVANE_SKILL_OVERLAYS (or set it to 1)");
  }
  ScopedEnv env(f->Env.c_str(), std::nullopt);
  EXPECT_EQ(f->OptOutHint(), "");
  WriteFile(home.zolvane_home() + "/config.yaml", "features:\n  skill_overlays: false\n");
  EXPECT_EQ(f->OptOutHint(),
            "run `zv config prefs set features.skill_overlays true` (or unset it)");
}

TEST(FeatureFlagsTest, HomeFollowsZolvaneHome) {
  ScopedHome home;
  auto p = ConfigPath();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value(), home.zolvane_home() + "/config.yaml");
  const std::string user_home = ::getenv("HOME");
  ScopedEnv env("ZOLVANE_HOME", "");
  auto h = Home();
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h.value(), user_home + "/.zolvane");
}

}  // namespace
}  // namespace zv::featureflags
