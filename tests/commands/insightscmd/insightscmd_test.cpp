/*
 * Drives the `zv insights` subcommands against a temporary home and checks what they print and
 * what they leave on disk. Consent comes first: recording and collecting need collection switched
 * on, after which evaluations attach to a stored execution, and the evidence, skills and agents
 * commands read the result back. Successful JSON answers are read from "data" on stdout, refusals
 * from "error" on stderr. The checks on `.zolvane` make sure that reading or a refused request
 * creates no state.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "support/testenv.h"

namespace zv::insightscmd {
namespace {

using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::TempDir;
using zv::testing::WriteFile;

namespace fs = std::filesystem;

// A complete, valid execution that other tests build on. Its text must start with a brace, because
// a test inserts an extra member at offset 1, and the agent object must keep its exact spelling
// for a regex replacement. The times 1000 and 2000 give the 1000 ms duration in the report, and
// the empty model appears there as "unknown".
const char* kExecution =
    R"({"id":"e1","taskId":"t1","attemptId":"a1","taskType":"coding","cohort":"c1",)"
    R"("agent":{"id":"main"},"skills":[{"id":"acme-a"}],"exposure":"invoked","runtime":"codex",)"
    R"("model":"","source":"import","parserVersion":"1","provenance":"direct",)"
    R"("state":"completed","startedAt":1000,"endedAt":2000})";

// Carries neither "id" nor "createdAt", since the evaluate command is expected to fill both. Its
// executionId must match the "id" of the execution above.
const char* kEvaluation =
    R"({"executionId":"e1","kind":"human","evaluator":"me","evaluatorRevision":"r1",)"
    R"("rubric":"acceptance","accepted":true,"evidenceKind":"review","evidenceId":"pr-1"})";

class InsightsCmd : public ::testing::Test {
 protected:
  void SetUp() override { home_ = tmp_.Join("home"); fs::create_directories(home_); }
  RunResult Zv(const std::vector<std::string>& args) { return RunZv(home_, args); }
  std::string Zolvane() const { return home_ + "/.zolvane"; }
  // Writes an input file beside the home rather than in it, so inputs never mix with the store.
  // The name may contain directories, as in "a/t.jsonl".
  std::string File(const std::string& name, const std::string& text) {
    std::string p = tmp_.Join(name);
    WriteFile(p, text);
    return p;
  }
  // Takes the "data" member out of a JSON answer. Bad JSON records a failure and returns a default
  // value so the test can report its own mismatch too; a missing member returns the default
  // quietly.
  static json::Value Data(const RunResult& r) {
    auto v = json::Decode(r.out);
    EXPECT_TRUE(v.ok()) << r.out << r.err;
    if (!v.ok()) return {};
    const json::Value* d = v->Get("data");
    // Copied because the pointer refers into the decoded value, which ends with this function.
    return d ? *d : json::Value();
  }
  // A failed ASSERT leaves only this helper, not the calling test, so the test would go on with
  // collection still off.
  void EnableCollection() {
    RunResult r = Zv({"insights", "consent", "--collection=true"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // Whether the store holds the execution, through the evidence command.
  bool Stored(const std::string& id) {
    // The exit status is the whole answer: a nonzero exit is read as "not stored".
    return Zv({"insights", "evidence", id, "--json"}).exit_code == 0;
  }

  TempDir tmp_;
  std::string home_;
};

TEST_F(InsightsCmd, ConsentWithoutFlagsOnlyShowsIt) {
  RunResult r = Zv({"insights", "consent", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto env = json::Decode(r.out);
  ASSERT_TRUE(env.ok()) << r.out;
  EXPECT_EQ(env->GetString("kind"), "insights.consent");
  json::Value d = Data(r);
  // These are the defaults of a home with no consent stored: both switches off and an update time
  // of 0.
  EXPECT_EQ(json::Compact(d),
            R"({"collection":false,"sharing":false,"policyVersion":"1","updatedAt":0})");
  // Showing consent must not create the store directory.
  EXPECT_FALSE(fs::exists(Zolvane() + "/operational"));
}

TEST_F(InsightsCmd, ConsentFlagsChangeOnlyWhatTheyName) {
  // Sharing alone needs collection: both are stored off.
  RunResult sharing = Zv({"insights", "consent", "--sharing=true", "--json"});
  ASSERT_EQ(sharing.exit_code, 0) << sharing.err;
  json::Value d = Data(sharing);
  EXPECT_FALSE(d.Get("collection")->as_bool());
  EXPECT_FALSE(d.Get("sharing")->as_bool());
  int64_t at = 0;
  ASSERT_TRUE(d.Get("updatedAt")->GetInt64(&at));
  // The request was answered with both switches off, yet it counts as a decision: the time is now
  // set and the store directory exists.
  EXPECT_GT(at, 0);
  EXPECT_TRUE(fs::exists(Zolvane() + "/operational"));

  // Sharing can be on only together with collection, so both are given at once to set up the next
  // two steps.
  ASSERT_EQ(Zv({"insights", "consent", "--collection=true", "--sharing=true"}).exit_code, 0);
  // Giving collection alone keeps the stored sharing.
  json::Value kept = Data(Zv({"insights", "consent", "--collection=true", "--json"}));
  // A flag that is not given keeps its stored value instead of falling back to a default.
  EXPECT_TRUE(kept.Get("sharing")->as_bool());
  // Switching collection off switches sharing off as well.
  json::Value off = Data(Zv({"insights", "consent", "--collection=false", "--json"}));
  EXPECT_FALSE(off.Get("collection")->as_bool());
  // Sharing was on a moment ago and was not named in this call, so its change follows from
  // collection alone.
  EXPECT_FALSE(off.Get("sharing")->as_bool());
}

// Collection is on, so a refusal here can come only from the input. Extra members are tried at
// three depths, in the batch, in an execution and in its agent, and also in an evaluation; each
// error names the offending member.
TEST_F(InsightsCmd, RecordAndEvaluateRefuseBadInputBeforeTheStore) {
  EnableCollection();
  std::string batch = std::string(R"({"executions":[)") + kExecution + "]}";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;  // empty: any message
  };
  // `replace(1, 0, ...)` removes nothing and inserts right after the opening brace, which turns
  // `{"id"` into `{"colour":"red","id"`.
  std::vector<Case> cases = {
      {"record without file", {"insights", "record"}, "--file is required"},
      {"evaluate without file", {"insights", "evaluate"}, "--file is required"},
      {"trailing value",
       {"insights", "record", "--file", File("two.json", batch + "\n" + batch)},
       "input exceeds limit or contains trailing data"},
      {"trailing text",
       {"insights", "record", "--file", File("text.json", batch + " x")},
       "input exceeds limit or contains trailing data"},
      {"unknown batch member",
       {"insights", "record", "--file", File("u1.json", R"({"executions":[],"extra":1})")},
       "json: unknown field \"extra\""},
      {"unknown execution member",
       {"insights", "record", "--file",
        File("u2.json", std::string(R"({"executions":[)") +
                            std::string(kExecution).replace(1, 0, R"("colour":"red",)") + "]}")},
       "json: unknown field \"colour\""},
      {"unknown nested member",
       {"insights", "record", "--file",
        File("u3.json", std::string(R"({"executions":[)") +
                            std::regex_replace(std::string(kExecution), std::regex(R"(\{"id":"main"\})"),
                                               R"({"id":"main","x":1})") +
                            "]}")},
       "json: unknown field \"x\""},
      {"unknown evaluation member",
       {"insights", "evaluate", "--file",
        File("u4.json", std::string(kEvaluation).replace(1, 0, R"("score":1,)"))},
       "json: unknown field \"score\""},
      {"evaluation trailing data",
       {"insights", "evaluate", "--file", File("u5.json", std::string(kEvaluation) + "{}")},
       "input exceeds limit or contains trailing data"},
      {"missing file", {"insights", "record", "--file", tmp_.Join("none.json")}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    RunResult r = Zv(args);
    EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.out << r.err;
    // With --json a failure is reported as a JSON object on stderr, so the message can be compared
    // exactly.
    auto env = json::Decode(r.err);
    // ASSERT guards the dereference of the decoded value below.
    ASSERT_TRUE(env.ok()) << c.name << ": " << r.err;
    if (!c.message.empty()) {
      EXPECT_EQ(env->GetString("error"), c.message) << c.name;
    }
  }
  // Several files begin with a complete and valid batch for e1. Storing it before noticing the
  // trailing data would make this fail.
  EXPECT_FALSE(Stored("e1"));
}

TEST_F(InsightsCmd, RecordThenEvaluateFillsTheIdAndTime) {
  EnableCollection();
  // A null list is accepted and counts as empty, which gives the evaluations count of 0 below.
  std::string batch = std::string(R"({"executions":[)") + kExecution + R"(],"evaluations":null})";
  RunResult rec = Zv({"insights", "record", "--file", File("b.json", batch), "--json"});
  ASSERT_EQ(rec.exit_code, 0) << rec.err;
  EXPECT_EQ(json::Compact(Data(rec)), R"({"evaluations":0,"executions":1})");
  EXPECT_TRUE(Stored("e1"));

  // Taken before the command runs and in milliseconds like createdAt. The later comparison allows
  // equality, as both may fall within the same millisecond.
  int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  RunResult ev = Zv({"insights", "evaluate", "--file", File("e.json", kEvaluation), "--json"});
  ASSERT_EQ(ev.exit_code, 0) << ev.err;
  json::Value e = Data(ev);
  // The generated id is 32 lowercase hexadecimal digits, with nothing around them.
  EXPECT_TRUE(std::regex_match(e.GetString("id"), std::regex("[0-9a-f]{32}"))) << e.GetString("id");
  int64_t created = 0;
  ASSERT_TRUE(e.Get("createdAt")->GetInt64(&created));
  EXPECT_GE(created, before);
  EXPECT_EQ(e.GetString("executionId"), "e1");

  RunResult evidence = Zv({"insights", "evidence", "e1", "--json"});
  ASSERT_EQ(evidence.exit_code, 0) << evidence.err;
  json::Value found = Data(evidence);
  const json::Value* evals = found.Get("evaluations");
  ASSERT_NE(evals, nullptr);
  ASSERT_EQ(evals->as_array().size(), 1u);
  // The id printed by evaluate must be the one that was stored, not a separate value made for the
  // answer.
  EXPECT_EQ(evals->as_array()[0].GetString("id"), e.GetString("id"));
}

TEST_F(InsightsCmd, RecordWithCollectionOffWritesNothing) {
  std::string batch = std::string(R"({"executions":[)") + kExecution + "]}";
  // The batch is valid and consent was never given, so only the consent check can refuse it.
  RunResult r = Zv({"insights", "record", "--file", File("b.json", batch)});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("collection is disabled"), std::string::npos) << r.err;
  // Collection is switched on only after the refusal, to show that the batch was not kept aside
  // and taken in later.
  EnableCollection();
  EXPECT_FALSE(Stored("e1"));
}

TEST_F(InsightsCmd, SkillsOnAnEmptyHome) {
  RunResult plain = Zv({"insights", "skills"});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out,
            "No measured executions. Enable local collection and collect runtime observations or "
            "run an evaluation.\n");
  RunResult js = Zv({"insights", "skills", "--json"});
  ASSERT_EQ(js.exit_code, 0) << js.err;
  auto env = json::Decode(js.out);
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->GetString("kind"), "insights.skills");
  json::Value report = Data(js);
  const json::Value* rows = report.Get("rows");
  // An empty report still has a "rows" array, so readers need not handle a missing member.
  ASSERT_NE(rows, nullptr);
  EXPECT_TRUE(rows->as_array().empty());
  // Neither form of the report may create the store just by being asked for.
  EXPECT_FALSE(fs::exists(Zolvane() + "/operational"));
}

TEST_F(InsightsCmd, ReportRowsInPlainText) {
  EnableCollection();
  std::string batch = std::string(R"({"executions":[)") + kExecution + "]}";
  ASSERT_EQ(Zv({"insights", "record", "--file", File("b.json", batch)}).exit_code, 0);
  RunResult r = Zv({"insights", "skills"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Cuts the output after the line that contains "quality=", which keeps the first group's three
  // lines and ignores whatever follows. The stored execution has no evaluation, so quality and
  // cost are unavailable, while the time is 2000 - 1000 = 1000 ms.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n', r.out.find("quality=")) + 1),
            "acme-a | codex | unknown | c1\n"
            "  tasks=1 evaluated=0 accepted=0 attempts=1\n"
            "  quality=unavailable cost_per_accepted_usd=unavailable time_p50_ms=1000.000\n");
  // The agents report groups by agent.
  EXPECT_EQ(Zv({"insights", "agents"}).out.rfind("main | codex | unknown | c1\n", 0), 0u);
}

TEST_F(InsightsCmd, ArgumentAndFlagErrors) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string message;
  };
  // Wrong argument counts and unmet conditions between flags exit with 1 here, while a value that
  // --since cannot parse exits with 2.
  std::vector<Case> cases = {
      {{"insights", "skills", "--previous-period"}, 1,
       "previous period requires a bounded range with an equally long preceding period"},
      {{"insights", "collect", "--execution-id", "x"}, 1,
       "--execution-id requires --file for explicit correlation"},
      {{"insights", "evidence"}, 1, "accepts 1 arg(s), received 0"},
      {{"insights", "evidence", "a", "b"}, 1, "accepts 1 arg(s), received 2"},
      {{"insights", "collect", "--runtime", "cursor"}, 1, ""},
      {{"insights", "skills", "--since", "soon"}, 2, ""},
  };
  for (const Case& c : cases) {
    RunResult r = Zv(c.args);
    EXPECT_EQ(r.exit_code, c.exit) << c.args.back() << ": " << r.err;
    // An empty message is found at position 0 of any string, so those rows check the exit code
    // alone.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // Consent is read before the runtime: with collection on, the runtime
  // is what is refused.
  EnableCollection();
  // The same call stands in the table above, where collection was still off and only its exit code
  // was checked.
  RunResult cursor = Zv({"insights", "collect", "--runtime", "cursor"});
  EXPECT_NE(cursor.err.find("native collector unavailable for cursor"), std::string::npos)
      << cursor.err;
}

TEST_F(InsightsCmd, CollectOneFileNamesItsSourceByItsBaseName) {
  EnableCollection();
  // One transcript line with a single Skill tool use, which is why one execution is expected in
  // the report.
  std::string line =
      R"({"type":"assistant","uuid":"u1","timestamp":"2026-03-01T10:00:00Z","message":{"content":[{"type":"tool_use","id":"t1","name":"Skill","input":{"skill":"zv:review"}}]}})";
  // Both files have the same content and base name and differ only in their directory.
  std::string a = File("a/t.jsonl", line + "\n");
  std::string b = File("b/t.jsonl", line + "\n");
  RunResult first = Zv({"insights", "collect", "--file", a, "--runtime", "claude-code", "--json"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  json::Value cov = Data(first);
  // number_text compares the number as it was written, so "1" would not match "1.0".
  EXPECT_EQ(cov.Get("parsed")->number_text(), "1");
  EXPECT_EQ(cov.Get("unresolved")->number_text(), "1");
  ASSERT_NE(cov.Get("overhead"), nullptr);
  EXPECT_EQ(cov.Get("overhead")->GetString("scope"), "native-file-collection");
  // The same base name is the same source: the second file adds nothing.
  ASSERT_EQ(Zv({"insights", "collect", "--file", b, "--runtime", "claude-code"}).exit_code, 0);
  json::Value report = Data(Zv({"insights", "skills", "--json"}));
  const json::Value* rows = report.Get("rows");
  ASSERT_NE(rows, nullptr);
  ASSERT_EQ(rows->as_array().size(), 1u);
  // Still 1 after two collections: had the directory been part of the source's identity, the
  // second file would have counted again.
  EXPECT_EQ(rows->as_array()[0].Get("executions")->number_text(), "1");
}

TEST_F(InsightsCmd, HelpNamesEffectsAndExamples) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> wants;
  };
  std::vector<Case> cases = {
      {{"insights", "record", "--help"},
       {"zv insights record --file observations.json --json", "zv insights record --help",
        "Writes validated local measurements when collection is enabled.",
        "Import versioned execution observations. Unknown measurements remain"}},
      {{"insights", "evidence", "--help"},
       {"zv insights evidence execution-id --json", "zv insights evidence --help"}},
      {{"insights", "--help"},
       {"zv insights consent --collection=true", "Collection and aggregate sharing are separate"}},
  };
  // Only characteristic phrases are looked for, so help text can be reworded around them. No
  // consent is given here: help has to work on an untouched home.
  for (const Case& c : cases) {
    RunResult r = Zv(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const std::string& w : c.wants) EXPECT_NE(r.out.find(w), std::string::npos) << w << "\n" << r.out;
  }
}

TEST_F(InsightsCmd, WorkAndContributeGroups) {
  RunResult list = Zv({"insights", "work", "list", "--json"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  auto env = json::Decode(list.out);
  ASSERT_TRUE(env.ok()) << list.out;
  EXPECT_EQ(env->GetString("kind"), "insights.work.list");
  // With nothing planned the list is an empty array, not null.
  EXPECT_EQ(json::Compact(Data(list)), "[]");

  RunResult group = Zv({"insights", "contribute"});
  // A group named without a subcommand succeeds and prints text that mentions its subcommands,
  // rather than reporting an error.
  EXPECT_EQ(group.exit_code, 0) << group.err;
  EXPECT_NE(group.out.find("preview"), std::string::npos) << group.out;

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each row fails for its own reason: "2025-1" lacks the two-digit month, the endpoint is plain
  // http where HTTPS is required, and the last two name a suggestion and a work item that this
  // fresh home does not have.
  for (const Case& c : std::vector<Case>{
           {{"insights", "contribute", "preview", "--month", "2025-1"},
            "contributions require a closed UTC month (YYYY-MM)"},
           {{"insights", "contribute", "send", "--month", "2025-01", "--digest", "d", "--endpoint",
             "http://example.com/c"},
            "configure an approved HTTPS contribution endpoint without credentials or query"},
           {{"insights", "work", "defer", "--suggestion", "s", "--evidence-revision", "r"},
            "suggestion evidence changed or was not found; refresh Insights"},
           {{"insights", "work", "verify", "--work", "w"}, "planned work not found"},
       }) {
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    RunResult r = Zv(args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    auto e = json::Decode(r.err);
    ASSERT_TRUE(e.ok()) << r.err;
    // The whole message has to match, unlike the substring checks used for plain text errors.
    EXPECT_EQ(e->GetString("error"), c.message);
  }
  // A refused disposition leaves no state behind.
  EXPECT_FALSE(fs::exists(Zolvane() + "/insight-work/state.json"));
}

}  // namespace
}  // namespace zv::insightscmd
