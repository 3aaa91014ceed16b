/*
 * Checks how policy documents are parsed, written back and loaded from disk, and how the helpers
 * for digests and project paths behave. Most cases hand YAML text straight to ParseDocument, so
 * p.yaml is a label that shows up in messages and no file of that name is read. The marshalling
 * test closes the circle by parsing what Marshal wrote. The tests share constants and rule
 * builders but no changing state, so their order does not matter.
 */
#include "state/policy/document.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/errors/error.h"
#include "support/testenv.h"

namespace zv::policy {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

// Has the form the schema asks for, a prefix and 64 lower-case hex digits, but is computed from no
// text. Documents carrying it still parse, so these tests cover the form of a digest and not its
// match with the quoted text.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// The argument lands directly below the rules key, so callers pass list items that are already
// indented and end in a newline.
std::string Doc(const std::string& rules) { return "schema_version: 1\nrules:\n" + rules; }

TEST(PolicyDocument, MinimalDocumentLoads) {
  auto doc = ParseDocument("schema_version: 1\n", "p.yaml");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  EXPECT_TRUE(doc->Rules.empty());
  EXPECT_TRUE(doc->Sources.empty());
  // The two default names come from SourceFiles, while Sources itself stays empty. A caller can
  // therefore still tell a document without sources from one that names them.
  EXPECT_EQ(doc->SourceFiles(), (std::vector<std::string>{"AGENTS.md", "CLAUDE.md"}));
  // A written list replaces the defaults; it does not add to them.
  auto named = ParseDocument("schema_version: 1\nsources: [docs/RULES.md]\n", "p.yaml");
  ASSERT_TRUE(named.ok()) << named.error().Message();
  EXPECT_EQ(named->SourceFiles(), (std::vector<std::string>{"docs/RULES.md"}));
}

// Refusals fall into three groups with their own wording: empty, not parseable, and not matching
// the schema. An empty mapping counts as empty just as null does, and a list at the top level is a
// parse error, not a schema mismatch.
TEST(PolicyDocument, RefusedDocuments) {
  const std::string declared = "        source: {origin: declared}\n";
  struct Case {
    std::string text;
    std::string want;  // a part of the message
  } cases[] = {
      {"", "policy: p.yaml is empty; a policy document declares at least schema_version"},
      {"# only a comment\n", "is empty"},
      {"null\n", "is empty"},
      {"{}\n", "is empty"},
      {"- a\n", "policy: parse p.yaml: "},
      {"a: [\n", "policy: parse p.yaml: "},
      {"schema_version: 2\n", "policy: p.yaml does not match the v1 schema: "},
      {"schema_version: \"1\"\n", "does not match the v1 schema"},
      {"sources: [a]\n", "does not match the v1 schema"},
      {"schema_version: 1\nextra: true\n", "does not match the v1 schema"},
      {"schema_version: 1\nsources: [a, a]\n", "does not match the v1 schema"},
      {"schema_version: 1\nsources: ['']\n", "does not match the v1 schema"},
      // Unknown keys in a rule and in a source.
      {Doc("    - id: a\n      kind: protected_path\n      reason: r\n      paths: [x]\n"
           "      source: {origin: declared}\n      colour: red\n"),
       "does not match the v1 schema"},
      {Doc("    - id: a\n      kind: protected_path\n      reason: r\n      paths: [x]\n"
           "      source: {origin: declared, note: x}\n"),
       "does not match the v1 schema"},
      // Ids: 65 characters, upper case, a leading hyphen.
      {Doc("    - id: " + std::string(65, 'a') +
           "\n      kind: protected_path\n      reason: r\n      paths: [x]\n"
           "      source: {origin: declared}\n"),
       "does not match the v1 schema"},
      {Doc("    - id: Abc\n      kind: protected_path\n      reason: r\n      paths: [x]\n"
           "      source: {origin: declared}\n"),
       "does not match the v1 schema"},
      {Doc("    - id: -abc\n      kind: protected_path\n      reason: r\n      paths: [x]\n"
           "      source: {origin: declared}\n"),
       "does not match the v1 schema"},
      // Kind rules.
      {Doc("    - id: a\n      kind: protected_path\n      action: rewrite\n      reason: r\n"
           "      paths: [x]\n      source: {origin: declared}\n"),
       "does not match the v1 schema"},
      {Doc("    - id: a\n      kind: required_check\n      reason: r\n      when_changed: [x]\n"
           "      checks: [t]\n      executables: [make]\n      source: {origin: declared}\n"),
       "does not match the v1 schema"},
      {Doc("    - id: a\n      kind: diff_class\n      action: block\n      reason: r\n"
           "      when_all_changed: [x]\n      skip_checks: [t]\n      source: {origin: declared}\n"),
       "does not match the v1 schema"},
      {Doc("    - id: a\n      kind: command\n      action: rewrite\n      reason: r\n"
           "      executables: [npm]\n      source: {origin: declared}\n"),
       "does not match the v1 schema"},
      {Doc("    - id: a\n      kind: protected_path\n      reason: r\n      source: {origin: declared}\n"),
       "does not match the v1 schema"},
      {Doc("    - id: a\n      kind: protected_path\n      reason: r\n      paths: []\n"
           "      source: {origin: declared}\n"),
       "does not match the v1 schema"},
      // Origin rules: a compiled rule needs its digest, lower-case, and may
      // neither block nor skip checks.
      {Doc("    - id: a\n      kind: command\n      reason: r\n      executables: [curl]\n"
           "      source: {origin: compiled, file: AGENTS.md, line: 1, text: t}\n"),
       "does not match the v1 schema"},
      {Doc("    - id: a\n      kind: command\n      reason: r\n      executables: [curl]\n"
           "      source: {origin: compiled, file: AGENTS.md, line: 1, text: t, digest: sha256:" +
           std::string(64, 'A') + "}\n"),
       "does not match the v1 schema"},
      {Doc("    - id: a\n      kind: command\n      action: block\n      reason: r\n"
           "      executables: [curl]\n      source: {origin: compiled, file: AGENTS.md, line: 1, "
           "text: t, digest: " + kDigest + "}\n"),
       "does not match the v1 schema"},
      {Doc("    - id: a\n      kind: diff_class\n      reason: r\n      when_all_changed: [x]\n"
           "      skip_checks: [t]\n      source: {origin: compiled, file: AGENTS.md, line: 1, "
           "text: t, digest: " + kDigest + "}\n"),
       "does not match the v1 schema"},
      {Doc("    - id: a\n      kind: command\n      reason: r\n      executables: [curl]\n"
           "      source: {origin: compiled, file: AGENTS.md, line: 0, text: t, digest: " +
           kDigest + "}\n"),
       "does not match the v1 schema"},
      {Doc("    - id: a\n      kind: command\n      reason: r\n      executables: [curl]\n"
           "      source: {origin: invented}\n"),
       "does not match the v1 schema"},
  };
  (void)declared;
  for (const Case& c : cases) {
    auto doc = ParseDocument(c.text, "p.yaml");
    // The assertion stops the whole test at the first accepted text, because the next line reads
    // an error that would not be there.
    ASSERT_FALSE(doc.ok()) << c.text;
    EXPECT_NE(doc.error().Message().find(c.want), std::string::npos)
        << c.text << "\n" << doc.error().Message();
  }
}

TEST(PolicyDocument, SchemaMessagesHaveNoRunsOfWhiteSpace) {
  auto doc = ParseDocument("schema_version: 2\n", "p.yaml");
  ASSERT_FALSE(doc.ok());
  const std::string& m = doc.error().Message();
  // Two adjacent spaces stand for any longer run too, so together with the newline check the
  // message is held to one evenly spaced line.
  EXPECT_EQ(m.find("  "), std::string::npos) << m;
  EXPECT_EQ(m.find('\n'), std::string::npos) << m;
}

// These sit just inside the limits tested above: an id of 64 characters passes where 65 fails, a
// compiled command rule may rewrite although it may not block, and a declared diff_class rule may
// skip checks although a compiled one may not.
TEST(PolicyDocument, AcceptedEdgeForms) {
  struct Case {
    std::string text;
  } cases[] = {
      {Doc("    - id: " + std::string(64, 'a') +
           "\n      kind: protected_path\n      reason: r\n      paths: [x]\n"
           "      source: {origin: declared}\n")},
      // A rewrite target on a warning command rule is allowed.
      {Doc("    - id: a\n      kind: command\n      action: warn\n      reason: r\n"
           "      executables: [npm]\n      rewrite_to: pnpm\n      source: {origin: declared}\n")},
      {Doc("    - id: a\n      kind: command\n      action: rewrite\n      reason: r\n"
           "      executables: [npm]\n      rewrite_to: pnpm\n      source: {origin: compiled, "
           "file: AGENTS.md, line: 3, text: t, digest: " + kDigest + "}\n")},
      {Doc("    - id: a\n      kind: diff_class\n      reason: r\n      when_all_changed: [x]\n"
           "      skip_checks: [t]\n      source: {origin: declared}\n")},
  };
  for (const Case& c : cases) {
    auto doc = ParseDocument(c.text, "p.yaml");
    EXPECT_TRUE(doc.ok()) << c.text << "\n" << (doc.ok() ? "" : doc.error().Message());
  }
}

// Action stays empty, which the marshalling test relies on when it checks that no default action
// is written. The paths suit protected_path, the kind its callers pass.
Rule Declared(std::string id, std::string kind) {
  Rule r;
  r.ID = std::move(id);
  r.Kind = std::move(kind);
  r.Reason = "because";
  r.Source.Origin = "declared";
  r.Paths = {"x/**"};
  return r;
}

TEST(PolicyDocument, DuplicateIdsAreListedOnceInByteOrder) {
  std::string rule_b = "    - {id: b, kind: protected_path, reason: r, paths: [x], source: {origin: declared}}\n";
  std::string rule_a = "    - {id: a, kind: protected_path, reason: r, paths: [x], source: {origin: declared}}\n";
  // The order is b, a, b, a, b, so b occurs three times and a twice, yet the message names each
  // once and puts a first.
  auto doc = ParseDocument(Doc(rule_b + rule_a + rule_b + rule_a + rule_b), "p.yaml");
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().Message(), "policy: p.yaml declares these rule ids more than once: a, b");
}

TEST(PolicyDocument, MarshalIsCanonicalAndReadsBack) {
  Document d;
  d.Sources = {"AGENTS.md"};
  Rule b = Declared("b", "protected_path");
  b.Reason = "first b";
  Rule a = Declared("a", "protected_path");
  Rule b2 = Declared("b", "protected_path");
  b2.Reason = "second b";
  Rule cmd;
  cmd.ID = "c";
  cmd.Kind = "command";
  cmd.Action = "rewrite";
  // Unquoted, the colon with a space and the hash after a space would be read by YAML as a mapping
  // and a comment, so this text survives only if Marshal quotes it.
  cmd.Reason = "needs: quoting # here";
  // Filled by position: origin, file, line, text, digest and AdoptedFrom. A new field in the
  // middle of the struct would shift the values after it.
  cmd.Source = {"compiled", "AGENTS.md", 3, "Use pnpm, not npm.", kDigest, "c"};
  cmd.Executables = {"npm", "true", "123"};
  cmd.RewriteTo = "pnpm";
  d.Rules = {b, a, b2, cmd};
  auto bytes = Marshal(d);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  // A reference into bytes, which is assigned again below, so it describes the first output and
  // must not be used after that.
  const std::string& text = bytes.value();
  // The header names commands the user has, no file of zv's own tree.
  EXPECT_EQ(text.rfind("# Zolvane agent policy. Schema: run `zv policy schema`\n# Reference: zv policy --help\n", 0),
            0u)
      << text;
  EXPECT_EQ(text.back(), '\n');
  // Sorted by id, equal ids in their old order.
  size_t pa = text.find("id: a");
  // Both rules have the id b, so only their reasons tell them apart. The input b, a, b2 has to
  // come out as a, first b, second b.
  size_t pb1 = text.find("first b");
  size_t pb2 = text.find("second b");
  ASSERT_NE(pa, std::string::npos);
  EXPECT_LT(pa, pb1);
  EXPECT_LT(pb1, pb2);
  // Four spaces per level, no default action written, no empty line field.
  EXPECT_NE(text.find("\nrules:\n    -   id: a\n        kind: protected_path\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("action: warn"), std::string::npos);
  EXPECT_EQ(text.find("line: 0"), std::string::npos);
  // Values YAML would read as something else are quoted.
  EXPECT_NE(text.find("\"true\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"123\""), std::string::npos) << text;
  auto back = ParseDocument(text, "written");
  // Marshal writes duplicate ids without complaint and ParseDocument refuses them, so the round
  // trip needs a second document without b2.
  ASSERT_FALSE(back.ok());  // b twice
  d.Rules = {b, a, cmd};
  bytes = Marshal(d);
  ASSERT_TRUE(bytes.ok());
  back = ParseDocument(bytes.value(), "written");
  ASSERT_TRUE(back.ok()) << back.error().Message() << "\n" << bytes.value();
  // Indexes below follow the sorted order a, b, c, not the order b, a, c in which the rules were
  // given.
  ASSERT_EQ(back->Rules.size(), 3u);
  EXPECT_EQ(back->Rules[0].ID, "a");
  EXPECT_EQ(back->Rules[2].Reason, "needs: quoting # here");
  EXPECT_EQ(back->Rules[2].Executables, (std::vector<std::string>{"npm", "true", "123"}));
  EXPECT_EQ(back->Rules[2].Source.Line, 3);
  EXPECT_EQ(back->Rules[2].Source.AdoptedFrom, "c");
  EXPECT_EQ(back->Sources, (std::vector<std::string>{"AGENTS.md"}));
}

TEST(PolicyDocument, LoadDocumentMissingAndUnreadable) {
  TempDir dir;
  auto missing = LoadDocument(dir.Join("none.yaml"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(errors::Is(missing.error(), ErrNoDocument()));
  // A folder under the document's name exists but cannot be read as a file. It must not be
  // reported as ErrNoDocument, or a broken policy would look like a project that has none.
  std::filesystem::create_directories(dir.Join("folder.yaml"));
  auto unreadable = LoadDocument(dir.Join("folder.yaml"));
  ASSERT_FALSE(unreadable.ok());
  EXPECT_FALSE(errors::Is(unreadable.error(), ErrNoDocument()));
  EXPECT_EQ(unreadable.error().Message().rfind("policy: read " + dir.Join("folder.yaml") + ": ", 0), 0u)
      << unreadable.error().Message();
}

// Comparing digests shows what is ignored before hashing: list markers, numbering, heading marks,
// letter case (also beyond ASCII), repeated spaces and a trailing carriage return. A marker counts
// only when white space follows it, so "##Heading" keeps its hashes and "**bold**" keeps its first
// star.
TEST(PolicyDocument, DigestSpan) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"- Never run  Curl.", "never run curl.", true},
      {"1) Hello  World", "hello world", true},
      {"12. Hello World", "hello world", true},
      {"## Heading words", "heading words", true},
      {"   * item\r", "item", true},
      {"+\titem", "item", true},
      {"##Heading", "heading", false},
      {"**bold** text", "bold** text", false},
      {"ÄNDERN Sie nichts", "ändern sie nichts", true},
      {"one", "two", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DigestSpan(c.a) == DigestSpan(c.b), c.same) << c.a << " / " << c.b;
  }
  std::string d = DigestSpan("x");
  EXPECT_EQ(d.size(), 7u + 64u);
  EXPECT_EQ(d.rfind("sha256:", 0), 0u);
  // The search starts at 7, the length of the prefix, because "sha256:" itself holds characters
  // that are not hex digits.
  EXPECT_EQ(d.find_first_not_of("0123456789abcdef", 7), std::string::npos);
}

TEST(PolicyDocument, ProjectPath) {
  TempDir dir;
  std::string project = dir.Join("proj");
  std::filesystem::create_directories(project + "/docs");
  std::filesystem::create_directories(dir.Join("outside"));
  // The link lies inside the project but points out of it. Comparing path text alone would take
  // "escape/new/deeper.md" for inside, so the existing part must be resolved even when the rest
  // does not exist.
  std::filesystem::create_symlink(dir.Join("outside"), project + "/escape");
  struct Case {
    const char* rel;
    bool inside;
  } cases[] = {
      {"../x.md", false},
      {"docs/../AGENTS.md", true},
      {"not/yet/there.md", true},
      {"escape/file.md", false},
      {"escape/new/deeper.md", false},
      {".", true},
      {"docs/../../proj/docs", true},
      {"docs/../../other", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProjectPath(project, c.rel).Inside, c.inside) << c.rel;
  }
  EXPECT_FALSE(ProjectPath(project, "/etc/passwd").Inside);
  // The returned path is already folded, and the file need not exist: nothing here creates
  // AGENTS.md.
  EXPECT_EQ(ProjectPath(project, "docs/../AGENTS.md").Path, project + "/AGENTS.md");
}

TEST(PolicyDocument, EmbeddedSchemaCompilesOnce) {
  auto a = Resolved();
  auto b = Resolved();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a.value(), b.value());
  // The key is matched with its exact JSON spacing, so reformatting the schema text alone would
  // fail this line.
  EXPECT_NE(SchemaText().find("\"title\": \"Zolvane agent policy\""), std::string_view::npos);
}

}  // namespace
}  // namespace zv::policy
