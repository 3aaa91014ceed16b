// The layering check (scripts/check-layers.py): the source tree passes it,
// and a planted include that points up the layers, a new circle between
// packages of one area, and a listed circle that no longer exists each fail
// it with the file and line or packages named; so do a runtime id literal
// outside the runtime table and its own adapter, and an entry of the id
// allowlist that nothing needs any more;
// and a command that includes a runtime's internal header fails it, unless
// the include is pending.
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

// extra: more arguments, already quoted.
Check RunCheck(const std::string& root, const std::string& extra = "") {
  const std::string cmd = "python3 '" + zv::testing::SourceDir() +
                          "/scripts/check-layers.py' --root '" + root + "' " + extra + " 2>&1";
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

// The id allowlist of a small tree, in place of the script's own (whose
// entries name the real tree's files).
std::string Allowlist(const TempDir& t) {
  return "--id-allowlist '" + t.Join("id-allowlist.tsv") + "'";
}

// A small tree: a base package, a platform package that includes it, and
// the known-cycles list naming one circle in commands.
void WriteTree(const TempDir& t) {
  WriteFile(t.Join("id-allowlist.tsv"), "");
  WriteFile(t.Join("src/base/strutil/strutil.h"), "#pragma once\n");
  WriteFile(t.Join("src/platform/fsutil/file.cpp"), "#include \"base/strutil/strutil.h\"\n");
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
       {{"src/base/strutil/up.cpp", "#include <string>\n#include \"platform/fsutil/file.h\"\n"}},
       "src/base/strutil/up.cpp:2: base includes platform/fsutil/file.h from the platform layer"},
      {"sideways include", {{"src/core/kitloader/load.cpp", "#include \"cli/render/renderer.h\"\n"}},
       "core includes cli/render/renderer.h from the cli layer"},
      {"spaced directive", {{"src/adapters/codex/x.cpp", "  #  include \"commands/kitcmd/run.h\"\n"}},
       "adapters includes commands/kitcmd/run.h"},
      {"new circle",
       {{"src/platform/lockhome/lock.cpp", "#include \"platform/fsutil/file.h\"\n"},
        {"src/platform/fsutil/lock.cpp", "#include \"platform/lockhome/lock.h\"\n"}},
       "src/platform: packages fsutil, lockhome include one another in a circle"},
      {"listed circle gone", {{"src/commands/table/table.cpp", "// nothing\n"}},
       "docs/ARCHITECTURE.md lists a cycle that is no longer there: - `commands`: kitcmd, table"},
      {"raw folder listing",
       {{"src/core/kitloader/scan.cpp",
         "// a directory_iterator named in a comment passes\n"
         "for (fs::recursive_directory_iterator it(d, ec); it != end; ++it) {}\n"}},
       "src/core/kitloader/scan.cpp:2: lists a folder with "
       "std::filesystem::recursive_directory_iterator"},
  };
  for (const Case& c : cases) {
    TempDir t;
    WriteTree(t);
    Check before = RunCheck(t.path(), Allowlist(t));
    ASSERT_EQ(before.code, 0) << c.name << "\n" << before.output;
    for (const auto& [file, text] : c.files) WriteFile(t.Join(file), text);
    Check r = RunCheck(t.path(), Allowlist(t));
    EXPECT_EQ(r.code, 1) << c.name << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.name << "\n" << r.output;
  }
}

// A small tree for the runtime id rule: the id constants, the table, a
// runtime's own adapter naming its id, one allowlisted literal, and text
// that only looks like ids (comments, compound names, a raw string, a
// quote in a character literal).
void WriteIdTree(const TempDir& t) {
  WriteFile(t.Join("src/platform/runtimeinfo/ids.h"),
            "inline constexpr std::string_view kAgy = \"agy\";\n"
            "inline constexpr std::string_view kClaudeCode = \"claude-code\";\n"
            "inline constexpr std::string_view kCodex = \"codex\";\n"
            "inline constexpr std::string_view kCursor = \"cursor\";\n"
            "inline constexpr std::string_view kDsh = \"dsh\";\n"
            "inline constexpr std::string_view kGrok = \"grok\";\n"
            "inline constexpr std::string_view kOmp = \"omp\";\n"
            "inline constexpr std::string_view kOpenCode = \"opencode\";\n"
            "inline constexpr std::string_view kPi = \"pi\";\n"
            "inline constexpr std::string_view kPortable = \"portable\";\n");
  WriteFile(t.Join("src/platform/runtimeinfo/runtimeinfo.cpp"),
            "auto a = {\"oh-my-pi\", \"grok build\"};\n");
  WriteFile(t.Join("src/adapters/builtin/builtin.cpp"), "Hooks h{.id = \"pi\"};\n");
  WriteFile(t.Join("src/adapters/pi/emitter.cpp"), "const char* kId = \"pi\";\n");
  WriteFile(t.Join("src/adapters/codexruntime/server.cpp"), "auto p = \"codex\";\n");
  WriteFile(t.Join("src/state/config/model.cpp"), "section(\"codex\");\n");
  WriteFile(t.Join("src/core/kitloader/load.cpp"),
            "// \"codex\" is named in a comment\n"
            "/* and \"pi\" in a block\n   comment */\n"
            "auto a = \"pi-subagents\", b = \"claude-code-plugin\", c = \"codex exec\";\n"
            "bool q(char c) { return c == '\"' || c == '\\''; }\n"
            "auto r = R\"x(\"codex\": {})x\";\n"
            "auto d = \"\\\"pi\\\"\";\n");
  WriteFile(t.Join("id-allowlist.tsv"),
            "src/state/config/model.cpp\tcodex\tthe config file's section key\n");
}

TEST(LayeringCheck, RuntimeIdLiterals) {
  {
    TempDir t;
    WriteIdTree(t);
    Check r = RunCheck(t.path(), Allowlist(t));
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.output, "");
  }
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"id outside the table",
       {{"src/insight/sessions/paging.cpp", "int x;\nif (source == \"codex\") return;\n"}},
       "src/insight/sessions/paging.cpp:2: runtime id \"codex\" as a string literal"},
      {"line counted past a block comment and a raw string",
       {{"src/core/projects/detect.cpp",
         "/* a\n b */ auto s = R\"(\n)\";\nauto id = \"claude-code\";\n"}},
       "src/core/projects/detect.cpp:4: runtime id \"claude-code\""},
      {"alias outside the table",
       {{"src/cli/app/prerun.cpp", "auto a = \"oh-my-pi\";\n"}},
       "src/cli/app/prerun.cpp:1: runtime id \"oh-my-pi\""},
      {"another runtime's id in an adapter",
       {{"src/adapters/omp/emitter.cpp", "auto p = \"pi\";\n"}},
       "src/adapters/omp/emitter.cpp:1: runtime id \"pi\""},
      {"id in the adapter framework",
       {{"src/adapters/framework/marker.cpp", "auto p = \"grok\";\n"}},
       "src/adapters/framework/marker.cpp:1: runtime id \"grok\""},
      {"allowlisted literal in another file",
       {{"src/state/config/other.cpp", "section(\"codex\");\n"}},
       "src/state/config/other.cpp:1: runtime id \"codex\""},
      {"allowlist entry no longer needed",
       {{"src/state/config/model.cpp", "section(kCodex);\n"}},
       "ID_ALLOWLIST entry src/state/config/model.cpp \"codex\" is no longer needed"},
      {"id constant the script does not know",
       {{"src/platform/runtimeinfo/ids.h",
         "inline constexpr std::string_view kNew = \"newrt\";\n"}},
       "runtime id \"newrt\" is missing from RUNTIME_IDS"},
      {"allowlist entry without a reason",
       {{"id-allowlist.tsv", "src/state/config/model.cpp\tcodex\t \n"}},
       "ID_ALLOWLIST entry src/state/config/model.cpp \"codex\" gives no reason"},
  };
  for (const Case& c : cases) {
    TempDir t;
    WriteIdTree(t);
    for (const auto& [file, text] : c.files) {
      const std::string path = t.Join(file);
      // ids.h gains a line; every other file is written whole.
      WriteFile(path, file.ends_with("ids.h") ? zv::testing::ReadFile(path) + text : text);
    }
    Check r = RunCheck(t.path(), Allowlist(t));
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
         "#include \"adapters/framework/behaviour.h\"\n#include \"adapters/writefamily/x.h\"\n"}},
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
       {{"src/commands/kitcmd/old.cpp", "#include \"adapters/framework/emit.h\"\n"},
        {pending, "src/commands/kitcmd/old.cpp adapters/codex/outputs.h\n"}},
       1,
       pending + " lists src/commands/kitcmd/old.cpp adapters/codex/outputs.h, which is no longer "
                 "included"},
  };
  for (const Case& c : cases) {
    TempDir t;
    WriteTree(t);
    for (const auto& [file, text] : c.files) WriteFile(t.Join(file), text);
    Check r = RunCheck(t.path(), Allowlist(t));
    EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.name << "\n" << r.output;
  }
}

}  // namespace
