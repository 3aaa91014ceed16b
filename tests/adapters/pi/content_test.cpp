// Rules, coding-level output styles, sidecars and runnable scripts as the
// Pi emitter places them.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "adapters/pi/emitter.h"
#include "adapters/pi/sidecars.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "pi_fixture.h"

namespace zv::pi {
namespace {

using testing::Bg;
using testing::Exists;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

// Ends at the exports key, so a test appends its entries indented by two spaces.
const std::string kHead = "name: demo\nversion: \"1.0.0\"\ndescription: demo\nexports:\n";

// Emit builds a new Emitter for each call, so a second emission in a test learns what the kit owns
// from the files on disk, not from the object.
class PiContentTest : public testing::PiFixture {
 protected:
  Result<framework::EmitReport> Emit(const framework::EmitRequest& req) {
    Emitter e;
    return e.Emit(Bg(), req);
  }
  static bool Has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }
  std::string rules() const { return project() + "/.pi/rules/"; }
};

// Shows how the installed name is formed: development-rules.md gains the zv-demo- prefix, a name
// that already has the prefix does not get it twice, and notes.txt ends up as zv-demo-notes.md.
TEST_F(PiContentTest, RulesLandInTheSharedRulesFolderUnderOwnedNames) {
  WriteKit("demo", {{"kit.yaml", kHead + "  rules:\n"
                                         "    - {path: rules/development-rules.md}\n"
                                         "    - {name: zv-demo-style, path: rules/style.md}\n"
                                         "    - {path: rules/notes.txt}\n"},
                    {"rules/development-rules.md", "Develop.\n"},
                    {"rules/style.md", "Style.\n"},
                    {"rules/notes.txt", "Notes.\n"}});
  Emitter e;
  auto prepared = e.Prepare(Bg(), Request("demo"));
  ASSERT_TRUE(prepared.ok()) << prepared.error().Message();
  auto roots = dynamic_cast<framework::PreparedOutputRoots*>(prepared->get())->OutputRoots();
  ASSERT_TRUE(roots.ok());
  // The prepared emission has to announce the rules folder as an output root before anything is
  // written there.
  EXPECT_TRUE(Has(*roots, project() + "/.pi/rules"));

  auto rep = Emit(Request("demo"));
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_EQ(ReadFile(rules() + "zv-demo-development-rules.md"), "Develop.\n");
  EXPECT_EQ(ReadFile(rules() + "zv-demo-style.md"), "Style.\n");
  EXPECT_EQ(ReadFile(rules() + "zv-demo-notes.md"), "Notes.\n");
  EXPECT_TRUE(Has(rep->NativePaths, rules() + "zv-demo-style.md"));
  // Rules are content the bridge would carry: its absence is worth a warning.
  bool warned = false;
  // rfind with position 0 is a starts-with test; the rest of the warning depends on which coverage
  // is lacking.
  for (const std::string& w : rep->Warnings) warned |= w.rfind("pi emitter: hook bridge not activated", 0) == 0;
  EXPECT_TRUE(warned);

  auto again = Emit(Request("demo"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->FilesWritten, 2);  // the index only
  // Files left unchanged are still reported, so NativePaths describes what the kit has installed
  // and not what this run wrote.
  EXPECT_TRUE(Has(again->NativePaths, rules() + "zv-demo-notes.md"));
}

// These kits hold nothing but kit.yaml. The named sources do not exist, so the expected messages
// also show that names and paths are judged before a missing file is reported.
TEST_F(PiContentTest, RuleAndStyleEntriesAreCheckedBeforeWriting) {
  struct Case {
    std::string exports;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"  rules:\n    - {name: Dev Rules, path: rules/a.md}\n",
       "pi emitter: rule name \"Dev Rules\" is not portable"},
      {"  rules:\n    - {path: rules/}\n",
       "pi emitter: rules must be individual Markdown files: \"rules/\""},
      {"  rules:\n    - {path: rules/a.md}\n    - {path: extra/a.md}\n",
       "pi emitter: rules \"a\" and \"a\" both resolve to \"zv-demo-a.md\""},
      {"  output-styles:\n    - {path: \"..\"}\n",
       "pi emitter: output-style path \"..\" escapes the extension root"},
      {"  output-styles:\n    - {path: a/coding-level-1-x.md}\n    - {path: b/coding-level-1-x.md}\n",
       "pi emitter: output-styles \"a/coding-level-1-x.md\" and \"b/coding-level-1-x.md\" both "
       "resolve to \"coding-level-1-x.md\""},
      {"  scripts:\n    - {path: scripts/a.js}\n    - {path: scripts/scripts/a.js}\n",
       "pi emitter: scripts \"scripts/a.js\" and \"scripts/scripts/a.js\" both resolve to \"a.js\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exports);
    // WriteKit replaces just the files it is given, so the tree is cleared to keep one case's kit
    // out of the next.
    std::filesystem::remove_all(kits());
    WriteKit("demo", {{"kit.yaml", kHead + c.exports}});
    auto rep = Emit(Request("demo"));
    ASSERT_FALSE(rep.ok());
    EXPECT_EQ(rep.error().Message(), c.want);
    // The project folder itself must not appear, which rules out even an empty folder left behind
    // by a refused emission.
    EXPECT_FALSE(Exists(project()));
  }
}

// A rule can be switched off by its installed name (zv-demo-a) or by its source stem (b). The key
// for styles is spelled output_styles, with an underscore, although the kit writes output-styles.
TEST_F(PiContentTest, DisabledKeysSwitchRulesAndStylesOff) {
  WriteKit("demo", {{"kit.yaml", kHead + "  rules:\n    - {path: rules/a.md}\n    - {path: rules/b.md}\n"
                                         "  output-styles:\n    - {path: s/coding-level-3-mentor.md}\n"},
                    {"rules/a.md", "A\n"},
                    {"rules/b.md", "B\n"},
                    {"s/coding-level-3-mentor.md", "Mentor\n"}});
  framework::EmitRequest req = Request("demo");
  req.DisabledKeys = std::set<std::string>{"demo/rules/zv-demo-a", "demo/rules/b",
                                           "demo/output_styles/coding-level-3-mentor"};
  auto rep = Emit(req);
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_FALSE(Exists(rules() + "zv-demo-a.md"));
  EXPECT_FALSE(Exists(rules() + "zv-demo-b.md"));
  EXPECT_FALSE(Exists(ext("demo") + "/coding-level-3-mentor.md"));
}

// A style that does not qualify is left out without failing the emission. Here level 3 goes
// through, while a name without the prefix, level 6 and a capitalised prefix do not.
TEST_F(PiContentTest, OnlyCodingLevelStylesBecomeExtensionFiles) {
  WriteKit("demo", {{"kit.yaml", kHead + "  output-styles:\n"
                                         "    - {path: output-styles/coding-level-3-mentor.md}\n"
                                         "    - {path: output-styles/concise.md}\n"
                                         "    - {path: output-styles/coding-level-6-x.md}\n"
                                         "    - {path: output-styles/Coding-Level-1-x.md}\n"},
                    {"output-styles/coding-level-3-mentor.md", "Mentor\n"},
                    {"output-styles/concise.md", "Short\n"},
                    {"output-styles/coding-level-6-x.md", "Six\n"},
                    {"output-styles/Coding-Level-1-x.md", "One\n"}});
  auto rep = Emit(Request("demo"));
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  const std::string e = ext("demo") + "/";
  EXPECT_EQ(ReadFile(e + "coding-level-3-mentor.md"), "Mentor\n");
  for (const char* other : {"concise.md", "coding-level-6-x.md", "Coding-Level-1-x.md"})
    EXPECT_FALSE(Exists(e + other)) << other;
  auto leaves = json::Decode(ReadFile(e + ".zolvane/extension-hashes.json"));
  ASSERT_TRUE(leaves.ok());
  // The style is also recorded among the extension's hashes, which marks it as the kit's own file.
  EXPECT_NE(leaves->Get("coding-level-3-mentor.md"), nullptr);
}

// A command gets one copy, under sidecars/. A script gets two: a runnable one under scripts/ and
// one under sidecars/scripts/, which is a forwarding stub for Node scripts and a plain copy for
// others such as build.sh.
TEST_F(PiContentTest, SidecarsAndRunnableScriptsGoIntoTheExtension) {
  WriteKit("demo", {{"kit.yaml", kHead + "  commands:\n    - {path: commands/review.md}\n"
                                         "  scripts:\n    - {path: scripts/lint.cjs}\n"
                                         "    - {path: scripts/build.sh}\n    - {path: scripts/tools/}\n"},
                    {"commands/review.md", "Review.\n"},
                    {"scripts/lint.cjs", "lint();\n"},
                    {"scripts/build.sh", "#!/bin/sh\n"},
                    {"scripts/tools/x.mjs", "x();\n"}});
  auto rep = Emit(Request("demo"));
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  const std::string e = ext("demo") + "/";
  EXPECT_EQ(ReadFile(e + "sidecars/commands/review.md"), "Review.\n");
  EXPECT_EQ(ReadFile(e + "scripts/lint.cjs"), "lint();\n");
  // The stub's path is relative to its own folder: from sidecars/scripts/ two steps up reach the
  // extension root. For tools/x.mjs the stub sits one folder deeper, so its path needs three.
  EXPECT_EQ(ReadFile(e + "sidecars/scripts/lint.cjs"),
            "#!/usr/bin/env node\n"
            "// Zolvane Pi sidecar stub: forwards to the runnable script beside hooks.\n"
            "require(\"../../scripts/lint.cjs\");\n");
  EXPECT_EQ(ReadFile(e + "scripts/build.sh"), "#!/bin/sh\n");
  EXPECT_EQ(ReadFile(e + "sidecars/scripts/build.sh"), "#!/bin/sh\n");
  EXPECT_EQ(ReadFile(e + "scripts/tools/x.mjs"), "x();\n");
  EXPECT_NE(ReadFile(e + "sidecars/scripts/tools/x.mjs").find("require(\"../../../scripts/tools/x.mjs\");"),
            std::string::npos);
  // Compares the whole list, so an additional notice or a changed order fails as well.
  EXPECT_EQ(rep->Notices,
            (std::vector<std::string>{
                "pi emitter: the kit's commands are Pi prompt templates: review as /zv-review",
                "pi emitter: scripts export runnable at extension/scripts/ (beside hooks); "
                "sidecars/scripts/ keeps a forwarder stub for inventory"}));
  EXPECT_TRUE(Has(rep->NativePaths, e + "scripts/lint.cjs"));
  EXPECT_TRUE(Has(rep->NativePaths, e + "sidecars/commands/review.md"));

  // The kit drops lint.cjs and the command; the user edited the runnable
  // build.sh, which the kit also drops.
  WriteKit("demo", {{"kit.yaml", kHead + "  scripts:\n    - {path: scripts/tools/}\n"}});
  // Only the runnable copy is edited. The sidecar copy of build.sh still holds the kit's bytes, so
  // the next emission deletes that one and keeps this one.
  WriteFile(e + "scripts/build.sh", "#!/bin/sh\necho mine\n");
  auto next = Emit(Request("demo"));
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_FALSE(Exists(e + "scripts/lint.cjs"));
  EXPECT_FALSE(Exists(e + "sidecars/scripts/lint.cjs"));
  EXPECT_FALSE(Exists(e + "sidecars/commands/review.md"));
  EXPECT_FALSE(Exists(e + "sidecars/scripts/build.sh"));
  EXPECT_EQ(ReadFile(e + "scripts/build.sh"), "#!/bin/sh\necho mine\n");
  EXPECT_TRUE(Has(next->PreservedPaths, e + "scripts/build.sh"));
  // Still exported through the scripts/tools/ folder, so clearing out stale files must not take it
  // along.
  EXPECT_TRUE(Exists(e + "scripts/tools/x.mjs"));
  // The preserved build.sh is dropped from the path index: the kit no longer exports it, and the
  // file is left to the user.
  auto paths = json::Decode(ReadFile(e + ".zolvane/native-skill-paths.json"));
  ASSERT_TRUE(paths.ok());
  for (const json::Value& p : paths->as_array())
    EXPECT_EQ(p.as_string().find("build.sh"), std::string::npos) << p.as_string();
}

// A stale recorded sidecar is deleted only when it is a regular file that
// still holds what the kit wrote there; one that became a link (which the
// recorded index's own check finds first) or a folder stops the emission
// before anything is deleted.
TEST_F(PiContentTest, AStaleSidecarThatIsNoLongerAFileStopsTheEmission) {
  const std::string e = ext("demo") + "/";
  struct Case {
    const char* label;
    std::function<void(const std::string& path)> change;
    std::string want;  // start of the refusal
  };
  // Both cases change this one sidecar after an emission that recorded it.
  const std::string stale = e + "sidecars/commands/old.md";
  // The link points to a file with the very bytes the kit wrote, so a check of the content alone
  // would accept it; the refusal has to come from what kind of file it is.
  const std::vector<Case> cases = {
      {"a link",
       [&](const std::string& p) {
         std::filesystem::remove(p);
         WriteFile(dir_.Join("elsewhere.md"), "Old.\n");
         std::filesystem::create_symlink(dir_.Join("elsewhere.md"), p);
       },
       "pi emitter: poisoned skill index: unsafe Pi native path \"" + stale + "\": "},
      {"a folder",
       [&](const std::string& p) {
         std::filesystem::remove(p);
         // The inner folder makes the replacement non-empty, so there is something to lose if it
         // were deleted.
         std::filesystem::create_directories(p + "/inner");
       },
       "pi emitter: read stale sidecar \"" + stale + "\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears the link or folder that the previous case left in place, so that the first emission
    // starts from an empty project.
    std::filesystem::remove_all(project());
    WriteKit("demo", {{"kit.yaml", kHead + "  commands:\n    - {path: commands/old.md}\n"
                                           "    - {path: commands/new.md}\n"},
                      {"commands/old.md", "Old.\n"},
                      {"commands/new.md", "New.\n"}});
    ASSERT_TRUE(Emit(Request("demo")).ok());
    ASSERT_EQ(ReadFile(stale), "Old.\n");
    // Dropping the command from the exports is what makes its recorded sidecar stale. The source
    // commands/old.md stays in the kit, which makes no difference.
    WriteKit("demo", {{"kit.yaml", kHead + "  commands:\n    - {path: commands/new.md}\n"}});
    c.change(stale);
    auto rep = Emit(Request("demo"));
    ASSERT_FALSE(rep.ok());
    // Only the start is compared, because the text after it is the detail of the underlying error.
    EXPECT_EQ(rep.error().Message().rfind(c.want, 0), 0u) << rep.error().Message();
    EXPECT_TRUE(Exists(stale));
    // True in the link case alone; the file behind the link must have survived along with the
    // link.
    if (std::filesystem::is_symlink(stale)) {
      EXPECT_EQ(ReadFile(dir_.Join("elsewhere.md")), "Old.\n");
    }
  }
}

// walked is the file's path inside an exported folder, empty for a single file. A leading folder
// named after the kind is removed: commands/review/ with a.md gives review/a.md. If nothing would
// remain, as for scripts/ with x.cjs, the folder name is kept, giving scripts/x.cjs. For the path
// ./ the export's name is used instead.
TEST(PiSidecarNames, DestinationsAndStubs) {
  struct Case {
    const char* kind;
    const char* name;
    const char* path;
    const char* walked;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"scripts", "", "scripts/lint.cjs", "", "lint.cjs"},
      {"commands", "", "commands/review/", "a.md", "review/a.md"},
      {"scripts", "", "scripts/scripts/a.js", "", "a.js"},
      {"scripts", "", "scripts/", "x.cjs", "scripts/x.cjs"},
      {"schemas", "", "schemas/", "", "schemas"},
      {"schemas", "shape", "./", "", "shape"},
      {"scripts", "", "../up.sh", "", "pi emitter: unsafe scripts sidecar path \"../up.sh\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = SidecarDestRel(c.kind, c.name, c.path, c.walked);
    // want holds either the destination or the error message, so one comparison covers the
    // accepted and the refused paths.
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.want);
  }
  // The extension is matched without regard to case and on the last path part, so a folder named
  // a.js does not turn b.sh into a Node script.
  EXPECT_TRUE(IsNodeScriptRel("a/b.MJS"));
  EXPECT_FALSE(IsNodeScriptRel("a.js/b.sh"));
  EXPECT_EQ(NodeScriptSidecarStub("."), "#!/usr/bin/env node\n"
                                        "// Zolvane Pi sidecar stub: forwards to the runnable "
                                        "script beside hooks.\nrequire(\"./\");\n");
  // The target ends up inside a JavaScript string literal: the quote is escaped, and the backslash
  // becomes a forward slash.
  EXPECT_NE(NodeScriptSidecarStub("a\"b\\c").find("require(\"a\\\"b/c\");"), std::string::npos);
}

}  // namespace
}  // namespace zv::pi
