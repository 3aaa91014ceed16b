/*
 * Tests the doctor from its list of checks to the finished report. The first tests look at the
 * real list, how it splits by adapter and how names select from it; the next run fix commands and
 * the prompt before them, with fake checks whose answer depends on a marker file. The last ones
 * build results by hand and compare the text report with golden files, the model with exact counts
 * and the JSON with the same totals. Several of them share the Mixed results, so a change there
 * reaches the golden files, the counts and the JSON test alike.
 */
#include "kits/doctorreport/doctorreport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kits/doctorchecks/doctorchecks.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::doctorreport {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;
namespace fs = std::filesystem;

// Collects all output in memory and never fails, so tests can compare prompts and diagnostics as
// one string.
class StringWriter : public io::Writer {
 public:
  Error Write(std::string_view s) override {
    text += s;
    return {};
  }
  std::string text;
};

// A check that answers with a fixed result, or with what a file says: a
// fix that writes the file changes its next answer.
class FixedCheck final : public doctor::Check {
 public:
  // An empty healed_by means the status never changes, whatever a fix does.
  FixedCheck(std::string id, std::string status, std::string fix = "", std::string healed_by = "")
      : id_(std::move(id)), status_(std::move(status)), fix_(std::move(fix)),
        healed_by_(std::move(healed_by)) {}
  std::string Name() const override { return id_; }
  // The name is not set in the result. Tests that read names from a finished run therefore depend
  // on the runner filling them in from Name().
  Error Run(const ctx::Context&, doctor::CheckResult& out) const override {
    out = doctor::CheckResult{};
    out.Status = status_;
    out.FixCmd = fix_;
    // The file is looked up on every run, so a fix becomes visible only when the check is run
    // again.
    if (!healed_by_.empty() && fs::exists(healed_by_)) {
      out.Status = "ok";
      out.FixCmd.clear();
    }
    out.Evidence = id_ + " evidence";
    return {};
  }

 private:
  std::string id_, status_, fix_, healed_by_;
};

// The two overloads give names in list order, one from checks that have not run and one from
// results, so selection and outcome can be compared in the same way.
std::vector<std::string> Ids(const std::vector<doctor::CheckPtr>& checks) {
  std::vector<std::string> out;
  for (const auto& c : checks) out.push_back(c->Name());
  return out;
}

std::vector<std::string> Ids(const std::vector<doctor::CheckResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.Name);
  return out;
}

TEST(DoctorChecks, FullListInOrderAndSuites) {
  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  // Both variables can alter the list, so they are cleared before its size and positions are
  // checked.
  env.Unset("ZOLVANE_VENDRA");
  env.Unset("ZOLVANE_SKILL_EXEC_BROKER");
  const std::vector<std::string> ids = Ids(BuildChecks({}));
  // The size is asserted first because the fixed positions below would otherwise read past the end
  // of a shorter list.
  ASSERT_EQ(ids.size(), 43u);
  EXPECT_EQ(ids.front(), "binary_version");
  EXPECT_EQ(ids[3], "legacy_qm_prefs");
  EXPECT_EQ(ids[17], "api_keys");
  EXPECT_EQ(ids[22], "network");
  EXPECT_EQ(ids.back(), "codex_agent_model_login");

  EXPECT_EQ(DoctorAdapterIDs(), (std::vector<std::string>{"claude-code", "codex", "cursor"}));
  EXPECT_EQ(SuiteOf("codex_agent_model_login"), "codex");
  EXPECT_EQ(SuiteOf("cursor_home_writable"), "cursor");
  // The suite does not follow from a prefix alone: this name has none and still belongs to
  // claude-code.
  EXPECT_EQ(SuiteOf("runtime_support_tier"), "claude-code");

  // The variable is read on each BuildChecks call, so setting it now adds one check, at the end of
  // the list: 43 become 44.
  env.Set("ZOLVANE_SKILL_EXEC_BROKER", "1");
  const std::vector<std::string> more = Ids(BuildChecks({}));
  ASSERT_EQ(more.size(), 44u);
  EXPECT_EQ(more.back(), "skill_exec_sandbox");
}

// With the Vendra preview on, the list carries the real releases check, asked
// offline when the doctor is: on a home with no skill locks it skips with its
// own reason, never the "not in this build" stand-in.
TEST(DoctorChecks, TheVendraReleasesCheckIsTheRealOneAndHonoursOffline) {
  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  env.Set("ZOLVANE_VENDRA", "1");
  for (bool offline : {true, false}) {
    DoctorOptions o;
    o.Offline = offline;
    const doctorchecks::VendraReleasesCheck* vendra = nullptr;
    // Shares ownership of the check found in the temporary list. Without it the plain pointer
    // above would dangle once the loop ends.
    doctor::CheckPtr held;
    for (const doctor::CheckPtr& c : BuildChecks(o))
      if (c->Name() == "vendra_installed_releases") held = c;
    ASSERT_NE(held, nullptr) << offline;
    vendra = dynamic_cast<const doctorchecks::VendraReleasesCheck*>(held.get());
    ASSERT_NE(vendra, nullptr) << offline;
    EXPECT_EQ(vendra->Offline, offline);
    // Only the offline pass runs the check. The other pass just shows that the flag follows the
    // options in both directions.
    if (offline) {
      doctor::CheckResult r;
      EXPECT_FALSE(held->Run(ctx::Context::Background(), r));
      EXPECT_EQ(r.Status, doctor::kSkip);
      EXPECT_EQ(r.Evidence, "no Vendra skills are installed");
    }
  }
}

// The runtimes' checks come from their rows; none of them may fall back to
// the "not in this build" stand-in.
TEST(DoctorChecks, RuntimeChecksComeFromTheirRows) {
  zv::testing::ScopedHome home;
  // Each pair is a check's id and the suite it must belong to.
  const std::vector<std::pair<std::string, std::string>> built = {
      {"install_provenance", "claude-code"},   {"residual_qm_content", "claude-code"},
      {"mixed_install_mode", "claude-code"},   {"claude_plugin_version_drift", "claude-code"},
      {"kit_integrity", "claude-code"},        {"kit_removable", "claude-code"},
      {"hook_registration", "claude-code"},    {"native_hook_node_runner", "claude-code"},
      {"plugin_hook_node_runner", "claude-code"}, {"hook_log", "claude-code"},
      {"runtime_support_tier", "claude-code"}, {"codex_binary_present", "codex"},
      {"codex_install_provenance", "codex"},   {"codex_mcp_registration", "codex"},
      {"codex_config_writable", "codex"},      {"codex_kit_integrity", "codex"},
      {"codex_hook_registration", "codex"},    {"codex_hook_windows_command", "codex"},
      {"codex_runtime_limits", "codex"},       {"codex_agent_model_login", "codex"},
      {"cursor_binary_present", "cursor"},     {"cursor_home_writable", "cursor"}};
  const std::vector<doctor::CheckPtr> checks = BuildChecks({});
  for (const auto& [id, suite] : built) {
    auto it = std::find_if(checks.begin(), checks.end(),
                           [&](const doctor::CheckPtr& c) { return c->Name() == id; });
    ASSERT_NE(it, checks.end()) << id;
    EXPECT_EQ(dynamic_cast<const doctor::UnavailableCheck*>(it->get()), nullptr) << id;
    EXPECT_EQ(SuiteOf(id), suite);
  }
  // A disabled runtime's check says so instead of looking.
  for (const doctor::CheckPtr& c : checks) {
    if (c->Name() != "codex_binary_present") continue;
    doctor::CheckResult r;
    EXPECT_FALSE(c->Run(ctx::Context::Background(), r));
    EXPECT_EQ(r.Evidence, "codex adapter not enabled in setup");
  }
}

TEST(DoctorSelection, AdapterFilterAndErrors) {
  // No check is run in this test; the list is only filtered.
  const std::vector<doctor::CheckPtr> checks = BuildChecks({});
  auto codex = SelectChecksByAdapter(checks, "codex");
  ASSERT_TRUE(codex.ok());
  // rfind with position 0 looks only at the start of the string, so a result of 0 means that the
  // id begins with the prefix.
  for (const std::string& id : Ids(*codex)) EXPECT_EQ(id.rfind("codex_", 0), 0u) << id;
  // One more than the nine codex rows in the table of the test above, which does not name them
  // all.
  EXPECT_EQ(codex->size(), 10u);

  auto claude = SelectChecksByAdapter(checks, "claude-code");
  ASSERT_TRUE(claude.ok());
  const std::vector<std::string> cids = Ids(*claude);
  EXPECT_NE(std::find(cids.begin(), cids.end(), "runtime_support_tier"), cids.end());
  // Checks of the other two adapters must be absent. Claude-code's own checks do not share one
  // prefix that could be tested instead.
  for (const std::string& id : cids) {
    EXPECT_NE(id.rfind("codex_", 0), 0u) << id;
    EXPECT_NE(id.rfind("cursor_", 0), 0u) << id;
  }

  // Adapter names match exactly: neither case nor a leading space is forgiven, and pi, a runtime
  // elsewhere, has no checks of its own. The message lists the valid adapters.
  for (const std::string bad : {"Codex", "pi", " codex"}) {
    auto r = SelectChecksByAdapter(checks, bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), "no doctor checks registered for adapter \"" + bad +
                                       "\"; valid adapters are [claude-code, codex, cursor]");
  }
  // Cursor is a valid adapter, but this list holds nothing for it. The message then leaves out the
  // valid adapters, since the name was not the mistake.
  auto empty = SelectChecksByAdapter({std::make_shared<FixedCheck>("api_keys", "ok")}, "cursor");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "no doctor checks registered for adapter \"cursor\"");
}

TEST(DoctorRun, UnknownNamesFailNamingOnlyThemAndListOrderWins) {
  DoctorOptions o;
  // This callback replaces the built-in list, so the names in the messages below are just these
  // three.
  o.Checks = [](const DoctorOptions&) {
    return std::vector<doctor::CheckPtr>{std::make_shared<FixedCheck>("api_keys", "ok"),
                                         std::make_shared<FixedCheck>("network", "warn"),
                                         std::make_shared<FixedCheck>("codex_auth_status", "skip")};
  };
  // One unknown name fails the whole call, even beside a known one. The valid names come out
  // sorted, not in list order: codex_auth_status moves ahead of network.
  o.CheckNames = {"api_keys", "nope"};
  auto r = RunDoctor(ctx::Context::Background(), o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "no checks matched: nope; valid checks: api_keys, codex_auth_status, network (run `zv "
            "doctor --list` to see all)");

  // The adapter filter comes before the names. With codex chosen, api_keys is no longer in the
  // list and counts as unknown, although it was accepted a moment ago.
  o.Adapter = "codex";
  o.CheckNames = {"api_keys"};
  r = RunDoctor(ctx::Context::Background(), o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "no checks matched: api_keys; valid checks: codex_auth_status (run `zv doctor --list` "
            "to see all)");

  // The options are reused, so the filter has to be lifted before api_keys can be found again.
  o.Adapter.clear();
  // Splitting trims blanks and drops empty parts but keeps order and duplicates. Selection then
  // goes through the check list, so network, api_keys, api_keys ends as api_keys, network, each
  // run once.
  o.CheckNames = SplitCheckNames(" , network,,api_keys , api_keys");
  EXPECT_EQ(o.CheckNames, (std::vector<std::string>{"network", "api_keys", "api_keys"}));
  r = RunDoctor(ctx::Context::Background(), o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Ids(r->Checks), (std::vector<std::string>{"api_keys", "network"}));
  EXPECT_TRUE(r->Healthy);  // warnings leave it healthy
  EXPECT_EQ(r->Summary.Warn, 1);
}

TEST(FixCommand, ParseRefusesShellOperators) {
  // The && divides the text into two argument lists, and quotes of both kinds keep a space inside
  // one argument while being removed themselves.
  auto two = ParseFixCommand("zv logout && zv login --provider 'a b' \"c d\"");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(*two, (std::vector<std::vector<std::string>>{
                      {"zv", "logout"}, {"zv", "login", "--provider", "a b", "c d"}}));
  // An empty string and a string of blanks have different messages. A blank command between two
  // valid ones refuses the whole text, so its valid parts are not returned either.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "empty fix command"},
      {"   ", "blank fix command after parsing"},
      {"zv a &&  && zv b", "blank fix command after parsing"},
  };
  for (const auto& [cmd, msg] : refused) {
    auto r = ParseFixCommand(cmd);
    ASSERT_FALSE(r.ok()) << cmd;
    EXPECT_EQ(r.error().Message(), msg);
  }
  // All of these need a shell or have an open quote. Even a&&b is refused: the separator is
  // accepted only as a word of its own, with spaces around it.
  for (const std::string cmd : {"rm -rf x; touch y", "cat a | sh", "echo $(id)", "echo `id`",
                                "a > b", "a & b", "a&&b", "echo 'unclosed"}) {
    EXPECT_FALSE(ParseFixCommand(cmd).ok()) << cmd;
  }
  // Quoted, an operator is only text.
  auto quoted = ParseFixCommand("touch 'a;b' \"$(x)\"");
  ASSERT_TRUE(quoted.ok());
  EXPECT_EQ((*quoted)[0], (std::vector<std::string>{"touch", "a;b", "$(x)"}));
}

TEST(FixCommand, RunsEachCommandDirectlyInOrderAndStopsAtTheFirstFailure) {
  TempDir tmp;
  StringWriter out;
  const std::string a = tmp.Join("a"), b = tmp.Join("b"), c = tmp.Join("c");
  // An unset error means success, so EXPECT_FALSE states that both commands worked.
  EXPECT_FALSE(RunFixCmd(ctx::Context::Background(), "touch " + a + " && touch " + b, out));
  EXPECT_TRUE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));

  // The false program exits with a failure between two touches. The file before it exists, the one
  // after it must not, and the error quotes the fix command.
  Error err = RunFixCmd(ctx::Context::Background(), "touch " + c + " && false && touch " + tmp.Join("d"), out);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("fix command \"touch "), std::string::npos) << err.Message();
  EXPECT_TRUE(fs::exists(c));
  EXPECT_FALSE(fs::exists(tmp.Join("d")));

  // No shell: the quoted text reaches touch as a file name, nothing runs it.
  ASSERT_FALSE(RunFixCmd(ctx::Context::Background(), "touch " + tmp.path() + "/'x$(id);y'", out));
  // The dollar sign, brackets and semicolon are all part of the file name, joined to the unquoted
  // folder before them.
  EXPECT_TRUE(fs::exists(tmp.Join("x$(id);y")));

  zv::testing::ScopedEnv env;
  // With SHELL pointing at nothing, a command that went through it could not start.
  env.Set("SHELL", tmp.Join("no-such-shell"));
  // The semicolon is refused before anything starts, so even the valid touch in front of it leaves
  // no file.
  EXPECT_TRUE(RunFixCmd(ctx::Context::Background(), "touch " + tmp.Join("e") + "; true", out));
  EXPECT_FALSE(fs::exists(tmp.Join("e")));
  // A program that cannot be found is reported as an error like any failed command.
  EXPECT_TRUE(RunFixCmd(ctx::Context::Background(), "no-such-program-zv-test", out));
}

TEST(ApplyFixes, AnswersAndOnlyFailResults) {
  TempDir tmp;
  // Two marker files show which fixes really ran: one belongs to the failing check, the other to
  // the warning.
  const std::string healed = tmp.Join("healed");
  const std::string warned = tmp.Join("warned");
  struct Case {
    std::vector<std::string> answers;
    bool yes;
    bool want_fixed;
  };
  // The first word of the answer decides, with case and outer blanks ignored: y please is accepted
  // but yes is not. An empty line and the end of input both mean no. The last row needs no answer
  // because yes is set.
  const std::vector<Case> cases = {
      {{"y"}, false, true},     {{"  Y  "}, false, true}, {{"y please"}, false, true},
      {{"yes"}, false, false},  {{""}, false, false},     {{}, false, false},
      {{"n"}, false, false},    {{}, true, true},
  };
  for (const Case& c : cases) {
    // Markers left by an earlier case would make the broken check pass at once, and no fix would
    // be offered.
    fs::remove(healed);
    fs::remove(warned);
    // Only the first check can heal, when its own fix creates the file. The second has a fix too,
    // but its status is warn.
    std::vector<doctor::CheckPtr> checks = {
        std::make_shared<FixedCheck>("broken", "fail", "touch " + healed, healed),
        std::make_shared<FixedCheck>("shaky", "warn", "touch " + warned),
    };
    DoctorOptions o;
    o.Fix = true;
    o.Yes = c.yes;
    o.Checks = [checks](const DoctorOptions&) { return checks; };
    size_t next = 0;
    int asked = 0;
    // Returns nothing once the answers run out, which stands for the end of input. The call is
    // counted even then.
    o.ReadAnswer = [&]() -> std::optional<std::string> {
      ++asked;
      if (next >= c.answers.size()) return std::nullopt;
      return c.answers[next++];
    };
    // A new writer for each case, so the prompt text compared below holds a single question.
    StringWriter prompt;
    o.PromptOut = &prompt;
    auto r = RunDoctor(ctx::Context::Background(), o);
    ASSERT_TRUE(r.ok());
    const std::string label = c.answers.empty() ? "<eof>" : c.answers[0];
    EXPECT_EQ(fs::exists(healed), c.want_fixed) << label;
    EXPECT_FALSE(fs::exists(warned)) << label;  // a warn's fix never runs
    // The ok can only come from running the check again after its fix, since the fake check looks
    // for the file when it runs.
    EXPECT_EQ(r->Checks[0].Status, c.want_fixed ? "ok" : "fail") << label;
    EXPECT_EQ(r->Healthy, c.want_fixed) << label;
    // One question at most: the warning must not prompt, and with yes set nobody is asked at all.
    EXPECT_EQ(asked, c.yes ? 0 : 1) << label;
    if (!c.yes) {
      EXPECT_EQ(prompt.text, "[i] Fix broken: run \"touch " + healed + "\"? [y/N] ") << label;
    }
  }
}

TEST(ApplyFixes, FailedFixKeepsResultAndSaysSo) {
  // The fix is the false program, which always fails, and no marker file is set that could change
  // the status.
  std::vector<doctor::CheckPtr> checks = {std::make_shared<FixedCheck>("broken", "fail", "false")};
  DoctorOptions o;
  o.Fix = true;
  o.Yes = true;
  o.Checks = [checks](const DoctorOptions&) { return checks; };
  StringWriter diag, prompt;
  // Prompts and diagnostics have separate writers; the failure message must arrive in this one.
  o.Diagnostics = &diag;
  o.PromptOut = &prompt;
  auto r = RunDoctor(ctx::Context::Background(), o);
  // A fix that fails does not make the run fail. The caller still gets a report, with the check's
  // result left as fail.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Checks[0].Status, "fail");
  EXPECT_NE(diag.text.find("[!] Automatic fix for broken failed."), std::string::npos) << diag.text;
  EXPECT_NE(diag.text.find("-> Run the suggested fix manually."), std::string::npos) << diag.text;
}

// ---- the report ---------------------------------------------------------------

doctor::CheckResult R(std::string id, std::string status, std::string evidence,
                      std::string fix = "", bool advisory = false) {
  doctor::CheckResult r;
  r.Name = std::move(id);
  r.Status = std::move(status);
  r.Evidence = std::move(evidence);
  r.FixCmd = std::move(fix);
  r.Advisory = advisory;
  return r;
}

// The summary is taken before the results are moved into place; afterwards the vector could not be
// relied on. Only failures make the outcome unhealthy, so any number of warnings leaves it
// healthy.
DoctorResult Outcome(std::vector<doctor::CheckResult> results) {
  DoctorResult d;
  d.Summary = Summarise(results);
  d.Healthy = d.Summary.Fail == 0;
  d.Checks = std::move(results);
  return d;
}

// Compares with the golden file; ZV_UPDATE_GOLDEN=1 rewrites it.
void ExpectGolden(const std::string& name, const std::string& got) {
  const std::string path = zv::testing::SourceDir() + "/tests/kits/doctorreport/testdata/" + name;
  // A variable that is set but empty counts as off. Any other value rewrites the file and returns
  // before the comparison, so such a run passes whatever the report looks like.
  if (const char* u = std::getenv("ZV_UPDATE_GOLDEN"); u != nullptr && *u != 0) {
    WriteFile(path, got);
    return;
  }
  EXPECT_EQ(got, ReadFile(path)) << name;
}

// The report is compared with one newline added, so a golden file has to end with it.
std::string Plain(const DoctorResult& d, bool verbose, bool explicit_check) {
  return RenderReport(DoctorRenderModel(verbose, explicit_check, d), PlainTheme()) + "\n";
}

// Thirteen results: four ok, five warn of which two are advisory, three fail and one skip. Two of
// them share the command zv setup, one ok result carries a command, and some evidence has line
// breaks or long paths.
DoctorResult Mixed() {
  return Outcome({
      R("binary_version", "ok", "current: 1.4.0 (latest stable: 1.4.0)"),
      R("disk_space", "warn", "/home/user/.zolvane has 12 MiB free (threshold: 100 MiB)"),
      R("cache_health", "warn", "2 cache issue(s): a: empty kit cache directory\n  b/1.2: invalid version directory"),
      R("project_registry", "fail", "1 orphan project", "zv projects prune --orphans"),
      R("api_keys", "fail", "provider: openai, missing key(s): openai_api_key", "zv setup"),
      R("zolvane_auth_session", "warn", "not logged in; remote kit install/update requires an Zolvane account session", "zv login"),
      R("hook_log", "skip", "no hook log yet"),
      R("kit_integrity", "ok", "install root /home/user/.zolvane/plugins/installed does not exist"),
      R("mixed_install_mode", "warn", "both delivery modes are present", "", true),
      R("residual_qm_content", "warn", "legacy content left", "", true),
      R("onboard_incomplete", "ok", "setup complete", "zv onboard"),
      R("channel_drift", "fail", "/a/very/long/path/that/keeps/going/and/going/through/many/folders/config.yaml needs fixing", "zv setup"),
      R("network", "ok", "C:\\Users\\x reachable"),
  });
}

TEST(DoctorReport, PlainGoldens) {
  // The first two files differ only in the verbose flag; the third holds the report for no results
  // at all.
  ExpectGolden("mixed.txt", Plain(Mixed(), false, false));
  ExpectGolden("mixed-verbose.txt", Plain(Mixed(), true, false));
  ExpectGolden("empty.txt", Plain(Outcome({}), false, false));
  // Short messages leave room for the path column, shortened in its middle.
  ExpectGolden("paths.txt",
               Plain(Outcome({
                         R("disk_space", "ok", "/home/user/.zolvane has 900 MiB free"),
                         R("cache_health", "warn",
                           "/home/user/.zolvane/cache/kits/with/a/rather/long/tail/that/will/"
                           "not/fit/in/eighty/columns has 2 issues",
                           "zv kit refresh torvik"),
                         R("cache_health", "ok", "3 kit(s), 4 cached version(s) verified"),
                     }),
                     false, false));
  // An advisory warning under an id the report has no group for, next to a passing check.
  ExpectGolden("one-note.txt",
               Plain(Outcome({R("api_keys", "ok", "fine"), R("custom_id", "warn", "n", "", true)}),
                     false, false));
}

TEST(DoctorReport, ModelCountsNotesAndQuickCommands) {
  RenderModel m = DoctorRenderModel(false, false, Mixed());
  // Advisory warnings count as notes, not as warnings: five warn results give two notes and three
  // warnings.
  EXPECT_EQ(m.Counts.Notes, 2);
  EXPECT_EQ(m.Counts.HiddenNotes, 2);
  EXPECT_EQ(m.Counts.Warnings, 3);
  EXPECT_EQ(m.Counts.Failures, 3);
  EXPECT_EQ(m.Counts.Passed, 4);
  // Five results carry a command, and the repeated one is dropped, which leaves four in order of
  // first appearance.
  ASSERT_EQ(m.Quick.size(), 4u);  // zv setup once, the ok result's zv onboard too
  EXPECT_EQ(m.Quick[0].Cmd, "zv projects prune --orphans");
  EXPECT_EQ(m.Quick[1].Cmd, "zv setup");
  EXPECT_EQ(m.Quick[3].Desc, "Finish first-run setup, login, and kit install");
  // Asking for checks explicitly shows the notes, so none is hidden, while their total stays at
  // two.
  RenderModel shown = DoctorRenderModel(false, true, Mixed());
  EXPECT_EQ(shown.Counts.HiddenNotes, 0);
  EXPECT_EQ(shown.Counts.Notes, 2);

  // The description is found although an argument follows the command. An unknown command falls
  // back to Run and its own text.
  EXPECT_EQ(DoctorQuickCommandDesc("zv kit refresh torvik"), "Refresh installed kit files");
  EXPECT_EQ(DoctorQuickCommandDesc("zv skill repair x"), "Repair the corrupted skill runtime");
  EXPECT_EQ(DoctorQuickCommandDesc("zv frob"), "Run zv frob");
  EXPECT_EQ(DoctorCheckName("codex_auth_status"), "codex auth status");
  EXPECT_EQ(DoctorGroupTitle("codex_auth_status"), "Other");

  // Each row is id, evidence, expected path and expected message. A leading path is split off only
  // when text follows it, so /lonely stays the message. The Windows path is not split, and the
  // install root wording is recognised for kit_integrity but not for hook_log.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> splits = {
      {"disk_space", "/x/y has 1 MiB", "/x/y", "has 1 MiB"},
      {"disk_space", "/lonely", "", "/lonely"},
      {"network", "C:\\x reachable", "", "C:\\x reachable"},
      {"kit_integrity", "install root /p/q does not exist", "/p/q",
       "install root missing, no plugin-delivered kits to verify"},
      {"hook_log", "install root /p/q does not exist", "", "install root /p/q does not exist"},
  };
  for (const auto& [id, ev, path, msg] : splits) {
    auto [p, m2] = SplitDoctorPath(id, ev);
    EXPECT_EQ(p, path) << ev;
    EXPECT_EQ(m2, msg) << ev;
  }
  // Line breaks become a semicolon and a space, runs of blanks shrink to one, and the ends are
  // trimmed.
  EXPECT_EQ(NormaliseEvidence("  a\n b\t\tc\r\nd "), "a; b c; d");
  // Blanks before a line break shrink to one but do not vanish, which is why a space stands before
  // the semicolon.
  EXPECT_EQ(NormaliseEvidence("x  \ny"), "x ; y");
  EXPECT_EQ(StripANSIText("\x1b[1;91mred\x1b[0m \x1b[92mgreen\x1b[0m"), "red green");
}

TEST(DoctorReport, JSONCarriesEveryResultAndSummary) {
  auto j = ReportEnvelope(Mixed());
  ASSERT_TRUE(j.ok());
  const json::Value* data = j->Get("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(j->Get("kind")->as_string(), "doctor.report");
  // Skipped and advisory results are included, so the JSON hides nothing that the text report may
  // leave out.
  EXPECT_EQ(data->Get("checks")->as_array().size(), 13u);
  EXPECT_FALSE(data->Get("healthy")->as_bool());
  int64_t warn = 0;
  // The summary counts by status alone. It gives five where the render model, which sets notes
  // apart, gives three.
  ASSERT_TRUE(data->Get("summary")->Get("warn")->GetInt64(&warn));
  EXPECT_EQ(warn, 5);  // advisory warnings included
}

}  // namespace
}  // namespace zv::doctorreport
