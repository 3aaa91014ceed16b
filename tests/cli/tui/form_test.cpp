/*
 * Drives the form model and its text input with key messages and no terminal. Update takes a
 * message, changes the state and returns a command, which the tests ask whether it blinks or
 * quits; View gives the current screen as text. A form moves from field to field until it is
 * submitted or cancelled, and Values holds a result only after a submit. The last tests use
 * TextInput directly for editing, blinking and echo modes.
 */
#include "cli/tui/models/form.h"

#include <gtest/gtest.h>

#include "base/strutil/strutil.h"
#include "cli/term/style.h"
#include "cli/term/theme.h"
#include "cli/tui/textinput.h"

namespace zv::tui::models {
namespace {

// A named key has no text. Printable keys, as sent by Type, carry the character both as name and
// as text.
KeyMsg Key(std::string name) { return KeyMsg{std::move(name), ""}; }

// Sends one message per byte, so the text must be ASCII; a longer character would be torn apart.
void Type(FormModel& f, const std::string& text) {
  for (char c : text) f.Update(KeyMsg{std::string(1, c), std::string(1, c)});
}

// Covers the three kinds of field the tests need: a required one with a placeholder, an optional
// one, and a masked one in last place.
FormModel KitForm() {
  return NewForm({{"Kit name", "torvik", true, EchoMode::Normal},
                  {"Description", "", false, EchoMode::Normal},
                  {"Token", "", false, EchoMode::Password}},
                 term::NoColorCapabilities());
}

std::string Plain(const FormModel& f) { return term::StripANSI(f.View()); }

TEST(Form, RequiredFieldBlocksUntilFilled) {
  FormModel f = KitForm();
  EXPECT_TRUE(f.Init().Blinks());
  Cmd c = f.Update(Key("enter"));
  // A blocked step returns an empty command and keeps the focus where it was.
  EXPECT_FALSE(c);
  EXPECT_EQ(f.Active(), 0u);
  EXPECT_EQ(f.ErrMsg(), "Kit name is required");
  EXPECT_TRUE(strutil::Contains(Plain(f), "[!] Kit name is required\n"));
  // White space alone does not fill a required field.
  Type(f, "  ");
  f.Update(Key("tab"));
  EXPECT_EQ(f.Active(), 0u);

  // Clears the two spaces first, so they do not stay in front of the name.
  f.Update(Key("ctrl+u"));
  Type(f, "torvik");
  c = f.Update(Key("enter"));
  EXPECT_EQ(f.Active(), 1u);
  // The message goes away as soon as the step succeeds.
  EXPECT_EQ(f.ErrMsg(), "");
  EXPECT_TRUE(c.Blinks());
  EXPECT_FALSE(c.IsQuit());
}

TEST(Form, NavigationAndSubmit) {
  FormModel f = KitForm();
  Cmd c = f.Update(Key("shift+tab"));
  EXPECT_EQ(f.Active(), 0u);
  EXPECT_TRUE(c.Blinks()) << "shift+tab on the first field still blinks";

  Type(f, "kit");
  // The second tab passes the empty description, which is allowed because that field is not
  // required.
  f.Update(Key("tab"));
  f.Update(Key("tab"));
  EXPECT_EQ(f.Active(), 2u);
  f.Update(Key("shift+tab"));
  EXPECT_EQ(f.Active(), 1u);
  f.Update(Key("tab"));
  // The trailing space must still be there in the result: white space matters for the required
  // check but is not cut from values.
  Type(f, "s3cret ");
  EXPECT_FALSE(f.Values().has_value());
  c = f.Update(Key("tab"));  // tab on the last field submits like enter
  EXPECT_TRUE(c.IsQuit());
  EXPECT_TRUE(f.Done());
  EXPECT_EQ(f.View(), "");
  auto values = f.Values();
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(*values, (std::map<std::string, std::string>{
                         {"Kit name", "kit"}, {"Description", ""}, {"Token", "s3cret "}}));
  EXPECT_FALSE(f.Cancelled());
}

TEST(Form, EscapeOrCtrlCCancels) {
  for (const char* key : {"esc", "ctrl+c"}) {
    FormModel f = KitForm();
    // Text is typed first, to show that cancelling drops it.
    Type(f, "abc");
    Cmd c = f.Update(Key(key));
    EXPECT_TRUE(c.IsQuit()) << key;
    EXPECT_TRUE(f.Cancelled());
    EXPECT_EQ(f.View(), "");
    EXPECT_FALSE(f.Values().has_value());
  }
}

TEST(Form, View) {
  FormModel f = KitForm();
  f.Update(WindowSizeMsg{100, 30});
  EXPECT_EQ(f.Width(), 100);
  // A width of 0 is ignored and the last good width stays.
  f.Update(WindowSizeMsg{0, 30});
  EXPECT_EQ(f.Width(), 100);
  Type(f, "kit");
  f.Update(Key("tab"));
  f.Update(Key("tab"));
  // On the focused line the space after the mask is the cell of the cursor. A field that has lost
  // the focus has neither that cell nor the prompt.
  Type(f, "pw");
  // The focused field is the input's own view; the others show their text,
  // "(empty)", or their mask.
  EXPECT_EQ(Plain(f),
            "  Kit name *\n"
            "  kit\n"
            "\n"
            "  Description\n"
            "  (empty)\n"
            "\n"
            "> Token\n"
            "  > ** \n"
            "\n"
            "tab/enter next field • shift+tab prev field • ctrl+c/esc cancel\n");
  f.Update(Key("shift+tab"));
  EXPECT_TRUE(strutil::Contains(Plain(f), "  Token\n  **\n"));
  // Looks at the unstripped view, so the secret may not hide between escapes either.
  EXPECT_FALSE(strutil::Contains(f.View(), "pw"));
}

TEST(Form, ColoursFollowTheBackground) {
  term::Capabilities caps;
  caps.IsTTY = true;
  caps.NoColor = false;
  caps.Profile = term::ColorProfile::TrueColor;
  caps.IsDark = true;
  std::string dark = NewForm({{"Name", "", true, EchoMode::Normal}}, caps).View();
  caps.IsDark = false;
  std::string light = NewForm({{"Name", "", true, EchoMode::Normal}}, caps).View();
  EXPECT_TRUE(strutil::Contains(dark, "38;2;167;139;250")) << "#A78BFA on dark";
  EXPECT_TRUE(strutil::Contains(light, "38;2;124;58;237")) << "#7C3AED on light";
  // The background changes colours only; the text must be the same.
  EXPECT_EQ(term::StripANSI(dark), term::StripANSI(light));
}

TEST(Form, KeysGoToTheActiveInputOnly) {
  FormModel f = KitForm();
  Type(f, "ab");
  f.Update(Key("left"));
  // The cursor stands between a and b, so X lands there and gives "aXb".
  Type(f, "X");
  f.Update(Key("tab"));
  Type(f, "second");
  f.Update(Key("backspace"));
  f.Update(Key("tab"));
  // The third tab is pressed on the last field and submits, which is what makes Values readable
  // below.
  f.Update(Key("tab"));
  EXPECT_EQ(*f.Values(), (std::map<std::string, std::string>{
                             {"Kit name", "aXb"}, {"Description", "secon"}, {"Token", ""}}));
}

TEST(TextInput, EditingKeys) {
  TextInput in;
  (void)in.Focus();
  auto type = [&](const std::string& s) {
    for (char c : s) in.Update(KeyMsg{std::string(1, c), std::string(1, c)});
  };
  type("hello world");
  // Removes the word before the cursor but keeps the space in front of it.
  in.Update(KeyMsg{"ctrl+w", ""});
  EXPECT_EQ(in.Value(), "hello ");
  in.Update(KeyMsg{"home", ""});
  in.Update(KeyMsg{"delete", ""});
  EXPECT_EQ(in.Value(), "ello ");
  in.Update(KeyMsg{"end", ""});
  in.Update(KeyMsg{"日", "日"});
  // The character has three bytes and left steps over all of them, so ctrl+k removes it whole.
  // Backspace below must do the same.
  in.Update(KeyMsg{"left", ""});
  in.Update(KeyMsg{"ctrl+k", ""});
  EXPECT_EQ(in.Value(), "ello ");
  in.Update(KeyMsg{"日", "日"});
  in.Update(KeyMsg{"backspace", ""});
  EXPECT_EQ(in.Value(), "ello ");
  in.Update(KeyMsg{"ctrl+u", ""});
  EXPECT_EQ(in.Value(), "");
  // A blurred input ignores keys.
  in.Blur();
  in.Update(KeyMsg{"x", "x"});
  EXPECT_EQ(in.Value(), "");
}

TEST(TextInput, BlinkTagsDropStaleTicks) {
  TextInput in;
  EXPECT_FALSE(in.Update(BlinkMsg{kAnyInput, 0})) << "a blurred input does not blink";
  (void)in.Focus();
  // A focused input accepts the message for any input and answers with one timer. The message in
  // that timer carries the input's own id.
  Cmd first = in.Update(BlinkMsg{kAnyInput, 0});
  ASSERT_EQ(first.Timers().size(), 1u);
  EXPECT_EQ(first.Timers()[0].After, kBlinkInterval);
  BlinkMsg tick = std::get<BlinkMsg>(first.Timers()[0].Message);
  EXPECT_EQ(tick.ID, in.ID());
  std::string on = in.View();
  // Accepting a tick moves the input on to a new tag. Sending the same tick again therefore fails
  // to match, which keeps an old timer from starting a second blink.
  Cmd next = in.Update(tick);
  EXPECT_TRUE(next.Blinks(in.ID()));
  EXPECT_NE(in.View(), on) << "the cursor blinked off";
  // The old tick is stale now and changes nothing.
  std::string off = in.View();
  EXPECT_FALSE(in.Update(tick));
  EXPECT_EQ(in.View(), off);
  // Another input's tick is not ours.
  TextInput other;
  EXPECT_FALSE(in.Update(BlinkMsg{other.ID(), 1}));
}

TEST(TextInput, EchoModes) {
  TextInput in;
  in.SetValue("pässword");
  in.Echo = EchoMode::Password;
  // Nine bytes but eight characters, so eight stars: the mask counts characters.
  EXPECT_EQ(in.Echoed(), "********");
  EXPECT_EQ(in.View(), "> ********");
  in.Echo = EchoMode::None;
  EXPECT_EQ(in.Echoed(), "");
  EXPECT_EQ(in.View(), "> ");
  TextInput empty;
  empty.Placeholder = "torvik";
  // Without the faint style the view is plain text and can be compared directly.
  empty.FaintPlaceholder = false;
  EXPECT_EQ(empty.View(), "> torvik");
}

}  // namespace
}  // namespace zv::tui::models
