/*
 * Checks how Go end-to-end test sources are read and how changed scenarios are collected from a
 * Git work tree. The first group of tests feeds source text to ParseE2EFunctions and looks at the
 * functions, facts, digests and classes it finds. E2ECollectTest then commits two test files,
 * edits the tree and compares it with HEAD through CollectE2EInput. Function digests decide what
 * counts as changed, and a source digest ties a file of reviewed facts to the state it was written
 * for.
 */
#include "core/testimpact/e2e.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "core/testimpact/strict.h"
#include "platform/procx/procx.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::testimpact {
namespace {

namespace fs = std::filesystem;

// With err set, the caller receives the error and judges it; without it, an error fails the test
// at once.
E2EFunctions Parse(const std::string& src, Error* err = nullptr) {
  E2EFunctions fns;
  Error e = ParseE2EFunctions(src, "apps/cli/e2e-cli/a_test.go", fns, nullptr);
  if (err) *err = e;
  EXPECT_TRUE(err || !e) << e.Message();
  return fns;
}

TEST(TestImpactGoSource, WhichFunctionsAreTests) {
  // The package is imported as tt, so testing.T names nothing here and TestOtherT is left out. The
  // other rejected functions each break one condition: a lower-case letter after Test, a result, a
  // receiver, type parameters, two parameters, no body, or a parameter that is not a pointer.
  const std::string src = R"(package e2e

import (
	tt "testing"
	"os"
)

func TestA(t *tt.T) {}
func Test(t *tt.T) {}
func Test_login(t *tt.T) {}
func Testlogin(t *tt.T) {}
func TestResult(t *tt.T) error { return nil }
func (s suite) TestMethod(t *tt.T) {}
func TestGeneric[P any](t *tt.T) {}
func TestTwo(a, b *tt.T) {}
func TestOtherT(t *testing.T) {}
func TestNoBody(t *tt.T)
func TestValue(t tt.T) {}
var x = os.Args
)";
  E2EFunctions fns = Parse(src);
  std::vector<std::string> names;
  // The names are expected in byte order, where "A" sorts before "_", so this iteration has to be
  // sorted.
  for (const auto& [n, f] : fns) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"Test", "TestA", "Test_login"}));

  // A dot import takes *T alone; a plain import its own name.
  E2EFunctions dot = Parse("package e2e\nimport . \"testing\"\nfunc TestD(t *T) {}\nfunc TestE(t *testing.T) {}\n");
  // TestE is left out because a dot import does not bind the name testing.
  EXPECT_EQ(dot.size(), 1u);
  EXPECT_TRUE(dot.count("TestD"));
  E2EFunctions plain = Parse("package e2e\nimport \"testing\"\nfunc TestP(t *testing.T) {}\n");
  EXPECT_TRUE(plain.count("TestP"));
}

TEST(TestImpactGoSource, CallsSetTheFacts) {
  struct Case {
    std::string body;
    bool global, process, external, harness;
  };
  // A bare runHarness call sets the harness fact, but the method call h.RunHarness does not. Calls
  // inside a t.Run closure count for the enclosing test, so that row gets both the global and the
  // external fact.
  const std::vector<Case> cases = {
      {"os.Setenv(\"A\", \"1\")", true, false, false, false},
      {"t.Setenv(\"A\", \"1\")", true, false, false, false},
      {"os.Chdir(dir)", true, false, false, false},
      {"os.Exit(1)", false, true, false, false},
      {"p.Signal(os.Interrupt)", false, true, false, false},
      {"exec.CommandContext(ctx, \"zv\")", false, false, true, false},
      {"runHarness(t)", false, false, false, true},
      {"h.RunHarness(t)", false, false, false, false},
      {"t.Run(\"x\", func(t *testing.T) { os.Unsetenv(\"B\"); exec.Command(\"x\") })", true, false, true, false},
      {"", false, false, false, false},
  };
  for (const Case& c : cases) {
    E2EFunctions fns = Parse("package e2e\nimport \"testing\"\nfunc TestX(t *testing.T) {\n\t" + c.body + "\n}\n");
    ASSERT_TRUE(fns.count("TestX")) << c.body;
    const semanticdecision::E2EFact& f = fns.at("TestX").Facts;
    EXPECT_EQ(f.GlobalMutation, c.global) << c.body;
    EXPECT_EQ(f.ProcessMutation, c.process) << c.body;
    EXPECT_EQ(f.ExternalRuntime, c.external) << c.body;
    EXPECT_EQ(f.HarnessCalls, c.harness) << c.body;
    // Set even for an empty body: finding no known call is not taken as proof that the test has no
    // effects.
    EXPECT_TRUE(f.UnknownEffects) << c.body;
  }
}

// The digest has to ignore white space and comments, or reformatting a file would report its tests
// as changed. The literal going from 1 to 2 must still alter it.
TEST(TestImpactGoSource, DigestIgnoresLayoutAndComments) {
  const std::string a = "package e2e\nimport \"testing\"\nfunc TestA(t *testing.T) {\n\tx := 1\n\tuse(x)\n}\n";
  const std::string b =
      "package e2e\n// leading\nimport \"testing\"\n\nfunc TestA(t   *testing.T) { // why\n  x := 1 /* note */\n\n"
      "    use(x)\n}\n";
  const std::string changed = "package e2e\nimport \"testing\"\nfunc TestA(t *testing.T) {\n\tx := 2\n\tuse(x)\n}\n";
  EXPECT_EQ(Parse(a).at("TestA").Digest, Parse(b).at("TestA").Digest);
  EXPECT_NE(Parse(a).at("TestA").Digest, Parse(changed).at("TestA").Digest);
}

TEST(TestImpactGoSource, ClassManifestAndRefusals) {
  E2EFunctions fns;
  std::map<std::string, std::string> classes;
  // An unknown identifier, as for TestC, keeps its key with an empty class, while an expression,
  // as for TestD, drops the entry. A key in backquotes is read like a quoted one. The map named
  // other is ignored even though its type is the same.
  const std::string src = R"(package e2e

type class int

var scenarioClassifications = map[string]class{
	"TestA": serialGlobal,
	"TestB": parallelHermetic,
	"TestC": somethingElse,
	"TestD": exclusiveProcess + 1,
	`TestE`: externalRuntime,
}

var (
	other = map[string]class{"TestZ": serialGlobal}
)
)";
  ASSERT_FALSE(ParseE2EFunctions(src, "apps/cli/e2e-cli/c_test.go", fns, &classes));
  EXPECT_EQ(classes, (std::map<std::string, std::string>{
                         {"TestA", "serial-global"}, {"TestB", "parallel-hermetic"}, {"TestC", ""},
                         {"TestE", "external-runtime"}}));

  struct Bad {
    std::string src, error;
  };
  // The last source parses as Go but is 1,048,588 bytes long: 12 for the package line and
  // 1,048,576 blanks.
  const std::vector<Bad> bad = {
      {"package e2e\nfunc TestA(t *testing.T) {\n", "cannot parse E2E source"},
      {"func TestA() {}\n", "cannot parse E2E source"},
      {"package e2e\nvar s = \"unterminated\n", "cannot parse E2E source"},
      {"package e2e\nimport \"testing\"\nfunc TestA(t *testing.T) {}\nfunc TestA(t *testing.T) {}\n",
       "duplicate E2E scenario name"},
      {"package e2e\n" + std::string(1048576, ' '), "E2E source exceeds limit"},
  };
  for (const Bad& b : bad) {
    E2EFunctions none;
    Error e = ParseE2EFunctions(b.src, "apps/cli/e2e-cli/x_test.go", none, nullptr);
    EXPECT_EQ(e.Message(), b.error) << b.src.substr(0, 60);
  }
}

// Each test starts from a fresh repository whose single commit holds TestA and TestB in separate
// files. TestB also has a class entry. Tests change the work tree without committing, so HEAD
// stays the point of comparison.
class E2ECollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Git reads no system configuration and gets its identity from the environment, so the commit
    // works the same on any machine.
    env_.Set("GIT_CONFIG_NOSYSTEM", "1");
    env_.Set("GIT_AUTHOR_NAME", "T");
    env_.Set("GIT_AUTHOR_EMAIL", "t@example.invalid");
    env_.Set("GIT_COMMITTER_NAME", "T");
    env_.Set("GIT_COMMITTER_EMAIL", "t@example.invalid");
    root_ = fs::canonical(dir_.path()).string();
    Write("a_test.go", Test("TestA", "os.Setenv(\"A\", \"1\")"));
    Write("b_test.go", Test("TestB", "") + "\nvar scenarioClassifications = map[string]class{\"TestB\": serialGlobal}\n");
    testing::WriteFile(root_ + "/.gitignore", "ignored_test.go\n");
    Git({"init", "-q", "-b", "main"});
    Git({"add", "-A"});
    Git({"commit", "-q", "-m", "one"});
  }
  static std::string Test(const std::string& name, const std::string& body) {
    return "package e2e\n\nimport \"testing\"\n\nfunc " + name + "(t *testing.T) {\n\t" + body + "\n}\n";
  }
  void Write(const std::string& name, const std::string& content) {
    testing::WriteFile(root_ + "/apps/cli/e2e-cli/" + name, content);
  }
  void Git(const std::vector<std::string>& args) {
    procx::RunSpec s;
    s.program = "git";
    s.args = args;
    s.cwd = root_;
    s.timeout = std::chrono::milliseconds(60000);
    auto r = procx::RunChecked(ctx::Context::Background(), s);
    ASSERT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
  }
  // An empty facts argument means that no reviewed facts are merged.
  Result<E2EInput> Collect(const std::string& facts = "") {
    return CollectE2EInput(ctx::Context::Background(), root_, "HEAD", facts);
  }
  static std::vector<std::string> Names(const E2EInput& in) {
    std::vector<std::string> out;
    // Scenarios may be absent, which is the case when nothing changed; that is read as an empty
    // list.
    if (in.Scenarios) {
      for (const E2EScenario& s : *in.Scenarios) out.push_back(s.Name);
    }
    return out;
  }

  testing::ScopedHome home_;
  testing::ScopedEnv env_;
  testing::TempDir dir_;
  std::string root_;
};

TEST_F(E2ECollectTest, NoChangeGivesNullsAndAStableDigest) {
  auto in = Collect();
  ASSERT_TRUE(in.ok()) << in.error().Message();
  // The base given as HEAD comes back as a full commit ID of 40 characters.
  EXPECT_EQ(in->Base.size(), 40u);
  // With nothing changed both lists are null in the JSON, not [].
  EXPECT_EQ(json::Compact(E2EInputJSON(*in)).find(R"("scenarios":null,"removed":null)") != std::string::npos, true);
  auto again = Collect();
  EXPECT_EQ(again->SourceDigest, in->SourceDigest);
  EXPECT_EQ(Collect("").ok(), true);
  EXPECT_EQ(CollectE2EInput(ctx::Context::Background(), root_, "", "").error().Message(),
            "E2E classification requires base");
}

TEST_F(E2ECollectTest, ChangedNewRenamedAndRemovedTests) {
  // A comment-only change: no scenario. An untracked new file counts; an
  // ignored one and a file that is not a test file do not.
  Write("a_test.go", "// about A\n" + Test("TestA", "os.Setenv(\"A\", \"1\") // set"));
  Write("n_test.go", Test("TestNew", "os.Exit(2)"));
  Write("ignored_test.go", Test("TestIgnored", ""));
  Write("helper.go", Test("TestHelper", ""));
  // TestB renamed to TestC in its file, with its class entry kept.
  Write("b_test.go", Test("TestC", "exec.Command(\"x\")") +
                         "\nvar scenarioClassifications = map[string]class{\"TestC\": exclusiveProcess}\n");
  auto in = Collect();
  ASSERT_TRUE(in.ok()) << in.error().Message();
  // TestA is missing because its edit added comments alone.
  EXPECT_EQ(Names(*in), (std::vector<std::string>{"TestC", "TestNew"}));
  // Tests are matched by name, so a rename shows up as one new scenario and one removal.
  EXPECT_EQ(in->Removed, std::vector<std::string>{"TestB"});
  const E2EScenario& c = (*in->Scenarios)[0];
  EXPECT_EQ(c.Path, "apps/cli/e2e-cli/b_test.go");
  EXPECT_EQ(c.ExistingClass, "exclusive-process");
  EXPECT_TRUE(c.Facts.ExternalRuntime);
  // The ID depends on path and name but not on the body, so it survives edits to the test and
  // changes when the test moves.
  EXPECT_EQ(c.Facts.ID, "scenario-" + Digest("apps/cli/e2e-cli/b_test.go:TestC").substr(0, 24));
  EXPECT_TRUE((*in->Scenarios)[1].Facts.ProcessMutation);

  // Moving an unchanged test to another file: a scenario, no removal.
  fs::remove(root_ + "/apps/cli/e2e-cli/n_test.go");
  Write("b_test.go", "package e2e\n");
  Write("moved_test.go", Test("TestA", "os.Setenv(\"A\", \"1\")"));
  Write("a_test.go", "package e2e\n");
  auto moved = Collect();
  ASSERT_TRUE(moved.ok()) << moved.error().Message();
  EXPECT_EQ(Names(*moved), std::vector<std::string>{"TestA"});
  // TestA is still defined in moved_test.go, so it does not count as removed. TestC and TestNew
  // were never committed, so their disappearance is not listed.
  EXPECT_EQ(moved->Removed, std::vector<std::string>{"TestB"});

  // A deleted file lists its tests as removed and still moves the digest.
  const std::string before = moved->SourceDigest;
  fs::remove(root_ + "/apps/cli/e2e-cli/b_test.go");
  auto deleted = Collect();
  ASSERT_TRUE(deleted.ok());
  // By now b_test.go held no tests, so the digest moves because of the file itself.
  EXPECT_NE(deleted->SourceDigest, before);
}

TEST_F(E2ECollectTest, DuplicatesAndLinksAreRefused) {
  Write("dup_test.go", Test("TestA", ""));
  // The two definitions of TestA are in different files, so names must be unique across the
  // directory.
  EXPECT_EQ(Collect().error().Message(), "duplicate E2E scenario name");
  // Removed first, since the duplicate would otherwise still be there for the next check.
  fs::remove(root_ + "/apps/cli/e2e-cli/dup_test.go");

  testing::WriteFile(root_ + "/outside.go", Test("TestL", ""));
  fs::create_symlink(root_ + "/outside.go", root_ + "/apps/cli/e2e-cli/l_test.go");
  // The link is refused although its target is an ordinary file inside the same root.
  EXPECT_EQ(Collect().error().Message(), "E2E symlinks are not accepted");
  EXPECT_EQ(E2ERead(root_, "../x").error().Message(), "invalid E2E path");
}

TEST_F(E2ECollectTest, ReviewedFactsAddEffectsButNeverRemoveOne) {
  // Changing the value from "1" to "2" makes TestA a scenario that facts can refer to.
  Write("a_test.go", Test("TestA", "os.Setenv(\"A\", \"2\")"));
  auto in = Collect();
  ASSERT_TRUE(in.ok()) << in.error().Message();
  ASSERT_EQ(Names(*in), std::vector<std::string>{"TestA"});
  const E2EScenario a = (*in->Scenarios)[0];
  // Builds a facts document with one scenario. It starts from the discovered one, so path, ID and
  // digest match unless a caller changes them, and a refusal can be traced to the altered part.
  auto doc = [&](const std::string& digest, const std::string& name, bool global, bool process) {
    E2EScenario s = a;
    s.Name = name;
    s.Facts.GlobalMutation = global;
    s.Facts.ProcessMutation = process;
    return json::Compact(json::Object{{"source_digest", digest}, {"scenarios", json::Array{E2EScenarioJSON(s)}}});
  };
  const std::string facts = root_ + "/facts.json";
  testing::WriteFile(facts, doc(in->SourceDigest, "TestA", false, true));
  // The facts file lies in the repository but outside the test directory, and writing it does not
  // make its own source digest stale.
  auto merged = Collect(facts);
  ASSERT_TRUE(merged.ok()) << merged.error().Message();
  const semanticdecision::E2EFact& f = (*merged->Scenarios)[0].Facts;
  EXPECT_TRUE(f.ProcessMutation);  // added
  EXPECT_TRUE(f.GlobalMutation);   // kept, though the review said false
  // Taken over the bytes of the file as they stand, not over the merged facts.
  EXPECT_EQ(merged->FactsDigest, Digest(testing::ReadFile(facts)));

  struct Case {
    std::string content, error;
  };
  // In order: a source digest other than the discovered one, a test that did not change, an
  // unknown member, and a file one byte longer than 64 KiB.
  const std::vector<Case> cases = {
      {doc(std::string(64, '0'), "TestA", false, false), "stale E2E facts"},
      {doc(in->SourceDigest, "TestB", false, false), "reviewed scenario absent from discovery"},
      {json::Compact(json::Object{{"source_digest", in->SourceDigest}, {"extra", 1}}), "json: unknown field \"extra\""},
      {std::string(65537, ' '), "E2E facts exceed limit"},
  };
  for (const Case& c : cases) {
    testing::WriteFile(facts, c.content);
    auto got = Collect("facts.json");  // relative to the root
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_EQ(got.error().Message(), c.error);
  }
  E2EScenario other = a;
  // The name still matches a discovered scenario, so this gives an identity mismatch instead of an
  // absent scenario.
  other.Path = "apps/cli/e2e-cli/z_test.go";
  testing::WriteFile(facts, json::Compact(json::Object{{"source_digest", in->SourceDigest},
                                                      {"scenarios", json::Array{E2EScenarioJSON(other)}}}));
  EXPECT_EQ(Collect(facts).error().Message(), "reviewed scenario identity mismatch");
  testing::WriteFile(facts, json::Compact(json::Object{
                                {"source_digest", in->SourceDigest},
                                {"scenarios", json::Array{E2EScenarioJSON(a), E2EScenarioJSON(a)}}}));
  EXPECT_EQ(Collect(facts).error().Message(), "duplicate reviewed scenario");
}

}  // namespace
}  // namespace zv::testimpact
