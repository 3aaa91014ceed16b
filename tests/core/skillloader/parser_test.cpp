/*
 * Checks how skill manifests are read, from the front matter of a Markdown file, from YAML text
 * and from a file on disk. Front matter is first cut out of the Markdown and then decoded
 * leniently, while parse and ParseFile take a flag that makes unknown top-level keys an error.
 * Problems that do not stop decoding go to a logger, which the tests replace with one that
 * records, and the others come back as an error whose exact text is compared. The label passed in
 * as the path is what the messages show, so it need not be a real file.
 */
#include "core/skillloader/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testenv.h"

namespace zv::skillloader {
namespace {

struct Record {
  std::string message;
  std::vector<std::pair<std::string, std::string>> attrs;
};

// Keeps the warnings in the order they arrive, so a test can check their number, text and order.
// Passing a null logger selects the default one instead, which writes to standard error.
class CaptureLogger : public Logger {
 public:
  void Warn(std::string_view message,
            const std::vector<std::pair<std::string, std::string>>& attrs) override {
    // The message is a view that may end with the call, so the record takes its own copy.
    records.push_back(Record{std::string(message), attrs});
  }
  std::vector<Record> records;
};

// Reduces the keys to their text, in order, so they compare with plain string lists.
std::vector<std::string> Keys(const std::vector<toolcaps::CapabilityKey>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(k.text);
  return out;
}

// An empty string stands for success, so comparing with an expected message also fails when a
// document is accepted by mistake.
std::string Err(const Result<Skill>& r) { return r.ok() ? "" : r.error().Message(); }

// Tells whether a result is a success that carries the path and otherwise looks undecoded. That is
// what an input with nothing to decode should give.
bool OnlyPath(const Result<Skill>& r, const std::string& path) {
  return r.ok() && r->Path == path && r->Name.empty() && r->Version.empty() &&
         r->Description.empty() && !r->Runtime.Python && !r->Runtime.Node &&
         r->Runtime.UnknownRuntimes.empty() && r->Entrypoint.Python.empty() &&
         r->Entrypoint.UnknownEntrypoints.empty() && r->Capabilities.Required.empty() &&
         r->Capabilities.FallbackPolicy.empty();
}

TEST(FrontmatterTest, AcceptedAndRefusedForms) {
  struct Case {
    std::string name, markdown, want;
    bool found;
  };
  // The first line must be exactly three dashes, ended by LF or CR LF; a byte-order mark or a
  // trailing blank spoils it. Closing is looser: a line that starts with three dashes will do,
  // even "----", unless it is indented. The text comes back with LF line ends and without the last
  // one. Empty front matter counts as not found.
  std::vector<Case> cases = {
      {"plain", "---\nname: x\n---\n# Body\n", "name: x", true},
      {"CR LF line ends", "---\r\nname: x\r\ndescription: y\r\n---\r\nbody\r\n",
       "name: x\ndescription: y", true},
      {"byte-order mark", "\xEF\xBB\xBF---\nname: x\n---\n", "", false},
      {"blank first line", "\n---\nname: x\n---\n", "", false},
      {"blank after the dashes", "--- \nname: x\n---\n", "", false},
      {"never closed", "---\nname: x\n# Body\n", "", false},
      {"four dashes close", "---\nname: x\n----\nbody", "name: x", true},
      {"dashes and text close", "---\nname: x\n--- more text\nbody", "name: x", true},
      {"closing line at the very end", "---\nname: x\n---", "name: x", true},
      {"empty front matter", "---\n---\nbody\n", "", false},
      {"just the opening line", "---\n", "", false},
      {"three dashes only", "---", "", false},
      {"no front matter", "# Title\n---\n", "", false},
      {"indented closing line does not close", "---\nname: x\n ---\n", "", false},
  };
  for (const auto& c : cases) {
    auto [text, found] = ExtractMarkdownFrontmatter(c.markdown);
    EXPECT_EQ(found, c.found) << c.name;
    EXPECT_EQ(text, c.want) << c.name;
    if (!c.found) {
      CaptureLogger log;
      // Markdown without front matter is no error; the parser returns a record with nothing but
      // the path.
      auto r = ParseMarkdownFrontmatter(c.markdown, "SKILL.md", &log);
      EXPECT_TRUE(OnlyPath(r, "SKILL.md")) << c.name << ": " << Err(r);
    }
  }
}

TEST(FrontmatterTest, DecodesTheRecord) {
  const std::string md =
      "---\r\n"
      "name: review\r\n"
      "version: 1.10\r\n"
      "description: \"Reviews: code\"\r\n"
      "license: MIT\r\n"
      "runtime:\r\n"
      "  python:\r\n"
      "    version: \">=3.11\"\r\n"
      "    packages: [requests, rich]\r\n"
      "  node: null\r\n"
      "entrypoint:\r\n"
      "  python: scripts/main.py\r\n"
      "required_capabilities: [read_file, run_shell]\r\n"
      "optional_capabilities:\r\n"
      "  - web_search\r\n"
      "fallback_policy:\r\n"
      "  web_search: skip\r\n"
      "---\r\n"
      "# Review\r\n";
  CaptureLogger log;
  auto r = ParseMarkdownFrontmatter(md, "kit/zv-review/SKILL.md", &log);
  ASSERT_TRUE(r.ok()) << Err(r);
  EXPECT_EQ(r->Path, "kit/zv-review/SKILL.md");
  EXPECT_EQ(r->Name, "review");
  // Read as a number, 1.10 would lose its last zero and become 1.1.
  EXPECT_EQ(r->Version, "1.10");  // as written, not as a number
  EXPECT_EQ(r->Description, "Reviews: code");
  ASSERT_TRUE(r->Runtime.Python);
  EXPECT_EQ(r->Runtime.Python->Version, ">=3.11");
  EXPECT_EQ(r->Runtime.Python->Packages, (std::vector<std::string>{"requests", "rich"}));
  // A key with a null value still creates the runtime, which sets it apart from a key that is left
  // out.
  ASSERT_TRUE(r->Runtime.Node);  // present, empty
  EXPECT_EQ(*r->Runtime.Node, LanguageRuntime{});
  EXPECT_EQ(r->Entrypoint.Python, "scripts/main.py");
  EXPECT_EQ(Keys(r->Capabilities.Required), (std::vector<std::string>{"read_file", "run_shell"}));
  EXPECT_EQ(Keys(r->Capabilities.Optional), (std::vector<std::string>{"web_search"}));
  // The size is asserted first because begin() on an empty map must not be dereferenced.
  ASSERT_EQ(r->Capabilities.FallbackPolicy.size(), 1u);
  EXPECT_EQ(r->Capabilities.FallbackPolicy.begin()->second, "skip");
  // The document has a "license" key that the record does not know. Front matter skips it without
  // even a warning.
  EXPECT_TRUE(log.records.empty());
}

TEST(SkillYAMLTest, StrictRefusesUnknownKeysFrontMatterIgnoresThem) {
  const std::string doc = "name: x\nextra: 1\n";
  EXPECT_EQ(Err(parse(doc, "skill.yaml", nullptr, true)),
            "skillloader: skill.yaml: yaml: unmarshal errors: line 2: field extra not found in "
            "type skill manifest");
  auto lenient = ParseMarkdownFrontmatter("---\n" + doc + "---\n", "SKILL.md", nullptr);
  ASSERT_TRUE(lenient.ok()) << Err(lenient);
  EXPECT_EQ(lenient->Name, "x");
}

TEST(SkillYAMLTest, DocumentsWithoutContent) {
  // Empty text, blanks, a lone comment, the null forms and an empty document all count as no
  // content, and strict mode accepts them too.
  for (std::string doc : {"", "  \n\t\n", "# only a comment\n", "~\n", "null", "---\n...\n"}) {
    auto r = parse(doc, "skill.yaml", nullptr, true);
    EXPECT_TRUE(OnlyPath(r, "skill.yaml")) << doc << ": " << Err(r);
  }
}

TEST(SkillYAMLTest, Runtimes) {
  struct Case {
    std::string name, doc, wantErr;
  };
  std::vector<Case> cases = {
      {"bare version text", "runtime:\n  python: \"3.11\"\n",
       "skillloader: skill.yaml: runtime.python: yaml: unmarshal errors: line 2: cannot "
       "unmarshal !!str into a language runtime"},
      {"bare version number", "runtime:\n  python: 3.11\n",
       "skillloader: skill.yaml: runtime.python: yaml: unmarshal errors: line 2: cannot "
       "unmarshal !!float into a language runtime"},
      {"list", "runtime:\n  node: [a]\n",
       "skillloader: skill.yaml: runtime.node: yaml: unmarshal errors: line 2: cannot unmarshal "
       "!!seq into a language runtime"},
      {"extra key", "runtime:\n  python:\n    version: '3'\n    pip: x\n",
       "skillloader: skill.yaml: runtime.python: yaml: unmarshal errors: line 4: field pip not "
       "found in type language runtime"},
      {"packages not a list", "runtime:\n  python:\n    packages: numpy\n",
       "skillloader: skill.yaml: runtime.python: yaml: unmarshal errors: line 3: cannot "
       "unmarshal !!str into []string"},
      {"runtime not a mapping", "runtime: [python]\n",
       "skillloader: skill.yaml: yaml: unmarshal errors: line 1: cannot unmarshal !!seq into "
       "map[string]runtime"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Err(parse(c.doc, "skill.yaml", nullptr, true)), c.wantErr) << c.name;
    // The language runtime is strict even in front matter.
    if (c.name == "extra key") {
      EXPECT_NE(Err(ParseMarkdownFrontmatter("---\n" + c.doc + "---\n", "S.md", nullptr)), "");
    }
  }

  CaptureLogger log;
  // An unknown runtime is tolerated even in strict mode: it is noted in the set and warned about
  // once. The empty "node:" gives a runtime that is present and causes no warning.
  auto r = parse("runtime:\n  ruby: '3.2'\n  node:\n", "skill.yaml", &log, true);
  ASSERT_TRUE(r.ok()) << Err(r);
  EXPECT_EQ(r->Runtime.UnknownRuntimes, (std::set<std::string>{"ruby"}));
  ASSERT_TRUE(r->Runtime.Node);
  EXPECT_FALSE(r->Runtime.Python);
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(log.records[0].message, "skillloader: unknown runtime key (ignored)");
  EXPECT_EQ(log.records[0].attrs, (std::vector<std::pair<std::string, std::string>>{
                                      {"path", "skill.yaml"}, {"key", "ruby"}}));
}

TEST(SkillYAMLTest, EntryPointsNeverFail) {
  CaptureLogger log;
  // A list, a number and an unknown key each cost one warning, in document order, and the parse
  // still succeeds. The fields concerned stay empty.
  auto r = parse("entrypoint:\n  python: [a.py]\n  node: 3\n  deno: main.ts\n", "skill.yaml", &log,
                 true);
  ASSERT_TRUE(r.ok()) << Err(r);
  EXPECT_EQ(r->Entrypoint.Python, "");
  EXPECT_EQ(r->Entrypoint.Node, "");
  EXPECT_EQ(r->Entrypoint.UnknownEntrypoints, (std::set<std::string>{"deno"}));
  std::vector<std::string> got;
  // The second attribute holds the key; the first is the path.
  for (const auto& rec : log.records) got.push_back(rec.message + " " + rec.attrs[1].second);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "skillloader: entrypoint value is not a string (ignored) python",
                     "skillloader: entrypoint value is not a string (ignored) node",
                     "skillloader: unknown entrypoint key (ignored) deno"}));
  // Quotes make the 3 a string, which is accepted where the bare number was ignored.
  auto quoted = parse("entrypoint:\n  node: '3'\n", "skill.yaml", &log, true);
  ASSERT_TRUE(quoted.ok());
  EXPECT_EQ(quoted->Entrypoint.Node, "3");
}

TEST(SkillYAMLTest, Capabilities) {
  // Names are trimmed, blank ones dropped and repeats removed, keeping the first position, so four
  // entries become two. The doubled backslash leaves an escape for YAML to turn into a tab.
  auto r = parse("required_capabilities: [' read_file ', read_file, '', \"\\tedit_file\"]\n",
                 "skill.yaml", nullptr, true);
  ASSERT_TRUE(r.ok()) << Err(r);
  EXPECT_EQ(Keys(r->Capabilities.Required), (std::vector<std::string>{"read_file", "edit_file"}));
  // Case matters: trimming is the only liberty taken with a name.
  EXPECT_EQ(Err(parse("required_capabilities: [Read_File]\n", "skill.yaml", nullptr, true)),
            "skillloader: skill.yaml: unknown capability \"Read_File\"");
  // One unknown name refuses the whole document, even next to a valid one.
  EXPECT_EQ(
      Err(parse("optional_capabilities: [read_file, teleport]\n", "skill.yaml", nullptr, true)),
      "skillloader: skill.yaml: unknown capability \"teleport\"");
  // Keys of the fallback policy are not trimmed, so the leading blank makes this one unknown.
  EXPECT_EQ(Err(parse("fallback_policy:\n  ' read_file': ask\n", "skill.yaml", nullptr, true)),
            "skillloader: skill.yaml: fallback_policy: unknown capability \" read_file\"");
  // A key may stand in both lists.
  auto both = parse("required_capabilities: [run_shell]\noptional_capabilities: [run_shell]\n",
                    "skill.yaml", nullptr, true);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(Keys(both->Capabilities.Optional), (std::vector<std::string>{"run_shell"}));
}

TEST(SkillYAMLTest, ShapesAndSyntax) {
  struct Case {
    std::string doc, want;
  };
  // Each message names the line and the shape found there. A repeated key is refused rather than
  // letting the later value win, and the message gives both lines.
  std::vector<Case> cases = {
      {"name: [a]\n",
       "skillloader: skill.yaml: yaml: unmarshal errors: line 1: cannot unmarshal !!seq into "
       "string"},
      {"- a\n- b\n",
       "skillloader: skill.yaml: yaml: unmarshal errors: line 1: cannot unmarshal !!seq into a "
       "skill manifest"},
      {"just text\n",
       "skillloader: skill.yaml: yaml: unmarshal errors: line 1: cannot unmarshal !!str into a "
       "skill manifest"},
      {"name: a\nname: b\n",
       "skillloader: skill.yaml: yaml: unmarshal errors: line 2: mapping key \"name\" already "
       "defined at line 1"},
      {"required_capabilities: read_file\n",
       "skillloader: skill.yaml: yaml: unmarshal errors: line 1: cannot unmarshal !!str into "
       "[]string"},
  };
  for (const auto& c : cases) EXPECT_EQ(Err(parse(c.doc, "skill.yaml", nullptr, true)), c.want);

  std::string syntax = Err(parse("name: x\ndescription: [unclosed\n", "skill.yaml", nullptr, true));
  // With a start position of 0, rfind can match only at the beginning, so a result of 0 means
  // "starts with". The rest of the message is the syntax error itself and is left open.
  EXPECT_EQ(syntax.rfind("skillloader: skill.yaml: line ", 0), 0u) << syntax;
  std::string bad = Err(parse("a: b: c\n", "skill.yaml", nullptr, true));
  EXPECT_EQ(bad.rfind("skillloader: skill.yaml: line 1: ", 0), 0u) << bad;
}

TEST(SkillYAMLTest, Limits) {
  // Exactly 1 MiB is decoded; one byte more is refused.
  std::string doc = "name: x\n#";
  // The text so far has 9 bytes and the final line end takes one, so 1048576 - 10 = 1048566 filler
  // characters reach the limit exactly. They sit in a comment, so the document still decodes to a
  // single name.
  doc += std::string(kMaxDocumentBytes - doc.size() - 1, 'p') + "\n";
  ASSERT_EQ(doc.size(), kMaxDocumentBytes);
  auto r = parse(doc, "skill.yaml", nullptr, true);
  ASSERT_TRUE(r.ok()) << Err(r);
  EXPECT_EQ(r->Name, "x");
  EXPECT_EQ(Err(parse(doc + "\n", "skill.yaml", nullptr, true)),
            "skillloader: skill.yaml exceeds 1048576 byte limit");
  // For SKILL.md the limit applies to the front matter alone.
  auto md =
      ParseMarkdownFrontmatter("---\nname: x\n---\n" + std::string(3 << 20, 'b'), "S.md", nullptr);
  ASSERT_TRUE(md.ok()) << Err(md);
  // The extra line is needed because extraction drops the last line end: doc alone would give
  // 1048575 bytes and pass.
  EXPECT_EQ(Err(ParseMarkdownFrontmatter("---\n" + doc + "y: 1\n---\n", "S.md", nullptr)),
            "skillloader: S.md exceeds 1048576 byte limit");

  // Depth: the mapping is at depth 1, its value 2, each bracket one more.
  auto nested = [](int brackets) {
    return "x: " + std::string(brackets, '[') + std::string(brackets, ']') + "\n";
  };
  // The first bracket is the value at depth 2, so 31 brackets end at depth 32, the deepest
  // allowed, and 32 reach 33.
  EXPECT_TRUE(parse(nested(31), "s.yaml", nullptr, false).ok());
  EXPECT_EQ(Err(parse(nested(32), "s.yaml", nullptr, false)),
            "skillloader: s.yaml: YAML tree exceeds max depth 32");

  // Nodes: document, mapping, key, sequence and the items.
  auto items = [](int n) {
    std::string s = "x:\n";
    for (int i = 0; i < n; ++i) s += "- 1\n";
    return s;
  };
  // Four nodes come before the items, so 9996 items make exactly 10000 and one more goes over.
  EXPECT_TRUE(parse(items(9996), "s.yaml", nullptr, false).ok());
  EXPECT_EQ(Err(parse(items(9997), "s.yaml", nullptr, false)),
            "skillloader: s.yaml: YAML tree exceeds max node count 10000");
}

TEST(SkillYAMLTest, AnchorsAndAliasesAreRefused) {
  // An anchor is refused even if nothing refers to it, and also in lenient mode.
  EXPECT_EQ(Err(parse("name: x\nx: &unused 1\n", "s.yaml", nullptr, false)),
            "skillloader: s.yaml: YAML anchors are not permitted (line 2)");
  // The document breaks both rules; the anchor comes first and is the one reported.
  EXPECT_EQ(Err(parse("a: &k [1]\nb: *k\n", "s.yaml", nullptr, false)),
            "skillloader: s.yaml: YAML anchors are not permitted (line 1)");
  // No anchor named "k" exists, yet the message is the general refusal of aliases and not a
  // complaint about an undefined one.
  EXPECT_EQ(Err(parse("name: x\nb: *k\n", "s.yaml", nullptr, false)),
            "skillloader: s.yaml: YAML aliases are not permitted (line 2)");
}

TEST(SkillYAMLTest, DefaultLoggerWritesToStandardErrorOnly) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto r = ParseMarkdownFrontmatter("---\nruntime:\n  ruby: x\n---\n", "SKILL.md", nullptr);
  // Both captures are read before the assertion, since reading ends them; a failed ASSERT would
  // otherwise return with the streams still redirected.
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << Err(r);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "[!] skillloader: unknown runtime key (ignored) path=\"SKILL.md\" key=\"ruby\"\n");
}

TEST(SkillYAMLTest, ReadingFiles) {
  zv::testing::TempDir d;
  zv::testing::WriteFile(d.Join("skill.yaml"), "name: from-file\n");
  // The first argument is the file to open, the second the label used in messages.
  auto r = ParseFile(d.Join("skill.yaml"), "skill.yaml", nullptr, true);
  ASSERT_TRUE(r.ok()) << Err(r);
  EXPECT_EQ(r->Name, "from-file");
  std::string missing = Err(ParseFile(d.Join("none.yaml"), "none.yaml", nullptr, true));
  // The error shows both names, the label and then the path that was opened. The system's reason
  // follows and is not compared.
  EXPECT_EQ(missing.rfind("skillloader: read none.yaml: open " + d.Join("none.yaml") + ": ", 0), 0u)
      << missing;
  // Blanks alone would decode as an empty document, so an error here can come only from the size
  // limit.
  zv::testing::WriteFile(d.Join("big.yaml"), std::string(kMaxDocumentBytes + 5, ' '));
  EXPECT_EQ(Err(ParseFile(d.Join("big.yaml"), "big.yaml", nullptr, true)),
            "skillloader: big.yaml exceeds 1048576 byte limit");
}

}  // namespace
}  // namespace zv::skillloader
