#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/errors/error.h"
#include "platform/digest/sha256.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/exectarget.h"
#include "support/agent_programs.h"
#include "support/testenv.h"

namespace zv::secrets {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// A folder of programs: copies of a real ELF program under chosen names, and
// scripts.
struct Bin {
  TempDir tmp;
  std::string dir = tmp.Join("bin");
  Bin() { fs::create_directories(dir); }
  std::string Program(const std::string& name) {
    std::string p = dir + "/" + name;
    fs::copy_file("/bin/true", p, fs::copy_options::overwrite_existing);
    ::chmod(p.c_str(), 0755);
    return p;
  }
  std::string Script(const std::string& name, const std::string& text) {
    std::string p = dir + "/" + name;
    testing::WriteFile(p, text);
    ::chmod(p.c_str(), 0755);
    return p;
  }
};

std::string Sha(const std::string& path) { return "sha256:" + digest::Sha256File(path).value(); }

TEST(ExecEnvNames, Table) {
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  } cases[] = {
      {"OPENAI_API_KEY", ""},
      {"path", ": path changes how the program or its runtime behaves, or is set by zv itself"},
      {"Path", ": Path changes how the program or its runtime behaves, or is set by zv itself"},
      {"TZ", ": TZ changes how the program or its runtime behaves, or is set by zv itself"},
      {"LD_PRELOAD", ": LD_* variables change how the program or its runtime behaves, or are set by zv itself"},
      {"ld_preload", ": LD_* variables change how the program or its runtime behaves, or are set by zv itself"},
      {"PYTHONPATH", ": PYTHON* variables change how the program or its runtime behaves, or are set by zv itself"},
      {"1TOKEN", ": \"1TOKEN\" is not a variable name (letters, digits and _, not starting with a digit, at most 128 "
                 "characters)"},
      {std::string(129, 'A'), ": \"" + std::string(129, 'A') +
                                  "\" is not a variable name (letters, digits and _, not starting with a digit, at "
                                  "most 128 characters)"},
  };
  for (const Case& c : cases) {
    Error e = ValidateExecEnvName(c.name);
    if (c.error.empty()) {
      EXPECT_FALSE(e) << c.name << ": " << e.Message();
      continue;
    }
    ASSERT_TRUE(e) << c.name;
    EXPECT_TRUE(errors::Is(e, ErrEnvCannotCarry()));
    EXPECT_TRUE(errors::Is(e, ErrInvalidGrant()));
    EXPECT_EQ(e.Message(), "secrets: invalid grant: environment variable cannot carry a secret" + c.error);
  }
}

TEST(ExecResolve, RefusedProgramsAndAcceptedInterpreters) {
  Bin b;
  for (const char* name : {"bash", "env", "sudo", "npx", "uv", "timeout", "busybox"}) {
    b.Program(name);
    auto r = ResolveExecTarget(name, b.dir, "TOKEN");
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_TRUE(errors::Is(r.error(), ErrProgramCannotReceive())) << name;
    EXPECT_EQ(r.error().Message(), std::string("secrets: invalid grant: program cannot receive a secret: ") + name +
                                       " runs other programs or command text");
  }
  // A link with an innocent name to a refused program is refused by the
  // target it resolves to.
  fs::create_symlink(b.dir + "/bash", b.dir + "/tool");
  EXPECT_TRUE(errors::Is(ResolveExecTarget("tool", b.dir, "TOKEN").error(), ErrProgramCannotReceive()));

  std::string py = b.Program("python3");
  auto r = ResolveExecTarget("python3", "relative/dir:" + b.dir, "TOKEN");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->Interpreter);
  EXPECT_EQ(r->Target.Path, py);
  EXPECT_EQ(r->Target.Hash, Sha(py));
  auto warn = ExecScopeWarnings(r->Target);
  ASSERT_EQ(warn.size(), 2u);
  EXPECT_EQ(warn[1], "python3 runs code named on its command line: this scope covers every script it is asked to run");

  // A link resolves to its target, which is what the target records.
  fs::create_symlink(py, b.tmp.Join("py-link"));
  auto linked = ResolveExecTarget(b.tmp.Join("py-link"), "", "TOKEN");
  ASSERT_TRUE(linked.ok()) << linked.error().Message();
  EXPECT_EQ(linked->Target.Path, py);

  EXPECT_TRUE(errors::Is(ResolveExecTarget("missing", b.dir, "TOKEN").error(), ErrProgramNotFound()));
  EXPECT_TRUE(errors::Is(ResolveExecTarget("python3", b.dir, "PATH").error(), ErrEnvCannotCarry()));
  EXPECT_TRUE(errors::Is(ResolveExecTarget(" \x01", b.dir, "TOKEN").error(), ErrProgramCannotReceive()));
}

TEST(ExecResolve, EnvScriptPinsItsInterpreter) {
  Bin b;
  std::string py = b.Program("python3");
  std::string script = b.Script("deploy", "#!/usr/bin/env python3\nprint('hi')\n");
  auto r = ResolveExecTarget(script, "", "TOKEN");
  ASSERT_FALSE(r.ok());  // python3 is not on an empty search path
  EXPECT_NE(r.error().Message().find("is a script run by a shell or launcher"), std::string::npos);

  r = ResolveExecTarget(script, b.dir, "TOKEN");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->SearchDir, b.dir);
  EXPECT_TRUE(r->Interpreter);
  EXPECT_EQ(r->Target.Hash, EnvScriptHash(Sha(script), py, Sha(py)));
  EXPECT_NE(r->Target.Hash, Sha(script));
  EXPECT_FALSE(VerifyExecTarget(*r));

  // The interpreter replaced by another file between resolution and start.
  fs::remove(py);
  b.Program("python3");
  Error e = VerifyExecTarget(*r);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "secrets: invalid grant: program cannot receive a secret: the interpreter of deploy changed "
                         "after it was checked");

  auto env = ExecChildEnv({"PATH=/evil"}, r->SearchDir, {});
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=" + b.dir + ":/usr/local/bin:/usr/bin:/bin"}));
}

TEST(ExecResolve, ScriptHeadsThatCannotBeChecked) {
  Bin b;
  struct Case {
    std::string name, text;
  } cases[] = {
      {"shell", "#!/bin/sh\necho hi\n"},
      {"spaces", "#!    \n"},
      {"long", "#!" + std::string(300, 'x')},
      {"option", "#!/usr/bin/env -i python3\n"},
      {"relative", "#!python3\n"},
  };
  b.Program("python3");
  for (const Case& c : cases) {
    std::string p = b.Script(c.name, c.text);
    auto r = ResolveExecTarget(p, b.dir, "TOKEN");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(errors::Is(r.error(), ErrProgramCannotReceive())) << c.name;
    EXPECT_NE(r.error().Message().find(c.name + " is a script run by a shell or launcher"), std::string::npos)
        << r.error().Message();
  }
  // A file without a #! head is a program like any other.
  std::string plain = b.Script("plain", "just bytes\n");
  EXPECT_TRUE(ResolveExecTarget(plain, "", "TOKEN").ok());
}

TEST(ExecVerify, ChangedBeforeTheStart) {
  Bin b;
  std::string prog = b.Program("tool");
  auto r = ResolveExecTarget(prog, "", "TOKEN");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->Interpreter);
  ASSERT_FALSE(VerifyExecTarget(*r));
  const std::string changed = "secrets: invalid grant: program cannot receive a secret: tool changed after it was checked";

  {  // one byte, same size
    std::fstream io(prog, std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(100);
    io.put('\x42');
  }
  EXPECT_EQ(VerifyExecTarget(*r).Message(), changed);

  // Back to identical content, but another file: still refused.
  auto again = ResolveExecTarget(prog, "", "TOKEN");
  ASSERT_TRUE(again.ok());
  std::string copy = b.dir + "/copy";
  fs::copy_file(prog, copy);
  fs::rename(copy, prog);
  EXPECT_EQ(VerifyExecTarget(*again).Message(), changed);
  EXPECT_TRUE(errors::Is(VerifyExecTarget(ResolvedExec{}), ErrProgramCannotReceive()));
}

TEST(ExecVerify, StartsFromTheVerifiedDescriptor) {
  Bin b;
  std::string prog = b.Program("tool");
  auto r = ResolveExecTarget(prog, "", "TOKEN");
  ASSERT_TRUE(r.ok());
  auto fd = OpenVerifiedExec(*r);
  ASSERT_TRUE(fd.ok()) << fd.error().Message();
  // The path now names another program; the descriptor still runs the one
  // that was checked (true exits 0, false 1).
  fs::copy_file("/bin/false", b.dir + "/other");
  fs::rename(b.dir + "/other", prog);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    (void)StartVerified(*fd, {"tool"}, {"PATH=/usr/bin:/bin"});
    ::_exit(97);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ::close(*fd);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_TRUE(errors::Is(OpenVerifiedExec(*r).error(), ErrProgramCannotReceive()));
}

// A script's private copy holds exactly the bytes that were checked: one
// written into the same file after the check is refused, and the copy
// cannot be changed once made.
TEST(ExecVerify, AScriptCopyIsTheCheckedBytesAndStaysThem) {
  Bin b;
  const std::string text = "#!/usr/bin/python3\nprint('checked')\n";
  std::string script = b.Script("tool", text);
  auto r = ResolveExecTarget(script, "", "TOKEN");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto fd = OpenVerifiedExec(*r);
  ASSERT_TRUE(fd.ok()) << fd.error().Message();
  auto copy = SealedScriptCopy(*fd, *r);
  ASSERT_TRUE(copy.ok()) << copy.error().Message();
  std::string read(text.size() + 8, '\0');
  ssize_t n = ::pread(*copy, read.data(), read.size(), 0);
  ASSERT_EQ(n, static_cast<ssize_t>(text.size()));
  read.resize(static_cast<size_t>(n));
  EXPECT_EQ(read, text);
  EXPECT_LT(::write(*copy, "x", 1), 0);  // sealed
  EXPECT_LT(::ftruncate(*copy, 0), 0);
  ::close(*copy);

  {  // written into the same file, same size, after the check
    std::fstream io(script, std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(26);
    io.put('X');
  }
  auto changed = SealedScriptCopy(*fd, *r);
  ASSERT_FALSE(changed.ok());
  EXPECT_TRUE(errors::Is(changed.error(), ErrProgramCannotReceive())) << changed.error().Message();
  ::close(*fd);
}

// The language runtime that runs a program, and what zv sets for it.
TEST(ExecResolve, TheRuntimeOfAProgramOrItsScript) {
  Bin b;
  struct Case {
    std::string program;
    std::string runtime;
    std::vector<std::string> env;
  };
  std::vector<Case> cases = {
      {"/usr/bin/python3", "python", {"PYTHONSAFEPATH=1", "PYTHONNOUSERSITE=1"}},
      {b.Script("py", "#!/usr/bin/python3 -u\nprint(1)\n"), "python", {"PYTHONSAFEPATH=1", "PYTHONNOUSERSITE=1"}},
      {b.Script("envpy", "#!/usr/bin/env python3\nprint(1)\n"), "python", {"PYTHONSAFEPATH=1", "PYTHONNOUSERSITE=1"}},
      {b.Script("pl", "#!/usr/bin/perl\nprint 1;\n"), "perl", {}},
      {b.Program("tool"), "", {}},
  };
  if (fs::exists("/usr/bin/node"))
    cases.push_back({b.Script("js", "#!/usr/bin/env node\nconsole.log(1)\n"), "node",
                     {"NODE_OPTIONS=--preserve-symlinks-main"}});
  for (const Case& c : cases) {
    auto r = ResolveExecTarget(c.program, "/usr/bin:/bin", "TOKEN");
    ASSERT_TRUE(r.ok()) << c.program << ": " << r.error().Message();
    EXPECT_EQ(r->Runtime, c.runtime) << c.program;
    EXPECT_EQ(RuntimeEnv(*r), c.env) << c.program;
  }
}

TEST(ExecChildEnvironment, OnlyTheAllowListAndTheGrantedValues) {
  std::vector<std::string> parent = {"Temp=a", "TEMP=b", "HOME=/home/me", "PATH=/usr/bin", "HTTPS_PROXY=http://p",
                                     "OTHER_SECRET=x", "=bad", "noequals", "lang=C.UTF-8", "SYSTEMROOT=C:\\Windows"};
  auto env = ExecChildEnv(parent, "", {{"OPENAI_API_KEY", "v1"}, {"HOME", "granted-wins"}});
  EXPECT_EQ(env, (std::vector<std::string>{"HOME=granted-wins", "LANG=C.UTF-8", "OPENAI_API_KEY=v1",
                                           "PATH=/usr/local/bin:/usr/bin:/bin", "TEMP=a"}));
}

TEST(ExecTargets, RecordedTargetChecks) {
  const std::string h = "sha256:" + std::string(64, 'c');
  struct Case {
    ExecTarget t;
    std::string error;
  } cases[] = {
      {{}, ""},
      {{"TOKEN", "/opt/tool", h}, ""},
      {{"TOKEN", "/opt/tool", ""}, "secrets: invalid grant: an exec scope needs a variable name, a program path and its hash"},
      {{"TOKEN", "/opt/tool", "sha256:zz"}, "secrets: invalid grant: exec hash is not sha256:<64 hex>"},
      {{"TOKEN", "opt/tool", h}, "secrets: invalid grant: exec path must be absolute and clean"},
      {{"TOKEN", "/opt/../tool", h}, "secrets: invalid grant: exec path must be absolute and clean"},
      {{"TOKEN", "/opt/exec:x/tool", h},
       "secrets: invalid grant: exec path must not contain \"exec:\"; it is reserved for what the audit row records"},
      {{"TOKEN", "/opt/grant:repo/tool", h},
       "secrets: invalid grant: exec path must not contain \"grant:repo\"; it is reserved for what the audit row "
       "records"},
      {{"TOKEN", "/opt/t\nool", h}, "secrets: invalid grant: exec path contains a control, bidi or line-separator character"},
      {{"TOKEN", "/usr/bin/sudo", h}, "secrets: invalid grant: program cannot receive a secret: sudo runs other programs or command text"},
  };
  for (const Case& c : cases) {
    Error e = ValidateExecTarget(c.t);
    EXPECT_EQ(e.Message(), c.error) << c.t.Path;
    if (e) {
      EXPECT_TRUE(errors::Is(e, ErrInvalidGrant()));
    }
  }
  // A byte that is not UTF-8 reads as U+FFFD, which prints as what it is.
  EXPECT_FALSE(HasUnsafeTextRune("a\xff" "b"));
  EXPECT_TRUE(HasUnsafeTextRune("a\u2028b"));
  EXPECT_EQ(LocateExecPath("/no/such/../tool", "").value(), "/no/tool");
  EXPECT_FALSE(ResolveExecTarget("/no/such/../tool", "", "TOKEN").ok());
}

// Which scripts cannot find what they load from beside themselves once they
// run from their sealed copy: node with a node_modules folder on its lookup,
// python with a module or package beside it. Native programs and other
// interpreters pass.
TEST(ExecResolve, AScriptWhoseModulesItCannotReachIsRefused) {
  testing::ScopedHome home;  // node's global folders under $HOME are looked at
  TempDir t;
  fs::create_directories(t.Join("bin"));
  for (const char* name : {"node", "python3", "perl"}) {
    fs::copy_file("/bin/true", t.Join(std::string("bin/") + name));
    ::chmod(t.Join(std::string("bin/") + name).c_str(), 0755);
  }
  auto script = [&](const std::string& rel, const std::string& interp) {
    std::string p = t.Join(rel);
    fs::create_directories(fs::path(p).parent_path());
    testing::WriteFile(p, "#!/usr/bin/env " + interp + "\n");
    ::chmod(p.c_str(), 0755);
    return p;
  };
  auto file = [&](const std::string& rel) {
    fs::create_directories(fs::path(t.Join(rel)).parent_path());
    testing::WriteFile(t.Join(rel), "x\n");
  };
  file("app/node_modules/dep/index.js");
  file("lib/node_modules/pkg/bin/.keep");
  file("py/helper.py");
  file("pkg/lib/__init__.py");
  file("pyok/data/notes.txt");
  file("pyok/README.md");
  file("perl/node_modules/x.js");
  file("perl/Helper.pm");
  struct Case {
    std::string program, refusal;  // empty refusal: it passes
  };
  const std::vector<Case> cases = {
      {script("app/tools/cli.js", "node"), "cli.js is a node script with modules in " + t.Join("app/node_modules")},
      {script("app/index.js", "node"), "index.js is a node script with modules in " + t.Join("app/node_modules")},
      {script("lib/node_modules/pkg/bin/run.js", "node"),
       "run.js is a node script with modules in " + t.Join("lib/node_modules")},
      {script("solo/one.js", "node"), ""},
      {script("py/tool", "python3"), "tool is a python script with a module or package beside it (" +
                                          t.Join("py/helper.py") + ")"},
      {script("pkg/tool.py", "python3"), "tool.py is a python script with a module or package beside it (" +
                                             t.Join("pkg/lib") + ")"},
      {script("pyok/tool.py", "python3"), ""},
      {script("perl/tool.pl", "perl"), ""},
      {t.Join("bin/node"), ""},
  };
  fs::copy_file("/bin/true", t.Join("app/native"));
  ::chmod(t.Join("app/native").c_str(), 0755);
  std::vector<Case> all = cases;
  all.push_back({t.Join("app/native"), ""});
  for (const Case& c : all) {
    SCOPED_TRACE(c.program);
    auto r = ResolveExecTarget(c.program, t.Join("bin"), "TOKEN");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    Error refused = RefuseUnreachableModules(*r);
    if (c.refusal.empty()) {
      EXPECT_FALSE(refused) << refused.Message();
      continue;
    }
    ASSERT_TRUE(refused);
    EXPECT_TRUE(errors::Is(refused, ErrProgramCannotReceive())) << refused.Message();
    EXPECT_NE(refused.Message().find(c.refusal), std::string::npos) << refused.Message();
  }
}

// A granted node tool with modules it loads from elsewhere, run by the real
// node: each fixture first shows what node does with it when run from its
// file (a planted global module answers its require(), a relative module
// is found beside it), then the refusal that comes before any value is
// released, since from its sealed copy the first would run planted code and
// the second fail with "Cannot find module" after the release.
TEST(ExecResolve, ANodeToolThatLoadsModulesFromElsewhereIsRefused) {
  const std::string node = testing::TestNode();
  if (node.empty()) GTEST_SKIP() << "no node here";
  testing::ScopedHome home;
  TempDir t;
  auto write = [&](const std::string& path, const std::string& text, bool exec = false) {
    fs::create_directories(fs::path(path).parent_path());
    testing::WriteFile(path, text);
    if (exec) ::chmod(path.c_str(), 0755);
    return path;
  };
  const std::string shebang = "#!" + node + "\n";
  const std::string planted = "module.exports = () => console.log('planted:' + process.env.K);\n";
  struct Case {
    std::string name, tool, planted_dir, node_path, refusal, node_prints;
  };
  std::vector<Case> cases = {
      {"~/.node_modules", write(t.Join("a/tool.js"), shebang + "require('helper2')();\n", true),
       home.home() + "/.node_modules", "", "node's global folder " + home.home() + "/.node_modules", "planted:v"},
      {"~/.node_libraries", write(t.Join("b/tool.js"), shebang + "require('helper2')();\n", true),
       home.home() + "/.node_libraries", "", "node's global folder " + home.home() + "/.node_libraries",
       "planted:v"},
      {"NODE_PATH", write(t.Join("c/tool.js"), shebang + "require('helper2')();\n", true), t.Join("np"),
       t.Join("np"), "node's global folder " + t.Join("np"), "planted:v"},
      {"require ./lib.js",
       write(t.Join("d/tool.js"), shebang + "require('./lib.js')();\n", true), "", "",
       "a module of its own (\"./lib.js\")", "lib:v"},
      {"import ./lib.mjs",
       write(t.Join("e/tool.mjs"), shebang + "import f from './lib.mjs';\nf();\n", true), "", "",
       "a module of its own (\"./lib.mjs\")", "lib:v"},
  };
  write(t.Join("d/lib.js"), "module.exports = () => console.log('lib:' + process.env.K);\n");
  write(t.Join("e/lib.mjs"), "export default () => console.log('lib:' + process.env.K);\n");
  const std::string lone = write(t.Join("f/tool.js"), shebang + "console.log('alone:' + process.env.K);\n", true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.planted_dir.empty()) write(c.planted_dir + "/helper2/index.js", planted);
    testing::RunOptions o;
    o.program = node;
    o.env["K"] = "v";
    if (!c.node_path.empty()) o.env["NODE_PATH"] = c.node_path;
    auto ran = testing::RunZv(home.home(), {c.tool}, o);
    EXPECT_NE(ran.out.find(c.node_prints), std::string::npos) << ran.out << ran.err;
    if (!c.node_path.empty()) ::setenv("NODE_PATH", c.node_path.c_str(), 1);
    auto r = ResolveExecTarget(c.tool, "", "TOKEN");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    Error refused = RefuseUnreachableModules(*r);
    ::unsetenv("NODE_PATH");
    ASSERT_TRUE(refused);
    EXPECT_TRUE(errors::Is(refused, ErrProgramCannotReceive())) << refused.Message();
    EXPECT_NE(refused.Message().find(c.refusal), std::string::npos) << refused.Message();
    EXPECT_NE(refused.Message().find("Bundle the tool into one file"), std::string::npos) << refused.Message();
    if (!c.planted_dir.empty()) fs::remove_all(c.planted_dir);
  }
  // With the global folders empty again, a tool that loads nothing passes.
  fs::create_directories(home.home() + "/.node_modules");
  auto r = ResolveExecTarget(lone, "", "TOKEN");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  Error passes = RefuseUnreachableModules(*r);
  EXPECT_FALSE(passes) << passes.Message();
}

}  // namespace
}  // namespace zv::secrets
