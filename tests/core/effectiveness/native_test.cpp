/*
 * Tests the collector that turns Claude Code and Codex transcripts into execution records. Small
 * builders make transcript lines, ProjectNative parses them without a store, and the later tests
 * run whole files and folder trees through a Service and read the result from Snapshot. Record IDs
 * are digests of runtime, source and a call, message or line number, so reading the same source
 * again gives the same IDs. Lines that cannot be used are counted in Coverage instead of ending
 * the read, while size limits and unknown runtimes do end it with an error.
 */
#include "core/effectiveness/native.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/effectiveness/service.h"
#include "platform/env/env.h"
#include "support/testenv.h"

namespace zv::effectiveness {
namespace {

namespace em = effectivenessmodel;
namespace fs = std::filesystem;

ctx::Context Bg() { return ctx::Context::Background(); }

// A reader over a fixed text, handing it out in small pieces so line ends
// fall across reads.
ByteReader Over(const std::string& text, size_t piece = 7) {
  // The position is shared, since a copied reader must carry on where the other stopped. The text
  // is captured by value, so callers may pass a temporary.
  auto at = std::make_shared<size_t>(0);
  return [text, at, piece](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min({n, piece, text.size() - *at});
    std::copy_n(text.data() + *at, k, buf);
    *at += k;
    return k;
  };
}

// input is inserted as raw JSON, not as a quoted string, so a test can pass an object, or a JSON
// string to try a malformed call.
std::string ClaudeCall(const std::string& uuid, const std::string& ts, const std::string& tool,
                       const std::string& name, const std::string& input) {
  return R"({"type":"assistant","uuid":")" + uuid + R"(","timestamp":")" + ts +
         R"(","message":{"model":"claude-opus-4","content":[{"type":"tool_use","id":")" + tool +
         R"(","name":")" + name + R"(","input":)" + input + "}]}}";
}

// The content is a list with a tool_result, which ties the line to the call with the same tool id
// and keeps it from counting as a prompt.
std::string ClaudeResult(const std::string& uuid, const std::string& ts, const std::string& tool,
                         bool error = false) {
  return R"({"type":"user","uuid":")" + uuid + R"(","timestamp":")" + ts +
         R"(","message":{"content":[{"type":"tool_result","tool_use_id":")" + tool +
         R"(","is_error":)" + (error ? "true" : "false") + R"(,"content":"ok"}]}})";
}

// Content that is plain text makes this a prompt of the user, which starts a new task with the
// line's uuid in its ID.
std::string ClaudePrompt(const std::string& uuid, const std::string& ts) {
  return R"({"type":"user","uuid":")" + uuid + R"(","timestamp":")" + ts +
         R"(","message":{"content":"please"}})";
}

std::string ClaudeUsage(const std::string& uuid, const std::string& ts, const std::string& msg,
                        int input, int output) {
  return R"({"type":"assistant","uuid":")" + uuid + R"(","timestamp":")" + ts +
         R"(","message":{"id":")" + msg + R"(","content":[],"usage":{"input_tokens":)" +
         std::to_string(input) + R"(,"output_tokens":)" + std::to_string(output) +
         R"(,"cache_read_input_tokens":3,"cache_creation_input_tokens":4}}})";
}

// The figures are running totals of the session, not the usage of one response, so tests pass
// totals and expect differences.
std::string CodexCount(const std::string& ts, int input, int output, int cached = 0,
                       int reasoning = 0) {
  return R"({"timestamp":")" + ts +
         R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
         std::to_string(input) + R"(,"output_tokens":)" + std::to_string(output) +
         R"(,"cached_input_tokens":)" + std::to_string(cached) +
         R"(,"reasoning_output_tokens":)" + std::to_string(reasoning) + "}}}}";
}

std::string CodexTurn(const std::string& ts, const std::string& model) {
  return R"({"timestamp":")" + ts + R"(","type":"turn_context","payload":{"model":")" + model +
         R"("}})";
}

const char* kT1 = "2026-03-01T10:00:00Z";
const char* kT2 = "2026-03-01T10:00:05.250Z";
// The same moment as kT1 in milliseconds since 1970. kT2 lies 5250 ms later, with a fraction to
// check that milliseconds are kept.
const int64_t kT1Ms = 1772359200000;

NativeProjection Project(const std::vector<std::string>& lines, const std::string& runtime,
                         const std::string& source = "src1") {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return ProjectNative(Over(text), runtime, source);
}

// Asks for exactly one skill and "loaded", because usage records can carry the same skill but are
// "observed". The pointer goes into p.Executions and is valid only while p lives unchanged.
const em::Execution* WithSkill(const NativeProjection& p, const std::string& skill) {
  for (const em::Execution& e : p.Executions) {
    if (e.Skills && e.Skills->size() == 1 && (*e.Skills)[0].ID == skill && e.Exposure == "loaded") {
      return &e;
    }
  }
  return nullptr;
}

TEST(NativeProjection, SkillCallAndItsResultGiveOneCompletedObservation) {
  NativeProjection p = Project({ClaudeCall("u1", kT1, "t1", "Skill", R"({"skill":"zv:review"})"),
                                ClaudeResult("u2", kT2, "t1")},
                               "claude-code");
  ASSERT_FALSE(p.Err) << p.Err.Message();
  ASSERT_EQ(p.Executions.size(), 1u);
  const em::Execution& e = p.Executions[0];
  ASSERT_TRUE(e.Skills.has_value());
  ASSERT_EQ(e.Skills->size(), 1u);
  // The colon of the called name is stored as a hyphen.
  EXPECT_EQ((*e.Skills)[0].ID, "zv-review");
  EXPECT_EQ(e.State, "completed");
  EXPECT_EQ(e.Exposure, "loaded");
  EXPECT_EQ(e.StartedAt, kT1Ms);
  EXPECT_EQ(e.EndedAt, kT1Ms + 5250);
  EXPECT_EQ(e.Source, "native");
  EXPECT_EQ(e.Runtime, "claude-code");
  EXPECT_EQ(e.Model, "claude-opus-4");
  // The ID comes from the call's id, not from its position. The result line names the same id, so
  // it completes this record rather than adding one.
  EXPECT_EQ(e.ID, Digest("claude-code:src1:tool:t1"));
  // The result line answers a call, so it starts no task of its own.
  EXPECT_EQ(e.TaskID, Digest("claude-code:src1"));
  EXPECT_EQ(e.SessionID, Digest("claude-code:src1"));
  EXPECT_EQ(p.Coverage.Parsed, 2);
  EXPECT_EQ(p.Coverage.Skipped, 0);
  EXPECT_EQ(p.Coverage.Unresolved, 0);
}

TEST(NativeProjection, ToolCallStatesAndCounts) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    const char* state;
    bool ended;
    int64_t skipped, unresolved;
  };
  // An unresolved call is one still open at the end. In the second case the result is stamped 5.25
  // s before the call, so the result is skipped and the call stays open: both counters are 1.
  std::vector<Case> cases = {
      {"unanswered call stays running",
       {ClaudeCall("u1", kT1, "t1", "Skill", R"({"skill":"zv-review"})")}, "running", false, 0, 1},
      {"a result earlier than its call is skipped and the call stays open",
       {ClaudeCall("u1", kT2, "t1", "Skill", R"({"skill":"zv-review"})"),
        ClaudeResult("u2", kT1, "t1")},
       "running", false, 1, 1},
      {"a failed result fails the call",
       {ClaudeCall("u1", kT1, "t1", "Skill", R"({"skill":"zv-review"})"),
        ClaudeResult("u2", kT2, "t1", true)},
       "failed", true, 0, 0},
  };
  for (const Case& c : cases) {
    NativeProjection p = Project(c.lines, "claude-code");
    ASSERT_FALSE(p.Err) << c.name << ": " << p.Err.Message();
    const em::Execution* e = WithSkill(p, "zv-review");
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->State, c.state) << c.name;
    EXPECT_EQ(e->EndedAt.has_value(), c.ended) << c.name;
    EXPECT_EQ(p.Coverage.Skipped, c.skipped) << c.name;
    EXPECT_EQ(p.Coverage.Unresolved, c.unresolved) << c.name;
  }
}

TEST(NativeProjection, CallsWithoutIdsOrValidSkillNames) {
  // No id at all counts unresolved; a skill name that is no token is
  // dropped and counted skipped, and neither opens a tool.
  NativeProjection p = Project(
      {R"({"type":"assistant","uuid":"u1","timestamp":"2026-03-01T10:00:00Z","message":{"content":[{"type":"tool_use","name":"Skill","input":{"skill":"zv:a"}}]}})",
       ClaudeCall("u2", kT1, "t2", "Skill", R"({"skill":"has space"})"),
       ClaudeCall("u3", kT1, "t3", "Skill", R"("not an object")"),
       ClaudeCall("u4", kT1, "t4", "Read", R"({"skill":"zv:a"})")},
      "claude-code");
  ASSERT_FALSE(p.Err) << p.Err.Message();
  EXPECT_TRUE(p.Executions.empty());
  EXPECT_EQ(p.Coverage.Unresolved, 1);
  // The two are the name with a space and the input that is no object. The Read call adds to
  // neither counter, although its input names a skill.
  EXPECT_EQ(p.Coverage.Skipped, 2);
}

TEST(NativeProjection, AgentCallsNameTheSubagent) {
  struct Case {
    const char* subagent;
    const char* agent;
  };
  // Unlike a skill call, an agent call with an unusable name is kept, just with an empty agent ID.
  for (const Case& c : std::vector<Case>{{"code-reviewer", "code-reviewer"}, {"has space", ""}}) {
    NativeProjection p = Project(
        {ClaudeCall("u1", kT1, "t1", "Task", std::string(R"({"subagent_type":")") + c.subagent + "\"}")},
        "claude-code");
    ASSERT_FALSE(p.Err) << p.Err.Message();
    ASSERT_EQ(p.Executions.size(), 1u) << c.subagent;
    const em::Execution& e = p.Executions[0];
    EXPECT_EQ(e.Agent.ID, c.agent);
    // The line's model belongs to the caller, so it is not given to the subagent's record.
    EXPECT_EQ(e.Model, "");
    EXPECT_EQ(e.Exposure, "invoked");
    EXPECT_EQ(e.State, "running");
  }
}

TEST(NativeProjection, ClaudeUsageOfOneResponseIsOneObservation) {
  // Both lines carry msg1, so the later figures replace the earlier: output is 7 and not 8, input
  // 10 and not 20, while the start time stays that of the first line.
  NativeProjection p = Project({ClaudeUsage("u1", kT1, "msg1", 10, 1), ClaudeUsage("u2", kT2, "msg1", 10, 7)},
                               "claude-code");
  ASSERT_FALSE(p.Err) << p.Err.Message();
  ASSERT_EQ(p.Executions.size(), 1u);
  const em::Execution& e = p.Executions[0];
  EXPECT_EQ(e.ID, Digest("claude-code:src1:usage:msg1"));
  ASSERT_TRUE(e.Usage.has_value());
  // In order: input, output, cache read, cache creation and reasoning tokens.
  EXPECT_EQ(*e.Usage, (em::Usage{10, 7, 3, 4, 0}));
  EXPECT_EQ(e.State, "completed");
  EXPECT_EQ(e.Exposure, "observed");
  EXPECT_EQ(e.StartedAt, kT1Ms);
}

TEST(NativeProjection, UsageCarriesTheTaskSkillsUntilTheNextPrompt) {
  // The skill loaded under p1 is attached to usage m1 of the same task. The prompt p2 opens a new
  // task and empties the skill list, so m2 has none although it has the same timestamp as m1: line
  // order decides.
  NativeProjection p = Project({ClaudePrompt("p1", kT1),
                                ClaudeCall("u1", kT1, "t1", "Skill", R"({"skill":"zv:review"})"),
                                ClaudeResult("u2", kT2, "t1"), ClaudeUsage("u3", kT2, "m1", 5, 5),
                                ClaudePrompt("p2", kT2), ClaudeUsage("u4", kT2, "m2", 5, 5)},
                               "claude-code");
  ASSERT_FALSE(p.Err) << p.Err.Message();
  const em::Execution* first = nullptr;
  const em::Execution* second = nullptr;
  for (const em::Execution& e : p.Executions) {
    if (e.ID == Digest("claude-code:src1:usage:m1")) first = &e;
    if (e.ID == Digest("claude-code:src1:usage:m2")) second = &e;
  }
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(first->Skills->size(), 1u);
  EXPECT_EQ((*first->Skills)[0].ID, "zv-review");
  EXPECT_EQ(first->TaskID, Digest("claude-code:src1:p1"));
  EXPECT_TRUE(second->Skills->empty());
  EXPECT_EQ(second->TaskID, Digest("claude-code:src1:p2"));
}

// Codex usage is found by line: its record ID uses the line's index counted from 0. Lines without
// a record or without usage add nothing, so callers check the size before they index.
std::vector<em::Usage> Usages(const NativeProjection& p, const std::vector<int>& lines) {
  std::vector<em::Usage> out;
  for (int i : lines) {
    for (const em::Execution& e : p.Executions) {
      if (e.ID == Digest("codex:src1:usage:" + std::to_string(i)) && e.Usage) out.push_back(*e.Usage);
    }
  }
  return out;
}

TEST(NativeProjection, CodexTotalsBecomeGrowthPerLine) {
  NativeProjection p = Project({CodexCount(kT1, 100, 10), CodexCount(kT2, 250, 30)}, "codex");
  ASSERT_FALSE(p.Err) << p.Err.Message();
  // The first line counts from zero: 100 and 10. The second gives 250 - 100 = 150 input and 30 -
  // 10 = 20 output.
  std::vector<em::Usage> got = Usages(p, {0, 1});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (em::Usage{100, 10, 0, 0, 0}));
  EXPECT_EQ(got[1], (em::Usage{150, 20, 0, 0, 0}));
  // The transcript parser reads Codex input as including its cached part
  // and output as including reasoning: each is split out of the other.
  NativeProjection cached = Project({CodexCount(kT1, 100, 10, 5, 1), CodexCount(kT2, 250, 30, 5, 4)}, "codex");
  std::vector<em::Usage> split = Usages(cached, {0, 1});
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0], (em::Usage{95, 9, 5, 0, 1}));
  // Input without cache is 245 - 95 = 150 and cached 5 - 5 = 0; output without reasoning is 26 - 9
  // = 17 and reasoning 4 - 1 = 3.
  EXPECT_EQ(split[1], (em::Usage{150, 17, 0, 0, 3}));
}

TEST(NativeProjection, CodexTotalsThatFallReportNoUsage) {
  // The second line's reasoning falls below the first's (its total does
  // not, so the totals fold sees no counter reset): no usage there, and
  // the third line is measured from the first.
  NativeProjection p = Project({CodexCount(kT1, 100, 10, 0, 5), CodexCount(kT2, 120, 10, 0, 2),
                                CodexCount(kT2, 130, 12, 0, 6)},
                               "codex");
  ASSERT_FALSE(p.Err) << p.Err.Message();
  // Reasoning drops from 5 to 2 here, though input plus output grows from 110 to 130. A negative
  // difference is not reported; the line just has no usage.
  EXPECT_EQ(Usages(p, {1}).size(), 0u);
  // Input is 130 - 100 = 30 and reasoning 6 - 5 = 1, both taken against the first line because the
  // second left the base untouched.
  std::vector<em::Usage> third = Usages(p, {2});
  ASSERT_EQ(third.size(), 1u);
  // Output is counted without reasoning: 12-6 against 10-5.
  EXPECT_EQ(third[0], (em::Usage{30, 1, 0, 0, 1}));
}

TEST(NativeProjection, TurnContextSetsTheModelThatFollows) {
  // The second turn's model is no valid token, so the model is cleared rather than left at
  // "gpt-5". Usage is looked up at 1 and 3 because turn lines take an index too.
  NativeProjection p = Project({CodexTurn(kT1, "gpt-5"), CodexCount(kT1, 10, 1),
                                CodexTurn(kT1, "bad model"), CodexCount(kT2, 20, 2)},
                               "codex");
  ASSERT_FALSE(p.Err) << p.Err.Message();
  std::map<std::string, std::string> models;
  for (const em::Execution& e : p.Executions) models[e.ID] = e.Model;
  EXPECT_EQ(models[Digest("codex:src1:usage:1")], "gpt-5");
  EXPECT_EQ(models[Digest("codex:src1:usage:3")], "");
}

TEST(NativeProjection, BadLinesAreCountedAndNeverStopTheFile) {
  std::string good = ClaudeUsage("u1", kT1, "m1", 1, 1);
  std::string undated = R"({"type":"assistant","uuid":"u9","timestamp":"yesterday","message":{"id":"m9","content":[],"usage":{"input_tokens":1}}})";
  std::string text = "not json\n\n" + good + "\r\n" + undated + "\n" + ClaudeUsage("u2", kT2, "m2", 2, 2);
  NativeProjection p = ProjectNative(Over(text), "claude-code", "src1");
  ASSERT_FALSE(p.Err) << p.Err.Message();
  // The undated line is counted as parsed and skipped alike, so the two counters add up to 6 for 5
  // lines.
  EXPECT_EQ(p.Coverage.Parsed, 3);   // both good lines and the undated one
  EXPECT_EQ(p.Coverage.Skipped, 3);  // not JSON, empty, undated
  EXPECT_EQ(p.Executions.size(), 2u);  // the CRLF line and the last line without a line feed
}

TEST(NativeProjection, LineBoundsOfOneSource) {
  std::string line = CodexTurn(kT1, "m") + "\n";
  std::string exact;
  // 100000 lines are the most one source may hold, so this text must still pass. Pieces of 64 KiB
  // keep the number of reads low.
  for (int i = 0; i < 100000; ++i) exact += line;
  NativeProjection full = ProjectNative(Over(exact, 1 << 16), "codex", "src1");
  EXPECT_FALSE(full.Err) << full.Err.Message();
  EXPECT_EQ(full.Coverage.Parsed, 100000);

  // One line more fails even though it is not JSON, so unusable lines count towards the limit too,
  // and the result holds no executions.
  NativeProjection over = ProjectNative(Over(exact + "x\n", 1 << 16), "codex", "src1");
  ASSERT_TRUE(over.Err);
  EXPECT_EQ(over.Err.Message(), "native source exceeds 100000 records; split the import");
  EXPECT_TRUE(over.Executions.empty());

  // The padding alone is 8 MiB (8388608 bytes), so with the surrounding JSON the line is over the
  // limit.
  std::string huge = R"({"type":"x","pad":")" + std::string(8388608, 'a') + "\"}\n";
  NativeProjection long_line = ProjectNative(Over(huge, 1 << 20), "codex", "src1");
  ASSERT_TRUE(long_line.Err);
  EXPECT_EQ(long_line.Err.Message(), "native source unreadable or line exceeds 8 MiB");
}

TEST(NativeProjection, RefusesUnknownRuntimesAndBadSources) {
  NativeProjection cursor = Project({}, "cursor");
  ASSERT_TRUE(cursor.Err);
  EXPECT_EQ(cursor.Err.Message(), "native collector unavailable for cursor");
  NativeProjection bad = Project({}, "codex", "has space");
  ASSERT_TRUE(bad.Err);
  EXPECT_EQ(bad.Err.Message(), "invalid native session identity");
}

class Collection : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_.Home = home_.zolvane_home();
    ASSERT_FALSE(svc_.SetConsent(Bg(), em::Consent{true, false, "1", 0}));
  }
  std::string Transcript(const std::string& rel, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    std::string path = home_.home() + "/" + rel;
    zv::testing::WriteFile(path, text);
    return path;
  }
  std::vector<em::Execution> Stored() {
    auto s = svc_.Snapshot(Bg());
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? s->Executions : std::vector<em::Execution>{};
  }

  zv::testing::ScopedHome home_;
  Service svc_;
};

TEST_F(Collection, SecondPassOverTheSameFileStoresNothingNew) {
  std::string path = Transcript("t.jsonl", {ClaudeCall("u1", kT1, "t1", "Skill", R"({"skill":"zv:review"})"),
                                            ClaudeResult("u2", kT2, "t1"), ClaudeUsage("u3", kT2, "m1", 3, 4)});
  CollectedFile first = svc_.CollectLinkedFile(Bg(), path, "claude-code", "s1", "");
  ASSERT_FALSE(first.Err) << first.Err.Message();
  // Three lines make two records: the call and its result share one, the usage line has its own.
  EXPECT_EQ(first.Coverage.Parsed, 3);
  ASSERT_TRUE(first.Coverage.Overhead.has_value());
  EXPECT_EQ(first.Coverage.Overhead->Scope, "native-file-collection");
  EXPECT_GT(first.Coverage.Overhead->LogicalReadBytes.value_or(0), 0);
  std::vector<em::Execution> once = Stored();
  ASSERT_EQ(once.size(), 2u);
  // Same path and session, so the records come out with the same IDs; comparing them whole also
  // shows that stored times and states are left alone.
  CollectedFile second = svc_.CollectLinkedFile(Bg(), path, "claude-code", "s1", "");
  ASSERT_FALSE(second.Err) << second.Err.Message();
  EXPECT_EQ(Stored(), once);
}

TEST_F(Collection, OnlyRegularFilesAreCollected) {
  std::string real = Transcript("t.jsonl", {ClaudeUsage("u1", kT1, "m1", 1, 1)});
  std::string link = home_.home() + "/link.jsonl";
  fs::create_symlink(real, link);
  // The link points to a valid transcript and is still refused, as is a folder: the path itself
  // must be the file.
  for (const std::string& path : {link, home_.home()}) {
    CollectedFile got = svc_.CollectLinkedFile(Bg(), path, "claude-code", "s1", "");
    ASSERT_TRUE(got.Err) << path;
    EXPECT_EQ(got.Err.Message(), "native source must be a regular file");
  }
  EXPECT_TRUE(Stored().empty());
}

TEST_F(Collection, ConsentOffReadsNothing) {
  ASSERT_FALSE(svc_.SetConsent(Bg(), em::Consent{false, false, "1", 0}));
  std::string path = Transcript("t.jsonl", {ClaudeUsage("u1", kT1, "m1", 1, 1)});
  CollectedFile got = svc_.CollectLinkedFile(Bg(), path, "claude-code", "s1", "");
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err.Message(), "local measurement is disabled");
  EXPECT_FALSE(got.Coverage.Overhead.has_value());
  auto roots = svc_.CollectRoots(Bg(), {{"claude-code", home_.home()}});
  ASSERT_FALSE(roots.ok());
  EXPECT_EQ(roots.error().Message(), "local measurement is disabled");
}

TEST_F(Collection, CorrelationNeedsAManagedExecutionOfTheRuntime) {
  // A complete benchmark execution with the same runtime and task as the managed one below, so its
  // refusal does not come from either of these.
  em::Execution other;
  other.ID = "b0000000000000000000000000000001";
  other.TaskID = other.AttemptID = "task1";
  other.TaskType = "coding";
  other.Cohort = "c";
  other.Agent.ID = "main";
  other.Skills = std::vector<em::Identity>{};
  other.Exposure = "invoked";
  other.Runtime = "claude-code";
  other.Source = "benchmark";
  other.ExperimentID = "x";
  other.Variant = "v";
  other.Trial = 1;
  other.ParserVersion = "1";
  other.Provenance = "direct";
  other.State = "completed";
  other.StartedAt = 1000;
  other.EndedAt = 2000;
  em::Execution managed = other;
  managed.ID = "a0000000000000000000000000000001";
  managed.Source = "managed";
  managed.ExperimentID = managed.Variant = "";
  managed.Trial = 0;
  // A task type of its own, so the check at the end can tell that it was taken from the linked
  // execution.
  managed.TaskType = "review";
  ASSERT_FALSE(svc_.Record(Bg(), {other, managed}, {}));

  std::string path = Transcript("t.jsonl", {ClaudeUsage("u1", kT1, "m1", 1, 1)});
  CollectedFile bench = svc_.CollectLinkedFile(Bg(), path, "claude-code", "s1", other.ID);
  ASSERT_TRUE(bench.Err);
  EXPECT_EQ(bench.Err.Message(), "native correlation requires a matching managed runtime execution");
  // The execution is managed, but its runtime is claude-code, so a codex transcript cannot be tied
  // to it.
  CollectedFile wrong = svc_.CollectLinkedFile(Bg(), path, "codex", "s1", managed.ID);
  ASSERT_TRUE(wrong.Err);
  EXPECT_EQ(Stored().size(), 2u);

  // The linked record takes its parent, task, attempt and task type from the managed execution
  // rather than from the transcript.
  CollectedFile linked = svc_.CollectLinkedFile(Bg(), path, "claude-code", "s1", managed.ID);
  ASSERT_FALSE(linked.Err) << linked.Err.Message();
  std::vector<em::Execution> all = Stored();
  ASSERT_EQ(all.size(), 3u);
  bool found = false;
  for (const em::Execution& e : all) {
    if (e.Source != "native") continue;
    found = true;
    EXPECT_EQ(e.ParentID, managed.ID);
    EXPECT_EQ(e.TaskID, managed.TaskID);
    EXPECT_EQ(e.AttemptID, managed.AttemptID);
    EXPECT_EQ(e.TaskType, "review");
  }
  EXPECT_TRUE(found);
}

TEST_F(Collection, RootsThatAreNotFoldersAreSkippedAndNeverWalked) {
  Transcript("elsewhere/a/one.jsonl", {ClaudeUsage("u1", kT1, "m1", 1, 1)});
  Transcript("plain-file", {"x"});
  // The link leads to a folder that holds a usable transcript, so following it would show as one
  // source.
  fs::create_symlink(home_.home() + "/elsewhere", home_.home() + "/linked-root");
  struct Case {
    const char* root;
    int64_t skipped;
  };
  // A root that does not exist is no error and is not counted, while one that exists but is no
  // real folder counts as skipped.
  for (const Case& c : std::vector<Case>{{"missing", 0}, {"plain-file", 1}, {"linked-root", 1}}) {
    auto r = svc_.CollectRoots(Bg(), {{"claude-code", home_.home() + "/" + c.root}});
    ASSERT_TRUE(r.ok()) << c.root << ": " << r.error().Message();
    EXPECT_EQ(r->Skipped, c.skipped) << c.root;
    EXPECT_EQ(r->Sources, 0) << c.root;
    ASSERT_TRUE(r->Overhead.has_value());
    EXPECT_EQ(r->Overhead->Scope, "native-root-collection");
  }
  EXPECT_TRUE(Stored().empty());
}

TEST_F(Collection, WalkCollectsTranscriptsAndSkipsLinksInside) {
  Transcript("root/p1/a.jsonl", {ClaudeUsage("u1", kT1, "m1", 1, 1), "broken"});
  Transcript("root/p2/b.jsonl", {ClaudeUsage("u1", kT1, "m1", 2, 2)});
  // Has another extension, so it is passed over without counting as a source or as skipped.
  Transcript("root/p2/notes.txt", {"x"});
  Transcript("outside/c.jsonl", {ClaudeUsage("u1", kT1, "m1", 3, 3)});
  fs::create_symlink(home_.home() + "/outside", home_.home() + "/root/p3");
  auto r = svc_.CollectRoots(Bg(), {{"claude-code", home_.home() + "/root"}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Sources, 2);
  EXPECT_EQ(r->Records, 2);  // lines parsed; the broken line is not one
  EXPECT_EQ(r->Skipped, 2);  // the broken line and the link
  ASSERT_EQ(r->Warnings.size(), 1u);
  EXPECT_EQ(r->Warnings[0],
            "Some sources or records could not be collected; missing data is not zero usage.");
  // Same line ids in two files stay two records: each file is its own source.
  EXPECT_EQ(Stored().size(), 2u);
}

TEST_F(Collection, ConfiguredRootsComeFromTheRuntimeHomes) {
  env::ScopedOverride o;
  // Transcripts are looked for in projects below the Claude home and in sessions below the Codex
  // home. The overrides point both at the temporary home, away from the user's real transcripts.
  o.Set("ZOLVANE_CLAUDE_HOME", home_.home() + "/claude-home");
  o.Set("CODEX_HOME", home_.home() + "/codex-home");
  Transcript("claude-home/projects/p/a.jsonl", {ClaudeUsage("u1", kT1, "m1", 1, 1)});
  Transcript("codex-home/sessions/2026/b.jsonl", {CodexCount(kT1, 10, 1)});
  // An empty runtime name collects from both homes here, while naming a runtime without a
  // collector is an error.
  auto both = svc_.CollectConfigured(Bg(), "");
  ASSERT_TRUE(both.ok()) << both.error().Message();
  EXPECT_EQ(both->Sources, 2);
  auto cursor = svc_.CollectConfigured(Bg(), "cursor");
  ASSERT_FALSE(cursor.ok());
  EXPECT_EQ(cursor.error().Message(), "native collector unavailable for cursor");
  auto roots = ConfiguredTranscriptRoots("codex");
  ASSERT_TRUE(roots.ok());
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_EQ((*roots)[0].Root, home_.home() + "/codex-home/sessions");
}

}  // namespace
}  // namespace zv::effectiveness
