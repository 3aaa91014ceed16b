/*
 * Feeds small hand-built transcripts to Record and checks both the result it returns and the
 * events it leaves in a store under a temporary home. Helper functions turn a user turn, a tool
 * call or a tool result into one JSON line; the fixture writes the lines to a file, calls Record,
 * and the tests read the store back through Load or as raw text. Evidence is checked by line
 * number, so the place of each line in its list matters.
 */
#include "core/selfimprove/recorder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/json/json.h"
#include "platform/fsutil/file.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::selfimprove {
namespace {

const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1800000000));

// Compact JSON has no raw line break, so each returned string can stand as one transcript line.
// Content is a bare string here and an array of blocks in Use and Result; Record has to read both
// shapes.
std::string Text(const std::string& text) {
  return json::Compact(json::Value(json::Object{
      {"type", "user"}, {"message", json::Value(json::Object{{"role", "user"}, {"content", text}})}}));
}

// The id ties a call to its outcome: Result must carry the same one, and may come many lines
// later.
std::string Use(const std::string& id, const std::string& name, const json::Value& input) {
  json::Array c{json::Value(json::Object{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}})};
  return json::Compact(json::Value(json::Object{
      {"type", "assistant"}, {"message", json::Value(json::Object{{"role", "assistant"}, {"content", json::Value(std::move(c))}})}}));
}

std::string Result(const std::string& id, const std::string& out, bool error) {
  json::Array c{json::Value(json::Object{{"type", "tool_result"}, {"tool_use_id", id}, {"content", out}, {"is_error", error}})};
  return json::Compact(json::Value(json::Object{
      {"type", "user"}, {"message", json::Value(json::Object{{"role", "user"}, {"content", json::Value(std::move(c))}})}}));
}

json::Value SkillInput(const std::string& skill, const std::string& args = "") {
  json::Object o{{"skill", skill}};
  if (!args.empty()) o.Append("args", args);
  return json::Value(std::move(o));
}

class RecorderTest : public ::testing::Test {
 protected:
  // The variable is cleared because a 1 inherited from the caller would make Record skip with
  // self_improve_run. my-skill gets a SKILL.md under the root so that its digest resolves; a skill
  // without one is stored as unresolved.
  void SetUp() override {
    env_.Unset("ZOLVANE_SELF_IMPROVE_RUN");
    Roots = {dir_.Join("skills")};
    ASSERT_FALSE(fsutil::MkdirAll(dir_.Join("skills/my-skill"), 0755));
    std::ofstream(dir_.Join("skills/my-skill/SKILL.md")) << "# my skill\n";
  }

  // Element i becomes transcript line i + 1, the number that evidence refs carry. The file is
  // closed before Record opens it, so no line is still in the buffer. Home and session are fixed,
  // so two calls in one test count as the same session.
  RecordResult Run(const std::vector<std::string>& lines, const std::string& runtime = "claude-code") {
    std::ofstream f(dir_.Join("t.jsonl"), std::ios::trunc);
    for (const std::string& l : lines) f << l << "\n";
    f.close();
    RecordRequest req{Home(), runtime, "SessionEnd", "sess-1", dir_.Join("t.jsonl"), "/work/app", Roots, kNow};
    return Record(ctx::Context::Background(), req);
  }

  std::string Home() const { return dir_.Join("home"); }
  std::vector<Event> Stored() { return Load(Home()).value_or({}); }
  std::string File() {
    std::ifstream f(EventsPath(Home()));
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  zv::testing::TempDir dir_;
  zv::testing::ScopedEnv env_;
  std::vector<std::string> Roots;
};

TEST_F(RecorderTest, SkipCodesTouchNoStore) {
  struct Case {
    const char* Name;
    std::string Runtime, Hook, Session, Path, Env;
    std::string Code;
  };
  // The rows pin the order of the checks as well as the codes: the first also has an unsupported
  // runtime, yet the environment variable wins. The value true is not 1, so the second row falls
  // through to the runtime check.
  const std::vector<Case> cases = {
      {"review run env, even for another runtime", "other", "Stop", "s", "/x", "1", "self_improve_run"},
      {"env other than 1 is ignored", "other", "Stop", "s", "/x", "true", "unsupported_runtime"},
      {"hook", "codex", "PreToolUse", "s", "/x", "", "unsupported_hook_event"},
      {"no session", "codex", "Stop", "", "/x", "", "no_transcript"},
      {"no path", "claude-code", "Stop", "s", "", "", "no_transcript"},
  };
  for (const Case& c : cases) {
    if (c.Env.empty()) env_.Unset("ZOLVANE_SELF_IMPROVE_RUN");
    else env_.Set("ZOLVANE_SELF_IMPROVE_RUN", c.Env);
    RecordResult r = Record(ctx::Context::Background(),
                            {Home(), c.Runtime, c.Hook, c.Session, c.Path, "/w", Roots, kNow});
    EXPECT_EQ(r.Skipped, c.Code) << c.Name;
    EXPECT_FALSE(r.Err) << c.Name;
  }
  env_.Unset("ZOLVANE_SELF_IMPROVE_RUN");
  RecordResult none = Run({Text("hello"), Use("t1", "Bash", json::Value(json::Object{{"command", "ls"}}))});
  EXPECT_EQ(none.Skipped, "no_skill_invoked");
  struct stat st {};
  EXPECT_NE(::stat(StoreDir(Home()).c_str(), &st), 0);
}

TEST_F(RecorderTest, OneCleanInvocationGivesAnObservation) {
  RecordResult r = Run({Text("go"), Use("t1", "Skill", SkillInput("my-skill"))});
  ASSERT_FALSE(r.Err) << r.Err.Message();
  // Recorded counts events new to the store, Findings those seen in the transcript. The repeat
  // below therefore gives 0 and 1.
  EXPECT_EQ(r.Recorded, 1);
  EXPECT_EQ(r.Findings, 1);
  auto events = Stored();
  ASSERT_EQ(events.size(), 1u);
  const Event& e = events[0];
  EXPECT_EQ(e.Signal.Type, "none");
  EXPECT_EQ(e.Signal.Strength, "observation");
  EXPECT_EQ(e.Signal.ErrorClass, "none");
  ASSERT_EQ(e.EvidenceRefs.size(), 1u);
  EXPECT_EQ(e.EvidenceRefs[0].Kind, "tool_use");
  EXPECT_EQ(e.EvidenceRefs[0].Line, 2);
  EXPECT_EQ(e.EvidenceRefs[0].Tool, "Skill");
  EXPECT_EQ(e.Skill.Digest.rfind("sha256:", 0), 0u);
  EXPECT_EQ(e.RecordedAt, "2027-01-15T08:00:00Z");
  // The same session again: nothing new.
  RecordResult again = Run({Text("go"), Use("t1", "Skill", SkillInput("my-skill"))});
  EXPECT_EQ(again.Recorded, 0);
  EXPECT_EQ(again.Findings, 1);
}

TEST_F(RecorderTest, EventsCarryNoTranscriptText) {
  // The marker goes into the prompt, the command, the tool output and the interrupt notice. The
  // raw file is searched rather than the parsed events, so text in a field that Load ignores would
  // be found too.
  const std::string secret = "hunter2-secret-text";
  RecordResult r = Run({Text("please " + secret), Use("t1", "Skill", SkillInput("my-skill")),
                        Use("t2", "Bash", json::Value(json::Object{{"command", secret}})),
                        Result("t2", secret + " permission denied", true), Text("[Request interrupted by user] " + secret)});
  ASSERT_FALSE(r.Err);
  std::string file = File();
  EXPECT_EQ(file.find(secret), std::string::npos);
  EXPECT_EQ(file.find("/work/app"), std::string::npos);
  EXPECT_EQ(file.find("sess-1"), std::string::npos);
  for (const Event& e : Stored()) {
    EXPECT_EQ(e.SessionRef.rfind("ses_", 0), 0u);
    EXPECT_EQ(e.ProjectRef.rfind("prj_", 0), 0u);
  }
}

TEST_F(RecorderTest, Findings) {
  json::Value same = json::Value(json::Object{{"command", "make"}});
  std::vector<std::string> lines = {Text("start"), Use("t0", "Skill", SkillInput("my-skill")), Use("r1", "Bash", same),
                                    Use("r2", "Bash", same), Use("r3", "Bash", same)};
  // Each read has its own path, so none of them is a duplicate call. The twelve errors share one
  // class and become one event, whose refs stop at eight, the most a valid event may hold.
  for (int i = 0; i < 12; ++i) {
    std::string id = "e" + std::to_string(i);
    lines.push_back(Use(id, "Read", json::Value(json::Object{{"path", id}})));
    lines.push_back(Result(id, "ENOENT: no such file", true));
  }
  lines.push_back(Use("d1", "Bash", json::Value(json::Object{{"command", "rm"}})));
  lines.push_back(Result("d1", "The user doesn't want to proceed with this tool use", true));
  lines.push_back(Use("k1", "Skill", SkillInput("other")));
  // This result arrives after other was invoked, but its id leads back to t0, so my-skill gets the
  // task_failure and other stays at none.
  lines.push_back(Result("t0", "timed out", true));  // the first skill's own call failed
  RecordResult r = Run(lines);
  ASSERT_FALSE(r.Err);
  std::map<std::string, Event> by;
  for (const Event& e : Stored()) by[e.Skill.ID + "/" + e.Signal.Type + "/" + e.Signal.ErrorClass] = e;
  // Indexing the map with a missing key would insert a blank event with no refs, so the count is
  // asserted before a ref is read.
  ASSERT_TRUE(by.count("my-skill/retry/duplicate_call"));
  EXPECT_EQ(by["my-skill/retry/duplicate_call"].EvidenceRefs.size(), 1u);
  EXPECT_EQ(by["my-skill/retry/duplicate_call"].EvidenceRefs[0].Line, 4);
  ASSERT_TRUE(by.count("my-skill/tool_error/not_found"));
  EXPECT_EQ(by["my-skill/tool_error/not_found"].EvidenceRefs.size(), 8u);
  EXPECT_TRUE(by.count("my-skill/denied_tool_call/user_denied"));
  EXPECT_TRUE(by.count("my-skill/task_failure/timeout"));
  EXPECT_TRUE(by.count("other/none/none"));
  EXPECT_EQ(by["other/none/none"].Skill.Digest, "unresolved");
}

TEST_F(RecorderTest, ReviewSkill) {
  // With --skill and --evidence the command marks a review run, and the whole session is skipped,
  // the earlier /my-skill included. The ns: prefix does not hide the name.
  RecordResult excluded = Run({Text("<command-name>/my-skill</command-name>"),
                               Text("<command-name>/ns:zv-dogfood</command-name><command-args>--skill x --evidence sie_1</command-args>")});
  EXPECT_EQ(excluded.Skipped, "self_improve_run");
  RecordResult asked = Run({Text("<command-name>/MY-SKILL</command-name>"), Text("<command-name>/second</command-name>"),
                            Text("<command-name>/zv-dogfood</command-name>")});
  ASSERT_FALSE(asked.Err);
  int dogfood = 0;
  for (const Event& e : Stored()) {
    EXPECT_NE(e.Skill.ID, "zv-dogfood");
    if (e.Signal.Type == "explicit_dogfood") {
      ++dogfood;
      EXPECT_EQ(e.EvidenceRefs[0].Kind, "user_turn");
      EXPECT_EQ(e.EvidenceRefs[0].Line, 3);
    }
  }
  EXPECT_EQ(dogfood, 2);
}

TEST_F(RecorderTest, NothingBeforeAnInvocationNorFromSidechains) {
  RecordResult r = Run({Use("e1", "Read", json::Value(json::Object{})), Result("e1", "not found", true),
                        Text("<command-name>/my-skill</command-name>"),
                        R"({"type":"user","isSidechain":true,"message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"x","content":"boom","is_error":true}]}})"});
  ASSERT_FALSE(r.Err);
  auto events = Stored();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Signal.Type, "none");
}

TEST_F(RecorderTest, CodexCommandEvents) {
  auto fn_call = [](const std::string& id) {
    return json::Compact(json::Value(json::Object{
        {"type", "response_item"},
        {"payload", json::Value(json::Object{{"type", "function_call"}, {"call_id", id}, {"name", "shell"}, {"arguments", "{}"}})}}));
  };
  auto end = [](const std::string& id, const std::string& status, int code, const std::string& out) {
    return json::Compact(json::Value(json::Object{
        {"type", "event_msg"},
        {"payload", json::Value(json::Object{{"type", "exec_command_end"}, {"call_id", id}, {"status", status},
                                             {"exit_code", code}, {"aggregated_output", out}})}}));
  };
  auto user = [](const std::string& text) {
    return json::Compact(json::Value(json::Object{
        {"type", "response_item"},
        {"payload", json::Value(json::Object{{"type", "message"}, {"role", "user"},
                                             {"content", json::Value(json::Array{json::Value(json::Object{{"type", "input_text"}, {"text", text}})})}})}}));
  };
  // All four expected keys belong to my-skill, so the ns: form and $absent add no other skill. c1
  // was declined, c2 failed with exit code 2, and c3 exits 0 and adds no key despite its FAIL
  // output. The end for id unknown matches no call and adds none either, while the item_completed
  // record, also unmatched, is taken under the tool name exec_command.
  RecordResult r = Run({user("use $my-skill and $ns:my-skill and $absent"), fn_call("c1"), end("c1", "declined", 1, "user rejected"),
                        fn_call("c2"), end("c2", "completed", 2, "error: undefined x"), fn_call("c3"),
                        end("c3", "completed", 0, "FAIL"), end("unknown", "failed", 1, "x"),
                        json::Compact(json::Value(json::Object{
                            {"type", "event_msg"},
                            {"payload", json::Value(json::Object{{"type", "item_completed"},
                                                                 {"item", json::Value(json::Object{{"type", "CommandExecution"}, {"id", "nope"}, {"status", "failed"}, {"aggregated_output", "timed out"}})}})}}))},
                       "codex");
  ASSERT_FALSE(r.Err) << r.Err.Message();
  std::map<std::string, Event> by;
  for (const Event& e : Stored()) by[e.Skill.ID + "/" + e.Signal.Type + "/" + e.Signal.ErrorClass] = e;
  EXPECT_EQ(by.size(), 4u);
  EXPECT_TRUE(by.count("my-skill/retry/duplicate_call"));  // the same shell call twice
  EXPECT_TRUE(by.count("my-skill/denied_tool_call/user_denied"));
  EXPECT_TRUE(by.count("my-skill/tool_error/build_error"));
  ASSERT_TRUE(by.count("my-skill/tool_error/timeout"));
  EXPECT_EQ(by["my-skill/tool_error/timeout"].EvidenceRefs[0].Tool, "exec_command");
}

TEST_F(RecorderTest, UnreadableTranscriptIsAnError) {
  RecordResult r = Record(ctx::Context::Background(),
                          {Home(), "claude-code", "Stop", "s", dir_.Join("missing.jsonl"), "/w", Roots, kNow});
  // Session and path are both given, so the no_transcript skip does not apply and the failed open
  // surfaces as an error. errors::Is has to match even though the message carries more detail.
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.Message().rfind("self-improve: open transcript: ", 0), 0u);
  EXPECT_TRUE(errors::Is(r.Err, ErrTranscriptRefused()));
}

}  // namespace
}  // namespace zv::selfimprove
