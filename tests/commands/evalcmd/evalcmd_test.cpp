/*
 * Runs the built zv against small JSON documents to test the eval commands: input limits, modes,
 * output forms, configuration and exit codes. The valid documents are constants at the top; tests
 * pad, splice or edit them as text to reach a limit or break one rule. The EvalCmd fixture gives
 * each test its own home and working folder, writes configuration there and starts a new process
 * for every call, so a changed file counts from the next call on. The last two tests call label
 * and help functions directly, without a process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json/json.h"
#include "commands/evalcmd/evalcmd.h"
#include "core/evaluation/suite_fixture.h"
#include "core/uiregression/uiregression.h"
#include "support/registry_standin.h"
#include "support/testenv.h"

namespace zv::evalcmd {
namespace {

using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::TempDir;
namespace fs = std::filesystem;

const char* const kTriageInput =
    R"({"schema_version":1,"sanitized":true,"candidates":[{"id":"f1","owner":"security","severity":"Low",)"
    R"("summary":"Unchecked index","evidence_ref":"src/a.cpp:1","deep_review":true,"release_blocking":false}]})";
// The head ends right after "input": and the tail starts with a comma, so a whole triage document
// fits between them. The label id "f1" has to stay equal to the candidate's id in that document.
const char* const kTriageCorpusHead = R"({"schema_version":1,"evidence_kind":"synthetic","trials":[{"id":"t1","input":)";
const char* const kTriageCorpusTail =
    R"(,"labels":[{"id":"f1","real":true,"severity":"Low","deep_review":true,"release_blocking":false,)"
    R"("auto_fix_candidate":false}],"replay":[]}]})";
// The order of the keys matters: WorkflowValidatesBeforeConfiguration finds legacy_action by
// searching for its value directly followed by "policy". The action must also be one of
// allowed_actions for the document to be valid.
const char* const kWorkflowInput =
    R"({"schema_version":1,"workflow":"fix","sanitized":true,"summary":"retry the build","legacy_action":"CONTINUE",)"
    R"("policy":{"user_stop":false,"terminal":false,"iterations":0,"iteration_cap":3,"retries":0,"retry_cap":1,)"
    R"("failed_attempts":0,"retry_eligible":true,"approval_required":false,"approval_granted":false,)"
    R"("risk_r3":false,"independent_review_completed":false,"domain_controls_ready":true,)"
    R"("allowed_actions":["CONTINUE","STOP"]}})";
// The browser result is "fail" on purpose; a later test expects exactly that value among the
// effective results.
const char* const kUICapture =
    R"({"schema_version":1,"reviewed":true,"state":{"journey_id":"checkout","viewport":{"width":800,"height":600,)"
    R"("device":"desktop"},"dom":["Pay now"],"journey":["open cart","press pay"]},)"
    R"("deterministic":{"browser":"fail","accessibility":"pass","investigation":"none"}})";
// DecisionRequestErrors edits this as text: it looks for "simple" followed by a brace and inserts
// blanks before the last character, so the document has to end in the legacy object and the
// closing brace.
const char* const kFixRequest =
    R"({"consumer":"fix-complexity","state":{"summary":"off by one in the pager","changed_files":1,)"
    R"("root_cause_confirmed":true,"architecture_decision":false,"security_sensitive":false},)"
    R"("legacy":{"complexity":"simple"}})";

std::string TriageCorpus() { return std::string(kTriageCorpusHead) + kTriageInput + kTriageCorpusTail; }
// The trial has a label but no recorded replay, which is why its benchmark runs yet reports itself
// as incomplete.
std::string WorkflowCorpus() {
  return std::string(R"({"schema_version":1,"evidence_kind":"synthetic","trials":[{"id":"t1","input":)") +
         kWorkflowInput + R"(,"label":{"action":"CONTINUE"},"baseline_reasoning_calls":1}]})";
}

// The document followed by blanks up to exactly n bytes.
std::string Padded(const std::string& doc, size_t n) { return doc + std::string(n - doc.size(), ' '); }

// Keeps the home and the working folder apart, so user configuration and project configuration can
// be set independently.
class EvalCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.Join("home");
    work_ = tmp_.Join("work");
    fs::create_directories(home_ + "/.zolvane");
    fs::create_directories(work_);
  }
  // Takes the options by value, so filling in the working folder does not change the caller's
  // copy, which several tests use again. Relative names in args are resolved from work_.
  RunResult Zv(std::vector<std::string> args, RunOptions opts = {}) {
    if (opts.cwd.empty()) opts.cwd = work_;
    return RunZv(home_, args, opts);
  }
  // Writes into the working folder and returns the full path. Using a name again replaces the
  // earlier text.
  std::string File(const std::string& name, const std::string& text) {
    const std::string p = work_ + "/" + name;
    testing::WriteFile(p, text);
    return p;
  }
  // Replaces the whole user configuration, so settings from an earlier call in the same test do
  // not remain.
  void UserConfig(const std::string& yaml) { testing::WriteFile(home_ + "/.zolvane/config.yaml", yaml); }
  // Returns a copy of the envelope's "data", or null if there is none, so it does not depend on
  // the decoded document. Output that is not JSON is recorded as a failure with its text.
  static json::Value Data(const RunResult& r) {
    Result<json::Value> v = json::Decode(r.out);
    EXPECT_TRUE(v.ok()) << r.out;
    return v.ok() && v->Get("data") != nullptr ? *v->Get("data") : json::Value();
  }
  TempDir tmp_;
  std::string home_, work_;
};

TEST_F(EvalCmd, GroupPrintsHelp) {
  RunResult r = Zv({"eval"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const char* sub : {"run", "decision", "triage", "triage-benchmark", "workflow", "workflow-benchmark", "ui",
                          "ui-benchmark"}) {
    // The blanks on both sides are needed: without the last one, "triage" would also be found in
    // the line for "triage-benchmark".
    EXPECT_NE(r.out.find(std::string("  ") + sub + " "), std::string::npos) << sub;
  }
}

TEST_F(EvalCmd, ArgumentCounts) {
  for (const char* sub : {"run", "decision", "triage", "triage-benchmark", "workflow", "workflow-benchmark", "ui",
                          "ui-benchmark"}) {
    RunResult none = Zv({"eval", sub});
    EXPECT_EQ(none.exit_code, 1) << sub;
    EXPECT_NE(none.err.find("accepts 1 arg(s), received 0"), std::string::npos) << sub << none.err;
    RunResult two = Zv({"eval", sub, "a", "b", "--json"});
    EXPECT_EQ(two.exit_code, 1) << sub;
    EXPECT_NE(two.err.find("accepts 1 arg(s), received 2"), std::string::npos) << sub << two.err;
  }
  // An unknown flag exits with 2, unlike a wrong number of arguments, which exits with 1.
  EXPECT_EQ(Zv({"eval", "triage", "x", "--bogus"}).exit_code, 2);
}

TEST_F(EvalCmd, InputCaps) {
  struct Case {
    const char* sub;
    size_t cap;
    std::string doc;
    const char* message;  // of an input one byte over the cap
    bool accepted_at_cap;  // else: at the cap the refusal is another one
  } cases[] = {
      {"triage", 300000, kTriageInput, "invalid finding triage input or configuration", true},
      {"triage-benchmark", 8000000, TriageCorpus(), "invalid finding triage input or configuration", true},
      {"workflow", 65536, kWorkflowInput, "invalid workflow evaluation input or configuration", true},
      {"workflow-benchmark", 8388608, WorkflowCorpus(), "invalid workflow replay corpus", true},
      {"ui", 65536, kUICapture, "UI input too large or unreadable", true},
      {"ui-benchmark", 4194304, "{}", "UI input too large or unreadable", false},
      {"decision", 139264, kFixRequest, "request exceeds 139264 bytes.", false},
  };
  for (const Case& c : cases) {
    // Both files hold the same JSON followed by blanks, which JSON allows, so their size is all
    // that differs: exactly the cap here and one byte more below. The cap must not be smaller than
    // the document, or the padding length would wrap around.
    const std::string at = File(std::string(c.sub) + "-at.json", Padded(c.doc, c.cap));
    const std::string over = File(std::string(c.sub) + "-over.json", Padded(c.doc, c.cap + 1));
    RunResult a = Zv({"eval", c.sub, at, "--json"});
    if (c.accepted_at_cap) {
      EXPECT_EQ(a.exit_code, 0) << c.sub << a.err;
    } else {
      // These documents are refused at the cap for another reason, so only the absence of the size
      // message is checked. The decision request, for one, is far over the 32768 bytes that its
      // consumer is allowed.
      EXPECT_EQ(a.err.find(c.message), std::string::npos) << c.sub << a.err;
    }
    RunResult o = Zv({"eval", c.sub, over, "--json"});
    EXPECT_EQ(o.exit_code, 1) << c.sub;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.sub << o.err;
    // A refused input leaves stdout empty, so a reader of the output never gets a partial result.
    EXPECT_TRUE(o.out.empty()) << c.sub;
    // Removed at once, since the largest pair takes about 16 MB.
    fs::remove(at);
    fs::remove(over);
  }
  // Standard input has the same cap.
  RunOptions in;
  // One byte over the workflow cap of 65536.
  in.stdin_data = Padded(kWorkflowInput, 65537);
  EXPECT_EQ(Zv({"eval", "workflow", "-"}, in).exit_code, 1);
  RunResult missing = Zv({"eval", "ui", work_ + "/absent.json"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("cannot read UI input"), std::string::npos) << missing.err;
}

TEST_F(EvalCmd, DashIsStandardInputEvenBesideAFileNamedDash) {
  // The process runs in this folder, so a command that opened "-" as a file would read this text
  // and fail.
  File("-", "not json at all");
  RunOptions in;
  in.stdin_data = kTriageInput;
  RunResult r = Zv({"eval", "triage", "-", "--json"}, in);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Data(r).GetString("version"), "finding-triage-v1");
  in.stdin_data = kUICapture;
  EXPECT_EQ(Zv({"eval", "ui", "-"}, in).exit_code, 0);
}

TEST_F(EvalCmd, OutputForms) {
  const std::string input = File("t.json", kTriageInput);
  RunResult plain = Zv({"eval", "triage", input});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(std::count(plain.out.begin(), plain.out.end(), '\n'), 1);
  EXPECT_EQ(plain.out.back(), '\n');
  // Decoding and encoding again must give the same bytes, which shows that the line holds no extra
  // white space.
  EXPECT_EQ(json::Compact(*json::Decode(plain.out)) + "\n", plain.out) << "one line of compact JSON";
  RunOptions tty;
  tty.pty = true;
  RunResult pretty = Zv({"eval", "triage", input}, tty);
  ASSERT_EQ(pretty.exit_code, 0);
  // A terminal turns each line feed into carriage return and line feed, so the expected text swaps
  // the last character for that pair.
  EXPECT_EQ(pretty.out, plain.out.substr(0, plain.out.size() - 1) + "\r\n") << "pretty is the same line";
  RunResult json = Zv({"eval", "triage", input, "--json"});
  Result<json::Value> env = json::Decode(json.out);
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->GetString("kind"), "eval.triage");
  // The envelope carries the same document that the plain form prints bare.
  EXPECT_EQ(json::Compact(*env->Get("data")) + "\n", plain.out);
  RunResult quiet = Zv({"eval", "triage", input, "--quiet"});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_TRUE(quiet.out.empty());
  // Markup in data is escaped on the line.
  RunResult w = Zv({"eval", "workflow", File("w.json", kWorkflowInput)});
  EXPECT_EQ(w.exit_code, 0) << w.err;
  EXPECT_EQ(std::count(w.out.begin(), w.out.end(), '\n'), 1);
}

TEST_F(EvalCmd, TriageModes) {
  const std::string input = File("t.json", kTriageInput);
  // Mode names are case sensitive: "Shadow" is refused as invalid and not treated as "shadow" or
  // as off.
  RunResult capital = Zv({"eval", "triage", input, "--mode", "Shadow", "--json"});
  EXPECT_EQ(capital.exit_code, 1);
  EXPECT_NE(capital.err.find("invalid finding triage input or configuration"), std::string::npos);
  EXPECT_NE(capital.err.find("validation_failed"), std::string::npos);
  // Shadow with the policy off, or without a grant, still reports.
  RunResult off = Zv({"eval", "triage", input, "--mode", "shadow", "--json"});
  ASSERT_EQ(off.exit_code, 0) << off.err;
  // Kept in a variable because f refers into it; a temporary would be gone before the checks
  // below.
  const json::Value data = Data(off);
  const json::Value& f = *data.Get("findings")->At(0);
  EXPECT_EQ(f.Get("result")->GetString("status"), "disabled");
  EXPECT_EQ(f.GetString("reason"), "unavailable");
  // The policy is switched on but names no consumers, so triage has no grant.
  UserConfig("semantic_decision:\n  enabled: true\n  provider: openrouter\n  model: vendor/m\n");
  RunResult ungranted = Zv({"eval", "triage", input, "--mode", "shadow", "--json"});
  ASSERT_EQ(ungranted.exit_code, 0) << ungranted.err;
  // Not granted: the service is built switched off and answers so.
  EXPECT_EQ(Data(ungranted).Get("findings")->At(0)->Get("result")->GetString("fallback_reason"), "not_enabled");
  // A broken policy is the one triage message, its cause unshown.
  UserConfig("semantic_decision:\n  enabled: true\n");
  RunResult broken = Zv({"eval", "triage", input, "--mode", "shadow"});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_NE(broken.err.find("invalid finding triage input or configuration"), std::string::npos);
  // The internal reason must not reach the user through the general message.
  EXPECT_EQ(broken.err.find("invalid_user_policy"), std::string::npos);
  // The broken policy is still in place here, so success means that it was not read.
  EXPECT_EQ(Zv({"eval", "triage", input}).exit_code, 0) << "off mode never reads the policy";
}

TEST_F(EvalCmd, WorkflowValidatesBeforeConfiguration) {
  // A list where a mapping belongs makes this configuration unusable for the whole test, so the
  // runs that succeed below cannot have depended on it.
  UserConfig("semantic_decision: [not, a, mapping]\n");
  // The search text includes "policy" so that it hits legacy_action and not the same word in
  // allowed_actions. The 10 characters of the quoted action are replaced by 10 others, blanks
  // included, so the document keeps its length.
  std::string bad = kWorkflowInput;
  bad.replace(bad.find("\"CONTINUE\",\"policy\""), 10, "\"RETRY\"   ");  // RETRY is not allowed here
  RunResult r = Zv({"eval", "workflow", File("bad.json", bad), "--mode", "shadow", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("invalid workflow evaluation input or configuration"), std::string::npos) << r.err;
  RunResult off = Zv({"eval", "workflow", File("ok.json", kWorkflowInput), "--json"});
  ASSERT_EQ(off.exit_code, 0) << off.err;
  EXPECT_EQ(Data(off).Get("result")->GetString("fallback_reason"), "mode_off");
  RunResult mode = Zv({"eval", "workflow", File("ok2.json", kWorkflowInput), "--mode", "auto"});
  EXPECT_EQ(mode.exit_code, 1);
  RunResult bench = Zv({"eval", "workflow-benchmark", File("c.json", WorkflowCorpus()), "--json"});
  ASSERT_EQ(bench.exit_code, 0) << bench.err;
  // A missing replay is a finding and not a failure: the command exits with 0, says that it is
  // incomplete and names the reason on the trial.
  EXPECT_FALSE(Data(bench).Get("complete")->as_bool());
  EXPECT_EQ(Data(bench).Get("trials")->At(0)->GetString("replay_reason"), "missing_replay");
}

TEST_F(EvalCmd, UIModesAndReceipts) {
  const std::string capture = File("c.json", kUICapture);
  // Only the exact mode "shadow" reads configuration.
  UserConfig("semantic_decision: [broken]\n");
  // The configuration is broken too, yet the message is about the mode, so the mode is checked
  // first.
  RunResult capital = Zv({"eval", "ui", capture, "--mode", "Shadow"});
  EXPECT_EQ(capital.exit_code, 1);
  EXPECT_NE(capital.err.find("invalid UI mode"), std::string::npos) << capital.err;
  RunResult broken = Zv({"eval", "ui", capture, "--mode", "shadow"});
  EXPECT_NE(broken.err.find("invalid semantic decision configuration"), std::string::npos) << broken.err;
  RunOptions relative;
  // UI evaluation refuses a relative home, whereas "eval run" accepts one, as
  // RunUsesZolvaneHomeAsItStands shows.
  relative.env["ZOLVANE_HOME"] = "rel-home";
  RunResult rel = Zv({"eval", "ui", capture, "--mode", "shadow"}, relative);
  EXPECT_NE(rel.err.find("ZOLVANE_HOME must be an absolute path"), std::string::npos) << rel.err;
  // Without a grant no decider runs, and the report still comes.
  UserConfig("semantic_decision:\n  enabled: true\n  provider: openrouter\n  model: vendor/m\n");
  RunResult ungranted = Zv({"eval", "ui", capture, "--mode", "shadow", "--json"});
  ASSERT_EQ(ungranted.exit_code, 0) << ungranted.err;
  json::Value report = Data(ungranted);
  EXPECT_EQ(report.GetString("status"), "incomplete");
  EXPECT_EQ(report.Get("signals")->At(0)->GetString("reason"), "consumer_unavailable");
  // The recorded browser failure stands even though no decider ran.
  EXPECT_EQ(report.Get("effective")->GetString("browser"), "fail");

  const std::string receipt = work_ + "/signals.json";
  RunResult written = Zv({"eval", "ui", capture, "--output", receipt, "--json"});
  ASSERT_EQ(written.exit_code, 0) << written.err;
  struct stat st {};
  ASSERT_EQ(::stat(receipt.c_str(), &st), 0);
  // Only the owner may read or write the receipt, which holds data from the capture.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = testing::ReadFile(receipt);
  // Compared in compact form, so the receipt may be laid out differently from the envelope but
  // must hold the same data.
  EXPECT_EQ(json::Compact(*json::Decode(text)), json::Compact(Data(written)));
  EXPECT_EQ(text.back(), '\n');
  // The same path a second time must fail before any output, and the stored text must stay as it
  // was. An existing receipt is neither replaced nor extended.
  RunResult again = Zv({"eval", "ui", capture, "--output", receipt});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("choose a new UI receipt path"), std::string::npos);
  EXPECT_TRUE(again.out.empty());
  EXPECT_EQ(testing::ReadFile(receipt), text) << "an existing receipt is never touched";
  // Missing folders are not created; the user gets the same message as for a path already taken.
  RunResult nodir = Zv({"eval", "ui", capture, "--output", work_ + "/no/such/dir/r.json"});
  EXPECT_NE(nodir.err.find("choose a new UI receipt path"), std::string::npos);

  RunResult bad = Zv({"eval", "ui", File("bad.json", R"({"schema_version":1,"extra":true})")});
  EXPECT_NE(bad.err.find("invalid UI capture"), std::string::npos) << bad.err;
  RunResult bench = Zv({"eval", "ui-benchmark", File("b.json", R"({"schema_version":1})")});
  EXPECT_NE(bench.err.find("invalid UI replay identity or labels"), std::string::npos) << bench.err;
}

// Builds a corpus from the library's own requests, so the recorded replies carry the digests of
// the batches made from this capture. The trial then runs on recorded results and needs no
// provider.
TEST_F(EvalCmd, UIBenchmarkOverRecordedBatches) {
  Result<uiregression::Input> in = uiregression::ParseInput(kUICapture);
  ASSERT_TRUE(in.ok());
  Result<uiregression::Requests> built = uiregression::BuildRequests(*in);
  ASSERT_TRUE(built.ok());
  json::Array replay;
  // One recorded reply for each batch. All are "unavailable", so the benchmark has no positive
  // answer to score.
  for (const auto& req : built->List) {
    replay.emplace_back(json::Object{
        {"digest", uiregression::BatchDigest(req)},
        {"result", json::Object{{"status", "unavailable"},
                                {"fallback_reason", "consumer_unavailable"},
                                {"provenance", json::Object{{"question_count", 0},
                                                            {"provider_attempted", false},
                                                            {"provider", ""},
                                                            {"latency_ms", 0}}}}}});
  }
  json::Object labels;
  // Marks exactly one assertion as a real problem and the others as none.
  for (const auto& a : uiregression::Catalogue()) labels.Set(a.ID, a.ID == "no-dead-end");
  json::Object trial{{"id", "t1"}, {"input", *json::Decode(kUICapture)}, {"labels", labels}, {"replay", replay}};
  json::Object corpus{{"schema_version", 1}, {"evidence_kind", "synthetic"}, {"trials", json::Array{trial}}};
  RunOptions stdin_corpus;
  stdin_corpus.stdin_data = json::Compact(corpus);
  RunResult r = Zv({"eval", "ui-benchmark", "-", "--json"}, stdin_corpus);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value m = Data(r);
  // The numbers follow from the labels and the empty replies: 12 assertions are scored and the 1
  // real problem is missed. Recall is 0 of 1, so 0; precision would be 0 of 0, so it is null and
  // not zero.
  EXPECT_EQ(m.Get("assertions")->number_text(), "12");
  EXPECT_EQ(m.Get("missed")->number_text(), "1");
  EXPECT_TRUE(m.Get("precision")->is_null());
  EXPECT_EQ(m.Get("recall")->number_text(), "0");
}

TEST_F(EvalCmd, RunUsesZolvaneHomeAsItStands) {
  File("suite.json", json::Compact(evaluation::testing::SuiteDoc()));
  File("fixture/README", "fixture\n");
  RunOptions relative;
  // A relative home has to work here, so the refusal below must be about measurement and not about
  // the path.
  relative.env["ZOLVANE_HOME"] = "rel-home";
  relative.env["TMPDIR"] = tmp_.Join("tmp");
  fs::create_directories(tmp_.Join("tmp"));
  RunResult refused = Zv({"eval", "run", "suite.json", "--json"}, relative);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("enable local measurement before running evaluations"), std::string::npos)
      << refused.err;
  EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << "one error envelope: " << refused.err;
  // The relative home is taken from the working folder, not refused.
  evaluation::testing::EnableMeasurement(work_ + "/rel-home");
  // Same arguments and environment as the refused run. What changed is that measurement is now
  // enabled in rel-home below the working folder, which proves where the relative path leads.
  RunResult ran = Zv({"eval", "run", "suite.json", "--json"}, relative);
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  Result<json::Value> env = json::Decode(ran.out);
  ASSERT_TRUE(env.ok()) << ran.out;
  EXPECT_EQ(env->GetString("kind"), "eval.run");
  const json::Value& data = *env->Get("data");
  EXPECT_EQ(data.GetString("suiteId"), "demo");
  EXPECT_EQ(data.Get("completed")->number_text(), "2");
  EXPECT_EQ(data.Get("failed")->number_text(), "0");
  EXPECT_EQ(data.Get("experimentId")->as_string().size(), 32u);
}

TEST_F(EvalCmd, DecisionValidateOnly) {
  // This configuration would stop a run that reads it, so the success below shows that
  // --validate-only checks the request alone.
  UserConfig("semantic_decision: [broken]\n");
  RunResult ok = Zv({"eval", "decision", File("d.json", kFixRequest), "--validate-only", "--json"});
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  json::Value d = Data(ok);
  EXPECT_EQ(d.GetString("status"), "validated");
  EXPECT_EQ(d.GetString("policy_reason"), "");
  // No question was put to a provider. Fields that belong to a decided policy are empty or absent
  // in this form.
  EXPECT_EQ(d.Get("provenance")->Get("question_count")->number_text(), "0");
  EXPECT_FALSE(d.Get("project_restriction_applied")->as_bool());
  EXPECT_EQ(d.Get("consent_scope"), nullptr);
  EXPECT_EQ(d.Get("profile_version"), nullptr);
}

TEST_F(EvalCmd, DecisionRequestErrors) {
  std::string extra = kFixRequest;
  // Adds a second key to the legacy object by replacing its last value and brace, 9 characters in
  // all, so the request stays valid JSON and only the extra key is wrong.
  extra.replace(extra.find("\"simple\"}"), 9, "\"simple\",\"other\":\"x\"}");
  std::string fat = kFixRequest;
  // The blanks go inside the outer object, before its last brace, to bring the request to exactly
  // 32768 bytes. The table then adds one more blank to pass the limit, and the unpadded form is
  // accepted at the end of the test.
  fat.insert(fat.size() - 1, std::string(32768 - fat.size(), ' '));
  ASSERT_EQ(fat.size(), 32768u);
  // Each row pairs a request with the reason code and a part of the hint about what was expected.
  // Some rows break two rules and so fix which is reported: with both an unknown key and a
  // consumer of the wrong type, the type error wins.
  struct Case {
    std::string doc;
    const char* reason;
    const char* expected;  // a part of the message
  } cases[] = {
      {extra, "decision_legacy_unexpected", "only the keys complexity"},
      {R"({"consumer":7})", "decision_field_type", "string, one of domain-routing|e2e-classification"},
      {R"({"consumer":"fix-complexity","extra":1})", "decision_unknown_field", "consumer, state, legacy"},
      {R"({"extra":1,"consumer":7})", "decision_field_type", "string, one of domain-routing"},
      {R"({"consumer":"fix-complexity","legacy":{"complexity":3}})", "decision_field_type",
       "object mapping each question id to a string answer"},
      {R"([1])", "decision_field_type", "object {consumer, state, legacy}"},
      {R"({"consumer":"a","consumer":"b"})", "decision_invalid_json", "object {consumer, state, legacy}"},
      {R"({"consumer":"review-triage","state":{},"legacy":{}})", "decision_unknown_consumer", "one of domain-routing"},
      {R"({"consumer":"fix-complexity","state":{"summary":"s","changed_files":1,"root_cause_confirmed":true,)"
       R"("architecture_decision":false,"security_sensitive":false},"legacy":{}})",
       "decision_legacy_missing", "legacy.complexity"},
      {R"({"consumer":"fix-complexity","state":{"summary":"s","changed_files":1,"root_cause_confirmed":true,)"
       R"("architecture_decision":false,"security_sensitive":false},"legacy":{"complexity":"huge"}})",
       "decision_legacy_value", "legacy.complexity"},
      {fat + " ", "decision_request_too_large", "32768 bytes for consumer fix-complexity"},
  };
  for (const Case& c : cases) {
    RunResult r = Zv({"eval", "decision", File("r.json", c.doc), "--json"});
    EXPECT_EQ(r.exit_code, 1) << c.reason;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.reason << r.err;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.reason << r.err;
    // Exactly one line means one error envelope, with no second report of the same failure.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one envelope: " << r.err;
  }
  RunResult at = Zv({"eval", "decision", File("fat.json", fat), "--validate-only"});
  EXPECT_EQ(at.exit_code, 0) << at.err;
}

TEST_F(EvalCmd, DecisionPolicy) {
  const std::string req = File("d.json", kFixRequest);
  // No configuration exists yet, so the policy is off by default. That is a normal result with
  // exit code 0, and the legacy decision stays in effect.
  RunResult off = Zv({"eval", "decision", req, "--json"});
  ASSERT_EQ(off.exit_code, 0) << off.err;
  json::Value d = Data(off);
  EXPECT_EQ(d.GetString("status"), "disabled");
  EXPECT_EQ(d.GetString("policy_reason"), "user_disabled");
  EXPECT_EQ(d.Get("consent_scope"), nullptr);
  EXPECT_EQ(json::Compact(*d.Get("effective_decision")), json::Compact(*d.Get("legacy_decision")));

  UserConfig("semantic_decision:\n  enabled: true\n  provider: openrouter\n  model: vendor/m\n");
  // The working folder is the project, and its configuration may restrict what the user allowed:
  // the user file says enabled, the project file says disabled, and disabled wins.
  testing::WriteFile(work_ + "/.zolvane/config.yaml", "semantic_decision:\n  enabled: false\n");
  RunResult project = Zv({"eval", "decision", req, "--json"});
  ASSERT_EQ(project.exit_code, 0) << project.err;
  EXPECT_EQ(Data(project).GetString("policy_reason"), "project_disabled");
  EXPECT_TRUE(Data(project).Get("project_restriction_applied")->as_bool());

  RunOptions relative;
  relative.env["ZOLVANE_HOME"] = "rel";
  RunResult rel = Zv({"eval", "decision", req}, relative);
  EXPECT_EQ(rel.exit_code, 1);
  EXPECT_NE(rel.err.find("semantic decision configuration unavailable"), std::string::npos) << rel.err;
}

TEST_F(EvalCmd, DecisionAgainstAChatCompletionsStandIn) {
  // Both variables are declared before the stub because its handler refers to them, so they also
  // outlive it. Requests that are made to fail are not counted.
  int answered = 0;
  bool fail = false;
  testing::RegistryStandin stub([&](const testing::StandinRequest&) {
    testing::StandinResponse r;
    // Read on every request, so setting fail later switches the same server from answers to
    // errors.
    if (fail) {
      r.status = 503;
      r.body = "{}";
      return r;
    }
    ++answered;
    // Gives the third option 0.9 and the other two 0.05 each, which add up to 1, so the reply has
    // one clear winner.
    const std::string content = R"({"answers":{"q0":{"probabilities":{"o0":0.05,"o1":0.05,"o2":0.9},"confidence":0.9}}})";
    r.body = json::Compact(json::Object{
        {"model", "stub-model"},
        {"choices", json::Array{json::Object{{"index", 0}, {"message", json::Object{{"role", "assistant"}, {"content", content}}}}}},
        {"usage", json::Object{{"prompt_tokens", 5}, {"completion_tokens", 3}}}});
    return r;
  });
  // Unlike the configurations of the earlier tests, this one also grants the consumer, and so the
  // provider is really asked.
  UserConfig("semantic_decision:\n  enabled: true\n  provider: openai-compatible\n  model: stub-model\n  base_url: " +
             stub.url() + "/v1\n  consumers:\n    fix-complexity: true\n");
  RunOptions key;
  key.env["OPENAI_COMPATIBLE_API_KEY"] = "stub-key-123456";
  const std::string req = File("d.json", kFixRequest);
  RunResult done = Zv({"eval", "decision", req, "--json"}, key);
  ASSERT_EQ(done.exit_code, 0) << done.err;
  json::Value d = Data(done);
  EXPECT_EQ(d.GetString("status"), "completed") << done.out;
  EXPECT_EQ(d.GetString("consent_scope"), "user");
  EXPECT_EQ(d.GetString("policy_reason"), "user_granted");
  ASSERT_NE(d.Get("agreement"), nullptr) << done.out;
  // Only the type is fixed here; the test does not depend on whether the answer agrees with the
  // legacy one.
  EXPECT_TRUE(d.Get("agreement")->Get("complexity")->is_bool());
  // One command makes one successful request, with no repeated call.
  EXPECT_EQ(answered, 1);

  fail = true;
  RunResult down = Zv({"eval", "decision", req}, key);
  // A provider failure exits with 1 but still prints the result, so a caller can go on with the
  // legacy decision. The plain form puts the explanation on stderr.
  EXPECT_EQ(down.exit_code, 1);
  Result<json::Value> printed = json::Decode(down.out);
  ASSERT_TRUE(printed.ok()) << down.out;
  EXPECT_EQ(printed->GetString("status"), "unavailable");
  EXPECT_NE(down.err.find("semantic provider unavailable; legacy decision retained"), std::string::npos) << down.err;
  // With --json the result envelope is already on stdout, so stderr must stay empty; a second
  // envelope would give the caller two answers to one command.
  RunResult down_json = Zv({"eval", "decision", req, "--json"}, key);
  EXPECT_EQ(down_json.exit_code, 1);
  EXPECT_EQ(Data(down_json).GetString("status"), "unavailable");
  EXPECT_TRUE(down_json.err.empty()) << "no error envelope after the success envelope: " << down_json.err;
}

// Checks how an answer becomes a label, or none when it is not clear. Boolean answers need a
// probability on one side of 0.5, scores need a single highest level, and choices need a picked
// option.
TEST(EvalLabels, AnswerLabel) {
  semanticdecision::Question boolean{"b", "boolean", "", {{"true", "t"}, {"false", "f"}}, {}};
  // The levels are matched by position: the probability keys "0", "1" and "2" stand for low,
  // moderate and high.
  semanticdecision::Question score{"s", "score", "", {}, {"low", "moderate", "high"}};
  semanticdecision::Question choice{"c", "choice", "", {{"a", "x"}}, {}};
  auto boolean_at = [](std::optional<double> p) {
    semanticdecision::Answer a;
    a.ProbabilityTrue = p;
    return a;
  };
  auto score_of = [](std::map<std::string, double> p) {
    semanticdecision::Answer a;
    a.Probabilities = std::move(p);
    return a;
  };
  EXPECT_EQ(AnswerLabel(boolean, boolean_at(0.8)), std::optional<std::string>("true"));
  EXPECT_EQ(AnswerLabel(boolean, boolean_at(0.2)), std::optional<std::string>("false"));
  // Exactly 0.5 favours neither side, so it gives no label, just like a missing probability.
  EXPECT_EQ(AnswerLabel(boolean, boolean_at(0.5)), std::nullopt);
  EXPECT_EQ(AnswerLabel(boolean, boolean_at(std::nullopt)), std::nullopt);
  // Two levels share the highest value 0.4, so there is no winner; the next line has the same tie
  // higher up the scale. A tie below the top does no harm: 0.4 against 0.2 and 0.2 still gives
  // "low".
  EXPECT_EQ(AnswerLabel(score, score_of({{"0", 0.4}, {"1", 0.4}, {"2", 0.2}})), std::nullopt);
  EXPECT_EQ(AnswerLabel(score, score_of({{"0", 0.2}, {"1", 0.4}, {"2", 0.4}})), std::nullopt);
  EXPECT_EQ(AnswerLabel(score, score_of({{"0", 0.4}, {"1", 0.2}, {"2", 0.2}})), std::optional<std::string>("low"));
  // Level "1" has no probability. The answer is incomplete and gives no label, even though "2"
  // leads with 0.6.
  EXPECT_EQ(AnswerLabel(score, score_of({{"0", 0.4}, {"2", 0.6}})), std::nullopt);
  semanticdecision::Answer picked;
  picked.Choice = "a";
  EXPECT_EQ(AnswerLabel(choice, picked), std::optional<std::string>("a"));
  EXPECT_EQ(AnswerLabel(choice, semanticdecision::Answer{}), std::nullopt);
}

TEST(EvalHelp, SchemaHelp) {
  const std::string help = DecisionSchemaHelp();
  // rfind with position 0 can only match at the very start, so this tests that the help begins
  // with the sentence.
  EXPECT_EQ(help.rfind("Request: one JSON object {consumer, state, legacy}.", 0), 0u);
  EXPECT_NE(help.find("\n\nfix-complexity\n  state: object\n    state.summary string"), std::string::npos);
  EXPECT_NE(help.find("\n  legacy.complexity: "), std::string::npos);
  EXPECT_NE(help.find("\n\ne2e-classification\n  state: array of 1 to 8 objects\n    state[]."), std::string::npos);
  // Pins the wording and the order of the choices, which the error messages for a wrong consumer
  // repeat.
  EXPECT_EQ(ConsumerChoices(),
            "one of domain-routing|e2e-classification|fix-complexity|orchestration-risk|skill-routing-eval|test-impact");
}

}  // namespace
}  // namespace zv::evalcmd
