// The paged form's behaviour, driven with key messages.
#include "cli/tui/models/wizard.h"

#include <gtest/gtest.h>

#include "base/strutil/strutil.h"

namespace zv::tui::models {
namespace {

// A one-byte name such as "b" is also the typed text; longer names such as "enter" carry none.
// KeyDecoder differs for the space key, whose text is " ".
Msg Key(const std::string& name) {
  bool text = name.size() == 1;
  return KeyMsg{name, text ? name : std::string()};
}

// Stands in for the caller's settings. The defaults matter: "torvik" is the first kit option and
// "codex" the second runtime, which decides where the cursors start.
struct Bound {
  std::string name = "";
  std::string kit = "torvik";
  std::vector<std::string> runtimes = {"codex"};
  bool telemetry = false;
};

// The getters and setters hold b by reference, so the Bound must outlive the wizard built from
// these fields. The validator returns an empty string to accept a value and a message to refuse
// it.
std::vector<Field> Fields(Bound& b) {
  return {
      TextField("Name", "Who you are", [&b] { return b.name; },
                [&b](const std::string& v) { b.name = v; }, false,
                [](const std::string& v) { return v == "bad" ? std::string("not that") : ""; }),
      SelectField("Kit", "", {{"Torvik", "torvik"}, {"Velcana", "velcana"}, {"None", "none"}},
                  [&b] { return b.kit; }, [&b](const std::string& v) { b.kit = v; }),
      MultiSelectField("Runtimes", "", {{"claude-code", "claude-code"}, {"codex", "codex"}},
                       [&b] { return b.runtimes; },
                       [&b](const std::vector<std::string>& v) { b.runtimes = v; }),
      ConfirmField("Telemetry", "", "Yes, opt in", "No, continue", [&b] { return b.telemetry; },
                   [&b](bool v) { b.telemetry = v; }),
  };
}

TEST(Wizard, WalksThePagesAndStoresOnAccept) {
  Bound b;
  WizardModel m(Fields(b), PlainWizardTheme());
  (void)m.Init();
  EXPECT_TRUE(strutil::HasPrefix(m.View(), "(1/4) Name\nWho you are\n")) << m.View();
  for (const char* k : {"b", "a", "d"}) (void)m.Update(Key(k));
  (void)m.Update(Key("enter"));
  EXPECT_EQ(m.Page(), 0u) << "the validator keeps the user on the page";
  EXPECT_NE(m.View().find("[!] not that"), std::string::npos) << m.View();
  EXPECT_EQ(b.name, "") << "nothing is stored before the page is accepted";
  (void)m.Update(Key("backspace"));
  (void)m.Update(Key("enter"));
  // Backspace turns the refused "bad" into "ba", which passes the validator and is stored.
  EXPECT_EQ(b.name, "ba");
  ASSERT_EQ(m.Page(), 1u);
  EXPECT_NE(m.View().find("> Torvik"), std::string::npos) << "starts at the bound value";
  (void)m.Update(Key("down"));
  (void)m.Update(Key("down"));
  (void)m.Update(Key("down"));
  (void)m.Update(Key("enter"));
  // From the first of three options, two presses reach "none" and the third has nowhere to go.
  EXPECT_EQ(b.kit, "none") << "the cursor stops at the last option";
  ASSERT_EQ(m.Page(), 2u);
  // The cursor starts on codex, the ticked row, rather than on the first one. That is why the
  // first space below clears codex, and one step up reaches claude-code.
  EXPECT_NE(m.View().find("  [ ] claude-code\n> [x] codex"), std::string::npos) << m.View();
  (void)m.Update(Key("space"));  // codex off
  (void)m.Update(Key("up"));
  (void)m.Update(Key("space"));  // claude-code on
  (void)m.Update(Key("enter"));
  EXPECT_EQ(b.runtimes, (std::vector<std::string>{"claude-code"}));
  ASSERT_EQ(m.Page(), 3u);
  (void)m.Update(Key("y"));
  // The "y" answers and accepts the last page at once, with no enter after it.
  EXPECT_TRUE(m.Done());
  EXPECT_TRUE(b.telemetry);
  EXPECT_FALSE(m.Cancelled());
}

TEST(Wizard, BackAndCancel) {
  Bound b;
  WizardModel m(Fields(b), PlainWizardTheme());
  (void)m.Update(Key("enter"));
  (void)m.Update(Key("shift+tab"));
  EXPECT_EQ(m.Page(), 0u);
  (void)m.Update(Key("shift+tab"));
  // Going back from the first page changes nothing and does not cancel.
  EXPECT_EQ(m.Page(), 0u);
  Cmd c = m.Update(Key("esc"));
  EXPECT_TRUE(c.IsQuit());
  EXPECT_TRUE(m.Cancelled());
  EXPECT_FALSE(m.Done());
}

TEST(Wizard, MaskedTextShowsNoCharacter) {
  std::string secret;
  WizardModel m({TextField("Key", "", [&] { return secret; },
                           [&](const std::string& v) { secret = v; }, true)},
                PlainWizardTheme());
  for (const char* k : {"s", "3", "c"}) (void)m.Update(Key(k));
  EXPECT_EQ(m.View().find("s3c"), std::string::npos) << m.View();
  EXPECT_NE(m.View().find("***"), std::string::npos) << m.View();
  (void)m.Update(Key("enter"));
  // The mask affects the drawing alone; the setter receives the real characters.
  EXPECT_EQ(secret, "s3c");
  EXPECT_TRUE(m.Done());
}

TEST(Wizard, CancelledContextEndsTheFormAsCancelled) {
  Bound b;
  ctx::Cancellable c = ctx::WithCancel(ctx::Context::Background());
  WizardModel m(Fields(b), PlainWizardTheme(), c.ctx);
  Cmd init = m.Init();
  ASSERT_FALSE(init.Timers().empty()) << "the form watches its context";
  // The timer's message is kept and fed in by hand, so the test does not wait for real time to
  // pass. The same message is harmless before the cancel and quits after it.
  const Msg poll = init.Timers().front().Message;
  EXPECT_FALSE(m.Update(poll).IsQuit());
  c.cancel();
  EXPECT_TRUE(m.Update(poll).IsQuit());
  EXPECT_TRUE(m.Cancelled());
}

TEST(Wizard, ThemeWithoutColourWritesNoEscapes) {
  term::Capabilities colour;
  colour.Profile = term::ColorProfile::TrueColor;
  term::Capabilities none = colour;
  // NoColor must win even though the profile still says TrueColor.
  none.NoColor = true;
  for (const auto& [caps, escapes] : {std::pair{colour, true}, std::pair{none, false}}) {
    Bound b;
    WizardModel m(Fields(b), StockWizardTheme(caps));
    (void)m.Update(Key("enter"));
    // Enter accepted the empty name, so the view checked here is the kit selection page.
    EXPECT_EQ(m.View().find('\x1b') != std::string::npos, escapes) << m.View();
  }
}

}  // namespace
}  // namespace zv::tui::models
