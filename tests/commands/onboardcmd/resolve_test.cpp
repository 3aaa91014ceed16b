/*
 * Pins down how onboarding settles its inputs before an install: kit, runtime target, enabled
 * adapters and channel, where a usable flag comes before saved settings. Also checked are the
 * messages about targets that cannot be used. The retry commands they suggest are meant for a
 * shell, so they repeat the caller's flags with quoting. Tests that depend on known adapters first
 * set up a small list through Registered, and Scripted gives options for a run that cannot ask.
 */
#include <gtest/gtest.h>

#include "commands/onboardcmd/internal.h"
#include "state/config/steps.h"
#include "support/registered_adapters.h"

namespace zv::onboardcmd {
namespace {

using Registered = zv::testing::RegisteredAdapters;

Options Scripted() {
  Options o;
  o.NonInteractive = true;
  return o;
}

TEST(ResolveKitName, FlagThenDefaultThenTheMakersKit) {
  EXPECT_EQ(ResolveKitName("  velcana ", "torvik"), "velcana");
  EXPECT_EQ(ResolveKitName(" ", " velcana "), "velcana");
  // Lower-case none stands for no saved kit and gives torvik; None with a capital is taken as a
  // kit name.
  EXPECT_EQ(ResolveKitName("", "none"), "torvik");
  EXPECT_EQ(ResolveKitName("", " "), "torvik");
  EXPECT_EQ(ResolveKitName("", "None"), "None");
}

TEST(ResolveTarget, FlagOrFirstSetupRuntimeOfTheConfiguration) {
  Registered reg({"claude-code", "codex", "cursor"});
  struct Case {
    std::string target_flag, enabled;
    std::string want;
    std::vector<std::string> skipped;
  } cases[] = {
      {"Claude Code", "codex", "claude-code", {}},
      {"CODEX", "codex", "CODEX", {}},  // not an alias: kept for the install to refuse
      {"   ", "codex", "codex", {}},
      {"", " none , agy, grok-build ,cursor,codex", "cursor", {"agy", "grok-build"}},
      {"", "agy,codex", "codex", {"agy"}},
      {"", "Claude Code", "claude-code", {}},
  };
  // The fourth case step by step: none is passed over without a note, agy and grok-build are noted
  // as skipped, cursor wins, and codex after it no longer matters.
  for (const Case& c : cases) {
    Options o = Scripted();
    o.Target = c.target_flag;
    Result<TargetChoice> t = ResolveTarget(c.enabled, o);
    ASSERT_TRUE(t.ok()) << c.enabled << ": " << t.error().Message();
    EXPECT_EQ(t->target, c.want) << c.enabled;
    EXPECT_EQ(t->skipped, c.skipped) << c.enabled;
  }
}

TEST(ResolveTarget, ScriptedRefusalsAndTheConsoleFallback) {
  Registered reg({"claude-code", "codex"});
  Options o = Scripted();
  // A list with nothing but none gets the short message; a list with an unusable entry, as agy
  // below, gets the typed error with repair steps.
  Result<TargetChoice> none = ResolveTarget("none", o);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "onboard: --target is required when no adapter is configured");
  EXPECT_EQ(errors::ExitCode(none.error()), 2);

  o.Kit = " velcana ";
  o.Global = true;
  o.ProjectDir = "/tmp/my dir";
  o.Channel = " Beta ";
  o.ChannelGiven = true;
  o.Flags.JSON = true;
  Result<TargetChoice> agy = ResolveTarget("agy", o);
  ASSERT_FALSE(agy.ok());
  // Kit and channel are trimmed but the capital in Beta is kept, the path with a space is quoted,
  // and the target is claude-code since agy cannot be installed.
  const std::string retry =
      "zv onboard --kit velcana --target claude-code --global --project-dir '/tmp/my dir' "
      "--channel Beta --no-interactive --json";
  EXPECT_EQ(agy.error().Message(),
            "onboard: adapters.enabled has no installable runtime target (skipped \"agy\"); pick "
            "one for this run with: " +
                retry +
                ", or fix the config with: zv setup --adapter claude-code --no-interactive");
  EXPECT_EQ(errors::ExitCode(agy.error()), 2);
  std::optional<errors::Remediation> rem = errors::RemediationOf(agy.error());
  ASSERT_TRUE(rem);
  EXPECT_EQ(rem->reason, "onboard.no_installable_target");
  EXPECT_EQ(rem->steps, (std::vector<std::string>{
                            retry, "zv setup --adapter claude-code --no-interactive"}));
  // The typed error stays reachable under the exit code, so callers can read the skipped list
  // without parsing the message.
  ASSERT_NE(errors::As<NoInstallableTargetError>(agy.error()), nullptr);
  EXPECT_EQ(errors::As<NoInstallableTargetError>(agy.error())->skipped,
            std::vector<std::string>{"agy"});

  // On an interactive console both fall back to claude-code.
  Options tty;
  tty.Console = true;
  Result<TargetChoice> fallback = ResolveTarget(" agy ,none", tty);
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback->target, "claude-code");
  EXPECT_EQ(fallback->skipped, std::vector<std::string>{"agy"});
  EXPECT_TRUE(ResolveTarget("", tty).ok());
  // A console with --no-interactive is scripted.
  tty.NonInteractive = true;
  EXPECT_FALSE(ResolveTarget("", tty).ok());
}

TEST(NoInstallableTargetError, AnEmptyRetryUsesThePlainOne) {
  // The second field is the retry command. When it is empty, the message and the first step both
  // get the plain command with no caller flags.
  Error e = NewNoInstallableTargetError({{"agy", "x\"y"}, ""});
  EXPECT_EQ(e.Message(),
            "onboard: adapters.enabled has no installable runtime target (skipped \"agy\", "
            "\"x\\\"y\"); pick one for this run with: zv onboard --target claude-code "
            "--no-interactive, or fix the config with: zv setup --adapter claude-code "
            "--no-interactive");
  EXPECT_EQ(errors::RemediationOf(e)->steps.front(),
            "zv onboard --target claude-code --no-interactive");
}

TEST(OnboardRetryCommand, CarriesTheCallersFlagsQuotedForTheShell) {
  Options o;
  EXPECT_EQ(OnboardRetryCommand("codex", o), "zv onboard --target codex --no-interactive");
  o.Kit = "  ";
  o.Channel = "";
  o.ChannelGiven = true;  // given but blank: left out
  // A single quote cannot stand inside single quotes, so the quoting closes them, adds an escaped
  // quote and opens them again; the shell joins the pieces into one argument.
  o.ProjectDir = "it's";
  EXPECT_EQ(OnboardRetryCommand("codex", o),
            "zv onboard --target codex --project-dir 'it'\\''s' --no-interactive");
  o.Channel = "stable";
  o.ChannelGiven = false;  // not given: left out even when set
  EXPECT_EQ(OnboardRetryCommand("codex", o),
            "zv onboard --target codex --project-dir 'it'\\''s' --no-interactive");
}

TEST(ShellArg, QuotesAnythingBeyondTheSafeCharacters) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a/b-c", "a/b-c"},
      {"user@host:~x", "'user@host:~x'"},
      {"k=v+1_2.3", "k=v+1_2.3"},
      {"C:\\My Projects", "'C:\\My Projects'"},
      {"it's", "'it'\\''s'"},
      {"", "''"},
      {"$(rm -rf /)", "'$(rm -rf /)'"},
      {"naïve", "'naïve'"},
  };
  // The empty string needs quotes or the argument would vanish from the command line. A word with
  // at sign, colon and tilde is quoted, while slash, equals, plus, dot, dash and underscore pass
  // bare.
  for (const Case& c : cases) EXPECT_EQ(ShellArg(c.in), c.want) << c.in;
}

TEST(OnboardEnabledAdapters, TheAnswerScriptedSetupReceives) {
  Registered reg({"claude-code", "codex", "cursor"});
  struct Case {
    std::string target, enabled, want;
  } cases[] = {
      {"codex", "cursor, none, cursor", "cursor,codex"},
      {"codex", "Cursor", "Cursor,codex"},  // not an alias: kept as written
      {"", "", "claude-code"},
      {"", "none", "claude-code"},
      {"agy", "", "claude-code"},  // only the flag is filtered
      {"", "agy", "agy"},
      {"Claude Code", "claude code,codex", "claude-code,codex"},
      {"none", "codex", "codex"},
  };
  // Enabled entries come first, without none and repeats, then the target if it is not there yet:
  // cursor, none, cursor plus codex gives cursor,codex. A result left empty becomes claude-code.
  for (const Case& c : cases)
    EXPECT_EQ(OnboardEnabledAdapters(c.target, c.enabled), c.want)
        << c.target << " / " << c.enabled;
}

TEST(SkippedTargetWarning, NamesTheSkippedEntriesAndTheFix) {
  Registered reg({"claude-code", "codex"});
  EXPECT_EQ(InstallableEnabledAdapters("agy, codex,Claude Code,codex"),
            (std::vector<std::string>{"codex", "claude-code"}));
  // agy and antigravity both appear as skipped, yet the hint about the global export is given
  // once; the grok-build case below has no such hint.
  EXPECT_EQ(SkippedTargetWarning({"agy", "antigravity"}, "agy,antigravity,codex", "torvik",
                                 "codex"),
            "onboard: skipped adapters.enabled \"agy\", \"antigravity\": not a setup/onboard "
            "runtime target (valid: claude-code, codex); defaulting to \"codex\". Antigravity is "
            "the global-only export target agy: zv kit init torvik --target agy --global. Remove "
            "the stale entries with: zv setup --adapter codex --no-interactive");
  EXPECT_EQ(SkippedTargetWarning({"grok-build"}, "grok-build", "velcana", "claude-code"),
            "onboard: skipped adapters.enabled \"grok-build\": not a setup/onboard runtime "
            "target (valid: claude-code, codex); defaulting to \"claude-code\". Remove the stale "
            "entries with: zv setup --adapter claude-code --no-interactive");
}

TEST(ResolveInstallChannel, FlagThenBetaBuildThenPersistedThenStable) {
  struct Case {
    std::string channel;
    bool given;
    std::string version, persisted, want;
  } cases[] = {
      {" Beta ", true, "3.4.0", "stable", "beta"},
      {"STABLE", true, "3.4.0-beta.1", "beta", "stable"},
      {"", false, "3.4.0-beta.1", "stable", "beta"},
      {"nightly", true, "3.4.0", "beta", "beta"},
      {"beta", false, "3.4.0", "", "stable"},  // not given: ignored
      {"", false, "3.4.0", "", "stable"},
  };
  // The nightly row shows a given but unknown channel being passed over: 3.4.0 is no beta build,
  // so the saved beta decides. In the row after it beta was not given and nothing is saved, hence
  // stable.
  for (const Case& c : cases) {
    Options o;
    o.Channel = c.channel;
    o.ChannelGiven = c.given;
    o.Version = c.version;
    EXPECT_EQ(ResolveInstallChannel(o, c.persisted), c.want)
        << c.channel << " " << c.version << " " << c.persisted;
  }
}

}  // namespace
}  // namespace zv::onboardcmd
