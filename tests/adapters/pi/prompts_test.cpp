// A kit's commands as Pi prompt templates: the file names, the commands
// that get none, and the files themselves in a project and a profile.
#include "adapters/pi/prompts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/pi/emitter.h"
#include "pi_fixture.h"

namespace zv::pi {
namespace {

using testing::Bg;
using testing::Exists;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

// Doubles as the input file and the expected output, so comparing against it checks front matter,
// $ARGUMENTS and the final newline byte for byte.
const std::string kGreet = "---\ndescription: Greets someone\n---\nGreet $ARGUMENTS warmly.\n";

class PiPromptsTest : public testing::PiFixture {
 protected:
  // The entries in commands are pasted under the "  commands:" key, so each must be a full line
  // indented by four spaces and ending in a newline. Every file is written whichever entries are
  // passed, so a skipped entry is never down to a missing file.
  void WriteDemo(const std::string& commands) {
    WriteKit("demo", {{"kit.yaml", "name: demo\nversion: \"1.0.0\"\ndescription: demo\nexports:\n"
                                   "  commands:\n" + commands},
                      {"commands/greet.md", kGreet},
                      {"commands/Bad_Name.md", "bad\n"},
                      {"commands/notes.txt", "not markdown\n"},
                      {"commands/set/one.md", "one\n"}});
  }
};

TEST_F(PiPromptsTest, EachMarkdownCommandBecomesAZvPromptTemplate) {
  // Six entries give two templates and four skips. An explicit name replaces the file's stem, so
  // greet.md yields both zv-greet.md and zv-hi.md. The last entry's zv:greet also maps to
  // zv-greet.md, which the first entry already holds, so the later one is skipped.
  WriteDemo("    - {path: commands/greet.md}\n"
            "    - {name: hi, path: commands/greet.md}\n"
            "    - {path: commands/Bad_Name.md}\n"
            "    - {path: commands/notes.txt}\n"
            "    - {path: commands/set/}\n"
            "    - {name: zv:greet, path: commands/greet.md}\n");
  auto planned = PreparePromptFiles(Bg(), Request("demo"));
  ASSERT_TRUE(planned.ok()) << planned.error().Message();
  std::vector<std::string> names;
  for (const PlannedPromptFile& f : planned->files) {
    names.push_back(f.relPath);
    EXPECT_EQ(f.data, kGreet) << "the kit's file goes unchanged";
  }
  // Comparing vectors checks the order too: templates come out in the order the kit lists them.
  EXPECT_EQ(names, (std::vector<std::string>{"zv-greet.md", "zv-hi.md"}));
  // This has to be an ASSERT, because the checks below index skipped[0] to skipped[3], again in
  // kit order.
  ASSERT_EQ(planned->skipped.size(), 4u);
  EXPECT_NE(planned->skipped[0].find("commands/Bad_Name.md (the name \"Bad_Name\""),
            std::string::npos)
      << planned->skipped[0];
  EXPECT_NE(planned->skipped[1].find("commands/notes.txt (not a single Markdown file)"),
            std::string::npos);
  EXPECT_NE(planned->skipped[2].find("commands/set/ (not a single Markdown file)"),
            std::string::npos);
  EXPECT_NE(planned->skipped[3].find("resolves to \"zv-greet.md\", as \"greet\" does"),
            std::string::npos)
      << planned->skipped[3];
}

// The template lands in the project's or the profile's prompts folder, the
// install says what to type, and the user's own prompt beside it stays.
TEST_F(PiPromptsTest, TheTemplateLandsWherePiLooksAndTheUsersPromptStays) {
  WriteDemo("    - {path: commands/greet.md}\n");
  for (bool global : {false, true}) {
    SCOPED_TRACE(global ? "global" : "project");
    const std::string prompts =
        global ? home_.home() + "/.pi/agent/prompts" : project() + "/.pi/prompts";
    // Written before Emit runs, under the command's bare name, so an emitter that dropped the zv-
    // prefix would overwrite it and fail the check below.
    WriteFile(prompts + "/greet.md", "the user's own\n");
    framework::EmitRequest req = Request("demo");
    if (global) {
      req.Global = true;
      // The global request names no output folder, yet the template must still land under the
      // home's .pi/agent/prompts.
      req.OutDir.clear();
    }
    Emitter e;
    auto rep = e.Emit(Bg(), req);
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
    EXPECT_EQ(ReadFile(prompts + "/zv-greet.md"), kGreet);
    EXPECT_EQ(ReadFile(prompts + "/greet.md"), "the user's own\n");
    bool told = false;
    for (const std::string& n : rep->Notices)
      told = told || n.find("greet as /zv-greet") != std::string::npos;
    EXPECT_TRUE(told);
    bool native = false;
    // Whole paths are compared, unlike the notice search above, where a substring of one notice is
    // enough.
    for (const std::string& p : rep->NativePaths) native = native || p == prompts + "/zv-greet.md";
    EXPECT_TRUE(native) << "the template is not recorded as the kit's";
  }
}

}  // namespace
}  // namespace zv::pi
