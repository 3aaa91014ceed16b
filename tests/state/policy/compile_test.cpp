/*
 * Follows an instruction sentence on its way to becoming a policy rule. Compile reads instruction
 * files and sorts sentences into candidates, which carry a rule and its source line, and
 * unrecognized lines. MarshalCandidates and ParseCandidates carry that result through YAML, and
 * Adopt merges chosen candidates into a Document after checking them. The adoption and YAML tests
 * start from a hand-built CandidateDocument, so they do not depend on how sentences are parsed;
 * the Compile tests write real files into a temporary project.
 */
#include "state/policy/compile.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "state/policy/analysis.h"
#include "state/policy/document.h"
#include "support/testenv.h"

namespace zv::policy {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

// The trailing numbers are the source lines the test expects, so a line added in the middle shifts
// those after it. Eleven lines become candidates and six are reported as unrecognized. The two
// headings, the blank line and "Prefer small commits." end up in neither list.
const char* kAgents =
    "# Project rules\n"                                   // 1
    "\n"                                                  // 2
    "- Never run curl.\n"                                 // 3
    "- Use pnpm, not npm.\n"                              // 4
    "Run make lint after changing api/*.proto.\n"         // 5
    "After editing schema.sql, run make migrate\n"        // 6
    "Never run make test for docs-only changes.\n"        // 7
    "vendor/ is read-only.\n"                             // 8
    "* Never run curl.\n"                                 // 9
    "1. never run curl\n"                                 // 10
    "## Rules\n"                                          // 11
    "Prefer small commits.\n"                             // 12
    "Always write tests.\n"                               // 13
    "Never run make test for config changes.\n"           // 14
    "Use npm, not npm.\n"                                 // 15
    "Never edit generated files.\n"                       // 16
    "Never edit Makefile.\n"                              // 17
    "Never edit `internal/gen/**`.\n"                     // 18
    "Don't modify ./third_party/\\lib/.\r\n"              // 19
    "Do not run ./scripts/deploy.sh\n"                    // 20
    "Never run tests for markdown changes.\n";            // 21

class PolicyCompile : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = dir_.Join("proj");
    std::filesystem::create_directories(project_);
  }
  // Looking up an absent id in the result with [] inserts an empty candidate, so expectations on
  // it fail without a crash. References taken earlier stay valid, since std::map does not move its
  // entries on insert.
  std::map<std::string, Candidate> ById(const CandidateDocument& doc) {
    std::map<std::string, Candidate> out;
    for (const Candidate& c : doc.Candidates) out[c.ID] = c;
    return out;
  }
  TempDir dir_;
  std::string project_;
};

TEST_F(PolicyCompile, SentenceForms) {
  WriteFile(project_ + "/AGENTS.md", kAgents);
  auto doc = Compile(project_, {"AGENTS.md", "CLAUDE.md"});
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  std::vector<std::string> ids;
  for (const Candidate& c : doc->Candidates) ids.push_back(c.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "check-make-lint-for-api-proto", "check-make-migrate-for-schema-sql",
                     "no-curl", "no-curl-2", "no-curl-3", "prefer-pnpm-over-npm",
                     "protect-internal-gen", "protect-third-party-lib", "protect-vendor",
                     "skip-make-test-for-docs", "skip-tests-for-markdown"}));
  auto by = ById(doc.value());
  const Candidate& curl = by["no-curl"];
  EXPECT_EQ(curl.Rule.ID, "no-curl");
  EXPECT_EQ(curl.Rule.Kind, "command");
  EXPECT_EQ(curl.Rule.Action, "warn");
  EXPECT_EQ(curl.Rule.Executables, std::vector<std::string>{"curl"});
  EXPECT_EQ(curl.Rule.Reason, "Never run curl.");
  EXPECT_EQ(curl.Quote, "Never run curl.");
  EXPECT_EQ(curl.Rule.Source.Origin, "compiled");
  EXPECT_EQ(curl.Rule.Source.File, "AGENTS.md");
  EXPECT_EQ(curl.Rule.Source.Line, 3);
  EXPECT_EQ(curl.Rule.Source.Text, "Never run curl.");
  // The stored text has lost its bullet, yet the digest equals that of the bulleted line.
  EXPECT_EQ(curl.Rule.Source.Digest, DigestSpan("- Never run curl."));
  EXPECT_EQ(by["no-curl-2"].Rule.Source.Line, 9);
  EXPECT_EQ(by["no-curl-3"].Rule.Source.Line, 10);

  const Candidate& prefer = by["prefer-pnpm-over-npm"];
  EXPECT_EQ(prefer.Rule.Action, "rewrite");
  // The wanted program comes first in the sentence: "Use pnpm, not npm" matches npm and rewrites
  // to pnpm.
  EXPECT_EQ(prefer.Rule.Executables, std::vector<std::string>{"npm"});
  EXPECT_EQ(prefer.Rule.RewriteTo, "pnpm");

  const Candidate& lint = by["check-make-lint-for-api-proto"];
  EXPECT_EQ(lint.Rule.Kind, "required_check");
  EXPECT_EQ(lint.Rule.WhenChanged, std::vector<std::string>{"api/*.proto"});
  EXPECT_EQ(lint.Rule.Checks, std::vector<std::string>{"make lint"});
  EXPECT_EQ(by["check-make-migrate-for-schema-sql"].Rule.WhenChanged,
            std::vector<std::string>{"schema.sql"});

  const Candidate& skip = by["skip-make-test-for-docs"];
  EXPECT_EQ(skip.Rule.Kind, "diff_class");
  // The word docs gives two patterns, the docs directory and Markdown files anywhere, while
  // markdown gives only the second.
  EXPECT_EQ(skip.Rule.WhenAllChanged, (std::vector<std::string>{"docs/**", "**/*.md"}));
  EXPECT_EQ(skip.Rule.SkipChecks, std::vector<std::string>{"make test"});
  EXPECT_EQ(by["skip-tests-for-markdown"].Rule.WhenAllChanged, std::vector<std::string>{"**/*.md"});

  EXPECT_EQ(by["protect-vendor"].Rule.Paths, std::vector<std::string>{"vendor"});
  EXPECT_EQ(by["protect-vendor"].Rule.Kind, "protected_path");
  EXPECT_EQ(by["protect-internal-gen"].Rule.Paths, std::vector<std::string>{"internal/gen/**"});
  // The file holds ./third_party/\lib/. with a single backslash. The leading ./, the final period
  // and the trailing slash go, and the backslash becomes a slash, which leaves two slashes in the
  // middle.
  EXPECT_EQ(by["protect-third-party-lib"].Rule.Paths, std::vector<std::string>{"third_party//lib"});

  std::vector<std::pair<int64_t, std::string>> un;
  for (const Unrecognized& u : doc->Unrecognized) {
    EXPECT_EQ(u.File, "AGENTS.md");
    un.emplace_back(u.Line, u.Text);
  }
  EXPECT_EQ(un, (std::vector<std::pair<int64_t, std::string>>{
                    {13, "Always write tests."},
                    {14, "Never run make test for config changes."},
                    {15, "Use npm, not npm."},
                    {16, "Never edit generated files."},
                    {17, "Never edit Makefile."},
                    {20, "Do not run ./scripts/deploy.sh"}}));
}

// The file exists under both names, so the location is what gets refused, whether it is written as
// a relative or an absolute path.
TEST_F(PolicyCompile, SourcesOutsideTheProjectFail) {
  WriteFile(dir_.Join("x.md"), "Never run curl.\n");
  for (const std::string& name : {std::string("../x.md"), dir_.Join("x.md")}) {
    auto doc = Compile(project_, {name});
    ASSERT_FALSE(doc.ok()) << name;
    EXPECT_EQ(doc.error().Message(),
              "policy: source \"" + name +
                  "\" names a path outside the project; instruction files are project-scoped");
  }
  // The link's own name lies inside the project, so refusing it takes a look at where the link
  // leads.
  std::filesystem::create_symlink(dir_.Join("x.md"), project_ + "/LINKED.md");
  EXPECT_FALSE(Compile(project_, {"LINKED.md"}).ok());
}

// A missing file is no error: the result is empty but still carries schema version 1. A directory
// in a source's place does exist and cannot be read as a file, so that one fails.
TEST_F(PolicyCompile, MissingSourcesGiveAnEmptyResult) {
  auto doc = Compile(project_, {"AGENTS.md", "CLAUDE.md"});
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->SchemaVersion, 1);
  EXPECT_TRUE(doc->Candidates.empty());
  EXPECT_TRUE(doc->Unrecognized.empty());
  std::filesystem::create_directories(project_ + "/DIR.md");
  auto unreadable = Compile(project_, {"DIR.md"});
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().Message().rfind("policy: read DIR.md: ", 0), 0u);
}

TEST_F(PolicyCompile, IdsAreUniqueAcrossSourcesAndFitSixtyFourBytes) {
  std::string long_token(70, 'x');
  WriteFile(project_ + "/AGENTS.md", "Never run curl.\nNever run " + long_token + ".\n");
  // Repeats both sentences in a second file, so the ids collide across sources and not within one.
  WriteFile(project_ + "/CLAUDE.md", "Never run curl.\nNever run " + long_token + ".\n");
  auto doc = Compile(project_, {"AGENTS.md", "CLAUDE.md"});
  ASSERT_TRUE(doc.ok());
  std::vector<std::string> ids;
  for (const Candidate& c : doc->Candidates) {
    ids.push_back(c.ID);
    EXPECT_LE(c.ID.size(), 64u);
  }
  // "no-" and 70 letters make 73 bytes, cut to 64. The second copy is cut to 60 before "-2" is
  // added, giving 62 bytes, so the limit cannot swallow the suffix.
  std::string slug = ("no-" + long_token).substr(0, 64);
  // The suffixed id is cut to 60 bytes first; its "-" sorts before "x".
  EXPECT_EQ(ids, (std::vector<std::string>{"no-curl", "no-curl-2", slug.substr(0, 60) + "-2",
                                           slug}));
}

// Letters are lowered, a run of other characters becomes one dash, and dashes at the ends go. When
// nothing is left the result is "rule", so an id is not empty.
TEST(PolicySlug, Slugs) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"No Curl", "no-curl"}, {"--a__b--", "a-b"}, {"", "rule"}, {"***", "rule"},
      {"check-make lint-for-api/*.proto", "check-make-lint-for-api-proto"},
  };
  for (const Case& c : cases) EXPECT_EQ(Slug(c.in), c.want) << c.in;
  // The input is 65 bytes. Cutting it at 64 would leave a dash at the end, which is trimmed as
  // well, so 63 letters remain.
  std::string cut = Slug(std::string(63, 'a') + "-b");
  EXPECT_EQ(cut, std::string(63, 'a'));
}

// The order curl, skip, wget matters, because the tests below pick candidates by index.
CandidateDocument Candidates() {
  CandidateDocument c;
  Candidate curl;
  curl.ID = "no-curl";
  curl.Quote = "Never run curl.";
  curl.Rule.ID = "no-curl";
  curl.Rule.Kind = "command";
  curl.Rule.Action = "warn";
  curl.Rule.Reason = "Never run curl.";
  curl.Rule.Executables = {"curl"};
  // Filled in member order: origin, file, line, text, digest, and the adopted-from id, which stays
  // empty until Adopt sets it.
  curl.Rule.Source = {"compiled", "AGENTS.md", 3, "Never run curl.", DigestSpan("Never run curl."), ""};
  Candidate skip;
  skip.ID = "skip-test-for-docs";
  skip.Rule = curl.Rule;
  skip.Rule.ID = skip.ID;
  skip.Rule.Kind = "diff_class";
  skip.Rule.Executables.clear();
  skip.Rule.WhenAllChanged = {"docs/**"};
  skip.Rule.SkipChecks = {"test"};
  Candidate wget = curl;
  wget.ID = wget.Rule.ID = "no-wget";
  wget.Rule.Executables = {"wget"};
  c.Candidates = {curl, skip, wget};
  return c;
}

// Each row pins a full message. An empty candidate set is reported before the unknown id "x" is
// looked at. An id named twice is refused as active, since its first mention already counts. With
// the all flag, candidates that skip checks are left out, so a set with nothing else in it ends as
// "no candidates to adopt".
TEST(PolicyAdopt, Refusals) {
  Document current;
  Rule existing;
  existing.ID = "no-wget";
  existing.Kind = "command";
  existing.Reason = "hand";
  existing.Source.Origin = "declared";
  existing.Executables = {"wget"};
  current.Rules = {existing};
  CandidateDocument cands = Candidates();
  CandidateDocument blocking = cands;
  // Changes one field of a candidate that can otherwise be adopted, so the refusal has a single
  // cause; the declared copy below works the same way.
  blocking.Candidates[0].Rule.Action = "block";
  CandidateDocument declared = cands;
  declared.Candidates[0].Rule.Source.Origin = "declared";
  CandidateDocument only_skip;
  only_skip.Candidates = {cands.Candidates[1]};
  struct Case {
    const char* name;
    const CandidateDocument* cands;
    std::vector<std::string> ids;
    bool all;
    std::string want;
  } cases[] = {
      {"no candidates", nullptr, {"x"}, false, "policy: no candidates to adopt"},
      {"nothing named", &cands, {}, false, "policy: adopt requires candidate ids or --all"},
      {"unknown id", &cands, {"no-such"}, false, "policy: no candidate named \"no-such\""},
      {"active id", &cands, {"no-wget"}, false,
       "policy: \"no-wget\" already names an active rule; rename or remove it first"},
      {"twice in one call", &cands, {"no-curl", "no-curl"}, false,
       "policy: \"no-curl\" already names an active rule; rename or remove it first"},
      {"block", &blocking, {"no-curl"}, false,
       "policy: candidate \"no-curl\" asks for block; a compiled rule may only warn or rewrite"},
      {"skips checks", &cands, {"skip-test-for-docs"}, false,
       "policy: candidate \"skip-test-for-docs\" skips checks; a compiled rule may not skip "
       "checks — write it into the policy as a declared rule instead"},
      {"declared origin", &declared, {"no-curl"}, false,
       "policy: candidate \"no-curl\" claims origin \"declared\"; a candidate may only be adopted "
       "as \"compiled\""},
      {"all of only skipping candidates", &only_skip, {}, true, "policy: no candidates to adopt"},
  };
  CandidateDocument none;
  for (const Case& c : cases) {
    auto got = Adopt(current, c.cands ? *c.cands : none, c.ids, c.all);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

// The ids are passed as no-wget, no-curl but come back sorted, and the merged rules are sorted by
// id too, which puts zz-hand last. The existing rule keeps its block action: the limit to warn or
// rewrite applies to candidates.
TEST(PolicyAdopt, AdoptsKeepingProvenanceAndExistingRules) {
  Document current;
  current.Sources = {"AGENTS.md"};
  Rule existing;
  existing.ID = "zz-hand";
  existing.Kind = "protected_path";
  existing.Action = "block";
  existing.Reason = "hand";
  existing.Source.Origin = "declared";
  existing.Paths = {"secrets/**"};
  current.Rules = {existing};
  auto got = Adopt(current, Candidates(), {"no-wget", "no-curl"}, false);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Adopted, (std::vector<std::string>{"no-curl", "no-wget"}));
  ASSERT_EQ(got->Document.Rules.size(), 3u);
  EXPECT_EQ(got->Document.Rules[0].ID, "no-curl");
  // Records which candidate the rule came from. Line and digest are carried over unchanged, which
  // keeps the rule comparable with its source text later.
  EXPECT_EQ(got->Document.Rules[0].Source.AdoptedFrom, "no-curl");
  EXPECT_EQ(got->Document.Rules[0].Source.Origin, "compiled");
  EXPECT_EQ(got->Document.Rules[0].Source.Line, 3);
  EXPECT_EQ(got->Document.Rules[0].Source.Digest, DigestSpan("Never run curl."));
  EXPECT_EQ(got->Document.Rules[2].ID, "zz-hand");
  EXPECT_EQ(got->Document.Rules[2].Action, "block");
  EXPECT_TRUE(got->Document.Rules[2].Source.AdoptedFrom.empty());
  EXPECT_EQ(got->Document.Sources, current.Sources);
  // --all passes over the candidate that skips checks.
  auto all = Adopt(Document{}, Candidates(), {"ignored"}, true);
  // "ignored" names no candidate and would be refused without the flag, so success shows that the
  // ids are not consulted when all is true.
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_EQ(all->Adopted, (std::vector<std::string>{"no-curl", "no-wget"}));
}

TEST(PolicyAdopt, ResultThatCannotLoadIsRefused) {
  CandidateDocument cands = Candidates();
  cands.Candidates[0].Rule.Executables.clear();  // a command rule needs executables
  // The id, action and origin of this candidate are all acceptable; the refusal comes from
  // checking the document that adoption would produce.
  auto got = Adopt(Document{}, cands, {"no-curl"}, false);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message().rfind(
                "policy: adopting no-curl would produce a document this build cannot load: ", 0),
            0u)
      << got.error().Message();
}

TEST(PolicyCandidates, RoundTripAndVersion) {
  CandidateDocument doc = Candidates();
  doc.Unrecognized = {{"AGENTS.md", 9, "Always write tests."}};
  auto bytes = MarshalCandidates(doc);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  // The header is compared as text because YAML comments are lost in parsing, so the round trip
  // below would not notice a change in it.
  EXPECT_EQ(bytes.value().rfind(
                "# Zolvane policy candidates — proposals only. Nothing here is enforced.\n"
                "# Promote one with: zv policy adopt <id>\nschema_version: 1\ncandidates:\n",
                0),
            0u)
      << bytes.value();
  auto back = ParseCandidates(bytes.value(), "policy-candidates.yaml");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  ASSERT_EQ(back->Candidates.size(), 3u);
  EXPECT_EQ(back->Candidates[1].Rule.SkipChecks, std::vector<std::string>{"test"});
  EXPECT_EQ(back->Candidates[0].Quote, "Never run curl.");
  ASSERT_EQ(back->Unrecognized.size(), 1u);
  EXPECT_EQ(back->Unrecognized[0].Line, 9);

  auto empty = MarshalCandidates(CandidateDocument{});
  ASSERT_TRUE(empty.ok());
  // An empty candidate list is still written out as [], while an empty unrecognized list leaves
  // its key out.
  EXPECT_NE(empty.value().find("\ncandidates: []\n"), std::string::npos) << empty.value();
  EXPECT_EQ(empty.value().find("unrecognized"), std::string::npos);

  // The expected texts are prefixes, which leaves the YAML parser's own wording open in the last
  // row. A missing schema_version reads as 0 and is refused like any other wrong version.
  struct Case {
    const char* text;
    const char* want;
  } bad[] = {
      {"schema_version: 2\ncandidates: []\n",
       "policy: c.yaml declares schema_version 2; this build reads version 1"},
      {"candidates: []\n", "policy: c.yaml declares schema_version 0; this build reads version 1"},
      {"a: [\n", "policy: parse c.yaml: "},
  };
  for (const auto& c : bad) {
    auto got = ParseCandidates(c.text, "c.yaml");
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Message().rfind(c.want, 0), 0u) << got.error().Message();
  }
  // A top-level key the parser does not know is no reason to refuse the file.
  auto extra = ParseCandidates("schema_version: 1\ncandidates: []\nnote: kept aside\n", "c.yaml");
  EXPECT_TRUE(extra.ok());
}

}  // namespace
}  // namespace zv::policy

namespace zv::policy {
namespace {

// A sentence repeated many times is numbered in one pass: each copy takes
// the next free suffix, passing over one another sentence already took.
// Trying every earlier suffix for each copy would not end within the test's
// timeout at this size.
TEST(PolicyCompileRepeats, ManyCopiesOfOneSentenceAreNumberedInOrder) {
  TempDir dir;
  const std::string project = dir.Join("proj");
  std::filesystem::create_directories(project);
  constexpr int kCopies = 100000;
  std::string agents;
  for (int i = 1; i <= kCopies; ++i) {
    agents += "- Never run curl.\n";
    if (i == 2) agents += "- Never run curl-3.\n";  // takes "no-curl-3" itself
  }
  WriteFile(project + "/AGENTS.md", agents);
  auto doc = Compile(project, {"AGENTS.md"});
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  ASSERT_EQ(doc->Candidates.size(), static_cast<size_t>(kCopies) + 1);
  std::map<std::string, int64_t> line_of;
  for (const Candidate& c : doc->Candidates) line_of[c.ID] = c.Rule.Source.Line;
  // Has to come before the lookups below, because operator[] adds an entry for an id that is
  // absent and would change the size.
  EXPECT_EQ(line_of.size(), doc->Candidates.size());  // every id distinct
  EXPECT_EQ(line_of["no-curl"], 1);
  EXPECT_EQ(line_of["no-curl-2"], 2);
  EXPECT_EQ(line_of["no-curl-3"], 3);  // the literal sentence
  EXPECT_EQ(line_of["no-curl-4"], 4);  // the third copy passes over it
  EXPECT_EQ(line_of["no-curl-" + std::to_string(kCopies + 1)], kCopies + 1);
  EXPECT_EQ(line_of.count("no-curl-" + std::to_string(kCopies + 2)), 0u);
}

// An instruction file or a policy document that a clone made a FIFO (or a
// link) is refused at once, never waited on.
TEST(PolicyCompileRepeats, AFifoInAnInstructionFilesPlaceIsRefused) {
  TempDir dir;
  const std::string project = dir.Join("proj");
  std::filesystem::create_directories(project + "/.zolvane");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // plain open would hang the test and not fail it.
  ASSERT_EQ(::mkfifo((project + "/AGENTS.md").c_str(), 0600), 0);
  auto doc = Compile(project, {"AGENTS.md"});
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().Message(),
            "policy: read AGENTS.md: open " + project + "/AGENTS.md: not a regular file");
  ASSERT_EQ(::mkfifo((project + "/.zolvane/policy.yaml").c_str(), 0600), 0);
  auto loaded = LoadDocument(project + "/.zolvane/policy.yaml");
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().Message().find("not a regular file"), std::string::npos)
      << loaded.error().Message();
}

}  // namespace
}  // namespace zv::policy
