// A paged form for the terminal: one field per page, shown one page after
// another. A field is a line of text (optionally masked, with a validator
// that keeps the user on the page), a single choice, a multiple choice or a
// yes/no confirmation, each with a title and a description, bound to the
// caller's value through a get/set pair. Enter accepts a page (the last one
// submits the form), shift+tab goes back, esc and ctrl+c cancel, and the
// form also ends as cancelled once its context is cancelled.
//
// Values are written through the setters only when a page is accepted, so
// callers that bind to a copy of their data lose nothing on a cancel.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "cli/term/style.h"
#include "cli/term/theme.h"
#include "cli/tui/textinput.h"
#include "cli/tui/tui.h"

namespace zv::tui::models {

struct Option {
  std::string Label;  // what is shown
  std::string Value;  // what is stored
};

enum class FieldKind { Text, Select, MultiSelect, Confirm };

struct Field {
  FieldKind Kind = FieldKind::Text;
  std::string Title;
  std::string Description;

  // Text: the value, masking and a validator (a message keeps the user on
  // the page; empty accepts).
  std::function<std::string()> GetText;
  std::function<void(const std::string&)> SetText;
  bool Masked = false;
  std::function<std::string(const std::string&)> Validate;
  std::string Placeholder;  // shown while the text is empty

  // Select and MultiSelect.
  std::vector<Option> Options;
  std::function<std::vector<std::string>()> GetSelected;  // one value for Select
  std::function<void(const std::vector<std::string>&)> SetSelected;

  // Confirm.
  std::string Affirmative = "Yes";
  std::string Negative = "No";
  std::function<bool()> GetBool;
  std::function<void(bool)> SetBool;
};

Field TextField(std::string title, std::string description,
                std::function<std::string()> get, std::function<void(const std::string&)> set,
                bool masked = false, std::function<std::string(const std::string&)> validate = {});
Field SelectField(std::string title, std::string description, std::vector<Option> options,
                  std::function<std::string()> get, std::function<void(const std::string&)> set);
Field MultiSelectField(std::string title, std::string description, std::vector<Option> options,
                       std::function<std::vector<std::string>()> get,
                       std::function<void(const std::vector<std::string>&)> set);
Field ConfirmField(std::string title, std::string description, std::string affirmative,
                   std::string negative, std::function<bool()> get,
                   std::function<void(bool)> set);

// The styles a wizard draws with.
struct WizardTheme {
  term::Style Border, Title, Description, ErrorMark, ErrorMessage, Selected, SelectedPrefix,
      Unselected, UnselectedPrefix, FocusedButton, BlurredButton, Placeholder, Prompt;
};
// No colour and no styles.
WizardTheme PlainWizardTheme();
// The stock coloured theme for these capabilities.
WizardTheme StockWizardTheme(const term::Capabilities& caps);

class WizardModel : public Model, public Canceller {
 public:
  WizardModel(std::vector<Field> fields, WizardTheme theme,
              ctx::Context ctx = ctx::Context::Background());

  Cmd Init() override;
  Cmd Update(const Msg& msg) override;
  std::string View() const override;
  bool Cancelled() const override { return cancelled_; }

  bool Done() const { return done_; }
  size_t Page() const { return page_; }
  size_t Pages() const { return fields_.size(); }
  const std::string& ErrMsg() const { return err_; }

 private:
  Cmd Enter(size_t page);
  // Takes the page's answer through its setter; false (with the message
  // shown) when the validator refuses it.
  bool Accept();
  std::string Body() const;

  std::vector<Field> fields_;
  WizardTheme theme_;
  ctx::Context ctx_;
  size_t page_ = 0;
  TextInput input_;
  size_t cursor_ = 0;
  std::vector<bool> marked_;
  bool yes_ = false;
  bool done_ = false;
  bool cancelled_ = false;
  std::string err_;
  int width_ = 80;
};

// Polling interval of the context while the form waits for keys.
inline constexpr std::chrono::milliseconds kContextPoll{100};

}  // namespace zv::tui::models
