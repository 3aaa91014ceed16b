// The background auto-update faces of `zv update`: the settings run (what
// it writes, what it refuses without writing, how opt-in and opt-out
// match directories) and the status view (its lines, its JSON members and
// --ack).
#include "commands/updatecmd/autoupdate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/io/writer.h"
#include "base/json/json.h"
#include "hooks_fixture.h"
#include "platform/lockhome/lockhome.h"
#include "platform/projectregistry/projectregistry.h"
#include "state/autoupdate/runlock.h"
#include "support/testenv.h"

namespace zv::updatecmd {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// What one command run left behind, with the two output streams kept apart so a test can tell a
// result from a warning. An empty error gives exit code 0; a set one is mapped by ExitCodeFor.
struct Outcome {
  Error err;
  std::string out;
  std::string err_text;
  int code() const { return err ? errors::ExitCodeFor(err) : 0; }
};

// Gives each test its own zv home and its own projects folder, so a config, state or registration
// from one test cannot reach the next. The state and lock paths come from the same home the
// command uses, which lets tests plant files before a run and read them afterwards.
class AutoUpdateMode : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = autoupdate::PathsFor(home_.zolvane_home());
    fs::create_directories(home_.zolvane_home());
    // Only the path is set; the file does not exist until a test or a command writes it, so tests
    // can start without any config.
    config_ = home_.zolvane_home() + "/config.yaml";
  }
  Outcome Run(std::vector<std::string> args) {
    // A fresh command for each run keeps flag values such as a repeated --project from carrying
    // over into the next one.
    auto cmd = NewCmdWith("1.4.0");
    io::StringWriter out, err;
    cmd->SetOut(&out);
    cmd->SetErr(&err);
    cmd->SetArgs(std::move(args));
    Outcome o;
    // The error is taken from ExecuteC before the writers are read, since the output exists only
    // after the command has run.
    o.err = cmd->ExecuteC().err;
    o.out = out.str();
    o.err_text = err.str();
    return o;
  }
  // Creates a project folder and records it in the registry, which --project demands. It returns
  // the canonical path because messages and config entries use that form; a temporary folder
  // reached through a link would otherwise not match the expected text.
  std::string Register(const std::string& name) {
    const std::string dir = projects_.Join(name);
    fs::create_directories(dir);
    EXPECT_FALSE(projectregistry::AddFrom(ctx::Context::Background(), home_.zolvane_home(), dir));
    return fs::canonical(dir).string();
  }
  // Takes the "data" member out of the JSON envelope on stdout. It returns a copy because the
  // decoded document dies with this call, and an empty value after a recorded failure if the
  // output does not decode or lacks the member.
  json::Value Data(const Outcome& o) {
    auto v = json::Decode(o.out);
    EXPECT_TRUE(v.ok()) << o.out;
    if (!v.ok()) return {};
    const json::Value* d = v->as_object().Find("data");
    EXPECT_NE(d, nullptr) << o.out;
    return d ? *d : json::Value();
  }
  bool StateExists() const { return fs::exists(paths_.StateFile); }

  ScopedHome home_;
  ScopedHooks hooks_;
  TempDir projects_;
  autoupdate::Paths paths_;
  std::string config_;
};

TEST_F(AutoUpdateMode, WeeklyScheduleWritesConfigAndAcknowledgedState) {
  WriteFile(config_, "# my own settings\nupdates:\n  channel: stable\n");
  // The capital W is deliberate: the value is accepted in any case and stored as "weekly", as the
  // config and state checks below show.
  Outcome o = Run({"--schedule", "Weekly"});
  ASSERT_FALSE(o.err) << o.err.Message();
  EXPECT_EQ(o.out,
            "[OK] auto-update schedule: weekly (the first background update starts with the next "
            "zv command)\n");
  auto cfg = config::LoadConfig(config_);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->AutoUpdate.Schedule, "weekly") << ReadFile(config_);
  // The setting is edited into the existing file, so the user's comment survives the write.
  EXPECT_NE(ReadFile(config_).find("# my own settings"), std::string::npos) << ReadFile(config_);
  auto state = autoupdate::LoadState(paths_.StateFile);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->SchemaVersion, 1);
  EXPECT_EQ(state->Schedule, "weekly");
  // A new state has no result to report, so it starts out acknowledged. The test on a recorded
  // result shows the other side of this rule.
  EXPECT_TRUE(state->Acknowledged);
}

TEST_F(AutoUpdateMode, ScheduleOffDeletesTheStateAndSucceedsAgain) {
  ASSERT_FALSE(Run({"--schedule", "daily"}).err);
  ASSERT_TRUE(StateExists());
  // The first pass deletes the state that the daily schedule created; the second finds none and
  // must print the same line without an error.
  for (int run = 0; run < 2; ++run) {
    Outcome o = Run({"--schedule", "off"});
    ASSERT_FALSE(o.err) << "run " << run << ": " << o.err.Message();
    EXPECT_EQ(o.out, "[OK] auto-update schedule: off\n");
    EXPECT_FALSE(StateExists());
  }
  auto cfg = config::LoadConfig(config_);
  ASSERT_TRUE(cfg.ok());
  // Off is written out as a value in the config, not expressed by deleting the setting.
  EXPECT_EQ(cfg->AutoUpdate.Schedule, "off") << ReadFile(config_);
}

TEST_F(AutoUpdateMode, ScheduleOffWhileARunHoldsTheRunLockSaysItStops) {
  // Stands in for a background run by holding its lock until the test ends. The zero wait makes
  // the acquire give up at once if the lock is taken.
  auto lock = lockhome::AcquirePath(ctx::Context::Background(), paths_.RunLock,
                                    std::chrono::nanoseconds(0));
  ASSERT_TRUE(lock.ok());
  // The command has to succeed without getting the run lock; it reports the run and does not wait
  // for it.
  Outcome o = Run({"--schedule", "off"});
  ASSERT_FALSE(o.err) << o.err.Message();
  EXPECT_NE(o.out.find("[i] a background update is running; it will stop at the next step\n"),
            std::string::npos)
      << o.out;
}

TEST_F(AutoUpdateMode, ScheduleKeepsARecordedResultUnacknowledged) {
  // A result from an earlier run that nobody has acknowledged yet.
  autoupdate::State s;
  s.Result = "failed";
  s.Schedule = "daily";
  ASSERT_FALSE(autoupdate::SaveState(paths_.StateFile, s));
  ASSERT_FALSE(Run({"--schedule", "weekly"}).err);
  auto state = autoupdate::LoadState(paths_.StateFile);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->Schedule, "weekly");
  EXPECT_EQ(state->Result, "failed");
  // Changing the schedule must not count as having seen the failure; marking it acknowledged here
  // would hide a result the user was never shown.
  EXPECT_FALSE(state->Acknowledged);
}

TEST_F(AutoUpdateMode, RefusalsExitTwoAndLeaveConfigUntouched) {
  // Holds valid settings and a comment, so that any rewrite would show in the byte comparison
  // below, even one that stored equal values.
  const std::string original = "# mine\nauto_update:\n  schedule: daily\n  projects:\n    - /x\n";
  WriteFile(config_, original);
  // One registered and one unregistered folder, so a case can pair a valid argument with a bad
  // one.
  const std::string registered = Register("reg");
  const std::string unregistered = projects_.Join("unreg");
  fs::create_directories(unregistered);
  const std::string unregistered_canon = fs::canonical(unregistered).string();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The first case passes --global before --kits and --force but expects them last: the message
  // uses a fixed order, not that of the command line. The second case with two --project flags,
  // and the last one, pair a valid setting with a bad one; both must be refused whole, with
  // nothing of the valid half stored.
  const std::vector<Case> cases = {
      {{"--schedule", "daily", "--global", "--kits", "x", "--force"},
       "update: --kits, --force, --global cannot be combined with the auto-update settings flags "
       "(--schedule, --project, --no-project, --status); run them as separate commands"},
      {{"--status", "--target", "codex", "--dry-run"},
       "update: --target, --dry-run cannot be combined with the auto-update settings flags "
       "(--schedule, --project, --no-project, --status); run them as separate commands"},
      {{"--schedule", "daily", "."},
       "update: the auto-update settings flags take no project-dir argument; pass the directory "
       "to --project or --no-project instead"},
      {{"--status", "--project", registered},
       "update: --status is read-only and cannot be combined with --schedule, --project, or "
       "--no-project"},
      {{"--ack"}, "update: --ack requires --status"},
      {{"--schedule", "  "}, "update: --schedule needs a value: daily, weekly, or off"},
      {{"--schedule", "Hourly"},
       "update: --schedule: invalid auto-update schedule \"Hourly\": use daily, weekly, or off"},
      {{"--project", ""}, "update: --project needs a directory"},
      {{"--project", projects_.Join("gone")},
       "update: --project " + projects_.Join("gone") + ": directory not found ("},
      {{"--project", unregistered},
       "update: " + unregistered_canon + " is not a registered project; run `zv projects add " +
           unregistered_canon + "` first"},
      {{"--project", registered, "--project", unregistered},
       "update: " + unregistered_canon + " is not a registered project"},
      {{"--schedule", "weekly", "--no-project", " "}, "update: --no-project needs a directory"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    Outcome o = Run(c.args);
    EXPECT_EQ(o.code(), 2) << joined;
    ASSERT_TRUE(o.err) << joined;
    // Compares only the start of the message, because some expected texts stop early. The one for
    // the missing folder ends at "(", where a reason follows that the test does not pin down.
    EXPECT_EQ(o.err.Message().rfind(c.message, 0), 0u) << joined << "\n" << o.err.Message();
    // Checked after each case, against the same original: a refusal that wrote anything would also
    // spoil the cases after it.
    EXPECT_EQ(ReadFile(config_), original) << joined;
    EXPECT_FALSE(StateExists()) << joined;
  }
}

TEST_F(AutoUpdateMode, RefusalUnderJSONIsAnErrorEnvelope) {
  Outcome o = Run({"--ack", "--json"});
  EXPECT_EQ(o.code(), 2);
  // Under --json the envelope goes to the error stream, and the message inside it is the same as
  // in text mode.
  EXPECT_NE(o.err_text.find("update: --ack requires --status"), std::string::npos) << o.err_text;
  EXPECT_NE(o.err_text.find("\"error\""), std::string::npos) << o.err_text;
}

TEST_F(AutoUpdateMode, OptInThenOutInOneRunShowsBothLines) {
  const std::string a = Register("a");
  // Both flags name the same folder. Opt-ins are applied before opt-outs, so it is added and then
  // removed, and the stored list ends up empty.
  Outcome o = Run({"--project", a, "--no-project", a});
  ASSERT_FALSE(o.err) << o.err.Message();
  // The closing notice appears because something was added while no schedule is set. A run that
  // only removes, as in the link test further down, prints no such line.
  EXPECT_EQ(o.out, "[OK] auto-update projects added: " + a + "\n[OK] auto-update projects removed: " +
                       a + "\n[i] background updates are off; run `zv update --schedule daily` "
                           "(or weekly) to start them\n");
  auto cfg = config::LoadConfig(config_);
  ASSERT_TRUE(cfg.ok());
  EXPECT_TRUE(cfg->AutoUpdate.Projects.empty());
}

TEST_F(AutoUpdateMode, SameDirectoryTwiceOrAlreadyStoredAddsNothing) {
  const std::string a = Register("a");
  // A schedule is set first so that the notice about background updates being off does not join
  // the exact output compared below.
  ASSERT_FALSE(Run({"--schedule", "daily"}).err);
  // The second spelling ends in "/." but names the same folder, so it must be merged within the
  // one run and listed once.
  Outcome first = Run({"--project", a, "--project", a + "/."});
  ASSERT_FALSE(first.err) << first.err.Message();
  EXPECT_EQ(first.out, "[OK] auto-update projects added: " + a + "\n");
  Outcome again = Run({"--project", a});
  ASSERT_FALSE(again.err);
  // A repeated opt-in is information and not an error, so scripts can run it again.
  EXPECT_EQ(again.out, "[i] already opted in: " + a + "\n");
  auto cfg = config::LoadConfig(config_);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->AutoUpdate.Projects, std::vector<std::string>{a});
}

TEST_F(AutoUpdateMode, RemovesAGoneDirectoryByItsStoredSpelling) {
  // This folder does not exist, so it cannot be resolved to a canonical path; the stored text is
  // all there is to match against.
  const std::string gone = "/no/longer/here/proj";
  WriteFile(config_, "auto_update:\n  schedule: weekly\n  projects:\n    - " + gone +
                         "\n    - /kept\n");
  // The argument has a trailing slash that the stored entry lacks, and still matches. The second
  // one matches nothing and is reported without failing the run or blocking the first removal.
  Outcome o = Run({"--no-project", gone + "/", "--no-project", "elsewhere"});
  ASSERT_FALSE(o.err) << o.err.Message();
  EXPECT_EQ(o.out, "[OK] auto-update projects removed: " + gone + "\n[i] not opted in: elsewhere\n");
  auto cfg = config::LoadConfig(config_);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->AutoUpdate.Projects, std::vector<std::string>{"/kept"});
}

TEST_F(AutoUpdateMode, RemovesAStoredLinkSpellingByTheDirectoryItNames) {
  const std::string a = Register("a");
  const std::string link = projects_.Join("link");
  // The stored entry is the link and the argument is its target. Their texts differ, so the match
  // has to come from resolving both to the same folder.
  fs::create_directory_symlink(a, link);
  WriteFile(config_, "auto_update:\n  projects:\n    - " + link + "\n");
  Outcome o = Run({"--no-project", a});
  ASSERT_FALSE(o.err) << o.err.Message();
  // The output names the entry as it stood in the config, not as it was typed.
  EXPECT_EQ(o.out, "[OK] auto-update projects removed: " + link + "\n");
}

TEST_F(AutoUpdateMode, SettingsJSONHasListsNeverNull) {
  Outcome o = Run({"--schedule", "daily", "--json"});
  ASSERT_FALSE(o.err) << o.err.Message();
  auto v = json::Decode(o.out);
  ASSERT_TRUE(v.ok()) << o.out;
  // The kind depends on the flags: with --schedule it is update.schedule, while the run below with
  // project flags alone gives update.projects.
  EXPECT_EQ(v->as_object().Find("kind")->as_string(), "update.schedule");
  json::Value d = Data(o);
  EXPECT_EQ(d.as_object().Find("schedule")->as_string(), "daily");
  // Nothing was added or removed, yet each list is present as an empty array, so a reader can loop
  // over it without testing for null.
  for (const char* k : {"projects", "added", "removed", "notices"}) {
    const json::Value* m = d.as_object().Find(k);
    ASSERT_NE(m, nullptr) << k;
    EXPECT_TRUE(m->is_array()) << k;
    EXPECT_TRUE(m->as_array().empty()) << k;
  }
  Outcome projects = Run({"--no-project", "/nothing", "--json"});
  auto pv = json::Decode(projects.out);
  ASSERT_TRUE(pv.ok()) << projects.out;
  EXPECT_EQ(pv->as_object().Find("kind")->as_string(), "update.projects");
}

// ---- status ---------------------------------------------------------------------------

TEST_F(AutoUpdateMode, StatusOnAFreshHomePrintsEightLines) {
  Outcome o = Run({"--status"});
  ASSERT_FALSE(o.err) << o.err.Message();
  // With neither config nor state, the schedule reads as off and the channel as stable. Lines
  // about a recorded pass, such as result, versions and summary, are left out instead of being
  // printed empty.
  EXPECT_EQ(o.out, "schedule: off (channel stable)\n"
                   "opted-in projects: 0\n"
                   "last attempt: never\n"
                   "last success: never\n"
                   "next due: not scheduled\n"
                   "running: no\n"
                   "log: " + paths_.LogFile + "\n"
                   "state: " + paths_.StateFile + "\n");
  // Looking at the status must not create the state; a later run would otherwise find a record
  // where no update had taken place.
  EXPECT_FALSE(StateExists());
}

TEST_F(AutoUpdateMode, StatusJSONHasEveryMemberWithNullTimesAndEmptyLists) {
  Outcome o = Run({"--status", "--json"});
  ASSERT_FALSE(o.err) << o.err.Message();
  auto v = json::Decode(o.out);
  ASSERT_TRUE(v.ok()) << o.out;
  EXPECT_EQ(v->as_object().Find("kind")->as_string(), "update.status");
  json::Value d = Data(o);
  const json::Object& obj = d.as_object();
  // A time that is not known is null, so it cannot be mistaken for a real date; the members
  // themselves stay present.
  for (const char* k : {"last_attempt", "last_success", "backoff_until", "next_due"}) {
    ASSERT_NE(obj.Find(k), nullptr) << k;
    EXPECT_TRUE(obj.Find(k)->is_null()) << k;
  }
  // opted_in_projects comes from the config, while projects and pending_projects come from the
  // recorded pass.
  for (const char* k : {"opted_in_projects", "projects", "pending_projects"}) {
    ASSERT_NE(obj.Find(k), nullptr) << k;
    EXPECT_TRUE(obj.Find(k)->is_array() && obj.Find(k)->as_array().empty()) << k;
  }
  // Unlike the times, text members with no value are still strings and not null.
  for (const char* k : {"schedule", "channel", "result", "reason", "detail", "from_version",
                        "to_version", "global", "summary"})
    EXPECT_TRUE(obj.Find(k) && obj.Find(k)->is_string()) << k;
  for (const char* k : {"running", "acknowledged", "acknowledged_now"})
    EXPECT_TRUE(obj.Find(k) && obj.Find(k)->is_bool()) << k;
  EXPECT_TRUE(obj.Find("consecutive_deferrals") && obj.Find("consecutive_deferrals")->is_number());
  const json::Value* p = obj.Find("paths");
  ASSERT_TRUE(p && p->is_object());
  EXPECT_EQ(p->as_object().Find("state")->as_string(), paths_.StateFile);
  EXPECT_EQ(p->as_object().Find("log")->as_string(), paths_.LogFile);
}

TEST_F(AutoUpdateMode, AckAcknowledgesOnceAndNeverCreatesAState) {
  // With no state there is nothing to acknowledge: the command succeeds, creates no file and
  // reports that it changed nothing.
  Outcome none = Run({"--status", "--ack", "--json"});
  ASSERT_FALSE(none.err) << none.err.Message();
  EXPECT_FALSE(StateExists());
  EXPECT_FALSE(Data(none).as_object().Find("acknowledged_now")->as_bool());

  autoupdate::State s;
  s.Result = "updated";
  s.Summary = "zv updated 1.3.0 -> 1.4.0";
  ASSERT_FALSE(autoupdate::SaveState(paths_.StateFile, s));
  // The first acknowledgement changes the saved state, so both members are true. The second still
  // finds it acknowledged but changes nothing, so acknowledged_now turns false; that member tells
  // a caller whether this very run did it.
  json::Value first = Data(Run({"--status", "--ack", "--json"}));
  EXPECT_TRUE(first.as_object().Find("acknowledged")->as_bool());
  EXPECT_TRUE(first.as_object().Find("acknowledged_now")->as_bool());
  json::Value second = Data(Run({"--status", "--ack", "--json"}));
  EXPECT_TRUE(second.as_object().Find("acknowledged")->as_bool());
  EXPECT_FALSE(second.as_object().Find("acknowledged_now")->as_bool());
  // Reads the file again to prove that the flag was stored and not just reported.
  auto saved = autoupdate::LoadState(paths_.StateFile);
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(saved->Acknowledged);
}

TEST_F(AutoUpdateMode, MalformedStateWarnsAndShowsAnEmptyRecord) {
  WriteFile(paths_.StateFile, "{not json");
  Outcome o = Run({"--status"});
  ASSERT_FALSE(o.err) << o.err.Message();
  // The warning goes to the error stream, and its start and end are checked separately because the
  // text between them is left open.
  EXPECT_EQ(o.err_text.rfind("[!] auto-update state is malformed", 0), 0u) << o.err_text;
  EXPECT_NE(o.err_text.find("; the next background run replaces it\n"), std::string::npos);
  // The damaged file is treated as an empty record, so the usual lines still appear and the exit
  // stays a success.
  EXPECT_NE(o.out.find("last attempt: never\n"), std::string::npos);
  Outcome quiet = Run({"--status", "--json"});
  ASSERT_FALSE(quiet.err);
  // Under --json the text warning is held back, which keeps the error stream empty for a caller
  // that reads both.
  EXPECT_EQ(quiet.err_text, "");
}

TEST_F(AutoUpdateMode, StatusShowsTheRecordedPass) {
  // "hourly" is a value --schedule refuses, but a hand-edited config can hold it. The status shows
  // it as written and gives the next due time as not scheduled.
  WriteFile(config_, "updates:\n  channel: beta\nauto_update:\n  schedule: hourly\n  projects:\n"
                     "    - /p/one\n");
  autoupdate::State s;
  s.Result = "partial";
  s.Reason = "project_failed";
  s.Detail = "exit status 1";
  // FromVersion stays empty on purpose; the text view then prints a dash in its place, giving "-
  // -> 1.5.0".
  s.ToVersion = "1.5.0";
  s.Global = "updated";
  // The second project has no reason, which the text view shows by leaving out the brackets and
  // the JSON view by leaving out the member.
  s.Projects = {{"/p/one", "failed", "dirty"}, {"/p/two", "updated", ""}};
  s.PendingProjects = {"/p/three", "/p/four"};
  s.Summary = "auto-update partial";
  ASSERT_FALSE(autoupdate::SaveState(paths_.StateFile, s));
  Outcome o = Run({"--status"});
  ASSERT_FALSE(o.err) << o.err.Message();
  // The opted-in count is 1 because it is read from the config, although the recorded pass names
  // two finished projects and two pending ones.
  EXPECT_EQ(o.out, "schedule: hourly (channel beta)\n"
                   "opted-in projects: 1\n"
                   "  /p/one\n"
                   "last attempt: never\n"
                   "last success: never\n"
                   "result: partial (project_failed)\n"
                   "cause: exit status 1\n"
                   "versions: - -> 1.5.0\n"
                   "global: updated\n"
                   "projects:\n"
                   "  /p/one: failed (dirty)\n"
                   "  /p/two: updated\n"
                   "pending projects: /p/three, /p/four\n"
                   "next due: not scheduled\n"
                   "running: no\n"
                   "summary: auto-update partial\n"
                   "log: " + paths_.LogFile + "\n"
                   "state: " + paths_.StateFile + "\n");
  json::Value d = Data(Run({"--status", "--json"}));
  const json::Array& projects = d.as_object().Find("projects")->as_array();
  ASSERT_EQ(projects.size(), 2u);
  // The reason member is left out when empty, unlike the top-level members, which are present even
  // without a value.
  EXPECT_TRUE(projects[0].as_object().Has("reason"));
  EXPECT_FALSE(projects[1].as_object().Has("reason"));
}

TEST_F(AutoUpdateMode, RunningWhileARunHoldsTheRunLock) {
  // The state claims a run that has just started. It is the same for both checks below, so only
  // the lock can make the difference.
  autoupdate::State s;
  s.RunStartedAt = std::chrono::system_clock::now();
  s.RunnerPID = 999999;
  ASSERT_FALSE(autoupdate::SaveState(paths_.StateFile, s));
  {
    // Held for this block alone; leaving it releases the lock, and the status then says no
    // although the state still names a start time and a process.
    auto lock = lockhome::AcquirePath(ctx::Context::Background(), paths_.RunLock,
                                      std::chrono::nanoseconds(0));
    ASSERT_TRUE(lock.ok());
    EXPECT_NE(Run({"--status"}).out.find("running: yes\n"), std::string::npos);
  }
  EXPECT_NE(Run({"--status"}).out.find("running: no\n"), std::string::npos);
}

TEST(AutoUpdateNextDue, Rules) {
  using std::chrono::hours;
  // Read once and shared by all cases, so the expected times can be compared for exact equality.
  const autoupdate::Time now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    std::string schedule;
    // Marks a schedule that could not be parsed; it is passed on as an error, and no due time may
    // then be given.
    bool invalid;
    autoupdate::Time lastSuccess;
    autoupdate::Time backoff;
    std::optional<autoupdate::Time> want;
  };
  // Daily means 24 hours, so a success 2 hours ago is due in 22. One 30 hours old would be due 6
  // hours ago and is raised to now. A backoff 23 hours ahead is later than 22 and wins; one 30
  // hours ahead lies beyond a whole interval and is ignored, leaving 22. A success in the future
  // is dropped as well, which makes the update due now.
  const std::vector<Case> cases = {
      {"off", "off", false, {}, {}, std::nullopt},
      {"invalid", "off", true, {}, {}, std::nullopt},
      {"weekly never succeeded", "weekly", false, {}, {}, now},
      {"daily 30 h old is due now", "daily", false, now - hours(30), {}, now},
      {"daily 2 h old", "daily", false, now - hours(2), {}, now + hours(22)},
      {"backoff within an interval", "daily", false, now - hours(2), now + hours(23), now + hours(23)},
      {"backoff beyond an interval", "daily", false, now - hours(2), now + hours(30), now + hours(22)},
      {"success in the future is ignored", "daily", false, now + hours(5), {}, now},
  };
  for (const Case& c : cases) {
    autoupdate::State s;
    s.LastSuccess = c.lastSuccess;
    s.BackoffUntil = c.backoff;
    const Error parse_err = c.invalid ? Error::New("bad") : Error();
    EXPECT_EQ(ComputeNextDue(c.schedule, parse_err, now, s), c.want) << c.name;
  }
}

TEST(AutoUpdateSpelling, SameDirSpellingFoldsCaseAndCleans) {
  // Case, the trailing slash, "." parts and doubled slashes are all ignored when two spellings are
  // compared.
  EXPECT_TRUE(SameDirSpelling("/Work/Proj/", "/work/proj"));
  EXPECT_TRUE(SameDirSpelling("/work/./proj", "/work//proj"));
  // The whole path has to match; a shared beginning is not enough, or opting out one project could
  // remove its neighbour.
  EXPECT_FALSE(SameDirSpelling("/work/proj", "/work/proj2"));
}

TEST(AutoUpdateStatusTime, FallbackAndWholeSeconds) {
  // The caller picks the text for a missing time, which lets the status print "never" in one line
  // and "not scheduled" in another.
  EXPECT_EQ(FormatStatusTime(std::nullopt, "never"), "never");
  const std::string t = FormatStatusTime(std::chrono::system_clock::now(), "never");
  EXPECT_EQ(t.find('.'), std::string::npos) << t;
  // A date such as 2024-05-06 fills positions 0 to 9, so the T that separates it from the time
  // sits at index 10.
  EXPECT_EQ(t[10], 'T') << t;
}

}  // namespace
}  // namespace zv::updatecmd
