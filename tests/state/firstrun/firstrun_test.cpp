#include "state/firstrun/firstrun.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::firstrun {
namespace {

using zv::testing::ScopedHome;
using zv::testing::WriteFile;

const char kNonInteractive[] =
    "[!] No API key configured. Run 'zv setup' or set ANTHROPIC_API_KEY.\n";
const char kPrompt[] =
    "[!] No API key configured. Zolvane needs a provider key to run this command.\n"
    "    Run 'zv setup' now? [Y/n]: ";

// A private home with none of the gate's variables set.
class Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* k : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "CI", "ZV_DISABLE_FIRSTRUN_GATE"})
      Unset(k);
  }
  void Set(const std::string& k, const std::string& v) { env_.Set(k, v); }
  void Unset(const std::string& k) { env_.Unset(k); }
  struct Outcome {
    Error err;
    std::string out, err_text;
  };
  Outcome Run(bool no_interactive, bool json, bool quiet, const std::string& input) {
    std::istringstream in(input);
    io::StringWriter out, err;
    Outcome o;
    o.err = CheckAPIKeyAvailable(no_interactive, json, quiet, in, out, err);
    o.out = out.str();
    o.err_text = err.str();
    return o;
  }
  // Declared after the home so that its values are restored first.
  ScopedHome home_;
  zv::testing::ScopedEnv env_;
};

TEST_F(Gate, NonInteractiveFlagsNeverPrompt) {
  for (auto [ni, json, quiet] : {std::tuple{true, false, false}, std::tuple{false, true, false},
                                 std::tuple{false, false, true}}) {
    Outcome o = Run(ni, json, quiet, "y\n");
    EXPECT_TRUE(errors::Is(o.err, ErrNoAPIKey()));
    EXPECT_EQ(o.err.Message(), "firstrun: no API key configured; run 'zv setup'");
    EXPECT_EQ(o.err_text, kNonInteractive);
    EXPECT_EQ(o.out, "");
  }
  Set("CI", "1");
  EXPECT_EQ(Run(false, false, false, "").err_text, kNonInteractive);
}

TEST_F(Gate, CiOtherThanOneStillPrompts) {
  Set("CI", "true");
  Outcome o = Run(false, false, false, "n\n");
  EXPECT_EQ(o.err_text, kPrompt);
  EXPECT_TRUE(errors::Is(o.err, ErrDeclined()));
  EXPECT_EQ(o.err.Message(), "firstrun: user declined to run setup");
}

TEST_F(Gate, Answers) {
  struct Case {
    const char* input;
    bool yes;
  } cases[] = {
      {"\n", true},   {"Y\n", true},   {" yes \n", true}, {"YES\r\n", true}, {"y", true},
      {"n\n", false}, {"no\n", false}, {"", false},       {"y y\n", false},  {"yep\n", false},
  };
  for (const Case& c : cases) {
    Outcome o = Run(false, false, false, c.input);
    EXPECT_EQ(o.err_text, kPrompt) << c.input;
    EXPECT_TRUE(errors::Is(o.err, c.yes ? ErrNoAPIKey() : ErrDeclined()))
        << "\"" << c.input << "\"";
  }
}

TEST_F(Gate, ConfiguredKeysOrSwitchOpenTheGate) {
  Set("ZV_DISABLE_FIRSTRUN_GATE", "1");
  EXPECT_FALSE(Run(true, false, false, "").err);
  Set("ZV_DISABLE_FIRSTRUN_GATE", "true");
  EXPECT_TRUE(Run(true, false, false, "").err);
  Unset("ZV_DISABLE_FIRSTRUN_GATE");

  Set("OPENAI_API_KEY", "sk-x");
  Outcome o = Run(false, false, false, "");
  EXPECT_FALSE(o.err);
  EXPECT_EQ(o.err_text, "");
  Set("OPENAI_API_KEY", "");
  EXPECT_FALSE(ApiKeyConfigured());
  Set("ANTHROPIC_API_KEY", "k");
  EXPECT_TRUE(ApiKeyConfigured());
}

TEST_F(Gate, ConfigFileLines) {
  const std::string config = home_.zolvane_home() + "/config.yaml";
  struct Case {
    const char* content;
    bool configured;
  } cases[] = {
      {"anthropic_api_key: sk-ant-123\n", true},
      {"  openai_api_key: 'sk-1' # mine\n", true},
      {"anthropic_api_key: \"\" # comment\n", false},
      {"anthropic_api_key:\n", false},
      {"anthropic_api_key sk\n", false},
      {"keys:\n  anthropic: sk\n", false},
      {"# anthropic_api_key: sk\n", false},
      {"anthropic_api_key_extra: value\n", true},
  };
  for (const Case& c : cases) {
    WriteFile(config, c.content);
    EXPECT_EQ(ApiKeyConfigured(), c.configured) << c.content;
  }
  // Without ZOLVANE_HOME the file under ~/.zolvane is read.
  WriteFile(config, "anthropic_api_key: sk\n");
  Unset("ZOLVANE_HOME");
  EXPECT_TRUE(ApiKeyConfigured());
}

}  // namespace
}  // namespace zv::firstrun
