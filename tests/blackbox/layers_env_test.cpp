// The layering check's environment rule: only platform/env and
// platform/userenv read the process environment themselves; a raw getenv
// anywhere else in src/ fails with its file and line, while calls of the
// same name on an object, and mentions in comments and strings, pass.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/testenv.h"

namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

struct Check {
  int code = -1;
  std::string output;
};

Check RunCheck(const std::string& root) {
  const std::string cmd = "python3 '" + zv::testing::SourceDir() +
                          "/scripts/check-layers.py' --root '" + root + "' 2>&1";
  Check c;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return c;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) c.output.append(buf, n);
  int status = ::pclose(f);
  c.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return c;
}

// The environment's own packages read it; the rest go through them, and
// may name getenv where it is not a read of the environment.
void WriteTree(const TempDir& t) {
  WriteFile(t.Join("docs/ARCHITECTURE.md"), "# x\n");
  WriteFile(t.Join("src/platform/env/env.cpp"),
            "#include <cstdlib>\nconst char* v = std::getenv(\"HOME\");\n");
  WriteFile(t.Join("src/platform/userenv/userenv.cpp"), "const char* v = ::getenv(\"HOME\");\n");
  WriteFile(t.Join("src/commands/setupcmd/detect.cpp"),
            "// std::getenv(\"X\") is not called here\n"
            "auto a = this->getenv(name);\n"
            "auto b = deps.getenv(\"PATH\");\n"
            "const char* s = \"getenv(\";\n"
            "/* secure_getenv( */ int c = 0;\n");
}

TEST(LayeringCheck, RawEnvironmentReadsOutsideTheEnvironmentPackagesFail) {
  struct Case {
    std::string file, text, message;
  };
  const std::vector<Case> cases = {
      {"src/platform/fsutil/tempdir.cpp", "#include <cstdlib>\n\nauto t = std::getenv(\"TMPDIR\");\n",
       "src/platform/fsutil/tempdir.cpp:3: reads the environment with std::getenv"},
      {"src/adapters/codex/home.cpp", "auto h = ::getenv(\"CODEX_HOME\");\n",
       "src/adapters/codex/home.cpp:1: reads the environment with ::getenv"},
      {"src/commands/kitcmd/paths.h", "inline auto k = secure_getenv (\"K\");\n",
       "src/commands/kitcmd/paths.h:1: reads the environment with secure_getenv"},
      {"src/core/kitloader/loader.cpp", "int x; auto v = getenv(\"ZOLVANE_HOME\");  // here\n",
       "src/core/kitloader/loader.cpp:1: reads the environment with getenv"},
  };
  for (const Case& c : cases) {
    TempDir t;
    WriteTree(t);
    Check before = RunCheck(t.path());
    ASSERT_EQ(before.code, 0) << before.output;
    WriteFile(t.Join(c.file), c.text);
    Check r = RunCheck(t.path());
    EXPECT_EQ(r.code, 1) << c.file << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.file << "\n" << r.output;
  }
}

}  // namespace
