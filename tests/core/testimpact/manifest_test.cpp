/*
 * Drives the manifest parser, validator, digest and strict JSON scan with small variations of one
 * valid manifest. A typical case builds a fresh JSON value, changes one member, prints it
 * compactly and parses it again, so the change has to pass the strict scan before the validation
 * rules see it. Manifests that the scan would refuse first are altered in memory and handed to the
 * validator directly. Because error texts are compared in full almost everywhere, the cases also
 * fix which check answers when several could.
 */
#include "core/testimpact/manifest.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/json/json.h"
#include "core/testimpact/strict.h"
#include "support/testenv.h"

namespace zv::testimpact {
namespace {

// A valid manifest to vary: two groups, a docs list and a required check.
json::Value Base() {
  // The two groups differ on purpose: unit has no depends_on or critical, e2e has no
  // timeout_seconds and an empty owned_paths. That way the base alone covers both present and
  // absent optional members. Tests below rely on these exact names and values, so a change here
  // also changes expected encodings and messages.
  auto v = json::Decode(R"({
    "schema_version": 1,
    "groups": [
      {"id": "unit", "argv": ["make", "test"], "cwd": ".", "owned_paths": ["src/**", "lib/*.c"],
       "execution_class": "parallel-hermetic", "timeout_seconds": 600},
      {"id": "e2e", "argv": ["sh", "-c", "make e2e"], "cwd": "tests/e2e", "owned_paths": [],
       "depends_on": ["unit"], "critical": true, "execution_class": "serial-global"}
    ],
    "docs_allowlist": ["docs/**", "*.md"],
    "full_suite": ["unit", "e2e"],
    "required_checks": {"ci/unit": ["unit"]},
    "coverage_complete": false
  })");
  // A fatal ASSERT needs a void function, so a failure here is recorded and the next line still
  // dereferences the result.
  EXPECT_TRUE(v.ok());
  return *v;
}

// Returns a reference into v, so edits through it change the caller's value and v must outlive it.
// It needs a groups array with at least one element.
json::Object& Group0(json::Value& v) { return v.as_object().Find("groups")->as_array()[0].as_object(); }

// The compact form has no white space between tokens, which lets tests splice text at known places
// such as the first comma or the closing brace.
std::string Text(const json::Value& v) { return json::Compact(v); }

// An empty string stands for success. Tables can therefore hold accepted and refused documents
// side by side, with "" as the expected error of the accepted ones.
std::string ParseError(const std::string& text) {
  auto m = ParseManifest(text);
  return m.ok() ? "" : m.error().Message();
}

TEST(TestImpactManifest, TheBaseLoadsAsDeclared) {
  auto m = ParseManifest(Text(Base()));
  ASSERT_TRUE(m.ok()) << m.error().Message();
  ASSERT_EQ(m->Groups->size(), 2u);
  // A reference into the parsed manifest, valid as long as m is.
  const Group& unit = (*m->Groups)[0];
  EXPECT_EQ(unit.ID, "unit");
  EXPECT_EQ(*unit.Argv, (std::vector<std::string>{"make", "test"}));
  EXPECT_EQ(unit.Cwd, ".");
  EXPECT_EQ(unit.TimeoutSeconds, 600);
  EXPECT_FALSE(unit.Critical);
  const Group* e2e = FindGroup(*m, "e2e");
  ASSERT_NE(e2e, nullptr);
  EXPECT_TRUE(e2e->Critical);
  EXPECT_EQ(e2e->DependsOn, std::vector<std::string>{"unit"});
  // Present but empty is a state of its own: the list was declared and owns nothing. The digest
  // test below shows that leaving the member out gives a different manifest.
  EXPECT_TRUE(e2e->OwnedPaths.has_value());
  EXPECT_TRUE(e2e->OwnedPaths->empty());
  // An unknown ID gives a null pointer rather than an error, so callers have to test the result
  // before using it.
  EXPECT_EQ(FindGroup(*m, "none"), nullptr);
  EXPECT_EQ(m->DocsAllowlist, (std::vector<std::string>{"docs/**", "*.md"}));
  EXPECT_EQ(*m->RequiredChecks.at("ci/unit"), std::vector<std::string>{"unit"});
  // The encoding in member order, empty and false members left out.
  EXPECT_EQ(Text(ManifestJSON(*m)),
            R"({"schema_version":1,"groups":[{"id":"unit","argv":["make","test"],"cwd":".",)"
            R"("owned_paths":["src/**","lib/*.c"],"execution_class":"parallel-hermetic","timeout_seconds":600},)"
            R"({"id":"e2e","argv":["sh","-c","make e2e"],"cwd":"tests/e2e","owned_paths":[],"depends_on":["unit"],)"
            R"("critical":true,"execution_class":"serial-global"}],"docs_allowlist":["docs/**","*.md"],)"
            R"("full_suite":["unit","e2e"],"required_checks":{"ci/unit":["unit"]},"coverage_complete":false})");
}

TEST(TestImpactManifest, TheDigestIgnoresLayoutButNotValues) {
  const std::string compact = Text(Base());
  auto a = ParseManifest(compact);
  ASSERT_TRUE(a.ok());
  const std::string digest = ManifestDigest(*a);
  EXPECT_EQ(digest.size(), 64u);
  // The digest is taken over the compact encoding of the parsed manifest, not over the text that
  // was read. This is why spacing and member order in the source cannot affect it.
  EXPECT_EQ(digest, Digest(Text(ManifestJSON(*a))));

  // The same manifest indented, its members reordered, an explicit false.
  const std::string relaid = R"({
      "coverage_complete": false,
      "required_checks": {"ci/unit": ["unit"]},
      "full_suite": ["unit", "e2e"],
      "docs_allowlist": ["docs/**", "*.md"],
      "groups": [
        {"execution_class": "parallel-hermetic", "timeout_seconds": 600, "owned_paths": ["src/**", "lib/*.c"],
         "cwd": ".", "argv": ["make", "test"], "id": "unit", "mandatory": false},
        {"critical": true, "depends_on": ["unit"], "owned_paths": [], "execution_class": "serial-global",
         "cwd": "tests/e2e", "argv": ["sh", "-c", "make e2e"], "id": "e2e"}
      ],
      "schema_version": 1
  })";
  // The explicit "mandatory": false parses to the same value as a missing member, and the encoder
  // leaves false out, so both texts end in the same bytes.
  auto b = ParseManifest(relaid);
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(ManifestDigest(*b), digest);

  // Each change keeps the manifest valid but must alter the digest. The first one only swaps
  // full_suite from unit, e2e to e2e, unit, so the order of list entries counts although the order
  // of object members does not.
  const std::vector<std::function<void(json::Value&)>> changes = {
      [](json::Value& v) { v.as_object().Set("full_suite", json::Array{json::Value("e2e"), json::Value("unit")}); },
      [](json::Value& v) { Group0(v).Set("timeout_seconds", 601); },
      [](json::Value& v) { Group0(v).Set("mandatory", true); },
      [](json::Value& v) { v.as_object().Set("coverage_complete", true); },
      // An absent owned list is null, an empty one [].
      [](json::Value& v) { v.as_object().Find("groups")->as_array()[1].as_object().Erase("owned_paths"); },
  };
  // A new base for each round keeps the changes apart; otherwise a later one could pass merely
  // because an earlier one had already moved the digest.
  for (size_t i = 0; i < changes.size(); ++i) {
    json::Value v = Base();
    changes[i](v);
    auto m = ParseManifest(Text(v));
    ASSERT_TRUE(m.ok()) << i << m.error().Message();
    EXPECT_NE(ManifestDigest(*m), digest) << i;
  }
  // Escaped the way the digest's encoding escapes.
  json::Value v = Base();
  Group0(v).Set("argv", json::Array{json::Value("echo"), json::Value("<a&b>\u2028")});
  auto m = ParseManifest(Text(v));
  ASSERT_TRUE(m.ok());
  EXPECT_NE(Text(ManifestJSON(*m)).find(R"("\u003ca\u0026b\u003e\u2028")"), std::string::npos);
}

TEST(TestImpactManifest, StrictReading) {
  const std::string base = Text(Base());
  // Without its brace the text can follow a new first member: {"groups":[], plus body is a
  // document that names groups twice.
  const std::string body = base.substr(1);  // after the opening brace
  // A document and the exact message it must give, including the prefix ParseManifest puts before
  // the scanner's or decoder's own text.
  struct Case {
    std::string text;
    std::string error;
  };
  // Names are compared without regard to case, and the message quotes the later spelling: "Groups"
  // in front of the base's "groups" reports "groups", while "GROUPS" appended at the end reports
  // "GROUPS". The two schema_version cases cut body after its first comma, which removes the
  // original member, so the wrong type is reported and not a duplicate.
  const std::vector<Case> cases = {
      {R"({"groups":[],)" + body, R"(test impact manifest: duplicate or invalid JSON field "groups")"},
      {R"({"Groups":[],)" + body, R"(test impact manifest: duplicate or invalid JSON field "groups")"},
      {base.substr(0, base.size() - 1) + R"(,"GROUPS":null})",
       R"(test impact manifest: duplicate or invalid JSON field "GROUPS")"},
      {R"({"schema_versoin":1,)" + body, R"(test impact manifest: json: unknown field "schema_versoin")"},
      {base + " {}", "test impact manifest: trailing JSON document"},
      {base + "x", "test impact manifest: trailing JSON document"},
      {"", "test impact manifest: unexpected EOF"},
      {R"({"schema_version":"1",)" + body.substr(body.find(',') + 1),
       "test impact manifest: json: cannot unmarshal string into Go struct field testimpact.Manifest.schema_version "
       "of type int"},
      {R"({"schema_version":1.5,)" + body.substr(body.find(',') + 1),
       "test impact manifest: json: cannot unmarshal number 1.5 into Go struct field "
       "testimpact.Manifest.schema_version of type int"},
      {"[1]", "test impact manifest: json: cannot unmarshal array into Go value of type testimpact.Manifest"},
      {R"({"groups":[{"id":"a","argv":["x"],"cwd":".","execution_class":"serial-global","extra":1}]})",
       R"(test impact manifest: json: unknown field "extra")"},
  };
  // The text is cut to 80 bytes in the failure output, since some cases carry the whole manifest.
  for (const Case& c : cases) EXPECT_EQ(ParseError(c.text), c.error) << c.text.substr(0, 80);
  // White space after the document is fine, and so is one name in two objects.
  EXPECT_EQ(ParseError(base + " \n\t"), "");
  // Member names match fields without regard to case.
  auto m = ParseManifest(R"({"Schema_Version":1,"GROUPS":[{"ID":"a","Argv":["x"],"cwd":".",)"
                         R"("execution_class":"serial-global"}],"Full_Suite":["a"]})");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ((*m->Groups)[0].ID, "a");
}

// Wraps inner from the inside out: Nested(2, "1") gives [[1]] and Nested(1, "") gives []. With an
// empty inner the deepest array has no element, which takes up one level less.
std::string Nested(int levels, const std::string& inner) {
  std::string s = inner;
  for (int i = 0; i < levels; ++i) s = "[" + s + "]";
  return s;
}

// Limits are tested in pairs, the largest accepted size next to the first refused one, so that an
// off-by-one in either direction fails.
TEST(TestImpactStrict, ScanLimits) {
  struct Case {
    std::string text;
    std::string error;  // empty: passes the scan
  };
  // Nested(17, "") puts its innermost array at depth 16 and passes; a 1 inside that array would
  // sit at depth 17 and is refused, as is an eighteenth array. An object around sixteen arrays
  // reaches the same depth, so both container kinds count alike.
  const std::vector<Case> cases = {
      // The top-level value is depth 0: sixteen containers below it may nest,
      // the sixteenth empty.
      {Nested(17, ""), ""},
      {Nested(17, "1"), "JSON nesting limit exceeded"},
      {Nested(18, ""), "JSON nesting limit exceeded"},
      {R"({"a":)" + Nested(16, "") + "}", ""},
      {R"({"a":)" + Nested(16, "0") + "}", "JSON nesting limit exceeded"},
      {"\"" + std::string(8192, 'a') + "\"", ""},
      {"\"" + std::string(8193, 'a') + "\"", "JSON string exceeds limit"},
      // Counted after unescaping: 8192 escapes are 8192 bytes.
      {"\"" + [] {
         // Two source characters per newline make 16384 in the text, twice the limit, so a count
         // of the raw text would refuse this string.
         std::string s;
         for (int i = 0; i < 8192; ++i) s += "\\n";
         return s;
       }() + "\"",
       ""},
      {"\"" + [] {
         // 2731 times three bytes is 8193, one over the limit. Counted as characters it would be
         // 2731 and pass, so the limit is on encoded bytes.
         std::string s;
         for (int i = 0; i < 2731; ++i) s += "\\u20ac";  // three bytes each
         return s;
       }() + "\"",
       "JSON string exceeds limit"},
      {"[" + [] {
         // The leading 0 plus 4095 more from the loop make 4096 elements, the largest array
         // accepted.
         std::string s = "0";
         for (int i = 1; i < 4096; ++i) s += ",0";
         return s;
       }() + "]",
       ""},
      {"[" + [] {
         // One more round than above gives 4097 elements.
         std::string s = "0";
         for (int i = 1; i < 4097; ++i) s += ",0";
         return s;
       }() + "]",
       "JSON array exceeds limit"},
      {"{" + [] {
         // The names k0 to k4096 are all different, so the 4097th member meets the size limit and
         // not the duplicate check. The first member gets no comma in front.
         std::string s;
         for (int i = 0; i < 4097; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
         return s;
       }() + "}",
       "JSON object exceeds limit"},
      {"{\"" + std::string(128, 'n') + "\":1}", ""},
      {"{\"" + std::string(129, 'n') + "\":1}", "duplicate or invalid JSON field \"" + std::string(129, 'n') + "\""},
      {R"({"a":{"b":1},"c":{"b":2}})", ""},
      {R"({"a":1,"a":2})", R"(duplicate or invalid JSON field "a")"},
      {R"({"a\u0062":1,"ab":2})", R"(duplicate or invalid JSON field "ab")"},
      {"1 2", "trailing JSON document"},
      {"{} x", "trailing JSON document"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string (offset 8)"},
      {"[1,", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {"nul1", "invalid character '1' in literal null (offset 4)"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal (offset 3)"},
      {"01", "trailing JSON document"},
      {" \t\n", "unexpected EOF"},
  };
  // Offsets in the expected messages count from one and include the offending byte: in {"a":1,}
  // the closing brace is byte 8. For 01 the scan takes 0 as a complete number, and the 1 after it
  // is then a trailing document.
  for (const Case& c : cases) {
    Error e = StrictScan(c.text);
    // An Error tests true when it holds a failure, so success is mapped to the empty text used in
    // the table.
    EXPECT_EQ(e ? e.Message() : "", c.error) << c.text.substr(0, 60);
  }
  // A short text of white space gives "unexpected EOF" above. Getting the size message here shows
  // that the length is checked before any scanning.
  EXPECT_EQ(StrictScan(std::string(kStrictDocumentMax + 1, ' ')).Message(), "document exceeds byte limit");
}

TEST(TestImpactManifest, TheTwoMebibyteLimit) {
  testing::TempDir dir;
  const std::string path = dir.Join("test-impact.json");
  const std::string base = Text(Base());
  // Padded with trailing white space to exactly the limit.
  testing::WriteFile(path, base + std::string(kManifestMax - base.size(), ' '));
  auto m = LoadManifest(path);
  EXPECT_TRUE(m.ok()) << m.error().Message();
  // One space more than before, so nothing but the size differs between the accepted and the
  // refused file.
  testing::WriteFile(path, base + std::string(kManifestMax - base.size() + 1, ' '));
  auto over = LoadManifest(path);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "test impact: read manifest: document exceeds 2097152 bytes");
  auto missing = LoadManifest(dir.Join("none.json"));
  ASSERT_FALSE(missing.ok());
  // Only the start of the text is compared, because the rest describes the failed file access and
  // may differ between systems.
  EXPECT_EQ(missing.error().Message().rfind("test impact: read manifest: ", 0), 0u) << missing.error().Message();
}

// The expected texts fix the order of the rules as well as their wording, so moving a check in the
// validator can break cases that violate two rules at once.
TEST(TestImpactManifest, ValidationRulesInOrder) {
  struct Case {
    const char* what;
    std::function<void(json::Value&)> change;
    std::string error;  // empty: valid
  };
  // Returns a change to the first group. The inner lambda captures key and v by value because it
  // runs later, when these parameters no longer exist.
  auto set0 = [](std::string key, json::Value v) {
    return [key, v](json::Value& m) { Group0(m).Set(key, v); };
  };
  // The same for a member at the top level of the manifest.
  auto top = [](std::string key, json::Value v) { return [key, v](json::Value& m) { m.as_object().Set(key, v); }; };
  // One message covers a wrong schema version, a missing, empty or oversized group list and an
  // empty full_suite.
  const std::string head = "test impact: manifest requires schema_version 1, 1..1024 groups and a nonempty full_suite";
  auto strings = [](std::vector<std::string> list) {
    json::Array a;
    for (auto& s : list) a.emplace_back(s);
    return json::Value(a);
  };
  const std::string id128(128, 'g');
  // Renaming the first group to e2e also leaves "unit" dangling in full_suite, yet the group error
  // is expected, so groups are checked before the references to them. Dependencies are treated
  // differently: an undeclared one is accepted, while a malformed ID or more than 1024 entries are
  // not. Timeouts run up to 86400, and the base's e2e shows that leaving the timeout out is valid.
  const std::vector<Case> cases = {
      {"schema 2", top("schema_version", 2), head},
      {"no groups", top("groups", json::Array{}), head},
      {"null groups", top("groups", json::Value()), head},
      {"empty full suite", top("full_suite", json::Array{}), head},
      {"duplicate id", set0("id", "e2e"), R"(test impact: invalid or duplicate group "e2e")"},
      {"id with a space", set0("id", "a b"), R"(test impact: invalid or duplicate group "a b")"},
      {"non-ASCII id", set0("id", "caf\xc3\xa9"), "test impact: invalid or duplicate group \"caf\xc3\xa9\""},
      {"id of 129", set0("id", id128 + "g"), "test impact: invalid or duplicate group \"" + id128 + "g\""},
      {"id of 128",
       [&](json::Value& m) {
         // full_suite and required_checks both name "unit", so they have to follow the rename or
         // the case would fail on a reference. The depends_on of e2e may keep the old name.
         Group0(m).Set("id", id128);
         m.as_object().Set("full_suite", json::Array{json::Value(id128)});
         m.as_object().Erase("required_checks");
       },
       ""},
      {"no argv", set0("argv", json::Array{}), "test impact: group unit requires argv"},
      {"blank program", set0("argv", strings({" \t", "x"})), "test impact: group unit requires argv"},
      {"129 arguments", set0("argv", strings(std::vector<std::string>(129, "a"))),
       "test impact: group unit requires argv"},
      {"NUL in an argument", set0("argv", strings({"make", std::string("a\0b", 3)})),
       "test impact: group unit has invalid argv"},
      // The strict reader's string limit comes first; the rule itself is
      // shown on a manifest built in memory below.
      {"long argument", set0("argv", strings({"make", std::string(8193, 'a')})),
       "test impact manifest: JSON string exceeds limit"},
      {"argument of 8192", set0("argv", strings({"make", std::string(8192, 'a')})), ""},
      {"timeout 86400", set0("timeout_seconds", 86400), ""},
      {"timeout 86401", set0("timeout_seconds", 86401), "test impact: group unit has unsafe cwd or timeout"},
      {"timeout -1", set0("timeout_seconds", -1), "test impact: group unit has unsafe cwd or timeout"},
      {"no class", set0("execution_class", ""), "test impact: group unit has unknown execution_class"},
      {"odd class", set0("execution_class", "parallel"), "test impact: group unit has unknown execution_class"},
      {"class exclusive-process", set0("execution_class", "exclusive-process"), ""},
      {"class external-runtime", set0("execution_class", "external-runtime"), ""},
      {"65 dependencies ok", set0("depends_on", strings(std::vector<std::string>(65, "x"))), ""},
      {"1025 dependencies", set0("depends_on", strings(std::vector<std::string>(1025, "x"))),
       "test impact: excessive dependencies"},
      {"bad dependency", set0("depends_on", strings({"a b"})), "test impact: invalid dependency ID"},
      {"undeclared dependency", set0("depends_on", strings({"elsewhere"})), ""},
      {"bad docs glob", top("docs_allowlist", strings({"docs/[a]"})), R"(test impact: invalid owned/docs glob "docs/[a]")"},
      {"1025 full suite", top("full_suite", strings(std::vector<std::string>(1025, "unit"))),
       "test impact: excessive group mappings"},
      {"unknown full suite", top("full_suite", strings({"unit", "lint"})),
       R"(test impact: full_suite references unknown group "lint")"},
      {"empty check", top("required_checks", json::Object{{"ci/x", json::Array{}}}),
       R"(test impact: required check "ci/x" needs explicit group mappings)"},
      {"null check", top("required_checks", json::Object{{"ci/x", json::Value()}}),
       R"(test impact: required check "ci/x" needs explicit group mappings)"},
      {"bad check name", top("required_checks", json::Object{{"ci x", strings({"unit"})}}),
       R"(test impact: required check "ci x" needs explicit group mappings)"},
      {"check of an unknown group", top("required_checks", json::Object{{"ci/x", strings({"unit", "lint"})}}),
       "test impact: check ci/x references unknown group lint"},
  };
  for (const Case& c : cases) {
    json::Value v = Base();
    c.change(v);
    // Going through text means that either the strict scan or the validator may answer, and the
    // table expects whichever comes first.
    EXPECT_EQ(ParseError(Text(v)), c.error) << c.what;
  }
  auto m = ParseManifest(Text(Base()));
  ASSERT_TRUE(m.ok());
  Manifest built = *m;
  (*built.Groups)[1].Argv->push_back(std::string(8193, 'a'));
  // The scan would have refused this 8193-byte string, so calling the validator directly is what
  // reaches its own length rule.
  EXPECT_EQ(ValidateManifest(built).Message(), "test impact: group e2e has invalid argv");
  // Starting again from the parsed manifest drops the previous damage; otherwise the oversized
  // argument could answer in place of the duplicate.
  built = *m;
  built.Groups->push_back((*built.Groups)[0]);
  EXPECT_EQ(ValidateManifest(built).Message(), R"(test impact: invalid or duplicate group "unit")");
  built = *m;
  // These 1025 copies also share one ID. Expecting the general message shows that the group count
  // is checked before duplicates.
  built.Groups->assign(1025, (*m->Groups)[0]);
  EXPECT_EQ(ValidateManifest(built).Message(), head);
}

TEST(TestImpactManifest, UnsafeWorkingFoldersAndGlobs) {
  // A working folder has to be written in its plain relative form: no empty, "." or ".." segment,
  // no backslash, no drive prefix and at most 4096 bytes. The single "." is the one exception.
  const std::vector<std::pair<std::string, bool>> cwds = {
      {".", true},           {"tests/e2e", true},    {"a.b/c-d_e", true}, {"", false},      {"./tests", false},
      {"tests/", false},     {"tests//e2e", false},  {"a/../b", false},   {"..", false},    {"../x", false},
      {"a/./b", false},      {"C:/work", false},     {"c:tests", false},  {"/abs", false},  {"a\\b", false},
      {std::string(4097, 'a'), false},               {std::string(4096, 'a'), true},
  };
  for (const auto& [cwd, ok] : cwds) {
    json::Value v = Base();
    Group0(v).Set("cwd", cwd);
    // The message is shared with the timeout rule, but the base's 600 seconds are valid, so the
    // folder must be the cause.
    EXPECT_EQ(ParseError(Text(v)), ok ? "" : "test impact: group unit has unsafe cwd or timeout") << cwd;
  }
  // One segment plus 63 more gives 64, the deepest pattern accepted; the table adds one to reach
  // 65.
  std::string deep = "a";
  for (int i = 1; i < 64; ++i) deep += "/a";
  // Globs may use *, ** and ?, while bracket classes and brace lists are refused. Unlike a working
  // folder, a glob may not be ".".
  const std::vector<std::pair<std::string, bool>> globs = {
      {"src/**", true},     {"**/*.go", true},  {"lib/?.c", true},     {deep, true},      {deep + "/a", false},
      {"src/[ab].c", false}, {"src/{a,b}", false}, {"./src", false},    {".", false},      {"src/", false},
      {"/src", false},      {"../src", false},  {"src\\x", false},     {"c:/x", false},
  };
  for (const auto& [glob, ok] : globs) {
    json::Value v = Base();
    Group0(v).Set("owned_paths", json::Array{json::Value(glob)});
    EXPECT_EQ(ParseError(Text(v)), ok ? "" : "test impact: invalid owned/docs glob " + json::Quote(glob)) << glob;
  }
  EXPECT_EQ(ValidatePatterns(std::vector<std::string>(1025, "a")).Message(), "test impact: excessive glob patterns");
  // No error at exactly 1024 patterns, even though they are identical, so repeats are not refused.
  EXPECT_FALSE(ValidatePatterns(std::vector<std::string>(1024, "a")));
}

TEST(TestImpactStrict, IdentifiersAndRelativePaths) {
  EXPECT_TRUE(ValidID("a-b_c.d:e/f9"));
  EXPECT_TRUE(ValidID(std::string(128, 'x')));
  for (const std::string& bad : {std::string(), std::string(129, 'x'), std::string("a b"), std::string("a\tb"),
                                 std::string("\xc3\xa9"), std::string("a*b"), std::string("a\\b")}) {
    EXPECT_FALSE(ValidID(bad)) << bad;
  }
  // The second argument decides whether "." itself counts as a path.
  EXPECT_TRUE(RelativePath(".", true));
  EXPECT_FALSE(RelativePath(".", false));
  // The explicit length keeps the NUL inside the string; built from the bare literal it would end
  // after "a".
  EXPECT_FALSE(RelativePath(std::string("a\0b", 3), true));
  // Two dots are refused only as a whole segment, so names that merely begin or end with them are
  // fine.
  EXPECT_TRUE(RelativePath("..a/b..", true));
}

}  // namespace
}  // namespace zv::testimpact
