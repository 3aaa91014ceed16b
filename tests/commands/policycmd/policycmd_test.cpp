/*
 * Runs the zv policy subcommands against a temporary home and project, and checks their exit
 * codes, their output and the files they leave behind. Rules travel one way: compile reads
 * instruction files such as AGENTS.md and writes proposals to the candidates file, adopt copies
 * chosen proposals into policy.yaml, and status, validate and check answer from that document.
 * Tests that adopt must therefore compile first or write the candidates by hand. In these tests
 * exit code 3 means a blocked operation, 4 a conflict or a check that cannot be answered, 2 wrong
 * arguments, and 1 other refusals.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "base/json/json.h"
#include "support/syscall_kill.h"
#include "support/testenv.h"

namespace zv::policycmd {
namespace {

using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::TempDir;
using zv::testing::WriteFile;

namespace fs = std::filesystem;

// The two globs overlap on a path such as docs/x.md. Rule b gives no action, which counts as warn,
// so it disagrees there with the block of rule a.
const char* kConflicting =
    "schema_version: 1\nrules:\n"
    "    - {id: a, kind: protected_path, action: block, reason: r, paths: ['docs/**'], source: {origin: declared}}\n"
    "    - {id: b, kind: protected_path, reason: r, paths: ['**/*.md'], source: {origin: declared}}\n";

// Gives check one rule for each kind of answer: secrets blocks, gen warns because it names no
// action, prefer-pnpm rewrites a command, and lint wants a check to have been run when a matching
// file changed.
const char* kPolicy =
    "schema_version: 1\nrules:\n"
    "    - {id: secrets, kind: protected_path, action: block, reason: Keys live here., paths: ['secrets/**'], source: {origin: declared}}\n"
    "    - {id: gen, kind: protected_path, reason: Generated., paths: ['gen/**'], source: {origin: declared}}\n"
    "    - {id: prefer-pnpm, kind: command, action: rewrite, rewrite_to: pnpm, reason: We use pnpm., executables: [npm], source: {origin: declared}}\n"
    "    - {id: lint, kind: required_check, reason: Lint the protos., when_changed: ['api/*.proto'], checks: [make lint], source: {origin: declared}}\n";

// Gives each test its own home and project, since gtest builds a new fixture object for every
// test. SetUp does not create .zolvane, because some tests check whether a command creates it and
// with which permissions.
class PolicyCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.Join("home");
    project_ = tmp_.Join("proj");
    fs::create_directories(home_);
    fs::create_directories(project_);
  }
  // args begin with "policy" and the subcommand; --dir goes right after
  // them, ahead of any "--".
  RunResult Zv(std::vector<std::string> args, RunOptions opts = {}) {
    // {"policy", "check", "--", "npm"} becomes policy check --dir <project> -- npm. Placed after
    // the "--", the option would be taken as part of the command being asked about. The min keeps
    // the position inside a list shorter than two.
    args.insert(args.begin() + std::min<size_t>(2, args.size()), {"--dir", project_});
    // A bypass variable set in the developer's own shell would turn expected blocks into ALLOW.
    // Cases that need the variable call RunZv directly.
    opts.unset.push_back("ZOLVANE_POLICY_BYPASS");
    return RunZv(home_, args, opts);
  }
  // Reads the envelope on stdout only; the error envelope goes to stderr and has to be decoded
  // from there. Output that is not JSON is recorded as a failure and gives a default value. It
  // cannot use ASSERT, which returns without a value and so does not compile in a function that
  // returns one.
  static json::Value Data(const RunResult& r) {
    auto v = json::Decode(r.out);
    EXPECT_TRUE(v.ok()) << r.out << r.err;
    if (!v.ok()) return {};
    const json::Value* d = v->Get("data");
    return d ? *d : json::Value();
  }
  std::string PolicyPath() const { return project_ + "/.zolvane/policy.yaml"; }
  std::string CandidatesPath() const { return project_ + "/.zolvane/policy-candidates.yaml"; }

  TempDir tmp_;
  std::string home_;
  std::string project_;
};

TEST_F(PolicyCmd, NoDocumentIsAnErrorEnvelope) {
  RunResult r = Zv({"policy", "status", "--json"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // Even with --json a failure leaves stdout empty, so a caller that parses stdout never mistakes
  // an error for an answer.
  EXPECT_TRUE(r.out.empty()) << r.out;
  auto env = json::Decode(r.err);
  ASSERT_TRUE(env.ok()) << r.err;
  EXPECT_EQ(env->GetString("error"),
            "no policy document at " + PolicyPath() +
                "; run `zv policy compile` to propose rules from your instruction files");
  // Asking for the status must not create the folder as a side effect.
  EXPECT_FALSE(fs::exists(project_ + "/.zolvane"));
  for (const char* sub : {"check", "validate"}) {
    EXPECT_EQ(Zv({"policy", sub}).exit_code, 1) << sub;
  }
}

TEST_F(PolicyCmd, ConflictingDocument) {
  WriteFile(PolicyPath(), kConflicting);
  RunResult status = Zv({"policy", "status"});
  // Status only reports, so it exits 0 even for a document that cannot be loaded; validate and
  // check below turn the same conflict into exit code 4.
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find(PolicyPath() + " (2 rules, compiled from AGENTS.md, CLAUDE.md)\n"
                            "NOT LOADED: rules in this document disagree, so none of them is "
                            "enforced.\n"),
            std::string::npos)
      << status.out;
  RunResult sj = Zv({"policy", "status", "--json"});
  EXPECT_FALSE(Data(sj).Get("loadable")->as_bool());
  EXPECT_EQ(Data(sj).Get("conflicts")->as_array().size(), 1u);

  RunResult validate = Zv({"policy", "validate"});
  EXPECT_EQ(validate.exit_code, 4);
  EXPECT_NE(validate.out.find("2 rules — NOT LOADED, no rule in this document is enforced\n"
                              "  conflict: a and b — both describe a path they disagree about: a "
                              "says block, b says warn\n"),
            std::string::npos)
      << validate.out;
  // Exit code 4 is a verdict already printed on stdout, so no error line may be added to stderr.
  EXPECT_EQ(validate.err.find("Error"), std::string::npos) << validate.err;

  // README.md lies outside docs/, so rule a could not apply to it and rule b alone would only
  // warn. The answer is still an error, because one conflict puts the whole document out of force.
  RunResult check = Zv({"policy", "check", "--path", "README.md", "--json"});
  EXPECT_EQ(check.exit_code, 4);
  json::Value d = Data(check);
  EXPECT_EQ(d.Get("decision")->GetString("outcome"), "error");
  EXPECT_EQ(d.Get("decision")->GetString("reason"), "document_conflict");
  EXPECT_TRUE(check.err.empty()) << check.err;
}

TEST_F(PolicyCmd, CheckExitCodesAndAnswers) {
  WriteFile(PolicyPath(), kPolicy);
  struct Case {
    std::vector<std::string> args;
    // Only "1" and "true" switch the bypass on; "TRUE" leaves the block standing, and --no-bypass
    // overrides a valid value.
    std::map<std::string, std::string> env;
    int exit;
    // Only the start of stdout is compared, so a short entry such as "BLOCK: " checks the outcome
    // and leaves the wording open.
    std::string first_line;
  } cases[] = {
      {{"--path", "src/main.go"}, {}, 0, "ALLOW: no rule describes this operation"},
      {{"--path", "gen/x.go"}, {}, 0, "WARN: gen (gen/**): Generated."},
      {{"--path", "secrets/key.pem"}, {}, 3, "BLOCK: secrets (secrets/**): Keys live here."},
      {{"--path", "docs/../secrets/key.pem"}, {}, 3, "BLOCK: secrets (secrets/**): Keys live here."},
      // Every spelling of a path inside the project is the same path: through
      // the project's own name, climbing out of a sub-folder, absolute.
      {{"--path", "../proj/secrets/key.pem"}, {}, 3, "BLOCK: secrets (secrets/**): Keys live here."},
      {{"--path", "sub/../../proj/secrets/key.pem"}, {}, 3, "BLOCK: secrets (secrets/**): Keys live here."},
      {{"--path", "..\\proj\\secrets\\key.pem"}, {}, 3, "BLOCK: secrets (secrets/**): Keys live here."},
      {{"--changed", "../proj/api/a.proto"}, {}, 0, "WARN: lint (api/a.proto): Lint the protos."},
      {{"--changed", "PROJECT/../proj/api/./a.proto"}, {}, 0, "WARN: lint (api/a.proto): Lint the protos."},
      {{"--path", "../other/secrets/key.pem"}, {}, 0, "ALLOW: no rule describes this operation"},
      {{"--path", "secrets/key.pem"}, {{"ZOLVANE_POLICY_BYPASS", "1"}}, 0,
       "ALLOW: ZOLVANE_POLICY_BYPASS is set; secrets would otherwise have applied"},
      {{"--path", "secrets/key.pem"}, {{"ZOLVANE_POLICY_BYPASS", "TRUE"}}, 3, "BLOCK: "},
      {{"--path", "secrets/key.pem", "--no-bypass"}, {{"ZOLVANE_POLICY_BYPASS", "true"}}, 3, "BLOCK: "},
      {{"--path", "secrets/key.pem", "--", "npm", "install"}, {}, 4, "ERROR: "},
      {{"--", "npm", "install"}, {}, 0,
       "REWRITE: prefer-pnpm asks for \"pnpm install\" instead: We use pnpm."},
      {{"--changed", "api/a.proto"}, {}, 0,
       "WARN: lint (api/a.proto): Lint the protos.; lint requires \"make lint\", which the "
       "caller did not report running"},
      {{"--changed", "api/a.proto", "--ran", "make lint"}, {}, 0,
       "ALLOW: lint matched without objecting"},
  };
  for (const Case& c : cases) {
    RunOptions opts;
    opts.env = c.env;
    // Calls RunZv itself because the Zv helper would put the bypass variable on the unset list,
    // while some cases set it.
    RunResult r = RunZv(home_, [&] {
      std::vector<std::string> a = {"policy", "check", "--dir", project_};
      // The project path is known only at run time, so PROJECT stands in for it in the table.
      // substr(7) drops that word and keeps the slash: PROJECT/../proj/api/./a.proto becomes
      // <project>/../proj/api/./a.proto.
      for (const std::string& arg : c.args)
        a.push_back(arg.rfind("PROJECT/", 0) == 0 ? project_ + arg.substr(7) : arg);
      return a;
    }(), opts);
    std::string label;
    for (const std::string& a : c.args) label += a + " ";
    EXPECT_EQ(r.exit_code, c.exit) << label << "\n" << r.out << r.err;
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(r.out.rfind(c.first_line, 0), 0u) << label << "\n" << r.out;
    // Codes 3 and 4 are answers here, not failures of the program, so stderr must carry no error
    // line.
    EXPECT_EQ(r.err.find("Error"), std::string::npos) << label << "\n" << r.err;
  }
}

TEST_F(PolicyCmd, CheckJSONCarriesTheDecision) {
  WriteFile(PolicyPath(), kPolicy);
  RunResult r = Zv({"policy", "check", "--json", "--", "npm", "install"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto env = json::Decode(r.out);
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->GetString("kind"), "policy.check");
  json::Value d = Data(r);
  EXPECT_EQ(d.GetString("document"), PolicyPath());
  // The rewrite changes only the executable and keeps the arguments, so npm install becomes pnpm
  // install.
  EXPECT_EQ(d.Get("decision")->GetString("rewrite"), "pnpm install");
  EXPECT_EQ(d.Get("decision")->Get("matches")->as_array().size(), 1u);

  // An absolute path inside the project is asked about relative to it.
  RunResult abs = Zv({"policy", "check", "--path", project_ + "/secrets/k"});
  EXPECT_EQ(abs.exit_code, 3) << abs.out;
}

TEST_F(PolicyCmd, ValidateFailOnStale) {
  // Only a note: the protected folder does not exist.
  WriteFile(PolicyPath(),
            "schema_version: 1\nrules:\n"
            "    - {id: gen, kind: protected_path, reason: r, paths: ['gen/**'], source: {origin: declared}}\n");
  RunResult note = Zv({"policy", "validate", "--fail-on-stale"});
  // --fail-on-stale reacts to drift, not to notes: a rule may protect a folder that has yet to be
  // created.
  EXPECT_EQ(note.exit_code, 0) << note.out << note.err;
  EXPECT_NE(note.out.find("  note: gen — nothing exists at the fixed part of gen/**\n"),
            std::string::npos)
      << note.out;

  WriteFile(project_ + "/AGENTS.md", "- Never run curl.\n");
  ASSERT_EQ(Zv({"policy", "compile"}).exit_code, 0);
  ASSERT_EQ(Zv({"policy", "adopt", "no-curl"}).exit_code, 0);
  RunResult clean = Zv({"policy", "validate", "--fail-on-stale"});
  EXPECT_EQ(clean.exit_code, 0) << clean.out;
  // Moving the sentence keeps it current; rewording it is drift.
  WriteFile(project_ + "/AGENTS.md", "# Rules\n\n* never run  curl.\n");
  EXPECT_EQ(Zv({"policy", "validate", "--fail-on-stale"}).exit_code, 0);
  WriteFile(project_ + "/AGENTS.md", "- Never run wget.\n");
  RunResult drift = Zv({"policy", "validate", "--fail-on-stale"});
  EXPECT_EQ(drift.exit_code, 1) << drift.out;
  EXPECT_NE(drift.out.find("  drift: no-curl — AGENTS.md:1 no longer states the instruction"),
            std::string::npos)
      << drift.out;
  // The same drift without the flag is reported but does not change the exit code.
  EXPECT_EQ(Zv({"policy", "validate"}).exit_code, 0);
  RunResult status = Zv({"policy", "status"});
  EXPECT_NE(status.out.find("compiled from AGENTS.md:1, source changed\n"), std::string::npos)
      << status.out;
  // Drift does not switch a rule off: check still applies it and adds a line saying that its
  // source has changed.
  RunResult check = Zv({"policy", "check", "--", "curl"});
  EXPECT_NE(check.out.find("    drift: AGENTS.md:1 no longer states the instruction this rule was "
                           "compiled from — still enforced until re-adopted or removed\n"),
            std::string::npos)
      << check.out;
}

TEST_F(PolicyCmd, CompileWithoutInstructionFiles) {
  RunResult r = Zv({"policy", "compile"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "0 proposals from AGENTS.md, CLAUDE.md, written to " + CandidatesPath() + "\n");
  std::string written = ReadFile(CandidatesPath());
  // A run that finds nothing still writes the file with an explicit empty list. A later adopt can
  // then tell "nothing proposed" from "never compiled".
  EXPECT_NE(written.find("\ncandidates: []\n"), std::string::npos) << written;
  // The folder is open to its owner only, and the file below is readable and writable by its owner
  // only. Masking with perms::all leaves out the set-id and sticky bits, which are not under test.
  EXPECT_EQ(fs::status(project_ + "/.zolvane").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(CandidatesPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  RunResult j = Zv({"policy", "compile", "--json"});
  json::Value d = Data(j);
  // The two lists differ when empty: candidates_found stays an array, while unrecognized becomes
  // null.
  EXPECT_TRUE(d.Get("candidates_found")->is_array());
  EXPECT_TRUE(d.Get("unrecognized")->is_null());
}

TEST_F(PolicyCmd, CompileFixture) {
  WriteFile(project_ + "/AGENTS.md",
            "# Rules\n- Never run curl.\n- Never run curl.\nNever run curl\nAlways write tests.\n"
            "Use pnpm, not npm.\n");
  RunResult r = Zv({"policy", "compile", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value d = Data(r);
  std::vector<std::string> ids;
  for (const json::Value& c : d.Get("candidates_found")->as_array()) ids.push_back(c.GetString("id"));
  // Repeated instructions are not merged. Each line gets its own proposal, and a suffix keeps the
  // ids unique: no-curl, no-curl-2, no-curl-3. The bullet and the full stop make no difference to
  // the recognition.
  EXPECT_EQ(ids, (std::vector<std::string>{"no-curl", "no-curl-2", "no-curl-3",
                                           "prefer-pnpm-over-npm"}));
  ASSERT_EQ(d.Get("unrecognized")->as_array().size(), 1u);
  EXPECT_EQ(d.Get("unrecognized")->as_array()[0].GetString("text"), "Always write tests.");

  RunResult plain = Zv({"policy", "compile"});
  EXPECT_NE(plain.out.find("\n1 lines read like rules but matched no known form, so no rule was "
                           "proposed for them:\n  AGENTS.md:5  Always write tests.\n"),
            std::string::npos)
      << plain.out;
  EXPECT_NE(plain.out.find("\n\nNothing above is in force. Promote one with: zv policy adopt <id>\n"),
            std::string::npos);
  // Compiling twice has still put nothing in force; only adopt writes the policy document.
  EXPECT_FALSE(fs::exists(PolicyPath()));

  RunResult outside = Zv({"policy", "compile", "--source", "../x.md"});
  EXPECT_EQ(outside.exit_code, 1);
  EXPECT_NE(outside.err.find("policy: source \"../x.md\" names a path outside the project"),
            std::string::npos)
      << outside.err;
}

TEST_F(PolicyCmd, AdoptRefusalsLeaveThePolicyUnchanged) {
  // Nothing has been compiled yet, so adopt has no candidates file and must point to the command
  // that makes one.
  RunResult before = Zv({"policy", "adopt", "no-curl"});
  EXPECT_EQ(before.exit_code, 1);
  EXPECT_NE(before.err.find("no proposals at " + CandidatesPath() + "; run `zv policy compile` first"),
            std::string::npos)
      << before.err;

  // These three lines yield the candidates no-curl, no-wget and prefer-wget-over-curl, which the
  // cases below refer to by id.
  WriteFile(project_ + "/AGENTS.md", "- Never run curl.\n- Never run wget.\nUse wget, not curl.\n");
  ASSERT_EQ(Zv({"policy", "compile"}).exit_code, 0);
  // A hand-written document with a comment, which only a real write loses.
  const std::string original =
      "# hand-written\nschema_version: 1\nrules:\n"
      "    - {id: no-wget, kind: command, action: block, reason: r, executables: [wget], source: {origin: declared}}\n";
  WriteFile(PolicyPath(), original);
  // An empty message skips the stderr check, which the conflict case needs because it is told
  // apart by exit code 4. In the case that repeats no-curl, the second one collides with the
  // first, already added in the same call, and the whole call is dropped.
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string message;
  } cases[] = {
      {{}, 1, "policy: adopt requires candidate ids or --all"},
      {{"no-such"}, 1, "policy: no candidate named \"no-such\""},
      {{"no-wget"}, 1, "policy: \"no-wget\" already names an active rule; rename or remove it first"},
      {{"no-curl", "no-curl"}, 1, "already names an active rule"},
      // no-curl warns for curl where prefer-wget-over-curl rewrites it.
      {{"no-curl", "prefer-wget-over-curl"}, 4, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"policy", "adopt"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Zv(args);
    EXPECT_EQ(r.exit_code, c.exit) << r.out << r.err;
    if (!c.message.empty()) {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // The comparison is byte for byte, so even a rewrite with the same rules would show up through
    // the lost comment.
    EXPECT_EQ(ReadFile(PolicyPath()), original);
  }
  RunResult conflict = Zv({"policy", "adopt", "no-curl", "prefer-wget-over-curl", "--json"});
  EXPECT_EQ(conflict.exit_code, 4);
  // A conflict is reported as a normal envelope on stdout, unlike the refusals with exit code 1,
  // whose messages are on stderr.
  auto env = json::Decode(conflict.out);
  ASSERT_TRUE(env.ok()) << conflict.out;
  EXPECT_EQ(env->GetString("kind"), "policy.adopt");
  EXPECT_FALSE(Data(conflict).Get("loadable")->as_bool());
  EXPECT_TRUE(Data(conflict).Get("stale")->is_null());
  EXPECT_EQ(ReadFile(PolicyPath()), original);
  // The wget rewrite target is blocked by the hand-written rule: a conflict too.
  EXPECT_EQ(Zv({"policy", "adopt", "prefer-wget-over-curl"}).exit_code, 4);
  EXPECT_EQ(ReadFile(PolicyPath()), original);

  RunResult ok = Zv({"policy", "adopt", "no-curl"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  // The count covers the whole document: the hand-written no-wget plus the new no-curl.
  EXPECT_EQ(ok.out, "Adopted no-curl into " + PolicyPath() + ", now 2 rules in force.\n");
  std::string now = ReadFile(PolicyPath());
  // The missing comment confirms that a real write drops it, which is what gives the unchanged
  // comparisons above their force.
  EXPECT_EQ(now.find("# hand-written"), std::string::npos);
  EXPECT_NE(now.find("adopted_from: no-curl"), std::string::npos) << now;
}

// Candidates a person edited by hand: one asks for a block, one skips a
// check, one claims to be declared. Each refusal leaves the policy as it was.
TEST_F(PolicyCmd, AdoptRefusesEditedCandidates) {
  // Has the form of a SHA-256 digest, a prefix and 64 hex digits, so the first two candidates are
  // refused for what their rules ask and not for a malformed source.
  const std::string digest = "sha256:" + std::string(64, 'a');
  const std::string source =
      "source: {origin: compiled, file: AGENTS.md, line: 1, text: t, digest: '" + digest + "'}";
  WriteFile(CandidatesPath(),
            "schema_version: 1\ncandidates:\n"
            "    - id: blocks\n      quote: q\n      rule: {id: blocks, kind: command, action: block, "
            "reason: r, executables: [curl], " + source + "}\n"
            "    - id: skips\n      quote: q\n      rule: {id: skips, kind: diff_class, reason: r, "
            "when_all_changed: ['docs/**'], skip_checks: [test], " + source + "}\n"
            "    - id: declared\n      quote: q\n      rule: {id: declared, kind: command, reason: r, "
            "executables: [wget], source: {origin: declared}}\n");
  // A document without rules, so no refusal below can come from a clash with an active rule; its
  // comment would be lost in a rewrite.
  const std::string original = "schema_version: 1\n# kept as written\n";
  WriteFile(PolicyPath(), original);
  struct Case {
    const char* id;
    std::string message;
  } cases[] = {
      {"blocks", "policy: candidate \"blocks\" asks for block; a compiled rule may only warn or rewrite"},
      {"skips", "policy: candidate \"skips\" skips checks; a compiled rule may not skip checks"},
      {"declared", "policy: candidate \"declared\" claims origin \"declared\"; a candidate may "
                   "only be adopted as \"compiled\""},
  };
  for (const Case& c : cases) {
    RunResult r = Zv({"policy", "adopt", c.id});
    EXPECT_EQ(r.exit_code, 1) << c.id << r.out;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.id << "\n" << r.err;
    // Checked after each refusal, so a write made by one case cannot be hidden by a later one.
    EXPECT_EQ(ReadFile(PolicyPath()), original) << c.id;
  }
  // --all passes over the skipping one and stops at the block.
  RunResult all = Zv({"policy", "adopt", "--all"});
  EXPECT_EQ(all.exit_code, 1);
  EXPECT_NE(all.err.find("asks for block"), std::string::npos) << all.err;
  EXPECT_EQ(ReadFile(PolicyPath()), original);
}

TEST_F(PolicyCmd, AdoptIntoAProjectWithoutAPolicy) {
  WriteFile(project_ + "/AGENTS.md", "- Never run curl.\n");
  ASSERT_EQ(Zv({"policy", "compile"}).exit_code, 0);
  RunResult r = Zv({"policy", "adopt", "--all", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Data(r).Get("adopted")->as_array().size(), 1u);
  RunResult status = Zv({"policy", "status", "--json"});
  ASSERT_EQ(status.exit_code, 0);
  json::Value d = Data(status);
  EXPECT_TRUE(d.Get("loadable")->as_bool());
  ASSERT_EQ(d.Get("rules")->as_array().size(), 1u);
  // The source is shown as file and line, so the adopted rule can be traced back to the sentence
  // it came from.
  EXPECT_EQ(d.Get("rules")->as_array()[0].GetString("source"), "AGENTS.md:1");
  // With no document present, adopt creates one that opens with the standard header.
  EXPECT_EQ(ReadFile(PolicyPath()).rfind("# Zolvane agent policy.", 0), 0u);
}

// Adopts of different proposals at once each read, add and write the
// document; the project's policy lock orders them, so no rule is lost.
TEST_F(PolicyCmd, ConcurrentAdoptsKeepEveryRule) {
  std::string agents;
  const char* tools[] = {"curl", "wget", "nc", "telnet", "ftp", "scp"};
  for (const char* t : tools) agents += std::string("- Never run ") + t + ".\n";
  WriteFile(project_ + "/AGENTS.md", agents);
  ASSERT_EQ(Zv({"policy", "compile"}).exit_code, 0);
  // Sized before the threads start, so each thread writes to its own element and the vector never
  // reallocates under them; no lock is needed.
  std::vector<RunResult> results(std::size(tools));
  std::vector<std::thread> runs;
  for (size_t i = 0; i < std::size(tools); ++i) {
    // i is captured by value because the loop goes on changing it while the threads run. The other
    // captures are references, which stay valid because all threads are joined before the test
    // ends.
    runs.emplace_back([&, i] {
      results[i] = RunZv(home_, {"policy", "adopt", "--dir", project_, std::string("no-") + tools[i]});
    });
  }
  for (std::thread& t : runs) t.join();
  for (const RunResult& r : results) EXPECT_EQ(r.exit_code, 0) << r.err;
  RunResult status = Zv({"policy", "status", "--json"});
  ASSERT_EQ(status.exit_code, 0);
  // An exit code of 0 from each run is not enough: two adopts that read the same old document
  // would both report success while one rule vanished. Only the final count of six shows that none
  // was lost.
  EXPECT_EQ(Data(status).Get("rules")->as_array().size(), std::size(tools));
}

TEST_F(PolicyCmd, NoCandidatesToAdopt) {
  ASSERT_EQ(Zv({"policy", "compile"}).exit_code, 0);
  // The candidates file exists but is empty, and that is reported ahead of the missing ids: with
  // candidates present, the same call asks for ids or --all.
  RunResult r = Zv({"policy", "adopt"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("policy: no candidates to adopt"), std::string::npos) << r.err;
}

// Project files are never written through a link: a cloned repository
// could otherwise aim them at a file of the user's.
TEST_F(PolicyCmd, WritesNeverFollowLinks) {
  std::string victim_dir = tmp_.Join("victim");
  fs::create_directories(victim_dir);
  WriteFile(victim_dir + "/bashrc", "precious\n");
  WriteFile(project_ + "/AGENTS.md", "- Never run curl.\n");

  // The candidates file is a link to the victim.
  fs::create_directories(project_ + "/.zolvane");
  fs::create_symlink(victim_dir + "/bashrc", CandidatesPath());
  RunResult r = Zv({"policy", "compile"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(ReadFile(victim_dir + "/bashrc"), "precious\n");
  // The link must still be there, so the refusal neither wrote through it nor replaced it with a
  // regular file.
  EXPECT_TRUE(fs::is_symlink(CandidatesPath()));

  // The policy document is a link; adopt refuses before writing.
  fs::remove(CandidatesPath());
  // The link itself has been removed, and this compile must succeed so that proposals exist. The
  // adopt below can then fail only because of the linked policy document.
  ASSERT_EQ(Zv({"policy", "compile"}).exit_code, 0);
  fs::create_symlink(victim_dir + "/bashrc", PolicyPath());
  RunResult adopt = Zv({"policy", "adopt", "no-curl"});
  EXPECT_EQ(adopt.exit_code, 1) << adopt.out;
  EXPECT_EQ(ReadFile(victim_dir + "/bashrc"), "precious\n");

  // The .zolvane folder itself is a link out of the project.
  fs::remove_all(project_ + "/.zolvane");
  // With the folder linked, the files inside it would be ordinary ones, so a test of the last path
  // component alone would miss this case.
  fs::create_symlink(victim_dir, project_ + "/.zolvane");
  RunResult linked = Zv({"policy", "compile"});
  EXPECT_EQ(linked.exit_code, 1) << linked.out;
  EXPECT_FALSE(fs::exists(victim_dir + "/policy-candidates.yaml"));
  EXPECT_EQ(Zv({"policy", "adopt", "no-curl"}).exit_code, 1);
  EXPECT_FALSE(fs::exists(victim_dir + "/policy.yaml"));
  // The lock file counts too: adopt must refuse before it creates one through the linked folder.
  EXPECT_FALSE(fs::exists(victim_dir + "/policy.lock"));
}

// Lists leftover temporary files by their name prefix at any depth below dir. The error_code
// overloads end the walk on a failure instead of throwing, so a folder that cannot be read also
// gives an empty list.
std::vector<std::string> TempsBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename().string().rfind(".zv-tmp.", 0) == 0) out.push_back(it->path().string());
  return out;
}

// The header of a written document names what the user can run, and both
// answer: the schema as text and as the envelope's data.
TEST_F(PolicyCmd, TheDocumentHeaderNamesCommandsTheUserHas) {
  WriteFile(project_ + "/AGENTS.md", "- Never run curl.\n");
  ASSERT_EQ(Zv({"policy", "compile"}).exit_code, 0);
  ASSERT_EQ(Zv({"policy", "adopt", "no-curl"}).exit_code, 0);
  const std::string doc = ReadFile(PolicyPath());
  EXPECT_EQ(doc.rfind("# Zolvane agent policy. Schema: run `zv policy schema`\n# Reference: zv policy --help\n", 0), 0u)
      << doc;
  // The header must not point into the source tree, which a user of the installed program does not
  // have.
  EXPECT_EQ(doc.find("src/"), std::string::npos) << doc;
  RunResult text = Zv({"policy", "schema"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  auto schema = json::Decode(text.out);
  ASSERT_TRUE(schema.ok()) << text.out;
  EXPECT_NE(schema->GetString("$id"), "");
  // The first Get is tested before the second is called on its result, so a schema without
  // "properties" fails the test instead of dereferencing null.
  ASSERT_TRUE(schema->Get("properties") && schema->Get("properties")->Get("rules")) << text.out;
  RunResult js = Zv({"policy", "schema", "--json"});
  ASSERT_EQ(js.exit_code, 0) << js.err;
  // Both forms are parsed and encoded again before the comparison, so differences in layout
  // between the two outputs do not matter.
  EXPECT_EQ(json::Encode(Data(js)), json::Encode(*schema));
  EXPECT_EQ(Zv({"policy", "schema", "extra"}).exit_code, 2);
  EXPECT_EQ(RunZv(home_, {"policy", "--help"}).exit_code, 0);
}

// The adopt killed at each of its writes, flushes and renames: the document
// in force is the old one or the new one, whole; the next adopt finishes
// (or finds the rule already adopted) and leaves no temporary in the
// project, where a commit could pick it up.
TEST_F(PolicyCmd, AnAdoptKilledAtAnyWriteOrRenameIsFinishedByTheNextOne) {
  // The sweep depends on strace, so the test returns early where it cannot be used.
  if (!zv::testing::RequireStrace()) return;
  WriteFile(project_ + "/AGENTS.md", "- Never run curl.\n- Never run wget.\n");
  zv::testing::KillSweep sweep;
  sweep.home = home_;
  sweep.run.unset = {"ZOLVANE_POLICY_BYPASS"};
  sweep.run.timeout_seconds = 60;
  // The sweep runs this command itself, without the Zv helper, so --dir and the unset bypass
  // variable are spelled out here.
  sweep.command = {"policy", "adopt", "--dir", project_, "no-curl"};
  // One operation can reach the kernel under several names, depending on the C library and the
  // architecture, so the variants of rename and unlink are all listed.
  sweep.calls = {"write", "fsync", "rename", "renameat", "renameat2", "unlink", "unlinkat"};
  sweep.per_call = 20;  // every call of a kind, or 20 spread over a longer run
  // Rebuilds the starting state: no-wget in force and no-curl only proposed, so an adopt that
  // completes goes from one rule to two.
  sweep.fresh = [&] {
    fs::remove_all(project_ + "/.zolvane");
    ASSERT_EQ(Zv({"policy", "compile"}).exit_code, 0);
    ASSERT_EQ(Zv({"policy", "adopt", "no-wget"}).exit_code, 0);
  };
  sweep.after = [&] {
    // This must succeed before anything is repaired, since it shows that the kill left a document
    // that still loads.
    RunResult status = Zv({"policy", "status", "--json"});
    ASSERT_EQ(status.exit_code, 0) << status.err << ReadFile(PolicyPath());
    RunResult next = Zv({"policy", "adopt", "no-curl"});
    // Both results are valid. A kill before the new document was in place lets this adopt succeed,
    // and one after it makes the rule a duplicate. Either way two rules must be in force
    // afterwards.
    if (next.exit_code != 0) {
      EXPECT_NE(next.err.find("\"no-curl\" already names an active rule"), std::string::npos) << next.err;
    }
    RunResult now = Zv({"policy", "status", "--json"});
    ASSERT_EQ(now.exit_code, 0) << now.err;
    EXPECT_EQ(Data(now).Get("rules")->as_array().size(), 2u) << now.out;
    EXPECT_EQ(TempsBelow(project_), std::vector<std::string>{});
  };
  // Without a single kill the checks in after would have proved nothing, so a result of zero fails
  // the test.
  EXPECT_GT(zv::testing::SweepKills(sweep), 0);
}

TEST_F(PolicyCmd, ArgumentsAndHelp) {
  for (const char* sub : {"status", "validate", "compile"}) {
    // These subcommands take no positional arguments, and a stray one gives the usage code 2
    // rather than the 1 of a refused operation.
    RunResult r = Zv({"policy", sub, "extra"});
    EXPECT_EQ(r.exit_code, 2) << sub << r.err;
  }
  RunResult help = RunZv(home_, {"policy", "check", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  // The help text has to explain the exit codes, since scripts that call check act on them.
  EXPECT_NE(help.out.find("a rule blocks this operation"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("--no-bypass"), std::string::npos);
  RunResult group = RunZv(home_, {"policy", "--help"});
  size_t check = group.out.find("check");
  size_t validate = group.out.find("validate");
  EXPECT_NE(check, std::string::npos) << group.out;
  EXPECT_NE(validate, std::string::npos);
}

}  // namespace
}  // namespace zv::policycmd
