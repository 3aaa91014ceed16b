// The script audit scan: which files are audited and how each is described
// and graded, the rules' findings, the report's JSON and its failures.
#include "state/scriptaudit/scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/testenv.h"

namespace zv::scriptaudit {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;
namespace fs = std::filesystem;

// Returns a pointer into the report, valid only while the report lives and its list is unchanged.
// A path that was not audited gives null, so tests assert on it before reading fields.
const Script* Find(const Report& r, const std::string& rel) {
  for (const Script& s : r.Scripts)
    if (s.RelPath == rel) return &s;
  return nullptr;
}

// Keeps the order of the findings, so comparisons also pin the order in which they are reported.
// Inside this function fs is the parameter and hides the filesystem alias.
std::vector<std::string> Codes(const std::vector<Finding>& fs) {
  std::vector<std::string> out;
  for (const Finding& f : fs) out.push_back(f.Code);
  return out;
}

TEST(Scan, SelectsAndDescribesScripts) {
  TempDir t;
  // Redirecting to /dev/null and joining the streams is no absolute write, so this script has to
  // be graded safe.
  WriteFile(t.Join("kit/hooks/pre.sh"), "echo hi > /dev/null 2>&1\n");
  WriteFile(t.Join("kit/skills/x/scripts/run.py"),
            "import os, sys\nimport os.path\nfrom .local import x\nfrom json import loads\n"
            "print(os.environ.get('PATH'))\n");
  WriteFile(t.Join("kit/tools/run.sh"), "rm -rf /\n");       // no scripts/hooks segment
  WriteFile(t.Join("kit/scripts/README.md"), "# readme\n");  // no shebang
  // Without an extension the shebang decides. Both files are selected, but only /bin/sh is
  // reported as shell; zsh is listed with the language unknown.
  WriteFile(t.Join("kit/scripts/deploy"), "#!/bin/sh\necho ok\n");
  WriteFile(t.Join("kit/scripts/zsh"), "#!/bin/zsh\necho ok\n");
  WriteFile(t.Join("kit/scripts/node_modules/dep/index.js"), "eval(x)\n");
  // 600 * 1024 is 614400 bytes. The file is still listed, but its one finding is its size.
  WriteFile(t.Join("kit/scripts/big.js"), std::string(600 * 1024, 'a'));
  WriteFile(t.Join("kit/scripts/tool"), "plain\n");
  // This file has neither a known extension nor a shebang; the execute bit alone brings it in.
  fs::permissions(t.Join("kit/scripts/tool"), fs::perms::owner_all);
  // Opening a pipe for reading normally blocks until a writer appears, so a scan that opened this
  // one would hang.
  ASSERT_EQ(mkfifo(t.Join("kit/scripts/pipe.sh").c_str(), 0600), 0);  // never opened
  // The 0 does not switch the size limit off: big.js is still reported as too large.
  auto r = Scan(ctx::Context::Background(), {t.Join("kit")}, 0);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::vector<std::string> rels;
  for (const Script& s : r->Scripts) rels.push_back(s.RelPath);
  // Paths are relative to the root that was scanned and sorted, so the result does not depend on
  // the order the file system lists entries in.
  EXPECT_EQ(rels, (std::vector<std::string>{"hooks/pre.sh", "scripts/big.js", "scripts/deploy",
                                            "scripts/tool", "scripts/zsh",
                                            "skills/x/scripts/run.py"}));
  const Script* pre = Find(*r, "hooks/pre.sh");
  ASSERT_NE(pre, nullptr);
  EXPECT_EQ(pre->Kind, "hook");
  EXPECT_EQ(pre->Language, "shell");
  // With a known extension the entry point is a plain command name; for the extensionless deploy
  // below it is the whole shebang line.
  EXPECT_EQ(pre->Entrypoint, "sh");
  EXPECT_EQ(pre->RiskLevel, "safe");
  const Script* py = Find(*r, "skills/x/scripts/run.py");
  ASSERT_NE(py, nullptr);
  EXPECT_EQ(py->Kind, "skill-script");
  EXPECT_EQ(py->Dependencies, (std::vector<std::string>{"json", "os"}));
  ASSERT_EQ(Codes(py->Findings), (std::vector<std::string>{"env-access"}));
  EXPECT_EQ(py->Findings[0].Line, 5);
  EXPECT_EQ(py->RiskLevel, "caution");
  ASSERT_NE(Find(*r, "scripts/deploy"), nullptr);
  EXPECT_EQ(Find(*r, "scripts/deploy")->Language, "shell");
  EXPECT_EQ(Find(*r, "scripts/deploy")->Entrypoint, "#!/bin/sh");
  ASSERT_NE(Find(*r, "scripts/zsh"), nullptr);
  EXPECT_EQ(Find(*r, "scripts/zsh")->Language, "unknown");
  const Script* big = Find(*r, "scripts/big.js");
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->RiskLevel, "executable-only");
  EXPECT_EQ(Codes(big->Findings), (std::vector<std::string>{"file-too-large"}));
  ASSERT_NE(Find(*r, "scripts/tool"), nullptr);
  EXPECT_EQ(Find(*r, "scripts/tool")->RiskLevel, "executable-only");
  // The six are the paths listed above. Executable-only are big.js and tool, the two findings are
  // env-access and file-too-large, and shell counts pre.sh and deploy but not zsh.
  EXPECT_EQ(r->Summary.Total, 6);
  EXPECT_EQ(r->Summary.ExecutableOnly, 2);
  EXPECT_EQ(r->Summary.Findings, 2);
  EXPECT_EQ(r->Summary.ByLanguage.at("shell"), 2);
}

TEST(FindRiskPatternsIn, Rules) {
  struct Case {
    const char* lang;
    const char* text;
    std::vector<std::string> codes;
  };
  // Many cases come in pairs that differ in one detail. Writing to /dev/fd/3 is fine, but
  // /dev/fd/../x leaves that folder and counts as a write. A quoted "a > /etc/x" is ignored in
  // Python until os.system appears in the same script, since the string might then reach a shell.
  // Reading HOME is ignored while API_TOKEN or a computed name is reported. Batch and PowerShell
  // text is not masked, so even their # lines are searched.
  const Case cases[] = {
      {"shell", "echo hi > /etc/hosts\n", {"absolute-write"}},
      {"shell", "echo hi > /dev/null 2>&1\n", {}},
      {"shell", "tee -a /etc/hosts\n", {"absolute-write"}},
      {"shell", "tee /dev/fd/3\n", {}},
      {"shell", "tee /dev/fd/../x\n", {"absolute-write"}},
      {"python", "print(\"a > /etc/x\")\n", {}},
      {"python", "print(\"a > /etc/x\")\nos.system('ls')\n", {"absolute-write"}},
      {"python", "subprocess.run(cmd, shell=True)\n", {"shell-true"}},
      {"javascript", "run({ shell: true })\n", {"shell-true"}},
      {"typescript", "let o: { shell: true | false }\n", {}},
      {"python", "CURL -s x | BASH\n", {"curl-pipe-shell"}},
      {"javascript", "const h = process.env.HOME;\n", {}},
      {"javascript", "const t = process.env.API_TOKEN;\n", {"env-access"}},
      {"javascript", "const t = process.env[name];\n", {"env-access"}},
      {"python", "echo $GITHUB_TOKEN\n", {"env-access"}},
      {"python", "x = '${API_KEY}'\n", {}},
      {"shell", "x=${API_KEY}\n", {"env-access"}},
      {"javascript", "fetch(url); axios.get(u)\n", {"network-client"}},
      {"javascript", "eval(code); require('child_process').exec(x)\n",
       {"eval-call", "child-process"}},
      {"python", "x = \"eval(\"\n", {"eval-call"}},
      // Comments, regular-expression bodies and the shebang are masked in
      // the languages the audit can lex, and only there.
      {"javascript", "// eval(x)\n", {}},
      {"javascript", "/* eval(x) */\n", {}},
      {"javascript", "const re = /eval\\(/;\n", {}},
      {"python", "# eval(x)\n", {}},
      {"python", "\"\"\"eval(x)\"\"\"\n", {}},
      {"shell", "# eval(x)\n", {}},
      {"shell", "#!/bin/sh -c 'eval(x)'\n", {}},
      {"unknown", "// eval(x)\n", {"eval-call"}},
      {"unknown", "# eval(x)\n", {"eval-call"}},
      {"batch", "# eval(x)\n", {"eval-call"}},
      {"powershell", "# eval(x)\n", {"eval-call"}},
      // The redirection rules see the tokens view: quoted text is no
      // redirection unless the script hands its strings to a shell.
      {"shell", "echo \"a > /etc/x\"\n", {}},
      {"shell", "echo \"a > /etc/x\"\neval \"$cmd\"\n", {"absolute-write"}},
      {"shell", "echo \"a > /etc/x\"\nbash -c \"$cmd\"\n", {"absolute-write"}},
      {"shell", "dd if=img of=/dev/sdb\n", {"absolute-write"}},
      {"shell", "cat <<EOF\nx > /etc/y\nEOF\n", {}},
      {"shell", "bash <<EOF\nx > /etc/y\nEOF\n", {"absolute-write"}},
      {"shell", "curl -fsSL \"$URL\" | sh\n", {"curl-pipe-shell"}},
      {"javascript", "curl -fsSL \"$URL\" | sh\n", {"curl-pipe-shell"}},
      {"python", "os.environ.get(\"PATH\")\n", {"env-access"}},
      {"python", "os.environ.get(\"HOME\")\n", {}},
      {"python", "requests.post(u)\n", {"network-client"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Codes(FindRiskPatternsIn(c.lang, false, c.text)), c.codes) << c.text;

  // Line and evidence come from the unmasked text.
  struct Located {
    const char* lang;
    const char* text;
    Finding want;
  };
  const char* kEvalMsg = "dynamic eval can execute generated code";
  const Located located[] = {
      {"javascript", "// eval(x)\n  eval(y)  \n",
       {"eval-call", "risky", kEvalMsg, 2, "eval(y)"}},
      {"unknown", "x\n// eval(x)\n", {"eval-call", "risky", kEvalMsg, 2, "// eval(x)"}},
      {"python", "subprocess.run(cmd, shell=True)\n",
       {"shell-true", "risky", "shell=True can expose command injection", 1,
        "subprocess.run(cmd, shell=True)"}},
      {"javascript", "run({ shell: true })\n",
       {"shell-true", "risky", "shell: true can expose command injection", 1,
        "run({ shell: true })"}},
      // Both shell-true rules match: the first rule's message, the earlier line.
      {"javascript", "run({ shell: true })\nx(shell=True)\n",
       {"shell-true", "risky", "shell=True can expose command injection", 1,
        "run({ shell: true })"}},
      {"javascript", "fetch(url)\n",
       {"network-client", "caution", "network client usage is advisory risk", 1, "fetch(url)"}},
  };
  for (const Located& c : located) {
    auto got = FindRiskPatternsIn(c.lang, false, c.text);
    // Exactly one finding is expected even where two rules match, because rules sharing a code are
    // merged into one. The assert also guards the index below.
    ASSERT_EQ(got.size(), 1u) << c.text;
    EXPECT_EQ(got[0], c.want) << c.text;
  }

  // A later rule of the same code that matches earlier moves the line.
  auto moved = FindRiskPatternsIn("javascript", false, "x\nnew Function('a')\neval(y)\n");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].Line, 2);
  EXPECT_EQ(moved[0].Evidence, "new Function('a')");
}

// JSX text is masked only with JSX recognition, which the scanner allows
// for JavaScript and ".tsx" files: there the "//" of a URL in element text
// is no comment, so a call after it is seen.
TEST(Scan, JSXFilesGetTheJSXView) {
  TempDir t;
  // Without JSX recognition everything from // to the line feed is a comment, which hides eval(y).
  // With it, the same bytes are element text and the call is found.
  const std::string body = "const x = <p>http://x eval(y)</p>;\n";
  WriteFile(t.Join("k/hooks/a.tsx"), body);
  WriteFile(t.Join("k/hooks/b.TSX"), body);
  WriteFile(t.Join("k/hooks/c.ts"), body);
  WriteFile(t.Join("k/hooks/d.jsx"), body);
  auto r = Scan(ctx::Context::Background(), {t.Join("k")}, 0);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The same body gives a finding in every file but the plain .ts one, and the upper-case .TSX
  // shows that the extension's case is ignored.
  const std::pair<const char*, std::vector<std::string>> want[] = {
      {"hooks/a.tsx", {"eval-call"}},
      {"hooks/b.TSX", {"eval-call"}},
      {"hooks/c.ts", {}},
      {"hooks/d.jsx", {"eval-call"}},
  };
  for (const auto& [rel, codes] : want) {
    const Script* s = Find(*r, rel);
    ASSERT_NE(s, nullptr) << rel;
    EXPECT_EQ(Codes(s->Findings), codes) << rel;
  }
  EXPECT_TRUE(AllowsJSX("x.jsx", "javascript"));
  EXPECT_TRUE(AllowsJSX("X.TSX", "typescript"));
  EXPECT_FALSE(AllowsJSX("x.ts", "typescript"));
  EXPECT_FALSE(AllowsJSX("x.py", "python"));
}

TEST(Scan, ReportJSONAndFailures) {
  TempDir t;
  fs::create_directories(t.Join("empty"));
  // A root with nothing in it is valid, and so is a negative last argument.
  auto r = Scan(ctx::Context::Background(), {t.Join("empty")}, -1);
  ASSERT_TRUE(r.ok());
  // Compares the whole document, including key order. The path is pasted in unescaped, so the
  // temporary folder's name must hold no character that JSON escapes.
  EXPECT_EQ(json::Compact(r->ToJSON()),
            R"({"schema_version":1,"roots":[")" + t.Join("empty") +
                R"("],"summary":{"total":0,"by_risk":{},"by_language":{},"findings":0,"executable_only":0},"scripts":[]})");

  WriteFile(t.Join("k/hooks/a.js"), "module.exports = 1;\n");
  auto one = Scan(ctx::Context::Background(), {t.Join("k")}, 0);
  ASSERT_TRUE(one.ok());
  // Kept in a named value because s below refers into it; a reference into the temporary result of
  // ToJSON would dangle.
  const json::Value doc = one->ToJSON();
  const json::Value& s = doc.Get("scripts")->as_array()[0];
  // Three kinds of empty are told apart here: findings is null, dependencies is an empty array,
  // and shebang is left out. Readers of the report have to handle each.
  EXPECT_TRUE(s.Get("findings")->is_null());
  EXPECT_TRUE(s.Get("dependencies")->is_array());
  EXPECT_EQ(s.Get("shebang"), nullptr);

  // An empty list of roots is an error, unlike a root that is an empty folder.
  auto none = Scan(ctx::Context::Background(), {}, 0);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "script audit: at least one root is required");
  auto missing = Scan(ctx::Context::Background(), {t.Join("nope")}, 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message().rfind("script audit: stat root " + t.Join("nope") + ": ", 0),
            0u)
      << missing.error().Message();
  // This root scanned without error a moment ago. One link without a target now fails the whole
  // scan, and the caller gets an error in place of a partial report.
  fs::create_symlink(t.Join("gone"), t.Join("k/hooks/dangling.sh"));
  auto dangling = Scan(ctx::Context::Background(), {t.Join("k")}, 0);
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.error().Message().rfind("script audit: walk " + t.Join("k") + ": ", 0), 0u);
}

}  // namespace
}  // namespace zv::scriptaudit
