// `zv kit validate` and `zv kit list-kits` as a user runs them: the report
// on standard error, the exit codes, the JSON envelopes, the local table and
// the remote catalog against the registry stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "core/remote_registry/registry_fixture.h"
#include "support/testenv.h"

namespace zv::testing {
namespace {

namespace fs = std::filesystem;

// A decode failure is recorded without ending the test, because gtest's ASSERT macros need a
// function returning void. The caller then gets a default Value, and the offending text is printed
// with the failure.
json::Value Parse(const std::string& text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v.value() : json::Value();
}

// Writes a small valid kit that exports one skill, zv-<id>. `extra` is spliced in between the
// description and `exports:`, so it must be whole top-level YAML lines ending in a newline. The
// fixed version 1.2.0 shows up again in the list-kits table and JSON expectations below.
void Kit(const std::string& kits, const std::string& id, const std::string& extra = "") {
  WriteFile(kits + "/" + id + "/kit.yaml", "name: " + id +
                                               "\nversion: \"1.2.0\"\ndescription: d\n" + extra +
                                               "exports:\n  skills:\n"
                                               "    - {path: skills/zv-" + id + "/, name: zv-" +
                                               id + "}\n");
  WriteFile(kits + "/" + id + "/skills/zv-" + id + "/SKILL.md",
            "---\nname: zv-" + id + "\ndescription: fine\n---\nBody.\n");
}

class ZvKitValidate : public ::testing::Test {
 protected:
  // Runs from the temporary work folder, so that "./kits" and "kits" mean this test's own kits.
  // The variable is unset because a value in the developer's environment could otherwise pick
  // another folder.
  RunResult Run(std::vector<std::string> args) {
    RunOptions o;
    o.cwd = work_.path();
    o.unset = {"ZOLVANE_KITS_DIR"};
    return RunZv(home_.home(), args, o);
  }
  std::string kits() const { return work_.Join("kits"); }
  ScopedHome home_;
  TempDir work_;
};

TEST_F(ZvKitValidate, NothingToValidateAndCleanKits) {
  RunResult none = Run({"kit", "validate"});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.err, "[i] No kit.yaml files found in \"./kits\" - nothing to validate.\n");
  EXPECT_EQ(none.out, "");

  Kit(kits(), "alpha");
  Kit(kits(), "beta");
  // The empty string stands for a run with no flag. Both runs must print the same two lines, so
  // --quiet does not silence this report.
  for (const char* quiet : {"", "--quiet"}) {
    std::vector<std::string> args = {"kit", "validate"};
    if (*quiet) args.push_back(quiet);
    RunResult r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "[i] Validating 2 kit(s) in \"./kits\"...\n[OK] All kits valid.\n");
    EXPECT_EQ(r.out, "");
  }
  RunResult j = Run({"kit", "validate", "--json"});
  EXPECT_EQ(j.exit_code, 0);
  json::Value doc = Parse(j.out);
  EXPECT_EQ(doc.GetString("kind"), "kit.validate");
  EXPECT_TRUE(doc.Get("data")->Get("valid")->as_bool());
  EXPECT_EQ(json::Compact(*doc.Get("data")->Get("violations")), "[]");

  RunResult two = Run({"kit", "validate", "a", "b"});
  EXPECT_EQ(two.exit_code, 1);
  EXPECT_NE(two.err.find("accepts at most 1 arg(s), received 2"), std::string::npos) << two.err;
}

TEST_F(ZvKitValidate, EachFindingNamesItsCategoryAndPlace) {
  Kit(kits(), "good");
  // Only the category prefix of this manifest's finding is pinned further down, so the loader's
  // own wording after "kitloader: " may change freely.
  WriteFile(kits() + "/Bad/kit.yaml", "name: Bad\nversion: \"1\"\ndescription: d\n");
  WriteFile(kits() + "/hooky/kit.yaml",
            "name: hooky\nversion: \"1.0.0\"\ndescription: d\nexports:\n  hooks:\n"
            "    - {path: hooks/hooks.json}\n    - {path: hooks/guard.cjs}\n");
  // Two commands are wired to PreToolUse: guard.cjs, which the manifest exports, and other.cjs,
  // which it does not. The second yields the "wires hooks/other.cjs" finding.
  WriteFile(kits() + "/hooky/hooks/hooks.json",
            R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"node ${CLAUDE_PLUGIN_ROOT}/hooks/guard.cjs"}]},{"hooks":[{"type":"command","command":"node ${CLAUDE_PLUGIN_ROOT}/hooks/other.cjs"}]}]}})");
  // The require has no extension, yet the finding names hooks/lib/util.js, so the check resolves
  // the path to the file on disk. That file exists but is not exported, and this is what gets
  // reported.
  WriteFile(kits() + "/hooky/hooks/guard.cjs", "const u = require('./lib/util');\n");
  WriteFile(kits() + "/hooky/hooks/lib/util.js", "module.exports = {};\n");
  WriteFile(kits() + "/hooky/hooks/other.cjs", "\n");
  WriteFile(kits() + "/good/skills/zv-good/SKILL.md",
            "---\nname: zv-good\ndescription: run this: now\n---\n"
            "Use Bash tool to run it.\n- run `python3 scripts/check.py`\n");
  // good's manifest does not export this folder, but its text is still checked. zv-good resolves
  // and zv-missing does not, so the line gives one finding, not two.
  WriteFile(kits() + "/good/skills/zv-zolvane/references/chaining-patterns.md",
            "Chain zv-good into zv-missing.\n");
  RunResult r = Run({"kit", "validate", "kits"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  const char* want[] = {
      "[X] Bad/kit.yaml: schema: kitloader: ",
      "[X] hooky/kit.yaml: hooks: merged hooks.json wires hooks/other.cjs (event PreToolUse) but "
      "the kit does not export it as a file; add it to exports.hooks",
      "[X] hooky/kit.yaml: hooks: hook hooks/guard.cjs requires hooks/lib/util.js but the kit "
      "does not export it as a file",
      "[X] good/skills/zv-good/SKILL.md: skill-capability: line 5 hardcodes tool \"Bash\"",
      "[X] good/skills/zv-good/SKILL.md: kit-python-interpreter: line 6 runs bare `python3`",
      "[X] good/skills/zv-good/SKILL.md:3: frontmatter-portability: unquoted description value",
      "[X] good/skills/zv-zolvane/references/chaining-patterns.md:1: skill-reference: "
      "\"zv-missing\" does not resolve",
      "\n[X] 7 violation(s) found. Fix the above before merging.\n",
  };
  // Each search starts where the last match began, so the findings must appear in the order
  // listed, not merely be present. The assertion has to be fatal, since npos must not become the
  // next start position.
  size_t at = 0;
  for (const char* w : want) {
    size_t found = r.err.find(w, at);
    ASSERT_NE(found, std::string::npos) << w << "\n--- in ---\n" << r.err;
    at = found;
  }

  RunResult j = Run({"kit", "validate", "kits", "--json"});
  EXPECT_EQ(j.exit_code, 1);
  EXPECT_EQ(j.err, "");  // one success envelope, no error envelope
  json::Value doc = Parse(j.out);
  EXPECT_EQ(doc.GetString("kind"), "kit.validate");
  EXPECT_FALSE(doc.Get("data")->Get("valid")->as_bool());
  EXPECT_EQ(doc.Get("data")->Get("violations")->as_array().size(), 7u);
  // Bad is counted although its manifest fails the schema check: good, Bad and hooky make 3.
  EXPECT_EQ(doc.Get("data")->Get("kit_count")->number_text(), "3");
}

TEST_F(ZvKitValidate, AFolderThatCannotBeOpenedIsAFailureNotNothing) {
  // A regular file stands where a folder is expected. Unlike the absent default ./kits, which
  // exits 0 with a notice, this must exit 1 with a directory finding.
  WriteFile(work_.Join("notadir"), "x");
  RunResult r = Run({"kit", "validate", "notadir"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.find("nothing to validate"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[X] notadir: directory: kitsource: root"), std::string::npos) << r.err;
}

// Adds nothing to the fixture; it only gives the list-kits tests a suite name of their own.
class ZvKitListKits : public ZvKitValidate {};

TEST_F(ZvKitListKits, LocalTableAndJSON) {
  // core gets no row in the table, but it must exist for torvik to extend. torvik's manifest
  // exports nothing itself, so its SKILLS count of 1 is core's skill.
  Kit(kits(), "core");
  // A child kit inherits its parent's exports.
  WriteFile(kits() + "/torvik/kit.yaml",
            "name: torvik\nversion: \"1.2.0\"\ndescription: d\nextends: core\n");
  Kit(kits(), "alpha");
  // The unclosed bracket makes the YAML unreadable. One broken kit costs a warning on standard
  // error, while the others are still listed and the exit code stays 0.
  WriteFile(kits() + "/broken/kit.yaml", "name: [\n");
  RunResult r = Run({"kit", "list-kits", "--kits-dir", kits()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The whole table is compared, so column widths and row order are pinned too. alpha comes before
  // torvik although it was written later.
  EXPECT_EQ(r.out,
            "NAME    VERSION  REGISTRY  TIER  EXTENDS  AGENTS  SKILLS  COMMANDS  HOOKS  RULES  "
            "OUTPUT-STYLES  SCRIPTS\n"
            "alpha   1.2.0    -               -        0       1       0         0      0      0 "
            "             0\n"
            "torvik  1.2.0    -               core     0       1       0         0      0      0 "
            "             0\n");
  EXPECT_NE(r.err.find("[!] A kit could not be loaded and was omitted from the list.\n    broken: "
                       "load error: "),
            std::string::npos)
      << r.err;

  RunResult j = Run({"kit", "list-kits", "--kits-dir", kits(), "--json"});
  EXPECT_EQ(j.exit_code, 0);
  EXPECT_EQ(j.err, "");  // diagnostics are silent under --json
  json::Value doc = Parse(j.out);
  EXPECT_EQ(doc.GetString("kind"), "kit.list");
  // Index 1 is torvik, because the JSON follows the same order as the table.
  const json::Value& t = doc.Get("data")->Get("kits")->as_array()[1];
  // The compact text pins key order as well as values. The empty tier and null registry_version
  // here are the blank and "-" cells of the table.
  EXPECT_EQ(json::Compact(t),
            R"({"name":"torvik","version":"1.2.0","extends":"core","tier":"","counts":{"agents":0,"skills":1,"commands":0,"hooks":0,"rules":0,"output_styles":0,"scripts":0},"registry_version":null,"source_metadata_known":true})");
  EXPECT_EQ(doc.Get("data")->Get("warnings"), nullptr);
}

TEST_F(ZvKitListKits, OnlyCoreAndMissingFolder) {
  Kit(kits(), "core");
  RunOptions o;
  o.cwd = work_.path();
  // The variable is set directly here because Run() would unset it.
  o.env["ZOLVANE_KITS_DIR"] = kits();
  RunResult r = RunZv(home_.home(), {"kit", "list-kits"}, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[i] No kits found in " + kits() + "\n");
  RunResult j = RunZv(home_.home(), {"kit", "list-kits", "--json"}, o);
  EXPECT_EQ(j.exit_code, 0);
  EXPECT_EQ(j.err, "");
  EXPECT_EQ(json::Compact(*Parse(j.out).Get("data")), R"({"kits":[]})");

  // The flag wins over the variable.
  RunResult missing = RunZv(home_.home(), {"kit", "list-kits", "--kits-dir", work_.Join("nope")}, o);
  EXPECT_EQ(missing.exit_code, 5);
  EXPECT_NE(missing.err.find("list-kits: cannot open kit source \"" + work_.Join("nope") + "\""),
            std::string::npos)
      << missing.err;
}

class ZvKitListKitsRemote : public ZvKitValidate {
 protected:
  // With neither --kits-dir nor the variable, list-kits turns to the registry, which here is the
  // test's own fake one.
  RunOptions Options() {
    RunOptions o;
    o.cwd = work_.path();
    o.env["ZOLVANE_REGISTRY_URL"] = reg_.url();
    o.unset = {"ZOLVANE_KITS_DIR"};
    return o;
  }
  FakeRegistry reg_;
};

TEST_F(ZvKitListKitsRemote, NotSignedInSendsNoRequest) {
  Kit(kits(), "alpha");  // a ./kits folder is never used implicitly
  RunOptions o = Options();
  RunResult r = RunZv(home_.home(), {"kit", "list-kits"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("list-kits: not signed in; sign in with `zv login --api-key-stdin`"),
            std::string::npos)
      << r.err;
  RunResult j = RunZv(home_.home(), {"kit", "list-kits", "--json"}, o);
  EXPECT_EQ(j.exit_code, 1);
  // The auth error envelope arrives on standard error, whereas `kit validate --json` puts its
  // violations in a success envelope on standard output.
  json::Value env = Parse(j.err);
  EXPECT_EQ(env.GetString("error_code"), "auth_required");
  EXPECT_EQ(env.Get("auth")->GetString("reason"), "not_logged_in");
  EXPECT_EQ(env.Get("remediation")->GetString("reason"), "kit.list_kits.auth_required");
  EXPECT_TRUE(reg_.requests().empty());
}

TEST_F(ZvKitListKitsRemote, RejectedTokenIsRenewedOnceAndMissingKitsAreReported) {
  Release torvik;
  torvik.kit = "torvik";
  torvik.version = "2.1.0";
  reg_.before_sign = [](json::Object& m) { m.Set("tier", "pro"); };
  reg_.Add(torvik);  // velcana has no release: a failure that is not the sign-in's
  RunOptions o = Options();
  o.stdin_data = "zk-good\n";
  ASSERT_EQ(RunZv(home_.home(), {"login", "--api-key-stdin"}, o).exit_code, 0);
  // The saved session's token goes stale; the saved API key renews it.
  std::string path = home_.zolvane_home() + "/auth/session.json";
  std::string doc = ReadFile(path);
  // The position is checked before use, because std::string::replace throws when given npos.
  size_t at = doc.find(kTestToken);
  ASSERT_NE(at, std::string::npos) << doc;
  doc.replace(at, std::string(kTestToken).size(), "tok-stale");
  WriteFile(path, doc);

  // With no key on standard input any more, the renewal can only use the one saved at login.
  o.stdin_data.clear();
  RunResult r = RunZv(home_.home(), {"kit", "list-kits"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("torvik  unknown  2.1.0     pro   -        -"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("[!] Remote catalog is incomplete: 1 kit(s) could not be verified.\n"
                       "    velcana: "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(reg_.Count("/api/zolvane/auth/api-key"), 2);  // the login and one renewal

  RunResult j = RunZv(home_.home(), {"kit", "list-kits", "--json"}, o);
  EXPECT_EQ(j.exit_code, 0) << j.err;
  // Copied out, because the Value returned by Parse is destroyed at the end of this statement and
  // a pointer into it would dangle.
  json::Value data = *Parse(j.out).Get("data");
  EXPECT_EQ(json::Compact(*data.Get("warnings")),
            R"(["Remote catalog is incomplete: 1 kit(s) could not be verified."])");
  const json::Value& k = data.Get("kits")->as_array()[0];
  EXPECT_EQ(k.GetString("registry_version"), "2.1.0");
  EXPECT_FALSE(k.Get("source_metadata_known")->as_bool());
  EXPECT_EQ(reg_.Count("/api/zolvane/auth/api-key"), 2);  // the renewed token was kept
}

// A kit installed only in this project is resolved too, beside the product
// kits; a registry address with no session behind it is never asked.
TEST_F(ZvKitListKitsRemote, AProjectInstallIsListed) {
  Kit(kits(), "alpha");
  RunOptions o = Options();
  // Installs before any login, with the registry address already set. The request count at the end
  // therefore also covers this step.
  RunResult in = RunZv(home_.home(),
                       {"kit", "install", "alpha", "--target", "claude-code", "--local",
                        "--kits-dir", kits()},
                       o);
  ASSERT_EQ(in.exit_code, 0) << in.err;
  // All three kits get a release, so none drops out of the list as unverified.
  for (const char* kit : {"alpha", "torvik", "velcana"}) {
    Release r;
    r.kit = kit;
    r.version = "3.0.0";
    reg_.Add(r);
  }
  o.stdin_data = "zk-good\n";
  ASSERT_EQ(RunZv(home_.home(), {"login", "--api-key-stdin"}, o).exit_code, 0);
  o.stdin_data.clear();
  RunResult j = RunZv(home_.home(), {"kit", "list-kits", "--json"}, o);
  ASSERT_EQ(j.exit_code, 0) << j.err;
  std::vector<std::string> names;
  // Kept in a named variable because the loop walks a reference into it; before C++23 a temporary
  // in the range expression would be gone by the first iteration.
  const json::Value doc = Parse(j.out);
  for (const json::Value& k : doc.Get("data")->Get("kits")->as_array())
    names.push_back(k.GetString("name"));
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "torvik", "velcana"}));
  // The single request comes from list-kits; the earlier install added none.
  EXPECT_EQ(reg_.Count("/api/zolvane/registry/kits/alpha/"), 1);
}

}  // namespace
}  // namespace zv::testing
