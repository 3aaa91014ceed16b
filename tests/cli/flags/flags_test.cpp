/*
 * Tests how the universal flags get their values and how --beta and --channel settle on one
 * channel name. ScopedEnv fixes the environment first, Parsed then builds a command and parses
 * arguments into it, and FromCmd combines both sources into a UniversalFlags. Normalize is a
 * separate step that applies the implications between flags. The environment belongs to the whole
 * process, so a test whose result depends on a variable pins it before FromCmd runs.
 */
#include "cli/flags/flags.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace zv::flags {
namespace {

// Sets or removes an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copy the old text before setenv or unsetenv runs: the pointer from getenv refers to storage
    // that either call may invalidate.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Kept as a pointer, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  // No value means the variable was unset before. That differs from an empty string, which the
  // destructor puts back as a set variable.
  std::optional<std::string> old_;
};

struct Parsed {
  std::unique_ptr<cmdtree::Command> cmd;
  explicit Parsed(std::vector<std::string> args, bool universal = true) {
    cmd = std::make_unique<cmdtree::Command>("x", "");
    if (universal) RegisterUniversal(*cmd);
    Error e = cmd->Flags().Parse(args);
    // EXPECT rather than ASSERT: gtest's ASSERT macros return from the function, which a
    // constructor does not allow.
    EXPECT_FALSE(e) << e.Message();
  }
};

TEST(UniversalFlags, RegisteredAsLocalBooleans) {
  cmdtree::Command parent("p", "");
  RegisterUniversal(parent);
  auto& child = parent.AddCommand(std::make_unique<cmdtree::Command>("c", ""));
  const std::vector<std::tuple<const char*, const char*, const char*>> want = {
      {"yes", "y", "Assume yes for all prompts"},
      {"no-interactive", "", "Disable interactive prompts (CI-safe)"},
      {"quiet", "q", "Suppress non-error output on stderr"},
      {"json", "", "Emit machine-readable JSON (implies --no-interactive)"},
      {"verbose", "V", "Extra diagnostic output on stderr (loses to --quiet)"},
  };
  for (const auto& [name, sh, usage] : want) {
    cmdtree::Flag* f = parent.Flags().Lookup(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->Shorthand, sh);
    EXPECT_EQ(f->Usage, usage);
    EXPECT_EQ(f->Value->Type(), "bool");
    EXPECT_EQ(f->DefValue, "false");
    EXPECT_EQ(child.LookupFlag(name), nullptr) << "not inherited: " << name;
  }
}

TEST(UniversalFlags, FromCmdReadsFlags) {
  ScopedEnv y("ZV_YES", std::nullopt), n("ZV_NO_INTERACTIVE", std::nullopt);
  Parsed r({"-yq", "--json", "-V"});
  UniversalFlags u = FromCmd(*r.cmd);
  EXPECT_TRUE(u.Yes);
  EXPECT_FALSE(u.NoInteractive);
  EXPECT_TRUE(u.Quiet);
  EXPECT_TRUE(u.JSON);
  EXPECT_TRUE(u.Verbose);
  // JSON turns NoInteractive on and Quiet turns Verbose off, although -V was given.
  UniversalFlags norm = u.Normalize();
  EXPECT_TRUE(norm.NoInteractive);
  EXPECT_FALSE(norm.Verbose);
  EXPECT_FALSE(norm.ShouldPromptConfirm());
}

TEST(UniversalFlags, JSONAloneImpliesNoInteractiveOnlyAfterNormalize) {
  ScopedEnv y("ZV_YES", std::nullopt), n("ZV_NO_INTERACTIVE", std::nullopt);
  Parsed r({"--json"});
  UniversalFlags u = FromCmd(*r.cmd);
  EXPECT_TRUE(u.JSON);
  EXPECT_FALSE(u.NoInteractive);
  // ShouldPromptConfirm does not look at JSON, so callers need Normalize first for --json to
  // suppress prompts.
  EXPECT_TRUE(u.ShouldPromptConfirm());
  EXPECT_FALSE(u.Normalize().ShouldPromptConfirm());
}

TEST(UniversalFlags, EnvironmentFallback) {
  // The same value goes into ZV_YES and ZV_NO_INTERACTIVE; only --yes is
  // ever given, so no_interactive shows the bare environment rule.
  struct Case {
    std::optional<std::string> env;
    std::vector<std::string> args;
    bool universal;
    bool yes, no_interactive;
  };
  // Spellings are matched whole: 1, true, True and TRUE count, while mixed case such as tRUE,
  // other words and surrounding spaces read as false.
  const std::vector<Case> cases = {
      {"1", {}, true, true, true},
      {"1", {}, false, true, true},  // a command without the flags still reads them
      {"True", {}, true, true, true},
      {"TRUE", {}, true, true, true},
      {"true", {}, true, true, true},
      {"yes", {}, true, false, false},
      {"on", {}, true, false, false},
      {"tRUE", {}, true, false, false},
      {" 1", {}, true, false, false},
      {"1 ", {}, true, false, false},
      {"", {}, true, false, false},
      {std::nullopt, {}, true, false, false},
      {"1", {"--yes=false"}, true, false, true},  // given on the command line: the flag wins
      {std::nullopt, {"-y"}, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    ScopedEnv y("ZV_YES", c.env), n("ZV_NO_INTERACTIVE", c.env);
    Parsed r(c.args, c.universal);
    UniversalFlags u = FromCmd(*r.cmd);
    EXPECT_EQ(u.Yes, c.yes);
    EXPECT_EQ(u.NoInteractive, c.no_interactive);
  }
}

TEST(UniversalFlags, QuietJSONVerboseHaveNoEnvironmentForm) {
  ScopedEnv q("ZV_QUIET", "1"), j("ZV_JSON", "1"), v("ZV_VERBOSE", "1");
  Parsed r({});
  UniversalFlags u = FromCmd(*r.cmd);
  EXPECT_FALSE(u.Quiet);
  EXPECT_FALSE(u.JSON);
  EXPECT_FALSE(u.Verbose);
}

TEST(UniversalFlags, NonBooleanFlagOfTheSameNameReadsFalse) {
  cmdtree::Command cmd("x", "");
  // Both flags will hold the text "true", yet FromCmd goes by a flag's type as well as its name
  // and gives false for a string flag.
  cmd.Flags().String("json", "", "", "");
  cmd.Flags().String("yes", "", "", "");
  ASSERT_FALSE(cmd.Flags().Parse({"--json=true", "--yes=true"}));
  ScopedEnv y("ZV_YES", std::nullopt);
  UniversalFlags u = FromCmd(cmd);
  EXPECT_FALSE(u.JSON);
  EXPECT_FALSE(u.Yes);
}

TEST(BetaChannel, Resolution) {
  struct Case {
    bool beta;
    std::string channel;
    bool given;
    std::string want;  // or the error
    bool fails;
  };
  // The channel is compared after trimming and without regard to case, so "  BETA  " agrees with
  // --beta. The error quotes it trimmed but in its own letter case: " Stable " appears as Stable.
  const std::vector<Case> cases = {
      {true, "Stable", true,
       "--beta conflicts with --channel Stable; omit --channel or use --channel beta", true},
      {true, "  BETA  ", true, "beta", false},
      {true, "stable", false, "beta", false},  // a default channel does not conflict
      {true, "", true, "beta", false},
      {false, "stable", true, "stable", false},
      {true, " Stable ", true,
       "--beta conflicts with --channel Stable; omit --channel or use --channel beta", true},
  };
  for (const auto& c : cases) {
    auto r = ResolveBetaChannel(c.beta, c.channel, c.given);
    if (c.fails) {
      // Stop here on an unexpected success, before error() is read from a result that holds none.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.want);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

}  // namespace
}  // namespace zv::flags
