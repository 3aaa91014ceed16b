// Black-box tests of `zv config prefs resolve|validate|set|unset`.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/json/json.h"
#include "support/testenv.h"

namespace {

using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// Drives the preference commands as separate zv processes and checks exit codes, output and the
// YAML left on disk. A test prepares a home, and where needed a project with a .git/HEAD, then
// picks the scope through the working directory given to In() and the --scope flag. Several tests
// chain runs over the same config file, so the order of their steps matters: a later run sees what
// an earlier one wrote. Doc() decodes the JSON output, and Exists() shows whether a command
// created files it should not have.
const std::string kDirective =
    "# yaml-language-server: $schema=https://releases.zolvane.dev/schemas/config/v1.json\n";

// The working directory matters as much as the arguments, since zv looks for the project config
// from there. Passing the home directory itself gives a run without a project.
RunOptions In(const std::string& cwd) {
  RunOptions o;
  o.cwd = cwd;
  o.env["CI"] = "true";
  return o;
}

// A decode failure is recorded without ending the test, and an empty value is returned, so the
// text that failed to parse shows up in the report.
zv::json::Value Doc(const std::string& text) {
  auto v = zv::json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : zv::json::Value();
}

// Uses symlink_status, which does not follow links, so a dangling link also counts as existing.
bool Exists(const std::string& p) {
  return std::filesystem::exists(std::filesystem::symlink_status(p));
}

TEST(ZvConfigPrefs, ResolveWithNothingSet) {
  ScopedHome home;
  RunResult r = RunZv(home.home(), {"config", "prefs", "resolve"}, In(home.home()));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "user     " + home.zolvane_home() +
                       "/config.yaml (absent)\n"
                       "project  (none: the working directory is not inside a project)\n"
                       "\nNo preferences are set; hooks use their built-in defaults.\n");
  // Resolving is a read: it must report the missing file without creating it.
  EXPECT_FALSE(Exists(home.zolvane_home() + "/config.yaml"));
}

TEST(ZvConfigPrefs, ResolveMergesProjectOverUserAndPrefersSnakeCase) {
  ScopedHome home;
  // The user file holds both spellings of one key, codingLevel 1 and coding_level 3, and the
  // snake_case one must win whatever the order. It also carries an unknown key and two secrets, to
  // see what the output drops or masks.
  WriteFile(
      home.zolvane_home() + "/config.yaml",
      "codingLevel: 1\ncoding_level: 3\nagentModels:\n  codex:\n    opus: o-user\n    haiku: h\n"
      "skill_self_improve:\n  enabled: false\nunrelated: 1\nextensions:\n  t:\n    api_key: k\n"
      "    url: \"a<b&c\"\ntrust:\n  enabled: true\n  passphrase: hunter2\n");
  const std::string proj = (home.home() + "/" + "proj");
  // The .git/HEAD makes this directory a project root; the resolve output later names it as the
  // root of the second source.
  WriteFile(proj + "/.git/HEAD", "ref: refs/heads/main\n");
  // The project overrides opus alone. The merge goes key by key, so haiku from the user file has
  // to survive next to o-proj.
  WriteFile(proj + "/.zolvane/config.yaml", "agent_models:\n  codex:\n    opus: o-proj\n");
  RunResult r = RunZv(home.home(), {"config", "prefs", "resolve", "--json"}, In(proj));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.out.back(), '\n');
  // The first newline being the last character proves there is no other line.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one compact line";
  EXPECT_NE(r.out.find("\"a<b&c\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << "a passphrase is never printed";
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check and pins the order of the first two members.
  EXPECT_EQ(r.out.rfind("{\"schema_version\":1,\"prefs\":", 0), 0u) << r.out;
  zv::json::Value doc = Doc(r.out);
  const zv::json::Value* prefs = doc.Get("prefs");
  ASSERT_NE(prefs, nullptr);
  // Compared as number text: the snake_case 3 is reported under the camelCase name codingLevel.
  EXPECT_EQ(prefs->Get("codingLevel")->number_text(), "3");
  EXPECT_EQ(prefs->Get("unrelated"), nullptr);
  const zv::json::Value* codex = prefs->Get("agentModels")->Get("codex");
  EXPECT_EQ(codex->GetString("opus"), "o-proj");
  EXPECT_EQ(codex->GetString("haiku"), "h");
  EXPECT_NE(prefs->Get("skillSelfImprove"), nullptr);
  // The two secrets are treated differently: an extension's api_key is left out altogether, while
  // the trust passphrase keeps its key and shows a mask.
  EXPECT_EQ(prefs->Get("extensions")->Get("t")->Get("api_key"), nullptr);
  EXPECT_EQ(prefs->Get("trust")->GetString("passphrase"), "[redacted]");
  const auto& sources = doc.Get("sources")->as_array();
  // Sources are listed with the user file first and the project second, hence index 1 below.
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[1].GetString("root"), proj);
  EXPECT_TRUE(sources[1].Get("present")->as_bool());

  RunResult human = RunZv(home.home(), {"config", "prefs", "resolve"}, In(proj));
  ASSERT_EQ(human.exit_code, 0) << human.err;
  // The human form escapes < and & inside strings, unlike the --json form checked above, which
  // prints them as they are.
  EXPECT_NE(human.out.find("a\\u003cb\\u0026c"), std::string::npos) << human.out;
  EXPECT_EQ(human.out.find("hunter2"), std::string::npos);
  EXPECT_NE(human.out.find("project  " + proj + "/.zolvane/config.yaml (present)\n"),
            std::string::npos);
}

TEST(ZvConfigPrefs, SetWritesLeafThenUnchangedSetTakesNoBackup) {
  ScopedHome home;
  const std::string cfg = home.zolvane_home() + "/config.yaml";
  RunResult r = RunZv(home.home(), {"config", "prefs", "set", "hooks.simplify-gate", "false"},
                      In(home.home()));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "set hooks.simplify-gate = false (user scope) in " + cfg + "\n");
  // A new file starts with the schema directive line, and nested keys are indented by four spaces.
  // The comparison is exact, so any other added text fails.
  EXPECT_EQ(ReadFile(cfg), kDirective + "hooks:\n    simplify-gate: false\n");

  // Repeating the same value still succeeds, but as nothing changes there is no prior state to
  // save and the backup_path member is absent. "found" is true because the key was already there.
  RunResult again =
      RunZv(home.home(), {"config", "prefs", "set", "hooks.simplify-gate", "false", "--json"},
            In(home.home()));
  ASSERT_EQ(again.exit_code, 0) << again.err;
  zv::json::Value env = Doc(again.out);
  EXPECT_EQ(env.GetString("kind"), "config.prefs.set");
  const zv::json::Value* data = env.Get("data");
  EXPECT_EQ(data->GetString("action"), "set");
  EXPECT_FALSE(data->Get("value")->as_bool());
  EXPECT_TRUE(data->Get("found")->as_bool());
  EXPECT_EQ(data->Get("backup_path"), nullptr);
  EXPECT_EQ(data->GetString("config_path"), cfg);

  // A different value does rewrite the file, so this run has to name a backup under the backups
  // directory.
  RunResult change = RunZv(home.home(), {"config", "prefs", "set", "hooks.simplify-gate", "true"},
                           In(home.home()));
  ASSERT_EQ(change.exit_code, 0) << change.err;
  EXPECT_NE(change.out.find("\nbacked up prior config to " + home.zolvane_home() + "/backups/"),
            std::string::npos)
      << change.out;
}

TEST(ZvConfigPrefs, SetValueRules) {
  struct Case {
    // Starts at the key; the loop puts "config prefs set" in front. Flags such as --scope may
    // follow the value.
    std::vector<std::string> args;
    int exit;
    std::string out_or_err;  // expected stdout on success, stderr fragment on failure
  };
  const std::vector<Case> cases = {
      {{"updates.channel", "BETA"}, 0, "set updates.channel = beta (user scope)"},
      {{"semantic_decision.timeout_ms", "0100"}, 0, "set semantic_decision.timeout_ms = 100 "},
      {{"semantic_decision.timeout_ms", "99"}, 1, "invalid semantic decision value or scope"},
      {{"semantic_decision.timeout_ms", "30001"}, 1, "invalid semantic decision value or scope"},
      {{"semantic_decision.timeout_ms", "30000"}, 0, "= 30000 "},
      {{"hooks.simplify-gate", "TRUE"}, 1, "config prefs: value \"TRUE\" must be true or false"},
      {{"hooks.a.b", "true"},
       1,
       "config prefs: key \"hooks.a.b\" is too deep; expected hooks.<name>"},
      {{"worktree.root", " rel/wt "}, 0, "set worktree.root = rel/wt (user scope)"},
      {{"worktree.root", "/srv/wt"}, 0, "set worktree.root = /srv/wt (user scope)"},
      {{"worktree.root", "x/../.ZOLVANE/wt"}, 1, "points inside the .zolvane directory"},
      {{"features.nope", "true"},
       1,
       "config prefs: unknown feature \"nope\"; expected one of skill_store, vendra, "
       "skill_overlays, skill_exec_broker, skill_runtime (see `zv features list`)"},
      {{"bogus.key", "1"}, 1, "config prefs: key \"bogus.key\" is not settable; only hooks.*"},
      {{"hooks.x", "true", "--scope", "bogus"},
       1,
       "config prefs: unknown scope \"bogus\"; expected user or project"},
      {{"semantic_decision.base_url", "http://example.com"}, 1, "invalid semantic decision value"},
      {{"semantic_decision.base_url", "http://127.0.0.1:8080/v1"},
       0,
       "= http://127.0.0.1:8080/v1 "},
  };
  for (const Case& c : cases) {
    // A home for each case, so a value written by one success cannot influence the next case.
    ScopedHome home;
    std::vector<std::string> args = {"config", "prefs", "set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = RunZv(home.home(), args, In(home.home()));
    EXPECT_EQ(r.exit_code, c.exit) << c.args[0] << " " << c.args[1] << "\n" << r.out << r.err;
    // Success is reported on stdout and a refusal on stderr, so the exit code expected by the case
    // picks the stream to search.
    const std::string& text = c.exit == 0 ? r.out : r.err;
    EXPECT_NE(text.find(c.out_or_err), std::string::npos) << c.args[0] << ": " << text;
  }
}

TEST(ZvConfigPrefs, InputRefusalCarriesValidationFailed) {
  ScopedHome home;
  RunResult r =
      RunZv(home.home(), {"config", "prefs", "set", "hooks.simplify-gate", "TRUE", "--json"},
            In(home.home()));
  EXPECT_EQ(r.exit_code, 1);
  // With --json the error document goes to stderr and stdout stays empty, so a script reading
  // stdout does not take an error for a result.
  EXPECT_EQ(r.out, "");
  zv::json::Value env = Doc(r.err);
  EXPECT_EQ(env.GetString("error_code"), "validation_failed");
  // The value is refused before anything is written, so not even an empty config file appears.
  EXPECT_FALSE(Exists(home.zolvane_home() + "/config.yaml"));
}

TEST(ZvConfigPrefs, ProjectScopeRules) {
  ScopedHome home;
  const std::string proj = (home.home() + "/" + "proj");
  // One project serves the whole table. The cases can share it because none of them writes: they
  // are refusals, plus one unset that finds nothing.
  WriteFile(proj + "/.git/HEAD", "ref: refs/heads/main\n");
  struct Case {
    // Begins with the verb, as the table mixes set and unset; the loop adds the common prefix and
    // the project scope.
    std::vector<std::string> args;
    int exit;
    std::string text;
  };
  // Project scope may restrict but not grant, so turning a feature, cloud discovery or semantic
  // decisions on is refused. The two channel cases show the order of checks: "nightly" fails on
  // its value, while the valid "stable" gets as far as the scope check. Unsetting a user-only
  // feature is allowed, since removing a key grants nothing.
  const std::vector<Case> cases = {
      {{"set", "features.vendra", "true"},
       1,
       "config prefs: features.vendra is user-scoped; project config can arrive from an untrusted "
       "clone and never switches a feature (use --scope user)"},
      {{"set", "skill_routing.cloud_discovery", "true"},
       1,
       "config prefs: skill_routing.cloud_discovery can only be granted in user scope; project "
       "scope may only set it to false"},
      {{"set", "updates.channel", "nightly"},
       1,
       "config prefs: updates.channel must be stable or beta, got \"nightly\""},
      {{"set", "updates.channel", "stable"},
       1,
       "config prefs: updates.channel is read only from the user config; set it with --scope user"},
      {{"unset", "updates.channel"},
       1,
       "config prefs: updates.channel is read only from the user config; unset it with --scope "
       "user"},
      {{"set", "semantic_decision.enabled", "true"},
       1,
       "config prefs: invalid semantic decision value or scope"},
      {{"set", "semantic_decision.provider", "cloudflare"},
       1,
       "config prefs: invalid semantic decision value or scope"},
      {{"set", "worktree.root", "/srv/wt"},
       1,
       "worktree.root at project scope must be a relative path, got \"/srv/wt\""},
      {{"unset", "features.vendra"},
       0,
       "features.vendra was not set in project scope; nothing to remove\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"config", "prefs"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--scope", "project"});
    RunResult r = RunZv(home.home(), args, In(proj));
    EXPECT_EQ(r.exit_code, c.exit) << c.args[1] << r.err;
    EXPECT_NE((c.exit == 0 ? r.out : r.err).find(c.text), std::string::npos)
        << c.args[1] << ": " << r.out << r.err;
  }
  // Checked after the loop and before the successful set below, which does create the directory.
  EXPECT_FALSE(Exists(proj + "/.zolvane")) << "refused values and unset scaffold nothing";

  // The same key was refused with true in the table; false only narrows what the user allows, so
  // it is accepted.
  RunResult ok =
      RunZv(home.home(),
            {"config", "prefs", "set", "semantic_decision.enabled", "false", "--scope", "project"},
            In(proj));
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  const std::string text = ReadFile(proj + "/.zolvane/config.yaml");
  EXPECT_NE(text.find("semantic_decision:\n    enabled: false\n"), std::string::npos) << text;
  // The first project write also puts a .gitignore next to the config.
  EXPECT_TRUE(Exists(proj + "/.zolvane/.gitignore"));
}

TEST(ZvConfigPrefs, ProjectScopeFromHomeHasNoProject) {
  ScopedHome home;
  // The home directory does not count as a project, so an explicit project scope is an error here
  // instead of quietly falling back to the user file.
  RunResult r =
      RunZv(home.home(), {"config", "prefs", "set", "hooks.x", "true", "--scope", "project"},
            In(home.home()));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("config prefs: no project scope here: the working directory is the home "
                       "directory or above it; run from inside a project or use --scope user"),
            std::string::npos)
      << r.err;
  // The same command without --scope works from the same directory, which shows that the scope was
  // refused and not the key or value.
  RunResult user =
      RunZv(home.home(), {"config", "prefs", "set", "hooks.x", "true"}, In(home.home()));
  EXPECT_EQ(user.exit_code, 0) << user.err;
}

TEST(ZvConfigPrefs, UntrustedProjectConfigIsSkippedAndWritesRefused) {
  ScopedHome home;
  const std::string repo = (home.home() + "/" + "repo");
  WriteFile(repo + "/.git/HEAD", "ref: refs/heads/main\n");
  WriteFile((home.home() + "/" + "elsewhere/config.yaml"), "coding_level: 5\n");
  // The project's .zolvane is a link to a directory elsewhere that holds a valid config. Only the
  // link makes it untrusted, so a coding level in the output would mean the link had been
  // followed.
  ASSERT_EQ(::symlink((home.home() + "/" + "elsewhere").c_str(), (repo + "/.zolvane").c_str()), 0);
  // Running from a subdirectory shows that the project is found by walking up to the directory
  // with .git.
  const std::string sub = repo + "/sub";
  std::filesystem::create_directories(sub);

  RunResult r = RunZv(home.home(), {"config", "prefs", "resolve"}, In(sub));
  // An untrusted config does not fail a read: it is skipped, marked so in the listing, and
  // explained on stderr, where --quiet can silence it.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("project  " + repo + "/.zolvane/config.yaml (skipped: not trusted)\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("codingLevel"), std::string::npos);
  EXPECT_NE(r.err.find("Ignored the project config " + repo +
                       "/.zolvane/config.yaml: its .zolvane is a link or not a directory."),
            std::string::npos)
      << r.err;
  RunResult quiet = RunZv(home.home(), {"config", "prefs", "resolve", "--quiet"}, In(sub));
  EXPECT_EQ(quiet.err, "");

  for (const char* verb : {"set", "unset"}) {
    std::vector<std::string> args = {"config", "prefs", verb, "hooks.x"};
    // set needs a value after the key, whereas unset takes the key alone.
    if (std::string(verb) == "set") args.push_back("true");
    args.insert(args.end(), {"--scope", "project", "--json"});
    RunResult w = RunZv(home.home(), args, In(sub));
    EXPECT_EQ(w.exit_code, 1) << verb;
    zv::json::Value env = Doc(w.err);
    // Writes fail where the read merely skipped the file, and they carry a reason code that a
    // caller can match without parsing the message.
    EXPECT_EQ(env.GetString("error_code"), "conflict") << w.err;
    EXPECT_NE(env.GetString("error").find("config prefs: refusing to use the project config " +
                                          repo + "/.zolvane/config.yaml"),
              std::string::npos)
        << w.err;
    const zv::json::Value* rem = env.Get("remediation");
    ASSERT_NE(rem, nullptr) << w.err;
    EXPECT_EQ(rem->GetString("reason"), "config.prefs.untrusted_project_config");
  }
  // The file behind the link must be unchanged, so neither verb wrote through it.
  EXPECT_EQ(ReadFile((home.home() + "/" + "elsewhere/config.yaml")), "coding_level: 5\n");
}

TEST(ZvConfigPrefs, UnsetReportsPresenceAndSchemaGateOnlyGuardsSet) {
  ScopedHome home;
  const std::string cfg = home.zolvane_home() + "/config.yaml";
  RunResult absent =
      RunZv(home.home(), {"config", "prefs", "unset", "journal.auto"}, In(home.home()));
  ASSERT_EQ(absent.exit_code, 0) << absent.err;
  EXPECT_EQ(absent.out, "journal.auto was not set in user scope; nothing to remove\n");
  // Removing a key that is absent succeeds without creating the file.
  EXPECT_FALSE(Exists(cfg));

  // opted_in: true breaks the schema, though neither command below touches that key.
  WriteFile(cfg, "journal:\n  auto: true\nopted_in: true\n");
  RunResult blocked =
      RunZv(home.home(), {"config", "prefs", "set", "hooks.x", "true"}, In(home.home()));
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_NE(blocked.err.find("config prefs: result fails the config schema: "), std::string::npos)
      << blocked.err;
  // The schema is applied to the whole resulting document, so an old error elsewhere blocks the
  // set, and the file stays byte for byte as it was.
  EXPECT_EQ(ReadFile(cfg), "journal:\n  auto: true\nopted_in: true\n");

  // unset skips the schema gate; otherwise a user could not remove keys from a file that is
  // already invalid. The bad opted_in line is still there when this succeeds.
  RunResult unset =
      RunZv(home.home(), {"config", "prefs", "unset", "journal.auto", "--json"}, In(home.home()));
  ASSERT_EQ(unset.exit_code, 0) << unset.err;
  zv::json::Value env = Doc(unset.out);
  EXPECT_EQ(env.GetString("kind"), "config.prefs.unset");
  EXPECT_TRUE(env.Get("data")->Get("found")->as_bool());
  // Here the file did change, so unlike the repeated set there is a backup to report.
  EXPECT_NE(env.Get("data")->GetString("backup_path"), "");
  EXPECT_EQ(ReadFile(cfg).find("journal"), std::string::npos);
}

TEST(ZvConfigPrefs, UnsetOfGatedRuntimeSkipsKeyChecks) {
  ScopedHome home;
  const std::string cfg = home.zolvane_home() + "/config.yaml";
  // The grok table holds a key that set would not take, which lets the test show that unset
  // removes a whole runtime without checking what is under it.
  WriteFile(cfg, "agent_models:\n  grok:\n    whatever: m\n  codex:\n    opus: o\n");
  RunResult r =
      RunZv(home.home(), {"config", "prefs", "unset", "agent_models.grok"}, In(home.home()));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(cfg).find("grok"), std::string::npos);
  // Setting the same runtime is still refused, so the leniency belongs to unset alone.
  RunResult set = RunZv(home.home(), {"config", "prefs", "set", "agent_models.grok.opus", "m"},
                        In(home.home()));
  EXPECT_EQ(set.exit_code, 1);
}

TEST(ZvConfigPrefs, Validate) {
  ScopedHome home;
  RunResult none = RunZv(home.home(), {"config", "prefs", "validate"}, In(home.home()));
  // Having no config at all is a valid state, not an error.
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "No trusted config file found; nothing to validate.\n");

  const std::string cfg = home.zolvane_home() + "/config.yaml";
  WriteFile(cfg, "# c\ncodingLevel: 2\nhooks:\n  simplify-gate: true\n");
  RunResult warn = RunZv(home.home(), {"config", "prefs", "validate"}, In(home.home()));
  ASSERT_EQ(warn.exit_code, 0) << warn.out << warn.err;
  EXPECT_EQ(warn.out, "[OK] " + cfg +
                          "\n  warn  config.yaml:2: codingLevel: \"codingLevel\" is the legacy "
                          "spelling; this build still reads it, write \"coding_level\" instead\n");

  WriteFile(cfg, "journal:\n  auto: true\nopted_in: true\n");
  RunResult bad = RunZv(home.home(), {"config", "prefs", "validate"}, In(home.home()));
  EXPECT_EQ(bad.exit_code, 1);
  // opted_in is on the third line of the rewritten file. The prefix check also requires this error
  // to be the first finding listed.
  EXPECT_EQ(bad.out.rfind("[X] " + cfg + "\n  error config.yaml:3: opted_in: ", 0), 0u) << bad.out;

  RunResult js = RunZv(home.home(), {"config", "prefs", "validate", "--json"}, In(home.home()));
  EXPECT_EQ(js.exit_code, 1);
  // Findings are the result of the command, so they go to stdout even when the exit code is 1;
  // stderr stays empty.
  EXPECT_EQ(js.err, "");
  zv::json::Value env = Doc(js.out);
  EXPECT_EQ(env.GetString("kind"), "config.prefs.validate");
  const auto& members = env.Get("data")->as_object().members();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].first, "files");
  const auto& findings = env.Get("data")->Get("files")->At(0)->Get("findings")->as_array();
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].GetString("path"), "opted_in");

  WriteFile((home.home() + "/" + "list.yaml"), "- a\n- b\n");
  RunResult list = RunZv(
      home.home(), {"config", "prefs", "validate", "--file", (home.home() + "/" + "list.yaml")},
      In(home.home()));
  EXPECT_EQ(list.exit_code, 1);
  EXPECT_NE(list.out.find("  error list.yaml:0: "), std::string::npos) << list.out;

  // A file that cannot be read yields no findings to list, so this error goes to stderr, unlike
  // the failed validations above.
  RunResult missing = RunZv(
      home.home(), {"config", "prefs", "validate", "--file", (home.home() + "/" + "nope.yaml")},
      In(home.home()));
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("config prefs: read "), std::string::npos) << missing.err;
}

TEST(ZvConfigPrefs, ValidateRedactsSecretValuesFromSchemaMessages) {
  ScopedHome home;
  // The same value stands under keys and under updates.channel. Masking by key name alone would
  // let the schema message about the channel print it, so known secret values have to be masked
  // inside messages too.
  const std::string cfg = home.zolvane_home() + "/config.yaml";
  // A value pasted into the wrong place is quoted by the schema message; it
  // is still the user's key.
  WriteFile(cfg, "keys:\n  anthropic: verysecretvalue\nupdates:\n  channel: verysecretvalue\n");
  RunResult r = RunZv(home.home(), {"config", "prefs", "validate"}, In(home.home()));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("updates.channel must be one of \"stable\", \"beta\"; got \"[redacted]\""),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("verysecretvalue"), std::string::npos) << r.out;
}

TEST(ZvConfigPrefs, BareConfigWithoutATerminalRunsTheServerStart) {
  ScopedHome home;
  RunOptions bare = In(home.home());
  // A token inherited from the environment would satisfy the bind check and let the server start,
  // so it is removed for this run.
  bare.unset = {"ZV_DASHBOARD_TOKEN"};
  RunResult r = RunZv(home.home(), {"config", "--bind", "0.0.0.0"}, bare);
  // Exit code 7 and the bind message come from the server start, which proves that a bare config
  // took that road. The port 8766 is the default, as only the address was given.
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_NE(r.err.find("security: non-loopback bind \"0.0.0.0:8766\""), std::string::npos) << r.err;
  // set wants both key and value; leaving out the value is refused by the argument count before
  // the key is looked at.
  RunResult args = RunZv(home.home(), {"config", "prefs", "set", "hooks.x"}, In(home.home()));
  EXPECT_EQ(args.exit_code, 1);
  EXPECT_NE(args.err.find("accepts 2 arg(s), received 1"), std::string::npos) << args.err;
}

TEST(ZvConfigPrefs, DashboardServerCommandsTakeOnlyTheirFlags) {
  ScopedHome home;
  RunResult help = RunZv(home.home(), {"config", "--help"}, In(home.home()));
  ASSERT_EQ(help.exit_code, 0) << help.err;
  // The two leading spaces and the trailing one match a name as an entry in the command list, not
  // as a word within a sentence.
  for (const char* child : {"start", "stop", "status", "prefs"})
    EXPECT_NE(help.out.find(std::string("  ") + child + " "), std::string::npos) << help.out;
  // The start flags belong to start alone; extra words are refused.
  EXPECT_EQ(RunZv(home.home(), {"config", "stop", "--port", "1"}, In(home.home())).exit_code, 2);
  RunResult extra = RunZv(home.home(), {"config", "status", "extra"}, In(home.home()));
  EXPECT_NE(extra.exit_code, 0);
  EXPECT_NE(extra.err.find("\"extra\""), std::string::npos) << extra.err;
}

}  // namespace
