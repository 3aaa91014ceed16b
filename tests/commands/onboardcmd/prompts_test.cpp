/*
 * Feeds the onboarding prompts from text, a pipe and a pseudo-terminal, and compares the answers
 * and much of the exact screen text. PlainRun bundles options, output and a prepared reader. The
 * tests start at the line reader, go on to the choice lists and the repeating prompts, then to the
 * masked secret. The last ones fix the status glyphs and the mapping of errors to exit codes, with
 * 3 for a cancel.
 */
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <future>
#include <string>

#include "cli/term/theme.h"
#include "cli/tui/tui.h"
#include "commands/onboardcmd/internal.h"

namespace zv::onboardcmd {
namespace {

// A run whose standard output is a console but whose input is the text.
struct PlainRun {
  io::StringWriter out;
  Options o;
  explicit PlainRun(std::string input) {
    o.Console = true;
    o.Out = &out;
    o.In->reader = std::make_shared<LineReader>(std::move(input));
  }
};

TEST(ReadTrimmedLine, LinesFromOneBufferedStream) {
  LineReader r(std::string("  first \r\n\nlast without break"));
  EXPECT_EQ(ReadTrimmedLine(r).value(), "first");
  // An empty line is a valid result of its own. The end of the stream gives an error, and a last
  // line without a break still counts.
  EXPECT_EQ(ReadTrimmedLine(r).value(), "");
  EXPECT_EQ(ReadTrimmedLine(r).value(), "last without break");
  Result<std::string> end = ReadTrimmedLine(r);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().Message(), "onboard: empty input");
}

TEST(ReadTrimmedLine, ReadsAPipeInChunks) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // 5008 bytes in all go in before anyone reads, which fits a Linux pipe's default buffer; a much
  // larger text would block the write. The write end is then closed so that the third read meets
  // the end instead of waiting.
  std::string big(5000, 'x');
  const std::string data = big + "\nsecond\n";
  ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fds[1]);
  LineReader r(fds[0]);
  EXPECT_EQ(ReadTrimmedLine(r).value(), big);
  EXPECT_EQ(ReadTrimmedLine(r).value(), "second");
  EXPECT_FALSE(ReadTrimmedLine(r).ok());
  ::close(fds[0]);
}

TEST(PromptIDChoice, NumberedChoicesOverPlainLines) {
  const std::vector<std::string> ids = {"claude-code", "codex", "cursor"};
  struct Case {
    std::string answer, want;
    int code;  // 0: answered
  } cases[] = {
      {"\n", "codex", 0},         {"2\n", "codex", 0},  {"3\n", "cursor", 0},
      {" CODEX \n", "codex", 0},  {"Cursor\r\n", "cursor", 0},
      {"0\n", "", 2},             {"4\n", "", 2},       {"gemini\n", "", 2},
      {"99999999999999999999\n", "", 2},              {"", "", 1},
  };
  // Code 2 means an answer that fits no choice, code 1 that the input ended. The long row of nines
  // exceeds a signed 64-bit integer and must be refused, not wrapped to some valid number.
  for (const Case& c : cases) {
    PlainRun run(c.answer);
    Result<std::string> got = PromptIDChoice("Runtime target", ids, "codex", run.o);
    if (c.code == 0) {
      ASSERT_TRUE(got.ok()) << c.answer << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.answer;
    } else {
      ASSERT_FALSE(got.ok()) << c.answer;
      EXPECT_EQ(errors::ExitCode(got.error()), c.code) << c.answer;
    }
  }
  PlainRun run("zed\n");
  Result<std::string> unknown = PromptIDChoice("Runtime target", ids, "codex", run.o);
  EXPECT_EQ(unknown.error().Message(), "onboard: unknown runtime target \"zed\"");
  EXPECT_EQ(run.out.str(),
            "[i] Runtime target\n[i] 1) claude-code\n[i] 2) codex (default)\n[i] 3) cursor\n"
            "Choice [codex]: ");
  PlainRun ended("");
  EXPECT_EQ(PromptIDChoice("Kit", ids, "codex", ended.o).error().Message(),
            "onboard: empty input");
}

TEST(PickOnboardValue, AKitDefaultOutsideTheChoicesStaysTheDefault) {
  // The default is trimmed to house-kit. No numbered line carries the default mark, since it is
  // not on the list, but the blank answer still returns it.
  PlainRun run("\n");
  Result<std::string> got = PickOnboardValue(ctx::Context::Background(), "Kit to install", "",
                                             {"torvik", "velcana"}, run.o, term::NoColorTheme(),
                                             " house-kit ");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "house-kit");
  EXPECT_EQ(run.out.str(), "[i] Kit to install\n[i] 1) torvik\n[i] 2) velcana\nChoice [house-kit]: ");
  // Without a default the first choice is the default.
  PlainRun first("\n");
  EXPECT_EQ(PickOnboardValue(ctx::Context::Background(), "Kit", "", {"torvik", "velcana"},
                             first.o, term::NoColorTheme(), "")
                .value(),
            "torvik");
}

TEST(OrderIDs, PreferredFirstThenTheRestOnce) {
  // codex is trimmed and goes first, claude-code follows, the second codex and the blank are
  // dropped, cursor is added and the repeated claude-code skipped.
  EXPECT_EQ(OrderIDs(" codex ", {"claude-code", "codex", " ", "cursor", "claude-code"}),
            (std::vector<std::string>{"codex", "claude-code", "cursor"}));
  EXPECT_EQ(OrderIDs("", {" a ", "b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(OrderIDs("x", {}), (std::vector<std::string>{"x"}));
}

TEST(PromptSignInMethod, AsksUntilItGetsAMethod) {
  struct Case {
    std::string input, want;
    int asked;
  } cases[] = {
      {"\n", "email", 1},   {"1\n", "email", 1},  {"E\n", "email", 1},
      {"K\n", "api-key", 1}, {"Api-Key\n", "api-key", 1}, {"apikey\n", "api-key", 1},
      {"3\nkey\n", "api-key", 2}, {"x\ny\n2\n", "api-key", 3},
  };
  const std::string menu =
      "[i] 1) Email — we send a one-time code\n[i] 2) API key — create one at " +
      std::string(kAccountPageURL) + "\nChoice [1/2]: ";
  for (const Case& c : cases) {
    io::StringWriter out;
    LineReader r(c.input);
    Result<std::string> got = PromptSignInMethod(out, r);
    ASSERT_TRUE(got.ok()) << c.input;
    EXPECT_EQ(*got, c.want) << c.input;
    // asked counts menus: for the answers x, y, 2 it is 3, giving menu, retry line, menu, retry
    // line, menu.
    std::string want_out;
    for (int i = 0; i < c.asked; ++i) {
      if (i > 0) want_out += "[!] Choose 1 (email) or 2 (API key).\n";
      want_out += menu;
    }
    EXPECT_EQ(out.str(), want_out) << c.input;
  }
  io::StringWriter out;
  // One wrong answer and then the end: the loop has to stop with an error here, or it would ask
  // forever.
  LineReader r(std::string("3\n"));
  EXPECT_EQ(PromptSignInMethod(out, r).error().Message(), "onboard: empty input");
}

TEST(PromptNonEmpty, RepeatsTheRetryLineForBlankAnswers) {
  io::StringWriter out;
  LineReader r(std::string(" \n\t\n dev@example.com \n"));
  EXPECT_EQ(PromptNonEmpty(out, r, "Email: ", "[!] again").value(), "dev@example.com");
  EXPECT_EQ(out.str(), "Email: [!] again\nEmail: [!] again\nEmail: ");
  // A masked prompt over a pipe reads the line like any other.
  io::StringWriter masked;
  LineReader key(std::string("\nzk-1\n"));
  EXPECT_EQ(PromptMaskedNonEmpty(masked, key, -1, "API key: ", "[!] empty").value(), "zk-1");
  EXPECT_EQ(masked.str(), "API key: [!] empty\nAPI key: ");
}

// The secret is read from the terminal with echo off: nothing typed after the
// prompt shows, and the terminal's settings are back afterwards.
TEST(ReadMaskedSecret, AConsoleIsReadWithEchoOff) {
  int master = -1, slave = -1;
  // The slave end acts as the console the prompt uses; the test types and watches the screen
  // through the master end.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ECHO);
  io::FdWriter out(slave);
  // Holds a wrong answer on purpose, so reading it instead of the terminal would show up in the
  // result.
  LineReader unused(std::string("not this\n"));
  // The prompt blocks until a line is typed, so it needs its own thread. With a deferred launch it
  // would not start before get(), and the read loop below would wait for a prompt that never
  // comes.
  auto answer = std::async(std::launch::async, [&] {
    return ReadMaskedSecret(out, unused, slave, "API key: ");
  });
  // The prompt appears once echo is off.
  std::string seen;
  char buf[256];
  // Typing before the prompt is seen could happen while echo is still on, and the secret would
  // then appear in the output. The prompt may also arrive in several reads.
  while (seen.find("API key: ") == std::string::npos) {
    ssize_t n = ::read(master, buf, sizeof buf);
    ASSERT_GT(n, 0);
    seen.append(buf, static_cast<size_t>(n));
  }
  const std::string typed = " zk-secret \n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  Result<std::string> got = answer.get();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "zk-secret");
  // What the terminal shows after the prompt: the line break alone.
  ssize_t n = ::read(master, buf, sizeof buf);
  ASSERT_GT(n, 0);
  const std::string after(buf, static_cast<size_t>(n));
  EXPECT_EQ(after.find("zk-secret"), std::string::npos) << after;
  termios restored{};
  ASSERT_EQ(::tcgetattr(slave, &restored), 0);
  EXPECT_EQ(restored.c_lflag, before.c_lflag);
  ::close(master);
  ::close(slave);
}

TEST(StatusLines, GlyphsFollowTheTheme) {
  io::StringWriter w;
  const term::Theme plain = term::NoColorTheme();
  WizardOK(w, "Setup already done", plain);
  WizardWarn(w, "careful", plain);
  WizardInfo(w, "note", plain);
  WizardStep(w, "Sign in", plain);
  EXPECT_EQ(w.str(), "[OK]  Setup already done\n[!]  careful\n[i]  note\n>  Sign in\n");
  term::Capabilities caps = term::NoColorCapabilities();
  // Just the Unicode flag is raised on colourless capabilities, so the glyphs change while no
  // colour codes appear.
  caps.Unicode = true;
  io::StringWriter u;
  WizardOK(u, "done", term::NewTheme(caps));
  WizardIntro(u, term::NewTheme(caps));
  EXPECT_EQ(u.str(),
            "✓  done\n\n>  Zolvane onboard\nℹ  Setup, sign in, then install a kit in this "
            "folder.\nℹ  Finished steps are skipped.\n\n");
}

TEST(MapWizardErr, CancelsAreExitThreeOthersExitOne) {
  EXPECT_FALSE(MapWizardErr(Error()));
  Error esc = MapWizardErr(tui::ErrCancelled());
  EXPECT_EQ(errors::ExitCode(esc), 3);
  EXPECT_EQ(esc.Message(), "tui: cancelled by user");
  EXPECT_EQ(errors::ExitCode(MapWizardErr(errors::ErrCanceled())), 3);
  Error other = MapWizardErr(Error::New("terminal went away"));
  EXPECT_EQ(errors::ExitCode(other), 1);
  EXPECT_EQ(other.Message(), "terminal went away");
}

TEST(ClassifyOnboardErr, EveryErrorLeavesWithAnExitCode) {
  EXPECT_FALSE(ClassifyOnboardErr(Error()));
  Error plain = ClassifyOnboardErr(Error::New("install broke"));
  EXPECT_EQ(errors::ExitCode(plain), 1);
  EXPECT_EQ(plain.Message(), "install broke");
  EXPECT_EQ(errors::PublicSummary(plain), "install broke");
  Error two = ExitErr(2, "onboard: no");
  // Equal identity shows that an error which already has a code is handed back itself, not wrapped
  // again.
  EXPECT_EQ(ClassifyOnboardErr(two).Identity(), two.Identity());
  Error cancel = ClassifyOnboardErr(Errorf("setup: {}", tui::ErrCancelled()));
  EXPECT_EQ(errors::ExitCode(cancel), 3);
  // The setup: prefix is gone: a cancel found inside a chain is reduced to the plain cancel
  // message.
  EXPECT_EQ(cancel.Message(), "tui: cancelled by user");
  Error kept = ExitErr(3, tui::ErrCancelled());
  EXPECT_EQ(ClassifyOnboardErr(kept).Identity(), kept.Identity());
  // A cancel whose chain carries another code is still a cancel.
  EXPECT_EQ(errors::ExitCode(ClassifyOnboardErr(ExitErr(1, tui::ErrCancelled()))), 3);
  Error bare = ExitErr(2, Error());
  // Without a cause the message falls back to the code, while the public summary stays empty.
  // Hiding the error box has to be asked for with the third argument.
  EXPECT_EQ(bare.Message(), "exit 2");
  EXPECT_EQ(errors::PublicSummary(bare), "");
  EXPECT_FALSE(errors::SuppressErrorBox(bare));
  EXPECT_TRUE(errors::SuppressErrorBox(ExitErr(2, Error::New("x"), true)));
}

}  // namespace
}  // namespace zv::onboardcmd
