// skills self-improve: consent, the toggles, history, the hook commands
// record and nudge, and the review decisions.
#include "commands/skillscmd/selfimprove_cmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "commands/skillscmd/evolve_cmds.h"
#include "commands/skillscmd/group_run.h"
#include "core/selfimprove/review.h"
#include "core/skillevolve/fixture.h"
#include "core/skillevolve/store.h"
#include "platform/env/env.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::skillscmd {
namespace {

namespace fs = std::filesystem;
namespace si = selfimprove;
namespace se = skillevolve;

// One fixed instant serves both as the default event time and as the clock the commands see. Ages
// are therefore exact, and a stamp such as the end of a deferral can be compared as a string.
const si::Clock::time_point kNow = si::Clock::time_point(std::chrono::seconds(1800000000));

// The signal type steers what a test gets: strength is derived from it through StrengthOf, so one
// denied_tool_call makes a skill due for review while one tool_error does not. EventIDOf and
// FingerprintOf take the event itself, so they are called last, once every other field is filled;
// a field set after them would not be reflected in either value.
si::Event Make(const std::string& session, const std::string& skill, const std::string& type, const std::string& cls,
               si::Clock::time_point at = kNow) {
  si::RefKey key{};
  si::Event e;
  e.RecordedAt = si::FormatTime(at);
  e.Runtime = "claude-code";
  e.HookEvent = "Stop";
  e.SessionRef = si::OpaqueRef(key, "ses", session);
  e.ProjectRef = si::OpaqueRef(key, "prj", "/p");
  e.Skill = {skill, "sha256:" + std::string(64, 'a')};
  e.Signal = {type, si::StrengthOf(type), cls};
  e.EvidenceRefs = {{"user_turn", 1, ""}};
  e.EventID = si::EventIDOf(e);
  e.Fingerprint = si::FingerprintOf(e);
  return e;
}

// Runs the commands in process against a temporary home. The clock, the standard input and the
// working folder belong to the whole process, so SetUp replaces or saves them and TearDown puts
// them back; a test that skipped this would leak its state into the next one. Tests arrange state
// by writing the config and event files directly, then read the result from the captured output or
// from the files.
class SelfImproveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zhome_ = home_.zolvane_home();
    project_ = home_.home() + "/work/app";
    fs::create_directories(project_);
    fs::create_directories(zhome_);
    // The nudge command skips with improvement_run when this variable is set, even to 0, so a
    // value inherited from the developer's shell would change the nudge tests.
    env_.Unset("ZOLVANE_SELF_IMPROVE_RUN");
    SelfImproveClock() = [] { return kNow; };
    // The function captures this and hands out a reference to a member, so it must not outlive the
    // fixture. TearDown replaces it before the object is destroyed.
    SelfImproveStdin() = [this]() -> std::istream& { return stdin_; };
    old_ = fs::current_path();
  }
  // The working folder is restored first because ConsentTable moves into the project under the
  // temporary home, which goes away with the fixture's members.
  void TearDown() override {
    fs::current_path(old_);
    SelfImproveClock() = [] { return si::Clock::now(); };
    SelfImproveStdin() = []() -> std::istream& { return io::Stdin(); };
  }

  Ran Run(std::vector<std::string> words, const std::string& input = "") {
    // A command that read its input to the end leaves the stream's end and failure bits set, and
    // str() does not reset them. Without clear() the second hook command of a test would read
    // nothing, whatever its input.
    stdin_.clear();
    stdin_.str(input);
    std::vector<std::string> all = {"self-improve"};
    all.insert(all.end(), words.begin(), words.end());
    return RunGroup(OpenerOf(nullptr), all);
  }

  // Writes the whole user config, so it drops anything a test put there before. A test that never
  // calls it runs with consent off, which is the default.
  void Consent(bool on) {
    zv::testing::WriteFile(zhome_ + "/config.yaml",
                           std::string("skill_self_improve:\n  enabled: ") + (on ? "true" : "false") + "\n");
  }
  // Writes one JSON object per line straight to the event file, without going through record, so
  // no consent or transcript is needed. The text replaces the file: a test that adds an event
  // passes the full list again.
  void Store(const std::vector<si::Event>& events) {
    std::string text;
    for (const si::Event& e : events) text += json::Encode(e.ToJSON()) + "\n";
    zv::testing::WriteFile(si::EventsPath(zhome_), text);
  }
  // With the default empty transcript and consent on, record answers no_transcript, so a test that
  // wants to get further must pass a path.
  std::string Payload(const std::string& cwd, const std::string& transcript = "", const std::string& hook = "Stop") {
    return json::Encode(json::Value(json::Object{
        {"session_id", "s1"}, {"transcript_path", transcript}, {"cwd", cwd}, {"hook_event_name", hook}}));
  }
  // The checks here are EXPECT, since the ASSERT macros return without a value and cannot be used
  // in a function that returns one. Output without a data member gives a null value instead of a
  // dereferenced null pointer, though a caller that then dereferences a missing member still
  // crashes.
  static json::Value Data(const Ran& r) {
    auto v = json::Decode(r.out);
    EXPECT_TRUE(v.ok()) << r.out << r.err << r.message;
    return v.ok() && v->Get("data") ? *v->Get("data") : json::Value();
  }

  zv::testing::ScopedHome home_;
  zv::testing::ScopedEnv env_;
  std::string zhome_, project_;
  std::istringstream stdin_;
  fs::path old_;
};

// The project file can only narrow consent: false there turns the feature off, while true is an
// error even when the user has already granted it. The single stored event accounts for the count
// of 1 in the granted row.
TEST_F(SelfImproveTest, ConsentTable) {
  Store({Make("s1", "zv-a", "denied_tool_call", "user_denied")});
  struct Case {
    std::string name, user, project;
    int exit;
    std::string message;  // the failure, or the first output line
  } cases[] = {
      {"off by default", "", "", 0,
       "skill self-improve is off (user_disabled); turn it on with: zv skills self-improve enable"},
      {"granted", "skill_self_improve:\n  enabled: true\n", "", 0,
       "skill self-improve is on; 1 event(s) stored, 7-day window"},
      {"the project switches it off", "skill_self_improve:\n  enabled: true\n", "skill_self_improve:\n  enabled: false\n",
       0, "skill self-improve is off (project_disabled); turn it on with: zv skills self-improve enable"},
      {"the project cannot grant", "skill_self_improve:\n  enabled: true\n", "skill_self_improve:\n  enabled: true\n",
       1, "self_improve.policy_invalid: invalid_project_policy"},
      {"a malformed user section", "skill_self_improve:\n  enabled: \"yes\"\n", "", 1,
       "self_improve.policy_invalid: invalid_user_policy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both config files are removed before each row, since an empty string in the table means no
    // file and a leftover from the row before would decide the result.
    fs::remove(zhome_ + "/config.yaml");
    fs::remove_all(project_ + "/.zolvane");
    if (!c.user.empty()) zv::testing::WriteFile(zhome_ + "/config.yaml", c.user);
    if (!c.project.empty()) zv::testing::WriteFile(project_ + "/.zolvane/config.yaml", c.project);
    // The status command gets no project argument, so the project config is found through the
    // working folder. The record command further down gets the same folder through the cwd of its
    // payload.
    fs::current_path(project_);
    Ran r = Run({"status"});
    EXPECT_EQ(r.exit, c.exit) << r.message;
    if (c.exit == 0) {
      EXPECT_EQ(zv::testing::OutputLines(r.out)[0], c.message);
    } else {
      EXPECT_EQ(r.message, c.message);
      // The failure is run again with --json to check its machine-readable code, which is the same
      // for a bad user section and a bad project section.
      Ran js = Run({"status", "--json"});
      EXPECT_EQ(js.jsonCode, "validation_failed");
    }
    // record never fails on a policy: it skips.
    Ran rec = Run({"record"}, Payload(project_));
    EXPECT_EQ(rec.exit, 0) << rec.message;
    // The granted row is left out because record gets past consent there and stops at the missing
    // transcript instead, with another skip word.
    if (c.name != "granted") {
      EXPECT_EQ(rec.out, "skipped: disabled\n");
    }
  }
}

TEST_F(SelfImproveTest, StatusListsCandidatesOnlyWhileOn) {
  Consent(true);
  Ran empty = Run({"status", "--json"});
  ASSERT_EQ(empty.exit, 0) << empty.message;
  EXPECT_EQ(json::Encode(*Data(empty).Get("candidates")), "[]");
  EXPECT_EQ(Run({"status"}).out, "skill self-improve is on; 0 event(s) stored, 7-day window\nno skill needs a review yet\n");
  // Both skills have one event from the same session, so the signal type alone makes the
  // difference: zv-a is listed on a strong signal, zv-b is not.
  Store({Make("s1", "zv-a", "denied_tool_call", "user_denied"), Make("s1", "zv-b", "tool_error", "timeout")});
  Ran on = Run({"status"});
  EXPECT_NE(on.out.find("zv-a  strong signal, 1 reason(s)\n  run: /zv-dogfood --skill zv-a --evidence "), std::string::npos)
      << on.out;
  EXPECT_EQ(on.out.find("zv-b"), std::string::npos);  // one weak session is not enough
  // Turning consent off hides the candidates but leaves the stored events alone, so the total is
  // still 2 while the candidate list is empty.
  Consent(false);
  json::Value off = Data(Run({"status", "--json"}));
  EXPECT_EQ(json::Encode(*off.Get("candidates")), "[]");
  EXPECT_EQ(off.Get("events_total")->number_text(), "2");
}

// Enable must report whether it changed anything and leave the file alone when it did not. The
// config belongs to the user, so a needed edit keeps the other text in it.
TEST_F(SelfImproveTest, EnableTwiceWritesOnce) {
  Ran first = Run({"enable", "--json"});
  ASSERT_EQ(first.exit, 0) << first.message;
  EXPECT_TRUE(Data(first).Get("changed")->as_bool());
  EXPECT_EQ(Data(first).GetString("config_path"), zhome_ + "/config.yaml");
  const std::string bytes = zv::testing::ReadFile(zhome_ + "/config.yaml");
  EXPECT_NE(bytes.find("enabled: true"), std::string::npos) << bytes;
  // Equal bytes alone would not show that the second enable left the file alone: a new file
  // renamed over the old one can hold the same text. Such a replacement gets another inode, so the
  // inode is compared too.
  struct stat before {};
  ASSERT_EQ(::stat((zhome_ + "/config.yaml").c_str(), &before), 0);
  Ran second = Run({"enable", "--json"});
  ASSERT_EQ(second.exit, 0);
  EXPECT_FALSE(Data(second).Get("changed")->as_bool());
  struct stat after {};
  ASSERT_EQ(::stat((zhome_ + "/config.yaml").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not rewritten
  EXPECT_EQ(zv::testing::ReadFile(zhome_ + "/config.yaml"), bytes);
  EXPECT_EQ(Run({"disable"}).out, "skill self-improve is off in the user config\n");
  EXPECT_NE(zv::testing::ReadFile(zhome_ + "/config.yaml").find("enabled: false"), std::string::npos);
  // Over a malformed section, enable is a change.
  zv::testing::WriteFile(zhome_ + "/config.yaml", "# mine\nskill_self_improve:\n  enabled: \"yes\"\n");
  Ran fixed = Run({"enable", "--json"});
  ASSERT_EQ(fixed.exit, 0) << fixed.message;
  EXPECT_TRUE(Data(fixed).Get("changed")->as_bool());
  // The comment line written by hand must survive the repair of the malformed section, which rules
  // out generating the config afresh.
  EXPECT_NE(zv::testing::ReadFile(zhome_ + "/config.yaml").find("# mine"), std::string::npos);
}

TEST_F(SelfImproveTest, History) {
  // These are the values just outside the accepted range at each end. They are refused as usage
  // errors with exit code 2, not clamped.
  for (const std::string limit : {"0", "5001"}) {
    Ran r = Run({"history", "--limit", limit});
    EXPECT_EQ(r.exit, 2) << limit;
    EXPECT_EQ(r.message, "self_improve.invalid_input: --limit must be between 1 and 5000");
  }
  EXPECT_EQ(Run({"history"}).out, "no recorded events\n");
  // The events are stored oldest first, the reverse of the order history lists them in. Three of
  // the four belong to zv-a, so with a limit of 1 the total is still 3 while one event comes back:
  // the total is counted after the skill filter and before the limit.
  Store({Make("s1", "zv-a", "none", "none", kNow - std::chrono::hours(3)),
         Make("s2", "zv-a", "tool_error", "timeout", kNow - std::chrono::hours(2)),
         Make("s3", "zv-b", "retry", "duplicate_call", kNow - std::chrono::hours(1)),
         Make("s4", "zv-a", "user_interrupt", "user_interrupt", kNow)});
  Ran one = Run({"history", "--skill", "zv-a", "--limit", "1", "--json"});
  ASSERT_EQ(one.exit, 0) << one.message;
  json::Value d = Data(one);
  EXPECT_EQ(d.Get("total")->number_text(), "3");
  ASSERT_EQ(d.Get("events")->as_array().size(), 1u);
  EXPECT_EQ(d.Get("events")->as_array()[0].Get("signal")->GetString("type"), "user_interrupt");  // newest first
  // Consent off: history still lists, observations included.
  Ran all = Run({"history"});
  // Four events give four lines, so the text form has no heading or summary line.
  EXPECT_EQ(zv::testing::OutputLines(all.out).size(), 4u);
  EXPECT_NE(all.out.find("zv-a  none/none (observation)"), std::string::npos) << all.out;
  EXPECT_EQ(Run({"history", "--skill", "ZV-A"}).out, "no recorded events\n");  // exact match
}

TEST_F(SelfImproveTest, PayloadRefusalsAndSkipWords) {
  struct Bad {
    std::string name, input, message;
  } bad[] = {
      {"over the limit", std::string(1048577, ' '), "stdin is not a hook payload"},
      {"empty", "", "stdin is not a hook payload"},
      {"a list", "[]", "stdin is not a hook payload"},
      {"cwd not a string", R"({"cwd":1})", "stdin is not a hook payload"},
      {"empty object", "{}", "the hook payload paths must be absolute"},
      {"null", "null", "the hook payload paths must be absolute"},
      {"relative cwd", R"({"cwd":"proj"})", "the hook payload paths must be absolute"},
      {"relative transcript", Payload("/w", "t.jsonl"), "the hook payload paths must be absolute"},
  };
  // Consent is still off in this loop, yet each payload is refused with exit code 2. Validation
  // therefore comes before the consent check, which would have answered with a skip and exit code
  // 0.
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    Ran r = Run({"record"}, b.input);
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.message, "self_improve.invalid_input: " + b.message);
  }
  Ran off = Run({"record", "--json"}, Payload(project_));
  ASSERT_EQ(off.exit, 0) << off.message;
  EXPECT_EQ(json::Encode(Data(off)), R"({"recorded":0,"findings":0,"skipped":"disabled"})");
  Consent(true);
  struct Skip {
    std::string name;
    std::vector<std::string> args;
    std::string input, word;
  } skips[] = {
      {"another runtime", {"record", "--runtime", "cursor"}, Payload(project_, "/t.jsonl"), "unsupported_runtime"},
      {"another hook event", {"record"}, Payload(project_, "/t.jsonl", "SessionStart"), "unsupported_hook_event"},
      {"no transcript", {"record"}, Payload(project_), "no_transcript"},
  };
  // The first two rows name a transcript that was never created. They still end in a quiet skip,
  // so the runtime and the hook event are judged before the transcript is opened.
  for (const Skip& s : skips) {
    SCOPED_TRACE(s.name);
    Ran r = Run(s.args, s.input);
    EXPECT_EQ(r.exit, 0) << r.message;
    EXPECT_EQ(r.out, "skipped: " + s.word + "\n");
  }
  // A transcript that is not a regular file of its own is refused at once
  // (a FIFO is not waited on), as the payload's fault: the message names
  // the transcript and why, never the event store.
  const std::string fifo = home_.home() + "/t.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string real = home_.home() + "/real.jsonl";
  zv::testing::WriteFile(real, "{}\n");
  const std::string link = home_.home() + "/t-link.jsonl";
  // The link leads to an ordinary file that exists, so the refusal can only come from the link
  // itself.
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  const std::string missing = home_.home() + "/gone.jsonl";
  struct Refusal {
    std::string path, why;
  };
  // Consent is on here, so these payloads get as far as the transcript. Searching with rfind from
  // position 0 is a prefix test: any text after the reason, such as a system error for the missing
  // file, is not pinned.
  for (const Refusal& f : std::vector<Refusal>{{fifo, fifo + " is a FIFO, not a regular file"},
                                               {link, link + " is a symbolic link, which is not followed"},
                                               {home_.home(), home_.home() + " is a folder, not a regular file"},
                                               {missing, "open " + missing}}) {
    SCOPED_TRACE(f.path);
    Ran r = Run({"record"}, Payload(project_, f.path));
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.message.rfind("self_improve.invalid_input: self-improve: open transcript: " + f.why, 0), 0u)
        << r.message;
  }

  // The nudge.
  Ran other = Run({"nudge", "--runtime", "cursor", "--json"}, "{}");
  EXPECT_EQ(json::Encode(Data(other)), R"({"skipped":"unsupported_runtime","line":"","skills":[],"due":0})");
  EXPECT_EQ(Run({"nudge", "--runtime", "cursor"}, "[]").exit, 2);  // the payload is read first
  // Being set is what counts, not the value: 0 marks an improvement run like any other text would
  // not be expected to, and nudge then stays quiet.
  env_.Set("ZOLVANE_SELF_IMPROVE_RUN", "0");
  EXPECT_EQ(Data(Run({"nudge", "--json"}, "{}")).GetString("skipped"), "improvement_run");
  env_.Unset("ZOLVANE_SELF_IMPROVE_RUN");
  Ran rel = Run({"nudge"}, R"({"cwd":"proj"})");
  EXPECT_EQ(rel.exit, 2);
  EXPECT_EQ(rel.message, "self_improve.invalid_input: the hook payload cwd must be absolute");
  Consent(false);
  Ran dis = Run({"nudge", "--json"}, "{}");
  // An empty object is enough for nudge to reach the consent answer, while record refuses it
  // because it has no absolute cwd. The reason for the skip shows only in the JSON form; the plain
  // form prints nothing at all.
  EXPECT_EQ(json::Encode(Data(dis)), R"({"skipped":"disabled","line":"","skills":[],"due":0})");
  EXPECT_EQ(Run({"nudge"}, "{}").out, "");
}

// Follows one set of five due skills through repeated nudges. Each run remembers the skills it
// named, so 5 due gives three names and "2 more", the next run has 2 due and names both, and the
// third is silent.
TEST_F(SelfImproveTest, NudgeNamesThreeThenTheRestAndRenudgesOnChange) {
  Consent(true);
  std::vector<si::Event> events;
  for (const std::string s : {"zv-a", "zv-b", "zv-c", "zv-d", "zv-e"})
    events.push_back(Make("s1", s, "denied_tool_call", "user_denied"));
  Store(events);
  Ran first = Run({"nudge", "--json"}, Payload(project_));
  ASSERT_EQ(first.exit, 0) << first.message;
  json::Value d = Data(first);
  EXPECT_EQ(d.Get("due")->number_text(), "5");
  EXPECT_EQ(json::Encode(*d.Get("skills")), R"(["zv-a","zv-b","zv-c"])");
  const std::string line = d.GetString("line");
  EXPECT_TRUE(line.starts_with("[zolvane self-improve] Skills with repeated problems you may offer the user to review: "
                               "zv-a (/zv-dogfood --skill zv-a --evidence "))
      << line;
  EXPECT_TRUE(line.ends_with("; 2 more in `zv skills self-improve status`. Nothing changes unless the user runs it."))
      << line;
  // Only the three skills that were named count as nudged. The two merely counted in "2 more" stay
  // due, and with nothing left over the line drops its reference to the status command.
  json::Value second = Data(Run({"nudge", "--json"}, Payload(project_)));
  EXPECT_EQ(second.Get("due")->number_text(), "2");
  EXPECT_EQ(json::Encode(*second.Get("skills")), R"(["zv-d","zv-e"])");
  EXPECT_EQ(second.GetString("line").find("more in"), std::string::npos);
  Ran quiet = Run({"nudge"}, Payload(project_));
  EXPECT_EQ(quiet.exit, 0);
  EXPECT_EQ(quiet.out, "");
  // A new qualifying fingerprint of zv-b changes its key.
  events.push_back(Make("s2", "zv-b", "task_failure", "test_failure"));
  // The new event comes from another session and has another type, which makes zv-b due again
  // although it was named before. The other four skills are unchanged and stay quiet.
  Store(events);
  json::Value again = Data(Run({"nudge", "--json"}, Payload(project_)));
  EXPECT_EQ(json::Encode(*again.Get("skills")), R"(["zv-b"])");
  auto review = si::LoadReview(zhome_);
  ASSERT_TRUE(review.ok());
  // There is one entry per skill, so the second nudge for zv-b replaced its first entry and the
  // count stays at 5.
  EXPECT_EQ(review->Nudges.size(), 5u);
  EXPECT_EQ(review->Nudges.at("zv-b").Runtime, "claude-code");
  // A decision silences it as well: rejected at the current digest.
  Ran rej = Run({"review", "reject", "ZV:B"});
  ASSERT_EQ(rej.exit, 0) << rej.message;
  EXPECT_EQ(rej.out, "recorded rejected for zv-b\n");
  // The same kind of change that brought zv-b back above no longer does so after the rejection.
  // Make gives the new event the same skill digest as the earlier ones, so the decision still
  // covers it.
  events.push_back(Make("s3", "zv-b", "explicit_dogfood", "explicit_request"));
  Store(events);
  EXPECT_EQ(Data(Run({"nudge", "--json"}, Payload(project_))).Get("due")->number_text(), "0");
}

TEST_F(SelfImproveTest, SkillRootsFollowTheRuntime) {
  // With CODEX_HOME unset, the user root falls back to the .codex folder under the user's home.
  // The expected vectors also fix the order, with the project folders ahead of the user's.
  env_.Unset("CODEX_HOME");
  const std::string u = env::UserHome();
  EXPECT_EQ(SkillRootsFor("codex", "/w"),
            (std::vector<std::string>{"/w/.agents/skills", "/w/.codex/skills", u + "/.codex/skills", u + "/.agents/skills"}));
  // A relative plugin root is left out of the list, and CLAUDE_CONFIG_DIR supplies the user root
  // while ZOLVANE_CLAUDE_HOME is unset.
  env_.Set("CLAUDE_PLUGIN_ROOT", "relative");
  env_.Unset("ZOLVANE_CLAUDE_HOME");
  env_.Set("CLAUDE_CONFIG_DIR", "/cc");
  EXPECT_EQ(SkillRootsFor("claude-code", "/w"), (std::vector<std::string>{"/w/.claude/skills", "/cc/skills"}));
  env_.Set("CLAUDE_PLUGIN_ROOT", "/plug");
  // CLAUDE_CONFIG_DIR is still set to /cc, but its root is gone from the result:
  // ZOLVANE_CLAUDE_HOME wins. A runtime the function does not know gets the same layout as
  // claude-code.
  env_.Set("ZOLVANE_CLAUDE_HOME", "/zc");
  EXPECT_EQ(SkillRootsFor("other", "/w"),
            (std::vector<std::string>{"/w/.claude/skills", "/plug/skills", "/zc/skills"}));
}

TEST_F(SelfImproveTest, ReviewDecisions) {
  // Two names differ only by the zv- prefix, to show that a reference picks exactly one of them.
  // The third event is 8 days old and so lies outside the 7-day window.
  Store({Make("s1", "zv-release-notes", "denied_tool_call", "user_denied"),
         Make("s1", "release-notes", "user_interrupt", "user_interrupt"),
         Make("s1", "zv-old", "denied_tool_call", "user_denied", kNow - std::chrono::hours(24 * 8))});
  struct Find {
    std::string ref, skill;
  } finds[] = {{"ZV:Release-Notes", "zv-release-notes"}, {"@local/release-notes", "release-notes"}};
  // The prefix form ZV: is matched without regard to case and leads to the zv- name, while @local/
  // leads to the bare name. The next steps then use the resolved name, not the reference as typed.
  for (const Find& f : finds) {
    Ran r = Run({"review", "inspect", f.ref, "--json"});
    ASSERT_EQ(r.exit, 0) << r.message;
    json::Value d = Data(r);
    EXPECT_EQ(d.GetString("skill"), f.skill);
    EXPECT_TRUE(d.Get("decision")->is_null());
    EXPECT_EQ(json::Encode(*d.Get("next_steps")),
              "[\"" + d.GetString("suggested_command") + "\",\"zv skills self-improve review reject " + f.skill +
                  "\",\"zv skills self-improve review defer " + f.skill + "\"]");
  }
  for (const std::string days : {"0", "31"}) {
    Ran r = Run({"review", "defer", "zv-release-notes", "--days", days});
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.message, "self_improve.invalid_input: --days must be between 1 and 30");
  }
  Ran old = Run({"review", "reject", "zv-old"});
  EXPECT_EQ(old.exit, 5);
  EXPECT_EQ(old.message, "self_improve.not_found: zv-old has no screened events; see zv skills self-improve review list");
  // Neither the inspections nor the refused decisions above have created the review file, so a
  // failed command leaves nothing behind.
  EXPECT_FALSE(fs::exists(si::ReviewPath(zhome_)));
  Ran def = Run({"review", "defer", "zv-release-notes", "--json"});
  ASSERT_EQ(def.exit, 0) << def.message;
  json::Value dd = Data(def);
  EXPECT_EQ(dd.Get("decision")->GetString("decided_at"), si::FormatTime(kNow));
  // Without --days the deferral lasts 7 days: 1800000000 + 7 * 86400 = 1800604800 seconds.
  EXPECT_EQ(dd.Get("decision")->GetString("until"), si::FormatTime(kNow + std::chrono::hours(24 * 7)));
  Ran list = Run({"review", "list"});
  EXPECT_NE(list.out.find("zv-release-notes  strong signal, 1 reason(s), 0 candidate(s), deferred\n"), std::string::npos)
      << list.out;
  // This text would also match the tail of a zv-release-notes line, but that line now ends in
  // deferred. Only the undecided bare name can satisfy it.
  EXPECT_NE(list.out.find("release-notes  strong signal, 1 reason(s), 0 candidate(s), undecided\n"), std::string::npos);
}

// The review approval of a candidate recorded by skills improve.
class ReviewApproveTest : public ::testing::Test {
 protected:
  // Builds what an approval needs, in order: a kit that holds the skill, a draft that changes it,
  // a session with a failing test run as evidence, and the improve command that turns these into a
  // stored candidate. The event is added last, under the same skill name, so that the review shows
  // the candidate beside it.
  void SetUp() override {
    const std::string kits = fx_.Home.home() + "/kits";
    const std::string md =
        "---\nname: zv-my-skill\ndescription: Fix parser crashes in the lexer module\nallowed-tools: Read\n---\n"
        "# My skill\nRead the lexer source first.\n";
    zv::testing::WriteFile(kits + "/acme/skills/zv-my-skill/SKILL.md", md);
    zv::testing::WriteFile(kits + "/acme/kit.yaml",
                           "name: acme\nversion: \"1.0.0\"\ndescription: d\nexports:\n  skills:\n"
                           "    - {name: zv-my-skill, path: skills/zv-my-skill/}\n");
    const std::string draft = fx_.Home.home() + "/draft";
    // The draft is the current skill text plus one line, so the candidate differs from the skill
    // it is meant to improve.
    zv::testing::WriteFile(draft + "/files/SKILL.md", md + "Check unicode input before lexing.\n");
    const std::string cwd = fx_.ProjectDir;
    fx_.Write("s1", {se::testing::UserLine(cwd, "fix the bug in the lexer"),
                     se::testing::ToolUseLine(cwd, "t1", "Bash", json::Value(json::Object{{"command", "go test"}})),
                     se::testing::ToolResultLine(cwd, "t1", "--- FAIL: TestLex\nFAIL", false)});
    Ran r = RunGroup(OpenerOf(nullptr), {"improve", "my-skill", "--session", "s1", "--project", "app", "--candidate",
                                         draft, "--kits-dir", kits, "--json"});
    ASSERT_EQ(r.exit, 0) << r.message << r.err;
    id_ = json::Decode(r.out)->Get("data")->Get("candidate")->GetString("candidateId");
    si::Event e = Make("s1", "zv-my-skill", "denied_tool_call", "user_denied");
    zv::testing::WriteFile(si::EventsPath(fx_.ZHome), json::Encode(e.ToJSON()) + "\n");
    // The event is stamped with kNow, so the clock must stand there too; by the real time it could
    // fall outside the 7-day window.
    SelfImproveClock() = [] { return kNow; };
  }
  void TearDown() override { SelfImproveClock() = [] { return si::Clock::now(); }; }

  se::testing::EvidenceFixture fx_;
  std::string id_;
};

// Approval of this skill records a proposal and changes no kit. Without --yes it is a preview that
// writes nothing, and with --yes the decision is stored under the skill name.
TEST_F(ReviewApproveTest, AProductSkillIsProposalOnly) {
  const std::string shortID = skillevolution::ShortCandidateID(id_);
  Ran listed = RunGroup(OpenerOf(nullptr), {"self-improve", "review", "list", "--json"});
  ASSERT_EQ(listed.exit, 0) << listed.message;
  auto v = json::Decode(listed.out);
  ASSERT_TRUE(v.ok());
  // Both references point into the decoded document v, so v has to stay alive while they are used.
  const json::Value& item = v->Get("data")->Get("items")->as_array().at(0);
  const json::Value& ev = item.Get("evolution_candidates")->as_array().at(0);
  EXPECT_EQ(ev.GetString("owner"), "zolvane");
  EXPECT_TRUE(ev.Get("proposal_only")->as_bool());
  // With a candidate present, the first suggested step is its approval, where an item without one
  // offers the suggested command instead.
  EXPECT_EQ(json::Encode(*item.Get("next_steps")),
            "[\"zv skills self-improve review approve " + shortID +
                "\",\"zv skills self-improve review reject zv-my-skill\",\"zv skills self-improve review defer "
                "zv-my-skill\"]");

  Ran preview = RunGroup(OpenerOf(nullptr), {"self-improve", "review", "approve", shortID});
  ASSERT_EQ(preview.exit, 0) << preview.message;
  EXPECT_TRUE(preview.out.starts_with("would record proposed for zv-my-skill\n")) << preview.out;
  EXPECT_NE(preview.out.find(" Pass --yes to record the proposal.\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(si::ReviewPath(fx_.ZHome)));
  Ran yes = RunGroup(OpenerOf(nullptr), {"self-improve", "review", "approve", shortID, "--yes", "--json"});
  ASSERT_EQ(yes.exit, 0) << yes.message;
  auto y = json::Decode(yes.out);
  EXPECT_EQ(y->GetString("kind"), "skills.self_improve.review.proposed");
  EXPECT_TRUE(y->Get("data")->Get("recorded")->as_bool());
  auto review = si::LoadReview(fx_.ZHome);
  ASSERT_TRUE(review.ok());
  EXPECT_EQ(review->Decisions.at("zv-my-skill").Value, "proposed");
  // The command was given the short form, but the full id is what gets stored.
  EXPECT_EQ(review->Decisions.at("zv-my-skill").CandidateID, id_);
  EXPECT_FALSE(fs::exists(fx_.ZHome + "/kits/personal"));  // no kit file
  // Seven digits are refused by the candidate reference rules.
  EXPECT_EQ(RunGroup(OpenerOf(nullptr), {"self-improve", "review", "approve", shortID.substr(0, 7)}).exit, 2);
}

}  // namespace
}  // namespace zv::skillscmd
