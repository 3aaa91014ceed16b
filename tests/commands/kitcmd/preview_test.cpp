// The install preview and its confirmation.
#include "commands/kitcmd/preview.h"

#include <gtest/gtest.h>

#include <sstream>

#include "kits/kitengine/errors.h"

namespace zv::kitcmd {
namespace {

TEST(RunInstallPreview, AnswersOnATerminal) {
  struct Case {
    std::string input;
    bool proceed;
  };
  const std::vector<Case> cases = {
      {"  YES  \n", true}, {"y\n", true}, {"n\n", false},
      {"no\n", false},     {"\n", false}, {"", false},  // end of input
      {"yep\n", false},
  };
  PreviewFlags f;
  f.ReaderIsTerminal = true;
  for (const Case& c : cases) {
    io::StringWriter w;
    std::istringstream in(c.input);
    Error e = RunInstallPreview("torvik", "/p/.claude", w, in, f, "");
    EXPECT_EQ(!e, c.proceed) << ::testing::PrintToString(c.input);
    if (!c.proceed) {
      EXPECT_TRUE(errors::Is(e, kitengine::ErrInstallAborted()));
      EXPECT_EQ(e.Message(), "init: aborted by user");
      EXPECT_NE(w.str().find("[!] aborted by user\n"), std::string::npos);
    }
    EXPECT_EQ(w.str().rfind("[i] Installing torvik to /p/.claude ...\nContinue? [y/N]: ", 0), 0u)
        << w.str();
  }
}

TEST(RunInstallPreview, ScriptedAndJSONForms) {
  std::istringstream in("");
  {
    io::StringWriter w;
    PreviewFlags f;
    f.ReaderIsTerminal = true;
    f.Yes = true;
    ASSERT_FALSE(RunInstallPreview("torvik", "d", w, in, f, "a, b"));
    EXPECT_EQ(w.str(),
              "[i] Installing torvik to d ...\n"
              "[i] Skills: a, b (skill folder companion files included)\n");
  }
  {
    io::StringWriter w;
    PreviewFlags f;
    f.JSON = true;
    ASSERT_FALSE(RunInstallPreview("torvik", "d", w, in, f, ""));
    EXPECT_EQ(w.str(),
              "{\"action\":\"install\",\"kit\":\"torvik\",\"destination\":\"d\",\"status\":"
              "\"preview\"}\n");
    io::StringWriter done;
    EmitInstallCompleteJSON("torvik", "d", done, f, "x");
    EXPECT_EQ(done.str(),
              "{\"action\":\"install\",\"kit\":\"torvik\",\"destination\":\"d\",\"status\":"
              "\"complete\",\"skillSelection\":\"x\"}\n");
  }
  {
    io::StringWriter w;
    PreviewFlags f;
    f.JSON = true;
    f.Quiet = true;
    ASSERT_FALSE(RunInstallPreview("torvik", "d", w, in, f, ""));
    EmitInstallCompleteJSON("torvik", "d", w, f, "");
    EXPECT_EQ(w.str(), "");
  }
}

}  // namespace
}  // namespace zv::kitcmd
