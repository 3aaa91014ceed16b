/*
 * Checks how the output mode is chosen and what the renderer for each mode writes. DetectMode
 * decides from flags, terminal state and environment; NewFromEnv takes the same facts from a probe
 * and builds a renderer over four writers, while NewForTest builds one directly for a given mode.
 * FakeVM writes a different text in each form, so the output shows which renderer ran. JSON
 * rendering also sets the run-wide written markers, so tests that look at them start from a reset
 * state.
 */
#include "cli/render/renderer.h"

#include <gtest/gtest.h>

#include "cli/render/envelope.h"
#include "cli/term/theme.h"
#include "render_support.h"
#include "support/testenv.h"

namespace zv::render {
namespace {

using testsupport::EnvOf;
using testsupport::FailingWriter;
using testsupport::FakeVM;
using testsupport::StdoutRedirect;
using Env = std::map<std::string, std::string>;

// Each flag is found by substring search, so order and separators don't matter and an empty spec
// sets nothing. A new word must not contain an existing one, or it would set both flags.
flags::UniversalFlags Flags(const std::string& spec) {
  flags::UniversalFlags f;
  f.JSON = spec.find("json") != std::string::npos;
  f.Quiet = spec.find("quiet") != std::string::npos;
  f.NoInteractive = spec.find("noint") != std::string::npos;
  f.Yes = spec.find("yes") != std::string::npos;
  f.Verbose = spec.find("verbose") != std::string::npos;
  return f;
}

TEST(Mode, Text) {
  EXPECT_EQ(String(ModePretty), "pretty");
  EXPECT_EQ(String(ModePlain), "plain");
  EXPECT_EQ(String(ModeJSON), "json");
  // A value outside the enumeration gets a text of its own.
  EXPECT_EQ(String(static_cast<Mode>(7)), "unknown");
}

// JSON beats everything else, and pretty needs a terminal with nothing against it. CI counts only
// as exactly "true" or "1", so "TRUE" and "yes" stay pretty. NO_COLOR counts with any non-empty
// value, even "0". TERM must be exactly "dumb", and a narrow COLUMNS has no effect.
TEST(DetectMode, FirstMatchingRuleDecides) {
  const struct {
    const char* flags;
    bool tty;
    Env env;
    Mode want;
  } cases[] = {
      {"", true, {}, ModePretty},
      {"", true, {{"TERM", "xterm-256color"}}, ModePretty},
      {"json", false, {}, ModeJSON},
      {"json quiet", true, {}, ModeJSON},
      {"json", true, {{"CI", "true"}, {"NO_COLOR", "1"}}, ModeJSON},
      {"quiet", true, {}, ModePlain},
      {"", false, {}, ModePlain},
      {"yes verbose", false, {}, ModePlain},
      {"noint", true, {}, ModePlain},
      {"", true, {{"CI", "true"}}, ModePlain},
      {"", true, {{"CI", "1"}}, ModePlain},
      {"", true, {{"CI", "TRUE"}}, ModePretty},
      {"", true, {{"CI", "yes"}}, ModePretty},
      {"", true, {{"NO_COLOR", "0"}}, ModePlain},
      {"", true, {{"NO_COLOR", ""}}, ModePretty},
      {"", true, {{"TERM", "dumb"}}, ModePlain},
      {"", true, {{"TERM", "Dumb"}}, ModePretty},
      {"", true, {{"COLUMNS", "30"}}, ModePretty},
  };
  for (const auto& c : cases) {
    // EnvOf answers an unset name with an empty string, so NO_COLOR set to nothing looks the same
    // as NO_COLOR not set.
    EXPECT_EQ(DetectMode(Flags(c.flags), c.tty, EnvOf(c.env)), c.want)
        << "flags=" << c.flags << " tty=" << c.tty;
  }
}

// The renderer NewFromEnv picks, told apart by what it writes.
struct Outcome {
  Mode mode;
  // The first two are the command's own writers, the last two stand for the process's standard
  // streams. The order must match the braces at the end of RunRenderer.
  std::string out, err, out_file, err_file;
};

// Runs one successful Render and one Error through the chosen renderer, so a single outcome shows
// both where results go and whether errors are written.
Outcome RunRenderer(const std::string& flag_spec, bool tty, const Env& env, int width = 100) {
  term::Probe probe;
  probe.env = EnvOf(env);
  // The probe's answers ignore the descriptor, so standard output and standard error look alike to
  // the code under test.
  probe.is_tty = [tty](int) { return tty; };
  probe.width = [width](int) { return width; };
  probe.supports_ansi = [tty](int) { return tty; };
  io::StringWriter out, err, out_file, err_file;
  auto r = NewFromEnv(probe, out, err, out_file, err_file, Flags(flag_spec));
  FakeVM vm;
  EXPECT_FALSE(r->Render(vm)) << flag_spec;
  r->Error(Error::New("boom"));
  return Outcome{r->Mode(), out.str(), err.str(), out_file.str(), err_file.str()};
}

using NewFromEnvTest = testsupport::RunStateTest;

TEST_F(NewFromEnvTest, OutputModeTable) {
  // Quiet has no mode of its own: it reports ModePlain and is recognised by its empty output.
  // Pretty text goes to the process's output, whereas plain and JSON go to the command's writer.
  const struct {
    const char* name;
    const char* flags;
    bool tty;
    Env env;
    Mode mode;
    const char* out;       // what Render wrote to the command's output
    const char* out_file;  // what Render wrote to the process's standard output
    bool error_envelope;   // Error wrote an envelope to the error writer
  } cases[] = {
      {"pipe", "", false, {}, ModePlain, "plain\n", "", false},
      {"pseudo-terminal", "", true, {{"TERM", "xterm"}}, ModePretty, "", "pretty 100 ✓\n", false},
      {"terminal in CI", "", true, {{"CI", "true"}}, ModePlain, "plain\n", "", false},
      {"terminal with NO_COLOR=0", "", true, {{"NO_COLOR", "0"}}, ModePlain, "plain\n", "", false},
      {"dumb terminal", "", true, {{"TERM", "dumb"}}, ModePlain, "plain\n", "", false},
      {"no-interactive terminal", "noint", true, {}, ModePlain, "plain\n", "", false},
      {"quiet terminal", "quiet", true, {}, ModePlain, "", "", false},
      {"quiet pipe", "quiet verbose", false, {}, ModePlain, "", "", false},
      {"json over quiet on a terminal", "json quiet", true, {}, ModeJSON, "\"doc\"\n", "", true},
      {"json to a pipe", "json", false, {{"CI", "1"}}, ModeJSON, "\"doc\"\n", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture resets only around the whole test, so without this a row could start with the
    // error marker set by a JSON row before it.
    testsupport::ResetRun();
    Outcome o = RunRenderer(c.flags, c.tty, c.env);
    EXPECT_EQ(o.mode, c.mode);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.out_file, c.out_file);
    EXPECT_EQ(o.err_file, "");
    if (c.error_envelope) {
      EXPECT_EQ(o.err,
                "{\"schema_version\":1,\"error\":\"boom\",\"error_code\":\"unknown\","
                "\"exit_code\":1}\n");
    } else {
      EXPECT_EQ(o.err, "");
    }
  }
}

TEST_F(NewFromEnvTest, PrettyWidthIsTheMeasuredWidth) {
  // COLUMNS shapes the capabilities' width, but pretty output uses the width
  // the terminal reports.
  Outcome o = RunRenderer("", true, {{"COLUMNS", "150"}, {"TERM", "xterm"}}, 30);
  EXPECT_EQ(o.mode, ModePretty);
  EXPECT_EQ(o.out_file, "pretty 30 ✓\n");
}

TEST_F(NewFromEnvTest, PrettyRendererOffersItsTheme) {
  term::Probe probe;
  // COLORFGBG holds foreground and background colour numbers. Background 15 is bright white, so
  // the theme must come out as not dark.
  probe.env = EnvOf({{"TERM", "xterm-256color"}, {"COLORFGBG", "0;15"}});
  probe.is_tty = [](int) { return true; };
  probe.width = [](int) { return 120; };
  probe.supports_ansi = [](int) { return true; };
  io::StringWriter out, err, of, ef;
  auto r = NewFromEnv(probe, out, err, of, ef, {});
  term::Theme t = RendererTheme(r.get());
  EXPECT_EQ(t.Caps.Profile, term::ColorProfile::ANSI256);
  EXPECT_FALSE(t.Caps.IsDark);
  EXPECT_EQ(t.Caps.Width, 120);
  // The cast gives null for a renderer without styles, hence the check before it is used.
  auto* themed = dynamic_cast<ThemedRenderer*>(r.get());
  ASSERT_NE(themed, nullptr);
  EXPECT_EQ(themed->Styles().Profile(), term::ColorProfile::ANSI256);
}

// Renderers without a theme, and a null pointer, get a fallback 80 columns wide. With no colour
// the marker is "[OK]", where the pretty tests above show a tick.
TEST(RendererTheme, ColourlessForOtherRenderers) {
  io::StringWriter out, err;
  std::vector<std::unique_ptr<Renderer>> renderers;
  renderers.push_back(NewForTest(ModePlain, out, err));
  renderers.push_back(NewForTest(ModePlain, out, err, /*quiet=*/true));
  renderers.push_back(NewForTest(ModeJSON, out, err));
  for (const auto& r : renderers) {
    term::Theme t = RendererTheme(r.get());
    EXPECT_TRUE(t.Caps.NoColor);
    EXPECT_EQ(t.Caps.Width, 80);
    EXPECT_EQ(t.Marker("ok"), "[OK]");
  }
  EXPECT_EQ(RendererTheme(nullptr).Caps.Width, 80);
}

using JSONRendererTest = testsupport::RunStateTest;

TEST_F(JSONRendererTest, ToJSONFailureWritesNothing) {
  io::StringWriter out, err;
  auto r = NewForTest(ModeJSON, out, err);
  FakeVM vm;
  vm.json_error = "boom";
  // The document is built before anything is written, so a failed conversion leaves both writers
  // empty. Render only returns the error, with a prefix naming the failed step.
  Error e = r->Render(vm);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "viewmodel.ToJSON: boom");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "");
}

TEST_F(JSONRendererTest, DocumentToABufferLeavesTheSuccessMarkerUnset) {
  io::StringWriter out, err;
  auto r = NewForTest(ModeJSON, out, err);
  FakeVM vm;
  vm.doc = json::Object{{"a", "<b>&"}, {"n", json::Array{}}};
  ASSERT_FALSE(r->Render(vm));
  // Render writes the view model's document as it stands, without adding schema_version or kind,
  // and an empty array stays [].
  EXPECT_EQ(out.str(), "{\n  \"a\": \"<b>&\",\n  \"n\": []\n}\n");
  EXPECT_FALSE(JSONResultWritten());
}

TEST_F(JSONRendererTest, DocumentOnStandardOutputSetsTheMarker) {
  zv::testing::TempDir dir;
  {
    StdoutRedirect redirect(dir.Join("out"));
    io::StringWriter err;
    auto r = NewForTest(ModeJSON, io::Stdout(), err);
    ASSERT_FALSE(r->Render(FakeVM()));
  }
  EXPECT_TRUE(JSONResultWritten());
  EXPECT_EQ(zv::testing::ReadFile(dir.Join("out")), "\"doc\"\n");
}

TEST_F(JSONRendererTest, FullStandardOutputIsAnError) {
  Error e;
  {
    StdoutRedirect redirect("/dev/full");
    io::StringWriter err;
    auto r = NewForTest(ModeJSON, io::Stdout(), err);
    e = r->Render(FakeVM());
  }
  ASSERT_TRUE(e);
  // Only the word "write" is required, so the test doesn't depend on the system's wording for a
  // full device.
  EXPECT_NE(e.Message().find("write"), std::string::npos) << e.Message();
  EXPECT_FALSE(JSONResultWritten());
}

TEST_F(JSONRendererTest, ErrorIsOneCompactLineAndMarks) {
  io::StringWriter out, err;
  auto r = NewForTest(ModeJSON, out, err);
  // Quotes are escaped as JSON demands, but <, > and & pass through unchanged.
  r->Error(Error::New("no such kit <x> & \"y\"").WithExitCode(5));
  EXPECT_EQ(err.str(),
            "{\"schema_version\":1,\"error\":\"no such kit <x> & \\\"y\\\"\","
            "\"error_code\":\"not_found\",\"exit_code\":5}\n");
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(JSONErrorWritten());
}

TEST_F(JSONRendererTest, ErrorMarksEvenWhenTheWriteFails) {
  io::StringWriter out;
  FailingWriter err;
  auto r = NewForTest(ModeJSON, out, err);
  r->Error(Error::New("boom"));
  EXPECT_EQ(err.attempts, 1);
  // The marker records that the error was handled, not that it arrived, so a broken error stream
  // leads to one attempt only.
  EXPECT_TRUE(JSONErrorWritten());
}

TEST_F(JSONRendererTest, AbsentErrorWritesNothing) {
  io::StringWriter out, err;
  auto r = NewForTest(ModeJSON, out, err);
  r->Error(Error());
  EXPECT_EQ(err.str(), "");
}

// Write failures keep their exact message in all three modes, in contrast to a failed ToJSON,
// which gains a prefix.
TEST(Renderers, WriteErrorsComeBackUnchanged) {
  FailingWriter out;
  io::StringWriter err;
  for (Mode m : {ModePlain, ModePretty, ModeJSON}) {
    auto r = NewForTest(m, out, err);
    Error e = r->Render(FakeVM());
    ASSERT_TRUE(e) << String(m);
    EXPECT_EQ(e.Message(), "write: no space left on device");
  }
  // The quiet renderer has the same failing writer and still succeeds, because it never writes to
  // it.
  auto quiet = NewForTest(ModePlain, out, err, true);
  EXPECT_FALSE(quiet->Render(FakeVM()));
}

TEST(Renderers, OnlyJSONWritesErrors) {
  for (bool quiet : {false, true}) {
    io::StringWriter out, err;
    for (Mode m : {ModePlain, ModePretty}) {
      auto r = NewForTest(m, out, err, quiet);
      r->Error(Error::New("boom"));
    }
    EXPECT_EQ(out.str() + err.str(), "");
  }
}

TEST(EmitError, ReturnsTheSameErrorAndWritesOnlyWhenAsked) {
  // This test has no fixture, so it resets the shared state by hand here and again at the end, to
  // keep the error marker from leaking into later tests.
  testsupport::ResetRun();
  io::StringWriter out, err;
  auto r = NewForTest(ModeJSON, out, err);
  // With a sentinel, errors::Is can tell that the error handed back is the one passed in and not
  // merely one with the same text.
  const Error sentinel = Error::Sentinel("lock held");
  Error e = EmitError(r.get(), false, sentinel);
  EXPECT_TRUE(errors::Is(e, sentinel));
  EXPECT_EQ(err.str(), "");
  EXPECT_FALSE(JSONErrorWritten());
  // The flag alone decides: the first call, with false, left both the writer and the marker
  // untouched, and this one changes both.
  e = EmitError(r.get(), true, sentinel);
  EXPECT_TRUE(errors::Is(e, sentinel));
  EXPECT_NE(err.str(), "");
  EXPECT_TRUE(JSONErrorWritten());
  testsupport::ResetRun();
}

}  // namespace
}  // namespace zv::render
