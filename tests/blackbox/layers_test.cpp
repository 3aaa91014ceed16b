// The layering check (scripts/check-layers.py): the source tree passes it,
// and a planted include that points up the layers, a new circle between
// packages of one area, and a listed circle that no longer exists each fail
// it with the file and line or packages named; a command that includes a
// runtime's internal header fails it too, unless the include is pending.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <utility>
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
  const std::string cmd = "python3 '" + zv::testing::SourceDir() + "/scripts/check-layers.py' --root '" + root +
                          "' 2>&1";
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

TEST(LayeringCheck, TheSourceTreePasses) {
  Check c = RunCheck(zv::testing::SourceDir());
  EXPECT_EQ(c.code, 0) << c.output;
  EXPECT_EQ(c.output, "");
}

// A small tree: a base package, a runtime package that includes it, and
// the known-cycles list naming one circle in commands.
void WriteTree(const TempDir& t) {
  WriteFile(t.Join("src/base/strutil/strutil.h"), "#pragma once\n");
  WriteFile(t.Join("src/runtime/fsutil/file.cpp"), "#include \"base/strutil/strutil.h\"\n");
  WriteFile(t.Join("src/commands/kitcmd/kitcmd.cpp"), "#include \"commands/table/table.h\"\n");
  WriteFile(t.Join("src/commands/table/table.cpp"), "#include \"commands/kitcmd/kitcmd.h\"\n");
  WriteFile(t.Join("docs/ARCHITECTURE.md"),
            "# x\n\n## Known package cycles\n\n- `commands`: kitcmd, table: the table attaches "
            "the group.\n\n## Next\n");
}

TEST(LayeringCheck, PlantedFaultsFail) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"upward include",
       {{"src/base/strutil/up.cpp", "#include <string>\n#include \"runtime/fsutil/file.h\"\n"}},
       "src/base/strutil/up.cpp:2: base includes runtime/fsutil/file.h from the runtime layer"},
      {"sideways include", {{"src/core/kitloader/load.cpp", "#include \"cli/render/renderer.h\"\n"}},
       "core includes cli/render/renderer.h from the cli layer"},
      {"spaced directive", {{"src/adapters/codex/x.cpp", "  #  include \"commands/kitcmd/run.h\"\n"}},
       "adapters includes commands/kitcmd/run.h"},
      {"new circle",
       {{"src/runtime/lockhome/lock.cpp", "#include \"runtime/fsutil/file.h\"\n"},
        {"src/runtime/fsutil/lock.cpp", "#include \"runtime/lockhome/lock.h\"\n"}},
       "src/runtime: packages fsutil, lockhome include one another in a circle"},
      {"listed circle gone", {{"src/commands/table/table.cpp", "// nothing\n"}},
       "docs/ARCHITECTURE.md lists a cycle that is no longer there: - `commands`: kitcmd, table"},
  };
  for (const Case& c : cases) {
    TempDir t;
    WriteTree(t);
    Check before = RunCheck(t.path());
    ASSERT_EQ(before.code, 0) << c.name << "\n" << before.output;
    for (const auto& [file, text] : c.files) WriteFile(t.Join(file), text);
    Check r = RunCheck(t.path());
    EXPECT_EQ(r.code, 1) << c.name << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.name << "\n" << r.output;
  }
}

// A command reaches a runtime through the adapter framework only: the
// framework's and the shared packages' headers pass, a runtime's own header
// fails with the file and line, a pending include passes, and a pending
// entry whose include is gone fails.
TEST(LayeringCheck, CommandsIncludeNoRuntimeInternals) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    int code;
    std::string message;
  };
  const std::string pending = "scripts/command-includes-pending.txt";
  const std::vector<Case> cases = {
      {"framework and shared packages",
       {{"src/commands/kitcmd/ok.cpp",
         "#include \"adapters/adapter/behaviour.h\"\n#include \"adapters/writefamily/x.h\"\n"}},
       0,
       ""},
      {"runtime internal header",
       {{"src/commands/kitcmd/bad.cpp", "#include <string>\n#include \"adapters/pi/paths.h\"\n"}},
       1,
       "src/commands/kitcmd/bad.cpp:2: a command includes adapters/pi/paths.h, an internal header "
       "of the pi runtime"},
      {"runtime internal header in a header",
       {{"src/commands/kituninstall/x.h", "  #  include \"adapters/claude_code/context.h\"\n"}},
       1,
       "src/commands/kituninstall/x.h:1: a command includes adapters/claude_code/context.h"},
      {"a new runtime package",
       {{"src/commands/kitcmd/new.cpp", "#include \"adapters/newrt/emitter.h\"\n"}},
       1,
       "an internal header of the newrt runtime"},
      {"pending include",
       {{"src/commands/kitcmd/old.cpp", "#include \"adapters/codex/outputs.h\"\n"},
        {pending, "# why\nsrc/commands/kitcmd/old.cpp adapters/codex/outputs.h\n"}},
       0,
       ""},
      {"pending entry gone",
       {{"src/commands/kitcmd/old.cpp", "#include \"adapters/adapter/emit.h\"\n"},
        {pending, "src/commands/kitcmd/old.cpp adapters/codex/outputs.h\n"}},
       1,
       pending + " lists src/commands/kitcmd/old.cpp adapters/codex/outputs.h, which is no longer "
                 "included"},
  };
  for (const Case& c : cases) {
    TempDir t;
    WriteTree(t);
    for (const auto& [file, text] : c.files) WriteFile(t.Join(file), text);
    Check r = RunCheck(t.path());
    EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.name << "\n" << r.output;
  }
}

}  // namespace
