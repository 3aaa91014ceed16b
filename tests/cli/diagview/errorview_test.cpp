#include "cli/diagview/errorview.h"

#include <gtest/gtest.h>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/command.h"
#include "cli/term/style.h"

namespace zv::diagview {
namespace {

constexpr const char* kVerboseHint = "Re-run with --verbose for diagnostic details.";

term::Theme ThemeOf(int width, bool colour, bool unicode = true) {
  term::Capabilities caps;
  caps.IsTTY = true;
  caps.NoColor = !colour;
  caps.Unicode = unicode;
  caps.Profile = colour ? term::ColorProfile::ANSI256 : term::ColorProfile::NoColor;
  caps.Width = width;
  return term::NewTheme(caps);
}

struct Want {
  std::string summary, hint;
};

TEST(DiagnosticErrorView, SummaryAndHint) {
  struct Case {
    std::string name;
    Error err;
    bool verbose;
    Want want;
  };
  const Error multi = Error::New("install failed\nstep 2: token=abcdefghijklmnop rejected");
  const std::vector<Case> cases = {
      {"one clean line", Error::New("kit not found"), false, {"kit not found", ""}},
      {"several lines: first only", multi, false, {"install failed", kVerboseHint}},
      {"verbose: the whole text",
       multi,
       true,
       {"install failed\nstep 2: token=abcdefghijklmnop rejected", ""}},
      {"masked first line",
       Error::New("GET https://h/x?sig=abc returned 403"),
       false,
       {"GET https://h/x?[redacted] returned 403", kVerboseHint}},
      {"public summary shown unchanged",
       Error::New("raw\ntext").WithPublicSummary("Short."),
       false,
       {"Short.", kVerboseHint}},
      {"public hint wins",
       Error::New("a\nb").WithPublicHint("  Run `zv doctor`.  "),
       false,
       {"a", "Run `zv doctor`."}},
      {"public hint also with verbose",
       Error::New("a\nb").WithPublicHint("Do X."),
       true,
       {"a\nb", "Do X."}},
      {"sign-in phrase",
       Error::New("Login required for this registry"),
       false,
       {"Login required for this registry", "Run `zv login`, then re-run this command."}},
      {"sign-in phrase, already says zv login",
       Error::New("not signed in: run `zv login` first"),
       false,
       {"not signed in: run `zv login` first", ""}},
      {"sign-in ability",
       Error::New("401").WithLoginRequired(),
       false,
       {"401", "Run `zv login`, then re-run this command."}},
      {"sign-in reason",
       Errorf("sync: {}", Error::New("expired").WithAuthReason("session_expired")),
       false,
       {"sync: expired", "Run `zv login`, then re-run this command."}},
      {"other auth reason",
       Error::New("denied").WithAuthReason("forbidden"),
       false,
       {"denied", ""}},
      {"appended notice",
       Error::New("failed").WithAppendedNotice("A backup was kept."),
       false,
       {"failed\nA backup was kept.", kVerboseHint}},
      {"blank text", Error::New("   \n"), false, {"Command failed.", kVerboseHint}},
  };
  for (const Case& c : cases) {
    ErrorView v = DiagnosticErrorView(c.err, c.verbose);
    EXPECT_EQ(v.Title, "Error") << c.name;
    EXPECT_EQ(v.Summary, c.want.summary) << c.name;
    EXPECT_EQ(v.Hint, c.want.hint) << c.name;
    EXPECT_EQ(v.See, "") << c.name;
  }
}

TEST(DiagnosticErrorView, AbsentErrorStillGivesAView) {
  for (bool verbose : {false, true}) {
    ErrorView v = DiagnosticErrorView(Error(), verbose);
    EXPECT_EQ(v.Summary, "Command failed.");
    EXPECT_EQ(v.Hint, kVerboseHint);
  }
}

TEST(Disclose, WholeRedactedTextBecomesTheSummary) {
  Error base = Error::New("line one\nline two: Authorization: Bearer abcdefghijklmnopqrstuv")
                   .WithExitCode(5);
  Error d = Disclose(base);
  EXPECT_EQ(d.Message(), base.Message());
  EXPECT_EQ(errors::ExitCodeFor(d), 5);
  ErrorView v = DiagnosticErrorView(d, false);
  EXPECT_EQ(v.Summary, "line one\nline two: Authorization: Bearer [redacted]");
  EXPECT_EQ(v.Hint, kVerboseHint);

  // Nothing to mask: the whole text shows and no --verbose hint is needed.
  ErrorView clean = DiagnosticErrorView(Disclose(Error::New("a\nb")), false);
  EXPECT_EQ(clean.Summary, "a\nb");
  EXPECT_EQ(clean.Hint, "");

  EXPECT_FALSE(Disclose(Error()));
  Error own = Error::New("x").WithPublicSummary("mine");
  EXPECT_EQ(errors::PublicSummary(Disclose(own)), "mine");
}

TEST(Disclose, KeepsTypedAndSentinelErrorsReachable) {
  static const Error sentinel = Error::Sentinel("gone");
  struct Payload {
    int n;
  };
  Error typed = Error::Typed<Payload>("typed", Payload{7}, {sentinel});
  for (const Error& wrapped : {Disclose(typed), Redact(typed)}) {
    EXPECT_TRUE(errors::Is(wrapped, sentinel));
    ASSERT_NE(errors::As<Payload>(wrapped), nullptr);
    EXPECT_EQ(errors::As<Payload>(wrapped)->n, 7);
  }
}

TEST(Redact, MasksTheErrorsOwnText) {
  Error e =
      Error::New("fetch https://h/?token=x with password=abcdefghijk").WithJSONCode("conflict");
  Error r = Redact(e);
  EXPECT_EQ(r.Message(), "fetch https://h/?[redacted] with password=[redacted]");
  EXPECT_EQ(errors::JSONErrorCode(r), "conflict");
  EXPECT_FALSE(Redact(Error()));
}

TEST(DiscloseErrors, WrapsRunAndArgs) {
  cmdtree::Command cmd("probe");
  cmd.Run = [](cmdtree::Command&, const std::vector<std::string>&) {
    return Error::New("run\ndetail");
  };
  cmd.Args = [](cmdtree::Command&, const std::vector<std::string>& args) {
    return args.empty() ? Error() : Error::New("args\ndetail");
  };
  DiscloseErrors(cmd);
  EXPECT_EQ(errors::PublicSummary(cmd.Run(cmd, {})), "run\ndetail");
  EXPECT_EQ(errors::PublicSummary(cmd.Args(cmd, {"x"})), "args\ndetail");
  EXPECT_FALSE(cmd.Args(cmd, {}));
}

TEST(RenderError, PlainLinesWhenNarrowOrWithoutColour) {
  const ErrorView view{"Error", "install failed", kVerboseHint, ""};
  const std::string want = "Error: install failed\n  -> " + std::string(kVerboseHint) + "\n";
  EXPECT_EQ(RenderError(view, ThemeOf(59, true, false)), want);
  EXPECT_EQ(RenderError(view, ThemeOf(120, false, false)), want);
  EXPECT_EQ(RenderError(view, ThemeOf(0, true, false)), want);
  EXPECT_EQ(RenderError(view, ThemeOf(59, true, true)),
            "Error: install failed\n  → " + std::string(kVerboseHint) + "\n");
  EXPECT_EQ(RenderError({"", "x", "", "docs/errors.md"}, ThemeOf(40, false, false)),
            "Error: x\n  See: docs/errors.md\n");
}

TEST(RenderError, BoxOnAWideColourTerminal) {
  const term::Theme theme = ThemeOf(60, true);
  std::string out = RenderError({"Error", "install failed", kVerboseHint, "docs"}, theme);
  EXPECT_TRUE(strutil::HasSuffix(out, "╯\x1b[0m\n")) << out;
  std::vector<std::string> rows = strutil::Split(term::StripANSI(out), "\n");
  ASSERT_EQ(rows.back(), "");
  rows.pop_back();
  ASSERT_EQ(rows.size(), 7u);
  for (const std::string& r : rows) EXPECT_EQ(term::VisibleWidth(r), 60u) << r;
  EXPECT_TRUE(strutil::HasPrefix(rows[0], "╭─ Error ─"));
  EXPECT_TRUE(strutil::HasPrefix(rows[1], "│ install failed "));
  EXPECT_EQ(rows[2], "│" + std::string(58, ' ') + "│");
  EXPECT_TRUE(strutil::HasPrefix(rows[3], "│ → " + std::string(kVerboseHint)));
  EXPECT_TRUE(strutil::HasPrefix(rows[5], "│ See: docs "));
  // The hint's arrow and the See line carry their own styles.
  EXPECT_TRUE(strutil::Contains(out, theme.Arrow.Render("→")));
  EXPECT_TRUE(strutil::Contains(out, theme.Muted.Render("See: docs")));
}

TEST(PresentError, WritesTheRenderedView) {
  io::StringWriter w;
  PresentError(w, Error::New("first\nsecond"), false, ThemeOf(80, false, false));
  EXPECT_EQ(w.str(), "Error: first\n  -> " + std::string(kVerboseHint) + "\n");
  w.clear();
  PresentError(w, Error::New("first\nsecond"), true, ThemeOf(80, false, false));
  EXPECT_EQ(w.str(), "Error: first\nsecond\n");
}

}  // namespace
}  // namespace zv::diagview
